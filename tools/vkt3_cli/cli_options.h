// The command line of vkt3-cli: subcommands update, version, verify, ports, image and help, each
// with the options of its own; the emulated device's options are shared by the run commands and
// explained on a page of their own ("vkt3-cli help emulate"). The help texts are written here,
// in the user's words, so that they fit 80 columns and read as a man page too.
#pragma once

#include <string>
#include <string_view>

#include "emulator/emulated_device.h"
#include "platform/midi/rtmidi/system_midi.h"
#include "tools/command_line/emulation_options.h"
#include "update/verification.h"

namespace vkt3 {

enum class CliCommand { kUpdate, kVersion, kVerify, kPorts, kImage };

struct CliOptions {
    CliCommand command = CliCommand::kPorts;
    bool emulate = false;                          // attach an emulated device to the virtual bus
    SystemMidiApi midiApi = SystemMidiApi::kAuto;  // the system's MIDI, without emulate
    DeviceOptions device;                          // that device, when emulate
    std::string flashIn;                           // emulate: it starts with this flash
    std::string flashOut;                          // emulate: write its flash here at the end
    double timeScale = 1.0;                        // emulate: factor on every pause and time-out
    bool verbose = false;                          // every SysEx message in hex on stderr
    std::string trace;                             // every SysEx message, timed, to this file
    bool quiet = false;                            // only the outcome
    bool json = false;                             // one JSON object per event
    bool yes = false;                              // no question before a reinstall or downgrade
    bool allPorts = false;                         // ports: the system's names too
    std::string inPort;                            // the ports to use instead of those found:
    std::string outPort;                           // an index or a name; both or neither
    bool all = false;                              // update: every device, one copy each
    int emulateCount = 1;                          // --all --emulate: this many devices
    int optionsFor = 0;                            // the device options: only this device's
    int instance = 0;                              // a copy of --all: its device's instance
    VerifyOptions verify;                          // update --verify, and verify's piece size
    int imageId = 0;                               // image: which image, and where to
    std::string output;
};

// Reads the command line into options. -1: go on and run the command; otherwise the exit
// status to end with (0 after --help, --version or help, kExitUsage after a mistake), the
// text already printed.
int ParseCommandLine(int argc, char** argv, CliOptions& options);

// "142, 143, 144, 145, 147 and 148": the images the updater carries, one per component.
std::string CarriedImageIds();

// An image id as the command line takes it: a carried image's number, in decimal ("0143" is
// 143) or with 0x. 0, or -1 with the reason.
int ParseImageId(std::string_view text, int& id, std::string& error);

// "vkt3-cli 1.21" and the firmware versions the program carries, for --version.
std::string VersionText();

}  // namespace vkt3
