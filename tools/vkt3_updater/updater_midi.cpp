#include "tools/vkt3_updater/updater_midi.h"

#include "platform/midi/rtmidi/system_midi.h"

namespace vkt3 {

std::unique_ptr<CMidiDriver> OpenSystemMidi(std::string* why) {
    return CreateSystemMidiDriver(SystemMidiApi::kAuto, "KAVO VKT-3 Firmware Updater", why);
}

CUpdaterMidi::CUpdaterMidi(const MidiOpener& open) {
    std::string why;
    driver = open(&why);
    SetMidiDriver(driver.get());
    if (driver == nullptr) notice = "No MIDI ports can be listed: " + why + ".";
}

CUpdaterMidi::~CUpdaterMidi() {
    SetMidiDriver(nullptr);
}

}  // namespace vkt3
