#include "tools/vkt3_cli/window_session.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include "app/rv3_updator_app.h"
#include "app/rv3_updator_dlg.h"
#include "resources/resource_ids.h"
#include "resources/string_table.h"
#include "tools/session/updater_session.h"
#include "tools/vkt3_cli/exit_codes.h"
#include "tools/vkt3_cli/message_trace.h"
#include "tools/vkt3_cli/port_list.h"

namespace vkt3 {
namespace {

using namespace std::chrono_literals;

enum ControlId : int {
    kExecuteId = 1,
};

constexpr auto kPollInterval = 10ms;

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void OnStopSignal(int /*signal*/) {
    stopRequested = 1;
}

// The device status box as lines: its texts break lines with CR LF.
std::string PlainLines(std::string text) {
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) {
        text.erase(at, 1);
        ++at;
    }
    return text;
}

}  // namespace

CWindowSession::CWindowSession(const CliOptions& options) : options(options) {
    if (options.emulate) device = std::make_unique<CEmulatedDevice>(options.device);
}

CWindowSession::~CWindowSession() {
    if (systemMidi != nullptr) SetMidiDriver(nullptr);
}

int CWindowSession::Run() {
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    if (!options.emulate) {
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
    sessionOptions.stopRequested = [] { return stopRequested != 0; };
    sessionOptions.onUpdaterWindow = [this](CRv3UpdatorDlg& window) {
        window.core.SetVerifyOptions(options.verify);
        if (!options.verbose) return;
        window.link.SetMessageObserver(
            [](MessageDirection direction, const std::uint8_t* bytes, std::size_t length) {
                PrintTraceLine(stdout, direction, bytes, length);
            });
    };
    if (options.command == CliCommand::kPorts) {
        // The outcome is printed after the port list instead.
        CConsoleHost::Roles roles;
        roles.deviceStatus = 0;
        host.SetRoles(roles);
    }
    CUpdaterSession session(app, host, std::move(sessionOptions));
    session.Start();

    int code = kExitInterrupted;
    const bool shown = session.WaitForWindow();
    const bool started = shown || session.ApplicationEnded();
    if (shown) {
        switch (options.command) {
            case CliCommand::kUpdate:
                code = RunButton(session, kExecuteId);
                break;
            case CliCommand::kVersion:
                code = RunButton(session, kVersionCheckId);
                break;
            case CliCommand::kVerify:
                // No button of its own: it needs what "Version Check" needs.
                code = RunButton(session, kVersionCheckId, IDM_VERIFY);
                break;
            default:
                code = ListPorts(session);
                break;
        }
    }
    session.Close();
    session.Finish();

    if (started && !shown) {
        if (app.instanceNumber == 0) {
            std::fprintf(stderr, "vkt3-cli: no free instance slot; nothing was done.\n");
            code = kExitNoInstanceSlot;
        } else {
            code = kExitFailure;
        }
    }
    if (code == kExitInterrupted) {
        std::fprintf(stderr, "vkt3-cli: interrupted; the window was closed.\n");
    }
    std::fflush(stdout);
    return code;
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
    } else {
        std::fprintf(stderr, "vkt3-cli: no device to work with; nothing was done.\n");
    }
}

int CWindowSession::ListPorts(const CUpdaterSession& session) {
    PrintPorts(stdout);
    const std::string status = session.Control(kDeviceStatusId).value_or(ControlState{}).text;
    std::printf("%s\n", PlainLines(status).c_str());
    std::fflush(stdout);
    if (DeviceFound(session)) return kExitSuccess;
    ExplainNoDevice(false);
    return kExitNoDevice;
}

int CWindowSession::RunButton(CUpdaterSession& session, int controlId, UINT commandId) {
    const bool found = DeviceFound(session);
    const std::optional<ControlState> button = session.Control(controlId);
    if (!found || !button || !button->enabled) {
        ExplainNoDevice(found);
        return kExitNoDevice;
    }
    if (!(commandId != 0 ? session.Command(commandId) : session.Click(controlId))) {
        return kExitFailure;
    }
    // The handler opens the ports and starts the worker, or says why it could not; once the
    // window is idle again, busy tells which.
    session.WaitIdle(60s);
    if (!session.WaitUntil([&] { return host.ErrorShown() || !session.RunUnderWay(); })) {
        return kExitInterrupted;
    }

    if (host.ErrorShown()) return ExitCodeForErrorText(host.FirstErrorText());
    const CRv3UpdatorDlg* dialog = session.Dialog();
    const VerifyOutcome verified =
        dialog != nullptr ? dialog->core.LastVerifyOutcome() : VerifyOutcome{};
    if (verified.state == VerifyOutcome::State::kDiffers) {
        std::fprintf(stderr, "vkt3-cli: %s%s\n", DescribeVerifyOutcome(verified).c_str(),
                     options.command == CliCommand::kUpdate
                         ? " No EndUpdate was sent; the device stays in its update mode."
                         : "");
        return kExitVerifyFailed;
    }
    if (options.command == CliCommand::kVerify &&
        verified.state == VerifyOutcome::State::kIdentical) {
        return kExitSuccess;
    }
    const char* completed = FindString(static_cast<int>(kUpdateCompletedTextId));
    if (options.command == CliCommand::kUpdate && completed != nullptr &&
        session.Control(kStatusLineId).value_or(ControlState{}).text == completed) {
        return kExitSuccess;
    }
    if (options.command == CliCommand::kVersion && host.ReportShown()) return kExitSuccess;
    std::fprintf(stderr, "vkt3-cli: the run ended without a result.\n");
    return kExitFailure;
}

}  // namespace vkt3
