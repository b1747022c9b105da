// A complete update through the window, the virtual bus and the emulated device: every message
// the device received, everything the window showed on the way, and the device's flash after.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "emulator/message_kind.h"
#include "protocol/septets.h"
#include "resources/resource_ids.h"
#include "tests/support/updater_harness.h"
#include "update/component_table.h"
#include "update/firmware_image.h"

namespace vkt3 {
namespace {

using Kind = HeadlessEvent::Kind;

constexpr std::int32_t kMainStart = 0x140000;
constexpr std::int32_t kMainSize = 0x100000;
constexpr std::int32_t kChunk = 2048;
constexpr int kChunks = kMainSize / kChunk;

std::string TransmitText(std::int32_t offset, std::int32_t total = kMainSize) {
    return "Data transmit  " + std::to_string(offset) + " / " + std::to_string(total) + " ";
}

// The progress bar's changes from event `since` on, as "range lo-hi" or "pos n".
std::vector<std::string> Progress(const CUpdaterHarness& harness, std::size_t since) {
    std::vector<std::string> progress;
    for (const HeadlessEvent& event : harness.ControlEvents(kProgressId, since)) {
        progress.push_back(event.kind == Kind::kProgressRange
                               ? "range " + std::to_string(event.rangeLow) + "-" +
                                     std::to_string(event.rangeHigh)
                               : "pos " + std::to_string(event.position));
    }
    return progress;
}

std::vector<std::string> Texts(const CUpdaterHarness& harness, int controlId, std::size_t since) {
    std::vector<std::string> texts;
    for (const HeadlessEvent& event : harness.ControlEvents(controlId, since)) {
        texts.push_back(event.text);
    }
    return texts;
}

class UpdateRunTest : public ::testing::TestWithParam<int> {};

TEST_P(UpdateRunTest, CompleteUpdate) {
    const auto model = static_cast<std::uint8_t>(GetParam());
    HarnessOptions options;
    options.device.model = model;
    options.device.components[kMainComponent].tag = "1.10";
    // Every message is counted, so no normal reply may miss its wait: at the shipped waits
    // only a reply that a loaded machine held back for a whole second would. A clean run
    // waits out none of them and pays only its pauses, about a second.
    options.timeScale = TestTimeScale(1.0);
    CUpdaterHarness harness(options);
    harness.Open();
    ASSERT_TRUE(harness.host.IsEnabled(kExecuteId));
    const std::size_t since = harness.host.EventCount();

    harness.Click(kExecuteId);
    ASSERT_TRUE(harness.WaitForStatus("Version update completed."));
    ASSERT_TRUE(harness.WaitForRunEnd());

    // The wire, message by message, as the device received it.
    const std::optional<FirmwareImage> image = LocateImage(kMainImageId);
    ASSERT_TRUE(image.has_value());
    std::vector<LogEntry> wire;
    for (const LogEntry& entry : harness.device.Log().Entries()) {
        if (entry.direction == Direction::kToDevice) wire.push_back(entry);
    }
    ASSERT_EQ(wire.size(), 1u + 1u + 2u + kChunks + 1u);
    const std::vector<std::uint8_t> identityRequest = {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};
    EXPECT_EQ(wire[0].bytes, identityRequest);
    EXPECT_EQ(wire[1].bytes, (std::vector<std::uint8_t>{0xF0, 0x52, 0x00, model, 0x01, 0xF7}));
    const std::int32_t erases[2][2] = {{0x23F000, 4096}, {kMainStart, kMainSize}};
    for (int pass = 0; pass < 2; ++pass) {
        const std::vector<std::uint8_t>& erase = wire[2 + pass].bytes;
        SCOPED_TRACE(pass);
        ASSERT_EQ(wire[2 + pass].kind, MessageKind::kEraseRegion);
        ASSERT_EQ(erase.size(), 16u);
        EXPECT_EQ(erase[3], model);
        EXPECT_EQ(DecodeSeptets32(&erase[5]), static_cast<std::uint32_t>(erases[pass][0]));
        EXPECT_EQ(DecodeSeptets32(&erase[10]), static_cast<std::uint32_t>(erases[pass][1]));
    }
    std::vector<std::uint8_t> data(kChunk);
    for (int k = 0; k < kChunks; ++k) {
        const std::vector<std::uint8_t>& block = wire[4 + k].bytes;
        SCOPED_TRACE(k);
        ASSERT_EQ(wire[4 + k].kind, MessageKind::kWriteBlock);
        ASSERT_EQ(block.size(), static_cast<std::size_t>(PackedLength(kChunk) + 18));
        ASSERT_EQ(block[3], model);
        ASSERT_EQ(DecodeSeptets32(&block[5]), static_cast<std::uint32_t>(kMainStart + k * kChunk));
        ASSERT_EQ(DecodeSeptets14(&block[10]), static_cast<std::uint32_t>(kChunk));
        UnpackSeptets(data.data(), &block[12], PackedLength(kChunk));
        ASSERT_TRUE(std::equal(data.begin(), data.end(), image->bytes + k * kChunk));
    }
    EXPECT_EQ(wire.back().bytes, (std::vector<std::uint8_t>{0xF0, 0x52, 0x00, model, 0x04, 0xF7}));

    // The step counter, the status line and the progress bar on the way.
    EXPECT_EQ(Texts(harness, kStepCounterId, since),
              (std::vector<std::string>{"0/2", "1/2", "2/2"}));

    std::vector<std::string> expectedStatus = {"Erasing Flash memory.", "", "Erasing Flash memory.",
                                               "Erasing Flash memory."};
    for (int k = 0; k < kChunks; ++k) expectedStatus.push_back(TransmitText(k * kChunk));
    expectedStatus.push_back("Version update completed.");
    const std::vector<std::string> status = Texts(harness, kStatusLineId, since);
    EXPECT_EQ(status, expectedStatus);
    EXPECT_EQ(status[5], "Data transmit  2048 / 1048576 ");
    EXPECT_EQ(status[4 + kChunks - 1], "Data transmit  1046528 / 1048576 ");

    // Progress: range, then position, as "range lo-hi" or "pos n".
    std::vector<std::string> expectedProgress = {"range 0-10", "pos 1",  "pos 10",
                                                 "pos 1",      "pos 10", "range 0-1048576"};
    for (int k = 1; k <= kChunks; ++k)
        expectedProgress.push_back("pos " + std::to_string(k * kChunk));
    EXPECT_EQ(Progress(harness, since), expectedProgress);

    // The window handed back: only "Rescan Device" takes a click; nothing was reported.
    EXPECT_FALSE(harness.host.IsEnabled(kExecuteId));
    EXPECT_TRUE(harness.host.IsEnabled(kRescanId));
    EXPECT_FALSE(harness.host.IsEnabled(kVersionCheckId));
    EXPECT_FALSE(harness.host.IsEnabled(kInputListId));
    EXPECT_FALSE(harness.host.IsEnabled(kOutputListId));
    EXPECT_EQ(harness.dialog->core.Busy(), false);
    std::vector<bool> executeEnabled;
    for (const HeadlessEvent& event : harness.ControlEvents(kExecuteId, since)) {
        executeEnabled.push_back(event.enabled);
    }
    EXPECT_EQ(executeEnabled, (std::vector<bool>{false, true, false}));
    EXPECT_TRUE(harness.BoxesSince(since).empty());

    // Flash: the MAIN image at 0x140000, every other byte as before; the update session is closed.
    EXPECT_TRUE(harness.device.HoldsImage(kMainImageId, kMainStart));
    EXPECT_TRUE(harness.FlashHoldsNewMainOnly());
    EXPECT_EQ(harness.device.ReadTag(kMainComponent), "1.21");
    EXPECT_FALSE(harness.device.SessionOpen());

    // The adopted model byte stays in the host's answer to the device's own identity request.
    harness.plugged->SendRequest(harness.device.MakeIdentityRequest());
    ASSERT_TRUE(PollUntil(
        [&] {
            return harness.device.Log().Count(Direction::kToDevice, MessageKind::kIdentityReply) ==
                   1;
        },
        10s));
    const std::vector<LogEntry> reply =
        harness.device.Log().Filter(Direction::kToDevice, MessageKind::kIdentityReply);
    ASSERT_GE(reply.front().bytes.size(), 7u);
    EXPECT_EQ(reply.front().bytes[6], model);
    EXPECT_TRUE(harness.Close());
}

INSTANTIATE_TEST_SUITE_P(Models, UpdateRunTest, ::testing::Values(0x6C, 0x6B),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0x6C ? std::string("Model6C")
                                                       : std::string("Model6B");
                         });

// ---------------------------------------------------------------------------------------------
// The transfer step on its own, for sizes that the update plan does not give it

struct TransferCase {
    const char* name;
    int component;                   // whose region, erased beforehand, takes its image
    std::int32_t size;               // as the step is given it; 0: the whole image
    std::vector<std::int32_t> sent;  // lengths of the chunks expected on the wire, in order
};

void PrintTo(const TransferCase& row, std::ostream* os) {
    *os << row.name;
}

class TransferStepTest : public ::testing::TestWithParam<TransferCase> {};

TEST_P(TransferStepTest, SendsTheImageInChunksAndShowsItsProgress) {
    const TransferCase& row = GetParam();
    const ComponentRow& component = ComponentTable[row.component];
    const std::optional<FirmwareImage> image = LocateImage(component.imageId);
    ASSERT_TRUE(image.has_value());
    const std::int32_t regionStart = ComponentRegionStart(component, image->size);
    HarnessOptions options;
    options.device.components[row.component].erased = true;
    // Every chunk is counted: the shipped waits, which the step alone never pauses for.
    options.timeScale = TestTimeScale(1.0);
    CUpdaterHarness harness(options);
    harness.Open();
    // The step's own prerequisites: the window's ports open on the device, and an update
    // session on the device (opened by hand, past the bus).
    CRv3UpdatorDlg& window = *harness.dialog;
    ASSERT_EQ(window.link.Output().Open(window.outputPortList.GetCurSel()), 1);
    window.link.Input().deviceIndex = window.inputPortList.GetCurSel();
    ASSERT_EQ(window.link.Input().Start(), 1);
    const std::vector<std::uint8_t> beginUpdate = {0xF0, 0x52, 0x00, 0x6C, 0x01, 0xF7};
    harness.device.Receive(beginUpdate);
    ASSERT_TRUE(harness.device.SessionOpen());
    const std::size_t since = harness.host.EventCount();
    // The blocks as they go to the output port and the bar and status line as the window
    // shows them, in one sequence: the step (on this thread) waits for the window's thread.
    std::mutex orderLock;
    std::vector<std::string> order;
    window.link.SetMessageObserver(
        [&](MessageDirection direction, const std::uint8_t* bytes, std::size_t) {
            if (direction != MessageDirection::kToDevice) return;
            std::lock_guard<std::mutex> guard(orderLock);
            order.push_back("send " + std::to_string(DecodeSeptets32(bytes + 5) -
                                                     static_cast<std::uint32_t>(regionStart)));
        });
    harness.host.SetEventObserver([&](const HeadlessEvent& event) {
        std::lock_guard<std::mutex> guard(orderLock);
        if (event.controlId == kProgressId && event.kind == Kind::kProgressPosition) {
            order.push_back("pos " + std::to_string(event.position));
        } else if (event.controlId == kStatusLineId && event.kind == Kind::kText) {
            order.push_back(event.text);
        }
    });

    EXPECT_EQ(window.core.TransferImageStep(regionStart, row.size, component.imageId), 0);
    window.link.SetMessageObserver({});
    harness.host.SetEventObserver({});

    std::int32_t total = 0;
    for (const std::int32_t length : row.sent) total += length;
    const auto writes = harness.Received(MessageKind::kWriteBlock);
    ASSERT_EQ(writes.size(), row.sent.size());
    std::vector<std::string> expectedStatus;
    std::vector<std::string> expectedProgress = {"range 0-" + std::to_string(total)};
    // A confirmed block's progress shows once the next block has gone, before its status
    // line: nothing of the window lies between a confirmation and the next block.
    std::vector<std::string> expectedOrder;
    std::int32_t offset = 0;
    for (std::size_t k = 0; k < writes.size(); ++k) {
        const std::vector<std::uint8_t>& block = writes[k];
        const std::int32_t length = row.sent[k];
        SCOPED_TRACE(k);
        ASSERT_EQ(block.size(), static_cast<std::size_t>(PackedLength(length) + 18));
        EXPECT_EQ(block[3], 0x6C);
        EXPECT_EQ(DecodeSeptets32(&block[5]), static_cast<std::uint32_t>(regionStart + offset));
        EXPECT_EQ(DecodeSeptets14(&block[10]), static_cast<std::uint32_t>(length));
        std::vector<std::uint8_t> data(static_cast<std::size_t>(length));
        UnpackSeptets(data.data(), &block[12], PackedLength(length));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), image->bytes + offset));
        expectedStatus.push_back(TransmitText(offset, total));
        expectedOrder.push_back("send " + std::to_string(offset));
        if (offset > 0) expectedOrder.push_back("pos " + std::to_string(offset));
        expectedOrder.push_back(expectedStatus.back());
        offset += length;
        expectedProgress.push_back("pos " + std::to_string(offset));
    }
    expectedOrder.push_back(expectedProgress.back());
    EXPECT_EQ(Texts(harness, kStatusLineId, since), expectedStatus);
    EXPECT_EQ(Progress(harness, since), expectedProgress);
    EXPECT_EQ(order, expectedOrder);
    EXPECT_TRUE(harness.BoxesSince(since).empty());

    // Flash: the bytes sent, and the rest of the region still erased.
    EXPECT_EQ(harness.device.CompareFlash(regionStart, image->bytes, total), -1);
    EXPECT_EQ(harness.device.ReadFlash(regionStart + total, image->size - total),
              std::vector<std::uint8_t>(static_cast<std::size_t>(image->size - total), 0xFF));
    EXPECT_TRUE(harness.Close());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TransferStepTest,
    ::testing::Values(
        // Not a multiple of the chunk: the last chunk is short.
        TransferCase{"ShortLastChunk", kMainComponent, 5000, {2048, 2048, 904}},
        // Size 0 stands for the whole image: BOOT's image is 0x20000 bytes, 64 chunks.
        TransferCase{"WholeImageForSizeZero", 0, 0, std::vector<std::int32_t>(64, 2048)}),
    [](const ::testing::TestParamInfo<TransferCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace
}  // namespace vkt3
