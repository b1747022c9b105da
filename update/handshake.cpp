// The handshake that opens every run: identify the device and adopt its model byte.
#include "protocol/messages.h"
#include "update/updater_core.h"

namespace vkt3 {

// Returns 0 once a device of an accepted model answers the identity request. On failure it returns
// -1 after recording the failure, showing the error box and resetting the window. A cancel also
// returns -1, but with no box.
int CUpdaterCore::Handshake(bool updateRun) {
    // How a failed handshake hands the window back differs between the two workers.
    auto fail = [&](UINT textId) {
        RecordFailure(textId);
        window.ShowErrorBox(textId);
        if (updateRun) {
            window.ClearProgress();
        }
        window.ResetControls();
        return -1;
    };

    // Only an update run shows the step counter, starting at 0 of the plan's rows.
    if (updateRun) {
        window.SetStepCounter(FormatText("0/%d", kUpdatePlanRows, 0));
    }
    record.EnterStep(RunStep::kHandshake);
    Reply reply{};
    int attempts = kIdentityAttempts;
    // Sends up to kIdentityAttempts requests, waiting kIdentityTimeoutMs for each and pausing
    // between them. Only a missing reply on the last attempt fails, with the first time-out text.
    while (attempts != 0) {
        --attempts;
        link.BeginRequest();
        record.Sent(0);
        if (link.SendIdentityRequest() < 0) {
            // A send that fails because the run was cancelled ends quietly, with no error box.
            if (link.Cancelled()) return -1;
            return fail(kCantOpenMidiOutTextId);
        }
        reply = link.AwaitReply(kIdentityTimeoutMs);
        if (reply.arrived) {
            break;
        }
        record.FailedReply();
        if (attempts == 0) {
            return fail(kTimeout1TextId);
        }
        Sleep(kLongPauseMs);
    }

    if (reply.status == kReplyCancelled) {
        return -1;
    }
    if (reply.status != kReplySuccess) {
        record.FailedReply();
        record.NoteFault(ReplyFault::kRefused, reply.status);
        return fail(kIllegalDeviceTextId);
    }
    // The model is adopted before it is checked, so the link carries it even when the device is
    // then refused.
    link.AdoptModel(reply.model);
    if (reply.model != acceptedModelIds[0] && reply.model != acceptedModelIds[1]) {
        record.NoteFault(ReplyFault::kForeign, reply.model);
        return fail(kIllegalDeviceTextId);
    }
    if (updateRun) {
        WriteModelIntoTemplates(reply.model);
    }
    return 0;
}

}  // namespace vkt3
