// The output and input ports over the virtual bus: their state machines, the driver calls they
// make, and how they behave when the driver fails or misbehaves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/midi_in.h"
#include "midi/midi_out.h"
#include "platform/midi/driver.h"
#include "platform/time_scale.h"
#include "platform/midi/faults/faults.h"
#include "platform/midi/forwarding_driver.h"
#include "platform/midi/virtual/transport.h"
#include "tests/support/test_seams.h"

namespace vkt3 {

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
        SetMidiDriver(&MidiFaults().Driver());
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
    ASSERT_EQ(Send(out, {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7}), 1);
    ASSERT_TRUE(WaitForReceived(1));
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(received.front().first, 4) << "the port sends on the device it switched to";
    }
    EXPECT_EQ(out.Close(), 1);
    EXPECT_EQ(out.Close(), 0) << "second close finds the port closed";
    EXPECT_EQ(Calls(MidiCall::OutClose), 2);
}

TEST_F(MidiPortsTest, FailedOpenLeavesPortClosed) {
    AttachRecorder(2);
    CMidiOut out;
    MidiFaults().FailNextCalls(MidiCall::OutOpen, 1, MMSYSERR_ALLOCATED);
    EXPECT_EQ(out.Open(1), 0);
    EXPECT_FALSE(out.IsOpen());
    EXPECT_EQ(out.Open(-1), 0) << "no selection opens no device on the bus";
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
// window): the send gives up after the wire time plus a margin and resets the output; a driver
// that ignores the reset as well is given the same time once more. The margin is real time, as
// shipped. Each send runs on a thread of its own, so that one that does not end fails the test
// instead of hanging it.
TEST_F(MidiPortsTest, SendThatNeverCompletesIsBounded) {
    struct Case {
        const char* what;
        bool resetIgnored;
        std::size_t length;
        double minMs;  // when the send may give up at the earliest
        double maxMs;  // by when it must have returned
    };
    // 2359 bytes need 755 ms on a MIDI cable, 2 bytes less than a millisecond.
    const Case cases[] = {
        {"the reset hands the header back", false, 2359, 755 + 2000, 755 + 2000 + 2000},
        {"the driver ignores the reset too", true, 2, 2 * 2000, 2 * 2000 + 2000},
    };
    const int device = AttachRecorder(1);
    CMidiOut out;
    ASSERT_EQ(out.Open(0), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MidiFaults().SetOutputNeverCompletes(true);
        if (c.resetIgnored) MidiFaults().FailNextCalls(MidiCall::OutReset, 1, MMSYSERR_ERROR);
        const int resets = Calls(MidiCall::OutReset);
        std::promise<int> sent;
        std::future<int> result = sent.get_future();
        const auto start = std::chrono::steady_clock::now();
        std::thread sender([&] { sent.set_value(Send(out, Bytes(c.length, 0x00))); });
        const bool returned = result.wait_for(std::chrono::duration<double, std::milli>(c.maxMs)) ==
                              std::future_status::ready;
        const double elapsedMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        if (!returned) VirtualBus().DetachDevice(device);  // hands the header back
        sender.join();
        ASSERT_TRUE(returned) << "the send still waits after " << c.maxMs << " ms";
        EXPECT_EQ(result.get(), 0);
        EXPECT_EQ(Calls(MidiCall::OutReset) - resets, 1);
        EXPECT_GE(elapsedMs, c.minMs);
    }
    MidiFaults().SetOutputNeverCompletes(false);
    EXPECT_EQ(Send(out, Bytes{0xF0, 0xF7}), 1) << "the port still works after the reset";
}

// The bus, noting how many output headers the driver still held (sent, not yet unprepared)
// when the port was closed.
class CCloseWatchBackend final : public CForwardingDriver {
  public:
    CCloseWatchBackend() : CForwardingDriver(MidiFaults().Driver()) {}
    MMRESULT OutLongMsg(HMIDIOUT h, MIDIHDR* hdr, UINT size) override {
        ++held;  // before the bus has it, so that no close can come in between
        const MMRESULT result = inner.OutLongMsg(h, hdr, size);
        if (result != MMSYSERR_NOERROR) --held;
        return result;
    }
    MMRESULT OutUnprepareHeader(HMIDIOUT h, MIDIHDR* hdr, UINT size) override {
        const MMRESULT result = inner.OutUnprepareHeader(h, hdr, size);
        if (result == MMSYSERR_NOERROR) --held;
        return result;
    }
    MMRESULT OutClose(HMIDIOUT h) override {
        heldAtClose = held.load();
        return inner.OutClose(h);
    }

    std::atomic<int> held{0};
    std::atomic<int> heldAtClose{-1};
};

// Close on the window's thread while a worker's send is under way: the send is aborted at once
// (long before its own limit), the handle is released only after the send has let go of its
// header, a later send finds the port closed, and the port is closed for real: it opens again.
// A few rounds, since the close may meet the send at any point of its wait.
TEST_F(MidiPortsTest, CloseDuringSendIsSafe) {
    // The sender looks at its header every 10 ms here: a close that does not wait for it would
    // find the header still held.
    SetTimeScaleForTest(10.0);
    CCloseWatchBackend watch;
    SetMidiDriver(&watch);
    AttachRecorder(1);
    CMidiOut out;
    for (int round = 0; round < 5 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(out.Open(0), 1);
        MidiFaults().SetOutputNeverCompletes(true);
        const int sends = Calls(MidiCall::OutLongMsg);
        std::atomic<int> result{-1};
        std::atomic<double> sendMs{-1.0};
        std::thread sender([&] {
            const auto start = std::chrono::steady_clock::now();
            result = Send(out, Bytes(100, 0x00));
            sendMs =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
        });
        while (Calls(MidiCall::OutLongMsg) == sends) std::this_thread::yield();
        EXPECT_EQ(out.Close(), 1);
        sender.join();
        EXPECT_EQ(result.load(), 0) << "a send that the close cut short did not go out";
        EXPECT_LT(sendMs.load(), CMidiOut::kCompletionMarginMs);
        EXPECT_EQ(watch.heldAtClose.load(), 0);
        EXPECT_EQ(Send(out, Bytes{0xF0, 0xF7}), 0);
        MidiFaults().SetOutputNeverCompletes(false);
    }
    ASSERT_EQ(out.Open(0), 1);
    EXPECT_EQ(Send(out, Bytes{0xF0, 0xF7}), 1);
    EXPECT_TRUE(WaitForReceived(1));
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
    const int adds = Calls(MidiCall::InAddBuffer);
    for (int i = 0; i < kMessages; ++i) FromDevice({0xF0, static_cast<std::uint8_t>(i), 0xF7});
    // All of them are queued before the consumer takes the first: the buffer goes back to the
    // driver once per message, after the message has been queued and counted.
    const auto queued = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Calls(MidiCall::InAddBuffer) - adds < kMessages &&
           std::chrono::steady_clock::now() < queued) {
        std::this_thread::yield();
    }
    ASSERT_EQ(Calls(MidiCall::InAddBuffer) - adds, kMessages);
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

// The bus, remembering the input handle it opened last.
class COpenedInputBackend : public CForwardingDriver {
  public:
    COpenedInputBackend() : CForwardingDriver(MidiFaults().Driver()) {}
    MMRESULT InOpen(HMIDIIN* h, UINT id, DWORD_PTR cb, DWORD_PTR inst, DWORD flags) override {
        const MMRESULT result = inner.InOpen(h, id, cb, inst, flags);
        opened = *h;
        return result;
    }

    HMIDIIN opened = nullptr;
};

// A buffer that comes back empty while the port is not stopping goes back to the driver, so
// the port keeps hearing the device.
TEST_F(MidiInTest, EmptyBufferOutsideStopIsGivenBack) {
    COpenedInputBackend backend;
    SetMidiDriver(&backend);
    CMidiIn in;
    ASSERT_EQ(in.Start(), 1);
    ASSERT_EQ(midiInReset(backend.opened), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInStart(backend.opened), MMSYSERR_NOERROR);
    FromDevice({0xF0, 0x42, 0xF7});
    EXPECT_EQ(Take(in), (Bytes{0xF0, 0x42, 0xF7}));
}

// The bus, except that a start fails when told to, and so does every reset after it: the undo
// of the failed start then leaves the buffer with the driver.
class CStartUndoFailsBackend final : public COpenedInputBackend {
  public:
    MMRESULT InStart(HMIDIIN h) override {
        if (failStart) {
            startFailed = true;
            return MMSYSERR_ERROR;
        }
        return inner.InStart(h);
    }
    MMRESULT InReset(HMIDIIN h) override { return startFailed ? MMSYSERR_ERROR : inner.InReset(h); }

    bool failStart = false;
    bool startFailed = false;
};

// When the driver cannot let go of the buffer (its stop or reset fails), neither Stop nor the
// undo of a failed Start may free it: the driver still fills it and hands it back, and those
// bytes must land in live memory (AddressSanitizer reports a write into a freed buffer). The
// message even reaches the queue.
TEST_F(MidiInTest, ABufferTheDriverStillHoldsIsNeverFreed) {
    struct Case {
        const char* what;
        // Leaves the port with its buffer in the driver's hands; returns the driver's handle.
        std::function<HMIDIIN(CMidiIn&, CStartUndoFailsBackend&)> leave;
    };
    const Case cases[] = {
        {"stop fails",
         [](CMidiIn& in, CStartUndoFailsBackend& backend) {
             EXPECT_EQ(in.Start(), 1);
             const HMIDIIN handle = backend.opened;
             MidiFaults().FailNextCalls(MidiCall::InStop, 1, MMSYSERR_ERROR);
             in.Stop();
             return handle;
         }},
        {"reset fails",
         [](CMidiIn& in, CStartUndoFailsBackend& backend) {
             EXPECT_EQ(in.Start(), 1);
             const HMIDIIN handle = backend.opened;
             MidiFaults().FailNextCalls(MidiCall::InReset, 1, MMSYSERR_ERROR);
             in.Stop();
             return handle;
         }},
        {"start fails and so does its undo",
         [](CMidiIn& in, CStartUndoFailsBackend& backend) {
             backend.failStart = true;
             EXPECT_EQ(in.Start(), 0);
             return backend.opened;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MidiFaults().ResetForTest();
        device = AttachRecorder(1);
        CStartUndoFailsBackend backend;
        SetMidiDriver(&backend);
        {
            CMidiIn in;
            const HMIDIIN handle = c.leave(in, backend);
            EXPECT_FALSE(in.IsStarted());
            // The driver goes on with the buffer it kept.
            ASSERT_EQ(MidiFaults().Driver().InStart(handle), MMSYSERR_NOERROR);
            FromDevice({0xF0, 0x55, 0xF7});
            EXPECT_EQ(Take(in), (Bytes{0xF0, 0x55, 0xF7}));
            MidiFaults().ResetForTest();  // closes the handle; no callback runs afterwards
        }
        SetMidiDriver(&MidiFaults().Driver());
    }
}

// The bus, except that the callback's hand-back of the buffer is held up (for at most 300 ms)
// until Stop has reset the port: the order in which a stop that does not wait for the callback
// would find no buffer to reset and the buffer queued again just after.
class CHandBackRaceBackend final : public CForwardingDriver {
  public:
    CHandBackRaceBackend() : CForwardingDriver(MidiFaults().Driver()) {}
    MMRESULT InAddBuffer(HMIDIIN h, MIDIHDR* hdr, UINT size) override {
        if (armed && std::this_thread::get_id() != testThread) {
            std::unique_lock<std::mutex> guard(lock);
            addReached = true;
            changed.notify_all();
            changed.wait_for(guard, std::chrono::milliseconds(300), [&] { return resetDone; });
            guard.unlock();
            const MMRESULT result = inner.InAddBuffer(h, hdr, size);
            guard.lock();
            addDone = true;
            armed = false;
            changed.notify_all();
            return result;
        }
        return inner.InAddBuffer(h, hdr, size);
    }
    MMRESULT InStop(HMIDIIN h) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopBegun = true;
        }
        changed.notify_all();
        return inner.InStop(h);
    }
    MMRESULT InReset(HMIDIIN h) override {
        const MMRESULT result = inner.InReset(h);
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
    CHandBackRaceBackend backend;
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

}  // namespace vkt3
