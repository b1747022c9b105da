#include "tools/vkt3_cli/cli_options.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <vector>

#include "tools/vkt3_cli/exit_codes.h"

namespace vkt3 {
namespace {

constexpr std::size_t kHelpWidth = 78;
constexpr std::size_t kOptionColumn = 36;

// Breaks a paragraph into lines of at most `width` characters, each starting with indent.
std::string Wrap(std::string_view paragraph, std::size_t width = kHelpWidth,
                 std::string_view indent = "  ") {
    std::string wrapped;
    std::string line;
    std::size_t start = 0;
    while (start < paragraph.size()) {
        std::size_t end = paragraph.find(' ', start);
        if (end == std::string_view::npos) end = paragraph.size();
        const std::string_view word = paragraph.substr(start, end - start);
        if (!line.empty() && indent.size() + line.size() + 1 + word.size() > width) {
            wrapped += std::string(indent) + line + "\n";
            line.clear();
        }
        if (!word.empty()) line += (line.empty() ? "" : " ") + std::string(word);
        start = end + 1;
    }
    if (!line.empty()) wrapped += std::string(indent) + line + "\n";
    return wrapped;
}

// An option's description, broken to fit beside the option column.
std::string Describe(std::string_view text) {
    std::string lines = Wrap(text, kHelpWidth - kOptionColumn, "");
    if (!lines.empty()) lines.pop_back();
    return lines;
}

std::string EnvironmentHelp() {
    return "Environment:\n" +
           Wrap(
               "VKT3_TIME_SCALE=F is a test hook, not for use: every pause and time-out of the "
               "program is multiplied by F (0.01 makes a 30-second time-out take 0.3 s), so "
               "that tests reach the time-out paths quickly.");
}

std::string RunHelp() {
    return "The emulated device:\n" +
           Wrap("Model 0x6C, in its update mode, MAIN firmware " + std::string(kOlderMainTag) +
                " and every other component at the version of the image the updater carries; "
                "no faults; instant timing. The --emulate-... options above change that.") +
           "\n" + Wrap(FaultPlanHelp()) + "\n" + Wrap(TimingProfileHelp()) + "\n" + ExitCodeHelp() +
           "\n" + EnvironmentHelp();
}

// A validator from a parse function of the form int(text, value&, error&).
template <typename Value, typename Parse>
CLI::Validator Checked(Parse parse) {
    return CLI::Validator(
        [parse](std::string& text) -> std::string {
            Value value{};
            std::string error;
            return parse(text, value, error) == 0 ? std::string() : error;
        },
        "");
}

int ParseSeed(std::string_view text, std::uint64_t& seed, std::string& error) {
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), seed);
    if (text.empty() || status != std::errc() || end != text.data() + text.size()) {
        error = "a seed is a whole number from 0 to 18446744073709551615, not '" +
                std::string(text) + "'";
        return -1;
    }
    return 0;
}

int ParseTag(std::string_view text, ComponentStart& start, std::string& error) {
    int index = 0;
    return ParseComponentTag(text, index, start, error);
}

void AddRunOptions(CLI::App& command, EmulationArguments& arguments) {
    CLI::Option* emulate = command.add_flag(
        "--emulate", arguments.emulate,
        Describe("Attach an emulated KAVO VKT-3 to the in-process virtual MIDI bus, in this "
                 "copy's instance slot; no MIDI hardware is needed"));
    AddEmulationOptions(command, arguments, emulate);
    command
        .add_option("--midi-api", arguments.midiApi,
                    Describe("Without --emulate: the system's MIDI to use, alsa, jack or "
                             "auto (the ALSA sequencer, else JACK); default auto"))
        ->type_name("API")
        ->check(CLI::IsMember({"auto", "alsa", "jack"}))
        ->excludes(emulate);
    command.add_flag("--verbose", arguments.verbose,
                     Describe("Print every SysEx message in both directions in hex, one line "
                              "each: -> to the device, <- from it"));
    command.footer(RunHelp());
}

}  // namespace

void AddEmulationOptions(CLI::App& command, EmulationArguments& arguments,
                         CLI::Option* emulateFlag) {
    std::vector<CLI::Option*> added;
    added.push_back(
        command
            .add_option("--emulate-model", arguments.model,
                        Describe("Model byte the emulated device reports; the updater accepts 0x6C "
                                 "and 0x6B"))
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
    if (emulateFlag != nullptr) {
        for (CLI::Option* option : added) option->needs(emulateFlag);
    }
}

void BuildDevice(const EmulationArguments& arguments, DeviceOptions& device) {
    std::string error;
    device.components[kMainComponent].tag = std::string(kOlderMainTag);
    if (!arguments.model.empty()) ParseModelByte(arguments.model, device.model, error);
    device.updateMode = !arguments.notInUpdateMode;
    for (const std::string& tag : arguments.tags) {
        int index = 0;
        ComponentStart start;
        if (ParseComponentTag(tag, index, start, error) == 0) device.components[index] = start;
    }
    if (!arguments.faults.empty()) ParseFaultPlan(arguments.faults, device.faults, error);
    if (!arguments.seed.empty()) ParseSeed(arguments.seed, device.faults.seed, error);
    if (!arguments.timing.empty()) ParseTimingProfile(arguments.timing, device.timing, error);
    device.channelMessages = arguments.channelMessages;
}

int ParseModelByte(std::string_view text, std::uint8_t& model, std::string& error) {
    int base = 10;
    std::string_view digits = text;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        base = 16;
        digits.remove_prefix(2);
    }
    unsigned value = 0;
    const auto [end, status] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (digits.empty() || status != std::errc() || end != digits.data() + digits.size() ||
        value > 0x7F) {
        error = "a model byte is a number from 0 to 0x7F (decimal or 0x..), not '" +
                std::string(text) + "'";
        return -1;
    }
    model = static_cast<std::uint8_t>(value);
    return 0;
}

int ParseComponentTag(std::string_view text, int& index, ComponentStart& start,
                      std::string& error) {
    const std::size_t equals = text.find('=');
    const std::string_view number = text.substr(0, equals);
    if (equals == std::string_view::npos || number.size() != 1 || number[0] < '0' ||
        number[0] >= '0' + kComponentCount) {
        error = "expected INDEX=TAG with INDEX 0 to 5, not '" + std::string(text) + "'";
        return -1;
    }
    const std::string_view tag = text.substr(equals + 1);
    ComponentStart parsed;
    if (tag == "erased") {
        parsed.erased = true;
    } else {
        bool printable = true;
        for (const char c : tag) printable = printable && c >= 0x20 && c <= 0x7E;
        if (tag.empty() || tag.size() > 4 || !printable) {
            error = "a TAG is one to four printable characters or \"erased\", not '" +
                    std::string(tag) + "'";
            return -1;
        }
        parsed.tag = std::string(tag);
    }
    index = number[0] - '0';
    start = parsed;
    return 0;
}

int ParseCommandLine(int argc, char** argv, CliOptions& options) {
    CLI::App app(
        "The KAVO VKT-3 Firmware Updater on the command line: the updater window's "
        "logic, shown as terminal lines.",
        "vkt3-cli");
    app.get_formatter()->column_width(kOptionColumn);
    app.require_subcommand(1);
    app.footer(
        "Usage:\n"
        "  vkt3-cli update [--verify] [--verify-piece-size N] | verify [--verify-piece-size N]\n"
        "  vkt3-cli update|version|verify|ports [--emulate [--emulate-model BYTE]\n"
        "           [--emulate-not-in-update-mode] [--emulate-tag INDEX=TAG]...\n"
        "           [--emulate-faults FAULTS] [--emulate-seed N] [--emulate-timing PROFILE]\n"
        "           [--emulate-channel-messages]] [--midi-api API] [--verbose]\n"
        "  vkt3-cli image ID --output FILE\n"
        "Run vkt3-cli COMMAND --help for a command's options.\n\n" +
        ExitCodeHelp() + "\n" + EnvironmentHelp());

    EmulationArguments arguments;
    CLI::App* update = app.add_subcommand(
        "update", "Write the new main firmware into the device (the window's \"Execute\")");
    CLI::App* version = app.add_subcommand(
        "version", "Show the device's firmware versions beside the updater's (\"Version Check\")");
    CLI::App* verify = app.add_subcommand(
        "verify",
        "Read the device's main firmware back and compare it with the updater's; writes nothing");
    CLI::App* ports = app.add_subcommand(
        "ports", "List the MIDI ports and say whether this copy finds the device");
    for (CLI::App* command : {update, version, verify, ports}) AddRunOptions(*command, arguments);
    CLI::Option* verifyFlag =
        update->add_flag("--verify", options.verify.afterUpdate,
                         Describe("After the last block, read the main firmware back and compare "
                                  "it with the image; on a difference send no EndUpdate (exit 8)"));
    for (CLI::App* command : {update, verify}) {
        CLI::Option* pieceSize =
            command
                ->add_option("--verify-piece-size", options.verify.pieceSize,
                             Describe("Bytes per read when verifying, 1 to 7153; default 2048 "
                                      "(smaller for a device that refuses large reads)"))
                ->type_name("N")
                ->check(CLI::Range(1, static_cast<int>(kMaxVerifyPieceSize)).description(""));
        if (command == update) pieceSize->needs(verifyFlag);
    }

    CLI::App* image = app.add_subcommand("image",
                                         "Write a firmware image that the updater carries to a "
                                         "file, byte for byte");
    image
        ->add_option("ID", options.imageId,
                     Describe("Image id: 142, 143 (MAIN), 144, 145, 147 "
                              "or 148"))
        ->required();
    image
        ->add_option("--output", options.output,
                     Describe("File to write; an existing file is "
                              "replaced"))
        ->type_name("FILE")
        ->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? kExitSuccess : kExitUsage;
    }

    if (update->parsed()) {
        options.command = CliCommand::kUpdate;
    } else if (version->parsed()) {
        options.command = CliCommand::kVersion;
    } else if (verify->parsed()) {
        options.command = CliCommand::kVerify;
    } else if (ports->parsed()) {
        options.command = CliCommand::kPorts;
    } else {
        options.command = CliCommand::kImage;
        return -1;
    }
    options.emulate = arguments.emulate;
    if (!arguments.midiApi.empty()) ParseSystemMidiApi(arguments.midiApi, &options.midiApi);
    options.verbose = arguments.verbose;
    BuildDevice(arguments, options.device);
    return -1;
}

}  // namespace vkt3
