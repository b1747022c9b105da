// How a run ended, as the core records it while the window shows it: for an update, a version
// check and a read-back against a device that fails in each way the window reports, the
// record's outcome, failure (time-out number, text id), step, request and tries, the versions,
// and the resends and failed replies of each step; a run cut short by the window's closing;
// and a click during a run, which is no run of its own.
#include "update/run_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "emulator/fault_plan.h"
#include "emulator/message_kind.h"
#include "platform/midi/faults/faults.h"
#include "resources/resource_ids.h"
#include "tests/support/updater_harness.h"
#include "update/firmware_image.h"

namespace vkt3 {
namespace {

enum class Run { kUpdate, kUpdateVerify, kVersionCheck, kVerify };
enum class Setup {
    kPlain,
    kNotInUpdateMode,
    kForeignModel,
    kOutputPortFails,
    kInputPortFails,
    kIdentitySendFails,
};

// How the record says the run ended.
struct Ended {
    RunOutcome outcome;
    FailureKind failure;
    int timeout;
    int textId;
    RunStep step;
    std::int32_t request;
    std::int32_t requests;
    int tries;
};

struct RecordCase {
    const char* name;
    Run run;
    const char* faults;
    Setup setup;
    Ended ended;
    // The one step whose requests met the faults, and its counts; no other step counts any.
    RunStep faulted;
    StepCounts counts;
    int versionsRead = 0;  // components 0 to n-1 hold the device's version
    // Program time against real time: a run that waits out a time-out takes it at kQuick;
    // the others at 1, so that no reply comes too late for its wait on a busy machine.
    double timeScale = 1.0;
};

constexpr double kQuick = 0.05;

void PrintTo(const RecordCase& row, std::ostream* os) {
    *os << row.name;
}

class RunRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RunRecordTest, SaysHowTheRunEnded) {
    const RecordCase& row = GetParam();
    HarnessOptions options;
    std::string error;
    ASSERT_EQ(ParseFaultPlan(row.faults, options.device.faults, error), 0) << error;
    options.device.updateMode = row.setup != Setup::kNotInUpdateMode;
    options.device.model = row.setup == Setup::kForeignModel ? 0x6A : 0x6C;
    options.timeScale = TestTimeScale(row.timeScale);
    CUpdaterHarness harness(options);
    harness.Open();
    ASSERT_NE(harness.dialog, nullptr);
    if (row.setup == Setup::kOutputPortFails) {
        MidiFaults().FailNextCalls(MidiCall::OutOpen, 1, MMSYSERR_ALLOCATED);
    } else if (row.setup == Setup::kInputPortFails) {
        MidiFaults().FailNextCalls(MidiCall::InOpen, 1, MMSYSERR_ALLOCATED);
    } else if (row.setup == Setup::kIdentitySendFails) {
        MidiFaults().FailNextCalls(MidiCall::OutLongMsg, 1, MMSYSERR_ERROR);
    }
    harness.dialog->core.SetVerifyOptions({row.run == Run::kUpdateVerify, kVerifyPieceSize});
    const RunKind kind = row.run == Run::kVersionCheck ? RunKind::kVersionCheck
                         : row.run == Run::kVerify     ? RunKind::kVerify
                                                       : RunKind::kUpdate;
    if (row.run == Run::kVerify) {
        harness.dialog->SendMessage(WM_COMMAND, kVerifyCommandId, 0);
    } else {
        harness.Click(kind == RunKind::kUpdate ? kExecuteId : kVersionCheckId);
    }
    ASSERT_TRUE(harness.WaitForRunEnd());

    const std::optional<RunRecord> run = harness.LastRun();
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->number, 1u);
    EXPECT_EQ(run->kind, kind);
    EXPECT_EQ(RunOutcomeName(run->outcome), std::string(RunOutcomeName(row.ended.outcome)));
    EXPECT_EQ(FailureKindName(run->failure), std::string(FailureKindName(row.ended.failure)));
    EXPECT_EQ(run->timeout, row.ended.timeout);
    EXPECT_EQ(run->textId, static_cast<UINT>(row.ended.textId));
    EXPECT_EQ(RunStepName(run->step), std::string(RunStepName(row.ended.step)));
    EXPECT_EQ(run->request, row.ended.request);
    EXPECT_EQ(run->requests, row.ended.requests);
    EXPECT_EQ(run->tries, row.ended.tries);
    for (int step = 0; step < kRunStepCount; ++step) {
        const bool faulted = step == static_cast<int>(row.faulted);
        SCOPED_TRACE(RunStepName(static_cast<RunStep>(step)));
        EXPECT_EQ(run->counts[step].resends, faulted ? row.counts.resends : 0);
        EXPECT_EQ(run->counts[step].failedReplies, faulted ? row.counts.failedReplies : 0);
    }
    // The carried versions are the images' own; the update writes MAIN alone.
    for (int i = 0; i < kComponentCount; ++i) {
        SCOPED_TRACE(i);
        const std::optional<FirmwareImage> image = LocateImage(ComponentTable[i].imageId);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(run->versions[i].carried, VersionTag(*image));
        EXPECT_EQ(run->versions[i].planned, ComponentTable[i].imageId == kMainImageId);
        EXPECT_EQ(run->versions[i].device, i < row.versionsRead ? harness.device.ReadTag(i) : "");
    }
    EXPECT_TRUE(harness.Close());
}

constexpr Ended Completed(RunStep step, std::int32_t request = 0, std::int32_t requests = 0) {
    return {RunOutcome::kCompleted, FailureKind::kNone, 0, 0, step, request, requests, 1};
}
constexpr Ended Failed(FailureKind failure, int textId, RunStep step, std::int32_t request = 0,
                       std::int32_t requests = 0, int tries = 1, int timeout = 0) {
    return {RunOutcome::kFailed, failure, timeout, textId, step, request, requests, tries};
}
constexpr Ended TimedOut(int timeout, int textId, RunStep step, std::int32_t request = 0,
                         std::int32_t requests = 0, int tries = 1) {
    return Failed(FailureKind::kTimeout, textId, step, request, requests, tries, timeout);
}

using S = RunStep;
using F = FailureKind;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Runs, RunRecordTest,
    ::testing::Values(
        // Updates, by the step where they end.
        RecordCase{"UpdateCompletes", Run::kUpdate, "", Setup::kPlain,
                   Completed(S::kEndUpdate), S::kTransfer, {0, 0}},
        RecordCase{"OutputPortDoesNotOpen", Run::kUpdate, "", Setup::kOutputPortFails,
                   Failed(F::kPortNotOpened, kCantOpenMidiOutTextId, S::kStart, -1, 0, 0),
                   S::kStart, {0, 0}},
        RecordCase{"InputPortDoesNotOpen", Run::kUpdate, "", Setup::kInputPortFails,
                   Failed(F::kPortNotOpened, kCantOpenMidiInTextId, S::kStart, -1, 0, 0),
                   S::kStart, {0, 0}},
        RecordCase{"IdentityRequestNotSent", Run::kUpdate, "", Setup::kIdentitySendFails,
                   Failed(F::kPortNotOpened, kCantOpenMidiOutTextId, S::kHandshake),
                   S::kHandshake, {0, 0}},
        RecordCase{"NoIdentityReply", Run::kUpdate, "identity:drop=3", Setup::kPlain,
                   TimedOut(1, kTimeout1TextId, S::kHandshake, 0, 0, 3), S::kHandshake, {2, 3},
                   0, kQuick},
        RecordCase{"ForeignModel", Run::kUpdate, "", Setup::kForeignModel,
                   Failed(F::kWrongDevice, kIllegalDeviceTextId, S::kHandshake),
                   S::kHandshake, {0, 0}},
        RecordCase{"NotInUpdateMode", Run::kUpdate, "", Setup::kNotInUpdateMode,
                   Failed(F::kNotInUpdateMode, kSetUpdateModeTextId, S::kBeginUpdate),
                   S::kBeginUpdate, {0, 1}},
        RecordCase{"NoBeginUpdateReply", Run::kUpdate, "begin:drop=#1", Setup::kPlain,
                   TimedOut(2, kTimeout2TextId, S::kBeginUpdate), S::kBeginUpdate, {0, 1}, 0,
                   kQuick},
        // The seventh wait that brings the device's interim error reports ends the erase;
        // twenty of them leave room for two that come behind one signal.
        RecordCase{"EraseErrorsBeyondSix", Run::kUpdate, "erase:error=20", Setup::kPlain,
                   Failed(F::kDeviceError, kTransferErrorTextId, S::kErase, 0, 2),
                   S::kErase, {0, 7}},
        RecordCase{"NoEraseReplySecondPass", Run::kUpdate, "erase:drop=#2", Setup::kPlain,
                   TimedOut(3, kTimeout3TextId, S::kErase, 1, 2), S::kErase, {0, 1}, 0, kQuick},
        RecordCase{"ThirtyOneRefusals", Run::kUpdate, "write:error=31", Setup::kPlain,
                   Completed(S::kEndUpdate), S::kTransfer, {31, 31}},
        // The first block goes 32 times without a reply.
        RecordCase{"FirstBlockNeverConfirmed", Run::kUpdate, "write:drop=32", Setup::kPlain,
                   TimedOut(4, kTimeout4TextId, S::kTransfer, 0, 512, 32), S::kTransfer,
                   {31, 32}, 0, kQuick},
        RecordCase{"NoEndUpdateReply", Run::kUpdate, "end:drop=#1", Setup::kPlain,
                   TimedOut(5, kTimeout5TextId, S::kEndUpdate), S::kEndUpdate, {0, 1}, 0,
                   kQuick},
        RecordCase{"EndUpdateRefused", Run::kUpdate, "end:error=#1", Setup::kPlain,
                   Failed(F::kDeviceError, kTransferErrorTextId, S::kEndUpdate),
                   S::kEndUpdate, {0, 1}},
        // The read-back of update --verify (513 pieces of 2048 and 2047 bytes by turns): the
        // differing piece is read a second time.
        RecordCase{"ReadBackAfterUpdateDiffers", Run::kUpdateVerify, "write:flip=#5@100",
                   Setup::kPlain, Failed(F::kDiffers, 0, S::kVerify, 512, 513), S::kVerify,
                   {1, 0}},
        // Version checks: a version for each component read.
        RecordCase{"VersionCheckCompletes", Run::kVersionCheck, "", Setup::kPlain,
                   Completed(S::kVersionRead, 5, 6), S::kVersionRead, {0, 0}, 6},
        RecordCase{"NoReplyToTheFourthRead", Run::kVersionCheck, "read:drop=#4", Setup::kPlain,
                   TimedOut(6, kTimeout6TextId, S::kVersionRead, 3, 6), S::kVersionRead, {0, 1},
                   3, kQuick},
        RecordCase{"VersionCheckOfAForeignModel", Run::kVersionCheck, "", Setup::kForeignModel,
                   Failed(F::kWrongDevice, kIllegalDeviceTextId, S::kHandshake),
                   S::kHandshake, {0, 0}},
        // A read-back on its own: corrupted replies are read again.
        RecordCase{"ReadBackFindsTheImage", Run::kVerify, "", Setup::kPlain,
                   Completed(S::kVerify, 512, 513), S::kVerify, {0, 0}},
        RecordCase{"ReadBackThroughCorruptReplies", Run::kVerify, "read:corrupt=#3-5@12",
                   Setup::kPlain, Completed(S::kVerify, 512, 513), S::kVerify, {3, 3}}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });
// clang-format on

// The window closed while the device keeps EndUpdate's reply: the run ends cancelled, and the
// session still has its record once the window has gone.
TEST(RunRecordCancelTest, AWindowClosedDuringARunLeavesItCancelled) {
    HarnessOptions options;
    std::string error;
    ASSERT_EQ(ParseFaultPlan("begin:late=#1@3600000", options.device.faults, error), 0) << error;
    // Unscaled: the wait for BeginUpdate's reply lasts 30 s, far longer than the close.
    options.timeScale = 1.0;
    CUpdaterHarness harness(options);
    ASSERT_TRUE(harness.OpenApplication());
    harness.Click(kExecuteId);
    ASSERT_TRUE(
        PollUntil([&] { return harness.Received(MessageKind::kBeginUpdate).size() == 1; }, 20s));
    const std::optional<RunRecord> underWay = harness.LastRun();
    ASSERT_TRUE(underWay.has_value());
    EXPECT_EQ(underWay->outcome, RunOutcome::kUnderWay);
    EXPECT_EQ(underWay->step, RunStep::kBeginUpdate);

    ASSERT_TRUE(harness.Close());
    const std::optional<RunRecord> run = harness.LastRun();
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->number, 1u);
    EXPECT_EQ(run->outcome, RunOutcome::kCancelled);
    EXPECT_EQ(run->failure, FailureKind::kNone);
    EXPECT_EQ(run->step, RunStep::kBeginUpdate);
}

// A click that the window refuses with "In Progress." starts no run: the record stays the one
// of the run under way, which goes on to its end; the next run counts on.
TEST(RunRecordClickTest, ASecondClickDuringARunIsNoRunOfItsOwn) {
    HarnessOptions options;
    options.timeScale = TestTimeScale(0.05);
    options.device.faults.Add(RequestKind::kRead, FaultAction::kDelay, FaultTrigger::Reply(1),
                              15000);
    CUpdaterHarness harness(options);
    harness.Open();
    harness.Click(kVersionCheckId);
    ASSERT_TRUE(
        PollUntil([&] { return harness.Received(MessageKind::kReadMemory).size() == 1; }, 10s));
    const std::size_t since = harness.host.EventCount();
    harness.Click(kVersionCheckId);
    ASSERT_EQ(harness.BoxesSince(since).size(), 1u);
    EXPECT_EQ(harness.BoxesSince(since)[0].text, "In Progress.");
    std::optional<RunRecord> run = harness.LastRun();
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->number, 1u);
    EXPECT_EQ(run->outcome, RunOutcome::kUnderWay);
    EXPECT_EQ(run->step, RunStep::kVersionRead);

    ASSERT_TRUE(harness.WaitForRunEnd());
    run = harness.LastRun();
    EXPECT_EQ(run->number, 1u);
    EXPECT_EQ(run->kind, RunKind::kVersionCheck);
    EXPECT_EQ(run->outcome, RunOutcome::kCompleted);

    harness.Click(kExecuteId);
    ASSERT_TRUE(harness.WaitForRunEnd());
    run = harness.LastRun();
    EXPECT_EQ(run->number, 2u);
    EXPECT_EQ(run->kind, RunKind::kUpdate);
    EXPECT_EQ(run->outcome, RunOutcome::kCompleted);
    // The update keeps the versions that the check just before it read.
    EXPECT_EQ(run->versions[kMainComponent].device, harness.device.ReadTag(kMainComponent));
    EXPECT_TRUE(harness.Close());
}

// An update reads no versions: its record holds those of the version check just before it,
// and none without one, or when the device was looked for again since.
TEST(RunRecordVersionsTest, AnUpdateKeepsTheVersionsOfTheCheckJustBeforeIt) {
    struct Case {
        const char* name;
        std::vector<int> clicks;  // the last one is "Execute"
        bool versions;            // its record holds the device's versions
    };
    const Case cases[] = {
        {"after a check", {kVersionCheckId, kExecuteId}, true},
        {"alone", {kExecuteId}, false},
        {"after a rescan", {kVersionCheckId, kRescanId, kExecuteId}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HarnessOptions options;
        options.timeScale = TestTimeScale(0.05);
        CUpdaterHarness harness(options);
        harness.Open();
        ASSERT_NE(harness.dialog, nullptr);
        const std::string before = harness.device.ReadTag(kMainComponent);
        for (const int control : c.clicks) {
            harness.Click(control);
            if (control != kRescanId) {
                ASSERT_TRUE(harness.WaitForRunEnd());
            }
        }
        const std::optional<RunRecord> run = harness.LastRun();
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(run->kind, RunKind::kUpdate);
        EXPECT_EQ(run->outcome, RunOutcome::kCompleted);
        for (int i = 0; i < kComponentCount; ++i) {
            SCOPED_TRACE(i);
            const std::string read = i == kMainComponent ? before : harness.device.ReadTag(i);
            EXPECT_EQ(run->versions[i].device, c.versions ? read : "");
        }
        EXPECT_TRUE(harness.Close());
    }
}

}  // namespace
}  // namespace vkt3
