// Read-back verification through the updater window against the emulated device: after an
// update (before EndUpdate) and on its own, on intact and damaged flash, with read replies that
// are corrupted, dropped or doubled.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "emulator/fault_plan.h"
#include "emulator/message_kind.h"
#include "resources/resource_ids.h"
#include "tests/support/updater_harness.h"
#include "update/verification.h"

namespace vkt3 {
namespace {

using State = VerifyOutcome::State;

constexpr const char* kCompleted = "Version update completed.";
constexpr std::int32_t kMainStart = 0x140000;
constexpr std::int32_t kMainSize = 0x100000;
// The MAIN image's version tag: where a device with an older MAIN first differs.
constexpr std::int32_t kMainTagAddress = kMainStart + kMainSize - 32;
// MAIN read in pieces of 2048 and 2047 bytes by turns.
constexpr int kPieces = 513;
// For `reads`: how often pieces are read again depends on when late replies come.
constexpr int kReadsUncounted = -1;

enum class Run { kUpdate, kUpdateVerify, kVerify };

struct VerifyCase {
    const char* name;
    Run run;
    const char* faults;
    const char* mainTag = "";  // the device's MAIN starts as the image with this tag
    bool updateMode = true;
    std::int32_t weakByte = -1;  // an address whose byte has a bit inverted from the start
    std::int32_t pieceSize = kVerifyPieceSize;
    // A read waits 3 s at this scale: no reply of a loaded machine misses its wait, and where
    // no reply comes twice the counts below are the protocol's own.
    double timeScale = kRoomyTimeScale;
    // Expected.
    State state = State::kIdentical;
    std::int32_t firstDifference = -1;
    int differingPieces = 0;
    const char* errorBox = "";
    bool imageInFlash = true;
    int endUpdates = 0;
    int reads = kPieces;  // ReadMemory requests the device received
    // False: `reads` is a least number, where when a stray reply lands decides the reads it
    // costs.
    bool readsExact = true;
    int piecesRead = -1;  // pieces read, each once in a row and in order; -1: all of them
};

std::ostream& operator<<(std::ostream& out, const VerifyCase& c) {
    return out << c.name;
}

class VerifyTest : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyTest, ReadsBackAndReports) {
    const VerifyCase& c = GetParam();
    HarnessOptions options;
    options.timeScale = TestTimeScale(c.timeScale);
    options.device.updateMode = c.updateMode;
    options.device.components[kMainComponent].tag = c.mainTag;
    if (c.weakByte >= 0) {
        options.device.flippedBits.push_back({c.weakByte, 0x10});
    }
    std::string error;
    ASSERT_EQ(ParseFaultPlan(c.faults, options.device.faults, error), 0) << error;
    CUpdaterHarness harness(options);
    harness.Open();
    ASSERT_NE(harness.dialog, nullptr);
    const std::size_t since = harness.host.EventCount();
    harness.dialog->core.SetVerifyOptions({c.run == Run::kUpdateVerify, c.pieceSize});
    if (c.run == Run::kVerify) {
        harness.dialog->SendMessage(WM_COMMAND, kVerifyCommandId, 0);
    } else {
        harness.Click(kExecuteId);
    }
    ASSERT_TRUE(harness.WaitForRunEnd(120s));

    const VerifyOutcome outcome = harness.dialog->core.LastVerifyOutcome();
    EXPECT_EQ(outcome.state, c.state);
    EXPECT_EQ(outcome.firstDifference, c.firstDifference);
    EXPECT_EQ(outcome.differingPieces, c.differingPieces);
    const std::vector<HeadlessEvent> boxes = harness.BoxesSince(since);
    EXPECT_EQ(boxes.empty() ? "" : boxes.front().text, c.errorBox);
    EXPECT_EQ(harness.Received(MessageKind::kEndUpdate).size(),
              static_cast<std::size_t>(c.endUpdates));
    const std::size_t reads = harness.Received(MessageKind::kReadMemory).size();
    if (c.reads == kReadsUncounted) {
        // how often pieces are read again is the machine's
    } else if (c.readsExact) {
        EXPECT_EQ(reads, static_cast<std::size_t>(c.reads));
    } else {
        EXPECT_GE(reads, static_cast<std::size_t>(c.reads));
    }
    std::vector<std::uint32_t> expectedPieces;
    for (std::int32_t at = 0, length = 0;
         at < kMainSize && (c.piecesRead < 0 || static_cast<int>(expectedPieces.size()) < c.piecesRead);
         at += length) {
        length = NextPieceLength(kMainSize - at, c.pieceSize, length);
        expectedPieces.push_back(static_cast<std::uint32_t>(kMainStart + at));
    }
    EXPECT_EQ(harness.Addresses(MessageKind::kReadMemory, true), expectedPieces);
    const std::string status = harness.host.Text(kStatusLineId);
    if (c.run == Run::kVerify) {
        // Nothing is written by a verification on its own.
        EXPECT_TRUE(harness.Received(MessageKind::kBeginUpdate).empty());
        EXPECT_TRUE(harness.Received(MessageKind::kWriteBlock).empty());
        EXPECT_TRUE(harness.Received(MessageKind::kEraseRegion).empty());
    } else if (c.endUpdates == 1) {
        EXPECT_EQ(status, kCompleted);
    } else {
        // No EndUpdate: the device's update session is still open, the update can go again.
        EXPECT_TRUE(harness.device.SessionOpen());
    }
    if (c.state != State::kNotRun) {
        EXPECT_EQ(status, c.endUpdates == 1 ? kCompleted : DescribeVerifyOutcome(outcome));
    }
    EXPECT_EQ(harness.device.HoldsImage(kMainImageId, kMainStart), c.imageInFlash);
}

// The flip fault inverts a bit of byte 100 of the 5th block: 4 * 2048 + 100 into MAIN.
constexpr std::int32_t kFlippedAddress = kMainStart + 4 * 2048 + 100;
// A weak byte in the erased tail of MAIN, where every piece holds the same bytes: in the 461st
// piece whether pieces are all 2048 bytes long or 2048 and 2047 by turns.
constexpr std::int32_t kWeakTailAddress = kMainStart + 460 * 2048 + 1000;

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyTest,
    ::testing::Values(
        VerifyCase{.name = "UpdateVerifyCleanDevice",
                   .run = Run::kUpdateVerify,
                   .faults = "",
                   .endUpdates = 1},
        VerifyCase{.name = "UpdateVerifyFindsFlippedBit",
                   .run = Run::kUpdateVerify,
                   .faults = "write:flip=#5@100",
                   .state = State::kDiffers,
                   .firstDifference = kFlippedAddress,
                   .differingPieces = 1,
                   .imageInFlash = false,
                   .reads = kPieces + 1},
        VerifyCase{.name = "UpdateWithoutVerifyMissesFlippedBit",
                   .run = Run::kUpdate,
                   .faults = "write:flip=#5@100",
                   .state = State::kNotRun,
                   .imageInFlash = false,
                   .endUpdates = 1,
                   .reads = 0,
                   .piecesRead = 0},
        VerifyCase{.name = "UpdateVerifySmallPieces",
                   .run = Run::kUpdateVerify,
                   .faults = "",
                   .pieceSize = 1000,
                   .endUpdates = 1,
                   .reads = 1050},  // 1000 and 999 bytes by turns
        VerifyCase{.name = "IntactDevice", .run = Run::kVerify, .faults = ""},
        VerifyCase{.name = "IntactDeviceLargestPieces",
                   .run = Run::kVerify,
                   .faults = "",
                   .pieceSize = kMaxVerifyPieceSize,
                   .reads = 147},
        VerifyCase{.name = "OlderMainOutOfUpdateMode",
                   .run = Run::kVerify,
                   .faults = "",
                   .mainTag = "1.10",
                   .updateMode = false,
                   .state = State::kDiffers,
                   .firstDifference = kMainTagAddress + 2,  // "1.10" against "1.21"
                   .differingPieces = 1,
                   .imageInFlash = false,
                   .reads = kPieces + 1},  // the differing piece is read twice
        VerifyCase{.name = "CorruptRepliesWithinBudget",
                   .run = Run::kVerify,
                   .faults = "read:corrupt=#3-33@12",
                   .reads = kPieces + 31},
        VerifyCase{.name = "CorruptRepliesBeyondBudget",
                   .run = Run::kVerify,
                   .faults = "read:corrupt=#3-34@12",
                   .state = State::kNotRun,
                   .errorBox = "Illegal device connected.",
                   .reads = 2 + 32,
                   .piecesRead = 3},
        // A time-out counts toward the same budget as the failures before it; where it is the
        // one beyond the budget, the run ends with its own message. (One time-out each: a
        // read's wait is 3 s here.)
        VerifyCase{.name = "CorruptRepliesAndATimeOutWithinBudget",
                   .run = Run::kVerify,
                   .faults = "read:corrupt=#3-32@12,drop=#33",
                   .reads = kPieces + 31},
        VerifyCase{.name = "CorruptRepliesAndATimeOutBeyondBudget",
                   .run = Run::kVerify,
                   .faults = "read:corrupt=#3-33@12,drop=#34",
                   .state = State::kNotRun,
                   .errorBox = "Time out error(6)",
                   .reads = 2 + 32,
                   .piecesRead = 3},
        // The second copy leaves half a second later, and the next piece's reply after it: the
        // copy is taken for that reply, and a second read clears it. At the shipped waits the
        // next request is surely out by then; how soon the second read's reply comes is the
        // machine's, and one late enough is taken for the piece after, read twice in turn.
        VerifyCase{.name = "LateCopyOfReplyIsNoDifference",
                   .run = Run::kVerify,
                   .faults = "read:dup=#2@500",
                   .timeScale = 1.0,
                   .reads = kPieces + 1,
                   .readsExact = false},
        // The reply for the piece before the weak one comes twice, the copy while the weak
        // piece is read, and the weak piece's own reply later still. The copy's bytes are
        // those the weak piece should hold; it must not pass for its reply, or the weak
        // piece's reply would be taken for the piece after it, where a second read clears it.
        VerifyCase{.name = "LateCopyOfAnEqualPieceHidesNoDifference",
                   .run = Run::kVerify,
                   .faults = "read:dup=#460@5000,delay=#461@15000",
                   .weakByte = kWeakTailAddress,
                   .timeScale = 0.02,
                   .state = State::kDiffers,
                   .firstDifference = kWeakTailAddress,
                   .differingPieces = 1,
                   .imageInFlash = false,
                   .reads = kReadsUncounted},
        VerifyCase{.name = "UpdateVerifyDroppedReadFailsWithoutEndUpdate",
                   .run = Run::kUpdateVerify,
                   .faults = "read:corrupt=#3-33@12,drop=#34",
                   .state = State::kNotRun,
                   .errorBox = "Time out error(6)",
                   .reads = 2 + 32,
                   .piecesRead = 3}),
    [](const ::testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vkt3
