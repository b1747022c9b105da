/*
 * Registers the --emulate options on a CLI11 command and later turns the collected text into a
 * DeviceOptions. AddEmulationOptions stores each value as raw text in EmulationArguments and
 * attaches a Checked validator that runs a parse into a throwaway value, so bad text is refused
 * while the command line is parsed. BuildDevice runs the same parses again to fill the device, so
 * it belongs after parsing has succeeded. ParseModelByte and ParseComponentTag write their outputs
 * only on success, which lets BuildDevice keep a default for anything that fails.
 */
#include "tools/command_line/emulation_options.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>

#include "emulator/fault_plan.h"
#include "protocol/messages.h"
#include "emulator/timing_model.h"
#include "tools/command_line/help_text.h"
#include "tools/command_line/option_check.h"
#include "update/component_table.h"

namespace vkt3 {

namespace {

// The model bytes the updater accepts, as the help writes them: "0x6C and 0x6B".
std::string AcceptedModelsText() {
    // snprintf stops at sizeof text, so a value that prints wider shortens the text instead of
    // running past the buffer.
    char text[24];
    std::snprintf(text, sizeof text, "0x%02X and 0x%02X", acceptedModelIds[0], acceptedModelIds[1]);
    return text;
}

}  // namespace
namespace {

// An option's description for a help page that CLI11 lays out (vkt3-emulator's), broken to
// fit beside its option column.
constexpr std::size_t kOptionColumn = 36;
std::string Describe(std::string_view text) {
    // Width is 78 - 36 = 42 columns with no indent. Wrap ends every line with a newline, and the
    // last one is popped so the description ends on its text. Empty text wraps to an empty string,
    // hence the guard.
    std::string lines = Wrap(text, 78 - kOptionColumn, "");
    if (!lines.empty()) lines.pop_back();
    return lines;
}

int ParseSeed(std::string_view text, std::uint64_t& seed, std::string& error) {
    // from_chars into an unsigned 64-bit value takes no sign or spaces. A value past
    // 18446744073709551615 gives result_out_of_range, and trailing text such as "7x" stops `end`
    // early; both land in the error below.
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), seed);
    if (text.empty() || status != std::errc() || end != text.data() + text.size()) {
        error = "a seed is a whole number from 0 to 18446744073709551615, not '" +
                std::string(text) + "'";
        return -1;
    }
    return 0;
}

// The validator only needs accept or refuse, so the index ParseComponentTag finds is dropped here.
int ParseTag(std::string_view text, ComponentStart& start, std::string& error) {
    int index = 0;
    return ParseComponentTag(text, index, start, error);
}

}  // namespace

std::vector<CLI::Option*> AddEmulationOptions(CLI::App& command, EmulationArguments& arguments,
                                              CLI::Option* emulateFlag) {
    // Collected so that each one can be tied to emulateFlag below and handed back to the caller.
    std::vector<CLI::Option*> added;
    added.push_back(
        command
            .add_option("--emulate-model", arguments.model,
                        Describe("Model byte the emulated device reports; the updater accepts " +
                                 AcceptedModelsText()))
            ->type_name("BYTE")
            ->check(Checked<std::uint8_t>(ParseModelByte)));
    added.push_back(command.add_flag("--emulate-not-in-update-mode", arguments.notInUpdateMode,
                                     Describe("The emulated device is not in its update mode")));
    added.push_back(
        command
            .add_option("--emulate-tag", arguments.tags,
                        Describe("Version tag a component starts with: INDEX 0 BOOT, 1 UPDATER, 2 "
                                 "(not shown), 3 MAIN, 4 DSP, 5 CPLD; TAG up to four characters or "
                                 "\"erased\"; e.g. 3=1.10. May be repeated"))
            ->type_name("INDEX=TAG")
            ->check(Checked<ComponentStart>(ParseTag)));
    added.push_back(
        command
            .add_option("--emulate-faults", arguments.faults,
                        Describe("Faults the emulated device injects into its replies (FAULTS "
                                 "below), e.g. \"write:drop=0.01;seed=7\""))
            ->type_name("FAULTS")
            ->check(Checked<FaultPlan>(ParseFaultPlan)));
    added.push_back(
        command
            .add_option("--emulate-seed", arguments.seed,
                        Describe("Seed of the random faults; replaces a seed= in FAULTS"))
            ->type_name("N")
            ->check(Checked<std::uint64_t>(ParseSeed)));
    added.push_back(
        command
            .add_option("--emulate-timing", arguments.timing,
                        Describe("How fast the emulated device and its link are (PROFILE below); "
                                 "default off"))
            ->type_name("PROFILE")
            ->check(Checked<TimingModel>(ParseTimingProfile)));
    added.push_back(command.add_flag(
        "--emulate-channel-messages", arguments.channelMessages,
        Describe("The emulated device sends a note-on and a control change before and after "
                 "every reply, and a timing clock byte in the middle of it, as a device that is "
                 "played while it talks")));
    // With a flag, CLI11 refuses any of these options given without it. With nullptr they stand
    // alone.
    if (emulateFlag != nullptr) {
        for (CLI::Option* option : added) option->needs(emulateFlag);
    }
    return added;
}

void BuildDevice(const EmulationArguments& arguments, DeviceOptions& device) {
    // The error text is collected and ignored, because the option checks have already accepted
    // these strings.
    std::string error;
    // Set before the tags are applied, so an --emulate-tag for this component replaces the
    // default.
    device.components[kMainComponent].tag = std::string(kOlderMainTag);
    // An empty model leaves device.model as it was. ParseModelByte writes only on success.
    if (!arguments.model.empty()) ParseModelByte(arguments.model, device.model, error);
    device.updateMode = !arguments.notInUpdateMode;
    for (const std::string& tag : arguments.tags) {
        int index = 0;
        ComponentStart start;
        // Tags apply in command-line order, so a later tag for the same index overwrites an
        // earlier one.
        if (ParseComponentTag(tag, index, start, error) == 0) device.components[index] = start;
    }
    if (!arguments.faults.empty()) ParseFaultPlan(arguments.faults, device.faults, error);
    // Applied after the fault plan so that --emulate-seed overrides any seed= inside FAULTS.
    if (!arguments.seed.empty()) ParseSeed(arguments.seed, device.faults.seed, error);
    if (!arguments.timing.empty()) ParseTimingProfile(arguments.timing, device.timing, error);
    device.channelMessages = arguments.channelMessages;
}

int ParseModelByte(std::string_view text, std::uint8_t& model, std::string& error) {
    int base = 10;
    std::string_view digits = text;
    // Only a 0x or 0X prefix switches to base 16. from_chars takes no prefix itself, so "0x0x7"
    // fails.
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        base = 16;
        digits.remove_prefix(2);
    }
    unsigned value = 0;
    const auto [end, status] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // "0x7F" and "127" both give 127. "0x" leaves no digits, "128" and "0x80" exceed 0x7F, and a
    // value too big for unsigned reports result_out_of_range; each of these is refused.
    if (digits.empty() || status != std::errc() || end != digits.data() + digits.size() ||
        value > 0x7F) {
        error = "a model byte is a number from 0 to 0x7F (decimal or 0x..), not '" +
                std::string(text) + "'";
        return -1;
    }
    // Written only after every check, so a failed parse leaves model unchanged.
    model = static_cast<std::uint8_t>(value);
    return 0;
}

int ParseComponentTag(std::string_view text, int& index, ComponentStart& start,
                      std::string& error) {
    // Without an '=', substr(0, npos) is the whole text, and the npos test below refuses it.
    const std::size_t equals = text.find('=');
    const std::string_view number = text.substr(0, equals);
    // INDEX must be exactly one digit below kComponentCount, so "03=x" and "10=x" are refused.
    if (equals == std::string_view::npos || number.size() != 1 || number[0] < '0' ||
        number[0] >= '0' + kComponentCount) {
        error = "expected INDEX=TAG with INDEX 0 to 5, not '" + std::string(text) + "'";
        return -1;
    }
    const std::string_view tag = text.substr(equals + 1);
    ComponentStart parsed;
    // "erased" is tested before the length rule, since its six letters would fail that rule.
    if (tag == "erased") {
        parsed.erased = true;
    } else {
        bool printable = true;
        // Printable means 0x20 through 0x7E: a space passes, but a tab or any byte above 0x7E does
        // not.
        for (const char c : tag) printable = printable && c >= 0x20 && c <= 0x7E;
        // In "3=1.10" the tag "1.10" is four printable characters and is kept. "3=" gives an empty
        // tag and "3=12345" is too long. Only the first '=' splits, so "3=a=b" keeps "a=b".
        if (tag.empty() || tag.size() > 4 || !printable) {
            error = "a TAG is one to four printable characters or \"erased\", not '" +
                    std::string(tag) + "'";
            return -1;
        }
        parsed.tag = std::string(tag);
    }
    // index and start are written only here, after every check has passed.
    index = number[0] - '0';
    start = parsed;
    return 0;
}

}  // namespace vkt3
