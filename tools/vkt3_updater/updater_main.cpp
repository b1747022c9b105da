// vkt3-updater: the updater on the Linux desktop, talking to the device through the system's
// MIDI (the ALSA sequencer, or JACK).
#include <memory>
#include <string>

#include "platform/midi/rtmidi/system_midi.h"
#include "resources/resource_ids.h"
#include "resources/string_table.h"
#include "tools/vkt3_updater/desktop_program.h"

int main(int /*argc*/, char** argv) {
    std::string why;
    // The system's MIDI shows the program under its title.
    std::unique_ptr<vkt3::CMidiDriver> midi = vkt3::CreateSystemMidiDriver(
        vkt3::SystemMidiApi::kAuto, vkt3::FindString(vkt3::kProgramTitleTextId), &why);
    if (midi != nullptr) vkt3::SetMidiDriver(midi.get());

    vkt3::DesktopRun run;
    run.prepare = [&](vkt3::CDesktopHost& host, vkt3::CRv3UpdatorApp&) {
        // Without MIDI the window still opens, with nothing found; this says why.
        if (midi == nullptr) host.SetNotice("No MIDI ports can be listed: " + why + ".");
    };
    const int status = vkt3::RunDesktopProgram(argv[0], run);
    vkt3::SetMidiDriver(nullptr);
    return status;
}
