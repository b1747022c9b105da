// The update sequence: BeginUpdate, the plan's erase and write steps, EndUpdate.
#include <algorithm>
#include <chrono>

#include "platform/time_scale.h"
#include "update/firmware_image.h"
#include "update/transfer_pairing.h"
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
            // Error replies that came faster than they were taken arrive behind one signal:
            // each of them counts.
            const int errors = std::max(1, reply.seen.count);
            for (int error = 0; error < errors; ++error) {
                record.FailedReply();
            }
            errorReplies += errors;
            if (errorReplies > 6) {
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

namespace {

// The end of a wait through several replies: how many came, or -1 for a cancelled run.
TransferEvent CountedEvent(int replies) {
    TransferEvent event;
    event.kind = replies < 0 ? TransferEvent::kCancelled : TransferEvent::kReplies;
    event.seen.count = std::max(0, replies);
    return event;
}

}  // namespace

// Writes the image in confirmed chunks of ChunkSize bytes, and ends once the link has been
// quiet after the last one. Which reply answers which chunk, and what follows from it, is
// decided in transfer_pairing.h; this loop waits, hands over what the link showed and acts.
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
    // A confirmed block's progress is shown once the next block has gone, in one trip to the
    // window's thread with that block's status line: the device does not wait for the window.
    // The window sees the same changes in the same order.
    std::int32_t confirmed = -1;  // a confirmed block's progress not shown yet; -1: none
    TransferAction action = BeginTransfer(transfer, imageSize);
    for (;;) {
        if (confirmed >= 0 && (action.kind != TransferAction::kSend || action.progress)) {
            window.SetProgressPos(confirmed);
            confirmed = -1;
        }
        if (action.progress) {
            if (action.kind == TransferAction::kCheckWaiting) {
                confirmed = *action.progress;
            } else {
                window.SetProgressPos(*action.progress);
            }
        }
        TransferEvent event;
        switch (action.kind) {
            case TransferAction::kSend: {
                if (action.pauseFirst) {
                    Sleep(kShortPauseMs);
                }
                if (action.newRequest) {
                    link.BeginRequest();
                }
                link.WriteBlock(link.Model(), imageData + action.offset,
                                regionAddress + action.offset, action.length);
                record.Sent(action.offset / ChunkSize);
                const auto sent = std::chrono::steady_clock::now();
                const std::string status = FormatText(transmitFormat, action.offset, imageSize);
                if (confirmed >= 0) {
                    window.SetProgressAndStatus(confirmed, status);
                    confirmed = -1;
                } else {
                    window.SetStatusLine(status);
                }
                event = ObservedEvent(link.AwaitReply(kBlockTimeoutMs));
                event.roundTripMs = std::chrono::duration<double, std::milli>(
                                        std::chrono::steady_clock::now() - sent)
                                        .count() /
                                    TimeScale();
                break;
            }
            case TransferAction::kCheckWaiting:
                event = ObservedEvent(link.AwaitReply(0));
                break;
            case TransferAction::kDrain:
                event = CountedEvent(DrainAfterRefusal());
                break;
            case TransferAction::kDiscardOwed:
                event = CountedEvent(DiscardOwedReplies(action.owed));
                break;
            case TransferAction::kAwaitQuiet:
                record.EnterStep(RunStep::kQuietWait);
                event = ObservedEvent(link.AwaitReply(action.quietMs));
                if (event.kind == TransferEvent::kReplies) {
                    record.FailedReply();  // a reply the device should not have owed
                }
                break;
            case TransferAction::kSucceed:
                return 0;
            case TransferAction::kFail:
                FailStep(action.textId);
                return -1;
            case TransferAction::kStop:
                return -1;
        }
        const int failedBefore = transfer.failedReplies;
        action = NextTransferAction(transfer, event);
        for (int failed = failedBefore; failed < transfer.failedReplies; ++failed) {
            record.FailedReply();
        }
    }
}

}  // namespace vkt3
