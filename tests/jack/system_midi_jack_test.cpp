// The port engine over the system MIDI transport on a real JACK server (started by
// with_jack.sh): a peer client with ports of its own plays the device.
#include <RtMidi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/midi/rtmidi/system_midi.h"

namespace vkt3 {

namespace {

using namespace std::chrono_literals;

// Waits are for a condition, so a long bound costs nothing when things go well; it is only
// reached when something is broken. A loaded machine can hold JACK's cycle up for seconds.
constexpr auto kPatience = 60s;

std::vector<std::uint8_t> SysEx(std::size_t length) {
    std::vector<std::uint8_t> message(length, 0x11);
    message.front() = 0xF0;
    message.back() = 0xF7;
    for (std::size_t i = 1; i + 1 < length; ++i) message[i] = static_cast<std::uint8_t>(i % 0x80);
    return message;
}

// What the host's input callback saw, in order.
struct InputEvents {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<UINT> messages;
    std::vector<std::vector<std::uint8_t>> buffers;  // bytes of each MIM_LONGDATA

    static void Callback(HMIDIIN /*handle*/, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                         DWORD_PTR /*param2*/) {
        auto* self = reinterpret_cast<InputEvents*>(instance);
        std::lock_guard<std::mutex> guard(self->lock);
        self->messages.push_back(message);
        if (message == MIM_LONGDATA) {
            const auto* header = reinterpret_cast<const MIDIHDR*>(param1);
            const auto* data = reinterpret_cast<const std::uint8_t*>(header->lpData);
            self->buffers.emplace_back(data, data + header->dwBytesRecorded);
        }
        self->changed.notify_all();
    }
    bool WaitForBuffers(std::size_t count) {
        std::unique_lock<std::mutex> held(lock);
        return changed.wait_for(held, kPatience, [&] { return buffers.size() >= count; });
    }
};

// The peer: one port each way, as a device would have.
struct Peer {
    // Made before the clients, whose threads use them.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::vector<std::uint8_t>> received;
    RtMidiOut toHost{RtMidi::UNIX_JACK, "Peer"};
    RtMidiIn fromHost{RtMidi::UNIX_JACK, "Peer"};

    Peer() {
        toHost.openVirtualPort("MIDI 1");
        fromHost.ignoreTypes(false, true, true);
        fromHost.setCallback(&Peer::OnMessage, this);
        fromHost.openVirtualPort("MIDI 1");
    }
    static void OnMessage(double /*delta*/, std::vector<unsigned char>* message, void* user) {
        auto* self = static_cast<Peer*>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        self->received.emplace_back(message->begin(), message->end());
        self->changed.notify_all();
    }
    bool WaitForMessages(std::size_t count) {
        std::unique_lock<std::mutex> held(lock);
        return changed.wait_for(held, kPatience, [&] { return received.size() >= count; });
    }
};

class SystemMidiJackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        driver = CreateSystemMidiDriver(SystemMidiApi::kJack, "vkt3-test", &why);
        ASSERT_NE(driver, nullptr) << why;
    }

    // The peer's port in one direction, by the name it is reported under.
    UINT PeerPort(bool input) {
        const UINT count = input ? driver->InGetNumDevs() : driver->OutGetNumDevs();
        for (UINT i = 0; i < count; ++i) {
            MIDIINCAPSA inCaps{};
            MIDIOUTCAPSA outCaps{};
            const std::string name =
                input && driver->InGetDevCaps(i, &inCaps, sizeof inCaps) == 0 ? inCaps.szPname
                : !input && driver->OutGetDevCaps(i, &outCaps, sizeof outCaps) == 0
                    ? outCaps.szPname
                    : "";
            if (name == "Peer") return i;
        }
        ADD_FAILURE() << "the peer's port is not listed";
        return 0;
    }

    std::unique_ptr<CMidiDriver> driver;
};

TEST_F(SystemMidiJackTest, PortsThatAppearAreCountedAndTheHostsOwnAreNot) {
    const UINT before = driver->InGetNumDevs();
    Peer peer;
    EXPECT_EQ(driver->InGetNumDevs(), before + 1);
    // Opening the peer's input gives the host a port of its own that the peer could read.
    HMIDIOUT out = nullptr;
    ASSERT_EQ(driver->OutOpen(&out, PeerPort(false), 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    EXPECT_EQ(driver->InGetNumDevs(), before + 1);
    EXPECT_EQ(driver->OutClose(out), MMSYSERR_NOERROR);
}

TEST_F(SystemMidiJackTest, LongMessagesGoWholeUpToTheLimitAndLongerOnesAreRefused) {
    Peer peer;
    HMIDIOUT out = nullptr;
    ASSERT_EQ(driver->OutOpen(&out, PeerPort(false), 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    std::vector<std::uint8_t> longest = SysEx(16379);
    std::vector<std::uint8_t> tooLong = SysEx(16380);
    MIDIHDR header{};
    header.lpData = reinterpret_cast<LPSTR>(tooLong.data());
    header.dwBufferLength = static_cast<DWORD>(tooLong.size());
    ASSERT_EQ(driver->OutPrepareHeader(out, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_EQ(driver->OutLongMsg(out, &header, sizeof header), MMSYSERR_INVALPARAM);

    header.lpData = reinterpret_cast<LPSTR>(longest.data());
    header.dwBufferLength = static_cast<DWORD>(longest.size());
    ASSERT_EQ(driver->OutLongMsg(out, &header, sizeof header), MMSYSERR_NOERROR);
    // JACK has the message once the call returns: the header is back at once.
    EXPECT_EQ(MidiHeaderFlags(&header) & (MHDR_DONE | MHDR_INQUEUE), MHDR_DONE);
    ASSERT_TRUE(peer.WaitForMessages(1));
    EXPECT_EQ(peer.received.front(), longest);
    EXPECT_EQ(driver->OutUnprepareHeader(out, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_EQ(driver->OutClose(out), MMSYSERR_NOERROR);
}

TEST_F(SystemMidiJackTest, ALongSysExFillsBufferAfterBufferAndResetHandsTheRestBack) {
    Peer peer;
    InputEvents events;
    HMIDIIN in = nullptr;
    ASSERT_EQ(
        driver->InOpen(&in, PeerPort(true), reinterpret_cast<DWORD_PTR>(&InputEvents::Callback),
                       reinterpret_cast<DWORD_PTR>(&events), CALLBACK_FUNCTION),
        MMSYSERR_NOERROR);
    std::vector<std::vector<char>> data(4, std::vector<char>(256));
    std::vector<MIDIHDR> headers(4);
    for (std::size_t i = 0; i < headers.size(); ++i) {
        headers[i].lpData = data[i].data();
        headers[i].dwBufferLength = 256;
        ASSERT_EQ(driver->InPrepareHeader(in, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(driver->InAddBuffer(in, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(driver->InStart(in), MMSYSERR_NOERROR);

    const std::vector<std::uint8_t> message = SysEx(600);
    peer.toHost.sendMessage(&message);
    ASSERT_TRUE(events.WaitForBuffers(3));
    {
        std::lock_guard<std::mutex> guard(events.lock);
        ASSERT_EQ(events.buffers.size(), 3u);
        EXPECT_EQ(events.buffers[0].size(), 256u);
        EXPECT_EQ(events.buffers[1].size(), 256u);
        std::vector<std::uint8_t> joined;
        for (const auto& buffer : events.buffers)
            joined.insert(joined.end(), buffer.begin(), buffer.end());
        EXPECT_EQ(joined, message);
    }

    // The fourth buffer comes back done and empty before the reset returns.
    ASSERT_EQ(driver->InReset(in), MMSYSERR_NOERROR);
    {
        std::lock_guard<std::mutex> guard(events.lock);
        ASSERT_EQ(events.buffers.size(), 4u);
        EXPECT_TRUE(events.buffers[3].empty());
        EXPECT_NE(MidiHeaderFlags(&headers[3]) & MHDR_DONE, 0u);
    }
    ASSERT_EQ(driver->InClose(in), MMSYSERR_NOERROR);
    std::lock_guard<std::mutex> guard(events.lock);
    EXPECT_EQ(events.messages.front(), MIM_OPEN);
    EXPECT_EQ(events.messages.back(), MIM_CLOSE);
}

}  // namespace

}  // namespace vkt3
