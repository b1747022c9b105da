// The command line of vkt3-cli:
//   vkt3-cli update|version|ports [--emulate [--emulate-model BYTE] [--emulate-not-in-update-mode]
//            [--emulate-tag INDEX=TAG]... [--emulate-faults FAULTS] [--emulate-seed N]
//            [--emulate-timing PROFILE]] [--verbose]
//   vkt3-cli image ID --output FILE
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "emulator/emulated_device.h"

namespace vkt3 {

enum class CliCommand { kUpdate, kVersion, kPorts, kImage };

struct CliOptions {
    CliCommand command = CliCommand::kPorts;
    bool emulate = false;  // attach an emulated device to the virtual bus
    DeviceOptions device;  // that device, when emulate
    bool verbose = false;  // print every SysEx message in both directions
    int imageId = 0;       // image: which image, and where to
    std::string output;
};

// Reads the command line into options. -1: go on and run the command; otherwise the exit
// status to end with (0 after --help, kExitUsage after a mistake), the text already printed.
int ParseCommandLine(int argc, char** argv, CliOptions& options);

// The pieces of the --emulate options. Each returns 0, or -1 with a one-line reason.
// BYTE: a model byte of 0 to 0x7F, decimal or with 0x.
int ParseModelByte(std::string_view text, std::uint8_t& model, std::string& error);
// INDEX=TAG: a component index 0 to 5 and one to four printable characters, or "erased".
int ParseComponentTag(std::string_view text, int& index, ComponentStart& start, std::string& error);

}  // namespace vkt3
