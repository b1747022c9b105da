// vkt3-emulator: a virtual KAVO VKT-3 with real MIDI ports, for trying the updater and for
// the tests that run it over JACK.
//   vkt3-emulator [--instance N | --raw-midi CARD] [--windows-port-names] [--flash-out FILE]
//                 [--requests-out FILE] [--emulate-model BYTE]
//                 [--emulate-not-in-update-mode] [--emulate-tag INDEX=TAG]...
//                 [--emulate-faults FAULTS] [--emulate-seed N] [--emulate-timing PROFILE]
//                 [--emulate-channel-messages]
// Prints "ready" once its ports exist and runs until SIGTERM or SIGINT; then, with
// --flash-out, it writes its whole flash to FILE.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "emulator/emulated_device.h"
#include "emulator/fault_plan.h"
#include "emulator/flash_memory.h"
#include "emulator/message_kind.h"
#include "emulator/message_log.h"
#include "emulator/timing_model.h"
#include "tools/command_line/emulation_options.h"
#include "tools/command_line/exit_status.h"
#include "tools/vkt3_emulator/device_ports.h"

namespace {

// Highest slot --instance accepts; slots start at 1.
constexpr int kSlots = 20;

// Reads the flash from address 0 and writes it raw, replacing any existing file. Returns true only
// if the stream never failed and the device returned exactly kFlashSize bytes; a short read still
// writes what came back but reports failure.
bool WriteFlash(const vkt3::CEmulatedDevice& device, const std::string& path) {
    const std::vector<std::uint8_t> flash = device.ReadFlash(0, vkt3::kFlashSize);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(flash.data()),
               static_cast<std::streamsize>(flash.size()));
    file.close();
    return !file.fail() && flash.size() == static_cast<std::size_t>(vkt3::kFlashSize);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app(
        "A virtual KAVO VKT-3 with MIDI ports on JACK and, where the machine has one, "
        "the ALSA sequencer. Prints \"ready\" once its ports exist and runs until "
        "SIGTERM or SIGINT.",
        "vkt3-emulator");
    int slot = 1;
    std::string flashOut;
    vkt3::EmulationArguments arguments;
    app.add_option("--instance", slot,
                   "Instance slot whose updater copy is to find this device (1 to 20)")
        ->check(CLI::Range(1, kSlots))
        ->type_name("N");
    std::string rawMidiCard;
    app.add_option("--raw-midi", rawMidiCard,
                   "Be the device behind a USB MIDI gadget: read and write the raw MIDI card "
                   "CARD (its id or number), whose substream n is the device's port n+1, in "
                   "place of ports of its own; the card may go and come back (the cable "
                   "pulled and plugged in again)")
        ->type_name("CARD")
        ->excludes("--instance");
    bool windowsPortNames = false;
    app.add_flag("--windows-port-names", windowsPortNames,
                 "On the ALSA sequencer, name the ports as Windows names the device's: \"KAVO "
                 "VKT-3\" both ways, \"MIDIIN2 (KAVO VKT-3)\" towards the host and \"MIDIOUT2 "
                 "(KAVO VKT-3)\" from it (with --instance N, each text followed by \" (N)\"), "
                 "in a client whose name is too long to go before them, so that a Windows "
                 "program under Wine's ALSA driver, which shows \"client - port\" only where it "
                 "fits in 31 characters, finds the device as on Windows")
        ->excludes("--raw-midi");
    app.add_option("--flash-out", flashOut, "At the end, write the whole 4 MiB flash to FILE")
        ->type_name("FILE");
    std::string requestsOut;
    app.add_option("--requests-out", requestsOut,
                   "Write the kind of every message the device receives to FILE, one a line, "
                   "soon after it arrives (for a test that drives a window and waits for a step)")
        ->type_name("FILE");
    // The shared emulation options fill arguments; BuildDevice below turns them into
    // DeviceOptions.
    vkt3::AddEmulationOptions(app, arguments, nullptr);
    app.footer(vkt3::FaultPlanHelp() + "\n\n" + vkt3::TimingProfileHelp());
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help or the error. A zero result, as after --help, counts as success
        // and anything else as a usage error.
        return app.exit(e) == 0 ? vkt3::kExitSuccess : vkt3::kExitUsage;
    }
    vkt3::DeviceOptions options;
    vkt3::BuildDevice(arguments, options);
    vkt3::CEmulatedDevice device(options);

    // The signals are taken by sigwait below; every thread started from here on (RtMidi's,
    // JACK's and the device's) inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The block starts before any port opens, so neither signal can end the process by its default
    // action; both stay pending until the loop below takes them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::vector<std::unique_ptr<vkt3::CDevicePorts>> systems;
    std::string why;
    const vkt3::SequencerNaming naming =
        windowsPortNames ? vkt3::SequencerNaming::kWindows : vkt3::SequencerNaming::kUsb;
    // With --raw-midi only the gadget's card is used, and failing to open it ends the program.
    if (!rawMidiCard.empty()) {
        auto gadget = vkt3::CDevicePorts::OpenRawMidi(device, rawMidiCard, &why);
        if (gadget == nullptr) {
            std::fprintf(stderr, "vkt3-emulator: %s.\n", why.c_str());
            return vkt3::kExitNoDevice;
        }
        systems.push_back(std::move(gadget));
    } else {
        // Otherwise both JACK and the ALSA sequencer are tried against the same device; either
        // failure is only reported, since one system is enough.
        if (auto jack =
                vkt3::CDevicePorts::Open(device, vkt3::RtMidiSystem::kJack, slot, naming, &why)) {
            systems.push_back(std::move(jack));
        } else {
            std::fprintf(stderr, "vkt3-emulator: no ports on JACK: %s.\n", why.c_str());
        }
        if (auto alsa =
                vkt3::CDevicePorts::Open(device, vkt3::RtMidiSystem::kAlsa, slot, naming, &why)) {
            systems.push_back(std::move(alsa));
        } else {
            std::fprintf(stderr, "vkt3-emulator: no ports on the ALSA sequencer: %s.\n",
                         why.c_str());
        }
    }
    // Only when both systems failed does the program give up.
    if (systems.empty()) {
        std::fprintf(stderr, "vkt3-emulator: no MIDI system to show the device on.\n");
        return vkt3::kExitNoDevice;
    }
    // Printed and flushed only once the ports exist, so a script reading stdout can start talking
    // to the device as soon as it sees the line.
    std::printf("ready\n");
    std::fflush(stdout);

    // Opened after "ready"; if it cannot be opened, returning destroys systems and so closes the
    // ports.
    std::FILE* requests = requestsOut.empty() ? nullptr : std::fopen(requestsOut.c_str(), "w");
    if (!requestsOut.empty() && requests == nullptr) {
        std::fprintf(stderr, "vkt3-emulator: cannot write %s.\n", requestsOut.c_str());
        return vkt3::kExitFailure;
    }
    std::uint64_t written = 0;
    for (;;) {
        // Every 100 ms the log is copied to the requests file while no signal arrives.
        const timespec tick{0, 100 * 1000 * 1000};
        // Without a requests file the thread just sleeps until a signal comes; with one,
        // sigtimedwait returns -1 at each tick so the log is polled.
        const int signal = requests == nullptr ? sigwaitinfo(&stopSignals, nullptr)
                                               : sigtimedwait(&stopSignals, nullptr, &tick);
        if (requests != nullptr) {
            for (const vkt3::LogEntry& entry : device.Log().Entries()) {
                // written holds the highest sequence already handled, so each entry is handled
                // once across ticks; only messages towards the device are written, by kind name.
                if (entry.sequence <= written) continue;
                written = entry.sequence;
                if (entry.direction == vkt3::Direction::kToDevice) {
                    const std::string_view kind = vkt3::MessageKindName(entry.kind);
                    std::fprintf(requests, "%.*s\n", static_cast<int>(kind.size()), kind.data());
                }
            }
            std::fflush(requests);
        }
        // A signal number is positive, while -1 from a timeout or an interruption keeps the loop
        // going. The copy above runs first, so entries logged before the signal still reach the
        // file.
        if (signal > 0) break;
    }
    if (requests != nullptr) std::fclose(requests);
    // The ports close and their threads join before the flash is read, so no incoming message can
    // change the flash while it is written out.
    systems.clear();
    if (!flashOut.empty() && !WriteFlash(device, flashOut)) {
        std::fprintf(stderr, "vkt3-emulator: cannot write the flash to %s.\n", flashOut.c_str());
        return vkt3::kExitFailure;
    }
    return vkt3::kExitSuccess;
}
