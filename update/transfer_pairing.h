// How the transfer pairs the device's replies with its blocks. An acknowledgement carries no
// request number: a late copy of one can be taken for the next block's reply, and from then on
// every reply for the block after the one it answers. That costs nothing while the device
// confirms, as every block it confirms is written; but a refusal is then taken for a block
// after the one refused, which would never be sent again. So the transfer keeps its own
// account, and this is the one place that decides what a reply, a time-out or a quiet link
// means: accept, send again from some block, or fail. It reads no clock and touches no link;
// the transfer step waits, hands over what the link showed, and does what it is told.
//
// The rules:
// - A block is confirmed by a reply whose status, and that of every reply behind the same
//   signal, is a success. Replies still owed for earlier copies of it (copies whose wait ran
//   out) are then waited for and forgotten, so that none of them is taken for the next block.
// - Before a new block nothing is owed, and a reply waiting there is looked at without
//   waiting: a copy of the confirmation is forgotten; a refusal answers the block just
//   counted as written, whose confirmation was an earlier block's, and takes it back.
// - After a refusal the pause runs until the link has been quiet for kShortPauseMs. The device
//   answers every block, so each reply in it (or behind the refusal's signal) beyond those
//   owed answers one more block sent after the refused one: the blocks from the refused one on
//   go again. Writing a block the device holds already changes nothing, as it meets whenever a
//   confirmation is lost. With no such reply, the same block goes again.
// - A block whose wait runs out goes again after kShortPauseMs. Missing and refused replies
//   share one count of failures in a row: 31 are tolerated, the 32nd ends the step with the
//   text of its kind.
// - After the last block the link must stay quiet for twice the longest round trip of a
//   confirmed block (at least kQuietFloorMs, at most a block's time-out). A reply in that
//   time shows the pairing still off, and the flash cannot be trusted: the step fails with
//   the transfer error, and the update sends no EndUpdate.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/win32_types.h"
#include "protocol/device_link.h"

namespace vkt3 {

// What the transfer step does next.
struct TransferAction {
    enum Kind {
        kSend,          // send the block at `offset`, `length` bytes, and wait for its reply
        kCheckWaiting,  // take a reply that may be waiting, without waiting
        kDrain,         // pause until no reply has come for kShortPauseMs, counting what came
        kDiscardOwed,   // wait up to a block's time-out for `owed` replies, and forget them
        kAwaitQuiet,    // wait `quietMs` for any reply
        kSucceed,       // the step ends with 0
        kFail,          // show the error box of `textId`; the step ends with -1
        kStop,          // the run was cancelled: the step ends with -1 and shows nothing
    };
    Kind kind = kSend;
    // The progress bar is set to this first.
    std::optional<std::int32_t> progress;
    // kSend.
    std::int32_t offset = 0;
    std::int32_t length = 0;
    bool pauseFirst = false;  // kShortPauseMs before the block goes
    bool newRequest = true;   // a reply signal left standing is forgotten before it goes
    bool resend = false;      // the block went out before
    // kDiscardOwed.
    int owed = 0;
    // kAwaitQuiet.
    unsigned quietMs = 0;
    // kFail.
    UINT textId = 0;
};

// What the link showed for the last action. For kDrain, `seen.count` is every reply that came
// in the pause; for kDiscardOwed, anything but kCancelled means the wait is over.
struct TransferEvent {
    enum Kind {
        kReplies,   // one or more replies behind a signal
        kNoReply,   // the wait ran out (after kSend), nothing waited (kCheckWaiting), quiet
        kCancelled  // the run was cancelled
    };
    Kind kind = kNoReply;
    std::int32_t status = kReplySuccess;  // the last reply's
    RepliesSeen seen{};
    double roundTripMs = 0;  // after kSend: from the block's send to its reply, unscaled
};

// What a transfer step knows between two waits. Read by the step's caller once it has ended:
// where it stopped and what it met.
struct TransferState {
    std::int32_t imageSize = 0;
    std::int32_t offset = 0;        // of the block in hand; the bytes counted as written before it
    std::int32_t length = 0;        // of the block in hand
    int failures = 0;               // missing or refused replies in a row
    int unanswered = 0;             // copies of the block in hand whose reply has not been taken
    std::int32_t sentUpTo = 0;      // the end of the furthest block sent
    double longestRoundTripMs = 0;  // of a confirmed block
    unsigned quietMs = 0;           // of the quiet wait after the last block, once it began
    // Counts over the whole step.
    int resends = 0;        // blocks that went out again
    int failedReplies = 0;  // waits that ended without a reply, and refusals taken

    TransferAction::Kind awaiting = TransferAction::kSend;  // the action `event` answers
    int extra = 0;  // replies that came behind a refusal's signal, beyond it, until the drain
};

// What a wait's reply means to the transfer.
TransferEvent ObservedEvent(const Reply& reply);

// Starts a transfer of `imageSize` bytes: the first block.
TransferAction BeginTransfer(TransferState& state, std::int32_t imageSize);

// What the link showed for the last action, and what to do next.
TransferAction NextTransferAction(TransferState& state, const TransferEvent& event);

}  // namespace vkt3
