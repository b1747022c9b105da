// The emulated device's options, which vkt3-cli's run commands and vkt3-emulator both take:
// its model byte, its update mode, the versions its components start with, its faults and
// their seed, its timing, and channel messages around its replies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/emulated_device.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace vkt3 {

// What the --emulate options give, before they become a DeviceOptions.
struct EmulationArguments {
    bool emulate = false;
    std::string model;
    bool notInUpdateMode = false;
    std::vector<std::string> tags;
    std::string faults;
    std::string seed;
    std::string timing;
    bool channelMessages = false;
};

// Adds --emulate-model, --emulate-not-in-update-mode, --emulate-tag, --emulate-faults,
// --emulate-seed, --emulate-timing and --emulate-channel-messages; with `emulateFlag`, each of
// them needs that flag. Returns the options added.
std::vector<CLI::Option*> AddEmulationOptions(CLI::App& command, EmulationArguments& arguments,
                                              CLI::Option* emulateFlag);
// The device the arguments describe; they have passed the options' checks.
void BuildDevice(const EmulationArguments& arguments, DeviceOptions& device);

// The pieces of the --emulate options. Each returns 0, or -1 with a one-line reason.
// BYTE: a model byte of 0 to 0x7F, decimal or with 0x.
int ParseModelByte(std::string_view text, std::uint8_t& model, std::string& error);
// INDEX=TAG: a component index 0 to 5 and one to four printable characters, or "erased".
int ParseComponentTag(std::string_view text, int& index, ComponentStart& start, std::string& error);

}  // namespace vkt3
