#include "update/transfer_pairing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resources/resource_ids.h"
#include "update/update_plan.h"

namespace vkt3 {

namespace {

// The events a transfer step can hand over, as the link shows them.
TransferEvent Replies(int count, std::int32_t firstRefusal, std::int32_t lastStatus,
                      double roundTripMs = 1) {
    TransferEvent event;
    event.kind = TransferEvent::kReplies;
    event.status = lastStatus;
    event.seen = {count, firstRefusal};
    event.roundTripMs = roundTripMs;
    return event;
}
TransferEvent Ack(double roundTripMs = 1) {
    return Replies(1, kReplySuccess, kReplySuccess, roundTripMs);
}
TransferEvent Refusal() {
    return Replies(1, 1, 1);
}
// No reply: the block's wait ran out, nothing was waiting, the link stayed quiet.
TransferEvent None() {
    return TransferEvent{};
}
// The pause after a refusal ended with `count` replies in it.
TransferEvent Drained(int count) {
    return Replies(count, kReplySuccess, kReplySuccess);
}
TransferEvent Cancel() {
    TransferEvent event;
    event.kind = TransferEvent::kCancelled;
    return event;
}

std::vector<TransferEvent> Times(int n, const TransferEvent& event) {
    return std::vector<TransferEvent>(static_cast<std::size_t>(n), event);
}
std::vector<TransferEvent> operator+(std::vector<TransferEvent> a,
                                     const std::vector<TransferEvent>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
std::vector<std::string> Times(int n, const std::string& action) {
    return std::vector<std::string>(static_cast<std::size_t>(n), action);
}
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An action as a row reads it: "bar 2048, send 2048 again", "check", "quiet 140", "fail 107".
// A block sent right after a check goes on the request that the check found clear: "no reset".
std::string Describe(const TransferAction& action) {
    std::string text = action.progress ? "bar " + std::to_string(*action.progress) + ", " : "";
    switch (action.kind) {
        case TransferAction::kSend:
            if (action.pauseFirst) text += "pause, ";
            text += "send " + std::to_string(action.offset);
            if (action.length != ChunkSize) text += "+" + std::to_string(action.length);
            if (action.resend) text += " again";
            if (!action.newRequest) text += ", no reset";
            return text;
        case TransferAction::kCheckWaiting:
            return text + "check";
        case TransferAction::kDrain:
            return text + "drain";
        case TransferAction::kDiscardOwed:
            return text + "discard " + std::to_string(action.owed);
        case TransferAction::kAwaitQuiet:
            return text + "quiet " + std::to_string(action.quietMs);
        case TransferAction::kSucceed:
            return text + "done";
        case TransferAction::kFail:
            return text + "fail " + std::to_string(action.textId);
        case TransferAction::kStop:
            return text + "stop";
    }
    return text + "?";
}

struct PairingCase {
    const char* name;
    std::int32_t imageSize;
    std::vector<TransferEvent> events;
    // The first action, then one for each event.
    std::vector<std::string> actions;
    int resends;
    int failedReplies;
};

void PrintTo(const PairingCase& row, std::ostream* os) {
    *os << row.name;
}

class TransferPairingTest : public ::testing::TestWithParam<PairingCase> {};

TEST_P(TransferPairingTest, EventsLeadToTheActions) {
    const PairingCase& row = GetParam();
    TransferState state;
    std::vector<std::string> actions = {Describe(BeginTransfer(state, row.imageSize))};
    for (const TransferEvent& event : row.events) {
        actions.push_back(Describe(NextTransferAction(state, event)));
    }
    EXPECT_EQ(actions, row.actions);
    EXPECT_EQ(state.resends, row.resends);
    EXPECT_EQ(state.failedReplies, row.failedReplies);
}

const std::string kTransferError = "fail " + std::to_string(kTransferErrorTextId);
const std::string kTimeOutError = "fail " + std::to_string(kTimeout4TextId);

INSTANTIATE_TEST_SUITE_P(
    Transfer, TransferPairingTest,
    ::testing::Values(
        // Every block confirmed at once; the quiet wait is twice the longest round trip.
        PairingCase{"CleanBlocks",
                    5000,
                    {Ack(3), None(), Ack(70), None(), Ack(20), None()},
                    {"send 0", "bar 2048, check", "send 2048, no reset", "bar 4096, check",
                     "send 4096+904, no reset", "bar 5000, quiet 140", "done"},
                    0,
                    0},
        PairingCase{"QuietWaitAtLeastItsFloor",
                    2048,
                    {Ack(0.2), None()},
                    {"send 0", "bar 2048, quiet 100", "done"},
                    0,
                    0},
        PairingCase{"QuietWaitAtMostABlockTimeOut",
                    2048,
                    {Ack(700), None()},
                    {"send 0", "bar 2048, quiet 1000", "done"},
                    0,
                    0},
        // A refusal with nothing in the pause after it: the same block again.
        PairingCase{"Refusal",
                    4096,
                    {Refusal(), Drained(0), Ack(), None(), Ack(), None()},
                    {"send 0", "drain", "send 0 again", "bar 2048, check", "send 2048, no reset",
                     "bar 4096, quiet 100", "done"},
                    1,
                    1},
        // Block 0's acknowledgement came twice; the copy was taken for block 1, block 1's
        // refusal for block 2, and block 2's acknowledgement comes in the pause: one off,
        // so block 1 goes again, and block 2 after it.
        PairingCase{"DuplicateThenRefusal",
                    8192,
                    {Ack(), None(), Ack(), None(), Refusal(), Drained(1), Ack(), None(), Ack(),
                     None(), Ack(), None()},
                    {"send 0", "bar 2048, check", "send 2048, no reset", "bar 4096, check",
                     "send 4096, no reset", "drain", "bar 2048, send 2048 again", "bar 4096, check",
                     "send 4096 again, no reset", "bar 6144, check", "send 6144, no reset",
                     "bar 8192, quiet 100", "done"},
                    2,
                    1},
        // The copy's refusal is already waiting when the next block would go: it answers the
        // block just counted as written, which is taken back.
        PairingCase{"RefusalWaitingBeforeTheNextBlock",
                    4096,
                    {Ack(), Refusal(), Drained(0), Ack(), None(), Ack(), None()},
                    {"send 0", "bar 2048, check", "bar 0, drain", "send 0 again", "bar 2048, check",
                     "send 2048, no reset", "bar 4096, quiet 100", "done"},
                    1,
                    1},
        // The first copy's reply comes after its wait ran out, and confirms the resent copy:
        // the second copy's reply is owed and is waited for before the next block.
        PairingCase{"LateReplyAfterAResend",
                    4096,
                    {None(), Ack(), None(), None(), Ack(), None()},
                    {"send 0", "pause, send 0 again", "discard 1", "bar 2048, check",
                     "send 2048, no reset", "bar 4096, quiet 100", "done"},
                    1,
                    1},
        PairingCase{"LateReplyOverTwoWaits",
                    2048,
                    {None(), None(), Ack(), None(), None()},
                    {"send 0", "pause, send 0 again", "pause, send 0 again", "discard 2",
                     "bar 2048, quiet 100", "done"},
                    2,
                    2},
        // Both copies' replies behind one signal: nothing is owed.
        PairingCase{"TwoAcknowledgementsBehindOneSignal",
                    2048,
                    {None(), Replies(2, kReplySuccess, kReplySuccess), None()},
                    {"send 0", "pause, send 0 again", "bar 2048, quiet 100", "done"},
                    1,
                    1},
        // A refusal hidden behind a later acknowledgement in the same signal still counts,
        // and the second reply shows the pairing one off: back to the block before.
        PairingCase{
            "RefusalBehindAnAcknowledgementInOneSignal",
            4096,
            {Ack(), None(), Replies(2, 1, kReplySuccess), Drained(0), Ack(), None(), Ack(), None()},
            {"send 0", "bar 2048, check", "send 2048, no reset", "drain", "bar 0, send 0 again",
             "bar 2048, check", "send 2048 again, no reset", "bar 4096, quiet 100", "done"},
            2,
            1},
        // A reply after the last block: the pairing is still off.
        PairingCase{"ReplyInTheQuietPeriod",
                    4096,
                    {Ack(), None(), Ack(), Ack()},
                    {"send 0", "bar 2048, check", "send 2048, no reset", "bar 4096, quiet 100",
                     kTransferError},
                    0,
                    0},
        // Missing and refused replies share one count of failures in a row; the 32nd ends
        // the step with the text of its kind, and a confirmation starts the count again.
        PairingCase{"ThirtyOneFailuresThenAConfirmation", 2048,
                    Times(31, None()) + std::vector{Ack(), None(), None()},
                    std::vector<std::string>{"send 0"} + Times(31, "pause, send 0 again") +
                        std::vector<std::string>{"discard 31", "bar 2048, quiet 100", "done"},
                    31, 31},
        PairingCase{"ThirtySecondFailureIsATimeOut", 2048, Times(32, None()),
                    std::vector<std::string>{"send 0"} + Times(31, "pause, send 0 again") +
                        std::vector<std::string>{kTimeOutError},
                    31, 32},
        PairingCase{"ThirtySecondFailureIsARefusal", 2048,
                    Times(30, None()) + std::vector{Refusal(), Drained(0), Refusal()},
                    std::vector<std::string>{"send 0"} + Times(30, "pause, send 0 again") +
                        std::vector<std::string>{"drain", "send 0 again", kTransferError},
                    31, 32},
        PairingCase{
            "CountStartsAgainAfterAConfirmation", 4096,
            Times(31, None()) + std::vector{Ack(), None(), None()} + Times(31, None()),
            std::vector<std::string>{"send 0"} + Times(31, "pause, send 0 again") +
                std::vector<std::string>{"discard 31", "bar 2048, check", "send 2048, no reset"} +
                Times(31, "pause, send 2048 again"),
            62, 62},
        // A cancelled run ends the step at whatever wait it is.
        PairingCase{"CancelledDuringTheBlocksWait", 2048, {Cancel()}, {"send 0", "stop"}, 0, 0},
        PairingCase{"CancelledDuringThePause",
                    2048,
                    {Refusal(), Cancel()},
                    {"send 0", "drain", "stop"},
                    0,
                    1},
        PairingCase{"CancelledBeforeTheNextBlock",
                    4096,
                    {Ack(), Cancel()},
                    {"send 0", "bar 2048, check", "stop"},
                    0,
                    0},
        PairingCase{"CancelledDuringTheQuietWait",
                    2048,
                    {Ack(), Cancel()},
                    {"send 0", "bar 2048, quiet 100", "stop"},
                    0,
                    0}),
    [](const ::testing::TestParamInfo<PairingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vkt3
