// The reply dispatcher through the whole receive chain: a device on the virtual bus, the input
// port, the receive thread and the dispatcher, down to replyStatus, reportedModelId,
// readBuffer/readLength and the reply signal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "emulator/bus_device.h"
#include "emulator/emulated_device.h"
#include "platform/midi/faults/faults.h"
#include "platform/midi/forwarding_driver.h"
#include "platform/midi/virtual/transport.h"
#include "platform/time_scale.h"
#include "protocol/device_link.h"
#include "protocol/messages.h"
#include "tests/support/test_seams.h"

namespace vkt3 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Marks the end of a batch: a message the dispatcher drops without a trace.
const Bytes kSentinel{0xF0, 0x7D, 0x00, 0xF7};

// The bus, with a hook that runs when a WriteBlock is about to go out: after the sender has
// built it in txBuffer, before the driver copies it.
class CBlockSendHook final : public CForwardingDriver {
  public:
    CBlockSendHook() : CForwardingDriver(MidiFaults().Driver()) {}
    MMRESULT OutPrepareHeader(HMIDIOUT h, MIDIHDR* hdr, UINT size) override {
        if (beforeBlock && hdr->dwBufferLength > 7 &&
            static_cast<std::uint8_t>(hdr->lpData[4]) == kCommandWriteBlock) {
            beforeBlock();
        }
        return inner.OutPrepareHeader(h, hdr, size);
    }

    std::function<void()> beforeBlock;  // runs on the sending thread
};

class DispatcherChainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MidiFaults().ResetForTest();
        SetMidiDriver(&backend);
        ResetProtocolStateForTest();
        {
            std::lock_guard<std::mutex> guard(readLock);
            readLength = 0;
            std::memset(readBuffer, 0, sizeof readBuffer);
        }
        device =
            VirtualBus().AttachDevice({"Device In"}, {"Device Out"}, [this](int, Bytes message) {
                std::lock_guard<std::mutex> guard(lock);
                toDevice.push_back(std::move(message));
                changed.notify_all();
            });
        link = std::make_unique<CDeviceLink>();
        link->SetMessageObserver(
            [this](MessageDirection direction, const std::uint8_t* bytes, std::size_t length) {
                if (direction != MessageDirection::kFromDevice) return;
                std::lock_guard<std::mutex> guard(lock);
                ++taken;
                if (Bytes(bytes, bytes + length) == kSentinel) ++sentinels;
                changed.notify_all();
            });
        ASSERT_EQ(link->Output().Open(0), 1);
        link->Input().deviceIndex = 0;
        ASSERT_EQ(link->Input().Start(), 1);
        ASSERT_TRUE(link->StartReceiveThread());
    }

    void TearDown() override {
        link->Output().Close();
        link->Input().Close();
        link->StopReceiveThread();
        link.reset();
        MidiFaults().ResetForTest();
        SetMidiDriver(&MidiFaults().Driver());
    }

    // Delivers the messages and waits until the dispatcher has finished with all of them.
    void Deliver(const std::vector<Bytes>& messages) {
        int before = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            before = sentinels;
        }
        for (const Bytes& m : messages) VirtualBus().SendToHost(device, 0, m);
        VirtualBus().SendToHost(device, 0, kSentinel);
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(
            changed.wait_for(guard, std::chrono::seconds(10), [&] { return sentinels > before; }));
    }
    // Whether a signal is pending (consumes it).
    bool Signalled() { return link->AwaitReply(0).arrived; }
    // Leaves `status` in the reply state, through an acknowledgement that carries it, with no
    // signal pending; a message that must not touch the state is shown to keep it.
    void ArmStatus(std::uint8_t status) {
        const std::uint8_t ack[] = {0xF0, 0x52, 0x00, modelId.load(), 0x00, status, 0xF7};
        link->DispatchMessage(ack, sizeof ack);
        ASSERT_EQ(link->AwaitReply(0).status, status);
    }
    // What the device has received, once it holds at least `count` messages.
    std::vector<Bytes> SentToDevice(std::size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return toDevice.size() >= count; });
        return toDevice;
    }
    Bytes ReadBytes(int count) {
        std::lock_guard<std::mutex> guard(readLock);
        return Bytes(readBuffer, readBuffer + count);
    }

    CBlockSendHook backend;
    int device = 0;
    std::unique_ptr<CDeviceLink> link;
    std::mutex lock;
    std::condition_variable changed;
    int taken = 0;      // messages the receive thread has taken
    int sentinels = 0;  // sentinels among them
    std::vector<Bytes> toDevice;
};

const Bytes kReadReply121{0xF0, 0x52, 0x00, 0x6C, 0x60, 0x04, 0x30, 0x00, 0x00, 0x04, 0x00,
                          0x00, 0x31, 0x2E, 0x32, 0x31, 0x06, 0x01, 0x46, 0x42, 0x01, 0xF7};

TEST_F(DispatcherChainTest, StatusSignalAndModelTable) {
    struct Case {
        const char* what;
        Bytes message;
        bool signals;
        std::int32_t status;  // expected replyStatus afterwards (it starts at 42)
    };
    const Case cases[] = {
        {"ack status 0", {0xF0, 0x52, 0x00, 0x6C, 0x00, 0x00, 0xF7}, true, 0},
        {"ack status 11", {0xF0, 0x52, 0x00, 0x6C, 0x00, 0x0B, 0xF7}, true, 11},
        {"command 0x02", {0xF0, 0x52, 0x00, 0x6C, 0x02, 0xF7}, true, 0},
        {"byte 2 is not examined", {0xF0, 0x52, 0x33, 0x6C, 0x00, 0x05, 0xF7}, true, 5},
        {"another model byte", {0xF0, 0x52, 0x00, 0x6B, 0x00, 0x00, 0xF7}, false, 42},
        {"unknown command", {0xF0, 0x52, 0x00, 0x6C, 0x33, 0xF7}, false, 42},
        {"not SysEx", {0x90, 0x52, 0x00, 0x6C, 0x00, 0x00, 0xF7}, false, 42},
        {"other universal message", {0xF0, 0x7E, 0x00, 0x06, 0x03, 0xF7}, false, 42},
        {"read reply with byte 5 not 04", {0xF0, 0x52, 0x00, 0x6C, 0x60, 0x05, 0xF7}, true, 42},
        {"read reply with byte 6 not 30",
         {0xF0, 0x52, 0x00, 0x6C, 0x60, 0x04, 0x31, 0xF7},
         true,
         1},
        {"read reply declaring more than it carries",
         {0xF0, 0x52, 0x00, 0x6C, 0x60, 0x04, 0x30, 0x00, 0x00, 0x7F, 0x7F, 0x00, 0x31, 0xF7},
         false,
         42},
    };
    for (const Case& c : cases) {
        ArmStatus(42);
        Deliver({c.message});
        EXPECT_EQ(Signalled(), c.signals) << c.what;
        EXPECT_EQ(link->LastReply().status, c.status) << c.what;
    }
    EXPECT_EQ(link->LastReply().model, 0) << "nothing above was an identity reply";
}

// One signal may stand for several replies: the wait that takes it, or the next request's
// beginning, tells how many came and whether one of them was a refusal that a later reply's
// status hides.
TEST_F(DispatcherChainTest, RepliesBehindOneSignalAreCounted) {
    ArmStatus(42);
    auto ack = [&](std::uint8_t status) {
        const std::uint8_t bytes[] = {0xF0, 0x52, 0x00, modelId.load(), 0x00, status, 0xF7};
        link->DispatchMessage(bytes, sizeof bytes);
    };
    ack(0x30);
    ack(0x00);
    Reply reply = link->AwaitReply(0);
    EXPECT_TRUE(reply.arrived);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.seen.count, 2);
    EXPECT_EQ(reply.seen.refusal, 0x30);

    ack(0x00);
    reply = link->AwaitReply(0);
    EXPECT_EQ(reply.seen.count, 1);
    EXPECT_EQ(reply.seen.refusal, 0);

    ack(0x00);
    ack(0x31);
    const RepliesSeen forgotten = link->BeginRequest();
    EXPECT_EQ(forgotten.count, 2);
    EXPECT_EQ(forgotten.refusal, 0x31);
    EXPECT_FALSE(Signalled());
}

TEST_F(DispatcherChainTest, IdentityReplyIsHandledWhateverTheModelByte) {
    ArmStatus(42);
    Deliver({{0xF0, 0x7E, 0x11, 0x06, 0x02, 0x19, 0x6B, 0x00, 0x00, 0x00, 0xF7}});
    EXPECT_TRUE(Signalled());
    EXPECT_EQ(link->LastReply().status, 0);
    EXPECT_EQ(link->LastReply().model, 0x6B);
    // Until a handshake adopts 0x6B, that device's manufacturer messages are not ours.
    Deliver({{0xF0, 0x52, 0x00, 0x6B, 0x00, 0x00, 0xF7}});
    EXPECT_FALSE(Signalled());
    modelId = 0x6B;
    Deliver({{0xF0, 0x52, 0x00, 0x6B, 0x00, 0x07, 0xF7}});
    EXPECT_TRUE(Signalled());
    EXPECT_EQ(link->LastReply().status, 7);
}

TEST_F(DispatcherChainTest, MemoryReadReplies) {
    Deliver({kReadReply121});
    EXPECT_TRUE(Signalled());
    EXPECT_EQ(link->LastReply().status, 0);
    EXPECT_EQ(readLength.load(), 4);
    EXPECT_EQ(ReadBytes(4), (Bytes{'1', '.', '2', '1'}));

    // A checksum septet altered: the bytes land but are not counted, status 1.
    readLength = 0;
    std::memset(readBuffer, 0, 8);
    Bytes altered = kReadReply121;
    altered[17] ^= 0x01;
    Deliver({altered});
    EXPECT_TRUE(Signalled());
    EXPECT_EQ(link->LastReply().status, 1);
    EXPECT_EQ(readLength.load(), 0);
    EXPECT_EQ(ReadBytes(4), (Bytes{'1', '.', '2', '1'}));

    // Four 0xFF bytes have checksum 0.
    readLength = 0;
    Deliver({{0xF0, 0x52, 0x00, 0x6C, 0x60, 0x04, 0x30, 0x00, 0x00, 0x04, 0x00,
              0x78, 0x7F, 0x7F, 0x7F, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF7}});
    EXPECT_TRUE(Signalled());
    EXPECT_EQ(link->LastReply().status, 0);
    EXPECT_EQ(ReadBytes(4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));

    // Data that would not fit in readBuffer behind readLength is dropped.
    ArmStatus(42);
    readLength = kReadBufferSize - 2;
    Deliver({kReadReply121});
    EXPECT_FALSE(Signalled());
    EXPECT_EQ(readLength.load(), kReadBufferSize - 2);
    EXPECT_EQ(link->LastReply().status, 42);
}

// Messages cut short (a buffer that filled up mid-message, a device that sends garbage) are
// dropped without a trace when they are too short for what the dispatcher would read. Each is
// handed over in a buffer of exactly its length, so a read past its end shows under
// AddressSanitizer.
TEST_F(DispatcherChainTest, MessagesTooShortForTheirReadsAreDropped) {
    const std::vector<Bytes> cases = {
        {0xF0},
        {0xF0, 0x52, 0x00, 0x6C},
        {0xF0, 0x52, 0x00, 0x6C, 0x00},
        {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52},
        {0xF0, 0x52, 0x00, 0x6C, 0x60},
        {0xF0, 0x52, 0x00, 0x6C, 0x60, 0x04},
        {0xF0, 0x52, 0x00, 0x6C, 0x60, 0x04, 0x30, 0x00, 0x00, 0x04},
        {0xF0, 0x52, 0x00, 0x6C, 0x60, 0x04, 0x30, 0x00, 0x00, 0x04,
         0x00, 0x00, 0x31, 0x2E, 0x32, 0x31, 0x06, 0x01, 0x46, 0x42},
    };
    for (const Bytes& message : cases) {
        ArmStatus(42);
        auto exact = std::make_unique<std::uint8_t[]>(message.size());
        std::memcpy(exact.get(), message.data(), message.size());
        link->DispatchMessage(exact.get(), message.size());
        EXPECT_FALSE(Signalled()) << message.size();
        EXPECT_EQ(link->LastReply().status, 42) << message.size();
    }
    EXPECT_EQ(readLength.load(), 0);
}

// The device's own requests are answered at once and signal nothing.
TEST_F(DispatcherChainTest, DeviceRequestsAreAnswered) {
    ArmStatus(42);
    Deliver({{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7},
             {0xF0, 0x52, 0x00, 0x6C, 0x01, 0xF7},
             {0xF0, 0x52, 0x00, 0x6C, 0x04, 0xF7},
             {0xF0, 0x52, 0x00, 0x6C, 0x05, 0xF7}});
    EXPECT_FALSE(Signalled());
    EXPECT_EQ(link->LastReply().status, 42);
    const Bytes ack{0xF0, 0x52, 0x00, 0x6C, 0x00, 0x00, 0xF7};
    const std::vector<Bytes> expected{
        {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x00, 0x00, 0x00, 0x00, 0x31, 0x30, 0x30, 0x30, 0xF7},
        ack,
        ack,
        ack};
    EXPECT_EQ(SentToDevice(expected.size()), expected);
}

// The worker's blocks and the receive thread's acknowledgements are built in the one txBuffer.
// Here the device asks for an acknowledgement while each block is on its way out, between its
// assembly and the driver's copy, and the receive thread has taken the request before the
// block goes on; the model byte is written into the templates on a third thread meanwhile.
// Every message must reach the device whole, byte for byte.
TEST_F(DispatcherChainTest, BlocksAndAcknowledgementsReachTheDeviceWhole) {
    constexpr int kBlocks = 300;
    const Bytes request{0xF0, 0x52, 0x00, 0x6C, 0x05, 0xF7};
    const Bytes ack{0xF0, 0x52, 0x00, 0x6C, 0x00, 0x00, 0xF7};
    std::vector<Bytes> data;
    std::vector<Bytes> expected;  // each block as it must appear on the wire
    for (int i = 0; i < kBlocks; ++i) {
        data.emplace_back(static_cast<std::size_t>(1 + i % 300), static_cast<std::uint8_t>(i));
        TxGuard guard(txLock);
        const std::int32_t length = AssembleWriteBlock(
            0x6C, data.back().data(), 0x140000 + i, static_cast<std::int32_t>(data.back().size()));
        expected.emplace_back(txBuffer, txBuffer + length);
    }
    backend.beforeBlock = [&] {
        std::unique_lock<std::mutex> guard(lock);
        const int before = taken;
        VirtualBus().SendToHost(device, 0, request);
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return taken > before; });
    };
    std::atomic<bool> sending{true};
    std::thread adopter([&] {
        while (sending) WriteModelIntoTemplates(0x6C);
    });
    for (int i = 0; i < kBlocks; ++i) {
        const Bytes& block = data[static_cast<std::size_t>(i)];
        EXPECT_EQ(link->WriteBlock(0x6C, block.data(), 0x140000 + i,
                                   static_cast<std::int32_t>(block.size())),
                  0);
        // The block's acknowledgement is out before the next block, so the receive thread is
        // free to take the next request at once.
        SentToDevice(static_cast<std::size_t>(2 * (i + 1)));
    }
    sending = false;
    adopter.join();

    const std::vector<Bytes> sent = SentToDevice(2 * kBlocks);
    int acks = 0;
    int blocks = 0;
    int torn = 0;
    for (const Bytes& message : sent) {
        if (message == ack) {
            ++acks;
            continue;
        }
        if (blocks >= kBlocks || message != expected[static_cast<std::size_t>(blocks)]) ++torn;
        ++blocks;
    }
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(acks, kBlocks);
    EXPECT_EQ(blocks, kBlocks);
}

// The emulated device's answer to a 4-byte read of the MAIN tag, through the real chain.
TEST(DispatcherWithEmulator, ReadsTheMainTag) {
    MidiFaults().ResetForTest();
    ResetProtocolStateForTest();
    CEmulatedDevice device;
    CBusDevice plugged(device);
    CDeviceLink link;
    ASSERT_EQ(link.Output().Open(1), 1);
    link.Input().deviceIndex = 1;
    ASSERT_EQ(link.Input().Start(), 1);
    ASSERT_TRUE(link.StartReceiveThread());
    // ReadMemory carries the model byte of the last identity reply.
    link.BeginRequest();
    ASSERT_EQ(link.SendIdentityRequest(), 0);
    ASSERT_TRUE(link.AwaitReply(5000).arrived);
    readLength = 0;
    link.BeginRequest();
    ASSERT_EQ(link.ReadMemory(0x23FFE0, 4), 0);
    const Reply reply = link.AwaitReply(5000);
    ASSERT_TRUE(reply.arrived);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(readLength.load(), 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(readBuffer), 4), "1.21");
    link.Output().Close();
    link.Input().Close();
    link.StopReceiveThread();
}

// The receive thread ends when its owner goes away, even with no message ever arriving.
TEST(ReceiveThread, EndsWhenItsOwnerGoesAway) {
    MidiFaults().ResetForTest();
    for (int i = 0; i < 20; ++i) {
        CDeviceLink link;
        ASSERT_TRUE(link.StartReceiveThread());
    }
    FailNextThreadStartsForTest(1);
    CDeviceLink link;
    EXPECT_FALSE(link.StartReceiveThread());
    EXPECT_EQ(link.Listening(), false);
    EXPECT_FALSE(link.ReceiveThreadRunning());
}

// The owner goes away while its receive thread is still busy with a message: it is gone only
// once the thread has ended, and the thread, which would next wait for a message, is woken.
TEST(ReceiveThread, OwnerIsGoneOnlyAfterItsThreadHasEnded) {
    MidiFaults().ResetForTest();
    const int device = VirtualBus().AttachDevice({"Device In"}, {"Device Out"}, [](int, Bytes) {});
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        bool inDispatch = false;
        bool released = false;
        bool ownerGone = false;
    };
    // Shared with threads that a broken link may leave behind; so is the link itself.
    const auto shared = std::make_shared<Shared>();
    auto* link = new CDeviceLink;
    link->Input().deviceIndex = 0;
    ASSERT_EQ(link->Input().Start(), 1);
    link->SetMessageObserver(
        [shared](MessageDirection direction, const std::uint8_t*, std::size_t) {
            if (direction != MessageDirection::kFromDevice) return;
            // Not through the capture, which goes with the observer.
            Shared& state = *shared;
            std::unique_lock<std::mutex> guard(state.lock);
            state.inDispatch = true;
            state.changed.notify_all();
            state.changed.wait(guard, [&state] { return state.released; });
        });
    ASSERT_TRUE(link->StartReceiveThread());
    ASSERT_TRUE(VirtualBus().SendToHost(device, 0, kSentinel));
    std::unique_lock<std::mutex> guard(shared->lock);
    ASSERT_TRUE(shared->changed.wait_for(guard, std::chrono::seconds(10),
                                         [&] { return shared->inDispatch; }));

    std::thread([link, shared] {
        delete link;
        std::lock_guard<std::mutex> ended(shared->lock);
        shared->ownerGone = true;
        shared->changed.notify_all();
    }).detach();
    // An owner that does not wait for its thread is gone at once; give it the chance.
    if (shared->changed.wait_for(guard, std::chrono::milliseconds(50),
                                 [&] { return shared->ownerGone; })) {
        // Let go, the thread would go on in an owner that is no more: it stays held.
        new std::shared_ptr<Shared>(shared);
        FAIL() << "the owner was gone while its receive thread was still dispatching";
    }
    shared->released = true;
    shared->changed.notify_all();
    EXPECT_TRUE(shared->changed.wait_for(guard, std::chrono::seconds(10), [&] {
        return shared->ownerGone;
    })) << "the receive thread was left waiting for a message";
}

}  // namespace
}  // namespace vkt3
