// vkt3-updater: the updater on the Linux desktop, talking to the device through the system's
// MIDI (the ALSA sequencer, or JACK).
#include "tools/vkt3_updater/desktop_program.h"
#include "tools/vkt3_updater/updater_midi.h"

int main(int /*argc*/, char** argv) {
    vkt3::CUpdaterMidi midi;
    vkt3::DesktopRun run;
    run.prepare = [&midi](vkt3::CDesktopHost& host, vkt3::CRv3UpdatorApp&) {
        // Without MIDI the window still opens, with nothing found; this says why.
        if (!midi.Notice().empty()) host.SetNotice(midi.Notice());
    };
    return vkt3::RunDesktopProgram(argv[0], run);
}
