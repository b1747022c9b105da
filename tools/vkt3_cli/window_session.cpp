#include "tools/vkt3_cli/window_session.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "app/rv3_updator_app.h"
#include "app/rv3_updator_dlg.h"
#include "emulator/flash_memory.h"
#include "hosts/console/json_text.h"
#include "platform/midi/virtual/transport.h"
#include "platform/time_scale.h"
#include "resources/resource_ids.h"
#include "resources/string_table.h"
#include "tools/session/updater_session.h"
#include "tools/vkt3_cli/all_devices.h"
#include "tools/vkt3_cli/exit_codes.h"
#include "tools/vkt3_cli/file_replace.h"
#include "tools/vkt3_cli/port_choice.h"
#include "tools/vkt3_cli/port_list.h"
#include "tools/vkt3_cli/run_result.h"
#include "tools/vkt3_cli/version_report.h"
#include "update/update_plan.h"

namespace vkt3 {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 10ms;

volatile std::sig_atomic_t stopSignal = 0;

extern "C" void OnStopSignal(int signal) {
    stopSignal = signal;
}

void Catch(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// The device status box as lines: its texts break lines with CR LF.
std::string PlainLines(std::string text) {
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) {
        text.erase(at, 1);
        ++at;
    }
    return text;
}

// Whether standard output and standard error are the same terminal: what the status line
// shows there needs no second line on the error stream.
bool OneTerminal() {
    struct stat output {};
    struct stat error {};
    return isatty(STDOUT_FILENO) != 0 && isatty(STDERR_FILENO) != 0 &&
           fstat(STDOUT_FILENO, &output) == 0 && fstat(STDERR_FILENO, &error) == 0 &&
           output.st_rdev == error.st_rdev;
}

// The answer to a question on the terminal: 'y' or 'n', '\0' at the input's end, 's' when a
// stop signal came first. The signal may reach any of the program's threads, so the wait
// looks for it rather than counting on the read being interrupted.
char ReadAnswer() {
    while (stopSignal == 0) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&input, 1, 50);
        if (ready < 0 && errno != EINTR) return '\0';
        if (ready <= 0) continue;
        char line[64] = {};
        const ssize_t got = read(STDIN_FILENO, line, sizeof line);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return '\0';
        return line[0] == 'y' || line[0] == 'Y' ? 'y' : 'n';
    }
    return 's';
}

ConsoleStyle StyleFor(const CliOptions& options) {
    if (options.json) return ConsoleStyle::kJson;
    if (options.quiet) return ConsoleStyle::kQuiet;
    return CConsoleHost::DefaultStyle(stdout);
}

// Where an update was stopped, in words.
std::string StepInWords(RunStep step) {
    switch (step) {
        case RunStep::kBeginUpdate:
            return "its start was sent";
        case RunStep::kErase:
            return "in the erase";
        case RunStep::kTransfer:
        case RunStep::kQuietWait:
            return "in the transfer";
        case RunStep::kVerify:
            return "in the read-back";
        case RunStep::kEndUpdate:
            return "at its end";
        default:
            return "before the erase";
    }
}

// "2nd", "3rd", "11th", "20th".
std::string Ordinal(int n) {
    const int lastTwo = n % 100;
    const char* suffix = lastTwo >= 11 && lastTwo <= 13 ? "th"
                         : n % 10 == 1                  ? "st"
                         : n % 10 == 2                  ? "nd"
                         : n % 10 == 3                  ? "rd"
                                                        : "th";
    return std::to_string(n) + suffix;
}

}  // namespace

std::string NoDeviceForCopyText(int instance) {
    // The copies below it held their slots when this one claimed its own.
    const std::string others =
        instance == 2 ? "another copy of the updater is running"
                      : std::to_string(instance - 1) + " other copies of the updater are running";
    return "no KAVO VKT-3 found; nothing was done. This is copy " + std::to_string(instance) +
           " of the updater, since " + others + ", and copy " + std::to_string(instance) +
           " looks for the " + Ordinal(instance) +
           " connected device only. Wait until the other copies have ended, or connect one "
           "device for each copy.";
}

CWindowSession::CWindowSession(const CliOptions& options)
    : options(options), host(StyleFor(options)) {
    if (options.emulate) device = std::make_unique<CEmulatedDevice>(options.device);
    // Only a command that writes to the device warns of other programs that use it; a copy of
    // update --all leaves it to the program that started it, which warns once.
    host.SetStartupWarning(options.command == CliCommand::kUpdate && options.instance == 0);
}

CWindowSession::~CWindowSession() {
    if (systemMidi != nullptr || device != nullptr) SetMidiDriver(nullptr);
}

int CWindowSession::Run() {
    Catch(SIGINT, OnStopSignal);
    Catch(SIGTERM, OnStopSignal);
    if (options.command == CliCommand::kUpdate) {
        // A lost terminal or a closed pipe does not stop a flash midway: the output is given
        // up and the run goes on to its end.
        Catch(SIGHUP, SIG_IGN);
        Catch(SIGPIPE, SIG_IGN);
    }
    if (device != nullptr && !options.flashIn.empty() && ReadFlash() != 0) return kExitFailure;
    if (!options.trace.empty()) OpenTrace();
    int code = RunWindow();
    if (code == kExitInterrupted && stopSignal == SIGTERM) code = kExitTerminated;
    trace.Close();
    if (device != nullptr && !options.flashOut.empty() && WriteFlash() != 0 && code == 0) {
        code = kExitFailure;
    }
    Finish(code);
    return code;
}

// Nothing beside the device stops a run: a trace that cannot be written is a warning, once.
void CWindowSession::OpenTrace() {
    const std::string name = options.trace == "-" ? "standard error" : options.trace;
    trace.OnFailure([this, name](int error) {
        host.PrintLine(stderr, "vkt3-cli: warning: the trace stopped at a failed write to " + name +
                                   ": " + std::strerror(error) + "; the run goes on without it.");
    });
    if (!trace.Open(options.trace)) {
        host.PrintLine(stderr, "vkt3-cli: warning: cannot write the trace to " + name + ": " +
                                   std::strerror(errno) + "; the run goes on without it.");
    }
}

// --emulate-flash-in: the emulated device starts with the flash in the file.
int CWindowSession::ReadFlash() {
    std::ifstream file(options.flashIn, std::ios::binary);
    std::vector<std::uint8_t> flash;
    if (file) {
        flash.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    if (!file.good() && !file.eof()) {
        std::fprintf(stderr, "vkt3-cli: cannot read the flash from %s: %s; nothing was done.\n",
                     options.flashIn.c_str(), std::strerror(errno));
        return -1;
    }
    if (flash.size() != static_cast<std::size_t>(kFlashSize)) {
        std::fprintf(stderr,
                     "vkt3-cli: %s holds %zu bytes, not the %d of the whole flash (as "
                     "--emulate-flash-out writes it); nothing was done.\n",
                     options.flashIn.c_str(), flash.size(), kFlashSize);
        return -1;
    }
    DeviceOptions started = options.device;
    started.flash = std::move(flash);
    device = std::make_unique<CEmulatedDevice>(std::move(started));
    return 0;
}

int CWindowSession::WriteFlash() {
    const std::vector<std::uint8_t> flash = device->ReadFlash(0, kFlashSize);
    std::string what;
    if (ReplaceFile(options.flashOut, flash.data(), flash.size(), what) != 0) {
        Explain(CommandFailure::kFlashNotWritten, what + ": " + std::strerror(errno));
        return -1;
    }
    return 0;
}

// The outcome in words after the window's own texts, and as the last JSON object, from the
// record of the run that decided it.
void CWindowSession::Finish(int code) {
    host.EndStatusLine();
    const std::string advice =
        lastRun ? AdviceForRun(*lastRun, options.command == CliCommand::kUpdate) : std::string();
    if (!advice.empty()) host.PrintLine(stderr, "vkt3-cli: " + advice);
    const std::string resent = ResendLine(counts);
    if (!resent.empty() &&
        (host.Style() == ConsoleStyle::kTerminal || host.Style() == ConsoleStyle::kLines)) {
        host.PrintLine(stderr, "vkt3-cli: " + resent);
    }
    if (code == kExitInterrupted || code == kExitTerminated) {
        const char* name = code == kExitInterrupted ? "SIGINT" : "SIGTERM";
        const std::string stopped = std::string("stopped by ") + name + "; the window was closed.";
        std::string line = "vkt3-cli: " + stopped;
        if (options.command == CliCommand::kUpdate) {
            // The update has begun once BeginUpdate went out: from then on the device may be
            // erased in part.
            const bool begun = stoppedRun && stoppedRun->kind == RunKind::kUpdate &&
                               stoppedRun->step >= RunStep::kBeginUpdate;
            line += begun ? " The update had begun (" + StepInWords(stoppedRun->step) +
                                "): the device stays in update mode: run the update again."
                          : " The update had not begun: nothing was written to the device.";
        }
        host.PrintLine(stderr, line);
        failure = CommandFailure::kStopped;
        failureText = stopped;
    }
    if (host.Style() == ConsoleStyle::kQuiet && code == kExitSuccess) {
        // The outcome alone: a passed read-back, and the update's completion.
        if (lastRun && lastRun->verify.state == VerifyOutcome::State::kIdentical &&
            (options.command == CliCommand::kUpdate || options.command == CliCommand::kVerify)) {
            host.PrintLine(stdout, DescribeVerifyOutcome(lastRun->verify));
        }
        if (options.command == CliCommand::kUpdate) {
            const char* completed = FindString(static_cast<int>(kUpdateCompletedTextId));
            host.PrintLine(stdout, completed != nullptr ? completed : "");
        }
    }
    if (host.Style() == ConsoleStyle::kJson) {
        CommandEnd end;
        end.code = code;
        end.run = lastRun;
        end.counts = counts;
        if (code != kExitSuccess) {
            end.failure = failure;
            end.failureText = failureText;
        }
        host.PrintLine(stdout, ResultJson(end, options.command, std::chrono::system_clock::now()));
    }
    std::fflush(stdout);
}

int CWindowSession::RunWindow() {
    if (options.emulate) {
        // The emulated device is plugged into the in-process bus, and --emulate-time-scale
        // times the whole program.
        SetMidiDriver(&VirtualBusDriver());
        SetTimeScale(options.timeScale);
    } else {
        std::string why;
        systemMidi = CreateSystemMidiDriver(options.midiApi, "vkt3-cli", &why);
        if (systemMidi == nullptr) {
            Explain(CommandFailure::kNoMidiSystem, "no MIDI system can be opened: " + why + ".");
            return kExitNoDevice;
        }
        SetMidiDriver(systemMidi.get());
    }

    CRv3UpdatorApp app;
    SessionOptions sessionOptions;
    sessionOptions.device = device.get();
    sessionOptions.pollInterval = kPollInterval;
    sessionOptions.stopRequested = [] { return stopSignal != 0; };
    sessionOptions.onUpdaterWindow = [this](CRv3UpdatorDlg& window) {
        window.core.SetVerifyOptions(options.verify);
        if (options.verbose || trace.IsOpen()) {
            window.link.SetMessageObserver(
                [this](MessageDirection direction, const std::uint8_t* bytes, std::size_t length) {
                    if (options.verbose) PrintTraceLine(stderr, direction, bytes, length);
                    trace.Write(direction, bytes, length);
                });
        }
        // The ports are named once the slot is claimed and the emulated device plugged in,
        // before discovery looks at them.
        if (!options.inPort.empty()) ChoosePorts();
    };
    CConsoleHost::Roles roles;
    // The erase step's two passes: the region's last sector, then the whole region.
    roles.eraseSizes = {SectorSize, UpdatePlan[0].regionSize};
    if (options.command == CliCommand::kPorts) {
        // The outcome is printed after the port list instead.
        roles.deviceStatus = 0;
    }
    host.SetRoles(roles);
    // version prints its table instead of the report's box; --json keeps the box's event.
    host.SetInformationHidden(options.command == CliCommand::kVersion && !options.json);
    CUpdaterSession session(app, host, std::move(sessionOptions));
    if (options.command == CliCommand::kUpdate) {
        // Once the versions are known, every object of an update carries them.
        host.SetJsonFields([&session] {
            const std::optional<RunRecord> run = session.LastRun();
            return run && run->number > 0 ? MainVersionsJson(*run) : std::string();
        });
    }
    host.SetRunSource([&session] { return session.LastRun(); });
    session.Start();

    int code = kExitInterrupted;
    const bool shown = session.WaitForWindow();
    const bool started = shown || session.ApplicationEnded();
    instanceNumber = app.instanceNumber;
    if (shown && options.instance != 0) {
        // A copy of update --all: the program that started it waits for this line.
        std::printf("%s\n", SlotClaimedLine(app.instanceNumber).c_str());
        std::fflush(stdout);
    }
    if (shown && options.instance != 0 && app.instanceNumber != options.instance) {
        Explain(CommandFailure::kSlotTaken,
                "instance slot " + std::to_string(options.instance) +
                    " is taken by another copy of the updater; nothing was done.");
        code = kExitNoInstanceSlot;
    } else if (shown && !portError.empty()) {
        Explain(CommandFailure::kPortNotFound, portError + "; nothing was done.");
        code = kExitNoDevice;
    } else if (shown) {
        switch (options.command) {
            case CliCommand::kUpdate:
                code = Update(session);
                break;
            case CliCommand::kVersion:
                code = RunButton(session, kVersionCheckId);
                if (code == kExitSuccess && lastRun && host.Style() != ConsoleStyle::kJson) {
                    host.PrintLine(stdout, VersionTable(ReportedComponents(*lastRun)));
                }
                break;
            case CliCommand::kVerify:
                // No button of its own: it needs what "Version Check" needs.
                code = RunButton(session, kVersionCheckId, kVerifyCommandId);
                break;
            default:
                code = ListPorts(session);
                break;
        }
    }
    // On a stop signal the emulated device goes first, so that nothing it still has on the
    // wire (a long latency, a late reply) holds the window's closing up.
    if (stopSignal != 0) session.UnplugDevice();
    session.Close();
    session.Finish();
    host.SetJsonFields(nullptr);
    host.SetRunSource({});
    if (code == kExitInterrupted) stoppedRun = session.LastRun();
    if (chosenPorts != nullptr) SetMidiDriver(systemMidi.get());

    if (started && !shown) {
        if (app.instanceNumber == 0) {
            Explain(CommandFailure::kNoFreeSlot, "no free instance slot; nothing was done.");
            code = kExitNoInstanceSlot;
        } else {
            Explain(CommandFailure::kNoResult, "the updater ended before its window was shown.");
            code = kExitFailure;
        }
    }
    return code;
}

// --in-port and --out-port: the updater sees those two ports alone, under the names that its
// discovery looks for.
void CWindowSession::ChoosePorts() {
    CMidiDriver& inner = CurrentMidiDriver();
    std::string error;
    const int input = FindPort(inner, true, options.inPort, error);
    const int output = input < 0 ? -1 : FindPort(inner, false, options.outPort, error);
    if (input < 0 || output < 0) {
        portError = error;
        return;
    }
    chosenPorts = std::make_unique<CChosenPortsDriver>(inner, input, output);
    SetMidiDriver(chosenPorts.get());
}

// Discovery selects the device's two ports only when it found exactly one device; the
// outcomes none and multiple leave both lists without a selection.
bool CWindowSession::DeviceFound(const CUpdaterSession& session) {
    const std::optional<ControlState> input = session.Control(kInputListId);
    const std::optional<ControlState> output = session.Control(kOutputListId);
    return input && output && input->selection >= 0 && output->selection >= 0;
}

void CWindowSession::ExplainNoDevice(bool found) {
    if (found) {
        Explain(CommandFailure::kDeviceUnusable,
                "the device was found, but the updater keeps its buttons disabled with these "
                "ports; nothing was done.");
    } else if (instanceNumber > 1 && options.instance == 0) {
        Explain(CommandFailure::kNoDevice, NoDeviceForCopyText(instanceNumber));
    } else {
        Explain(CommandFailure::kNoDevice,
                "no KAVO VKT-3 found; nothing was done. Check that it is on and connected "
                "(\"vkt3-cli ports\" lists what is there).");
    }
}

void CWindowSession::Explain(CommandFailure kind, const std::string& text) {
    std::fprintf(stderr, "vkt3-cli: %s\n", text.c_str());
    if (failure != CommandFailure::kNone) return;
    failure = kind;
    failureText = text;
}

int CWindowSession::ListPorts(const CUpdaterSession& session) {
    const std::string status = session.Control(kDeviceStatusId).value_or(ControlState{}).text;
    if (options.json) {
        const auto now = std::chrono::system_clock::now();
        std::printf("%s\n{\"event\":\"device\",\"time\":%s,\"text\":%s}\n",
                    PortsJson(options.allPorts, now).c_str(), JsonTime(now).c_str(),
                    JsonString(PlainLines(status)).c_str());
    } else {
        PrintPorts(stdout, options.allPorts);
        std::printf("%s\n", PlainLines(status).c_str());
    }
    std::fflush(stdout);
    if (DeviceFound(session)) return kExitSuccess;
    ExplainNoDevice(false);
    return kExitNoDevice;
}

// An update: first the versions, to ask before a reinstall or a downgrade; then "Execute".
int CWindowSession::Update(CUpdaterSession& session) {
    const int checked = CheckBeforeWriting(session);
    if (checked >= 0) return checked;
    return RunButton(session, kExecuteId);
}

// -1 to go on with the update; otherwise the exit status. Writing the same or an older MAIN
// version than the device holds needs a decision: a user at a terminal is asked, --yes writes
// anyway, and without anyone to ask (a script, a copy of update --all, a program reading
// JSON) nothing is written.
int CWindowSession::CheckBeforeWriting(CUpdaterSession& session) {
    host.SetSilent(true);
    const int checked = RunButton(session, kVersionCheckId);
    host.SetSilent(false);
    if (checked != kExitSuccess || !lastRun) return checked;
    const std::vector<ComponentVersion> components = ReportedComponents(*lastRun);
    const ComponentVersion* main = MainComponent(components);
    if (main == nullptr) return -1;
    const int order = CompareVersions(main->device, main->carried);
    const std::string versions = "MAIN " + main->device + " -> " + main->carried;
    const char* kind = order < 0 ? "upgrade" : order > 0 ? "downgrade" : "reinstall";
    const bool json = host.Style() == ConsoleStyle::kJson;
    const auto decided = [&](bool write) {
        if (!json) return;
        host.PrintLine(
            stdout,
            "{\"event\":\"decision\",\"time\":" + JsonTime(std::chrono::system_clock::now()) +
                ",\"component\":\"MAIN\",\"device\":" + JsonString(main->device) +
                ",\"carried\":" + JsonString(main->carried) + ",\"kind\":" + JsonString(kind) +
                ",\"write\":" + (write ? "true" : "false") + "}");
    };
    if (order < 0) {
        if (!json && host.Style() != ConsoleStyle::kQuiet) host.PrintLine(stdout, versions);
        decided(true);
        return -1;
    }
    // From here on the decision is a line even under --quiet.
    if (options.yes) {
        if (!json) host.PrintLine(stdout, versions + ": " + kind + ".");
        decided(true);
        return -1;
    }
    if (json || isatty(STDIN_FILENO) == 0 || isatty(STDOUT_FILENO) == 0) {
        decided(false);
        const char* why = options.instance != 0 ? "update --all asks no one"
                          : json                ? "--json asks no one"
                                                : "there is no terminal to ask";
        const std::string text = versions + " is a " + kind + " and " + why +
                                 "; nothing was written. Add --yes to write it anyway.";
        Explain(CommandFailure::kDeclined, text);
        return kExitDeclined;
    }
    host.EndStatusLine();
    std::printf("%s: %s? [y/N] ", versions.c_str(), kind);
    std::fflush(stdout);
    const char answer = ReadAnswer();
    if (answer == 'y') return -1;
    if (answer != 'n') std::printf("\n");
    if (answer == 's') return kExitInterrupted;
    std::fprintf(stderr, "vkt3-cli: nothing was done.\n");
    failure = CommandFailure::kDeclined;
    failureText = versions + ": " + kind + " declined; nothing was done.";
    return kExitDeclined;
}

int CWindowSession::RunButton(CUpdaterSession& session, int controlId, UINT commandId) {
    const bool found = DeviceFound(session);
    const std::optional<ControlState> button = session.Control(controlId);
    if (!found || !button || !button->enabled) {
        ExplainNoDevice(found);
        return kExitNoDevice;
    }
    const std::uint32_t before = session.LastRun().value_or(RunRecord{}).number;
    if (!(commandId != 0 ? session.Command(commandId) : session.Click(controlId))) {
        Explain(CommandFailure::kNoResult, "the window did not take the command.");
        return kExitFailure;
    }
    // The handler opens the ports and starts the worker, or says why it could not; once the
    // window is idle again, busy tells which.
    session.WaitIdle(60s);
    if (!session.WaitUntil([&] { return !session.RunUnderWay(); })) {
        return kExitInterrupted;
    }

    const std::optional<RunRecord> run = session.LastRun();
    if (!run || run->number == before || run->outcome == RunOutcome::kUnderWay) {
        Explain(CommandFailure::kNoResult, "the run ended without a result.");
        return kExitFailure;
    }
    lastRun = run;
    for (int step = 0; step < kRunStepCount; ++step) {
        counts[step].resends += run->counts[step].resends;
        counts[step].failedReplies += run->counts[step].failedReplies;
    }
    if (run->failure == FailureKind::kDiffers) {
        // Where the status line has shown the difference on this terminal, the error stream
        // does not repeat it.
        const bool shown = host.Style() == ConsoleStyle::kTerminal && OneTerminal();
        std::string line = shown ? "" : DescribeVerifyOutcome(run->verify);
        if (run->kind == RunKind::kUpdate) {
            line += std::string(line.empty() ? "" : " ") +
                    "No EndUpdate was sent; the device stays in its update mode.";
        }
        if (!line.empty()) host.PrintLine(stderr, "vkt3-cli: " + line);
    }
    return ExitCodeForRun(*run);
}

}  // namespace vkt3
