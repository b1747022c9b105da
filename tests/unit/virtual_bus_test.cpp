/*
 * Tests the virtual MIDI bus through the midiIn/midiOut calls a host makes, with the test also
 * playing the device through AttachDevice, SetDeviceReceiver, SendToHost and DetachDevice.
 * CInputRecorder is the host's input callback: it stores each event under a mutex and wakes
 * waiters, so a test can block until enough long-data events arrive. CDeviceSide does the same for
 * what the device's receiver gets. SendAndWait and AddBuffer chain the usual prepare, queue and
 * wait steps. The fixture resets the fault hooks and the time scale around each test, because the
 * bus comes from VirtualBus() and every test shares it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/midi/faults/faults.h"
#include "platform/midi/virtual/transport.h"
#include "platform/mmsystem_api.h"
#include "platform/sync.h"
#include "platform/time_scale.h"
#include "tests/support/test_seams.h"

namespace vkt3 {

namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Only reached when something is broken.
constexpr auto kPatience = std::chrono::seconds(5);

// Frames a message as F0 ... F7 and fills the middle with (seed + i) & 0x7F, so each data byte has
// its top bit clear and different seeds give different contents. For example, SysEx(5, 9) gives F0
// 0A 0B 0C F7. The callers here pass lengths of 3 or more.
Bytes SysEx(std::size_t length, std::uint8_t seed = 0) {
    Bytes message(length);
    message.front() = 0xF0;
    // Runs over indices 1 to length - 2, so the two framing bytes written around it are left
    // alone.
    for (std::size_t i = 1; i + 1 < length; ++i) {
        message[i] = static_cast<std::uint8_t>((seed + i) & 0x7F);
    }
    message.back() = 0xF7;
    return message;
}

// A buffer as the host gives it to the driver. It stays where it was made (the header points
// into it), so groups of them live in a deque.
struct HostBuffer {
    // The header's lpData points into `data`, which never reallocates after construction. The
    // header starts zeroed, so the buffer begins unprepared with no flags set.
    explicit HostBuffer(std::size_t size) : data(size) {
        header.lpData = data.data();
        header.dwBufferLength = static_cast<DWORD>(size);
    }
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;
    std::vector<char> data;
    MIDIHDR header{};
};

// A deque keeps each element at its address when another is emplaced at the back, and moving the
// deque out keeps the elements where they are. So the headers the driver holds stay valid.
std::deque<HostBuffer> MakeBuffers(std::size_t count, std::size_t size) {
    std::deque<HostBuffer> buffers;
    for (std::size_t i = 0; i < count; ++i) {
        buffers.emplace_back(size);
    }
    return buffers;
}

// A snapshot of one callback. The bytes are copied at callback time because the same buffer may be
// filled again once it is re-added. `at` is what the timing test compares.
struct InputEvent {
    UINT message = 0;
    MIDIHDR* header = nullptr;
    Bytes bytes;  // what the buffer held, as many as recorded
    DWORD flags = 0;
    std::thread::id thread;
    steady_clock::time_point at;
};

// The host's input callback: records every event, on whichever thread the driver uses.
class CInputRecorder {
  public:
    // Has the C signature the driver calls. `instance` carries the recorder pointer that Open
    // passed in, and `param1` carries the header for buffer events. Record copies bytes only when
    // that header is non-null.
    static void Callback(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                         DWORD_PTR /*param2*/) {
        reinterpret_cast<CInputRecorder*>(instance)->Record(handle, message,
                                                            reinterpret_cast<MIDIHDR*>(param1));
    }

    // Passes `this` as the callback instance, so the recorder must outlive the handle. Every
    // callback for this handle reaches it through that pointer.
    MMRESULT Open(UINT deviceId, HMIDIIN* handle) {
        return midiInOpen(handle, deviceId, reinterpret_cast<DWORD_PTR>(&Callback),
                          reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
    }

    // Counts only MIM_LONGDATA events, including buffers handed back empty by a reset. It returns
    // false after kPatience instead of hanging, so the ASSERT_TRUE callers fail cleanly.
    bool WaitForLongData(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kPatience, [&] { return LongDataLocked().size() >= count; });
    }

    // Returns a copy taken under the lock, so a test can inspect the events while the driver
    // thread keeps appending.
    std::vector<InputEvent> Events() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    std::vector<InputEvent> LongData() {
        std::lock_guard<std::mutex> lock(mutex);
        return LongDataLocked();
    }

    // Runs on the driver thread after an event has been recorded.
    std::function<void(HMIDIIN, const InputEvent&)> onEvent;

  private:
    // Stores the event and notifies before calling onEvent, with the mutex released. Waiters
    // therefore see the event even when onEvent blocks, as the blocked-callback tests need.
    // onEvent is also free to call back into the driver (add, reset, close), whose further events
    // come back through Record.
    void Record(HMIDIIN handle, UINT message, MIDIHDR* header) {
        InputEvent event;
        event.message = message;
        event.header = header;
        event.thread = std::this_thread::get_id();
        event.at = steady_clock::now();
        if (header != nullptr) {
            event.flags = MidiHeaderFlags(header);
            // Copies only dwBytesRecorded bytes. A buffer a reset hands back has none, and the
            // tests use that empty vector to tell returned buffers from ones holding data.
            event.bytes.assign(header->lpData, header->lpData + header->dwBytesRecorded);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(event);
        }
        changed.notify_all();
        // The function object is read here on the driver thread, so tests assign it before opening
        // the port.
        if (onEvent) {
            onEvent(handle, event);
        }
    }

    // The caller must hold `mutex`. Both the wait_for predicate and LongData call this under the
    // lock.
    std::vector<InputEvent> LongDataLocked() const {
        std::vector<InputEvent> result;
        std::copy_if(events.begin(), events.end(), std::back_inserter(result),
                     [](const InputEvent& event) { return event.message == MIM_LONGDATA; });
        return result;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<InputEvent> events;
};

// The device's side: what its receiver got.
class CDeviceSide {
  public:
    // The receiver captures `this`, so this object must outlive any device attached with it. Like
    // Record, it stores and notifies first and then calls onMessage outside the lock. That way
    // onMessage may call SendToHost or DetachDevice, or block, while WaitForMessages still sees
    // the message.
    MidiDeviceReceiver Receiver() {
        return [this](int port, Bytes message) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                received.emplace_back(port, message);
                times.push_back(steady_clock::now());
            }
            changed.notify_all();
            if (onMessage) {
                onMessage(port, message);
            }
        };
    }
    // Returns false after kPatience so a missing delivery fails the test instead of stalling it.
    bool WaitForMessages(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kPatience, [&] { return received.size() >= count; });
    }
    std::vector<std::pair<int, Bytes>> Received() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

    // Holds one entry per received message, at the same index, stamped when the receiver ran.
    std::vector<steady_clock::time_point> Times() {
        std::lock_guard<std::mutex> lock(mutex);
        return times;
    }

    std::function<void(int, const Bytes&)> onMessage;

  private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int, Bytes>> received;
    std::vector<steady_clock::time_point> times;
};

// Polls every 100 µs for MHDR_DONE, because ports opened with CALLBACK_NULL give the host no other
// sign that a send finished. It returns false once kPatience has passed.
bool WaitForDone(const MIDIHDR& header) {
    const auto deadline = steady_clock::now() + kPatience;
    while ((MidiHeaderFlags(&header) & MHDR_DONE) == 0) {
        if (steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// A header over the whole of `message`, which must outlive it.
MIDIHDR HeaderFor(Bytes& message) {
    // Value-initialised, so dwFlags is zero and the header starts unprepared.
    MIDIHDR header{};
    header.lpData = reinterpret_cast<LPSTR>(message.data());
    header.dwBufferLength = static_cast<DWORD>(message.size());
    return header;
}

// The host's synchronous send: prepare, send, wait for the driver, unprepare.
MMRESULT SendAndWait(HMIDIOUT handle, Bytes message) {
    // `message` is a by-value parameter that lives in this frame until return, so lpData stays
    // valid through the unprepare. Any failing step returns its own code straight away and skips
    // the steps after it.
    MIDIHDR header = HeaderFor(message);
    if (MMRESULT result = midiOutPrepareHeader(handle, &header, sizeof header); result != 0) {
        return result;
    }
    if (MMRESULT result = midiOutLongMsg(handle, &header, sizeof header); result != 0) {
        return result;
    }
    // A send that never completes within kPatience is reported as MMSYSERR_ERROR.
    if (!WaitForDone(header)) {
        return MMSYSERR_ERROR;
    }
    return midiOutUnprepareHeader(handle, &header, sizeof header);
}

// Returns the prepare's error if there is one, otherwise the add's result. The callbacks that hand
// the same buffer back call this on a header that is already prepared. The round-trip tests can
// only keep going if that prepare returns zero.
MMRESULT AddBuffer(HMIDIIN handle, HostBuffer& buffer) {
    if (MMRESULT result = midiInPrepareHeader(handle, &buffer.header, sizeof(MIDIHDR));
        result != 0) {
        return result;
    }
    return midiInAddBuffer(handle, &buffer.header, sizeof(MIDIHDR));
}

// Lists names in device-index order. It uses EXPECT rather than ASSERT because gtest's ASSERT
// macros can only be used in functions returning void.
std::vector<std::string> InputNames() {
    std::vector<std::string> names;
    for (UINT i = 0; i < midiInGetNumDevs(); ++i) {
        MIDIINCAPSA caps{};
        // szPname is a fixed 32-character array in mmsystem, so a longer port name comes back cut
        // to 31 characters plus the terminator.
        EXPECT_EQ(midiInGetDevCapsA(i, &caps, sizeof caps), MMSYSERR_NOERROR);
        names.emplace_back(caps.szPname);
    }
    return names;
}

std::vector<std::string> OutputNames() {
    std::vector<std::string> names;
    for (UINT i = 0; i < midiOutGetNumDevs(); ++i) {
        MIDIOUTCAPSA caps{};
        EXPECT_EQ(midiOutGetDevCapsA(i, &caps, sizeof caps), MMSYSERR_NOERROR);
        names.emplace_back(caps.szPname);
    }
    return names;
}

// Drops everything but the bytes, so whole sequences can be compared with ElementsAre.
std::vector<Bytes> BytesOf(const std::vector<InputEvent>& events) {
    std::vector<Bytes> result;
    for (const InputEvent& event : events) {
        result.push_back(event.bytes);
    }
    return result;
}

// All tests share the one bus returned by VirtualBus(). Several of them open index 0 expecting
// their own device to be there.
class VirtualBusTest : public ::testing::Test {
  protected:
    void SetUp() override { MidiFaults().ResetForTest(); }
    // Restores the time scale even when a test leaves early through a failed ASSERT after slowing
    // or speeding time.
    void TearDown() override {
        MidiFaults().ResetForTest();
        SetTimeScaleForTest(1.0);
    }

    // A device with one input and one output port whose receiver records into `device`.
    int AttachRecordedDevice(MidiLinkTiming timing = {}) {
        // Returns the bus's id for the device, which SendToHost and DetachDevice take.
        // MidiLinkTiming is {bytes per second, latency in ms}, as the timing tests spell out. The
        // default is read by the no-time case further down as a link that takes no time.
        return bus.AttachDevice({"DEV"}, {"DEV"}, device.Receiver(), timing);
    }

    CVirtualBus& bus = VirtualBus();
    CDeviceSide device;
    CInputRecorder input;
};

// Indices run across devices in attach order. Inputs are A in = 0, B in 1 = 1, B in 2 = 2 and the
// long name = 3. Outputs are A out 1 = 0, A out 2 = 1 and B out = 2.
TEST_F(VirtualBusTest, PortsAreNumberedByAttachOrderAndShiftWhenADeviceLeaves) {
    const std::string longName = "A port name much longer than thirty-one characters";
    const int first = bus.AttachDevice({"A in"}, {"A out 1", "A out 2"});
    const int second = bus.AttachDevice({"B in 1", "B in 2"}, {"B out"}, device.Receiver());
    bus.AttachDevice({longName}, {});

    EXPECT_THAT(InputNames(),
                ::testing::ElementsAre("A in", "B in 1", "B in 2", longName.substr(0, 31)));
    EXPECT_THAT(OutputNames(), ::testing::ElementsAre("A out 1", "A out 2", "B out"));

    HMIDIOUT toB = nullptr;
    // Index 2 is "B out" at this point.
    ASSERT_EQ(midiOutOpen(&toB, 2, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);

    ASSERT_TRUE(bus.DetachDevice(first));
    // Once the device is gone its id is unknown, so a second detach returns false.
    EXPECT_FALSE(bus.DetachDevice(first));
    EXPECT_THAT(InputNames(), ::testing::ElementsAre("B in 1", "B in 2", longName.substr(0, 31)));
    EXPECT_THAT(OutputNames(), ::testing::ElementsAre("B out"));

    // The open handle keeps its port although its index moved from 2 to 0.
    ASSERT_EQ(SendAndWait(toB, SysEx(6)), MMSYSERR_NOERROR);
    ASSERT_TRUE(device.WaitForMessages(1));
    // The port in the pair is the device's own port number. B has one output, so it is 0, whatever
    // bus-wide index the host opened.
    EXPECT_EQ(device.Received()[0], std::make_pair(0, SysEx(6)));

    // A device that comes back is last in line.
    bus.AttachDevice({"A in"}, {"A out 1"});
    // Re-attaching gives new indices after the devices still present, so "A out 1" now follows "B
    // out".
    EXPECT_THAT(OutputNames(), ::testing::ElementsAre("B out", "A out 1"));
    EXPECT_EQ(midiOutClose(toB), MMSYSERR_NOERROR);
    EXPECT_TRUE(bus.DetachDevice(second));
}

// MIDI_MAPPER and any index at or past the device count give MMSYSERR_BADDEVICEID, both for
// opening and for reading capabilities.
TEST_F(VirtualBusTest, MapperAndIndicesOutOfRangeAreBadDeviceIds) {
    bus.AttachDevice({"IN"}, {"OUT"});
    for (UINT id : {MIDI_MAPPER, 1u, 7u}) {
        SCOPED_TRACE(id);
        HMIDIOUT out = nullptr;
        HMIDIIN in = nullptr;
        MIDIOUTCAPSA outCaps{};
        MIDIINCAPSA inCaps{};
        EXPECT_EQ(midiOutOpen(&out, id, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
        EXPECT_EQ(input.Open(id, &in), MMSYSERR_BADDEVICEID);
        EXPECT_EQ(midiOutGetDevCapsA(id, &outCaps, sizeof outCaps), MMSYSERR_BADDEVICEID);
        EXPECT_EQ(midiInGetDevCapsA(id, &inCaps, sizeof inCaps), MMSYSERR_BADDEVICEID);
    }
}

TEST_F(VirtualBusTest, APortOpensOnceAtATime) {
    bus.AttachDevice({"IN"}, {"OUT"});
    HMIDIOUT out = nullptr;
    HMIDIOUT secondOut = nullptr;
    HMIDIIN in = nullptr;
    HMIDIIN secondIn = nullptr;
    ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    ASSERT_EQ(input.Open(0, &in), MMSYSERR_NOERROR);
    // A port has at most one open handle per direction. After the close, the same index opens
    // again.
    EXPECT_EQ(midiOutOpen(&secondOut, 0, 0, 0, CALLBACK_NULL), MMSYSERR_ALLOCATED);
    EXPECT_EQ(input.Open(0, &secondIn), MMSYSERR_ALLOCATED);
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
}

TEST_F(VirtualBusTest, HostAndDeviceExchangeMessagesBothWays) {
    // The device answers every message on its second input port, from inside its receiver.
    const int id = bus.AttachDevice({"DEV", "MIDIIN2 (DEV)"}, {"DEV", "MIDIOUT2 (DEV)"});
    // The reply copies the message and overwrites byte 1 with the device port it came in on.
    // SysEx(9, 5) has byte 1 = 6, and since index 1 is the device's port 1, the reply carries 1.
    // The device sends from inside its receiver, so the bus has to accept SendToHost on that path.
    device.onMessage = [this, id](int port, const Bytes& message) {
        Bytes reply = message;
        reply[1] = static_cast<std::uint8_t>(port);
        bus.SendToHost(id, 1, reply);
    };
    // Installs the receiver on a device that was attached without one.
    ASSERT_TRUE(bus.SetDeviceReceiver(id, device.Receiver()));

    HMIDIOUT out = nullptr;
    HMIDIIN in = nullptr;
    HostBuffer buffer(64);
    // Index 1 in each direction is the device's second port, "MIDIOUT2 (DEV)" and "MIDIIN2 (DEV)".
    ASSERT_EQ(midiOutOpen(&out, 1, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    ASSERT_EQ(input.Open(1, &in), MMSYSERR_NOERROR);
    ASSERT_EQ(AddBuffer(in, buffer), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);

    ASSERT_EQ(SendAndWait(out, SysEx(9, 5)), MMSYSERR_NOERROR);
    ASSERT_TRUE(device.WaitForMessages(1));
    EXPECT_EQ(device.Received()[0], std::make_pair(1, SysEx(9, 5)));

    ASSERT_TRUE(input.WaitForLongData(1));
    Bytes expected = SysEx(9, 5);
    expected[1] = 1;
    // The reply lands in the buffer the host queued, marked done. It arrives on a driver thread
    // rather than the test thread, and the first event seen on the handle is MIM_OPEN.
    const InputEvent reply = input.LongData()[0];
    EXPECT_EQ(reply.bytes, expected);
    EXPECT_EQ(reply.header, &buffer.header);
    EXPECT_NE(reply.flags & MHDR_DONE, 0u);
    EXPECT_NE(reply.thread, std::this_thread::get_id());
    EXPECT_EQ(input.Events().front().message, static_cast<UINT>(MIM_OPEN));

    // Reset before close. A close with buffers still queued returns MIDIERR_STILLPLAYING, as the
    // reset test below shows.
    EXPECT_EQ(midiInReset(in), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
}

// chunkSizes lists how many bytes each returned buffer is expected to hold, in order.
struct SplitCase {
    const char* name;
    std::size_t bufferSize;
    std::vector<Bytes> messages;
    std::vector<std::size_t> chunkSizes;
};

// A message longer than a buffer spills into the next one (10 into 4-byte buffers gives 4, 4, 2).
// An F7 returns the buffer at once even if it has room left, so 5 and 6 arrive in separate 16-byte
// buffers. In the last case, 11 bytes fill 8 then 3, and the 3-byte message starts a fresh buffer.
TEST_F(VirtualBusTest, IncomingBytesFillTheQueuedBuffersInOrder) {
    const std::vector<SplitCase> cases = {
        {"longer than a buffer", 4, {SysEx(10)}, {4, 4, 2}},
        {"exactly a buffer", 5, {SysEx(5)}, {5}},
        {"an F7 ends each buffer", 16, {SysEx(5), SysEx(6, 9)}, {5, 6}},
        {"split and then short", 8, {SysEx(11), SysEx(3)}, {8, 3, 3}},
    };
    const int id = AttachRecordedDevice();
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new recorder, so LongData holds only this case's chunks. The device and
        // its port 0 are reused from case to case.
        CInputRecorder recorder;
        HMIDIIN in = nullptr;
        ASSERT_EQ(recorder.Open(0, &in), MMSYSERR_NOERROR);
        ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);
        // With no buffer queued the bytes wait for one.
        Bytes all;
        for (const Bytes& message : c.messages) {
            EXPECT_TRUE(bus.SendToHost(id, 0, message));
            all.insert(all.end(), message.begin(), message.end());
        }
        // One buffer more than the chunks expected, so a shortage of buffers cannot be what limits
        // the count. The spare stays queued until the reset.
        std::deque<HostBuffer> buffers = MakeBuffers(c.chunkSizes.size() + 1, c.bufferSize);
        for (HostBuffer& buffer : buffers) {
            ASSERT_EQ(AddBuffer(in, buffer), MMSYSERR_NOERROR);
        }
        ASSERT_TRUE(recorder.WaitForLongData(c.chunkSizes.size()));
        const auto chunks = recorder.LongData();
        ASSERT_EQ(chunks.size(), c.chunkSizes.size());
        Bytes joined;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            // The buffers come back in the order they were added, and each header's
            // dwBytesRecorded matches the bytes its callback showed.
            EXPECT_EQ(chunks[i].header, &buffers[i].header) << "buffers are used in order";
            EXPECT_EQ(chunks[i].bytes.size(), c.chunkSizes[i]) << "chunk " << i;
            EXPECT_EQ(buffers[i].header.dwBytesRecorded, c.chunkSizes[i]);
            joined.insert(joined.end(), chunks[i].bytes.begin(), chunks[i].bytes.end());
        }
        EXPECT_EQ(joined, all);
        // This reset hands back the unused spare buffer, so the close that follows finds nothing
        // queued.
        EXPECT_EQ(midiInReset(in), MMSYSERR_NOERROR);
        EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
    }
}

// Two buffers are queued before the start. If a dropped message had been kept, it would fill the
// first buffer and SysEx(5, 2) would land in the second.
TEST_F(VirtualBusTest, BytesArrivingWhileThePortIsNotStartedAreDropped) {
    const int id = AttachRecordedDevice();
    HMIDIIN in = nullptr;
    HostBuffer first(32);
    HostBuffer second(32);
    ASSERT_EQ(input.Open(0, &in), MMSYSERR_NOERROR);
    ASSERT_EQ(AddBuffer(in, first), MMSYSERR_NOERROR);
    ASSERT_EQ(AddBuffer(in, second), MMSYSERR_NOERROR);

    bus.SendToHost(id, 0, SysEx(4, 1));  // before the start
    ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);
    bus.SendToHost(id, 0, SysEx(5, 2));
    ASSERT_TRUE(input.WaitForLongData(1));
    ASSERT_EQ(midiInStop(in), MMSYSERR_NOERROR);
    bus.SendToHost(id, 0, SysEx(6, 3));  // after the stop
    ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);
    bus.SendToHost(id, 0, SysEx(7, 4));
    ASSERT_TRUE(input.WaitForLongData(2));

    // Only the messages sent while the port was started arrived.
    EXPECT_THAT(BytesOf(input.LongData()), ::testing::ElementsAre(SysEx(5, 2), SysEx(7, 4)));
    EXPECT_EQ(midiInReset(in), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
}

// Reset returns every queued buffer through the callback before it returns, so LongData is read
// without waiting.
TEST_F(VirtualBusTest, ResetHandsEveryBufferBackBeforeItReturns) {
    AttachRecordedDevice();
    HMIDIIN in = nullptr;
    std::deque<HostBuffer> buffers = MakeBuffers(3, 16);
    ASSERT_EQ(input.Open(0, &in), MMSYSERR_NOERROR);
    for (HostBuffer& buffer : buffers) {
        ASSERT_EQ(AddBuffer(in, buffer), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);

    // A buffer still queued cannot be unprepared, and a handle with queued buffers cannot be
    // closed. Both calls report MIDIERR_STILLPLAYING.
    EXPECT_EQ(midiInUnprepareHeader(in, &buffers[1].header, sizeof(MIDIHDR)), MIDIERR_STILLPLAYING);
    EXPECT_EQ(midiInClose(in), MIDIERR_STILLPLAYING);

    ASSERT_EQ(midiInReset(in), MMSYSERR_NOERROR);
    const auto returned = input.LongData();  // no waiting: the reset has already done it
    // One MIM_LONGDATA per buffer, in queue order, each marked done with no bytes recorded, and
    // each delivered on a driver thread.
    ASSERT_EQ(returned.size(), 3u);
    for (std::size_t i = 0; i < returned.size(); ++i) {
        EXPECT_EQ(returned[i].header, &buffers[i].header);
        EXPECT_NE(returned[i].flags & MHDR_DONE, 0u);
        EXPECT_TRUE(returned[i].bytes.empty());
        EXPECT_NE(returned[i].thread, std::this_thread::get_id());
    }
    for (HostBuffer& buffer : buffers) {
        // Now that the buffers are back, unprepare succeeds and clears MHDR_PREPARED.
        EXPECT_EQ(midiInUnprepareHeader(in, &buffer.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        EXPECT_EQ(MidiHeaderFlags(&buffer.header) & MHDR_PREPARED, 0u);
    }
    ASSERT_EQ(midiInClose(in), MMSYSERR_NOERROR);
    EXPECT_EQ(input.Events().back().message, static_cast<UINT>(MIM_CLOSE));
}

// Holds the callback inside the first non-empty long-data event, then resets and closes from
// another thread. The close is expected to wait for that callback, and nothing is to be delivered
// after MIM_CLOSE.
TEST_F(VirtualBusTest, CloseReturnsOnlyWhenNoCallbackRunsAndNoneFollows) {
    const int id = AttachRecordedDevice();
    CEvent inside;
    CEvent release;
    // Blocks only on a callback that carries data. The empty returns from the reset pass straight
    // through, so the reset itself is not held up by them.
    input.onEvent = [&](HMIDIIN, const InputEvent& event) {
        if (event.message == MIM_LONGDATA && !event.bytes.empty()) {
            inside.SetEvent();
            release.Wait(INFINITE);
        }
    };
    HMIDIIN in = nullptr;
    HostBuffer buffer(16);
    ASSERT_EQ(input.Open(0, &in), MMSYSERR_NOERROR);
    ASSERT_EQ(AddBuffer(in, buffer), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);
    bus.SendToHost(id, 0, SysEx(5));
    // The callback has recorded the event and is now parked on `release`.
    ASSERT_EQ(inside.Wait(10000), WAIT_OBJECT_0);

    std::atomic<bool> closed{false};
    std::size_t eventsWhenClosed = 0;
    // The closer records the event count right after its close returns. That count is the one
    // later sends must not change.
    std::thread closer([&] {
        EXPECT_EQ(midiInReset(in), MMSYSERR_NOERROR);
        EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
        eventsWhenClosed = input.Events().size();
        closed = true;
    });
    // Checked while the callback is still parked, so if the close had not waited, `closed` would
    // already be true here.
    EXPECT_FALSE(closed.load()) << "the close must wait for the running callback";
    release.SetEvent();
    closer.join();

    // Sent after the close. It produces no callback, so the event count stays at what it was when
    // the close returned.
    bus.SendToHost(id, 0, SysEx(6));
    const auto events = input.Events();
    EXPECT_EQ(events.size(), eventsWhenClosed);
    EXPECT_EQ(events.back().message, static_cast<UINT>(MIM_CLOSE));
    // The closed handle is no longer recognised.
    EXPECT_EQ(midiInStart(in), MMSYSERR_INVALHANDLE);
}

// The blocked recorder takes port 0 ("IN 1") and `input` takes port 1 ("IN 2"). Only the first
// one's callback waits.
TEST_F(VirtualBusTest, ABlockedCallbackHoldsUpOnlyItsOwnHandle) {
    const int id = bus.AttachDevice({"IN 1", "IN 2"}, {"OUT"}, device.Receiver());
    CEvent release(FALSE, TRUE);
    CInputRecorder blocked;
    // Waits on `release` in the first data callback. WaitForLongData still returns, because Record
    // notifies before it calls onEvent.
    blocked.onEvent = [&](HMIDIIN, const InputEvent& event) {
        if (event.message == MIM_LONGDATA && !event.bytes.empty()) {
            release.Wait(INFINITE);
        }
    };
    HMIDIIN blockedIn = nullptr;
    HMIDIIN freeIn = nullptr;
    HMIDIOUT out = nullptr;
    HostBuffer blockedBuffer(16);
    HostBuffer freeBuffer(16);
    ASSERT_EQ(blocked.Open(0, &blockedIn), MMSYSERR_NOERROR);
    ASSERT_EQ(input.Open(1, &freeIn), MMSYSERR_NOERROR);
    ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    ASSERT_EQ(AddBuffer(blockedIn, blockedBuffer), MMSYSERR_NOERROR);
    ASSERT_EQ(AddBuffer(freeIn, freeBuffer), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInStart(blockedIn), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInStart(freeIn), MMSYSERR_NOERROR);

    EXPECT_TRUE(bus.SendToHost(id, 0, SysEx(4)));
    ASSERT_TRUE(blocked.WaitForLongData(1));
    // While that callback waits, the other port, the output and SendToHost carry on.
    EXPECT_TRUE(bus.SendToHost(id, 1, SysEx(5)));
    EXPECT_TRUE(input.WaitForLongData(1));
    EXPECT_EQ(SendAndWait(out, SysEx(6)), MMSYSERR_NOERROR);
    EXPECT_TRUE(device.WaitForMessages(1));

    // Released before the reset and close of the blocked handle, which would otherwise wait for
    // the parked callback, as the previous test shows.
    release.SetEvent();
    EXPECT_EQ(midiInReset(blockedIn), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInClose(blockedIn), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInReset(freeIn), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInClose(freeIn), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
}

TEST_F(VirtualBusTest, TheCallbackMayReAddResetAndCloseFromInside) {
    // The way the updater's input port works: give the buffer back from the callback; here it
    // also resets and closes the port from the callback after the third message.
    const int id = AttachRecordedDevice();
    HostBuffer buffer(16);
    // The value closeResult starts at, so the polling loop can tell that no close has run yet.
    constexpr MMRESULT kNotClosed = 0xFFFF;
    std::atomic<int> messages{0};
    std::atomic<MMRESULT> closeResult{kNotClosed};
    // For the first two data events the callback hands the buffer back. The third resets and
    // closes the handle on the driver thread. The three messages go out back to back, so the
    // second and third wait until the buffer is re-added.
    input.onEvent = [&](HMIDIIN handle, const InputEvent& event) {
        if (event.message != MIM_LONGDATA || event.bytes.empty()) {
            return;
        }
        if (++messages < 3) {
            AddBuffer(handle, buffer);
            return;
        }
        // The reset's result is not checked. Only the close's result is carried back to the test
        // thread through the atomic.
        midiInReset(handle);
        closeResult = midiInClose(handle);
    };
    HMIDIIN in = nullptr;
    ASSERT_EQ(input.Open(0, &in), MMSYSERR_NOERROR);
    ASSERT_EQ(AddBuffer(in, buffer), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);
    for (std::uint8_t i = 0; i < 3; ++i) {
        bus.SendToHost(id, 0, SysEx(4, i));
    }
    ASSERT_TRUE(input.WaitForLongData(3));
    const auto deadline = steady_clock::now() + kPatience;
    // WaitForLongData(3) returns as soon as the third event is recorded, which is before onEvent
    // runs the close. So the close result is polled for separately.
    while (closeResult.load() == kNotClosed && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_EQ(closeResult.load(), MMSYSERR_NOERROR);
    // MIM_CLOSE came before the close returned, and nothing after it.
    EXPECT_EQ(input.Events().back().message, static_cast<UINT>(MIM_CLOSE));
    // Once the only input handle on the port is closed, SendToHost returns false.
    EXPECT_FALSE(bus.SendToHost(id, 0, SysEx(4)));
    EXPECT_THAT(BytesOf(input.LongData()),
                ::testing::ElementsAre(SysEx(4, 0), SysEx(4, 1), SysEx(4, 2)));
    // A handle closed from inside its callback is gone, so closing it again is refused.
    EXPECT_EQ(midiInClose(in), MMSYSERR_INVALHANDLE);
}

TEST_F(VirtualBusTest, PendingSendsKeepTheHandleOpenUntilResetMarksThemDone) {
    AttachRecordedDevice();
    // With this fault set, a long message is accepted but never completes, so the header stays
    // queued until something resets it.
    MidiFaults().SetOutputNeverCompletes(true);
    HMIDIOUT out = nullptr;
    ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    Bytes message = SysEx(8);
    MIDIHDR header = HeaderFor(message);
    ASSERT_EQ(midiOutPrepareHeader(out, &header, sizeof header), MMSYSERR_NOERROR);
    ASSERT_EQ(midiOutLongMsg(out, &header, sizeof header), MMSYSERR_NOERROR);

    // While the send is pending, the header is not done, and it cannot be sent again or
    // unprepared. The handle cannot be closed either.
    EXPECT_EQ(MidiHeaderFlags(&header) & MHDR_DONE, 0u);
    EXPECT_EQ(midiOutLongMsg(out, &header, sizeof header), MIDIERR_STILLPLAYING);
    EXPECT_EQ(midiOutUnprepareHeader(out, &header, sizeof header), MIDIERR_STILLPLAYING);
    EXPECT_EQ(midiOutClose(out), MIDIERR_STILLPLAYING);

    // The earlier refused close left the handle usable. Reset marks the pending header done
    // without delivering it.
    ASSERT_EQ(midiOutReset(out), MMSYSERR_NOERROR);  // the handle is still alive
    EXPECT_NE(MidiHeaderFlags(&header) & MHDR_DONE, 0u);
    EXPECT_EQ(midiOutUnprepareHeader(out, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
    EXPECT_TRUE(device.Received().empty()) << "a message that was reset never goes out";
}

TEST_F(VirtualBusTest, LongMessageReturnsAtOnceAndResetDropsWhatIsStillOnTheWire) {
    // At a scale of 0.01, program milliseconds pass a hundred times faster, so the first send
    // finishes in about 8 ms of real time.
    SetTimeScaleForTest(0.01);
    // Ten bytes a second: 8 bytes take 800 ms (8 ms real) on the wire.
    AttachRecordedDevice({10.0, 0.0});
    HMIDIOUT out = nullptr;
    ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    ASSERT_EQ(SendAndWait(out, SysEx(8, 1)), MMSYSERR_NOERROR);

    SetTimeScaleForTest(1.0);  // the next one needs 800 ms: long enough to be caught
    Bytes message = SysEx(8, 2);
    MIDIHDR header{};
    header.lpData = reinterpret_cast<LPSTR>(message.data());
    header.dwBufferLength = static_cast<DWORD>(message.size());
    ASSERT_EQ(midiOutPrepareHeader(out, &header, sizeof header), MMSYSERR_NOERROR);
    ASSERT_EQ(midiOutLongMsg(out, &header, sizeof header), MMSYSERR_NOERROR);
    // midiOutLongMsg queues the bytes and returns. Done is set only after the 800 ms wire time,
    // which gives the reset below room to act.
    EXPECT_EQ(MidiHeaderFlags(&header) & MHDR_DONE, 0u) << "the call returns before the wire";
    // The reset cuts off the second message while it is still on the wire, so the device receives
    // the first message only.
    ASSERT_EQ(midiOutReset(out), MMSYSERR_NOERROR);
    EXPECT_NE(MidiHeaderFlags(&header) & MHDR_DONE, 0u);
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);

    ASSERT_TRUE(device.WaitForMessages(1));
    EXPECT_THAT(device.Received(), ::testing::ElementsAre(std::make_pair(0, SysEx(8, 1))));
}

using OutCall = std::function<MMRESULT(HMIDIOUT)>;
using InCall = std::function<MMRESULT(HMIDIIN)>;

// Each call is made on a closed handle, on a handle value no open call produced, and on null. All
// of them are refused with MMSYSERR_INVALHANDLE, with no delivery, no callback, and no change to
// the header.
TEST_F(VirtualBusTest, ClosedAndUnknownHandlesAreRefusedHarmlessly) {
    AttachRecordedDevice();
    HMIDIOUT closedOut = nullptr;
    HMIDIIN closedIn = nullptr;
    ASSERT_EQ(midiOutOpen(&closedOut, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    ASSERT_EQ(input.Open(0, &closedIn), MMSYSERR_NOERROR);
    ASSERT_EQ(midiOutClose(closedOut), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInClose(closedIn), MMSYSERR_NOERROR);
    const std::size_t eventsAfterClose = input.Events().size();

    Bytes message = SysEx(4);
    HostBuffer buffer(16);
    MIDIHDR header{};
    header.lpData = reinterpret_cast<LPSTR>(message.data());
    header.dwBufferLength = static_cast<DWORD>(message.size());
    // The header is marked prepared by hand, never through a prepare call. Any change the refused
    // calls made to dwFlags would show in the final check.
    header.dwFlags = MHDR_PREPARED;

    const std::vector<std::pair<const char*, OutCall>> outCalls = {
        {"close", [](HMIDIOUT h) { return midiOutClose(h); }},
        {"prepare", [&](HMIDIOUT h) { return midiOutPrepareHeader(h, &header, sizeof header); }},
        {"unprepare",
         [&](HMIDIOUT h) { return midiOutUnprepareHeader(h, &header, sizeof header); }},
        {"long message", [&](HMIDIOUT h) { return midiOutLongMsg(h, &header, sizeof header); }},
        {"reset", [](HMIDIOUT h) { return midiOutReset(h); }},
    };
    const std::vector<std::pair<const char*, InCall>> inCalls = {
        {"close", [](HMIDIIN h) { return midiInClose(h); }},
        {"prepare",
         [&](HMIDIIN h) { return midiInPrepareHeader(h, &buffer.header, sizeof(MIDIHDR)); }},
        {"unprepare",
         [&](HMIDIIN h) { return midiInUnprepareHeader(h, &buffer.header, sizeof(MIDIHDR)); }},
        {"add buffer",
         [&](HMIDIIN h) { return midiInAddBuffer(h, &buffer.header, sizeof(MIDIHDR)); }},
        {"start", [](HMIDIIN h) { return midiInStart(h); }},
        {"stop", [](HMIDIIN h) { return midiInStop(h); }},
        {"reset", [](HMIDIIN h) { return midiInReset(h); }},
    };
    // Made from a fixed integer and never returned by an open call, so the bus cannot know it.
    const auto unknownOut = reinterpret_cast<HMIDIOUT>(std::uintptr_t{0xBAD0});
    const auto unknownIn = reinterpret_cast<HMIDIIN>(std::uintptr_t{0xBAD0});
    for (const auto& [name, call] : outCalls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(closedOut), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(call(unknownOut), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(call(nullptr), MMSYSERR_INVALHANDLE);
    }
    for (const auto& [name, call] : inCalls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(closedIn), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(call(unknownIn), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(call(nullptr), MMSYSERR_INVALHANDLE);
    }
    EXPECT_TRUE(device.Received().empty());
    EXPECT_EQ(input.Events().size(), eventsAfterClose);
    EXPECT_EQ(header.dwFlags, static_cast<DWORD>(MHDR_PREPARED)) << "the header was not touched";
}

TEST_F(VirtualBusTest, APortWhoseDeviceLeftCarriesNothingMore) {
    // Real time, so the 800 ms transfer is still in flight when the device is detached.
    SetTimeScaleForTest(1.0);
    const int id = AttachRecordedDevice({10.0, 0.0});  // 8 bytes: 800 ms on the wire
    HMIDIOUT out = nullptr;
    HMIDIIN in = nullptr;
    HostBuffer buffer(16);
    ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    ASSERT_EQ(input.Open(0, &in), MMSYSERR_NOERROR);
    ASSERT_EQ(AddBuffer(in, buffer), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);

    Bytes message = SysEx(8);
    MIDIHDR header{};
    header.lpData = reinterpret_cast<LPSTR>(message.data());
    header.dwBufferLength = static_cast<DWORD>(message.size());
    ASSERT_EQ(midiOutPrepareHeader(out, &header, sizeof header), MMSYSERR_NOERROR);
    ASSERT_EQ(midiOutLongMsg(out, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_TRUE(bus.SendToHost(id, 0, SysEx(8)));

    // Detaching while both directions have traffic on the wire.
    ASSERT_TRUE(bus.DetachDevice(id));
    // The detach completes the pending send, so a host polling for MHDR_DONE, like WaitForDone,
    // does not wait for ever.
    EXPECT_NE(MidiHeaderFlags(&header) & MHDR_DONE, 0u) << "a sender must not wait for ever";
    // Sends and starts on ports whose device has gone report MMSYSERR_NODRIVER. The host can still
    // stop, reset, unprepare and close them.
    EXPECT_EQ(midiOutLongMsg(out, &header, sizeof header), MMSYSERR_NODRIVER);
    EXPECT_FALSE(bus.SendToHost(id, 0, SysEx(4)));
    EXPECT_EQ(midiInStart(in), MMSYSERR_NODRIVER);

    // The host can still take its port apart.
    EXPECT_EQ(midiOutUnprepareHeader(out, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInStop(in), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInReset(in), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInUnprepareHeader(in, &buffer.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
    // Neither message in flight got through. Any long data the host saw is only the queued buffer
    // handed back empty.
    EXPECT_TRUE(device.Received().empty());
    for (const InputEvent& event : input.LongData()) {
        EXPECT_TRUE(event.bytes.empty());
    }
}

TEST_F(VirtualBusTest, ADeviceMayUnplugItselfFromItsReceiver) {
    const int id = bus.AttachDevice({"IN"}, {"OUT"});
    // The receiver detaches its own device from inside the delivery call.
    device.onMessage = [this, id](int, const Bytes&) { bus.DetachDevice(id); };
    bus.SetDeviceReceiver(id, device.Receiver());
    HMIDIOUT out = nullptr;
    ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    ASSERT_EQ(SendAndWait(out, SysEx(4)), MMSYSERR_NOERROR);
    ASSERT_TRUE(device.WaitForMessages(1));
    const auto deadline = steady_clock::now() + kPatience;
    // The detach can finish after the receiver returns, so the loop polls until no output remains.
    while (midiOutGetNumDevs() != 0 && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_EQ(midiOutGetNumDevs(), 0u);
    // The first send returned NOERROR. After the device has gone, the same handle reports
    // MMSYSERR_NODRIVER, yet it can still be closed.
    EXPECT_EQ(SendAndWait(out, SysEx(4)), MMSYSERR_NODRIVER);
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
}

// Everything a hooked call needs, so that each call of the table can be repeated.
struct HookContext {
    HMIDIOUT out = nullptr;
    HMIDIIN in = nullptr;
    // The spare handles are opened on demand by the close cases and cleared only when a close
    // succeeds. A close that fails leaves its handle open, so the next run closes that same one.
    HMIDIOUT spareOut = nullptr;
    HMIDIIN spareIn = nullptr;
    CInputRecorder* recorder = nullptr;
    // Holds the SysEx(8) copied in by the test, so the long-message case sends a well-formed
    // message.
    HostBuffer outBuffer{8};
    HostBuffer inBuffer{16};
};

// `call` is the MidiFaults counter that `run` is expected to move by one per run. Other calls that
// `run` makes along the way are counted under their own entries.
struct HookCase {
    MidiCall call;
    std::function<MMRESULT(HookContext&)> run;  // calls `call` exactly once
};

// For each call the hook fails the next two with MMSYSERR_NOMEM, then the third passes through.
// The count grows by three, so failed calls are counted too. The table order matters: each header
// case leaves the header in the state the following case expects.
TEST_F(VirtualBusTest, HookedCallsFailAsToldAndEveryCallIsCounted) {
    bus.AttachDevice({"IN", "SPARE IN"}, {"OUT", "SPARE OUT"}, device.Receiver());
    HookContext c;
    c.recorder = &input;
    ASSERT_EQ(midiOutOpen(&c.out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    ASSERT_EQ(input.Open(0, &c.in), MMSYSERR_NOERROR);
    const Bytes message = SysEx(8);
    std::copy(message.begin(), message.end(), c.outBuffer.data.begin());

    const std::vector<HookCase> cases = {
        {MidiCall::OutGetDevCaps,
         [](HookContext&) {
             MIDIOUTCAPSA caps{};
             return midiOutGetDevCapsA(0, &caps, sizeof caps);
         }},
        {MidiCall::OutOpen,
         [](HookContext&) {
             HMIDIOUT h = nullptr;
             // Opens index 1, "SPARE OUT", so that c.out on index 0 stays open. The close on
             // success lets the next run open the port again.
             MMRESULT r = midiOutOpen(&h, 1, 0, 0, CALLBACK_NULL);
             if (r == MMSYSERR_NOERROR) {
                 midiOutClose(h);
             }
             return r;
         }},
        {MidiCall::OutClose,
         [](HookContext& k) {
             // The first run opens the spare handle. The first two closes fail and leave it open,
             // so the second run reuses it and the third run closes it.
             if (k.spareOut == nullptr) {
                 midiOutOpen(&k.spareOut, 1, 0, 0, CALLBACK_NULL);
             }
             MMRESULT r = midiOutClose(k.spareOut);
             if (r == MMSYSERR_NOERROR) {
                 k.spareOut = nullptr;
             }
             return r;
         }},
        {MidiCall::OutPrepareHeader,
         [](HookContext& k) {
             // The third run leaves the header prepared, which the unprepare case that follows
             // relies on.
             return midiOutPrepareHeader(k.out, &k.outBuffer.header, sizeof(MIDIHDR));
         }},
        {MidiCall::OutUnprepareHeader,
         [](HookContext& k) {
             return midiOutUnprepareHeader(k.out, &k.outBuffer.header, sizeof(MIDIHDR));
         }},
        {MidiCall::OutLongMsg,
         [](HookContext& k) {
             // Prepares first, with the result ignored, so the long message has a prepared header
             // even after the unprepare case.
             midiOutPrepareHeader(k.out, &k.outBuffer.header, sizeof(MIDIHDR));
             MMRESULT r = midiOutLongMsg(k.out, &k.outBuffer.header, sizeof(MIDIHDR));
             if (r == MMSYSERR_NOERROR) {
                 // After a successful send, waits until the header is done, so it is no longer
                 // queued when later cases use the port.
                 WaitForDone(k.outBuffer.header);
             }
             return r;
         }},
        {MidiCall::OutReset, [](HookContext& k) { return midiOutReset(k.out); }},
        {MidiCall::InGetDevCaps,
         [](HookContext&) {
             MIDIINCAPSA caps{};
             return midiInGetDevCapsA(1, &caps, sizeof caps);
         }},
        {MidiCall::InOpen,
         [](HookContext& k) {
             // Opens "SPARE IN" at index 1 through the recorder, so c.in on index 0 stays open.
             HMIDIIN h = nullptr;
             MMRESULT r = k.recorder->Open(1, &h);
             if (r == MMSYSERR_NOERROR) {
                 midiInClose(h);
             }
             return r;
         }},
        {MidiCall::InClose,
         [](HookContext& k) {
             if (k.spareIn == nullptr) {
                 k.recorder->Open(1, &k.spareIn);
             }
             MMRESULT r = midiInClose(k.spareIn);
             if (r == MMSYSERR_NOERROR) {
                 k.spareIn = nullptr;
             }
             return r;
         }},
        {MidiCall::InPrepareHeader,
         [](HookContext& k) {
             return midiInPrepareHeader(k.in, &k.inBuffer.header, sizeof(MIDIHDR));
         }},
        {MidiCall::InUnprepareHeader,
         [](HookContext& k) {
             return midiInUnprepareHeader(k.in, &k.inBuffer.header, sizeof(MIDIHDR));
         }},
        {MidiCall::InAddBuffer,
         [](HookContext& k) {
             // Prepare and reset here are counted under their own calls, not under InAddBuffer.
             midiInPrepareHeader(k.in, &k.inBuffer.header, sizeof(MIDIHDR));
             MMRESULT r = midiInAddBuffer(k.in, &k.inBuffer.header, sizeof(MIDIHDR));
             // Hands the buffer back straight away, so the next run can add it again and no buffer
             // stays queued on c.in.
             midiInReset(k.in);
             return r;
         }},
        {MidiCall::InStart, [](HookContext& k) { return midiInStart(k.in); }},
        {MidiCall::InStop, [](HookContext& k) { return midiInStop(k.in); }},
        {MidiCall::InReset, [](HookContext& k) { return midiInReset(k.in); }},
    };
    for (const HookCase& hook : cases) {
        SCOPED_TRACE(static_cast<int>(hook.call));
        // Read before the hook is set, so counts from earlier cases and from helper calls do not
        // matter.
        const int before = MidiFaults().CallCount(hook.call);
        MidiFaults().FailNextCalls(hook.call, 2, MMSYSERR_NOMEM);
        EXPECT_EQ(hook.run(c), MMSYSERR_NOMEM);
        EXPECT_EQ(hook.run(c), MMSYSERR_NOMEM);
        EXPECT_EQ(hook.run(c), MMSYSERR_NOERROR);
        EXPECT_EQ(MidiFaults().CallCount(hook.call), before + 3);
    }
    // midiInGetNumDevs returns a count rather than an MMRESULT, so it is outside the table. Here
    // it is only checked to be counted.
    const int enumerations = MidiFaults().CallCount(MidiCall::InGetNumDevs);
    midiInGetNumDevs();
    EXPECT_EQ(MidiFaults().CallCount(MidiCall::InGetNumDevs), enumerations + 1);

    // The reset comes before the close, so a queued buffer cannot make the close return
    // MIDIERR_STILLPLAYING.
    midiInReset(c.in);
    midiInClose(c.in);
    midiOutClose(c.out);
}

// Each hooked failure is expected to leave the bus exactly as it was before the call.
TEST_F(VirtualBusTest, AHookedFailureHasNoEffect) {
    AttachRecordedDevice();
    HMIDIOUT out = nullptr;
    HMIDIIN in = nullptr;
    HostBuffer buffer(16);
    ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    ASSERT_EQ(input.Open(0, &in), MMSYSERR_NOERROR);
    ASSERT_EQ(AddBuffer(in, buffer), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);

    MidiFaults().FailNextCalls(MidiCall::OutLongMsg, 1, MMSYSERR_ERROR);
    MidiFaults().FailNextCalls(MidiCall::InReset, 1, MMSYSERR_ERROR);
    MidiFaults().FailNextCalls(MidiCall::InClose, 1, MMSYSERR_ERROR);
    MidiFaults().FailNextCalls(MidiCall::OutOpen, 1, MMSYSERR_ALLOCATED);

    // The long message fails inside SendAndWait, which returns straight away. SysEx(5, 1) never
    // reaches the device.
    EXPECT_EQ(SendAndWait(out, SysEx(5, 1)), MMSYSERR_ERROR);
    EXPECT_EQ(midiInReset(in), MMSYSERR_ERROR);
    // The failed reset returned nothing, so the buffer is still queued.
    EXPECT_EQ(midiInUnprepareHeader(in, &buffer.header, sizeof(MIDIHDR)), MIDIERR_STILLPLAYING);
    EXPECT_EQ(midiInReset(in), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInClose(in), MMSYSERR_ERROR);
    // Start succeeds, which shows the handle is still registered after the failed close.
    EXPECT_EQ(midiInStart(in), MMSYSERR_NOERROR) << "the handle survived the failed close";
    HMIDIOUT unopened = nullptr;
    // Port 0 is closed first, so the MMSYSERR_ALLOCATED that follows comes only from the hook.
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutOpen(&unopened, 0, 0, 0, CALLBACK_NULL), MMSYSERR_ALLOCATED);
    // A failed open leaves the handle null, and the port stays free for the real open after it.
    EXPECT_EQ(unopened, nullptr);
    EXPECT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    EXPECT_EQ(SendAndWait(out, SysEx(5, 2)), MMSYSERR_NOERROR);

    ASSERT_TRUE(device.WaitForMessages(1));
    EXPECT_THAT(device.Received(), ::testing::ElementsAre(std::make_pair(0, SysEx(5, 2))));
    EXPECT_EQ(midiInReset(in), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
}

TEST_F(VirtualBusTest, LinkTimingDelaysCompletionAndDeliveryInBothDirections) {
    // At a scale of 0.05, program milliseconds become real time at one-twentieth, so 100 ms of
    // program time is 5 ms real.
    constexpr double kScale = 0.05;
    SetTimeScaleForTest(kScale);
    // 100 bytes at 1000 B/s take 100 ms on the wire; then 200 ms of latency.
    const int id = AttachRecordedDevice({1000.0, 200.0});
    // Program milliseconds in real time, worked out here rather than by the bus's own helper.
    auto scaled = [](double ms) {
        return std::chrono::duration_cast<steady_clock::duration>(
            std::chrono::duration<double, std::milli>(ms * kScale));
    };
    HMIDIOUT out = nullptr;
    HMIDIIN in = nullptr;
    std::deque<HostBuffer> buffers = MakeBuffers(3, 256);
    ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    ASSERT_EQ(input.Open(0, &in), MMSYSERR_NOERROR);
    for (HostBuffer& buffer : buffers) {
        ASSERT_EQ(AddBuffer(in, buffer), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);

    // Host to device: done after the wire time plus the extra completion delay; the device
    // has it after the wire time plus the latency.
    MidiFaults().SetExtraCompletionDelayMs(400);
    // The 100-byte send takes 100 ms on the wire plus the 400 ms extra delay before it is done, so
    // 25 ms real. The device gets it after 100 + 200 = 300 ms, so 15 ms real.
    auto start = steady_clock::now();
    ASSERT_EQ(SendAndWait(out, SysEx(100)), MMSYSERR_NOERROR);
    const auto done = steady_clock::now();
    ASSERT_TRUE(device.WaitForMessages(1));
    // Only lower bounds are checked, because thread scheduling can only add time.
    EXPECT_GE(done - start, scaled(100 + 400));
    EXPECT_GE(device.Times()[0] - start, scaled(100 + 200));

    // Device to host: back-to-back messages share the wire; one the device holds back for
    // 1000 ms comes after one sent later without delay.
    start = steady_clock::now();
    // The fourth argument holds this message back 1000 ms. The two sent after it go first and
    // share the wire: the first of them arrives at 100 + 200 = 300 ms, the next at 200 + 200 = 400
    // ms, and the held one at 1000 + 100 + 200 = 1300 ms. In real time that is 15, 20 and 65 ms.
    EXPECT_TRUE(bus.SendToHost(id, 0, SysEx(100, 1), 1000));
    EXPECT_TRUE(bus.SendToHost(id, 0, SysEx(100, 2)));
    EXPECT_TRUE(bus.SendToHost(id, 0, SysEx(100, 3)));
    ASSERT_TRUE(input.WaitForLongData(3));
    const auto arrivals = input.LongData();
    EXPECT_THAT(BytesOf(arrivals),
                ::testing::ElementsAre(SysEx(100, 2), SysEx(100, 3), SysEx(100, 1)));
    EXPECT_GE(arrivals[0].at - start, scaled(100 + 200));
    EXPECT_GE(arrivals[1].at - start, scaled(2 * 100 + 200));
    // With the extra completion delay still set, these deliveries to the host are expected at the
    // times the link gives, so that delay applies to host sends only.
    EXPECT_GE(arrivals[2].at - start, scaled(1000 + 100 + 200));

    EXPECT_EQ(midiInReset(in), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
}

// Over a link that takes no time the device takes a message on the host's sending thread,
// before the send returns; over one that takes time, on the bus's own thread, later.
TEST_F(VirtualBusTest, ALinkThatTakesNoTimeHandsTheMessageOverOnTheSendersThread) {
    // `onSender` says whether the device's receiver is expected to run on the thread that called
    // midiOutLongMsg.
    struct Case {
        const char* name;
        MidiLinkTiming timing;
        bool onSender;
    };
    const Case cases[] = {
        {"no time", {}, true},
        {"latency only", {0.0, 5.0}, false},
        {"wire time only", {1000.0, 0.0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::pair<Bytes, std::thread::id>> taken;  // by the device, on which thread
        // A device attached for each case and detached at its end, so port 0 is always this case's
        // device.
        const int id = bus.AttachDevice(
            {"DEV"}, {"DEV"},
            [&](int, Bytes message) {
                {
                    std::lock_guard<std::mutex> held(lock);
                    taken.emplace_back(std::move(message), std::this_thread::get_id());
                }
                changed.notify_all();
            },
            c.timing);
        HMIDIOUT out = nullptr;
        ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
        Bytes message = SysEx(40);
        MIDIHDR header = HeaderFor(message);
        ASSERT_EQ(midiOutPrepareHeader(out, &header, sizeof header), MMSYSERR_NOERROR);
        ASSERT_EQ(midiOutLongMsg(out, &header, sizeof header), MMSYSERR_NOERROR);
        // Checked before any wait. With a link that takes no time, the receiver has already run
        // inside midiOutLongMsg.
        if (c.onSender) {
            std::lock_guard<std::mutex> held(lock);
            EXPECT_EQ(taken.size(), 1u) << "the device has it when the send returns";
        }
        ASSERT_TRUE(WaitForDone(header));
        {
            std::unique_lock<std::mutex> held(lock);
            ASSERT_TRUE(changed.wait_for(held, kPatience, [&] { return !taken.empty(); }));
            EXPECT_EQ(taken.size(), 1u);
            EXPECT_EQ(taken[0].first, message);
            // Compares the thread that ran the receiver with this one. They are the same only for
            // the link that takes no time.
            EXPECT_EQ(taken[0].second == std::this_thread::get_id(), c.onSender);
        }
        EXPECT_EQ(midiOutUnprepareHeader(out, &header, sizeof header), MMSYSERR_NOERROR);
        EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
        EXPECT_TRUE(bus.DetachDevice(id));
    }
}

// While the device takes one message on a sender's thread, the next, sent from another
// thread, waits for it: the device gets the port's messages one at a time and in order.
TEST_F(VirtualBusTest, AMessageSentMeanwhileWaitsForTheOneTheDeviceIsTaking) {
    // The receiver parks on the first message while holding `lock`, through the condition
    // variable, which releases the lock while it waits so the test thread can set `release`.
    // `inside` counts receivers running at once and `mostInside` keeps the highest count seen.
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    int inside = 0;
    int mostInside = 0;
    int finished = 0;
    device.onMessage = [&](int, const Bytes& message) {
        std::unique_lock<std::mutex> held(lock);
        mostInside = std::max(mostInside, ++inside);
        changed.notify_all();
        if (message == SysEx(8, 1)) {
            // Only the first message parks. The second one goes straight through once it is
            // delivered.
            changed.wait_for(held, kPatience, [&] { return release; });
        }
        --inside;
        ++finished;
        changed.notify_all();
    };
    AttachRecordedDevice();
    HMIDIOUT out = nullptr;
    ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    // With no link timing, delivery runs on the sending thread, so this send stays inside the
    // parked receiver until it is released. That is why the thread is joined only after the
    // release.
    std::thread first([&] { EXPECT_EQ(SendAndWait(out, SysEx(8, 1)), MMSYSERR_NOERROR); });
    ASSERT_TRUE(device.WaitForMessages(1));
    std::thread second([&] { EXPECT_EQ(SendAndWait(out, SysEx(8, 2)), MMSYSERR_NOERROR); });
    // The second send returns while the first is still with the device; its message waits.
    second.join();
    // The pause gives a wrongly delivered second message time to show up before the count is
    // checked.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(device.Received().size(), 1u) << "delivered while the device took the first";
    {
        std::lock_guard<std::mutex> held(lock);
        release = true;
    }
    changed.notify_all();
    // The first send can only finish once the receiver has returned.
    first.join();
    ASSERT_TRUE(device.WaitForMessages(2));
    const auto received = device.Received();
    EXPECT_EQ(received[0].second, SysEx(8, 1));
    EXPECT_EQ(received[1].second, SysEx(8, 2));
    std::unique_lock<std::mutex> held(lock);
    ASSERT_TRUE(changed.wait_for(held, kPatience, [&] { return finished == 2; }));
    // The receiver never ran twice at once, and the messages arrived in the order they were sent.
    EXPECT_EQ(mostInside, 1);
    held.unlock();
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
}

// Each of the 300 messages is reversed by the device and sent back to the host, which has one
// buffer and hands it back from the callback each time. Every reply therefore waits for the
// buffer, until the callback has handed it back.
TEST_F(VirtualBusTest, ManyRoundTripsWithTheBufferGivenBackFromTheCallback) {
    constexpr int kMessages = 300;
    const int id = bus.AttachDevice({"DEV"}, {"DEV"});
    // Reverses only the bytes between F0 and F7, so the reply is still a framed SysEx of the same
    // length.
    bus.SetDeviceReceiver(id, [this, id](int, Bytes message) {
        std::reverse(message.begin() + 1, message.end() - 1);
        bus.SendToHost(id, 0, std::move(message));
    });
    HostBuffer buffer(64);
    input.onEvent = [&buffer](HMIDIIN handle, const InputEvent& event) {
        if (event.message == MIM_LONGDATA && !event.bytes.empty()) {
            AddBuffer(handle, buffer);
        }
    };
    HMIDIOUT out = nullptr;
    HMIDIIN in = nullptr;
    ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    ASSERT_EQ(input.Open(0, &in), MMSYSERR_NOERROR);
    ASSERT_EQ(AddBuffer(in, buffer), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);

    // Two threads send at once, as the worker and the receive thread of the updater do.
    auto sender = [out](std::uint8_t first) {
        for (int i = 0; i < kMessages / 2; ++i) {
            EXPECT_EQ(SendAndWait(out, SysEx(12, static_cast<std::uint8_t>(first + i))),
                      MMSYSERR_NOERROR);
        }
    };
    // Seeds 0.. and 64.. keep the two threads' messages apart, and SysEx masks each data byte to 7
    // bits anyway.
    std::thread other(sender, 0);
    sender(64);
    other.join();
    ASSERT_TRUE(input.WaitForLongData(kMessages));
    EXPECT_EQ(input.LongData().size(), static_cast<std::size_t>(kMessages));
    // This holds only because SetUp reset the counters, so the count covers this test's 300 sends
    // alone.
    EXPECT_EQ(MidiFaults().CallCount(MidiCall::OutLongMsg), kMessages);
    // The last callback gives the buffer back once more; let it, before taking the port down.
    const auto deadline = steady_clock::now() + kPatience;
    // The last callback re-adds the buffer after its event is recorded, so the loop waits for
    // MHDR_INQUEUE before stopping. Otherwise that re-add could race with the stop, the reset and
    // the unprepare.
    while ((MidiHeaderFlags(&buffer.header) & MHDR_INQUEUE) == 0 &&
           steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(1));
    }

    EXPECT_EQ(midiInStop(in), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInReset(in), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInUnprepareHeader(in, &buffer.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
}

#ifdef __linux__
// On Linux, /proc/self/task has one entry per thread of the process.
std::size_t ThreadsOfThisProcess() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// A joined thread may stay listed for a moment while the kernel lets it go.
std::size_t ThreadsSettledAt(std::size_t expected) {
    // Returns the last count seen, so an EXPECT that fails shows the actual number rather than
    // just false.
    const auto deadline = steady_clock::now() + kPatience;
    std::size_t count = ThreadsOfThisProcess();
    while (count != expected && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(1));
        count = ThreadsOfThisProcess();
    }
    return count;
}

TEST_F(VirtualBusTest, NoDriverThreadOutlivesItsHandle) {
    // A sanitizer's runtime starts a thread of its own with the first one the program starts:
    // let that happen before taking the baseline.
    std::thread([] {}).join();
    const std::size_t baseline = ThreadsOfThisProcess();
    const int id = bus.AttachDevice({"A", "B"}, {"A", "B"}, device.Receiver());
    std::vector<HMIDIOUT> outs(2);
    std::vector<HMIDIIN> ins(2);
    for (UINT i = 0; i < 2; ++i) {
        ASSERT_EQ(midiOutOpen(&outs[i], i, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
        ASSERT_EQ(input.Open(i, &ins[i]), MMSYSERR_NOERROR);
    }
    // Four open handles add four threads, which the test takes as one driver thread for each
    // handle.
    EXPECT_EQ(ThreadsOfThisProcess(), baseline + 4);
    bus.DetachDevice(id);
    for (UINT i = 0; i < 2; ++i) {
        EXPECT_EQ(midiOutClose(outs[i]), MMSYSERR_NOERROR);
        EXPECT_EQ(midiInClose(ins[i]), MMSYSERR_NOERROR);
    }
    // Detaching first and closing afterwards still ends every handle's thread.
    EXPECT_EQ(ThreadsSettledAt(baseline), baseline);

    // Handles left open are closed by the reset, and their threads end with them.
    bus.AttachDevice({"C"}, {"C"});
    HMIDIOUT leftOpen = nullptr;
    ASSERT_EQ(midiOutOpen(&leftOpen, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    // Clear takes down the handle the test never closed, along with its thread and the attached
    // device, so no ports are left.
    bus.Clear();
    EXPECT_EQ(ThreadsSettledAt(baseline), baseline);
    EXPECT_EQ(midiOutGetNumDevs(), 0u);
}
#endif

}  // namespace

}  // namespace vkt3
