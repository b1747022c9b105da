// One whole update and one version check through the window, the bus and the emulated device.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "resources/resource_ids.h"
#include "tests/support/updater_harness.h"

namespace vkt3 {
namespace {

TEST(UpdateSmoke, UpdateCompletesAndVersionCheckReports) {
    HarnessOptions options;
    options.device.components[kMainComponent].tag = "1.10";
    options.timeScale = TestTimeScale(kRoomyTimeScale);
    CUpdaterHarness harness(options);
    harness.Open();
    ASSERT_EQ(harness.host.Text(kDeviceStatusId), "Device found. \r\nReady for update.");
    harness.Click(kExecuteId);
    ASSERT_TRUE(harness.WaitForStatus("Version update completed."));
    ASSERT_TRUE(harness.WaitForRunEnd());
    EXPECT_TRUE(harness.FlashHoldsNewMainOnly());
    // Every block once and in order; a block whose reply a busy machine delayed past its wait
    // goes again right after itself.
    std::vector<std::uint32_t> blocks;
    for (std::uint32_t k = 0; k < 512; ++k) blocks.push_back(0x140000 + k * 2048);
    EXPECT_EQ(harness.Addresses(MessageKind::kWriteBlock, true), blocks);

    harness.Click(kRescanId);
    harness.Click(kVersionCheckId);
    ASSERT_TRUE(harness.host.WaitUntil([&] { return harness.Boxes().size() == 2; }, 60s));
    ASSERT_TRUE(harness.WaitForRunEnd());
    const HeadlessEvent report = harness.Boxes().back();
    EXPECT_EQ(report.caption, "Version Information");
    EXPECT_EQ(report.text,
              "BOOT:\t\t1.00         \nUPDATER: \t1.00         \nMAIN:\t\t1.21 -> 1.21\n"
              "DSP:\t\t1.00         \nCPLD:\t\t1.00        ");
    EXPECT_TRUE(harness.Close());
}

}  // namespace
}  // namespace vkt3
