// The MIDI of the desktop updater: the system's (the ALSA sequencer, or JACK), carrying the
// driver functions for as long as the object lives. Where it cannot be opened the updater
// has no MIDI at all: no driver is installed, so it lists no ports, and Notice() says why for
// the window to show.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/midi/driver.h"

namespace vkt3 {

// Opens a MIDI system; null when it cannot, with `why` in words for the user.
using MidiOpener = std::function<std::unique_ptr<CMidiDriver>(std::string* why)>;

// The system's MIDI as the desktop updater opens it: the ALSA sequencer, or JACK where ALSA
// cannot be opened.
std::unique_ptr<CMidiDriver> OpenSystemMidi(std::string* why);

class CUpdaterMidi {
  public:
    explicit CUpdaterMidi(const MidiOpener& open = OpenSystemMidi);
    ~CUpdaterMidi();  // no driver from then on
    CUpdaterMidi(const CUpdaterMidi&) = delete;
    CUpdaterMidi& operator=(const CUpdaterMidi&) = delete;

    // Why no ports can be listed; empty when the system's MIDI is open.
    const std::string& Notice() const { return notice; }

  private:
    std::unique_ptr<CMidiDriver> driver;
    std::string notice;
};

}  // namespace vkt3
