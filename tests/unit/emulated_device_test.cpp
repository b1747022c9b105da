/*
 * Unit tests of the emulated device. Host messages are built by the updater's own assembly
 * routines, and the tests judge the device's replies, its log, its flash and its tags. They cover
 * the starting flash, identity and read replies, model filtering, how update mode and the session
 * gate erase and write, a whole update, NOR write behaviour, refused requests, the log limit,
 * reply delays and concurrent use. The OpenSession fixture sends BeginUpdate (command 0x01) before
 * each of its tests.
 */
#include "emulator/emulated_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "protocol/messages.h"
#include "protocol/septets.h"
#include "resources/resource_ids.h"
#include "update/component_table.h"
#include "update/firmware_image.h"

namespace vkt3 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The main region spans 0x140000 to 0x240000. Its last 4 KiB sector, at 0x23F000, holds the main
// tag, as the update test shows by erasing that sector and reading 0xFF.
constexpr std::int32_t kMainStart = 0x140000;
constexpr std::int32_t kMainSize = 0x100000;

// Host messages are made the way the updater makes them: assembled in txBuffer.
Bytes Assembled(const std::function<std::int32_t()>& assemble) {
    // txBuffer is shared, so the lock is held both while a message is assembled and while it is
    // copied out.
    TxGuard guard(txLock);
    const std::int32_t length = assemble();
    return Bytes(txBuffer, txBuffer + length);
}

Bytes WriteMessage(std::uint8_t model, const std::uint8_t* data, std::int32_t address,
                   std::int32_t length) {
    return Assembled([&] { return AssembleWriteBlock(model, data, address, length); });
}

Bytes EraseMessage(std::uint8_t model, std::int32_t address, std::int32_t size) {
    return Assembled([&] { return AssembleEraseRegion(model, address, size); });
}

Bytes ReadMessage(std::uint8_t model, std::int32_t address, std::int32_t count) {
    return Assembled([&] { return AssembleReadMemory(model, address, count); });
}

Bytes Command(std::uint8_t model, std::uint8_t command) {
    // Commands are six bytes: F0 52 00, the model, the command, F7. Acks put 0x00 in the command
    // place, then a status byte.
    return {0xF0, 0x52, 0x00, model, command, 0xF7};
}

Bytes AckWith(std::uint8_t model, std::uint8_t status) {
    return {0xF0, 0x52, 0x00, model, 0x00, status, 0xF7};
}

// The third byte is the device number; the identity test shows 0x7F and 0x10 are answered too.
const Bytes kIdentityRequest = {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};

// The one reply a request is expected to get.
Bytes OnlyReply(CEmulatedDevice& device, const Bytes& message) {
    // An empty Bytes is returned when there is no reply, so the caller's comparison fails instead
    // of indexing an empty list. With several replies, the first is used.
    const auto replies = device.Receive(message);
    EXPECT_EQ(replies.size(), 1U);
    return replies.empty() ? Bytes{} : replies.front().bytes;
}

FirmwareImage Image(int id) {
    const auto image = LocateImage(id);
    EXPECT_TRUE(image.has_value()) << id;
    // A missing image yields a null, zero-sized image, so the failing test reports rather than
    // crashing.
    return image.value_or(FirmwareImage{nullptr, 0});
}

DeviceOptions MainStart(std::string tag, bool erased) {
    DeviceOptions options;
    options.components[kMainComponent] = {std::move(tag), erased};
    return options;
}

// A device whose update session is open.
class OpenSession : public ::testing::Test {
  protected:
    // ASSERT in SetUp stops every test of the fixture if the session cannot be opened.
    void SetUp() override { ASSERT_EQ(OnlyReply(device, Command(0x6C, 0x01)), AckWith(0x6C, 0)); }
    CEmulatedDevice device;
};

TEST(EmulatedDeviceFlash, StartsWithEveryImageInItsRegionAndTheRestErased) {
    CEmulatedDevice device;
    const Bytes flash = device.ReadFlash(0, kFlashSize);
    ASSERT_EQ(flash.size(), static_cast<std::size_t>(kFlashSize));
    // Marks the bytes each component's image covers; every other byte must read 0xFF.
    std::vector<bool> inRegion(flash.size(), false);
    for (const ComponentRow& row : ComponentTable) {
        const FirmwareImage image = Image(row.imageId);
        const std::int32_t start = ComponentRegionStart(row, image.size);
        EXPECT_TRUE(device.HoldsImage(row.imageId, start)) << row.imageId;
        std::fill_n(inRegion.begin() + start, image.size, true);
    }
    for (std::size_t i = 0; i < flash.size(); ++i) {
        if (!inRegion[i] && flash[i] != 0xFF) {
            // FAIL returns, so only the first such byte is reported.
            FAIL() << "byte outside every region is not erased at " << i;
        }
    }
    EXPECT_EQ(device.ReadTag(kMainComponent), "1.21");
    EXPECT_EQ(device.ReadTag(0), "1.00");
}

TEST(EmulatedDeviceFlash, StartingStatesOfComponents) {
    struct Case {
        const char* name;
        DeviceOptions options;
        std::string mainTag;
        bool mainHoldsImage;
    };
    DeviceOptions bootTag;
    bootTag.components[0].tag = "0.9";  // padded with a blank
    // An older tag changes only the tag, so HoldsImage is false. An erased main reads its tag as
    // four 0xFF bytes. A boot tag leaves main untouched.
    const Case cases[] = {
        {"older main", MainStart(std::string(kOlderMainTag), false), "1.10", false},
        {"erased main", MainStart("", true), "\xFF\xFF\xFF\xFF", false},
        {"boot tag", bootTag, "1.21", true},
    };
    for (const Case& c : cases) {
        CEmulatedDevice device(c.options);
        EXPECT_EQ(device.ReadTag(kMainComponent), c.mainTag) << c.name;
        EXPECT_EQ(device.HoldsImage(kMainImageId, kMainStart), c.mainHoldsImage) << c.name;
    }
    // "0.9" is padded to four characters with a blank.
    EXPECT_EQ(CEmulatedDevice(bootTag).ReadTag(0), "0.9 ");
    // An erased region is erased through and through; the others keep their images.
    CEmulatedDevice erased(MainStart("", true));
    EXPECT_EQ(erased.ReadFlash(kMainStart, kMainSize), Bytes(kMainSize, 0xFF));
    EXPECT_TRUE(erased.HoldsImage(kUpdaterImageId, 0x040000));
    // An older tag changes only the tag: the image differs from it at the tag alone.
    CEmulatedDevice older(MainStart(std::string(kOlderMainTag), false));
    const FirmwareImage main = Image(kMainImageId);
    // CompareFlash gives the first differing offset (-1 on a match). The tag sits 32 bytes before
    // the image's end, and "1.10" first differs from "1.21" at its third character, so the result
    // is size - 32 + 2.
    EXPECT_EQ(older.CompareFlash(kMainStart, main.bytes, main.size), main.size - 32 + 2);
}

TEST(EmulatedDeviceAnswers, IdentityReplyCarriesModelAndRevision) {
    struct Case {
        std::uint8_t model;
        std::string revision;
        Bytes request;
        Bytes reply;
    };
    // Whatever device number the request carries, the reply has 0x00 in byte 2, the model in byte
    // 6, and the revision padded with blanks to four characters ("7" gives '7', ' ', ' ', ' ').
    const Case cases[] = {
        {0x6C,
         "0100",
         kIdentityRequest,
         {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x6C, 0x00, 0x00, 0x00, '0', '1', '0', '0', 0xF7}},
        {0x6B,
         "2.05",
         {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7},
         {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x6B, 0x00, 0x00, 0x00, '2', '.', '0', '5', 0xF7}},
        {0x42,
         "7",
         {0xF0, 0x7E, 0x10, 0x06, 0x01, 0xF7},
         {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x42, 0x00, 0x00, 0x00, '7', ' ', ' ', ' ', 0xF7}},
    };
    for (const Case& c : cases) {
        DeviceOptions options;
        options.model = c.model;
        options.revision = c.revision;
        CEmulatedDevice device(options);
        EXPECT_EQ(OnlyReply(device, c.request), c.reply) << int{c.model};
        EXPECT_EQ(device.Model(), c.model);
    }
}

// Played while it talks: a note-on and a control change around every reply, with the reply's
// own delay, and a clock byte in its middle; the log keeps the reply as the device made it.
TEST(EmulatedDeviceAnswers, ChannelMessagesGoAroundEveryReply) {
    DeviceOptions options;
    options.channelMessages = true;
    CEmulatedDevice device(options);
    const Bytes noteOn{0x90, 0x3C, 0x64};
    const Bytes controlChange{0xB0, 0x07, 0x7F};
    // The clock byte 0xF8 is slipped in after byte 6 of the identity reply.
    const Bytes clocked{0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x6C, 0xF8,
                        0x00, 0x00, 0x00, '0',  '1',  '0',  '0',  0xF7};
    const auto replies = device.Receive(kIdentityRequest);
    std::vector<Bytes> sent;
    for (const DeviceReply& reply : replies) {
        sent.push_back(reply.bytes);
        EXPECT_EQ(reply.delayMs, replies.front().delayMs);
    }
    // Five messages go out: note-on and control change, the clocked reply, then note-on and
    // control change again.
    EXPECT_EQ(sent, (std::vector<Bytes>{noteOn, controlChange, clocked, noteOn, controlChange}));
    const auto entries = device.Log().Entries();
    // Only the request and its reply are logged; the channel messages are not.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.back().bytes.size(), clocked.size() - 1) << "the log has no clock byte";
}

TEST(EmulatedDeviceAnswers, ReadMemoryWorkedExample) {
    CEmulatedDevice device;
    // The reply has 22 bytes: 17 bytes of framing plus the 5 packed septets of four data bytes.
    // The count is at bytes 9–10, the data starts at 11, then comes a five-septet checksum and F7.
    EXPECT_EQ(OnlyReply(device, ReadMessage(0x6C, 0x23FFE0, 4)),
              (Bytes{0xF0, 0x52, 0x00, 0x6C, 0x60, 0x04, 0x30, 0x00, 0x00, 0x04, 0x00,
                     0x00, 0x31, 0x2E, 0x32, 0x31, 0x06, 0x01, 0x46, 0x42, 0x01, 0xF7}));
}

// Reads of every size the length field allows come back as the flash holds them, with a
// checksum that the host's check accepts.
TEST(EmulatedDeviceAnswers, ReadMemoryDataDecodesToTheFlash) {
    CEmulatedDevice device;
    // The sizes run from an empty read up to the largest a reply may carry.
    for (std::int32_t count : {0, 1, 7, 13, 2048, kMaxBlockLength}) {
        const std::int32_t address = kMainStart + 1000;
        const Bytes reply = OnlyReply(device, ReadMessage(0x6C, address, count));
        const std::int32_t packed = PackedLength(count);
        ASSERT_EQ(reply.size(), static_cast<std::size_t>(packed + 17)) << count;
        EXPECT_EQ(reply.back(), 0xF7);
        // The count sits in two septets at byte 9 and must echo the request.
        EXPECT_EQ(static_cast<std::int32_t>(DecodeSeptets14(&reply[9])), count);
        Bytes data(static_cast<std::size_t>(count));
        UnpackSeptets(data.data(), &reply[11], packed);
        EXPECT_EQ(data, device.ReadFlash(address, count)) << count;
        // The checksum follows the packed data and must match a Crc32 of the unpacked bytes.
        EXPECT_EQ(Crc32(data.data(), static_cast<std::uint32_t>(count)),
                  DecodeSeptets32(&reply[11 + packed]));
    }
}

TEST(EmulatedDeviceAnswers, RequestsForAnotherModelOrDeviceGetNoAnswer) {
    DeviceOptions options;
    options.model = 0x6B;
    CEmulatedDevice device(options);
    const Bytes before = device.ReadFlash(kMainStart, kMainSize);
    const Bytes block(2048, 0x00);
    // The device is model 0x6B, so every request addressed to 0x6C is ignored, as are a non-zero
    // byte 2 and another maker's 0x41.
    const Bytes foreign[] = {
        Command(0x6C, 0x01),
        EraseMessage(0x6C, kMainStart, kMainSize),
        WriteMessage(0x6C, block.data(), kMainStart, 2048),
        ReadMessage(0x6C, 0x23FFE0, 4),
        Command(0x6C, 0x04),
        {0xF0, 0x52, 0x01, 0x6B, 0x01, 0xF7},  // byte 2 is not 0
        {0xF0, 0x41, 0x00, 0x6B, 0x01, 0xF7},  // another maker
    };
    for (const Bytes& message : foreign) {
        EXPECT_TRUE(device.Receive(message).empty());
    }
    // Ignored requests leave no session and no flash change behind.
    EXPECT_FALSE(device.SessionOpen());
    EXPECT_EQ(device.ReadFlash(kMainStart, kMainSize), before);
    // The same requests with its own byte are answered.
    EXPECT_EQ(OnlyReply(device, Command(0x6B, 0x01)), AckWith(0x6B, 0));
    EXPECT_EQ(OnlyReply(device, ReadMessage(0x6B, 0x23FFE0, 4))[3], 0x6B);
}

TEST(EmulatedDeviceAnswers, UpdateModeAndSessionGateEraseAndWrite) {
    const Bytes block(16, 0x00);
    const Bytes erase = EraseMessage(0x6C, 0x23F000, 4096);
    const Bytes write = WriteMessage(0x6C, block.data(), 0x23F000, 16);
    struct Case {
        const char* name;
        bool updateMode;
        bool begin;
        std::uint8_t beginStatus;
        std::uint8_t eraseAndWriteStatus;
    };
    // Status 11 is the refusal in both cases. Outside update mode even BeginUpdate gets it; in
    // update mode without a session, erase and write get it.
    const Case cases[] = {
        {"update mode, session open", true, true, 0, 0},
        {"update mode, no BeginUpdate", true, false, 0, 11},
        {"normal mode", false, true, 11, 11},
    };
    for (const Case& c : cases) {
        DeviceOptions options;
        options.updateMode = c.updateMode;
        CEmulatedDevice device(options);
        if (c.begin) {
            EXPECT_EQ(OnlyReply(device, Command(0x6C, 0x01)), AckWith(0x6C, c.beginStatus))
                << c.name;
        }
        EXPECT_EQ(OnlyReply(device, erase), AckWith(0x6C, c.eraseAndWriteStatus)) << c.name;
        EXPECT_EQ(OnlyReply(device, write), AckWith(0x6C, c.eraseAndWriteStatus)) << c.name;
        // The erased sector holds the main tag, so the tag changes exactly when the erase was
        // taken.
        const bool changed = device.ReadTag(kMainComponent) != "1.21";
        EXPECT_EQ(changed, c.eraseAndWriteStatus == 0) << c.name;
        // EndUpdate is acknowledged in every state and closes the session.
        EXPECT_EQ(OnlyReply(device, Command(0x6C, 0x04)), AckWith(0x6C, 0)) << c.name;
        // Once EndUpdate has closed the session, the same erase is refused again.
        EXPECT_EQ(OnlyReply(device, erase), AckWith(0x6C, 11)) << c.name;
    }
}

TEST_F(OpenSession, LeavingUpdateModeEndsTheSession) {
    device.SetUpdateMode(false);
    EXPECT_FALSE(device.SessionOpen());
    device.SetUpdateMode(true);
    EXPECT_EQ(OnlyReply(device, EraseMessage(0x6C, 0x23F000, 4096)), AckWith(0x6C, 11));
}

// The whole exchange of an update, as the updater runs it, against devices in the states a
// field unit may be in.
TEST(EmulatedDeviceUpdate, WholeUpdateLeavesImageAndTagAndNothingElse) {
    const FirmwareImage main = Image(kMainImageId);
    for (bool erased : {false, true}) {
        // Runs against a main holding the older tag and against a fully erased main.
        CEmulatedDevice device(MainStart(erased ? "" : std::string(kOlderMainTag), erased));
        const Bytes before = device.ReadFlash(0, kFlashSize);
        // Byte 6 of the identity reply is the model.
        ASSERT_EQ(OnlyReply(device, kIdentityRequest)[6], 0x6C);
        ASSERT_EQ(OnlyReply(device, Assembled(AssembleBeginUpdate)), AckWith(0x6C, 0));
        ASSERT_EQ(OnlyReply(device, EraseMessage(0x6C, 0x23F000, 4096)), AckWith(0x6C, 0));
        // Erasing the tag sector first clears the tag before the region is rewritten.
        EXPECT_EQ(static_cast<std::uint8_t>(device.ReadTag(kMainComponent)[0]), 0xFF);
        ASSERT_EQ(OnlyReply(device, EraseMessage(0x6C, kMainStart, kMainSize)), AckWith(0x6C, 0));
        EXPECT_EQ(device.ReadFlash(kMainStart, kMainSize), Bytes(kMainSize, 0xFF));
        for (std::int32_t offset = 0; offset < main.size; offset += 2048) {
            // The write is assembled with the protocol's current model byte, which the expected
            // ack shows to be 0x6C after a reset.
            const Bytes reply = OnlyReply(device, WriteMessage(modelId.load(), main.bytes + offset,
                                                               kMainStart + offset, 2048));
            ASSERT_EQ(reply, AckWith(0x6C, 0)) << offset;
        }
        ASSERT_EQ(OnlyReply(device, Assembled(AssembleEndUpdate)), AckWith(0x6C, 0));

        EXPECT_TRUE(device.HoldsImage(kMainImageId, kMainStart));
        EXPECT_EQ(device.ReadTag(kMainComponent), "1.21");
        const Bytes after = device.ReadFlash(0, kFlashSize);
        // Flash below the main region and above its end must match the state before the update.
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + kMainStart, before.begin()));
        EXPECT_TRUE(std::equal(after.begin() + kMainStart + kMainSize, after.end(),
                               before.begin() + kMainStart + kMainSize));
        EXPECT_FALSE(device.SessionOpen());
        const CMessageLog& log = device.Log();
        // 512 blocks of 2048 bytes fill the 1 MiB region. The 516 acks are BeginUpdate, two
        // erases, 512 writes and EndUpdate.
        EXPECT_EQ(log.Count(Direction::kToDevice, MessageKind::kWriteBlock), 512);
        EXPECT_EQ(log.Count(Direction::kToHost, MessageKind::kAck), 516);
        EXPECT_EQ(log.Count(Direction::kToHost, MessageKind::kIdentityReply), 1);
    }
}

// NOR flash: programming clears bits only. A block written over unerased flash leaves the
// AND of old and new; after an erase of its sector it lands as written.
TEST_F(OpenSession, WritingWithoutEraseAndsIntoTheOldContents) {
    const FirmwareImage main = Image(kMainImageId);
    // Image block 1 is written over block 0, so old and new bytes differ and the AND shows.
    const std::uint8_t* newData = main.bytes + 2048;  // block 1 written over block 0
    const Bytes old = device.ReadFlash(kMainStart, 2048);
    ASSERT_EQ(OnlyReply(device, WriteMessage(0x6C, newData, kMainStart, 2048)), AckWith(0x6C, 0));
    const Bytes written = device.ReadFlash(kMainStart, 2048);
    Bytes expected(2048);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = old[i] & newData[i];
    }
    EXPECT_EQ(written, expected);
    // After the AND the flash does not match the new data, so CompareFlash does not return -1.
    EXPECT_NE(device.CompareFlash(kMainStart, newData, 2048), -1);

    // Erasing the 4 KiB sector that contains the block resets it to 0xFF, so the rewrite lands
    // exactly.
    ASSERT_EQ(OnlyReply(device, EraseMessage(0x6C, kMainStart, 4096)), AckWith(0x6C, 0));
    ASSERT_EQ(OnlyReply(device, WriteMessage(0x6C, newData, kMainStart, 2048)), AckWith(0x6C, 0));
    EXPECT_EQ(device.CompareFlash(kMainStart, newData, 2048), -1);
}

TEST_F(OpenSession, RefusedWritesChangeNothing) {
    const FirmwareImage main = Image(kMainImageId);
    const Bytes good = WriteMessage(0x6C, main.bytes, 0x100000, 2048);
    // The checksum is five septets just before F7, so the last six bytes start with it.
    const std::size_t crcAt = good.size() - 6;
    auto with = [&](const std::function<void(Bytes&)>& change) {
        Bytes message = good;
        change(message);
        return message;
    };
    const Bytes sevenBytes = {0x80, 1, 2, 3, 4, 5, 6};
    Bytes shortGroupHead = WriteMessage(0x6C, sevenBytes.data(), 0x100000, 3);
    // The write's data starts at byte 12 with a head byte. Setting this bit claims a high bit for
    // a byte that a three-byte group lacks.
    shortGroupHead[12] |= 0x01;  // claims bit 7 of a fourth byte that the group lacks
    struct Case {
        const char* name;
        Bytes message;
        std::uint8_t status;
    };
    // Byte 20 lies in the data, so flipping a bit leaves the frame valid but breaks the checksum.
    // Byte 10 is the length field; byte 9 is the address's top septet.
    const Case cases[] = {
        {"checksum", with([&](Bytes& m) { m[crcAt] ^= 0x01; }), kStatusBadChecksum},
        {"data changed", with([&](Bytes& m) { m[20] ^= 0x01; }), kStatusBadChecksum},
        {"one byte short", with([&](Bytes& m) { m.erase(m.end() - 2); }), kStatusMalformed},
        {"one byte long", with([&](Bytes& m) { m.insert(m.end() - 1, 0x00); }), kStatusMalformed},
        {"length field", with([&](Bytes& m) { m[10] = 0x01; }), kStatusMalformed},
        {"no F7", with([&](Bytes& m) { m.back() = 0x00; }), kStatusMalformed},
        {"bit 7 in data", with([&](Bytes& m) { m[20] |= 0x80; }), kStatusMalformed},
        {"top septet", with([&](Bytes& m) { m[9] = 0x10; }), kStatusMalformed},
        {"head bits", shortGroupHead, kStatusMalformed},
        {"too short", {0xF0, 0x52, 0x00, 0x6C, 0x02, 0xF7}, kStatusMalformed},
        {"past the end", WriteMessage(0x6C, main.bytes, kFlashSize - 1024, 2048),
         kStatusOutOfRange},
        {"far past the end", WriteMessage(0x6C, main.bytes, 0x7FFFF000, 16), kStatusOutOfRange},
    };
    // One whole-flash comparison after all cases shows that no refused write changed any byte.
    const Bytes before = device.ReadFlash(0, kFlashSize);
    for (const Case& c : cases) {
        EXPECT_EQ(OnlyReply(device, c.message), AckWith(0x6C, c.status)) << c.name;
    }
    EXPECT_TRUE(device.ReadFlash(0, kFlashSize) == before);
    // The unchanged block is taken, at the last address that fits and with no data at all.
    EXPECT_EQ(OnlyReply(device, good), AckWith(0x6C, 0));
    EXPECT_EQ(OnlyReply(device, WriteMessage(0x6C, main.bytes, kFlashSize - 2048, 2048)),
              AckWith(0x6C, 0));
    // A zero-length write at address 0 is accepted.
    EXPECT_EQ(OnlyReply(device, WriteMessage(0x6C, main.bytes, 0, 0)), AckWith(0x6C, 0));
}

TEST_F(OpenSession, RefusedErasesAndReadsChangeNothing) {
    Bytes longErase = EraseMessage(0x6C, kMainStart, 4096);
    // One extra byte before F7 makes the erase's length wrong for its kind.
    longErase.insert(longErase.end() - 1, 0x00);
    struct Case {
        const char* name;
        Bytes message;
        std::uint8_t status;
    };
    // Alignment is checked on both the address and the size. An erase at the end address or beyond
    // it, and a read overrunning by 2 bytes, are out of range; a read longer than a reply can
    // carry is malformed instead.
    const Case cases[] = {
        {"unaligned address", EraseMessage(0x6C, kMainStart + 1, 4096), kStatusNotAligned},
        {"unaligned size", EraseMessage(0x6C, kMainStart, 100), kStatusNotAligned},
        {"past the end", EraseMessage(0x6C, 0x3FF000, 8192), kStatusOutOfRange},
        {"at the end", EraseMessage(0x6C, kFlashSize, 4096), kStatusOutOfRange},
        {"huge", EraseMessage(0x6C, 0, 0x7FFFF000), kStatusOutOfRange},
        {"erase length", longErase, kStatusMalformed},
        {"read past the end", ReadMessage(0x6C, kFlashSize - 2, 4), kStatusOutOfRange},
        {"read longer than a reply", ReadMessage(0x6C, 0, kMaxBlockLength + 1), kStatusMalformed},
    };
    const Bytes before = device.ReadFlash(0, kFlashSize);
    for (const Case& c : cases) {
        EXPECT_EQ(OnlyReply(device, c.message), AckWith(0x6C, c.status)) << c.name;
    }
    EXPECT_TRUE(device.ReadFlash(0, kFlashSize) == before);
    // The last sector itself can be erased.
    EXPECT_EQ(OnlyReply(device, EraseMessage(0x6C, kFlashSize - 4096, 4096)), AckWith(0x6C, 0));
    // The last sector of flash erases to 0xFF, so the end bound is exclusive.
    EXPECT_EQ(device.ReadFlash(kFlashSize - 4096, 4096), Bytes(4096, 0xFF));
}

TEST(EmulatedDeviceAnswers, HostAcksAndIdentityRepliesAreLoggedNotAnswered) {
    CEmulatedDevice device;
    const Bytes hostReply = {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x6C, 0x00,
                             0x00, 0x00, 0x31, 0x30, 0x30, 0x30, 0xF7};
    // An ack, an identity reply, command 0x05, an identity request with an extra byte, a note-on
    // and an empty message each draw no answer.
    const Bytes silent[] = {
        AckWith(0x6C, 0),    hostReply,
        Command(0x6C, 0x05), {0xF0, 0x7E, 0x00, 0x06, 0x01, 0x00, 0xF7},  // no identity request
        {0x90, 0x40, 0x7F},  {}};
    for (const Bytes& message : silent) {
        EXPECT_TRUE(device.Receive(message).empty());
    }
    const CMessageLog& log = device.Log();
    // Each of the six messages is still logged, the empty one included.
    EXPECT_EQ(log.Size(), std::size(silent));
    EXPECT_EQ(log.Count(Direction::kToDevice, MessageKind::kAck), 1);
    EXPECT_EQ(log.Count(Direction::kToDevice, MessageKind::kIdentityReply), 1);
    EXPECT_EQ(log.Count(Direction::kToHost, MessageKind::kAck), 0);
}

TEST(EmulatedDeviceRequests, OwnRequestsCarryTheModelAndAreLogged) {
    DeviceOptions options;
    options.model = 0x6B;
    CEmulatedDevice device(options);
    // The identity request carries no model, so a 0x6B device makes the same bytes.
    EXPECT_EQ(device.MakeIdentityRequest(), kIdentityRequest);
    for (std::uint8_t command : {0x01, 0x04, 0x05}) {
        EXPECT_EQ(device.MakeCommandRequest(command), Command(0x6B, command));
    }
    // Command 0x02 is not one the device makes: it yields nothing and is not logged, which leaves
    // four entries.
    EXPECT_TRUE(device.MakeCommandRequest(0x02).empty());
    const auto entries = device.Log().Entries();
    ASSERT_EQ(entries.size(), 4U);
    EXPECT_EQ(entries[0].kind, MessageKind::kIdentityRequest);
    EXPECT_EQ(entries[3].kind, MessageKind::kDeviceRequest05);
    for (const LogEntry& entry : entries) {
        EXPECT_EQ(entry.direction, Direction::kToHost);
    }
}

TEST(EmulatedDeviceLog, SequenceDirectionAndLimit) {
    DeviceOptions options;
    options.logLimit = 3;
    CEmulatedDevice device(options);
    // Four entries are made (request, identity reply, read request, read data). With a limit of 3
    // the oldest is dropped, but sequence numbers keep counting, so 2 to 4 remain.
    device.Receive(kIdentityRequest);
    device.Receive(ReadMessage(0x6C, 0, 4));
    const auto entries = device.Log().Entries();
    ASSERT_EQ(entries.size(), 3U);  // the first request fell out
    EXPECT_EQ(entries[0].sequence, 2U);
    EXPECT_EQ(entries[0].kind, MessageKind::kIdentityReply);
    EXPECT_EQ(entries[1].direction, Direction::kToDevice);
    EXPECT_EQ(entries[1].kind, MessageKind::kReadMemory);
    EXPECT_EQ(entries[2].direction, Direction::kToHost);
    EXPECT_EQ(entries[2].kind, MessageKind::kReadMemoryData);
    EXPECT_EQ(entries[2].sequence, 4U);
    EXPECT_EQ(device.Log().Filter(Direction::kToHost, MessageKind::kReadMemoryData).size(), 1U);
}

TEST(EmulatedDeviceTiming, EraseAndProgramTimesDelayTheReplies) {
    const FirmwareImage main = Image(kMainImageId);
    struct Case {
        TimingModel timing;
        double identityMs, eraseSectorMs, eraseMainMs, writeMs, shortWriteMs;
    };
    // Identity and BeginUpdate never cost flash time. The main erase costs 256 sector erases (1
    // MiB of 4 KiB sectors), and a 1024-byte write takes half a 2048-byte one: 30, 7680, 6, 3 for
    // kUsbTiming, and 10, 2560, 4, 2 for the third model.
    const Case cases[] = {
        {TimingModel{}, 0, 0, 0, 0, 0},
        {kUsbTiming, 0, 30, 256 * 30, 6, 3},
        {TimingModel{31250, 5, 10, 4}, 0, 10, 2560, 4, 2},
    };
    for (const Case& c : cases) {
        DeviceOptions options;
        options.timing = c.timing;
        CEmulatedDevice device(options);
        EXPECT_EQ(device.Timing(), c.timing);
        auto delay = [&](const Bytes& message) {
            const auto replies = device.Receive(message);
            return replies.size() == 1 ? replies[0].delayMs : -1.0;
        };
        EXPECT_DOUBLE_EQ(delay(kIdentityRequest), c.identityMs);
        EXPECT_DOUBLE_EQ(delay(Command(0x6C, 0x01)), 0);
        EXPECT_DOUBLE_EQ(delay(EraseMessage(0x6C, 0x23F000, 4096)), c.eraseSectorMs);
        EXPECT_DOUBLE_EQ(delay(EraseMessage(0x6C, kMainStart, kMainSize)), c.eraseMainMs);
        EXPECT_DOUBLE_EQ(delay(WriteMessage(0x6C, main.bytes, kMainStart, 2048)), c.writeMs);
        EXPECT_DOUBLE_EQ(delay(WriteMessage(0x6C, main.bytes, kMainStart, 1024)), c.shortWriteMs);
        // A refused request took no flash time.
        EXPECT_DOUBLE_EQ(delay(EraseMessage(0x6C, kMainStart + 1, 4096)), 0);
    }
    // The link figures are for the carrier of the bytes.
    EXPECT_DOUBLE_EQ(kUsbTiming.WireMs(2359), 2359 * 1000.0 / 75000);
    // The default model puts no time on the wire. With kUsbTiming, 2359 bytes take 2359 × 1000 /
    // 75000 ≈ 31.45 ms, that is 75000 bytes a second.
    EXPECT_DOUBLE_EQ(TimingModel{}.WireMs(2359), 0);
}

// Receive and the accessors from several threads at once; the sanitizers judge the rest.
TEST(EmulatedDeviceThreads, ConcurrentRequestsAndReadersAgree) {
    CEmulatedDevice device;
    ASSERT_EQ(OnlyReply(device, Command(0x6C, 0x01)), AckWith(0x6C, 0));
    // The 64 KiB region is erased first, so the concurrent writes land as written rather than
    // ANDed into old data.
    ASSERT_EQ(OnlyReply(device, EraseMessage(0x6C, 0x200000, 0x10000)), AckWith(0x6C, 0));
    constexpr int kWriters = 3;
    constexpr int kBlocks = 8;
    std::atomic<int> acks{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t) {
        threads.emplace_back([&, t] {
            const Bytes data(256, static_cast<std::uint8_t>(0x10 + t));
            for (int b = 0; b < kBlocks; ++b) {
                // Each writer owns 8 blocks of 256 bytes that no other writer touches; for example
                // writer 1, block 0 lands at 0x200800.
                const std::int32_t address = 0x200000 + (t * kBlocks + b) * 256;
                const Bytes message = WriteMessage(0x6C, data.data(), address, 256);
                const auto replies = device.Receive(message);
                if (replies.size() == 1 && replies[0].bytes == AckWith(0x6C, 0)) ++acks;
            }
        });
    }
    threads.emplace_back([&] {
        // The reader's results are discarded; it only adds concurrent access for the sanitizers to
        // check.
        for (int i = 0; i < 50; ++i) {
            (void)device.ReadTag(kMainComponent);
            (void)device.Log().Count(Direction::kToHost, MessageKind::kAck);
            (void)device.SessionOpen();
        }
    });
    for (std::thread& thread : threads) thread.join();
    // All 3 × 8 = 24 writes must be acknowledged, each writer's bytes must sit in its own range,
    // and each write must be logged once.
    EXPECT_EQ(acks.load(), kWriters * kBlocks);
    for (int t = 0; t < kWriters; ++t) {
        EXPECT_EQ(device.ReadFlash(0x200000 + t * kBlocks * 256, kBlocks * 256),
                  Bytes(kBlocks * 256, static_cast<std::uint8_t>(0x10 + t)));
    }
    EXPECT_EQ(device.Log().Count(Direction::kToDevice, MessageKind::kWriteBlock),
              kWriters * kBlocks);
}

}  // namespace
}  // namespace vkt3
