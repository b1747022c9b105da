// The timer resolution a run holds for its sends: asked for once the ports are open, given back
// however the run ends (completed, failed, without its worker, or cut short by the window's
// closing), and never held while the window waits for the user. The timer calls here are the
// platform layer's account of them (platform/timer_periods.h), which records every request.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "emulator/message_kind.h"
#include "emulator/timing_model.h"
#include "platform/sync.h"
#include "platform/timer_periods.h"
#include "resources/built_in_texts.h"
#include "resources/resource_ids.h"
#include "tests/support/updater_harness.h"

namespace vkt3 {
namespace {

// Every run of one window, one at a time, for the account's figures.
struct RunCase {
    const char* name;
    int button;
    std::uint8_t model;
    bool updateMode;
    bool threadStartFails;
    // The run's one message box, by caption and (when given) text; no caption: no box, the
    // update completed.
    const char* caption;
    const char* text;
};

void PrintTo(const RunCase& row, std::ostream* os) {
    *os << row.name;
}

class TimerResolutionRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(TimerResolutionRun, EveryRunGivesBackWhatItAskedFor) {
    const RunCase& row = GetParam();
    HarnessOptions options;
    options.device.model = row.model;
    options.device.updateMode = row.updateMode;
    // The rows that complete need every reply within its wait.
    options.timeScale = TestTimeScale(kRoomyTimeScale);
    ResetTimerPeriods();
    CUpdaterHarness harness(options);
    harness.Open();
    EXPECT_EQ(TimerPeriods().begins, 0) << "the window asks for nothing before a run";

    if (row.threadStartFails) {
        FailNextThreadStartsForTest(1);
    }
    const std::size_t since = harness.host.EventCount();
    harness.Click(row.button);
    ASSERT_TRUE(harness.WaitForRunEnd());

    // The run went the way the row says.
    const std::vector<HeadlessEvent> boxes = harness.BoxesSince(since);
    if (row.caption == nullptr) {
        EXPECT_TRUE(boxes.empty());
        EXPECT_EQ(harness.host.Text(kStatusLineId), "Version update completed.");
    } else {
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].caption, row.caption);
        if (row.text != nullptr) {
            EXPECT_EQ(boxes[0].text, row.text);
        }
    }

    // Handed back, the window holds no period: the one it asked for went back once.
    TimerPeriodAccount account = TimerPeriods();
    EXPECT_EQ(account.begins, 1);
    EXPECT_EQ(account.ends, 1);
    EXPECT_EQ(account.lastBegun, 1u);
    EXPECT_TRUE(account.periods.empty());
    EXPECT_EQ(account.refused, 0);
    EXPECT_EQ(harness.dialog->core.TimerPeriod(), 0u);

    // Where the window lets the user try again, the next run asks anew and gives back again.
    if (harness.host.IsEnabled(row.button)) {
        harness.Click(row.button);
        ASSERT_TRUE(harness.WaitForRunEnd());
        account = TimerPeriods();
        EXPECT_EQ(account.begins, 2);
        EXPECT_EQ(account.ends, 2);
        EXPECT_TRUE(account.periods.empty());
    }
    const int begins = account.begins;

    // Closing an idle window has nothing left to give back.
    EXPECT_TRUE(harness.Close());
    account = TimerPeriods();
    EXPECT_EQ(account.begins, begins);
    EXPECT_EQ(account.ends, begins);
    EXPECT_EQ(account.refused, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, TimerResolutionRun,
    ::testing::Values(RunCase{"UpdateCompletes", kExecuteId, 0x6C, true, false, nullptr, nullptr},
                      RunCase{"VersionCheckReports", kVersionCheckId, 0x6C, true, false,
                              "Version Information", nullptr},
                      RunCase{"UpdateNotInUpdateMode", kExecuteId, 0x6C, false, false, "Error",
                              "Please set the Version update mode."},
                      RunCase{"VersionCheckIllegalModel", kVersionCheckId, 0x11, true, false,
                              "Error", "Illegal device connected."},
                      RunCase{"UpdateIllegalModel", kExecuteId, 0x11, true, false, "Error",
                              "Illegal device connected."},
                      RunCase{"WorkerCannotStart", kExecuteId, 0x6C, true, true, "Error",
                              kThreadStartFailedText}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// While a block goes out over a link that takes its time, the run holds 1 ms; closing the
// window in the middle of the transfer gives it back.
TEST(TimerResolution, HeldThroughTheTransferAndGivenBackWhenTheWindowClosesMidRun) {
    HarnessOptions options;
    options.device.timing = kUsbTiming;
    options.timeScale = TestTimeScale(0.2);
    ResetTimerPeriods();
    CUpdaterHarness harness(options);
    harness.Open();
    harness.Click(kExecuteId);
    ASSERT_TRUE(harness.host.WaitUntil(
        [&] { return harness.Received(MessageKind::kWriteBlock).size() >= 8; }, 60s));

    TimerPeriodAccount account = TimerPeriods();
    EXPECT_EQ(account.begins, 1);
    EXPECT_EQ(account.ends, 0);
    EXPECT_EQ(account.periods, (std::map<UINT, int>{{1, 1}}));
    EXPECT_EQ(harness.dialog->core.TimerPeriod(), 1u);

    ASSERT_TRUE(harness.Close());
    EXPECT_LT(harness.Received(MessageKind::kWriteBlock).size(), 512u)
        << "the window closed after the transfer, not in the middle of it";
    account = TimerPeriods();
    EXPECT_EQ(account.begins, 1);
    EXPECT_EQ(account.ends, 1);
    EXPECT_TRUE(account.periods.empty());
    EXPECT_EQ(account.refused, 0);
}

// The run asks for 1 ms, or the finest period the timer offers above it, and gives back that
// same period; a timer that grants nothing leaves the run to go on with the coarse one.
struct CapsCase {
    const char* name;
    TIMECAPS caps;
    UINT period;  // asked for; 0: none granted
};

void PrintTo(const CapsCase& row, std::ostream* os) {
    *os << row.name;
}

class TimerResolutionCaps : public ::testing::TestWithParam<CapsCase> {};

TEST_P(TimerResolutionCaps, AsksForTheFinestPeriodOffered) {
    const CapsCase& row = GetParam();
    HarnessOptions options;
    options.timeScale = TestTimeScale(0.05);
    ResetTimerPeriods(row.caps);
    CUpdaterHarness harness(options);
    harness.Open();
    const std::size_t since = harness.host.EventCount();
    harness.Click(kVersionCheckId);
    ASSERT_TRUE(harness.WaitForRunEnd());
    const std::vector<HeadlessEvent> boxes = harness.BoxesSince(since);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Version Information") << "the check ran to its report";

    const TimerPeriodAccount account = TimerPeriods();
    const int granted = row.period != 0 ? 1 : 0;
    EXPECT_EQ(account.begins, granted);
    EXPECT_EQ(account.ends, granted);
    EXPECT_EQ(account.lastBegun, row.period);
    EXPECT_TRUE(account.periods.empty());
    EXPECT_EQ(account.refused, 1 - granted) << "an end only for a period that was granted";
    EXPECT_TRUE(harness.Close());
}

INSTANTIATE_TEST_SUITE_P(Caps, TimerResolutionCaps,
                         ::testing::Values(CapsCase{"OneMillisecondOffered", {1, 1000000}, 1},
                                           CapsCase{"FourMillisecondsAtBest", {4, 1000}, 4},
                                           CapsCase{"NoLowerLimit", {0, 1000}, 1},
                                           CapsCase{"NothingGranted", {16, 8}, 0}),
                         [](const ::testing::TestParamInfo<CapsCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vkt3
