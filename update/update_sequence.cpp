// The update sequence: BeginUpdate, the plan's erase and write steps, EndUpdate.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/time_scale.h"
#include "update/firmware_image.h"
#include "update/updater_core.h"

namespace vkt3 {

void CUpdaterCore::RunUpdate() {
    if (Handshake(true) < 0) {
        return;
    }
    auto fail = [&](UINT textId) {
        RecordFailure(textId);
        window.ShowErrorBox(textId);
        window.ClearProgress();
        window.ResetControls();
    };

    record.EnterStep(RunStep::kBeginUpdate);
    link.BeginRequest();
    record.Sent(0);
    link.BeginUpdate();
    window.SetStatusLine(window.LoadText(kErasingTextId));
    const Reply begun = link.AwaitReply(kCommandTimeoutMs);
    if (!begun.arrived) {
        record.FailedReply();
        return fail(kTimeout2TextId);
    }
    if (begun.status == kReplyCancelled) {
        return;
    }
    window.SetStatusLine("");
    if (begun.status != kReplySuccess) {
        record.FailedReply();
    }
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
    if (AwaitQuietLink() < 0) {
        return;
    }
    if (CurrentVerifyOptions().afterUpdate) {
        // A flash that does not hold the image gets no EndUpdate: the device stays in its
        // update mode and the update can be run again.
        const UpdatePlanRow& written = UpdatePlan[kUpdatePlanRows - 1];
        const int verified =
            VerifyRegionStep(written.regionAddress, written.regionSize, written.imageId, true);
        if (verified < 0) {
            return;
        }
        if (verified > 0) {
            RecordFailure(FailureKind::kDiffers);
            window.SetStatusLine(DescribeVerifyOutcome(LastVerifyOutcome()));
            window.ResetControls();
            return;
        }
    }

    record.EnterStep(RunStep::kEndUpdate);
    link.BeginRequest();
    record.Sent(0);
    link.EndUpdate();
    const Reply ended = link.AwaitReply(kCommandTimeoutMs);
    if (!ended.arrived) {
        record.FailedReply();
        FailStep(kTimeout5TextId);
        return;
    }
    if (ended.status == kReplyCancelled) {
        return;
    }
    if (ended.status != kReplySuccess) {
        // The device did not confirm the end of the update: that is no success.
        record.FailedReply();
        FailStep(kTransferErrorTextId);
        return;
    }
    RecordCompleted();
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
    record.EnterStep(RunStep::kErase, 2);
    window.SetProgressRange(0, 10);
    for (int pass = 0; pass < 2; ++pass) {
        const std::int32_t address =
            pass == 0 ? regionAddress + regionSize - SectorSize : regionAddress;
        const std::int32_t size = pass == 0 ? SectorSize : regionSize;
        link.BeginRequest();
        record.Sent(pass);
        link.EraseRegion(link.Model(), address, size);
        int errorReplies = 0;
        for (;;) {
            window.SetProgressPos(1);
            window.SetStatusLine(window.LoadText(kErasingTextId));
            const Reply reply = link.AwaitReply(kCommandTimeoutMs);
            if (!reply.arrived) {
                record.FailedReply();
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
            record.FailedReply();
            if (errorReplies++ > 5) {
                FailStep(kTransferErrorTextId);
                return -1;
            }
            Sleep(kShortPauseMs);
        }
    }
    return 0;
}

// An acknowledgement carries no request number, so a late copy of one can pass for the next
// block's reply; from then on every reply is taken for the block after the one it answers, and
// the device owes one more reply than the host expects. Before EndUpdate the device must owe
// nothing: the link stays quiet for twice the longest round trip of a confirmed block (at least
// kQuietFloorMs, at most a block's time-out). A reply in that time shows that requests and
// replies were paired wrongly, and the flash cannot be trusted: the run ends with the transfer
// error and no EndUpdate, so the device stays in update mode and the update can be run again.
// -1 when the run ended here (reported, or cancelled silently).
int CUpdaterCore::AwaitQuietLink() {
    record.EnterStep(RunStep::kQuietWait);
    const double quietMs =
        std::clamp(2 * longestBlockRoundTripMs, double{kQuietFloorMs}, double{kBlockTimeoutMs});
    const Reply stray = link.AwaitReply(static_cast<DWORD>(std::ceil(quietMs)));
    if (!stray.arrived) {
        return 0;
    }
    if (stray.status != kReplyCancelled) {
        record.FailedReply();
        FailStep(kTransferErrorTextId);
    }
    return -1;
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

// After a refusal, the pause before the chunk goes again: at least kShortPauseMs, and on until
// no reply has come for that long. Returns the number of replies that came meanwhile (-1 when
// the run was cancelled).
int CUpdaterCore::DrainAfterRefusal() {
    int drained = 0;
    for (;;) {
        const Reply stray = link.AwaitReply(kShortPauseMs);
        if (!stray.arrived) {
            return drained;
        }
        if (stray.status == kReplyCancelled) {
            return -1;
        }
        drained += stray.seen.count;
    }
}

// Writes the image in confirmed chunks of ChunkSize bytes. A chunk that is not confirmed is
// sent again; kToleratedBlockFailures failures in a row are tolerated, the next ends the step.
//
// An acknowledgement carries no request number: a late copy of one can be taken for the next
// chunk's reply, and from then on every reply for the chunk after the one it answers. That
// costs nothing while the device confirms, as every chunk it confirms is written; but a
// refusal is then taken for a chunk after the one refused, which would never be sent again.
// The pause after a refusal shows how far the pairing is off: the device answers every chunk,
// so each reply that comes in it beyond those owed answers one more chunk sent after the
// refused one. The chunks from the refused one on go again; writing a chunk the device holds
// already changes nothing, as it meets whenever a confirmation is lost. With no such reply,
// the same chunk goes again after the same pause as ever. The quiet wait before EndUpdate
// finds a pairing still off at the end.
int CUpdaterCore::TransferImageStep(std::int32_t regionAddress, std::int32_t size, int imageId) {
    const std::optional<FirmwareImage> image = LocateImage(imageId);
    if (!image || size > image->size || size < 0) {
        FailStep(kTransferErrorTextId);
        return -1;
    }
    const std::uint8_t* const imageData = image->bytes;
    const std::int32_t imageSize = size == 0 ? image->size : size;
    record.EnterStep(RunStep::kTransfer, (imageSize + ChunkSize - 1) / ChunkSize);
    // A read-back after the transfer shares its bar, so that the time left covers both.
    window.SetProgressRange(0, CurrentVerifyOptions().afterUpdate ? 2 * imageSize : imageSize);

    const std::string transmitFormat = window.LoadText(kDataTransmitTextId);
    longestBlockRoundTripMs = 0;
    std::int32_t offset = 0;
    std::int32_t chunkLength = ChunkSize;
    int failures = 0;
    int unanswered = 0;     // copies of the current chunk whose reply has not been taken
    bool advanced = false;  // the last reply taken counted the chunk before `offset` as written
    // A refusal taken for the chunk at `offset`, with `extra` replies that came with it: the
    // pause, then on from the chunk refused. -1 when the step has ended.
    auto refused = [&](int extra) -> int {
        record.FailedReply();
        if (++failures > kToleratedBlockFailures) {
            FailStep(kTransferErrorTextId);
            return -1;
        }
        const int drained = DrainAfterRefusal();
        if (drained < 0) {
            return -1;
        }
        const int beyond = drained + extra;
        const int off = std::max(0, beyond - unanswered);
        unanswered = std::max(0, unanswered - beyond);
        if (off > 0) {
            offset = std::max(0, offset - off * ChunkSize);
            chunkLength = ChunkSize;
            window.SetProgressPos(offset);
        }
        return 0;
    };
    for (;;) {
        // Before a new chunk nothing is owed, and a waiting reply is taken off here: a copy of
        // the confirmation is forgotten; a refusal answers the chunk just counted as written,
        // whose confirmation was an earlier chunk's. Before a chunk goes again, whatever came
        // is forgotten.
        bool fresh = false;
        if (advanced) {
            advanced = false;
            fresh = true;
            const Reply waiting = link.AwaitReply(0);
            if (waiting.arrived && waiting.status == kReplyCancelled) {
                return -1;
            }
            if (waiting.arrived &&
                (waiting.status != kReplySuccess || waiting.seen.refusal != kReplySuccess)) {
                offset -= ChunkSize;
                chunkLength = ChunkSize;
                window.SetProgressPos(offset);
                if (refused(std::max(0, waiting.seen.count - 1)) < 0) {
                    return -1;
                }
                fresh = false;
            }
        }
        if (offset + chunkLength > imageSize) {
            chunkLength = imageSize - offset;
        }
        if (!fresh) {
            link.BeginRequest();
        }
        link.WriteBlock(link.Model(), imageData + offset, regionAddress + offset, chunkLength);
        record.Sent(offset / ChunkSize);
        const auto sent = std::chrono::steady_clock::now();
        ++unanswered;
        window.SetStatusLine(FormatText(transmitFormat, offset, imageSize));
        const Reply reply = link.AwaitReply(kBlockTimeoutMs);
        if (!reply.arrived) {
            record.FailedReply();
            if (++failures > kToleratedBlockFailures) {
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
        // Replies that came with this one, beyond it: a refusal among them counts as the
        // reply (the last one's status may hide it).
        const int extra = std::max(0, reply.seen.count - 1);
        if (reply.status != kReplySuccess || reply.seen.refusal != kReplySuccess) {
            if (refused(extra) < 0) {
                return -1;
            }
            continue;
        }
        unanswered = std::max(0, unanswered - extra);
        failures = 0;
        const double roundTripMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
                .count() /
            TimeScale();
        longestBlockRoundTripMs = std::max(longestBlockRoundTripMs, roundTripMs);
        if (unanswered > 0 && DiscardOwedReplies(unanswered) < 0) {
            return -1;
        }
        unanswered = 0;
        offset += chunkLength;
        window.SetProgressPos(offset);
        if (offset >= imageSize) {
            return 0;
        }
        advanced = true;
    }
}

}  // namespace vkt3
