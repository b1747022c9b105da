// The output and input ports over the virtual bus: their state machines, the driver calls they
// make, and how they behave when the driver fails or misbehaves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/midi_in.h"
#include "midi/midi_out.h"
#include "platform/midi/driver.h"
#include "platform/midi/faults/faults.h"
#include "platform/midi/virtual/transport.h"
#include "platform/time_scale.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class MidiPortsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MidiFaults().ResetForTest();
        SetTimeScaleForTest(0.01);
    }
    void TearDown() override {
        MidiFaults().ResetForTest();
        SetTimeScaleForTest(1.0);
    }

    // A device with `ports` ports each way that records what the host sends it.
    int AttachRecorder(int ports, const std::string& name = "Port") {
        std::vector<std::string> names;
        for (int i = 0; i < ports; ++i) names.push_back(name + " " + std::to_string(i + 1));
        return VirtualBus().AttachDevice(names, names, [this](int port, Bytes message) {
            std::lock_guard<std::mutex> guard(lock);
            received.emplace_back(port, std::move(message));
        });
    }

    static int Send(CMidiOut& out, const Bytes& message) {
        MIDIHDR header{};
        header.lpData = reinterpret_cast<LPSTR>(const_cast<std::uint8_t*>(message.data()));
        header.dwBufferLength = static_cast<DWORD>(message.size());
        return out.SendLongMessage(&header);
    }

    // The device gets a message shortly after the driver has finished sending it.
    bool WaitForReceived(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ReceivedCount() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return ReceivedCount() >= count;
    }

    std::size_t ReceivedCount() {
        std::lock_guard<std::mutex> guard(lock);
        return received.size();
    }

    std::mutex lock;
    std::vector<std::pair<int, Bytes>> received;
};

int Calls(MidiCall call) {
    return MidiFaults().CallCount(call);
}

TEST_F(MidiPortsTest, OutputOpenReusesAndSwitchesHandles) {
    AttachRecorder(5);
    CMidiOut out;
    ASSERT_EQ(out.Open(3), 1);
    EXPECT_EQ(Calls(MidiCall::OutOpen), 1);
    EXPECT_EQ(out.Open(3), 1) << "same index reuses the open handle";
    EXPECT_EQ(Calls(MidiCall::OutOpen), 1);
    EXPECT_EQ(Calls(MidiCall::OutClose), 0);
    EXPECT_EQ(out.Open(4), 1);
    EXPECT_EQ(Calls(MidiCall::OutClose), 1);
    EXPECT_EQ(Calls(MidiCall::OutOpen), 2);
    EXPECT_EQ(out.DeviceIndex(), 4);
    EXPECT_EQ(out.Close(), 1);
    EXPECT_EQ(out.Close(), 0) << "second close finds the port closed";
    EXPECT_EQ(Calls(MidiCall::OutClose), 2);
}

TEST_F(MidiPortsTest, FailedOpenKeepsIndexAndLeavesPortClosed) {
    AttachRecorder(2);
    CMidiOut out;
    MidiFaults().FailNextCalls(MidiCall::OutOpen, 1, MMSYSERR_ALLOCATED);
    EXPECT_EQ(out.Open(1), 0);
    EXPECT_FALSE(out.IsOpen());
    EXPECT_EQ(out.DeviceIndex(), 1);
    EXPECT_EQ(out.Open(-1), 0) << "no selection opens no device on the bus";
    EXPECT_EQ(out.DeviceIndex(), -1);
    EXPECT_EQ(out.Close(), 0);
    EXPECT_EQ(Calls(MidiCall::OutClose), 0);
    EXPECT_EQ(out.Open(1), 1) << "the user may try again";
}

TEST_F(MidiPortsTest, SendPaths) {
    AttachRecorder(1);
    CMidiOut out;
    const Bytes message{0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};
    MIDIHDR untouched{};
    untouched.dwFlags = 0x80;
    EXPECT_EQ(out.SendLongMessage(&untouched), 0) << "closed port";
    EXPECT_EQ(untouched.dwFlags, 0x80u);
    EXPECT_EQ(Calls(MidiCall::OutPrepareHeader), 0);

    ASSERT_EQ(out.Open(0), 1);
    EXPECT_EQ(Send(out, message), 1);
    ASSERT_TRUE(WaitForReceived(1));

    struct Failure {
        MidiCall call;
        int unprepares;  // unprepare calls the failed send makes
    };
    for (const Failure& f :
         {Failure{MidiCall::OutPrepareHeader, 0}, Failure{MidiCall::OutLongMsg, 0}}) {
        const int before = Calls(MidiCall::OutUnprepareHeader);
        MidiFaults().FailNextCalls(f.call, 1, MMSYSERR_NOMEM);
        EXPECT_EQ(Send(out, message), 0);
        EXPECT_EQ(Calls(MidiCall::OutUnprepareHeader) - before, f.unprepares);
    }
    EXPECT_EQ(ReceivedCount(), 1u);
}

// The port waits for the done flag by sleeping 1 ms between looks. The bus takes a message
// whole when its link takes no time, so such a send must cost no sleep at all.
TEST_F(MidiPortsTest, SendTakenAtOnceCostsNoSleep) {
    SetTimeScaleForTest(1.0);
    AttachRecorder(1);
    CMidiOut out;
    ASSERT_EQ(out.Open(0), 1);
    constexpr int kMessages = 200;
    const Bytes message{0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_EQ(Send(out, message), 1);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // One sleep each would take at least kMessages ms.
    EXPECT_LT(elapsed, std::chrono::milliseconds(kMessages / 4));
    EXPECT_TRUE(WaitForReceived(kMessages));
}

// A driver that never reports a header done must not hang the sender (nor, through it, the
// window): the send gives up after the wire time plus a margin and resets the output.
TEST_F(MidiPortsTest, SendThatNeverCompletesIsBounded) {
    AttachRecorder(1);
    CMidiOut out;
    ASSERT_EQ(out.Open(0), 1);
    MidiFaults().SetOutputNeverCompletes(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Send(out, Bytes(2359, 0x00)), 0);
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(Calls(MidiCall::OutReset), 1);
    // 2359 bytes need 755 ms on a MIDI cable; the margin is 2000 ms more.
    EXPECT_GE(elapsedMs, 2700.0);
    EXPECT_LT(elapsedMs, 6000.0);
    MidiFaults().SetOutputNeverCompletes(false);
    EXPECT_EQ(Send(out, Bytes{0xF0, 0xF7}), 1) << "the port still works after the reset";
}

// Close on the window's thread while a worker's send is under way: the send ends (0 or 1),
// the handle is released only afterwards, and a later send finds the port closed.
TEST_F(MidiPortsTest, CloseDuringSendIsSafe) {
    AttachRecorder(1);
    CMidiOut out;
    ASSERT_EQ(out.Open(0), 1);
    MidiFaults().SetOutputNeverCompletes(true);
    std::atomic<int> result{-1};
    std::thread sender([&] { result = Send(out, Bytes(100, 0x00)); });
    while (Calls(MidiCall::OutLongMsg) == 0) std::this_thread::yield();
    EXPECT_EQ(out.Close(), 1);
    sender.join();
    EXPECT_TRUE(result == 0 || result == 1);
    EXPECT_EQ(Send(out, Bytes{0xF0, 0xF7}), 0);
}

TEST_F(MidiPortsTest, DeviceNamesKeepAll31Characters) {
    const std::string longName(31, 'N');
    VirtualBus().AttachDevice({longName}, {longName + "EXTRA"});
    CMidiOut out;
    CMidiIn in;
    char name[40];
    ASSERT_EQ(out.GetDeviceCount(), 1u);
    out.GetDeviceName(0, name);
    EXPECT_EQ(std::string(name), longName);
    in.GetDeviceName(0, name);
    EXPECT_EQ(std::string(name), longName);
    out.GetDeviceName(7, name);
    EXPECT_EQ(std::string(name), "") << "a device that is not there has no name";
}

// ---------------------------------------------------------------------------------------------
// Input port

class MidiInTest : public MidiPortsTest {
  protected:
    void SetUp() override {
        MidiPortsTest::SetUp();
        device = AttachRecorder(1);
    }
    void FromDevice(const Bytes& bytes) { VirtualBus().SendToHost(device, 0, bytes); }

    // Takes the next message on this (consumer) thread; a watchdog wakes the consumer after a
    // few seconds so that a missing message fails the test instead of hanging it.
    Bytes Take(CMidiIn& in) {
        std::mutex watchLock;
        std::condition_variable watchDone;
        bool done = false;
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> guard(watchLock);
            if (!watchDone.wait_for(guard, std::chrono::seconds(10), [&] { return done; })) {
                in.WakeConsumer();
            }
        });
        const ReceivedMessage* message = in.WaitNextMessage();
        Bytes bytes;
        if (message != nullptr) {
            bytes.assign(message->bytes, message->bytes + message->length);
            in.PopMessage();
        }
        {
            std::lock_guard<std::mutex> guard(watchLock);
            done = true;
        }
        watchDone.notify_all();
        watchdog.join();
        return bytes;
    }

    int device = 0;
};

TEST_F(MidiInTest, StartIsIdempotentAndCloseOfIdlePortMakesNoCall) {
    CMidiIn idle;
    idle.Close();
    EXPECT_EQ(Calls(MidiCall::InClose) + Calls(MidiCall::InStop) + Calls(MidiCall::InReset), 0);

    CMidiIn in;
    ASSERT_EQ(in.Start(), 1);
    const int opens = Calls(MidiCall::InOpen);
    EXPECT_EQ(in.Start(), 1);
    EXPECT_EQ(Calls(MidiCall::InOpen), opens);
    in.Close();
    EXPECT_FALSE(in.IsStarted());
    EXPECT_EQ(Calls(MidiCall::InClose), 1);
}

// A start that fails at any step leaves nothing open behind it, and the next start works.
TEST_F(MidiInTest, FailedStartUndoesItsSteps) {
    for (MidiCall step : {MidiCall::InOpen, MidiCall::InReset, MidiCall::InPrepareHeader,
                          MidiCall::InAddBuffer, MidiCall::InStart}) {
        MidiFaults().ResetForTest();
        device = AttachRecorder(1);
        CMidiIn in;
        MidiFaults().FailNextCalls(step, 1, MMSYSERR_NOMEM);
        EXPECT_EQ(in.Start(), 0) << static_cast<int>(step);
        EXPECT_FALSE(in.IsStarted());
        const int opened = Calls(MidiCall::InOpen) - (step == MidiCall::InOpen ? 1 : 0);
        EXPECT_EQ(Calls(MidiCall::InClose), opened) << "every handle opened was closed";
        ASSERT_EQ(in.Start(), 1);
        FromDevice({0xF0, 0x01, 0xF7});
        EXPECT_EQ(Take(in), (Bytes{0xF0, 0x01, 0xF7}));
    }
}

TEST_F(MidiInTest, QueueKeepsOrderSplitsLongMessagesAndOutlivesStop) {
    CMidiIn in;
    ASSERT_EQ(in.Start(), 1);
    Bytes longMessage(20000, 0x11);
    longMessage.front() = 0xF0;
    longMessage.back() = 0xF7;
    FromDevice({0xF0, 0x01, 0xF7});
    FromDevice({0xF0, 0x02, 0x02, 0xF7});
    FromDevice(longMessage);
    EXPECT_EQ(Take(in), (Bytes{0xF0, 0x01, 0xF7}));
    EXPECT_EQ(Take(in), (Bytes{0xF0, 0x02, 0x02, 0xF7}));
    // 20000 bytes arrive as 8192 + 8192 + 3616; only the first piece begins with F0.
    Bytes joined;
    std::vector<std::size_t> pieces;
    while (joined.size() < longMessage.size()) {
        const Bytes piece = Take(in);
        ASSERT_FALSE(piece.empty());
        pieces.push_back(piece.size());
        joined.insert(joined.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(pieces, (std::vector<std::size_t>{8192, 8192, 3616}));
    EXPECT_EQ(joined, longMessage);

    // Messages queued before Stop are still taken after it.
    // The buffer goes back to the driver right after its message is queued.
    const int adds = Calls(MidiCall::InAddBuffer);
    FromDevice({0xF0, 0x03, 0xF7});
    while (Calls(MidiCall::InAddBuffer) == adds) std::this_thread::yield();
    in.Stop();
    EXPECT_EQ(Take(in), (Bytes{0xF0, 0x03, 0xF7}));
}

// Every queued message is counted: the 51st and later are taken as soon as the consumer is
// free, without waiting for yet another message to arrive.
TEST_F(MidiInTest, NoMessageWaitsUncounted) {
    CMidiIn in;
    ASSERT_EQ(in.Start(), 1);
    constexpr int kMessages = 60;
    for (int i = 0; i < kMessages; ++i) FromDevice({0xF0, static_cast<std::uint8_t>(i), 0xF7});
    std::atomic<int> taken{0};
    std::thread consumer([&] {
        for (int i = 0; i < kMessages; ++i) {
            const Bytes message = Take(in);
            if (message.size() == 3 && message[1] == i) ++taken;
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (taken < kMessages && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int got = taken;
    if (got < kMessages) {
        in.WakeConsumer();  // let the consumer end so the failure is reported, not hung
        for (int i = got; i < kMessages; ++i) in.WakeConsumer();
    }
    consumer.join();
    EXPECT_EQ(got, kMessages);
}

// A buffer that comes back empty while the port is not stopping goes back to the driver, so
// the port keeps hearing the device.
TEST_F(MidiInTest, EmptyBufferOutsideStopIsGivenBack) {
    CMidiIn in;
    ASSERT_EQ(in.Start(), 1);
    ASSERT_EQ(midiInReset(in.Handle()), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInStart(in.Handle()), MMSYSERR_NOERROR);
    FromDevice({0xF0, 0x42, 0xF7});
    EXPECT_EQ(Take(in), (Bytes{0xF0, 0x42, 0xF7}));
}

// When the driver cannot let go of the buffer, Stop must not free it: bytes the driver still
// writes into it later land in live memory (AddressSanitizer reports it otherwise).
TEST_F(MidiInTest, StopKeepsABufferTheDriverStillHolds) {
    auto in = std::make_unique<CMidiIn>();
    ASSERT_EQ(in->Start(), 1);
    MidiFaults().FailNextCalls(MidiCall::InUnprepareHeader, 1, MIDIERR_STILLPLAYING);
    const HMIDIIN handle = in->Handle();
    in->Stop();
    EXPECT_FALSE(in->IsStarted());
    // The handle is still open on the bus; the driver may still fill the buffer.
    midiInStart(handle);
    FromDevice({0xF0, 0x55, 0xF7});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    MidiFaults().ResetForTest();  // closes the handle; no callback runs afterwards
    in.reset();
}

// The driver, except that the callback's hand-back of the buffer is held up (for at most
// 300 ms) until Stop has reset the port: the order in which a stop that does not wait for the
// callback would find no buffer to reset and the buffer queued again just after.
class CHandBackRaceDriver final : public CMidiDriver {
  public:
    UINT OutGetNumDevs() override { return bus.OutGetNumDevs(); }
    MMRESULT OutGetDevCaps(UINT_PTR id, MIDIOUTCAPSA* caps, UINT size) override {
        return bus.OutGetDevCaps(id, caps, size);
    }
    MMRESULT OutOpen(HMIDIOUT* h, UINT id, DWORD_PTR cb, DWORD_PTR inst, DWORD flags) override {
        return bus.OutOpen(h, id, cb, inst, flags);
    }
    MMRESULT OutClose(HMIDIOUT h) override { return bus.OutClose(h); }
    MMRESULT OutPrepareHeader(HMIDIOUT h, MIDIHDR* hdr, UINT size) override {
        return bus.OutPrepareHeader(h, hdr, size);
    }
    MMRESULT OutUnprepareHeader(HMIDIOUT h, MIDIHDR* hdr, UINT size) override {
        return bus.OutUnprepareHeader(h, hdr, size);
    }
    MMRESULT OutLongMsg(HMIDIOUT h, MIDIHDR* hdr, UINT size) override {
        return bus.OutLongMsg(h, hdr, size);
    }
    MMRESULT OutReset(HMIDIOUT h) override { return bus.OutReset(h); }
    UINT InGetNumDevs() override { return bus.InGetNumDevs(); }
    MMRESULT InGetDevCaps(UINT_PTR id, MIDIINCAPSA* caps, UINT size) override {
        return bus.InGetDevCaps(id, caps, size);
    }
    MMRESULT InOpen(HMIDIIN* h, UINT id, DWORD_PTR cb, DWORD_PTR inst, DWORD flags) override {
        return bus.InOpen(h, id, cb, inst, flags);
    }
    MMRESULT InClose(HMIDIIN h) override { return bus.InClose(h); }
    MMRESULT InPrepareHeader(HMIDIIN h, MIDIHDR* hdr, UINT size) override {
        return bus.InPrepareHeader(h, hdr, size);
    }
    MMRESULT InUnprepareHeader(HMIDIIN h, MIDIHDR* hdr, UINT size) override {
        return bus.InUnprepareHeader(h, hdr, size);
    }
    MMRESULT InAddBuffer(HMIDIIN h, MIDIHDR* hdr, UINT size) override {
        if (armed && std::this_thread::get_id() != testThread) {
            std::unique_lock<std::mutex> guard(lock);
            addReached = true;
            changed.notify_all();
            changed.wait_for(guard, std::chrono::milliseconds(300), [&] { return resetDone; });
            guard.unlock();
            const MMRESULT result = bus.InAddBuffer(h, hdr, size);
            guard.lock();
            addDone = true;
            armed = false;
            changed.notify_all();
            return result;
        }
        return bus.InAddBuffer(h, hdr, size);
    }
    MMRESULT InStart(HMIDIIN h) override { return bus.InStart(h); }
    MMRESULT InStop(HMIDIIN h) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopBegun = true;
        }
        changed.notify_all();
        return bus.InStop(h);
    }
    MMRESULT InReset(HMIDIIN h) override {
        const MMRESULT result = bus.InReset(h);
        {
            std::lock_guard<std::mutex> guard(lock);
            resetDone = stopBegun;
        }
        changed.notify_all();
        return result;
    }

    bool WaitForAddReached() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), [&] { return addReached; });
    }

    CMidiDriver& bus = MidiFaults().Driver();
    std::thread::id testThread = std::this_thread::get_id();
    std::atomic<bool> armed{false};
    std::mutex lock;
    std::condition_variable changed;
    bool addReached = false;
    bool stopBegun = false;
    bool resetDone = false;
    bool addDone = false;
};

// A stop that meets the callback in the middle of handing the buffer back still ends with the
// buffer released and the handle closed: the port is not left open for the next run.
TEST_F(MidiInTest, StopDuringTheCallbacksHandBackStillClosesThePort) {
    CHandBackRaceDriver backend;
    SetMidiDriver(&backend);
    {
        CMidiIn in;
        ASSERT_EQ(in.Start(), 1);
        backend.armed = true;
        FromDevice({0xF0, 0x01, 0xF7});
        ASSERT_TRUE(backend.WaitForAddReached());
        in.Stop();
        EXPECT_FALSE(in.IsStarted());
        EXPECT_EQ(Calls(MidiCall::InClose), 1);
        EXPECT_EQ(Take(in), (Bytes{0xF0, 0x01, 0xF7}));
    }
    SetMidiDriver(&MidiFaults().Driver());
}

}  // namespace
