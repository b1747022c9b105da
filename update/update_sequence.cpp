// The update sequence: BeginUpdate, the plan's erase and write steps, EndUpdate.
#include <chrono>

#include "platform/time_scale.h"
#include "update/firmware_image.h"
#include "update/updater_core.h"

namespace vkt3 {

void CUpdaterCore::RunUpdate() {
    if (Handshake(true) < 0) {
        return;
    }
    auto fail = [&](UINT textId) {
        window.ShowErrorBox(textId);
        window.ClearProgress();
        window.ResetControls();
    };

    link.BeginRequest();
    link.BeginUpdate();
    window.SetStatusLine(window.LoadText(kErasingTextId));
    const Reply begun = link.AwaitReply(kCommandTimeoutMs);
    if (!begun.arrived) {
        return fail(kTimeout2TextId);
    }
    if (begun.status == kReplyCancelled) {
        return;
    }
    window.SetStatusLine("");
    if (begun.status == kReplyNotInUpdateMode) {
        return fail(kSetUpdateModeTextId);
    }
    if (begun.status != kReplySuccess) {
        return fail(kTransferErrorTextId);
    }
    Sleep(kLongPauseMs);

    if (RunUpdatePlan() < 0) {
        return;
    }

    link.BeginRequest();
    link.EndUpdate();
    const Reply ended = link.AwaitReply(kCommandTimeoutMs);
    if (!ended.arrived) {
        window.ShowErrorBox(kTimeout5TextId);
        window.ResetControls();
        return;
    }
    if (ended.status == kReplyCancelled) {
        return;
    }
    if (ended.status != kReplySuccess) {
        // The device did not confirm the end of the update: that is no success.
        window.ShowErrorBox(kTransferErrorTextId);
        window.ResetControls();
        return;
    }
    window.SetStatusLine(window.LoadText(kUpdateCompletedTextId));
    window.ResetControls();
    window.EnableExecute(false);
}

int CUpdaterCore::RunUpdatePlan() {
    for (int row = 0; row < kUpdatePlanRows; ++row) {
        const UpdatePlanRow& step = UpdatePlan[row];
        window.SetStepCounter(FormatText("%d/%d", row + 1, kUpdatePlanRows));
        int result = 0;
        if (step.kind == Erase) {
            result = EraseRegionStep(step.regionAddress, step.regionSize);
        } else if (step.kind == Write) {
            result = TransferImageStep(step.regionAddress, step.regionSize, step.imageId);
        }
        if (result < 0) {
            return -1;
        }
    }
    return 0;
}

// Erases the region's last sector first (it holds the version tag), then the whole region.
// Error replies are waited through (up to six per pass); the request is never sent again.
int CUpdaterCore::EraseRegionStep(std::int32_t regionAddress, std::int32_t regionSize) {
    window.SetProgressRange(0, 10);
    for (int pass = 0; pass < 2; ++pass) {
        const std::int32_t address =
            pass == 0 ? regionAddress + regionSize - SectorSize : regionAddress;
        const std::int32_t size = pass == 0 ? SectorSize : regionSize;
        link.BeginRequest();
        link.EraseRegion(link.Model(), address, size);
        int errorReplies = 0;
        for (;;) {
            window.SetProgressPos(1);
            window.SetStatusLine(window.LoadText(kErasingTextId));
            const Reply reply = link.AwaitReply(kCommandTimeoutMs);
            if (!reply.arrived) {
                FailStep(kTimeout3TextId);
                return -1;
            }
            if (reply.status == kReplySuccess) {
                window.SetProgressPos(10);
                break;
            }
            if (reply.status == kReplyCancelled) {
                return -1;
            }
            if (errorReplies++ > 5) {
                FailStep(kTransferErrorTextId);
                return -1;
            }
            Sleep(kShortPauseMs);
        }
    }
    return 0;
}

// After a chunk was confirmed, replies that the device still owes for earlier copies of it
// (copies whose wait ran out of time) are given up to one block time-out to arrive, and are
// discarded, so that none of them is taken for the next chunk. -1 when the run was cancelled.
int CUpdaterCore::DiscardOwedReplies(int owed) {
    const auto deadline = std::chrono::steady_clock::now() + ScaledMilliseconds(kBlockTimeoutMs);
    while (owed > 0) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) {
            break;
        }
        const double leftMs = std::chrono::duration<double, std::milli>(left).count() / TimeScale();
        const Reply reply = link.AwaitReply(static_cast<DWORD>(leftMs) + 1);
        if (!reply.arrived) {
            break;
        }
        if (reply.status == kReplyCancelled) {
            return -1;
        }
        --owed;
    }
    return 0;
}

// Writes the image in confirmed chunks of ChunkSize bytes. A chunk that is not confirmed is
// sent again; 31 failures in a row are tolerated, the 32nd ends the step.
int CUpdaterCore::TransferImageStep(std::int32_t regionAddress, std::int32_t size, int imageId) {
    const std::optional<FirmwareImage> image = LocateImage(imageId);
    if (!image || size > image->size || size < 0) {
        FailStep(kTransferErrorTextId);
        return -1;
    }
    const std::uint8_t* const imageData = image->bytes;
    const std::int32_t imageSize = size == 0 ? image->size : size;
    window.SetProgressRange(0, imageSize);

    const std::string transmitFormat = window.LoadText(kDataTransmitTextId);
    std::int32_t offset = 0;
    std::int32_t chunkLength = ChunkSize;
    int failures = 0;
    int unanswered = 0;  // copies of the current chunk whose reply has not been taken
    for (;;) {
        if (offset + chunkLength > imageSize) {
            chunkLength = imageSize - offset;
        }
        link.BeginRequest();
        link.WriteBlock(link.Model(), imageData + offset, regionAddress + offset, chunkLength);
        ++unanswered;
        window.SetStatusLine(FormatText(transmitFormat, offset, imageSize));
        const Reply reply = link.AwaitReply(kBlockTimeoutMs);
        if (!reply.arrived) {
            if (failures++ > 30) {
                FailStep(kTimeout4TextId);
                return -1;
            }
            Sleep(kShortPauseMs);
            continue;
        }
        --unanswered;
        if (reply.status == kReplyCancelled) {
            return -1;
        }
        if (reply.status != kReplySuccess) {
            if (failures++ > 30) {
                FailStep(kTransferErrorTextId);
                return -1;
            }
            Sleep(kShortPauseMs);
            continue;
        }
        failures = 0;
        if (unanswered > 0 && DiscardOwedReplies(unanswered) < 0) {
            return -1;
        }
        unanswered = 0;
        offset += chunkLength;
        window.SetProgressPos(offset);
        if (offset >= imageSize) {
            return 0;
        }
    }
}

}  // namespace vkt3
