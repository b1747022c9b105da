// The emulated device's MIDI ports on one system (JACK or the ALSA sequencer): two ports each
// way, named so that the updater's copy in the device's instance slot finds them, as the same
// device on the virtual bus. The device listens and answers on its second port.
//
// Each port has a client of its own (RtMidi's; on JACK the answering side is our own sender,
// see platform/midi/jack/jack_sender.h). All four carry the device's name (JACK numbers the
// later ones "-01" to "-03"), and the ports are called "MIDI 1" and "MIDI 2", which is how the
// system MIDI transport tells that they belong to one device and in which order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulated_device.h"
#include "platform/midi/jack/jack_sender.h"
#include "platform/midi/message_ring.h"
#include "platform/midi/rtmidi/transport.h"

class RtMidiIn;
class RtMidiOut;

namespace vkt3 {

class CDevicePorts {
  public:
    // The device's ports for instance slot `slot` on `system`; null with the reason in `why`.
    static std::unique_ptr<CDevicePorts> Open(CEmulatedDevice& device, RtMidiSystem system,
                                              int slot, std::string* why);
    ~CDevicePorts();  // closes the ports; no reply leaves afterwards
    CDevicePorts(const CDevicePorts&) = delete;
    CDevicePorts& operator=(const CDevicePorts&) = delete;

  private:
    using Clock = std::chrono::steady_clock;
    struct Reply {
        Clock::time_point at;
        std::vector<std::uint8_t> bytes;
    };

    explicit CDevicePorts(CEmulatedDevice& device);
    static void OnMessage(double deltaTime, std::vector<unsigned char>* message, void* user);
    void Receive();
    void SendReplies();
    void Schedule(std::vector<std::uint8_t> bytes, double delayMs);

    CEmulatedDevice& device;
    std::vector<std::unique_ptr<RtMidiIn>> fromHost;       // port 1, port 2
    std::vector<std::unique_ptr<RtMidiOut>> alsaToHost;    // port 1, port 2 on ALSA
    std::vector<std::unique_ptr<CJackSender>> jackToHost;  // port 1, port 2 on JACK
    CMessageRing incoming;  // from RtMidi's input thread to the receiving thread
    std::mutex lock;
    std::condition_variable repliesChanged;
    std::deque<Reply> replies;  // in the order they leave
    Clock::time_point lastLeave;
    bool stopping = false;
    std::thread receiver;
    std::thread sender;
};

}  // namespace vkt3
