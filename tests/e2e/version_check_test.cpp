// "Version Check" through the window, the virtual bus and the emulated device: the report
// character for character, the reads the device received, every way the check can fail, and
// closing the window while it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "emulator/fault_plan.h"
#include "emulator/message_kind.h"
#include "platform/midi/faults/faults.h"
#include "platform/time_scale.h"
#include "protocol/septets.h"
#include "resources/resource_ids.h"
#include "tests/support/updater_harness.h"

namespace vkt3 {
namespace {

using Kind = HeadlessEvent::Kind;

// tagAddress of the components, in the order the check visits them.
const std::vector<std::uint32_t> kTagAddresses = {0x01FFE0, 0x13FFE0, 0x03FFE0,
                                                  0x23FFE0, 0x2DAFE0, 0x3FFFE0};

FaultPlan Faults(const char* text) {
    FaultPlan plan;
    std::string error;
    EXPECT_EQ(ParseFaultPlan(text, plan, error), 0) << text << ": " << error;
    return plan;
}

// The updater window's control changes from event `since` on, as "1 on" or "1003 text ...".
std::vector<std::string> Changes(const CUpdaterHarness& harness, std::size_t since) {
    std::vector<std::string> changes;
    const std::vector<HeadlessEvent> events = harness.host.Events();
    for (std::size_t i = since; i < events.size(); ++i) {
        const HeadlessEvent& event = events[i];
        if (event.layoutId != kUpdaterLayoutId) continue;
        const std::string id = std::to_string(event.controlId);
        if (event.kind == Kind::kText) changes.push_back(id + " text " + event.text);
        if (event.kind == Kind::kEnabled) changes.push_back(id + (event.enabled ? " on" : " off"));
        if (event.kind == Kind::kProgressPosition) {
            changes.push_back(id + " pos " + std::to_string(event.position));
        }
    }
    return changes;
}

// The change Changes writes for `what` done to control `controlId`.
std::string Change(int controlId, const std::string& what) {
    return std::to_string(controlId) + " " + what;
}

// Index of the first event from `since` on that is a box being closed.
std::size_t BoxClosed(const CUpdaterHarness& harness, std::size_t since) {
    const std::vector<HeadlessEvent> events = harness.host.Events();
    for (std::size_t i = since; i < events.size(); ++i) {
        if (events[i].kind == Kind::kMessageBoxClosed) return i;
    }
    return events.size();
}

std::vector<std::uint32_t> ReadAddresses(const CUpdaterHarness& harness, std::uint8_t model) {
    std::vector<std::uint32_t> addresses;
    for (const auto& read : harness.Received(MessageKind::kReadMemory)) {
        EXPECT_EQ(read.size(), 17u);
        EXPECT_EQ(read[3], model);
        EXPECT_EQ(DecodeSeptets32(&read[11]), 4u);  // four bytes each
        addresses.push_back(DecodeSeptets32(&read[6]));
    }
    return addresses;
}

// ---------------------------------------------------------------------------------------------
// The report

struct ReportCase {
    const char* name;
    std::uint8_t model;
    int component;       // whose start the row changes, or -1
    const char* tag;     // that component's tag on the device ("" keeps the image's)
    bool erased;         // that component's region erased
    const char* report;  // the box's text
};

void PrintTo(const ReportCase& row, std::ostream* os) {
    *os << row.name;
}

class VersionReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(VersionReportTest, ReportsTheDeviceBesideTheImage) {
    const ReportCase& row = GetParam();
    HarnessOptions options;
    options.device.model = row.model;
    if (row.component >= 0) {
        options.device.components[row.component].tag = row.tag;
        options.device.components[row.component].erased = row.erased;
    }
    // Every message is counted: the shipped waits, which a clean check never waits out.
    options.timeScale = TestTimeScale(1.0);
    CUpdaterHarness harness(options);
    harness.Open();
    const std::size_t since = harness.host.EventCount();

    harness.Click(kVersionCheckId);
    ASSERT_TRUE(harness.host.WaitUntil([&] { return !harness.BoxesSince(since).empty(); }, 60s));
    ASSERT_TRUE(harness.WaitForRunEnd());

    const std::vector<HeadlessEvent> boxes = harness.BoxesSince(since);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, row.report);
    EXPECT_EQ(boxes[0].caption, "Version Information");
    EXPECT_EQ(boxes[0].style, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
    EXPECT_TRUE(boxes[0].owned);

    // Six reads, one per component in component order, with the device's model byte; the
    // check writes nothing.
    EXPECT_EQ(ReadAddresses(harness, row.model), kTagAddresses);
    EXPECT_EQ(harness.Received(MessageKind::kIdentityRequest).size(), 1u);
    EXPECT_EQ(harness.Received(MessageKind::kBeginUpdate).size(), 0u);
    EXPECT_EQ(harness.device.Log().Size(), 2u + 2u * 6u);

    // The click cleared the texts and the bar ("Version Check" stays enabled); once the
    // report is closed the worker hands the window back and touches nothing else.
    EXPECT_EQ(
        Changes(harness, since),
        (std::vector<std::string>{Change(kInputListId, "off"), Change(kOutputListId, "off"),
                                  Change(kExecuteId, "off"), Change(kRescanId, "off"),
                                  Change(kStepCounterId, "text "), Change(kStatusLineId, "text "),
                                  Change(kProgressId, "pos 0"), Change(kExecuteId, "on"),
                                  Change(kRescanId, "on")}));
    EXPECT_EQ(Changes(harness, BoxClosed(harness, since)),
              (std::vector<std::string>{Change(kExecuteId, "on"), Change(kRescanId, "on")}));
    EXPECT_TRUE(harness.host.IsEnabled(kExecuteId));
    EXPECT_TRUE(harness.host.IsEnabled(kVersionCheckId));
    EXPECT_TRUE(harness.host.IsEnabled(kRescanId));
    EXPECT_EQ(harness.dialog->core.Busy(), false);
    EXPECT_TRUE(harness.Close());
}

INSTANTIATE_TEST_SUITE_P(
    Devices, VersionReportTest,
    ::testing::Values(
        ReportCase{"MainOlder", 0x6C, 3, "1.10", false,
                   "BOOT:\t\t1.00         \nUPDATER: \t1.00         \nMAIN:\t\t1.10 -> 1.21\n"
                   "DSP:\t\t1.00         \nCPLD:\t\t1.00        "},
        ReportCase{"MainErased", 0x6C, 3, "", true,
                   "BOOT:\t\t1.00         \nUPDATER: \t1.00         \nMAIN:\t\tErased -> 1.21\n"
                   "DSP:\t\t1.00         \nCPLD:\t\t1.00        "},
        ReportCase{"Model6B", 0x6B, -1, "", false,
                   "BOOT:\t\t1.00         \nUPDATER: \t1.00         \nMAIN:\t\t1.21 -> 1.21\n"
                   "DSP:\t\t1.00         \nCPLD:\t\t1.00        "},
        // A first byte of 0xFF is an erased tag, whatever follows it.
        ReportCase{"BootTagStartsWithFF", 0x6C, 0,
                   "\xFF"
                   "1.0",
                   false,
                   "BOOT:\t\tErased         \nUPDATER: \t1.00         \nMAIN:\t\t1.21 -> 1.21\n"
                   "DSP:\t\t1.00         \nCPLD:\t\t1.00        "},
        // The tag is shown as the device holds it; component 2's is read and not shown.
        ReportCase{"TagsAsTheDeviceHoldsThem", 0x6C, 4, "x-9?", false,
                   "BOOT:\t\t1.00         \nUPDATER: \t1.00         \nMAIN:\t\t1.21 -> 1.21\n"
                   "DSP:\t\tx-9?         \nCPLD:\t\t1.00        "},
        ReportCase{"HiddenComponentChanged", 0x6C, 2, "9.99", false,
                   "BOOT:\t\t1.00         \nUPDATER: \t1.00         \nMAIN:\t\t1.21 -> 1.21\n"
                   "DSP:\t\t1.00         \nCPLD:\t\t1.00        "}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// How each failure of a version check ends

enum class Setup { kPlain, kForeignModel, kIdentitySendFails };

struct CheckFailure {
    const char* name;
    const char* faults;
    Setup setup;
    const char* box;
    std::size_t identityRequests;
    std::size_t reads;  // ReadMemory requests the device received
};

void PrintTo(const CheckFailure& row, std::ostream* os) {
    *os << row.name;
}

class VersionCheckFailureTest : public ::testing::TestWithParam<CheckFailure> {};

TEST_P(VersionCheckFailureTest, ReportsTheFailureAndNoVersions) {
    const CheckFailure& row = GetParam();
    HarnessOptions options;
    options.device.faults = Faults(row.faults);
    options.device.model = row.setup == Setup::kForeignModel ? 0x6A : 0x6C;
    options.timeScale = TestTimeScale(0.05);
    CUpdaterHarness harness(options);
    harness.Open();
    if (row.setup == Setup::kIdentitySendFails) {
        MidiFaults().FailNextCalls(MidiCall::OutLongMsg, 1, MMSYSERR_ERROR);
    }
    const std::size_t since = harness.host.EventCount();

    harness.Click(kVersionCheckId);
    ASSERT_TRUE(harness.host.WaitUntil([&] { return !harness.BoxesSince(since).empty(); }, 60s));
    ASSERT_TRUE(harness.WaitForRunEnd());

    const std::vector<HeadlessEvent> boxes = harness.BoxesSince(since);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, row.box);
    EXPECT_EQ(boxes[0].caption, "Error");
    EXPECT_EQ(boxes[0].style, static_cast<UINT>(MB_OK | MB_ICONERROR));
    EXPECT_TRUE(boxes[0].owned);
    // After the box only ResetControls; the texts stay as the click left them.
    EXPECT_EQ(Changes(harness, BoxClosed(harness, since)),
              (std::vector<std::string>{Change(kExecuteId, "on"), Change(kRescanId, "on")}));
    EXPECT_TRUE(harness.host.IsEnabled(kExecuteId));
    EXPECT_TRUE(harness.host.IsEnabled(kVersionCheckId));
    EXPECT_TRUE(harness.host.IsEnabled(kRescanId));
    EXPECT_EQ(harness.host.Text(kStatusLineId), "");
    EXPECT_EQ(harness.host.Text(kStepCounterId), "");
    EXPECT_EQ(harness.dialog->core.Busy(), false);

    EXPECT_EQ(harness.Received(MessageKind::kIdentityRequest).size(), row.identityRequests);
    // A failed read ends the check: the components after it are not read.
    const std::vector<std::uint32_t> reads = ReadAddresses(harness, 0x6C);
    EXPECT_EQ(reads,
              std::vector<std::uint32_t>(kTagAddresses.begin(), kTagAddresses.begin() + row.reads));
    EXPECT_TRUE(harness.Close());
}

INSTANTIATE_TEST_SUITE_P(
    Checks, VersionCheckFailureTest,
    ::testing::Values(CheckFailure{"IdentityRequestNotSent", "", Setup::kIdentitySendFails,
                                   "Can't open MIDI Out device.", 0, 0},
                      CheckFailure{"NoIdentityReply", "identity:drop=3", Setup::kPlain,
                                   "Time out error(1)", 3, 0},
                      CheckFailure{"ErrorAckForIdentityRequest", "identity:error=#1", Setup::kPlain,
                                   "Illegal device connected.", 1, 0},
                      CheckFailure{"AckForIdentityRequest", "identity:ack=#1", Setup::kPlain,
                                   "Illegal device connected.", 1, 0},
                      CheckFailure{"ForeignModel", "", Setup::kForeignModel,
                                   "Illegal device connected.", 1, 0},
                      CheckFailure{"NoReplyToFourthRead", "read:drop=#4", Setup::kPlain,
                                   "Time out error(6)", 1, 4},
                      CheckFailure{"NoReplyToFirstRead", "read:drop=#1", Setup::kPlain,
                                   "Time out error(6)", 1, 1},
                      // Byte 16 is the checksum's first septet.
                      CheckFailure{"ReadWithBadChecksum", "read:corrupt=#2@16", Setup::kPlain,
                                   "Illegal device connected.", 1, 2},
                      CheckFailure{"ReadRefused", "read:error=#3", Setup::kPlain,
                                   "Illegal device connected.", 1, 3},
                      // A success that brought no data is no version either.
                      CheckFailure{"AckInPlaceOfRead", "read:ack=#2", Setup::kPlain,
                                   "Illegal device connected.", 1, 2}),
    [](const ::testing::TestParamInfo<CheckFailure>& info) {
        return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------------------------
// Closing the window during a check

struct CloseCase {
    const char* name;
    const char* faults;
    MessageKind waitFor;  // close once the device has received this many of these
    std::size_t count;
};

void PrintTo(const CloseCase& row, std::ostream* os) {
    *os << row.name;
}

class CloseDuringVersionCheckTest : public ::testing::TestWithParam<CloseCase> {};

// While the check waits for the device: the window goes at once, and nothing is shown or
// changed after it has cancelled the run.
TEST_P(CloseDuringVersionCheckTest, WindowClosesPromptlyAndSilently) {
    const CloseCase& row = GetParam();
    HarnessOptions options;
    options.device.faults = Faults(row.faults);
    // Long enough time-outs that waiting one out would show.
    options.timeScale = TestTimeScale(0.5);
    CUpdaterHarness harness(options);
    harness.Open();
    harness.WatchForChangesAfterCancel();
    harness.Click(kVersionCheckId);
    ASSERT_TRUE(PollUntil(
        [&] {
            return harness.device.Log().Count(Direction::kToDevice, row.waitFor) >=
                   static_cast<std::int32_t>(row.count);
        },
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
}

INSTANTIATE_TEST_SUITE_P(
    Checks, CloseDuringVersionCheckTest,
    ::testing::Values(CloseCase{"Handshake", "identity:drop=3", MessageKind::kIdentityRequest, 1},
                      CloseCase{"ReadWait", "read:drop=#3", MessageKind::kReadMemory, 3}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

// The report box is open when the window goes (the box goes with it): the worker neither
// hands the window back nor shows anything more.
TEST(CloseUnderVersionReportTest, WhileTheReportIsOpen) {
    HarnessOptions options;
    options.timeScale = TestTimeScale(0.5);
    CUpdaterHarness harness(options);
    harness.Open();
    harness.host.SetMessageBoxScript([](const HeadlessEvent& box) {
        return box.caption == "Version Information" ? CHeadlessHost::kHoldOpen : IDOK;
    });
    harness.WatchForChangesAfterCancel();
    const std::size_t since = harness.host.EventCount();
    harness.Click(kVersionCheckId);
    ASSERT_TRUE(
        harness.host.WaitUntil([&] { return harness.host.OpenMessageBoxes().size() == 1; }, 60s));
    const std::size_t atClose = harness.host.EventCount();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(harness.CloseUnderOpenBox(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(harness.ChangesAfterCancel(), 0);
    EXPECT_TRUE(harness.BoxesSince(atClose).empty());
    // The worker did not hand back a window that was going: "Execute" stays as the click left it.
    for (const std::string& change : Changes(harness, since)) {
        EXPECT_NE(change, "1 on");
    }
}

}  // namespace
}  // namespace vkt3
