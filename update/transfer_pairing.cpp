#include "update/transfer_pairing.h"

#include <algorithm>
#include <cmath>

#include "resources/resource_ids.h"
#include "update/update_plan.h"

namespace vkt3 {

namespace {

TransferAction Act(TransferState& state, TransferAction action) {
    state.awaiting = action.kind;
    return action;
}

TransferAction Simple(TransferState& state, TransferAction::Kind kind,
                      std::optional<std::int32_t> progress = std::nullopt) {
    TransferAction action;
    action.kind = kind;
    action.progress = progress;
    return Act(state, action);
}

// A missing or refused reply: true while it is one of those tolerated in a row.
bool Tolerated(TransferState& state) {
    ++state.failedReplies;
    return state.failures++ < kToleratedBlockFailures;
}

TransferAction Fail(TransferState& state, UINT textId,
                    std::optional<std::int32_t> progress = std::nullopt) {
    TransferAction action = Simple(state, TransferAction::kFail, progress);
    action.textId = textId;
    return action;
}

// The block at the state's offset goes out; only the last one of the image is shorter.
TransferAction Send(TransferState& state, bool newRequest, bool pauseFirst,
                    std::optional<std::int32_t> progress = std::nullopt) {
    state.length = std::min(ChunkSize, state.imageSize - state.offset);
    TransferAction action;
    action.kind = TransferAction::kSend;
    action.progress = progress;
    action.offset = state.offset;
    action.length = state.length;
    action.pauseFirst = pauseFirst;
    action.newRequest = newRequest;
    action.resend = state.offset < state.sentUpTo;
    state.sentUpTo = std::max(state.sentUpTo, state.offset + state.length);
    state.resends += action.resend ? 1 : 0;
    ++state.unanswered;
    return Act(state, action);
}

// A refusal taken for the block at the state's offset, with `extra` replies that came behind
// its signal: the pause that shows how far the pairing is off.
TransferAction Refused(TransferState& state, int extra,
                       std::optional<std::int32_t> progress = std::nullopt) {
    if (!Tolerated(state)) {
        return Fail(state, kTransferErrorTextId, progress);
    }
    state.extra = extra;
    return Simple(state, TransferAction::kDrain, progress);
}

bool IsRefusal(const TransferEvent& event) {
    return event.status != kReplySuccess || event.seen.refusal != kReplySuccess;
}

// The block in hand is written; nothing is owed.
TransferAction Advance(TransferState& state) {
    state.unanswered = 0;
    state.offset += state.length;
    if (state.offset < state.imageSize) {
        return Simple(state, TransferAction::kCheckWaiting, state.offset);
    }
    const double quietMs =
        std::clamp(2 * state.longestRoundTripMs, double{kQuietFloorMs}, double{kBlockTimeoutMs});
    state.quietMs = static_cast<unsigned>(std::ceil(quietMs));
    TransferAction action = Simple(state, TransferAction::kAwaitQuiet, state.offset);
    action.quietMs = state.quietMs;
    return action;
}

// The wait for the reply to a block ended.
TransferAction AfterBlock(TransferState& state, const TransferEvent& event) {
    if (event.kind == TransferEvent::kNoReply) {
        if (!Tolerated(state)) {
            return Fail(state, kTimeout4TextId);
        }
        return Send(state, true, true);
    }
    --state.unanswered;
    // Replies that came with this one, beyond it: a refusal among them counts as the reply
    // (the last one's status may hide it).
    const int extra = std::max(0, event.seen.count - 1);
    if (IsRefusal(event)) {
        return Refused(state, extra);
    }
    state.unanswered = std::max(0, state.unanswered - extra);
    state.failures = 0;
    state.longestRoundTripMs = std::max(state.longestRoundTripMs, event.roundTripMs);
    if (state.unanswered > 0) {
        TransferAction action = Simple(state, TransferAction::kDiscardOwed);
        action.owed = state.unanswered;
        return action;
    }
    return Advance(state);
}

// The pause after a refusal ended, `came` replies in it.
TransferAction AfterDrain(TransferState& state, int came) {
    const int beyond = came + state.extra;
    const int off = std::max(0, beyond - state.unanswered);
    state.unanswered = std::max(0, state.unanswered - beyond);
    state.extra = 0;
    if (off == 0) {
        return Send(state, true, false);
    }
    state.offset = std::max(0, state.offset - off * ChunkSize);
    return Send(state, true, false, state.offset);
}

}  // namespace

TransferEvent ObservedEvent(const Reply& reply) {
    TransferEvent event;
    if (!reply.arrived) {
        return event;
    }
    event.kind =
        reply.status == kReplyCancelled ? TransferEvent::kCancelled : TransferEvent::kReplies;
    event.status = reply.status;
    event.seen = reply.seen;
    return event;
}

TransferAction BeginTransfer(TransferState& state, std::int32_t imageSize) {
    state = TransferState{};
    state.imageSize = imageSize;
    return Send(state, true, false);
}

TransferAction NextTransferAction(TransferState& state, const TransferEvent& event) {
    if (event.kind == TransferEvent::kCancelled) {
        return Simple(state, TransferAction::kStop);
    }
    switch (state.awaiting) {
        case TransferAction::kSend:
            return AfterBlock(state, event);
        case TransferAction::kCheckWaiting:
            if (event.kind == TransferEvent::kReplies && IsRefusal(event)) {
                // It answers the block just counted as written: that one goes back.
                state.offset -= ChunkSize;
                return Refused(state, std::max(0, event.seen.count - 1), state.offset);
            }
            // A copy of the confirmation, or nothing: the next block goes on the same request.
            return Send(state, false, false);
        case TransferAction::kDrain:
            return AfterDrain(state, event.seen.count);
        case TransferAction::kDiscardOwed:
            return Advance(state);
        case TransferAction::kAwaitQuiet:
            if (event.kind == TransferEvent::kReplies) {
                return Fail(state, kTransferErrorTextId);
            }
            return Simple(state, TransferAction::kSucceed);
        case TransferAction::kSucceed:
        case TransferAction::kFail:
        case TransferAction::kStop:
            break;
    }
    // The step has ended: nothing more to do.
    TransferAction ended;
    ended.kind = TransferAction::kStop;
    return ended;
}

}  // namespace vkt3
