#include "tools/vkt3_cli/window_session.h"

#include <unistd.h>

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
        std::fprintf(stderr, "vkt3-cli: %s: %s\n", what.c_str(), std::strerror(errno));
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
    if (code == kExitInterrupted || code == kExitTerminated) {
        const char* name = code == kExitInterrupted ? "SIGINT" : "SIGTERM";
        std::string line = std::string("vkt3-cli: stopped by ") + name + "; the window was closed.";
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
    }
    if (host.Style() == ConsoleStyle::kQuiet && code == kExitSuccess &&
        options.command == CliCommand::kUpdate) {
        const char* completed = FindString(static_cast<int>(kUpdateCompletedTextId));
        host.PrintLine(stdout, completed != nullptr ? completed : "");
    }
    if (host.Style() == ConsoleStyle::kJson) {
        host.PrintLine(stdout, ResultJson(code, lastRun, options.command));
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
            std::fprintf(stderr, "vkt3-cli: no MIDI system can be opened: %s.\n", why.c_str());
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
    CUpdaterSession session(app, host, std::move(sessionOptions));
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
        std::fprintf(stderr,
                     "vkt3-cli: instance slot %d is taken by another copy of the updater; "
                     "nothing was done.\n",
                     options.instance);
        code = kExitNoInstanceSlot;
    } else if (shown && !portError.empty()) {
        std::fprintf(stderr, "vkt3-cli: %s; nothing was done.\n", portError.c_str());
        code = kExitNoDevice;
    } else if (shown) {
        switch (options.command) {
            case CliCommand::kUpdate:
                code = Update(session);
                break;
            case CliCommand::kVersion:
                code = RunButton(session, kVersionCheckId);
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
    if (code == kExitInterrupted) stoppedRun = session.LastRun();
    if (chosenPorts != nullptr) SetMidiDriver(systemMidi.get());

    if (started && !shown) {
        if (app.instanceNumber == 0) {
            std::fprintf(stderr, "vkt3-cli: no free instance slot; nothing was done.\n");
            code = kExitNoInstanceSlot;
        } else {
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

void CWindowSession::ExplainNoDevice(bool found) const {
    if (found) {
        std::fprintf(stderr,
                     "vkt3-cli: the device was found, but the updater keeps its buttons "
                     "disabled with these ports; nothing was done.\n");
    } else if (instanceNumber > 1 && options.instance == 0) {
        std::fprintf(stderr, "vkt3-cli: %s\n", NoDeviceForCopyText(instanceNumber).c_str());
    } else {
        std::fprintf(stderr,
                     "vkt3-cli: no KAVO VKT-3 found; nothing was done. Check that it is on and "
                     "connected (\"vkt3-cli ports\" lists what is there).\n");
    }
}

int CWindowSession::ListPorts(const CUpdaterSession& session) {
    PrintPorts(stdout, options.allPorts);
    const std::string status = session.Control(kDeviceStatusId).value_or(ControlState{}).text;
    std::printf("%s\n", PlainLines(status).c_str());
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

// -1 to go on with the update; otherwise the exit status.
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
    const char* kind = order > 0 ? "downgrade" : "reinstall";
    const bool quiet = host.Style() == ConsoleStyle::kQuiet || host.Style() == ConsoleStyle::kJson;
    if (order < 0) {
        if (!quiet) host.PrintLine(stdout, versions);
        return -1;
    }
    // A program reading JSON is no one to ask.
    if (options.yes || options.json || isatty(STDIN_FILENO) == 0 || isatty(STDOUT_FILENO) == 0) {
        if (!quiet) host.PrintLine(stdout, versions + ": " + kind + ".");
        return -1;
    }
    host.EndStatusLine();
    std::printf("%s: %s? [y/N] ", versions.c_str(), kind);
    std::fflush(stdout);
    char answer[16] = {};
    const bool read = std::fgets(answer, sizeof answer, stdin) != nullptr;
    if (read && (answer[0] == 'y' || answer[0] == 'Y')) return -1;
    if (!read) std::printf("\n");
    std::fprintf(stderr, "vkt3-cli: nothing was done.\n");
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
        std::fprintf(stderr, "vkt3-cli: the run ended without a result.\n");
        return kExitFailure;
    }
    lastRun = run;
    if (run->failure == FailureKind::kDiffers) {
        std::fprintf(stderr, "vkt3-cli: %s%s\n", DescribeVerifyOutcome(run->verify).c_str(),
                     run->kind == RunKind::kUpdate
                         ? " No EndUpdate was sent; the device stays in its update mode."
                         : "");
    }
    return ExitCodeForRun(*run);
}

}  // namespace vkt3
