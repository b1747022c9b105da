// The emulated device's side of an ALSA link, in one of two forms:
// - a sequencer client with the device's ports, named by a SequencerLayout: as the kernel
//   shows a USB MIDI device (one client of the device's name, "NAME MIDI 1" and "NAME MIDI 2",
//   each both ways), or as Windows names the device's ports;
// - the raw MIDI device of a USB MIDI gadget's own card, so that the host sees a real USB
//   device through the kernel's class driver. The card goes away while the gadget is unbound
//   (the cable pulled); it is opened again once it is back, with the device's state kept.
// Either way the device listens and answers on its second port (under the Windows names, that
// port's two directions are ports of their own); what arrives on the first is dropped.
// Messages reach the receiver whole (a SysEx from F0 to F7), however the system cut them on
// the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vkt3 {

// A sequencer client and its ports: the device listens on port `listening` and answers on
// port `answering`, which may be the same port.
struct SequencerLayout {
    struct Port {
        std::string name;
        bool toHost = true;    // the host can read from it
        bool fromHost = true;  // the host can write to it
    };
    std::string client;
    std::vector<Port> ports;
    std::size_t listening = 0;
    std::size_t answering = 0;
};

class CAlsaDeviceSide {
  public:
    using Receiver = std::function<void(const std::uint8_t* bytes, std::size_t length)>;

    // A sequencer client laid out as `layout`; null with the reason in `why`.
    static std::unique_ptr<CAlsaDeviceSide> OpenSequencer(const SequencerLayout& layout,
                                                          Receiver receiver, std::string* why);
    // The raw MIDI card `card` (its id or number): substream 1 both ways. Null with the
    // reason in `why` when the card is not there at the start.
    static std::unique_ptr<CAlsaDeviceSide> OpenRawMidi(const std::string& card, Receiver receiver,
                                                        std::string* why);

    virtual ~CAlsaDeviceSide() = default;  // no receiver call runs after it
    // Sends one whole message on the answering port; lost when the link is down.
    virtual void Send(const std::uint8_t* bytes, std::size_t length) = 0;

  protected:
    CAlsaDeviceSide() = default;
};

}  // namespace vkt3
