#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <vector>

#include "emulator/emulated_device.h"
#include "protocol/messages.h"
#include "resources/resource_ids.h"
#include "update/firmware_image.h"

namespace vkt3 {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t kMainStart = 0x140000;

Bytes Assembled(const std::function<std::int32_t()>& assemble) {
    TxGuard guard(txLock);
    const std::int32_t length = assemble();
    return Bytes(txBuffer, txBuffer + length);
}

Bytes AckWith(std::uint8_t status) {
    return {0xF0, 0x52, 0x00, 0x6C, 0x00, status, 0xF7};
}

const Bytes kIdentityRequest = {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};
const Bytes kBegin = {0xF0, 0x52, 0x00, 0x6C, 0x01, 0xF7};
const Bytes kEnd = {0xF0, 0x52, 0x00, 0x6C, 0x04, 0xF7};

FaultPlan Parsed(std::string_view text) {
    FaultPlan plan;
    std::string error;
    EXPECT_EQ(ParseFaultPlan(text, plan, error), 0) << text << ": " << error;
    return plan;
}

// A device in an open update session with the MAIN region erased, so that each chunk of
// image 143 written shows in flash; faults are set after that preparation.
class FaultyDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        image = *LocateImage(kMainImageId);
        device.Receive(kBegin);
        device.Receive(Erase(kMainStart, 0x100000));
        ASSERT_TRUE(device.SessionOpen());
    }
    void Use(std::string_view text) { device.SetFaultPlan(Parsed(text)); }

    static Bytes Erase(std::int32_t address, std::int32_t size) {
        return Assembled([&] { return AssembleEraseRegion(0x6C, address, size); });
    }
    Bytes Chunk(int index) const {
        return Assembled([&] {
            return AssembleWriteBlock(0x6C, image.bytes + index * 2048, kMainStart + index * 2048,
                                      2048);
        });
    }
    bool ChunkWritten(int index) const {
        return device.CompareFlash(kMainStart + index * 2048, image.bytes + index * 2048, 2048) ==
               -1;
    }
    static Bytes Read() {
        return Assembled([] { return AssembleReadMemory(0x6C, 0x23FFE0, 4); });
    }

    CEmulatedDevice device;
    FirmwareImage image{};
};

TEST_F(FaultyDevice, DroppedReplyWasStillCarriedOut) {
    Use("write:drop=#2");
    const std::int32_t acksBefore = device.Log().Count(Direction::kToHost, MessageKind::kAck);
    EXPECT_EQ(device.Receive(Chunk(0)).size(), 1U);
    EXPECT_TRUE(device.Receive(Chunk(1)).empty());
    EXPECT_TRUE(ChunkWritten(1));
    // The resend of the same chunk programs the same bits again and is acknowledged.
    const auto resent = device.Receive(Chunk(1));
    ASSERT_EQ(resent.size(), 1U);
    EXPECT_EQ(resent[0].bytes, AckWith(0));
    EXPECT_TRUE(ChunkWritten(1));
    EXPECT_EQ(device.Log().CountFault(FaultAction::kDrop), 1);
    EXPECT_EQ(device.Log().Count(Direction::kToHost, MessageKind::kAck), acksBefore + 2);
}

// Every kind of request can lose its reply, have it delayed, or see it doubled.
TEST_F(FaultyDevice, DropDelayAndDuplicateHitEveryKind) {
    struct Case {
        std::string name;
        RequestKind kind;
        Bytes request;
    };
    const Case cases[] = {{"identity", RequestKind::kIdentity, kIdentityRequest},
                          {"begin", RequestKind::kBegin, kBegin},
                          {"erase", RequestKind::kErase, Erase(0x23F000, 4096)},
                          {"write", RequestKind::kWrite, Chunk(0)},
                          {"read", RequestKind::kRead, Read()},
                          {"end", RequestKind::kEnd, kEnd}};
    for (const Case& c : cases) {
        Use(c.name + ":drop=#1,late=#2@1500,dup=#3@20");
        EXPECT_TRUE(device.Receive(c.request).empty()) << c.name;
        const auto late = device.Receive(c.request);
        ASSERT_EQ(late.size(), 1U) << c.name;
        EXPECT_DOUBLE_EQ(late[0].delayMs, 1500) << c.name;
        const auto twice = device.Receive(c.request);
        ASSERT_EQ(twice.size(), 2U) << c.name;
        EXPECT_EQ(twice[0].bytes, late[0].bytes) << c.name;
        EXPECT_EQ(twice[1].bytes, late[0].bytes) << c.name;
        EXPECT_DOUBLE_EQ(twice[0].delayMs, 0) << c.name;
        EXPECT_DOUBLE_EQ(twice[1].delayMs, 20) << c.name;
        EXPECT_EQ(device.Receive(c.request).size(), 1U) << c.name;
        EXPECT_EQ(device.Replies(c.kind), 4) << c.name;
    }
    EXPECT_EQ(device.Log().CountFault(FaultAction::kDuplicate), 6);
}

// A corrupted reply stays a SysEx message: F0 and F7 in place, bit 7 clear, one byte changed.
TEST_F(FaultyDevice, CorruptionChangesOneDataByte) {
    const Bytes cleanRead = device.Receive(Read())[0].bytes;
    const Bytes cleanIdentity = device.Receive(kIdentityRequest)[0].bytes;
    Use("read:corrupt=1.0;identity:corrupt=1.0;seed=11");
    std::vector<bool> positionsHit(cleanRead.size(), false);
    for (int i = 0; i < 200; ++i) {
        const bool read = i % 2 == 0;
        const auto replies = device.Receive(read ? Read() : kIdentityRequest);
        ASSERT_EQ(replies.size(), 1U);
        const Bytes& got = replies[0].bytes;
        const Bytes& clean = read ? cleanRead : cleanIdentity;
        ASSERT_EQ(got.size(), clean.size());
        EXPECT_EQ(got.front(), 0xF0);
        EXPECT_EQ(got.back(), 0xF7);
        int changed = 0;
        for (std::size_t b = 1; b + 1 < got.size(); ++b) {
            EXPECT_LT(got[b], 0x80);
            if (got[b] != clean[b]) {
                ++changed;
                if (read) positionsHit[b] = true;
            }
        }
        EXPECT_EQ(changed, 1);
    }
    // Over a hundred reads every byte between F0 and F7 gets its turn.
    EXPECT_EQ(std::count(positionsHit.begin() + 1, positionsHit.end() - 1, true),
              static_cast<long>(cleanRead.size() - 2));
    // @n aims at one byte: here the status of an Ack.
    Use("begin:corrupt=#1@5");
    Bytes aimed = device.Receive(kBegin)[0].bytes;
    EXPECT_NE(aimed[5], 0x00);
    aimed[5] = 0x00;
    EXPECT_EQ(aimed, AckWith(0));
}

TEST_F(FaultyDevice, ErrorRepliesRefuseTheRequest) {
    Use("write:error=2;begin:error=#1@5;identity:error=#1;read:error=#1@99;end:error=#1");
    EXPECT_EQ(device.Receive(Chunk(0))[0].bytes, AckWith(kStatusInjectedError));
    EXPECT_EQ(device.Receive(Chunk(0))[0].bytes, AckWith(kStatusInjectedError));
    EXPECT_FALSE(ChunkWritten(0));
    EXPECT_EQ(device.Receive(Chunk(0))[0].bytes, AckWith(0));
    EXPECT_TRUE(ChunkWritten(0));

    // A refused BeginUpdate opens no session; a refused EndUpdate closes none.
    device.Receive(kEnd);  // refused: the session stays open
    EXPECT_TRUE(device.SessionOpen());
    device.SetUpdateMode(false);
    device.SetUpdateMode(true);
    EXPECT_EQ(device.Receive(kBegin)[0].bytes, AckWith(5));
    EXPECT_FALSE(device.SessionOpen());
    // Identity and read requests get an Ack with the status in place of their reply.
    EXPECT_EQ(device.Receive(kIdentityRequest)[0].bytes, AckWith(kStatusInjectedError));
    EXPECT_EQ(device.Receive(Read())[0].bytes, AckWith(99));
    EXPECT_EQ(device.Receive(Read())[0].bytes[5], 0x04);
}

// An acknowledgement in place of the reply: an Ack with status 0 from the device's model, and
// the request not carried out; an error rule on the same reply wins.
TEST_F(FaultyDevice, AcknowledgementsReplaceTheReplyAndDoNothing) {
    Use("identity:ack=#1;read:ack=#1;write:ack=#1,error=#2,ack=#2;erase:error=#1,ack=#2");
    const auto identity = device.Receive(kIdentityRequest);
    ASSERT_EQ(identity.size(), 1U);
    EXPECT_EQ(identity[0].bytes, AckWith(0));
    EXPECT_EQ(device.Receive(kIdentityRequest)[0].bytes[1], 0x7E);  // the next one is answered
    EXPECT_EQ(device.Receive(Read())[0].bytes, AckWith(0));
    EXPECT_EQ(device.Receive(Read())[0].bytes[5], 0x04);

    const auto unwritten = device.Receive(Chunk(0));
    ASSERT_EQ(unwritten.size(), 1U);
    EXPECT_EQ(unwritten[0].bytes, AckWith(0));
    EXPECT_FALSE(ChunkWritten(0));
    EXPECT_EQ(device.Receive(Chunk(0))[0].bytes, AckWith(kStatusInjectedError));
    EXPECT_FALSE(ChunkWritten(0));
    EXPECT_EQ(device.Receive(Chunk(0))[0].bytes, AckWith(0));
    EXPECT_TRUE(ChunkWritten(0));

    // An erase: its interim report first, then the acknowledgement; nothing is erased.
    const auto erase = device.Receive(Erase(kMainStart, 4096));
    ASSERT_EQ(erase.size(), 2U);
    EXPECT_EQ(erase[0].bytes, AckWith(kStatusInjectedError));
    EXPECT_EQ(erase[1].bytes, AckWith(0));
    EXPECT_TRUE(ChunkWritten(0));
    EXPECT_EQ(device.Log().CountFault(FaultAction::kAcknowledge), 4);
}

// A flipped block is programmed and acknowledged like any other, with exactly one bit of the
// chosen byte inverted in flash; the blocks around it are as written.
TEST_F(FaultyDevice, FlipProgramsOneBitWrongAndAcknowledges) {
    Use("write:flip=#2@100");
    for (int index = 0; index < 3; ++index) {
        const auto replies = device.Receive(Chunk(index));
        ASSERT_EQ(replies.size(), 1U);
        EXPECT_EQ(replies[0].bytes, AckWith(0)) << index;
    }
    EXPECT_TRUE(ChunkWritten(0));
    EXPECT_TRUE(ChunkWritten(2));
    EXPECT_EQ(device.CompareFlash(kMainStart + 2048, image.bytes + 2048, 2048), 100);
    const std::uint8_t stored = device.ReadFlash(kMainStart + 2048 + 100, 1)[0];
    const int changedBits = std::popcount(static_cast<unsigned>(stored ^ image.bytes[2048 + 100]));
    EXPECT_EQ(changedBits, 1);
    EXPECT_EQ(device.Log().CountFault(FaultAction::kFlip), 1);
}

// An erase reports interim statuses, one per status interval, before its final reply; the
// erase itself goes ahead. Counting covers every erase reply, interim ones included.
TEST_F(FaultyDevice, ErrorsOnEraseAreInterimReportsBeforeTheFinalReply) {
    struct Case {
        std::string text;
        std::vector<std::uint8_t> firstErase;  // statuses, in the order they leave
        std::vector<std::uint8_t> secondErase;
    };
    const std::uint8_t e = kStatusInjectedError;
    // An error rule that always fires still lets the final reply through after 64 reports.
    std::vector<std::uint8_t> capped(64, e);
    capped.push_back(0);
    const Case cases[] = {
        {"erase:error=6", {e, e, e, e, e, e, 0}, {0}},
        {"erase:error=7@3", {3, 3, 3, 3, 3, 3, 3, 0}, {0}},
        {"erase:error=#2-3+#5", {0}, {e, e, 0}},
        {"erase:error=1.0", capped, capped},
    };
    for (const Case& c : cases) {
        Use(c.text);
        const Bytes erases[] = {Erase(0x23F000, 4096), Erase(kMainStart, 0x100000)};
        const std::vector<std::uint8_t>* expected[] = {&c.firstErase, &c.secondErase};
        for (int pass = 0; pass < 2; ++pass) {
            const auto replies = device.Receive(erases[pass]);
            ASSERT_EQ(replies.size(), expected[pass]->size()) << c.text << " pass " << pass;
            for (std::size_t i = 0; i < replies.size(); ++i) {
                EXPECT_EQ(replies[i].bytes, AckWith((*expected[pass])[i])) << c.text << " " << i;
                EXPECT_DOUBLE_EQ(replies[i].delayMs, 250.0 * static_cast<double>(i)) << c.text;
            }
        }
    }
}

TEST_F(FaultyDevice, EraseGoesAheadDespiteInterimErrors) {
    Use("erase:error=3");
    device.Receive(Chunk(0));
    ASSERT_TRUE(ChunkWritten(0));
    const auto replies = device.Receive(Erase(kMainStart, 4096));
    ASSERT_EQ(replies.size(), 4U);
    EXPECT_EQ(device.ReadFlash(kMainStart, 4096), Bytes(4096, 0xFF));
}

// The scenario of a resent chunk whose first reply was lost: the resend is acknowledged
// late, after the host gave up waiting, and the next chunk is refused.
TEST_F(FaultyDevice, ScheduledScenarioLateAckOfResendThenError) {
    Use("write:drop=#2,late=#3@1500,error=#4");
    const std::vector<std::vector<DeviceReply>> replies = {
        device.Receive(Chunk(0)), device.Receive(Chunk(1)), device.Receive(Chunk(1)),
        device.Receive(Chunk(2)), device.Receive(Chunk(2))};
    ASSERT_EQ(replies[0].size(), 1U);
    EXPECT_TRUE(replies[1].empty());
    ASSERT_EQ(replies[2].size(), 1U);
    EXPECT_EQ(replies[2][0].bytes, AckWith(0));
    EXPECT_DOUBLE_EQ(replies[2][0].delayMs, 1500);
    ASSERT_EQ(replies[3].size(), 1U);
    EXPECT_EQ(replies[3][0].bytes, AckWith(kStatusInjectedError));
    EXPECT_EQ(replies[4][0].bytes, AckWith(0));
    EXPECT_TRUE(ChunkWritten(0) && ChunkWritten(1) && ChunkWritten(2));
}

std::vector<std::vector<DeviceReply>> RunWrites(const FaultPlan& plan, bool identityBetween) {
    CEmulatedDevice device;
    device.Receive(kBegin);
    device.SetFaultPlan(plan);
    const FirmwareImage image = *LocateImage(kMainImageId);
    std::vector<std::vector<DeviceReply>> replies;
    for (int i = 0; i < 200; ++i) {
        if (identityBetween) device.Receive(kIdentityRequest);
        replies.push_back(device.Receive(Assembled([&] {
            return AssembleWriteBlock(0x6C, image.bytes + i * 64, kMainStart + i * 64, 64);
        })));
    }
    return replies;
}

bool Same(const std::vector<std::vector<DeviceReply>>& a,
          const std::vector<std::vector<DeviceReply>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size()) return false;
        for (std::size_t j = 0; j < a[i].size(); ++j) {
            if (a[i][j].bytes != b[i][j].bytes || a[i][j].delayMs != b[i][j].delayMs) return false;
        }
    }
    return true;
}

// Random faults come from the seed alone: the same seed gives the same replies, also when
// other requests come in between; another seed gives others.
TEST(EmulatorFaultRandomness, ReproducibleFromTheSeed) {
    const FaultPlan plan = Parsed(
        "write:drop=0.2,corrupt=0.2,error=0.2,late=0.2@1500,dup=0.2;identity:drop=0.5;seed=7");
    const auto first = RunWrites(plan, false);
    EXPECT_TRUE(Same(first, RunWrites(plan, false)));
    EXPECT_TRUE(Same(first, RunWrites(plan, true)));
    FaultPlan other = plan;
    other.seed = 8;
    EXPECT_FALSE(Same(first, RunWrites(other, false)));

    // Each action hits about its share of the 200 replies.
    int dropped = 0, doubled = 0, late = 0;
    for (const auto& r : first) {
        dropped += r.empty();
        doubled += r.size() == 2;
        late += !r.empty() && r[0].delayMs >= 1500;
    }
    for (int count : {dropped, doubled, late}) {
        EXPECT_GT(count, 20);
        EXPECT_LT(count, 70);
    }
}

TEST(EmulatorFaultRandomness, ProbabilityZeroNeverOneAlways) {
    for (const auto& r : RunWrites(Parsed("write:drop=0.0,dup=0.0"), false)) {
        EXPECT_EQ(r.size(), 1U);
    }
    for (const auto& r : RunWrites(Parsed("all:drop=1.0;seed=3"), false)) {
        EXPECT_TRUE(r.empty());
    }
}

TEST_F(FaultyDevice, NewPlanCountsFromOneAgain) {
    Use("write:drop=#2");
    device.Receive(Chunk(0));
    device.Receive(Chunk(1));
    EXPECT_EQ(device.Replies(RequestKind::kWrite), 2);
    Use("write:drop=#2");
    EXPECT_EQ(device.Replies(RequestKind::kWrite), 0);
    EXPECT_EQ(device.Receive(Chunk(2)).size(), 1U);
    EXPECT_TRUE(device.Receive(Chunk(3)).empty());
}

}  // namespace
}  // namespace vkt3
