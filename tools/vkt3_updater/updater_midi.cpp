/*
 * Opens the system MIDI through a replaceable opener and installs the resulting driver for this
 * object's lifetime, keeping the opener's reason as a notice when nothing opens.
 */
#include "tools/vkt3_updater/updater_midi.h"

#include "platform/midi/rtmidi/system_midi.h"
#include "resources/resource_ids.h"
#include "resources/string_table.h"

namespace vkt3 {

std::unique_ptr<CMidiDriver> OpenSystemMidi(std::string* why) {
    // The system's MIDI shows the program under its title.
    return CreateSystemMidiDriver(SystemMidiApi::kAuto, FindString(kProgramTitleTextId), why);
}

CUpdaterMidi::CUpdaterMidi(const MidiOpener& open) {
    std::string why;
    driver = open(&why);
    // A null driver is installed too, so a failed open leaves the updater with no driver and no
    // ports listed.
    SetMidiDriver(driver.get());
    if (driver == nullptr) notice = "No MIDI ports can be listed: " + why + ".";
}

CUpdaterMidi::~CUpdaterMidi() {
    SetMidiDriver(nullptr);
}

}  // namespace vkt3
