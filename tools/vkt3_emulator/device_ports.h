// The emulated device's MIDI ports on one system (JACK, the ALSA sequencer or a USB MIDI
// gadget's raw MIDI card): two ports each way, named so that the updater's copy in the
// device's instance slot finds them, as the same device on the virtual bus. The device listens
// and answers on its second port.
//
// On JACK each port has a client of its own (RtMidi's; the answering side is our own sender,
// see platform/midi/jack/jack_sender.h). All four carry the device's name (JACK numbers the
// later ones "-01" to "-03"), and the ports are called "MIDI 1" and "MIDI 2", which is how the
// system MIDI transport tells that they belong to one device and in which order. On the ALSA
// sequencer the device is one client with two ports, as the kernel shows a USB MIDI device
// (alsa_device_side.h), or, for a Windows program under an ALSA MIDI driver, the ports Windows
// shows for the device (SequencerNaming::kWindows).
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
#include "tools/vkt3_emulator/alsa_device_side.h"

class RtMidiIn;
class RtMidiOut;

namespace vkt3 {

// How the device's ports are named on the ALSA sequencer.
enum class SequencerNaming {
    // As the kernel names a USB MIDI device's: client NAME with ports "NAME MIDI 1" and
    // "NAME MIDI 2", each both ways.
    kUsb,
    // As Windows names them: "NAME" both ways, "MIDIIN2 (NAME)" towards the host and
    // "MIDIOUT2 (NAME)" from it, in a client whose name is too long to be put before them
    // within a port name's 31 characters, so that a program listing ports as "client - port"
    // where that fits shows the port's name alone.
    kWindows,
};

// The sequencer client and ports of the device in instance slot `slot`.
SequencerLayout DeviceSequencerLayout(int slot, SequencerNaming naming);

class CDevicePorts {
  public:
    // The device's ports for instance slot `slot` on `system` (named as `naming` on the ALSA
    // sequencer); null with the reason in `why`.
    static std::unique_ptr<CDevicePorts> Open(CEmulatedDevice& device, RtMidiSystem system,
                                              int slot, SequencerNaming naming, std::string* why);
    // The device behind a USB MIDI gadget: it reads and writes the gadget's raw MIDI card
    // `card`, and the host sees it through the kernel's USB MIDI class driver.
    static std::unique_ptr<CDevicePorts> OpenRawMidi(CEmulatedDevice& device,
                                                     const std::string& card, std::string* why);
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
    CAlsaDeviceSide::Receiver ReceiverOfAlsa();
    void StartThreads();
    void Receive();
    void SendReplies();
    void Schedule(std::vector<std::uint8_t> bytes, double delayMs);

    CEmulatedDevice& device;
    std::vector<std::unique_ptr<RtMidiIn>> fromHost;       // port 1, port 2 on JACK
    std::unique_ptr<CAlsaDeviceSide> alsa;                 // both ways on ALSA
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
