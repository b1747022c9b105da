// Closing JACK output ports while JACK's thread is inside their process callback. Nothing the
// callback reads may be freed before it has returned, or a port closed on a loaded machine
// crashes the program on JACK's thread.
//
// The window is made wide on purpose: this program stands in for three of JACK's functions
// (the dynamic linker gives the libraries ours), so that while `slowCallbacks` is set every
// output callback dwells in the clearing of its port buffer before reading its ring buffer,
// and ring buffers are kept aside instead of freed, so that a read of one that its owner has
// already freed is counted instead of reading freed memory.
#include <RtMidi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "emulator/emulated_device.h"
#include "platform/midi/rtmidi/system_midi.h"
#include "tools/vkt3_emulator/device_ports.h"

namespace {

std::atomic<bool> slowCallbacks{false};
std::atomic<int> freedRingReads{0};
std::mutex freedLock;
std::set<const jack_ringbuffer_t*> freedRings;

bool WasFreed(const jack_ringbuffer_t* ring) {
    std::lock_guard<std::mutex> guard(freedLock);
    return freedRings.count(ring) != 0;
}

template <typename Function>
Function* Real(const char* name) {
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

void jack_midi_clear_buffer(void* buffer) {
    static auto* real = Real<void(void*)>("jack_midi_clear_buffer");
    if (slowCallbacks) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    real(buffer);
}

size_t jack_ringbuffer_peek(jack_ringbuffer_t* ring, char* destination, size_t count) {
    static auto* real = Real<size_t(jack_ringbuffer_t*, char*, size_t)>("jack_ringbuffer_peek");
    if (WasFreed(ring)) {
        ++freedRingReads;
        return 0;
    }
    return real(ring, destination, count);
}

void jack_ringbuffer_free(jack_ringbuffer_t* ring) {
    // Kept, never freed: the address must not come back for a ring made later.
    std::lock_guard<std::mutex> guard(freedLock);
    freedRings.insert(ring);
}

}  // extern "C"

namespace vkt3 {
namespace {

class JackCloseTest : public ::testing::Test {
  protected:
    void TearDown() override { slowCallbacks = false; }

    // Closes what `close` closes while every output callback dwells in its cycle.
    template <typename Close>
    void CloseWhileCallbacksRun(Close close) {
        freedRingReads = 0;
        slowCallbacks = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        close();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        slowCallbacks = false;
        EXPECT_EQ(freedRingReads.load(), 0)
            << "a process callback read a ring buffer already freed";
    }
};

TEST_F(JackCloseTest, TheEmulatedDevicesPortsCloseWithoutReadingFreedMemory) {
    CEmulatedDevice device;
    for (int round = 0; round < 5; ++round) {
        std::string why;
        auto ports =
            CDevicePorts::Open(device, RtMidiSystem::kJack, 1, SequencerNaming::kUsb, &why);
        ASSERT_NE(ports, nullptr) << why;
        CloseWhileCallbacksRun([&] { ports.reset(); });
    }
}

TEST_F(JackCloseTest, TheHostsOutputPortClosesWithoutReadingFreedMemory) {
    RtMidiIn peer(RtMidi::UNIX_JACK, "Peer");
    peer.openVirtualPort("MIDI 1");
    std::string why;
    auto driver = CreateSystemMidiDriver(SystemMidiApi::kJack, "vkt3-test", &why);
    ASSERT_NE(driver, nullptr) << why;
    UINT index = driver->OutGetNumDevs();
    for (UINT i = 0; i < driver->OutGetNumDevs(); ++i) {
        MIDIOUTCAPSA caps{};
        if (driver->OutGetDevCaps(i, &caps, sizeof caps) == 0 &&
            std::string(caps.szPname) == "Peer") {
            index = i;
        }
    }
    ASSERT_LT(index, driver->OutGetNumDevs()) << "the peer's port is not listed";
    for (int round = 0; round < 5; ++round) {
        HMIDIOUT out = nullptr;
        ASSERT_EQ(driver->OutOpen(&out, index, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
        CloseWhileCallbacksRun([&] { EXPECT_EQ(driver->OutClose(out), MMSYSERR_NOERROR); });
    }
}

}  // namespace
}  // namespace vkt3
