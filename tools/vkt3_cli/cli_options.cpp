/*
 * Builds the vkt3-cli command line with CLI11, turns it into CliOptions, and writes the help
 * pages. ParseCommandLine declares the subcommands and their options, and has FindCommand check
 * the words that CLI11 would misreport. It then lets CLI11 parse, reports leftovers through
 * ExtraArgument, and handles --version, help and image itself. The option values of update,
 * version, verify and ports are gathered as raw strings in one RunArguments, shared by those
 * subcommands because at most one is parsed; ApplyRunArguments converts them once CLI11's checks
 * have passed. Every help text is a HelpPage put through Render, and CLI11's own help output is
 * sent to the same pages through a formatter.
 */
#include "tools/vkt3_cli/cli_options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include "protocol/messages.h"
#include "resources/resource_ids.h"
#include "tools/command_line/help_text.h"
#include "tools/command_line/option_check.h"
#include "tools/command_line/suggestion.h"
#include "tools/vkt3_cli/exit_codes.h"
#include "update/component_table.h"
#include "update/firmware_image.h"
#include "vkt3_cli_version.h"

namespace vkt3 {
namespace {

constexpr int kSlots = 20;  // the updater's instance slots
// The column where option descriptions start in Render: the text of every option begins 27
// characters in, whether its flags fit before it or not.
constexpr std::size_t kFlagColumn = 27;

// One help page: what a command is for, its options and a few examples.
struct HelpOption {
    // A flags string starting with "--" gets six leading blanks in Render and any other gets two,
    // so long-only options line up under the long name of a "-q, --quiet" pair.
    std::string flags;  // "-q, --quiet"
    std::string text;
};
struct HelpPage {
    std::string usage;
    std::string summary;
    std::string details;
    // Copied into the page as given, under "Commands:", without being wrapped, so its own line
    // breaks and spacing are kept.
    std::string commands;  // laid out already
    std::string optionsHeading = "Options";
    std::vector<HelpOption> options;
    std::vector<std::pair<std::string, std::string>> examples;  // command line, what it does
    std::string footer;
};

// Lays a page out in a fixed order: usage, wrapped summary, details, commands, options, examples,
// footer. An empty details, commands or footer string and an empty options or examples list are
// left out with their headings, so a page only shows the sections it fills.
std::string Render(const HelpPage& page) {
    std::string text = "Usage: " + page.usage + "\n" + Wrap(page.summary, kHelpWidth, "");
    if (!page.details.empty()) text += "\n" + Wrap(page.details, kHelpWidth, "");
    if (!page.commands.empty()) text += "\nCommands:\n" + page.commands;
    if (!page.options.empty()) {
        text += "\n" + page.optionsHeading + ":\n";
        for (const HelpOption& option : page.options) {
            // Long options line up after the room of a short one, "-q, ".
            const std::string flags =
                (option.flags.starts_with("--") ? "      " : "  ") + option.flags;
            const std::string indent(kFlagColumn, ' ');
            std::string described = Wrap(option.text, kHelpWidth, indent);
            // Flags that leave at least two blanks before the column overwrite the start of the
            // wrapped description, which begins with the indent's blanks. "  -q, --quiet" is 13
            // characters, 15 <= 27, so it replaces the first 13 blanks. "      --verify-piece-size
            // N" is 27, 29 > 27, so it goes on a line of its own above its description.
            if (flags.size() + 2 <= kFlagColumn) {
                described.replace(0, flags.size(), flags);
            } else {
                described = flags + "\n" + described;
            }
            text += described;
        }
    }
    if (!page.examples.empty()) {
        text += "\nExamples:\n";
        for (const auto& [command, what] : page.examples) {
            // Each example's command sits two blanks in and its explanation wraps six blanks in,
            // on the lines below it.
            text += "  " + command + "\n" + Wrap(what, kHelpWidth, "      ");
        }
    }
    if (!page.footer.empty()) text += "\n" + page.footer;
    return text;
}

// The options every command that talks to the device takes.
const HelpOption kMidiApiHelp{"--midi-api API",
                              "the system's MIDI: alsa, jack, or auto (the default: ALSA, "
                              "else JACK)"};
const HelpOption kEmulateHelp{"--emulate",
                              "use an emulated device instead of a real one; see \"vkt3-cli "
                              "help emulate\""};
const HelpOption kInPortHelp{"--in-port PORT",
                             "with --out-port: use these ports (an index or a name as "
                             "\"vkt3-cli ports\" lists them) when the device is not found by "
                             "its port names"};
const HelpOption kOutPortHelp{"--out-port PORT", "see --in-port"};
const HelpOption kTraceHelp{"--trace FILE",
                            "write every MIDI message to FILE (-: standard error) in hex, "
                            "with the time since the start; if FILE cannot be written, a "
                            "warning, and the run goes on"};
const HelpOption kVerboseHelp{"-v, --verbose", "print every MIDI message in hex on standard error"};
const HelpOption kHelpHelp{"-h, --help", "show this help and exit"};
// The range and default are built from kMaxVerifyPieceSize and kVerifyPieceSize, so the help
// follows those constants, the same ones NumberFrom checks in ParseCommandLine.
const HelpOption kPieceSizeHelp{"--verify-piece-size N",
                                "bytes per read at most when verifying, 1 to " +
                                    std::to_string(kMaxVerifyPieceSize) + " (default " +
                                    std::to_string(kVerifyPieceSize) +
                                    "); smaller for a device that refuses large reads"};

// A model byte as the help writes it, "0x6C".
std::string ModelText(std::uint8_t model) {
    // "0x" plus two hex digits plus the terminator needs five bytes, so eight holds any byte
    // value.
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", model);
    return text;
}
// Reads only the first two entries of acceptedModelIds and joins them with "and".
const std::string kAcceptedModels =
    ModelText(acceptedModelIds[0]) + " and " + ModelText(acceptedModelIds[1]);
const std::string kSeeExitStatus = "Exit status: see \"vkt3-cli --help\".\n";

std::string MainTag() {
    // The MAIN version tag of the image the program carries, or "?" when LocateImage finds no such
    // image, so the help pages can still be built.
    const std::optional<FirmwareImage> image = LocateImage(kMainImageId);
    return image ? std::string(VersionTag(*image)) : std::string("?");
}

// The positional fields follow HelpPage's order: usage, summary, details, commands (empty here),
// the options heading, options, examples, footer.
HelpPage UpdatePage() {
    return {"vkt3-cli update [OPTION]...",
            "Write the new MAIN firmware (" + MainTag() +
                ") into the KAVO VKT-3 that is connected over MIDI.",
            "Put the device into its update mode first. If the device has this MAIN version "
            "or a newer one already, the update asks first on a terminal (Ctrl+C there: exit "
            "status 130); without one, and with --all or --json, it writes nothing and exits "
            "with status 8 unless --yes is given. If the update stops half way (a cable "
            "pulled, Ctrl+C), the device stays in update mode: run the update again.",
            "",
            "Options",
            {{"-y, --yes",
              "write the same or an older MAIN version than the device has without asking"},
             {"--all",
              "update every connected KAVO VKT-3 at once, each with a copy of this program "
              "of its own; each line is marked with its device, and no copy asks: a "
              "reinstall or a downgrade needs --yes. Exit status 0 when all succeeded, else "
              "that of the first device (by instance number) that did not"},
             {"--verify",
              "after the last block, read the MAIN firmware back and compare it with the "
              "image; if they differ, end the update unfinished (exit status 9)"},
             kPieceSizeHelp,
             {"-q, --quiet", "print only the outcome"},
             {"--json",
              "print one JSON object per line for each event, and a last one with the "
              "outcome and the exit status; see \"vkt3-cli help json\""},
             kTraceHelp,
             kVerboseHelp,
             kInPortHelp,
             kOutPortHelp,
             kMidiApiHelp,
             kEmulateHelp,
             kHelpHelp},
            {{"vkt3-cli update", "update the device"},
             {"vkt3-cli update --verify", "update, then read the firmware back to check it"},
             {"vkt3-cli update --yes --quiet", "ask nothing, print only the outcome"},
             {"vkt3-cli update --all", "update every device that is connected"},
             {"vkt3-cli update --in-port 1 --out-port 1", "on the ports numbered 1"}},
            kSeeExitStatus};
}

// The same layout as the update page, with neither details nor commands.
HelpPage VersionPage() {
    return {"vkt3-cli version [OPTION]...",
            "Show the firmware versions in the connected KAVO VKT-3 beside the ones this "
            "program carries.",
            "",
            "",
            "Options",
            {{"-q, --quiet", "print only the versions"},
             {"--json",
              "print one JSON object per line for each event, and the versions; see "
              "\"vkt3-cli help json\""},
             kTraceHelp,
             kVerboseHelp,
             kInPortHelp,
             kOutPortHelp,
             kMidiApiHelp,
             kEmulateHelp,
             kHelpHelp},
            {{"vkt3-cli version", "show the versions"},
             {"vkt3-cli version --json", "the versions for a program to read"}},
            kSeeExitStatus};
}

// Lists kPieceSizeHelp like update, but in ParseCommandLine only update's --verify-piece-size
// needs --verify; here it stands alone.
HelpPage VerifyPage() {
    return {"vkt3-cli verify [OPTION]...",
            "Read the MAIN firmware back from the connected KAVO VKT-3 and compare it with "
            "the one this program carries (" +
                MainTag() + "); nothing is written.",
            "Works in and out of the device's update mode. Exit status 0 when the device "
            "holds the image, 9 when it differs; the first differing address and the "
            "number of differing pieces are shown.",
            "",
            "Options",
            {kPieceSizeHelp,
             {"-q, --quiet", "print only the outcome"},
             {"--json",
              "print one JSON object per line for each event, and the outcome; see "
              "\"vkt3-cli help json\""},
             kTraceHelp,
             kVerboseHelp,
             kInPortHelp,
             kOutPortHelp,
             kMidiApiHelp,
             kEmulateHelp,
             kHelpHelp},
            {{"vkt3-cli verify", "does the device hold this program's MAIN firmware?"},
             {"vkt3-cli verify --verify-piece-size 256",
              "the same, for a device that refuses large reads"}},
            kSeeExitStatus};
}

// Lists only the options AddRunOptions gives with `outcome` false, plus the --all and --json that
// ParseCommandLine adds to ports itself.
HelpPage PortsPage() {
    return {"vkt3-cli ports [OPTION]...",
            "List the MIDI ports and say whether a KAVO VKT-3 is among them.",
            "",
            "",
            "Options",
            {{"--all",
              "show each port's name as the system gives it beside the name the "
              "updater sees (the one --in-port and --out-port take)"},
             {"--json",
              "print the ports as one JSON object, then one with the device status and one "
              "with the outcome; see \"vkt3-cli help json\""},
             kMidiApiHelp,
             kEmulateHelp,
             kHelpHelp},
            {{"vkt3-cli ports", "is the device there?"},
             {"vkt3-cli ports --all", "every port with both its names"},
             {"vkt3-cli ports --midi-api jack", "look on JACK only"}},
            kSeeExitStatus};
}

HelpPage ImagePage() {
    return {"vkt3-cli image ID --output FILE",
            "Save a firmware image that this program carries, byte for byte as it would be "
            "sent.",
            "ID is 142 (BOOT), 143 (MAIN), 144 (UPDATER), 145, 147 (DSP) or 148 (CPLD), in "
            "decimal or with 0x. An existing FILE is replaced only once the new one is "
            "complete.",
            "",
            "Options",
            {{"-o, --output FILE", "the file to write; - writes to standard output"}, kHelpHelp},
            {{"vkt3-cli image 143 --output main.bin", "save the MAIN firmware"},
             {"vkt3-cli image 143 -o - | sha256sum", "its checksum"}},
            kSeeExitStatus};
}

// Its options list is empty, so Render prints no options heading. The result fields are wrapped
// here because the footer, unlike the summary and details, is copied as given.
HelpPage JsonPage() {
    return {"vkt3-cli update|version|verify|ports --json",
            "With --json each line on standard output is one JSON object; the error boxes "
            "and the advice still go to standard error as text.",
            "Every object has \"event\", its kind, and \"time\", when it was written (UTC, "
            "as 2026-03-01T12:00:00.250Z). The events: message (a box of the window: kind, "
            "caption, text), device (the device status: text), title (text), step (the step "
            "counter: step), status (the status line, when its kind of text changes: text), "
            "progress (step; phase, erase or bar; done and total; status, the status line "
            "whose numbers change with every block), ports (inputs and outputs, each port "
            "with index, name and, with --all, system), and last the result. From its "
            "version check on, each object of an update has main: the device's MAIN version "
            "(null when not read) and the carried one.",
            "",
            "Options",
            {},
            {{"vkt3-cli update --json | jq -r 'select(.event == \"result\") | .outcome'",
              "the outcome alone"},
             {"vkt3-cli version --json | jq 'select(.event == \"result\") | .update_available'",
              "whether the device has an older MAIN firmware"}},
            Wrap("The result: outcome (success, no-device, time-out, device-error, wrong-device, "
                 "not-in-update-mode, no-instance-slot, declined, interrupted or failure) and "
                 "exit_code; after a failure, error (what failed) and advice (what to do); "
                 "resends and failed_replies, for each step that had any (handshake, "
                 "begin-update, erase, transfer, verify, end-update, version-read): the requests "
                 "sent again, and the replies that were lost, refused or unexpected; after "
                 "version, components (name, device, carried) and update_available. With update "
                 "--all each copy's objects begin with device, its instance number; the last "
                 "result has devices, succeeded and exit_code.",
                 kHelpWidth, "") +
                "\n" + kSeeExitStatus};
}

// The FAULTS paragraph, with an example short enough for the page.
std::string FaultsHelp() {
    // The text FaultPlanHelp gives is cut at its " Example: ", if it has one, and a shorter
    // example is appended. Without that marker the whole text is kept and the example is still
    // appended.
    std::string text = FaultPlanHelp();
    const std::size_t example = text.find(" Example: ");
    if (example != std::string::npos) text.resize(example);
    return text + " Example: write:drop=0.01,late=0.01@1500;erase:error=6;seed=7";
}

HelpPage EmulatePage() {
    return {"vkt3-cli update|version|verify|ports --emulate [EMULATE-OPTION]...",
            "The emulated device: a KAVO VKT-3 inside this program, on a MIDI bus of its "
            "own, for trying the updater without hardware.",
            "It is model " + ModelText(DeviceOptions{}.model) +
                ", in its update mode, with MAIN firmware " + std::string(kOlderMainTag) +
                " and the other components at the versions this program carries; it makes "
                "no faults and takes no time. These options change that; each needs "
                "--emulate.",
            "",
            "Options",
            {{"--emulate-model BYTE",
              "the model byte it reports; the updater accepts " + kAcceptedModels},
             {"--emulate-not-in-update-mode", "it is not in its update mode"},
             {"--emulate-tag INDEX=TAG",
              "the version a component starts with: INDEX 0 BOOT, 1 UPDATER, 2 (not "
              "shown), 3 MAIN, 4 DSP, 5 CPLD; TAG up to four characters, or \"erased\"; "
              "may be repeated"},
             {"--emulate-faults FAULTS", "the faults it makes in its replies (below)"},
             {"--emulate-seed N", "the seed of random faults; replaces a seed= in FAULTS"},
             {"--emulate-timing PROFILE", "how fast it and its link are (below)"},
             {"--emulate-channel-messages",
              "it sends notes and controller changes around every reply, and a clock byte "
              "inside it, as a device that is played"},
             {"--emulate-count N", "with update --all: N devices, one per instance slot"},
             {"--emulate-options-for N", "with --all: only device N has the options above"},
             {"--emulate-flash-in FILE", "its flash starts as FILE (from --emulate-flash-out)"},
             {"--emulate-flash-out FILE",
              "at the end, write its whole 4 MiB flash to FILE (with update --all: device N's "
              "to FILE.N)"},
             {"--emulate-time-scale F",
              "every pause and time-out of the program F times as long (0.05: twenty times "
              "faster)"}},

            {{"vkt3-cli update --emulate", "a complete update, in a second"},
             {"vkt3-cli update --emulate --emulate-timing usb", "as long as on a real device"},
             {"vkt3-cli update --emulate --emulate-faults \"write:drop=0.01;seed=7\"",
              "one reply in a hundred lost"}},
            Wrap(FaultsHelp(), kHelpWidth, "") + "\n" + Wrap(TimingProfileHelp(), kHelpWidth, "")};
}

std::string TopHelp() {
    // Built locally and rendered at once; its footer joins the exit status and time-out help.
    HelpPage page{
        "vkt3-cli COMMAND [OPTION]...",
        "Update the MAIN firmware of a KAVO VKT-3 over MIDI, and show its versions.",
        "",
        "  update        write the new MAIN firmware into the device\n"
        "  version       show the device's firmware versions beside the new ones\n"
        "  verify        compare the device's MAIN firmware with the carried one\n"
        "  ports         list the MIDI ports and say whether the device is there\n"
        "  image ID      save a firmware image that this program carries to a file\n"
        "  help TOPIC    a command's help; \"help emulate\": the emulated device;\n"
        "                \"help json\": the JSON output\n",
        "Options",
        {kHelpHelp, {"--version", "show the program's version and the firmware it carries"}},
        {{"vkt3-cli update", "update the one device that is connected"},
         {"vkt3-cli version", "compare the device's versions with the carried ones"},
         {"vkt3-cli update --help", "the options of a command"}},
        ExitCodeHelp() + "\n" + TimeoutHelp()};
    return Render(page);
}

// The help page of a topic; empty for an unknown one.
std::string HelpFor(std::string_view topic) {
    // An empty topic is the top page: the root formatter passes "" and so does "vkt3-cli help"
    // with no topic.
    if (topic.empty()) return TopHelp();
    if (topic == "update") return Render(UpdatePage());
    if (topic == "version") return Render(VersionPage());
    if (topic == "verify") return Render(VerifyPage());
    if (topic == "ports") return Render(PortsPage());
    if (topic == "image") return Render(ImagePage());
    if (topic == "emulate") return Render(EmulatePage());
    if (topic == "json") return Render(JsonPage());
    // An empty result marks an unknown topic, which ParseCommandLine checks before printing
    // anything.
    return {};
}

// The text is accepted only when std::from_chars reads all of it, as a finite number from 0.001 to
// 1000. "0.05" gives 0.05 and returns 0; "2x" stops before the x and is rejected, and so is
// "0.0001", being below the range. Returns -1 with `error` set on a rejected value, and this is
// the check Checked<double> attaches to --emulate-time-scale.
int ParseTimeScale(std::string_view text, double& factor, std::string& error) {
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), factor);
    if (text.empty() || status != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(factor) || factor < 0.001 || factor > 1000) {
        error = "a time scale is a number from 0.001 to 1000, not '" + std::string(text) + "'";
        return -1;
    }
    return 0;
}

// A number option's value once its check has passed (decimal, or with 0x).
int NumberValue(const std::string& text, int fallback) {
    // An option left out, an empty string, keeps `fallback`, the value CliOptions already held.
    long value = fallback;
    std::string error;
    // The error is ignored and the whole range of long is allowed because each such option already
    // passed a NumberFrom check while parsing, which keeps the value inside int.
    if (!text.empty()) ParseNumber(text, LONG_MIN, LONG_MAX, value, error);
    return static_cast<int>(value);
}

// What the run commands' options give.
struct RunArguments {
    EmulationArguments emulation;
    std::string midiApi;
    std::string flashIn;
    std::string flashOut;
    std::string timeScale;
    std::string trace;
    bool verbose = false;
    bool quiet = false;
    bool json = false;
    bool yes = false;
    std::string inPort;
    std::string outPort;
    std::string pieceSize;
    std::string emulateCount;
    std::string optionsFor;
    std::string instance;
};

// The options of a command that talks to the device. `outcome`: the command has an outcome
// to print alone or as JSON (update and version).
void AddRunOptions(CLI::App& command, RunArguments& arguments, bool outcome) {
    // Every emulation option is made to need --emulate, and --midi-api is made to exclude it, so
    // the emulated device and a system MIDI choice cannot be given together.
    CLI::Option* emulate = command.add_flag("--emulate", arguments.emulation.emulate);
    std::vector<CLI::Option*> emulation =
        AddEmulationOptions(command, arguments.emulation, emulate);
    emulation.push_back(command.add_option("--emulate-flash-in", arguments.flashIn));
    emulation.push_back(command.add_option("--emulate-flash-out", arguments.flashOut));
    emulation.push_back(command.add_option("--emulate-time-scale", arguments.timeScale)
                            ->check(Checked<double>(ParseTimeScale)));
    for (CLI::Option* option : emulation) option->needs(emulate);
    command.add_option("--midi-api", arguments.midiApi)
        ->check(CLI::IsMember({"auto", "alsa", "jack"}))
        ->excludes(emulate);
    // For ports (`outcome` false) the options stop here: it takes no port choice, trace, verbose,
    // quiet or JSON from this function.
    if (!outcome) return;
    CLI::Option* inPort = command.add_option("--in-port", arguments.inPort);
    CLI::Option* outPort = command.add_option("--out-port", arguments.outPort);
    // Each port option needs the other, so a port is only chosen for both directions at once.
    inPort->needs(outPort);
    outPort->needs(inPort);
    command.add_option("--trace", arguments.trace);
    command.add_flag("-v,--verbose", arguments.verbose);
    CLI::Option* quiet = command.add_flag("-q,--quiet", arguments.quiet);
    // Quiet and JSON exclude each other; only one output form can be chosen.
    command.add_flag("--json", arguments.json)->excludes(quiet);
}

void ApplyRunArguments(const RunArguments& arguments, CliOptions& options) {
    options.emulate = arguments.emulation.emulate;
    // Without --midi-api, options.midiApi keeps the value it already held.
    if (!arguments.midiApi.empty()) ParseSystemMidiApi(arguments.midiApi, &options.midiApi);
    BuildDevice(arguments.emulation, options.device);
    options.flashIn = arguments.flashIn;
    // A flash given holds its own MAIN version: only a tag given goes over it.
    const auto mainTag = [](const std::string& tag) { return tag.starts_with("3="); };
    if (!options.flashIn.empty() &&
        std::none_of(arguments.emulation.tags.begin(), arguments.emulation.tags.end(), mainTag)) {
        // With --emulate-flash-in and no MAIN tag, the MAIN component's start that BuildDevice set
        // is reset to ComponentStart{}, so the MAIN version comes from the flash file.
        options.device.components[kMainComponent] = ComponentStart{};
    }
    options.flashOut = arguments.flashOut;
    std::string error;
    // The error is not read: the value already passed ParseTimeScale as CLI11's check. An empty
    // string leaves options.timeScale as it was.
    if (!arguments.timeScale.empty()) ParseTimeScale(arguments.timeScale, options.timeScale, error);
    options.trace = arguments.trace;
    options.verbose = arguments.verbose;
    options.quiet = arguments.quiet;
    options.json = arguments.json;
    options.yes = arguments.yes;
    options.inPort = arguments.inPort;
    options.outPort = arguments.outPort;
    // Each number keeps its CliOptions value when the option was not given.
    options.verify.pieceSize = NumberValue(arguments.pieceSize, options.verify.pieceSize);
    options.emulateCount = NumberValue(arguments.emulateCount, options.emulateCount);
    options.optionsFor = NumberValue(arguments.optionsFor, options.optionsFor);
    options.instance = NumberValue(arguments.instance, options.instance);
}

// Used both to find the subcommand that the first word names exactly and as the candidates for a
// suggestion when it names none.
const std::vector<std::string> kCommands{"update", "version", "verify", "ports", "image", "help"};
// The candidates for a suggestion after "help TOPIC" names no page that HelpFor knows.
const std::vector<std::string> kHelpTopics{"update", "version", "verify", "ports",
                                           "image",  "emulate", "json"};

// Every usage mistake goes through here: one line on standard error naming the mistake, a pointer
// to --help, and kExitUsage as the status.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "vkt3-cli: %s\nRun 'vkt3-cli --help' for the commands and options.\n",
                 message.c_str());
    return kExitUsage;
}

// "; did you mean 'update'?" when a candidate is near what was typed.
std::string DidYouMean(std::string_view typed, const std::vector<std::string>& candidates) {
    // Gives an empty string, and so no suggestion, when NearestWord finds no candidate near
    // enough.
    const std::string nearest = NearestWord(typed, candidates);
    return nearest.empty() ? std::string() : "; did you mean '" + nearest + "'?";
}

// Every name of every option of `command`: "-q", "--quiet", ...
std::vector<std::string> OptionNames(const CLI::App& command) {
    std::vector<std::string> names;
    for (const CLI::Option* option : command.get_options()) {
        // Short names get one dash and long names two, so a suggestion reads as the user would
        // type it.
        for (const std::string& name : option->get_snames()) names.push_back("-" + name);
        for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    }
    return names;
}

// What the command line is before CLI11 reads it: the command that the first word names,
// and the mistakes CLI11 would report in other words or not at all. Returns the command
// (null for none) and sets `error` for a mistake.
CLI::App* FindCommand(CLI::App& app, int argc, char** argv, std::string& error) {
    // The words before the command may only be options of the top level (-h, --help, --version),
    // and none with "=value". The first word without a leading dash is taken as the command.
    int at = 1;
    for (; at < argc; ++at) {
        const std::string_view word = argv[at];
        if (!word.starts_with("-")) break;
        const std::string name(word.substr(0, word.find('=')));
        const CLI::Option* option = app.get_option_no_throw(name);
        // The name is looked up without its "=value", so "--verison" is reported as unknown with
        // the nearest top-level option as a suggestion.
        if (option == nullptr) {
            error =
                "unknown option '" + std::string(word) + "'" + DidYouMean(name, OptionNames(app));
            return nullptr;
        }
        if (name.size() < word.size()) {
            error = "option '" + name + "' takes no value: '" + std::string(word) + "'";
            return nullptr;
        }
    }
    // No command word at all is not a mistake here: "vkt3-cli --version" and "vkt3-cli --help" end
    // with a null command and no error.
    if (at == argc) return nullptr;
    const std::string word = argv[at];
    CLI::App* command = nullptr;
    for (const std::string& name : kCommands) {
        // Only an exact match finds the subcommand; CLI11's own prefix or case matching is not
        // used.
        if (name == word) command = app.get_subcommand(name);
    }
    if (command == nullptr) {
        error = "unknown command '" + word + "'" + DidYouMean(word, kCommands);
        return nullptr;
    }
    // A flag with a value would be taken as the flag's setting: --json=0 as --json.
    for (int i = at + 1; i < argc; ++i) {
        const std::string_view given = argv[i];
        const std::size_t equals = given.find('=');
        // Words after "--" are arguments, not options, so the scan ends there.
        if (given == "--") break;
        // Only the "--name=value" form is checked; a value given as the next word is left to
        // CLI11.
        if (!given.starts_with("--") || equals == std::string_view::npos) continue;
        const std::string name(given.substr(0, equals));
        const CLI::Option* option = command->get_option_no_throw(name);
        // An option that expects at most zero values is a flag. "update --json=0" ends here with
        // "option '--json' takes no value: '--json=0'".
        if (option != nullptr && option->get_expected_max() == 0) {
            error = "option '" + name + "' takes no value: '" + std::string(given) + "'";
            return nullptr;
        }
    }
    return command;
}

// What CLI11 left over in `command`: an option it does not have, or a word too many.
std::string ExtraArgument(const CLI::App& command) {
    // Holds something only because ParseCommandLine lets every subcommand allow extras, which
    // CLI11 collects instead of rejecting. Only the first leftover word is reported.
    const std::vector<std::string> extra = command.remaining();
    if (extra.empty()) return {};
    const std::string& word = extra.front();
    const std::string where = " for " + command.get_name();
    if (word.starts_with("-")) {
        // The name without "=value" is what is compared for the suggestion, while the whole word
        // is shown to the user.
        const std::string name = word.substr(0, word.find('='));
        return "unknown option '" + word + "'" + where + DidYouMean(name, OptionNames(command));
    }
    return "unexpected argument '" + word + "'" + where;
}

}  // namespace

// Collects the image id of each table row whose image LocateImage finds, sorts them, and joins
// them with commas and a final "and". Ids 144, 142 and 143 give "142, 143 and 144"; a single id
// gives just "143"; none gives an empty string.
std::string CarriedImageIds() {
    std::vector<int> ids;
    for (const ComponentRow& row : ComponentTable) {
        if (LocateImage(row.imageId)) ids.push_back(row.imageId);
    }
    std::sort(ids.begin(), ids.end());
    std::string text;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) text += i + 1 == ids.size() ? " and " : ", ";
        text += std::to_string(ids[i]);
    }
    return text;
}

// Any number from 0 to INT_MAX parses, but it is only accepted when the program carries that
// image. Returns 0 with `id` set, or -1 with `error` set.
int ParseImageId(std::string_view text, int& id, std::string& error) {
    long value = 0;
    if (ParseNumber(text, 0, INT_MAX, value, error) < 0 || !LocateImage(static_cast<int>(value))) {
        // Tells the two failures apart by ParseNumber's message. When the number parsed but no
        // image was found, `error` is still empty, does not start with "not a number", and so the
        // "no firmware image" wording is used.
        const bool number = !error.starts_with("not a number");
        error = (number ? "there is no firmware image " + std::string(text)
                        : "not a number: '" + std::string(text) + "'") +
                "; the updater carries " + CarriedImageIds();
        return -1;
    }
    id = static_cast<int>(value);
    return 0;
}

std::string VersionText() {
    std::string carried;
    // Rows with an empty report label or no carried image are left out, so the list names only the
    // components shown with a label.
    for (const ComponentRow& row : ComponentTable) {
        const std::optional<FirmwareImage> image = LocateImage(row.imageId);
        if (row.reportLabel.empty() || !image) continue;
        carried += (carried.empty() ? "" : ", ") + std::string(row.reportLabel) + " " +
                   std::string(VersionTag(*image));
    }
    return "vkt3-cli " + std::string(kProgramVersion) + "\nFirmware carried: " + carried + "\n";
}

int ParseCommandLine(int argc, char** argv, CliOptions& options) {
    CLI::App app("", "vkt3-cli");
    // Sends CLI11's help output for the root and for each subcommand to HelpFor, the root as the
    // empty topic, so -h and --help print the same pages as "vkt3-cli help".
    const auto formatter = [](const CLI::App* command, std::string, CLI::AppFormatMode) {
        return HelpFor(command->get_parent() == nullptr ? "" : command->get_name());
    };
    app.formatter_fn(formatter);
    // Zero or one subcommand; this is why one RunArguments can be bound to several subcommands
    // without their values mixing.
    app.require_subcommand(0, 1);
    app.set_help_flag("-h,--help");
    bool version = false;
    app.add_flag("--version", version);

    RunArguments run;
    CLI::App* update = app.add_subcommand("update");
    CLI::App* check = app.add_subcommand("version");
    CLI::App* ports = app.add_subcommand("ports");
    AddRunOptions(*update, run, true);
    update->add_flag("-y,--yes", run.yes);
    AddRunOptions(*check, run, true);
    AddRunOptions(*ports, run, false);
    ports->add_flag("--all", options.allPorts);
    ports->add_flag("--json", run.json);
    CLI::App* verify = app.add_subcommand("verify");
    AddRunOptions(*verify, run, true);
    // --verify is added to update only; verify takes --verify-piece-size without needing it.
    CLI::Option* verifyFlag = update->add_flag("--verify", options.verify.afterUpdate);
    for (CLI::App* command : {update, verify}) {
        CLI::Option* pieceSize = command->add_option("--verify-piece-size", run.pieceSize)
                                     ->check(NumberFrom(1, kMaxVerifyPieceSize));
        if (command == update) pieceSize->needs(verifyFlag);
    }

    // update --all, and the copies it starts (--instance, not for people).
    CLI::Option* all = update->add_flag("--all", options.all);
    // The copies started by --all each choose their own device, so fixed ports cannot be given
    // with it.
    for (const char* port : {"--in-port", "--out-port"}) all->excludes(update->get_option(port));
    CLI::Option* emulateFlag = update->get_option("--emulate");
    // From 0 to kSlots emulated devices, and only for an emulated --all run.
    update->add_option("--emulate-count", run.emulateCount)
        ->check(NumberFrom(0, kSlots))
        ->needs(all)
        ->needs(emulateFlag);
    update->add_option("--emulate-options-for", run.optionsFor)
        ->check(NumberFrom(1, kSlots))
        ->needs(emulateFlag);
    // --instance marks a copy started by update --all, so it cannot be given together with --all.
    // Its range matches the slots that --emulate-count fills.
    update->add_option("--instance", run.instance)->check(NumberFrom(1, kSlots))->excludes(all);

    CLI::App* image = app.add_subcommand("image");
    std::string imageId;
    // ParseImageId runs as the check here, so an id without a carried image fails while parsing,
    // and its message lists the ids that are carried.
    image->add_option("ID", imageId)->required()->check(Checked<int>(ParseImageId));
    image->add_option("-o,--output", options.output)->required();

    std::string topic;
    CLI::App* help = app.add_subcommand("help");
    help->add_option("TOPIC", topic);

    // Options and words that a command does not take are reported here, in its words.
    for (CLI::App* command : app.get_subcommands({})) command->allow_extras();

    std::string mistake;
    // Runs before app.parse, so its mistakes, a misspelled command or a flag given a value, are
    // reported ahead of anything CLI11 would say.
    CLI::App* command = FindCommand(app, argc, argv, mistake);
    if (!mistake.empty()) return UsageError(mistake);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // app.exit prints the page through the formatter; a zero status from it becomes
        // kExitSuccess, anything else kExitUsage.
        return app.exit(e) == 0 ? kExitSuccess : kExitUsage;
    } catch (const CLI::ParseError& e) {
        // An unknown option explains a missing value or option better than CLI11's words.
        const std::string extra = command != nullptr ? ExtraArgument(*command) : std::string();
        return UsageError(extra.empty() ? e.what() : extra);
    }
    // Only reached with no command word: --version alone prints the program and carried firmware
    // versions, and anything else is a usage error.
    if (command == nullptr) {
        if (version) {
            std::fputs(VersionText().c_str(), stdout);
            return kExitSuccess;
        }
        return UsageError("a command is required: update, version, verify, ports, image or help");
    }
    // Leftovers are reported before --version or the command is acted on, so a mistyped option
    // never runs a command.
    if (const std::string extra = ExtraArgument(*command); !extra.empty()) {
        return UsageError(extra);
    }
    if (version) {
        std::fputs(VersionText().c_str(), stdout);
        return kExitSuccess;
    }
    if (help->parsed()) {
        // An unknown topic is a usage error with the nearest topic as a suggestion. An empty topic
        // prints the top page.
        if (!topic.empty() && HelpFor(topic).empty()) {
            return UsageError("there is no help on '" + topic +
                              "' (topics: update, version, verify, ports, image and emulate)" +
                              DidYouMean(topic, kHelpTopics));
        }
        std::fputs(HelpFor(topic).c_str(), stdout);
        return kExitSuccess;
    }
    if (image->parsed()) {
        options.command = CliCommand::kImage;
        std::string error;
        // Parsed again only to fill options.imageId; the same function already accepted this text
        // as the check on ID.
        ParseImageId(imageId, options.imageId, error);
        // -1 is not an exit status: it says that `options` now holds a command to run. Every other
        // return here is the status to exit with.
        return -1;
    }
    // Ports is the remaining case: help and image have returned, and a parse with no subcommand
    // returned earlier.
    options.command = update->parsed()   ? CliCommand::kUpdate
                      : check->parsed()  ? CliCommand::kVersion
                      : verify->parsed() ? CliCommand::kVerify
                                         : CliCommand::kPorts;
    ApplyRunArguments(run, options);
    // --emulate-options-for is allowed with --all or in a copy started by it (--instance). The
    // check is here because CLI11's needs() cannot express "one or the other".
    if (options.optionsFor != 0 && !options.all && options.instance == 0) {
        return UsageError("--emulate-options-for requires --all");
    }
    if (options.instance != 0) {
        // A copy of update --all: the device options are only for the device named, and each
        // device's flash goes to a file of its own.
        if (options.optionsFor != 0 && options.optionsFor != options.instance) {
            options.device = DeviceOptions{};
            BuildDevice(EmulationArguments{}, options.device);
        }
        // Each copy writes its own file: with --instance 3, "flash.bin" becomes "flash.bin.3".
        if (!options.flashOut.empty()) options.flashOut += "." + std::to_string(options.instance);
    }
    // As with image, -1 tells the caller to go on and run options.command.
    return -1;
}

}  // namespace vkt3
