// An update against a device that fails: every way the handshake, BeginUpdate, the erase, the
// transfer and EndUpdate can go wrong, what the user is told, what the window shows afterwards
// and what the device received; replies that come late; and closing the window during a run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "emulator/fault_plan.h"
#include "emulator/message_kind.h"
#include "emulator/timing_model.h"
#include "platform/midi/faults/faults.h"
#include "platform/midi/virtual/transport.h"
#include "platform/time_scale.h"
#include "protocol/messages.h"
#include "protocol/septets.h"
#include "resources/resource_ids.h"
#include "tests/support/updater_harness.h"
#include "update/updater_core.h"

namespace vkt3 {
namespace {

using Kind = HeadlessEvent::Kind;

constexpr std::int32_t kMainStart = 0x140000;
constexpr std::int32_t kMainEnd = 0x240000;
constexpr std::int32_t kChunk = 2048;
constexpr int kChunks = 512;
constexpr int kFullProgress = kChunks * kChunk;
constexpr const char* kCompleted = "Version update completed.";
constexpr const char* kErasing = "Erasing Flash memory.";
constexpr const char* kFirstChunk = "Data transmit  0 / 1048576 ";
constexpr const char* kLastChunk = "Data transmit  1046528 / 1048576 ";

FaultPlan Faults(const char* text) {
    FaultPlan plan;
    std::string error;
    EXPECT_EQ(ParseFaultPlan(text, plan, error), 0) << text << ": " << error;
    return plan;
}

// One control change of the updater window, as "1003 text ...", "1 on", "1002 pos 0".
std::string Describe(const HeadlessEvent& event) {
    const std::string id = std::to_string(event.controlId);
    switch (event.kind) {
        case Kind::kText:
            return id + " text " + event.text;
        case Kind::kEnabled:
            return id + (event.enabled ? " on" : " off");
        case Kind::kProgressRange:
            return id + " range " + std::to_string(event.rangeLow) + "-" +
                   std::to_string(event.rangeHigh);
        case Kind::kProgressPosition:
            return id + " pos " + std::to_string(event.position);
        default:
            return id + " other";
    }
}

// The change Describe writes for `what` done to control `controlId`.
std::string Change(int controlId, const std::string& what) {
    return std::to_string(controlId) + " " + what;
}

// The updater window's control changes after the first message box from event `since` on.
std::vector<std::string> ChangesAfterBox(const CUpdaterHarness& harness, std::size_t since) {
    const std::vector<HeadlessEvent> events = harness.host.Events();
    std::vector<std::string> changes;
    bool afterBox = false;
    for (std::size_t i = since; i < events.size(); ++i) {
        const HeadlessEvent& event = events[i];
        if (event.kind == Kind::kMessageBoxClosed) afterBox = true;
        const bool change = event.kind == Kind::kText || event.kind == Kind::kEnabled ||
                            event.kind == Kind::kProgressRange ||
                            event.kind == Kind::kProgressPosition;
        if (afterBox && change && event.layoutId == kUpdaterLayoutId) {
            changes.push_back(Describe(event));
        }
    }
    return changes;
}

std::int32_t Address(const std::vector<std::uint8_t>& writeBlock) {
    return static_cast<std::int32_t>(DecodeSeptets32(&writeBlock[5]));
}

// The erase replies of a device, one at each wait of the erase step, for each pass in turn: the
// step sets the bar to 1 right before it waits, and the reply it is to take goes out then. The
// device's own erase replies are to be dropped by its fault plan (it still erases). The step
// takes one reply per wait, and interim reports that a device times on its own can meet it
// together on a loaded machine; sent this way, each reply has a wait of its own.
void PaceEraseReplies(CUpdaterHarness& harness,
                      std::vector<std::vector<std::uint8_t>> statusesPerPass,
                      bool atOnce = false) {
    struct State {
        std::vector<std::vector<std::uint8_t>> statuses;
        std::size_t pass = 0;
        std::size_t next = 0;
    };
    auto state = std::make_shared<State>(State{std::move(statusesPerPass)});
    CBusDevice* device = harness.plugged.get();
    harness.host.SetEventObserver([state, device, atOnce](const HeadlessEvent& event) {
        if (event.layoutId != kUpdaterLayoutId || event.controlId != kProgressId) return;
        if (event.kind == Kind::kProgressRange && event.rangeHigh == 10) {
            state->pass = 0;  // the erase step begins
            state->next = 0;
        } else if (event.kind == Kind::kProgressPosition && event.position == 10) {
            ++state->pass;
            state->next = 0;
        } else if (event.kind == Kind::kProgressPosition && event.position == 1 &&
                   state->pass < state->statuses.size() &&
                   state->next < state->statuses[state->pass].size()) {
            // One status per wait, or with `atOnce` the pass's statuses all in the first.
            do {
                const std::uint8_t status = state->statuses[state->pass][state->next++];
                device->SendRequest({0xF0, 0x52, 0x00, 0x6C, 0x00, status, 0xF7});
            } while (atOnce && state->next < state->statuses[state->pass].size());
        }
    });
}

constexpr std::uint8_t kBusy = 0x30;  // an erase's interim error status

// ---------------------------------------------------------------------------------------------
// How each failure of an update ends

enum class Setup { kPlain, kNotInUpdateMode, kForeignModel, kIdentitySendFails };

struct Received {
    std::size_t identity, begin, erase, write, end;
};

// What the window shows once the run has ended.
struct Shown {
    const char* status;
    const char* steps;
    int rangeHigh;  // the progress bar's range is 0 to rangeHigh
    int position;
};

constexpr Shown kEmptied = {"", "", 100, 0};
constexpr Shown kStillErasing = {kErasing, "1/2", 10, 1};
// The transfer starts from the erase's last position.
constexpr Shown kAtFirstChunk = {kFirstChunk, "2/2", kFullProgress, 10};
constexpr Shown kAtLastChunk = {kLastChunk, "2/2", kFullProgress, kFullProgress};
constexpr Shown kDone = {kCompleted, "2/2", kFullProgress, kFullProgress};

struct UpdateCase {
    const char* name;
    const char* faults;  // the device's fault plan
    Setup setup;
    const char* box;  // the one error box; empty when the update completes
    Shown shown;
    // What the device received. Where replies are lost on purpose the first chunk is sent
    // `copies` times; in runs that get through the transfer, later chunks may be sent again
    // after a slow reply, so `write` is then a least number.
    Received received;
    int copies;
    // The erase replies, per pass, each taken in a wait of its own; none: the device's own.
    std::vector<std::vector<std::uint8_t>> eraseReplies = {};
    double timeScale = kRoomyTimeScale;
    bool eraseRepliesAtOnce = false;  // all of a pass's erase replies in its first wait
};

// Where the run turns on the one reply after 31 failures of a chunk coming within its wait: a
// block's wait of 300 ms.
constexpr double kBudgetEdgeTimeScale = 0.3;

// The hand-back after a box, in order: ClearProgress then ResetControls, or ResetControls.
const std::vector<std::string> kClearAndReset = {
    Change(kStepCounterId, "text "), Change(kStatusLineId, "text "), Change(kProgressId, "pos 0"),
    Change(kExecuteId, "on"), Change(kRescanId, "on")};
const std::vector<std::string> kReset = {Change(kExecuteId, "on"), Change(kRescanId, "on")};

void PrintTo(const UpdateCase& row, std::ostream* os) {
    *os << row.name;
}

class UpdateFailureTest : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateFailureTest, EndsWithItsMessageAndControls) {
    const UpdateCase& row = GetParam();
    HarnessOptions options;
    options.device.faults = Faults(row.faults);
    options.device.updateMode = row.setup != Setup::kNotInUpdateMode;
    options.device.model = row.setup == Setup::kForeignModel ? 0x6A : 0x6C;
    options.timeScale = TestTimeScale(row.timeScale);
    CUpdaterHarness harness(options);
    const std::vector<std::uint8_t> flashBefore = harness.device.ReadFlash(0, kFlashSize);
    if (!row.eraseReplies.empty())
        PaceEraseReplies(harness, row.eraseReplies, row.eraseRepliesAtOnce);
    harness.Open();
    if (row.setup == Setup::kIdentitySendFails) {
        MidiFaults().FailNextCalls(MidiCall::OutLongMsg, 1, MMSYSERR_ERROR);
    }
    const std::size_t since = harness.host.EventCount();

    harness.Click(kExecuteId);
    ASSERT_TRUE(harness.WaitForRunEnd());

    const bool completes = std::string(row.box).empty();
    const std::vector<HeadlessEvent> boxes = harness.BoxesSince(since);
    if (completes) {
        EXPECT_TRUE(boxes.empty());
        EXPECT_FALSE(harness.host.IsEnabled(kExecuteId));
        EXPECT_TRUE(harness.FlashHoldsNewMainOnly());
    } else {
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, row.box);
        EXPECT_EQ(boxes[0].caption, "Error");
        EXPECT_EQ(boxes[0].style, static_cast<UINT>(MB_OK | MB_ICONERROR));
        EXPECT_TRUE(boxes[0].owned);
        EXPECT_EQ(boxes[0].layoutId, kUpdaterLayoutId);
        // The box comes first; the window is handed back once it is closed.
        // Failures before the erase empty the texts and the bar as well.
        const bool cleared = row.received.erase == 0;
        EXPECT_EQ(ChangesAfterBox(harness, since), cleared ? kClearAndReset : kReset);
        EXPECT_TRUE(harness.host.IsEnabled(kExecuteId));
        EXPECT_TRUE(harness.FlashOutsideMainUnchanged());
        if (row.received.erase == 0) {
            EXPECT_EQ(harness.device.ReadFlash(0, kFlashSize), flashBefore);
        }
    }
    EXPECT_EQ(harness.host.Text(kStatusLineId), row.shown.status);
    EXPECT_EQ(harness.host.Text(kStepCounterId), row.shown.steps);
    EXPECT_EQ(harness.host.ProgressRange(kProgressId), std::make_pair(0, row.shown.rangeHigh));
    EXPECT_EQ(harness.host.ProgressPosition(kProgressId), row.shown.position);
    EXPECT_TRUE(harness.host.IsEnabled(kRescanId));
    EXPECT_FALSE(harness.host.IsEnabled(kVersionCheckId));
    EXPECT_EQ(harness.dialog->core.Busy(), false);

    const auto writes = harness.Received(MessageKind::kWriteBlock);
    EXPECT_EQ(harness.Received(MessageKind::kIdentityRequest).size(), row.received.identity);
    EXPECT_EQ(harness.Received(MessageKind::kBeginUpdate).size(), row.received.begin);
    EXPECT_EQ(harness.Received(MessageKind::kEraseRegion).size(), row.received.erase);
    EXPECT_EQ(harness.Received(MessageKind::kEndUpdate).size(), row.received.end);
    if (row.received.write >= static_cast<std::size_t>(kChunks)) {
        EXPECT_GE(writes.size(), row.received.write);
        // Whatever went again, every block went in order.
        std::vector<std::uint32_t> blocks;
        for (int k = 0; k < kChunks; ++k) blocks.push_back(kMainStart + k * kChunk);
        EXPECT_EQ(harness.Addresses(MessageKind::kWriteBlock, true), blocks);
    } else {
        EXPECT_EQ(writes.size(), row.received.write);
    }
    // A lost or refused chunk goes out again unchanged, and only a confirmed one is followed
    // by the next.
    for (int copy = 0; copy < row.copies && copy < static_cast<int>(writes.size()); ++copy) {
        if (copy > 0) {
            EXPECT_EQ(writes[copy], writes[0]) << "copy " << copy;
        }
        EXPECT_EQ(Address(writes[copy]), kMainStart) << "copy " << copy;
    }
    if (completes && row.copies > 0) {
        EXPECT_EQ(Address(writes[row.copies]), kMainStart + kChunk);
    }
    EXPECT_TRUE(harness.Close());
}

constexpr Received kNone = {0, 0, 0, 0, 0};
constexpr std::size_t kAll = kChunks;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Updates, UpdateFailureTest,
    ::testing::Values(
        // The handshake.
        UpdateCase{"IdentityRequestNotSent", "", Setup::kIdentitySendFails,
                   "Can't open MIDI Out device.", kEmptied, kNone, 0},
        UpdateCase{"NoIdentityReply", "identity:drop=3", Setup::kPlain,
                   "Time out error(1)", kEmptied, {3, 0, 0, 0, 0}, 0},
        UpdateCase{"ThirdIdentityRequestAnswered", "identity:drop=2", Setup::kPlain,
                   "", kDone, {3, 1, 2, kAll, 1}, 0},
        UpdateCase{"ErrorAckForIdentityRequest", "identity:error=#1", Setup::kPlain,
                   "Illegal device connected.", kEmptied, {1, 0, 0, 0, 0}, 0},
        // A success that names no model (an Ack with status 0 in place of the identity reply)
        // identifies nothing.
        UpdateCase{"AckForIdentityRequest", "identity:ack=#1", Setup::kPlain,
                   "Illegal device connected.", kEmptied, {1, 0, 0, 0, 0}, 0},
        UpdateCase{"ForeignModel", "", Setup::kForeignModel,
                   "Illegal device connected.", kEmptied, {1, 0, 0, 0, 0}, 0},
        // BeginUpdate.
        UpdateCase{"NoBeginUpdateReply", "begin:drop=#1", Setup::kPlain,
                   "Time out error(2)", kEmptied, {1, 1, 0, 0, 0}, 0},
        UpdateCase{"NotInUpdateMode", "", Setup::kNotInUpdateMode,
                   "Please set the Version update mode.", kEmptied, {1, 1, 0, 0, 0}, 0},
        UpdateCase{"BeginUpdateRefused", "begin:error=#1@33", Setup::kPlain,
                   "Transfer error occurred.", kEmptied, {1, 1, 0, 0, 0}, 0},
        // The erase: error replies are waited through, six in each pass.
        UpdateCase{"NoEraseReplyFirstPass", "erase:drop=#1", Setup::kPlain,
                   "Time out error(3)", kStillErasing, {1, 1, 1, 0, 0}, 0},
        UpdateCase{"NoEraseReplySecondPass", "erase:drop=#2", Setup::kPlain,
                   "Time out error(3)", kStillErasing, {1, 1, 2, 0, 0}, 0},
        UpdateCase{"NoEraseReplyAfterErrors", "erase:error=3,drop=#4", Setup::kPlain,
                   "Time out error(3)", kStillErasing, {1, 1, 1, 0, 0}, 0},
        UpdateCase{"SixEraseErrorsThenDone", "erase:error=6", Setup::kPlain,
                   "", kDone, {1, 1, 2, kAll, 1}, 0},
        UpdateCase{"SevenEraseErrors", "erase:drop=1", Setup::kPlain,
                   "Transfer error occurred.", kStillErasing, {1, 1, 1, 0, 0}, 0,
                   {std::vector<std::uint8_t>(7, kBusy)}},
        // Error replies that come faster than they are taken each count.
        UpdateCase{"SevenEraseErrorsAtOnce", "erase:drop=1", Setup::kPlain,
                   "Transfer error occurred.", kStillErasing, {1, 1, 1, 0, 0}, 0,
                   {std::vector<std::uint8_t>(7, kBusy)}, kRoomyTimeScale, true},
        UpdateCase{"SixEraseErrorsInEachPass", "erase:error=#1-6+#8-13", Setup::kPlain,
                   "", kDone, {1, 1, 2, kAll, 1}, 0},
        UpdateCase{"SevenEraseErrorsInSecondPass", "erase:drop=2", Setup::kPlain,
                   "Transfer error occurred.", kStillErasing, {1, 1, 2, 0, 0}, 0,
                   {{0x00}, std::vector<std::uint8_t>(7, kBusy)}},
        // The transfer: 31 failures of one chunk in a row are borne, the 32nd is reported by
        // its own kind.
        UpdateCase{"ThirtyOneLostReplies", "write:drop=31", Setup::kPlain,
                   "", kDone, {1, 1, 2, kAll + 31, 1}, 32, {}, kBudgetEdgeTimeScale},
        UpdateCase{"ThirtyOneRefusals", "write:error=31", Setup::kPlain,
                   "", kDone, {1, 1, 2, kAll + 31, 1}, 32, {}, kBudgetEdgeTimeScale},
        UpdateCase{"ThirtyTwoLostReplies", "write:drop=32", Setup::kPlain,
                   "Time out error(4)", kAtFirstChunk, {1, 1, 2, 32, 0}, 32},
        UpdateCase{"ThirtyOneLostRepliesThenRefusal", "write:drop=31,error=#32", Setup::kPlain,
                   "Transfer error occurred.", kAtFirstChunk, {1, 1, 2, 32, 0}, 32, {},
                   kBudgetEdgeTimeScale},
        UpdateCase{"ThirtyLostRepliesThenTwoRefusals", "write:drop=30,error=#31-32", Setup::kPlain,
                   "Transfer error occurred.", kAtFirstChunk, {1, 1, 2, 32, 0}, 32, {},
                   kBudgetEdgeTimeScale},
        UpdateCase{"ThirtyOneRefusalsThenLostReply", "write:error=31,drop=#32", Setup::kPlain,
                   "Time out error(4)", kAtFirstChunk, {1, 1, 2, 32, 0}, 32},
        // EndUpdate: only status 0 completes the update.
        UpdateCase{"NoEndUpdateReply", "end:drop=#1", Setup::kPlain,
                   "Time out error(5)", kAtLastChunk, {1, 1, 2, kAll, 1}, 0},
        UpdateCase{"EndUpdateRefused", "end:error=#1", Setup::kPlain,
                   "Transfer error occurred.", kAtLastChunk, {1, 1, 2, kAll, 1}, 0}),
    [](const ::testing::TestParamInfo<UpdateCase>& info) { return std::string(info.param.name); });
// clang-format on

// Error replies to an erase are interim reports: the step waits on without sending again,
// and shows the erase as starting again at every wait.
TEST(UpdateEraseTest, ErrorRepliesRepeatTheWaitNotTheRequest) {
    HarnessOptions options;
    options.device.faults = Faults("erase:drop=2");
    options.timeScale = TestTimeScale(kRoomyTimeScale);
    CUpdaterHarness harness(options);
    PaceEraseReplies(harness,
                     {{kBusy, kBusy, kBusy, kBusy, kBusy, kBusy, 0x00}, {kBusy, kBusy, 0x00}});
    harness.Open();
    const std::size_t since = harness.host.EventCount();
    harness.Click(kExecuteId);
    ASSERT_TRUE(harness.WaitForStatus(kCompleted));
    ASSERT_TRUE(harness.WaitForRunEnd());

    std::vector<std::string> erase;
    for (const HeadlessEvent& event : harness.ControlEvents(kProgressId, since)) {
        if (event.kind == Kind::kProgressRange && event.rangeHigh != 10) break;
        erase.push_back(Describe(event));
    }
    std::vector<std::string> expected = {Change(kProgressId, "range 0-10")};
    for (int wait = 0; wait < 7; ++wait) expected.push_back(Change(kProgressId, "pos 1"));
    expected.push_back(Change(kProgressId, "pos 10"));
    for (int wait = 0; wait < 3; ++wait) expected.push_back(Change(kProgressId, "pos 1"));
    expected.push_back(Change(kProgressId, "pos 10"));
    EXPECT_EQ(erase, expected);

    int erasing = 0;
    for (const HeadlessEvent& event : harness.ControlEvents(kStatusLineId, since)) {
        erasing += event.text == kErasing ? 1 : 0;
    }
    EXPECT_EQ(erasing, 1 + 7 + 3);  // BeginUpdate, then every wait of both passes
    EXPECT_EQ(harness.Received(MessageKind::kEraseRegion).size(), 2u);
    EXPECT_TRUE(harness.FlashHoldsNewMainOnly());
    EXPECT_TRUE(harness.Close());
}

// ---------------------------------------------------------------------------------------------
// Replies that come after their wait has run out

struct StaleCase {
    const char* name;
    const char* faults;
    FaultAction stale;  // the fault that brings a reply after its wait: delay or dup
};

void PrintTo(const StaleCase& row, std::ostream* os) {
    *os << row.name;
}

class StaleReplyTest : public ::testing::TestWithParam<StaleCase> {};

// A reply that comes after its wait ran out must not be taken for a later request. Take the
// first row (program milliseconds from chunk 4's first copy): that copy gets no reply (#5
// dropped); the second copy's reply (#6) comes at 2600, 1500 late, so a third copy goes out at
// 2200, whose reply (#7) comes at 2900. #6 confirms chunk 4 while #7 is owed. Were #7 left to
// the next wait, it would confirm chunk 5, which the device refuses (#8, at 3200); that
// refusal would be taken for chunk 6, and chunk 5 would never be sent again: the run would end
// with "Version update completed." over 2048 bytes of erased flash. Discarding the owed reply
// after the confirmation keeps each reply to its own request. The next three rows vary who is
// late and what is owed; each owed reply comes apart from the others, so that it cannot hide
// in another's signal.
//
// The last row brings a stale reply between two requests rather than during a wait: the copy
// of BeginUpdate's reply comes in the pause after BeginUpdate. Program milliseconds from the
// first erase request: were that copy's signal left standing, the first erase would take it at
// once, the second would take the first's reply (100), and chunk 0 the second's (300), while
// the device refuses chunk 0 (its refusal comes at 500): chunk 0 would never be sent again.
// Forgetting the signal before every request keeps the erase replies to their erases, and
// chunk 0, refused at 800, goes out again.
TEST_P(StaleReplyTest, NoSuccessOverAWrongFlash) {
    const StaleCase& row = GetParam();
    HarnessOptions options;
    options.device.faults = Faults(row.faults);
    // The rows time their replies a few hundred program milliseconds apart; at half of real
    // time that is 150 ms or more, which a loaded machine's scheduling does not bridge.
    options.timeScale = TestTimeScale(0.5);
    CUpdaterHarness harness(options);
    harness.Open();
    const std::size_t since = harness.host.EventCount();
    harness.Click(kExecuteId);
    ASSERT_TRUE(harness.WaitForRunEnd());

    const bool completed = harness.host.Text(kStatusLineId) == kCompleted;
    if (completed) {
        EXPECT_TRUE(harness.FlashHoldsNewMainOnly());
        EXPECT_TRUE(harness.BoxesSince(since).empty());
    } else {
        EXPECT_EQ(harness.BoxesSince(since).size(), 1u);
    }
    // The faults were met as planned, and they leave room for a complete run.
    EXPECT_GE(harness.device.Log().CountFault(row.stale), 1);
    EXPECT_GE(harness.device.Log().CountFault(FaultAction::kError), 1);
    EXPECT_TRUE(completed);
    EXPECT_TRUE(harness.Close());
}

INSTANTIATE_TEST_SUITE_P(
    Transfer, StaleReplyTest,
    ::testing::Values(
        // The late acknowledgement of a resent chunk, then a refusal of the next chunk.
        StaleCase{"LateAckOfResentChunk",
                  "write:drop=#5,late=#6@1500,delay=#7@700,error=#8,delay=#8@600",
                  FaultAction::kDelay},
        // The first copy's reply comes late; the resent copy's reply is owed.
        StaleCase{"LateAckOfFirstCopy", "write:late=#5@1500,delay=#6@700,error=#7,delay=#7@600",
                  FaultAction::kDelay},
        // The first copy's reply comes late over two waits; two replies are owed.
        StaleCase{"LateAckOverTwoWaits", "write:late=#5@2500,delay=#7@600,error=#8,delay=#8@600",
                  FaultAction::kDelay},
        // A late refusal, then the acknowledgement of a resent copy, with one reply owed.
        StaleCase{"LateRefusal",
                  "write:late=#5@1500,error=#5,delay=#6@700,delay=#7@500,error=#8,delay=#8@600",
                  FaultAction::kDelay},
        // A second copy of BeginUpdate's reply in the pause after it, then a refused chunk.
        StaleCase{"BeginUpdateReplyTwiceDuringPause",
                  "begin:dup=#1@200;erase:delay=#1@100,delay=#2@300;write:error=#1,delay=#1@400",
                  FaultAction::kDuplicate}),
    [](const ::testing::TestParamInfo<StaleCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A copy of an acknowledgement that comes inside the next block's wait

struct SlipCase {
    const char* name;
    const char* faults;
};

void PrintTo(const SlipCase& row, std::ostream* os) {
    *os << row.name;
}

class SlippedPairingTest : public ::testing::TestWithParam<SlipCase> {};

// The device takes 30 ms to program a block, and the copy of block 9's acknowledgement
// (reply #10) leaves 15 ms after it: by then block 10 is out, so the copy is taken for block
// 10's reply, and every later reply for the block after the one it answers. Whatever comes of
// it, the run must not end in success over a wrong flash: it ends either with the image in
// flash or with "Transfer error occurred." and no EndUpdate, the device left in update mode.
// The first row is the refusal that follows two blocks later: taken for block 13, it would
// have block 13 sent again and block 12, refused, never again; the acknowledgement of block 13
// then comes in the pause after the refusal, which shows the pairing one off. In the second
// row nothing else goes wrong. In the last, the copy of block 511's
// acknowledgement comes after the last block: EndUpdate must not go out while a reply may
// still come, or the copy would be taken for its reply. Where the copy comes in the quiet wait
// before EndUpdate the run ends with the transfer error; a starved updater may meet it
// together with the acknowledgement, and then has it before EndUpdate goes out.
TEST_P(SlippedPairingTest, NoSuccessOverAWrongFlash) {
    const SlipCase& row = GetParam();
    HarnessOptions options;
    options.device.faults = Faults(row.faults);
    std::string error;
    ASSERT_EQ(ParseTimingProfile("program=30", options.device.timing, error), 0) << error;
    options.timeScale = TestTimeScale(0.2);
    CUpdaterHarness harness(options);
    harness.Open();
    // The replies the window had taken in when it sent EndUpdate.
    std::atomic<int> replies{0};
    std::atomic<int> repliesBeforeEnd{-1};
    harness.dialog->link.SetMessageObserver(
        [&](MessageDirection direction, const std::uint8_t* bytes, std::size_t length) {
            if (direction == MessageDirection::kFromDevice) {
                ++replies;
            } else if (length > 4 && bytes[4] == kCommandEndUpdate) {
                repliesBeforeEnd = replies.load();
            }
        });
    const std::size_t since = harness.host.EventCount();
    harness.Click(kExecuteId);
    ASSERT_TRUE(harness.WaitForRunEnd(120s));

    const std::vector<HeadlessEvent> boxes = harness.BoxesSince(since);
    if (harness.host.Text(kStatusLineId) == kCompleted) {
        EXPECT_TRUE(harness.FlashHoldsNewMainOnly());
        EXPECT_TRUE(boxes.empty());
        // EndUpdate went out once the device owed nothing: every reply it sent, but the one
        // to EndUpdate itself, had come in.
        int sent = 0;
        for (const LogEntry& entry : harness.device.Log().Entries()) {
            sent += entry.direction == Direction::kToHost && !entry.Dropped() ? 1 : 0;
        }
        EXPECT_EQ(repliesBeforeEnd.load(), sent - 1);
    } else {
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, "Transfer error occurred.");
        EXPECT_TRUE(harness.Received(MessageKind::kEndUpdate).empty());
        EXPECT_TRUE(harness.host.IsEnabled(kExecuteId));
    }
    EXPECT_EQ(harness.device.Log().CountFault(FaultAction::kDuplicate), 1);
    EXPECT_TRUE(harness.Close());
}

INSTANTIATE_TEST_SUITE_P(
    Transfer, SlippedPairingTest,
    ::testing::Values(SlipCase{"CopyThenRefusalTwoBlocksLater",
                               "write:dup=#10@15,error=#13,delay=#13@25"},
                      SlipCase{"CopyAndNothingElse", "write:dup=#10@15"},
                      SlipCase{"CopyOfTheLastAcknowledgement", "write:dup=#512@15"}),
    [](const ::testing::TestParamInfo<SlipCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Closing the window during a run

struct CloseCase {
    const char* name;
    const char* faults;
    MessageKind waitFor;  // close once the device has received this many of these
    int count;
};

void PrintTo(const CloseCase& row, std::ostream* os) {
    *os << row.name;
}

class CloseDuringUpdateTest : public ::testing::TestWithParam<CloseCase> {};

// The run is cancelled at once: the window does not wait out the pending time-out, and no
// box or control change comes from the worker after the window has cancelled its run.
TEST_P(CloseDuringUpdateTest, WindowClosesPromptlyAndSilently) {
    const CloseCase& row = GetParam();
    HarnessOptions options;
    options.device.faults = Faults(row.faults);
    // Long enough time-outs that waiting one out would show.
    options.timeScale = TestTimeScale(0.5);
    CUpdaterHarness harness(options);
    harness.Open();
    harness.WatchForChangesAfterCancel();
    harness.Click(kExecuteId);
    ASSERT_TRUE(PollUntil(
        [&] { return harness.device.Log().Count(Direction::kToDevice, row.waitFor) >= row.count; },
        60s));
    const std::size_t atClose = harness.host.EventCount();

    // A quarter of the shortest wait of the handshake.
    const auto prompt =
        std::chrono::duration_cast<std::chrono::milliseconds>(ScaledMilliseconds(2500));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(harness.Close(prompt + 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, prompt);
    EXPECT_EQ(harness.ChangesAfterCancel(), 0);
    EXPECT_TRUE(harness.BoxesSince(atClose).empty());
    for (const std::string& text : harness.History(kStatusLineId)) {
        EXPECT_NE(text, kCompleted);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Updates, CloseDuringUpdateTest,
    ::testing::Values(CloseCase{"Handshake", "identity:drop=3", MessageKind::kIdentityRequest, 1},
                      CloseCase{"BeginUpdateWait", "begin:drop=#1", MessageKind::kBeginUpdate, 1},
                      CloseCase{"Erase", "erase:drop=#1", MessageKind::kEraseRegion, 1},
                      CloseCase{"Transfer", "write:drop=#100-131", MessageKind::kWriteBlock, 102},
                      CloseCase{"EndUpdateWait", "end:drop=#1", MessageKind::kEndUpdate, 1}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The procedures once the run is cancelled

// The window's services, recorded without the window's own guard against a cancelled run, so
// that what shows is what the procedures themselves ask for: the boxes and the hand-backs.
class CRecordingWindow final : public CWindowServices {
  public:
    std::vector<std::string> asked;
    std::string LoadText(UINT) override { return "%d %d"; }
    void SetStatusLine(const std::string&) override {}
    void SetStepCounter(const std::string&) override {}
    void SetProgressRange(std::int32_t, std::int32_t) override {}
    void SetProgressPos(std::int32_t) override {}
    void SetProgressAndStatus(std::int32_t, const std::string&) override {}
    void ShowErrorBox(UINT textId) override { asked.push_back("box " + std::to_string(textId)); }
    void ShowVersionReport(const std::string&) override { asked.push_back("report"); }
    void ResetControls() override { asked.push_back("reset"); }
    void EnableExecute(bool) override { asked.push_back("execute"); }
    void ClearProgress() override { asked.push_back("clear"); }
};

// A closing window closes its ports and then cancels the run; a reply that the receive thread
// was still handing over can land after the cancel. Whatever that reply says, every procedure
// ends at once: none takes it for its own, sends on or reports anything.
TEST(CancelledRunTest, AReplyAfterTheCancelIsNotTaken) {
    struct Step {
        const char* name;
        std::function<int(CUpdaterCore&)> run;
    };
    const Step steps[] = {
        {"Handshake", [](CUpdaterCore& core) { return core.Handshake(true); }},
        {"EraseRegionStep",
         [](CUpdaterCore& core) {
             return core.EraseRegionStep(kMainStart, kMainEnd - kMainStart);
         }},
        {"TransferImageStep",
         [](CUpdaterCore& core) {
             return core.TransferImageStep(kMainStart, 2 * kChunk, kMainImageId);
         }},
        {"ReadDeviceVersion",
         [](CUpdaterCore& core) {
             char version[7];
             return core.ReadDeviceVersion(kMainComponent, version);
         }},
    };
    // An acknowledgement with status 0 from the device.
    const std::uint8_t ack[] = {0xF0, 0x52, 0x00, 0x6C, 0x00, 0x00, 0xF7};
    ResetProtocolStateForTest();
    for (const Step& step : steps) {
        CDeviceLink link;
        CRecordingWindow window;
        CUpdaterCore core(link, window);
        core.CancelRun();
        link.DispatchMessage(ack, sizeof ack);
        ASSERT_EQ(link.LastReply().status, 0);
        EXPECT_EQ(step.run(core), -1) << step.name;
        EXPECT_TRUE(window.asked.empty()) << step.name << ": " << window.asked.front();
    }
}

// The window's own side: once its run is cancelled, none of its services changes a control or
// opens a box, even while the window would still take the change (closing, the window stops
// taking a worker's changes as well; this is the guard for a host where it would not).
TEST(CancelledRunTest, TheWindowsServicesDoNothing) {
    struct Service {
        const char* name;
        std::function<void(CWindowServices&)> call;
    };
    const Service services[] = {
        {"SetStatusLine", [](CWindowServices& window) { window.SetStatusLine("late"); }},
        {"SetStepCounter", [](CWindowServices& window) { window.SetStepCounter("1/2"); }},
        {"SetProgressRange", [](CWindowServices& window) { window.SetProgressRange(0, 5); }},
        {"SetProgressPos", [](CWindowServices& window) { window.SetProgressPos(3); }},
        {"SetProgressAndStatus",
         [](CWindowServices& window) { window.SetProgressAndStatus(3, "late"); }},
        {"ShowErrorBox",
         [](CWindowServices& window) { window.ShowErrorBox(kTransferErrorTextId); }},
        {"ShowVersionReport", [](CWindowServices& window) { window.ShowVersionReport("late"); }},
        {"ResetControls", [](CWindowServices& window) { window.ResetControls(); }},
        {"EnableExecute", [](CWindowServices& window) { window.EnableExecute(false); }},
        {"ClearProgress", [](CWindowServices& window) { window.ClearProgress(); }},
    };
    CUpdaterHarness harness;
    harness.Open();
    CRv3UpdatorDlg& window = *harness.dialog;
    // A change before the cancel shows: the count below would see one.
    window.SetStatusLine("before");
    ASSERT_EQ(harness.host.Text(kStatusLineId), "before");
    harness.WatchForChangesAfterCancel();
    window.core.CancelRun();
    for (const Service& service : services) {
        const std::size_t events = harness.host.EventCount();
        const int changes = harness.ChangesAfterCancel();
        service.call(window);
        EXPECT_EQ(harness.ChangesAfterCancel(), changes) << service.name;
        EXPECT_EQ(harness.host.EventCount(), events) << service.name;
    }
    EXPECT_TRUE(harness.Close());
}

}  // namespace
}  // namespace vkt3
