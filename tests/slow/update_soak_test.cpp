// Many updates against a device that misbehaves at random, one seed per run: lost, corrupted,
// refused, late and doubled replies. Whatever happens, a run either completes with the image in
// flash or tells the user why it failed; it never reports success over a wrong flash and never
// hangs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "emulator/fault_plan.h"
#include "platform/time_scale.h"
#include "tests/support/updater_harness.h"

namespace vkt3 {
namespace {

// Probabilities per reply. A run meets a few dozen faults, most of them in the transfer; now
// and then a run fails for good (three lost identity replies, a lost or refused BeginUpdate,
// a lost erase or EndUpdate reply). Late identity replies come after their wait has run out,
// late EndUpdate replies are slow but in time.
// Two kinds of fault are kept to where the updater can tell them: an acknowledgement carries no
// checksum and no request number, so a refusal corrupted into an acknowledgement, or a second
// copy of an erase or block acknowledgement that arrives once the next request is out, would
// pass for the next request's reply with any host. Corruption of erase and block replies hits
// the model byte (the reply is then not for this updater); duplicates hit the identity,
// BeginUpdate and EndUpdate replies, whose second copy the run outlives or waits out.
constexpr const char* kFaults =
    "identity:drop=0.3,corrupt=0.02,late=0.1@10500,dup=0.05;"
    "begin:drop=0.02,error=0.02,corrupt=0.02,dup=0.05;"
    "erase:drop=0.01,error=0.3,corrupt=0.01@3;"
    "write:drop=0.01,corrupt=0.01@3,error=0.02,late=0.003@1500;"
    "end:drop=0.02,error=0.02,corrupt=0.02,late=0.05@20000,dup=0.1";

int SoakRuns() {
    const char* text = std::getenv("VKT3_SOAK_RUNS");
    const int runs = text != nullptr ? std::atoi(text) : 0;
    return runs > 0 ? runs : 200;
}

TEST(UpdateSoakTest, SeededUpdatesWithMixedFaults) {
    const int runs = SoakRuns();
    int completed = 0;
    int failedWithMessage = 0;
    int completedWrongFlash = 0;
    int hung = 0;
    int endedOtherwise = 0;
    std::map<std::string, int> messages;
    std::map<FaultAction, int> faultsMet;

    for (int run = 0; run < runs; ++run) {
        HarnessOptions options;
        std::string error;
        ASSERT_EQ(ParseFaultPlan(kFaults, options.device.faults, error), 0) << error;
        options.device.faults.seed = 1000 + static_cast<std::uint64_t>(run);
        options.timeScale = TestTimeScale(0.02);
        CUpdaterHarness harness(options);
        harness.Open();
        const std::size_t since = harness.host.EventCount();
        harness.Click(kExecute);

        // Far beyond the longest run these faults allow: every wait of the run timing out.
        const auto bound =
            std::chrono::duration_cast<std::chrono::milliseconds>(ScaledMilliseconds(600000));
        if (!harness.WaitForRunEnd(bound)) {
            ++hung;
            std::printf("seed %d: hung\n", 1000 + run);
            continue;
        }
        const std::vector<HeadlessEvent> boxes = harness.BoxesSince(since);
        const bool success = harness.host.Text(kStatusLine) == "Version update completed.";
        if (success && boxes.empty()) {
            if (harness.FlashHoldsNewMainOnly()) {
                ++completed;
            } else {
                ++completedWrongFlash;
                std::printf("seed %d: completed over a wrong flash\n", 1000 + run);
            }
        } else if (!success && boxes.size() == 1 && boxes[0].caption == "Error") {
            ++failedWithMessage;
            ++messages[boxes[0].text];
        } else {
            ++endedOtherwise;
            std::printf("seed %d: ended with status \"%s\" and %zu boxes\n", 1000 + run,
                        harness.host.Text(kStatusLine).c_str(), boxes.size());
        }
        for (int action = 0; action < kFaultActionCount; ++action) {
            faultsMet[static_cast<FaultAction>(action)] +=
                harness.device.Log().CountFault(static_cast<FaultAction>(action));
        }
        EXPECT_TRUE(harness.Close());
    }

    std::printf("%-36s %6s\n", "updates", "count");
    std::printf("%-36s %6d\n", "completed, flash equal to the image", completed);
    std::printf("%-36s %6d\n", "failed with a message", failedWithMessage);
    for (const auto& [text, count] : messages) {
        std::printf("  %-34s %6d\n", text.c_str(), count);
    }
    std::printf("%-36s %6d\n", "completed with a wrong flash", completedWrongFlash);
    std::printf("%-36s %6d\n", "hung", hung);
    std::printf("%-36s %6d\n", "ended otherwise", endedOtherwise);
    std::printf("%-36s %6d\n", "total", runs);
    std::printf("faults met:");
    for (const auto& [action, count] : faultsMet) {
        std::printf(" %s %d", std::string(FaultActionName(action)).c_str(), count);
    }
    std::printf("\n");

    EXPECT_EQ(completedWrongFlash, 0);
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(endedOtherwise, 0);
    EXPECT_EQ(completed + failedWithMessage, runs);
    // The soak proves something only if it met every kind of fault and both outcomes.
    for (int action = 0; action < kFaultActionCount; ++action) {
        EXPECT_GT(faultsMet[static_cast<FaultAction>(action)], 0)
            << FaultActionName(static_cast<FaultAction>(action));
    }
    EXPECT_GT(completed, 0);
    EXPECT_GT(failedWithMessage, 0);
}

}  // namespace
}  // namespace vkt3
