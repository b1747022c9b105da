/*
 * Checks, byte for byte, the SysEx messages that the protocol layer assembles into the shared
 * txBuffer. Each assemble call returns how many bytes it wrote, or -1 when the length cannot be
 * encoded, and TxBytes copies that many bytes back out for comparison. Every test first resets the
 * protocol state, and it holds txLock through TxGuard while it reads txBuffer. The last test sets
 * modelId and calls WriteModelIntoTemplates, then checks that later messages and templates carry
 * the new model byte.
 */
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/test_seams.h"

namespace vkt3 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the first length bytes that the last assemble call left in txBuffer; it is only given
// counts that an assemble call returned for a length it accepted.
Bytes TxBytes(std::int32_t length) { return Bytes(txBuffer, txBuffer + length); }

class MessagesTest : public ::testing::Test {
protected:
    // The tests expect the default model byte 0x6C until they change it themselves, which relies
    // on this reset before each one.
    void SetUp() override { ResetProtocolStateForTest(); }
};

// The message size is 18 bytes plus the data plus one byte for every started group of seven data
// bytes. So 0, 3 and 8 data bytes give 18, 22 and 28 bytes, and 2048 give 18 + 2048 + 293 = 2359.
TEST_F(MessagesTest, WriteBlockWorkedExamples) {
    struct Case {
        Bytes data;
        Bytes expected;
    };
    // The second case mixes bytes above 0x7F with plain ones, yet its expected message has the top
    // bit set only in F0 and F7.
    const Case cases[] = {
        {{'a', 'b', 'c'},
         {0xF0, 0x52, 0x00, 0x6C, 0x02, 0x00, 0x00, 0x50, 0x00, 0x00, 0x03, 0x00, 0x00, 0x61,
          0x62, 0x63, 0x3D, 0x7C, 0x6E, 0x56, 0x0C, 0xF7}},
        {{0x80, 0x01, 0xFF, 0x7F, 0x00, 0x10, 0x20, 0xC3},
         {0xF0, 0x52, 0x00, 0x6C, 0x02, 0x00, 0x00, 0x50, 0x00, 0x00, 0x08, 0x00, 0x50, 0x00,
          0x01, 0x7F, 0x7F, 0x00, 0x10, 0x20, 0x40, 0x43, 0x72, 0x4D, 0x61, 0x58, 0x07, 0xF7}},
        {{},
         {0xF0, 0x52, 0x00, 0x6C, 0x02, 0x00, 0x00, 0x50, 0x00, 0x00, 0x00, 0x00, 0x7F, 0x7F,
          0x7F, 0x7F, 0x0F, 0xF7}},
    };
    TxGuard guard(txLock);
    for (const Case& c : cases) {
        // The same model byte and address for every case, so the expected messages share their
        // first ten bytes and differ from the length field on.
        const auto n = AssembleWriteBlock(0x6C, c.data.data(), 0x140000,
                                          static_cast<std::int32_t>(c.data.size()));
        EXPECT_EQ(TxBytes(n), c.expected);
    }
    // A block of 2048 bytes shows the length field at indices 10 and 11, seven bits each with the
    // low part first: 2048 = 0x10 * 128 + 0x00.
    const Bytes block(2048, 0xA5);
    const auto n = AssembleWriteBlock(0x6C, block.data(), 0x140000, 2048);
    EXPECT_EQ(n, 2359);
    EXPECT_EQ(txBuffer[10], 0x00);
    EXPECT_EQ(txBuffer[11], 0x10);
    EXPECT_EQ(txBuffer[2358], 0xF7);
}

// The length field holds 0 to 16383: the largest block fits txBuffer exactly (a buffer too small
// shows under AddressSanitizer), and a length the field cannot hold writes nothing.
TEST_F(MessagesTest, WriteBlockLengthLimits) {
    const Bytes largest(16384, 0x7F);
    TxGuard guard(txLock);
    // 16383 is the largest value in two 7-bit bytes and gives 18 + 16383 + 2341 = 18742 bytes.
    EXPECT_EQ(AssembleWriteBlock(0x6C, largest.data(), 0, 16383), 18742);
    EXPECT_EQ(txBuffer[10], 0x7F);
    EXPECT_EQ(txBuffer[11], 0x7F);
    EXPECT_EQ(txBuffer[18741], 0xF7);
    // Clears the first byte so that the check after the loop can tell whether a rejected call
    // wrote anything.
    txBuffer[0] = 0x00;
    // 16384 needs a fifteenth bit, -1 is negative and 0x7FFFFFFF is the largest int; each must
    // return -1.
    for (const std::int32_t length : {16384, -1, 0x7FFFFFFF}) {
        EXPECT_EQ(AssembleWriteBlock(0x6C, largest.data(), 0, length), -1) << length;
    }
    EXPECT_EQ(txBuffer[0], 0x00) << "nothing written";
}

TEST_F(MessagesTest, EraseAndReadMemoryWorkedExamples) {
    TxGuard guard(txLock);
    auto n = AssembleEraseRegion(0x6C, 0x23F000, 0x1000);
    EXPECT_EQ(TxBytes(n), (Bytes{0xF0, 0x52, 0x00, 0x6C, 0x0A, 0x00, 0x60, 0x0F, 0x01, 0x00, 0x00,
                                 0x20, 0x00, 0x00, 0x00, 0xF7}));
    // Another model byte than the default, which the message carries at index 3 in place of 0x6C.
    n = AssembleReadMemory(0x6B, 0x3FFFE0, 4);
    EXPECT_EQ(TxBytes(n), (Bytes{0xF0, 0x52, 0x00, 0x6B, 0x60, 0x30, 0x60, 0x7F, 0x7F, 0x01, 0x00,
                                 0x04, 0x00, 0x00, 0x00, 0x00, 0xF7}));
}

TEST_F(MessagesTest, ShortMessagesCarryTheModelByteAndTemplatesFollowTheHandshake) {
    {
        // This scope checks the messages built with the default model byte and releases txLock
        // before the model changes.
        TxGuard guard(txLock);
        EXPECT_EQ(TxBytes(AssembleAck()), (Bytes{0xF0, 0x52, 0x00, 0x6C, 0x00, 0x00, 0xF7}));
        EXPECT_EQ(TxBytes(AssembleBeginUpdate()), (Bytes{0xF0, 0x52, 0x00, 0x6C, 0x01, 0xF7}));
        EXPECT_EQ(TxBytes(AssembleEndUpdate()), (Bytes{0xF0, 0x52, 0x00, 0x6C, 0x04, 0xF7}));
        EXPECT_EQ(Bytes(std::begin(identityRequestTemplate), std::end(identityRequestTemplate)),
                  (Bytes{0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7}));
        // Before any update run the host's identity reply carries 0x00 as its family code.
        EXPECT_EQ(hostIdentityReplyTemplate[6], 0x00);
    }
    // Both the global model and the templates are set: AssembleAck then carries 0x6B, the host's
    // identity reply at index 6 and the write-block head at index 3.
    modelId = 0x6B;
    WriteModelIntoTemplates(0x6B);
    TxGuard guard(txLock);
    EXPECT_EQ(Bytes(std::begin(hostIdentityReplyTemplate), std::end(hostIdentityReplyTemplate)),
              (Bytes{0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x6B, 0x00, 0x00, 0x00, 0x31, 0x30, 0x30,
                     0x30, 0xF7}));
    EXPECT_EQ(TxBytes(AssembleAck()), (Bytes{0xF0, 0x52, 0x00, 0x6B, 0x00, 0x00, 0xF7}));
    EXPECT_EQ(writeBlockHeadTemplate[3], 0x6B);
}

}  // namespace
}  // namespace vkt3
