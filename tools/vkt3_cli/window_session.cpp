#include "tools/vkt3_cli/window_session.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "app/rv3_updator_app.h"
#include "app/rv3_updator_dlg.h"
#include "platform/instance_slots.h"
#include "resources/string_table.h"
#include "tools/vkt3_cli/exit_codes.h"
#include "tools/vkt3_cli/message_trace.h"
#include "tools/vkt3_cli/port_list.h"

namespace vkt3 {
namespace {

using namespace std::chrono_literals;

enum ControlId : int {
    kExecuteId = 1,
    kExitId = 2,
    kInputListId = 1000,
    kOutputListId = 1001,
    kStatusLineId = 1003,
    kVersionCheckId = 1007,
    kDeviceStatusId = 1008,
};

constexpr auto kPollInterval = 10ms;

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void OnStopSignal(int /*signal*/) {
    stopRequested = 1;
}

// Polls until done() holds; false when a stop was asked for first.
template <typename Done>
bool PollUntil(Done done) {
    while (!done()) {
        if (stopRequested != 0) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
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

void CWindowSession::OnUpdaterWindow(CRv3UpdatorApp& app) {
    if (device != nullptr) plugged = std::make_unique<CBusDevice>(*device, app.instanceNumber);
    auto* window = dynamic_cast<CRv3UpdatorDlg*>(app.m_pMainWnd);
    if (window != nullptr && options.verbose) {
        window->link.SetMessageObserver(
            [](MessageDirection direction, const std::uint8_t* bytes, std::size_t length) {
                PrintTraceLine(stdout, direction, bytes, length);
            });
    }
    dialog = window;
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
    host.SetOnUpdaterWindow([this, &app] { OnUpdaterWindow(app); });
    if (options.command == CliCommand::kPorts) {
        // The outcome is printed after the port list instead.
        CConsoleHost::Roles roles;
        roles.deviceStatus = 0;
        host.SetRoles(roles);
    }
    std::thread windowThread([this, &app] {
        RunApplication(app, host);
        applicationEnded = true;
    });

    int code = kExitInterrupted;
    const bool started = PollUntil([&] { return host.IsShown() || applicationEnded; });
    const bool shown = started && host.IsShown() && dialog.load() != nullptr;
    if (shown) {
        switch (options.command) {
            case CliCommand::kUpdate:
                code = RunButton(kExecuteId);
                break;
            case CliCommand::kVersion:
                code = RunButton(kVersionCheckId);
                break;
            default:
                code = ListPorts();
                break;
        }
    }
    CloseWindow();
    windowThread.join();
    plugged.reset();
    // The slot is the program's until it ends, which is now: let it go explicitly rather than
    // leave the handle to the system.
    if (app.instanceNumber != 0 && app.instanceMutex != nullptr) {
        CloseHandle(app.instanceMutex);
        app.instanceMutex = nullptr;
    }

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
bool CWindowSession::DeviceFound() const {
    return host.Selection(kInputListId) >= 0 && host.Selection(kOutputListId) >= 0;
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

int CWindowSession::ListPorts() {
    PrintPorts(stdout);
    std::printf("%s\n", PlainLines(host.Text(kDeviceStatusId)).c_str());
    std::fflush(stdout);
    if (DeviceFound()) return kExitSuccess;
    ExplainNoDevice(false);
    return kExitNoDevice;
}

bool CWindowSession::RunEnded() {
    CRv3UpdatorDlg* window = dialog.load();
    return !window->RunUnderWay();
}

int CWindowSession::RunButton(int controlId) {
    const bool found = DeviceFound();
    if (!found || !host.IsEnabled(controlId)) {
        ExplainNoDevice(found);
        return kExitNoDevice;
    }
    if (!host.Click(controlId)) return kExitFailure;
    // The handler opens the ports and starts the worker, or says why it could not; once the
    // window is idle again, busy tells which.
    host.WaitIdle(60s);
    if (!PollUntil([&] { return host.ErrorShown() || RunEnded(); })) return kExitInterrupted;

    if (host.ErrorShown()) return ExitCodeForErrorText(host.FirstErrorText());
    const char* completed = FindString(static_cast<int>(kTextUpdateCompleted));
    if (options.command == CliCommand::kUpdate && completed != nullptr &&
        host.Text(kStatusLineId) == completed) {
        return kExitSuccess;
    }
    if (options.command == CliCommand::kVersion && host.ReportShown()) return kExitSuccess;
    std::fprintf(stderr, "vkt3-cli: the run ended without a result.\n");
    return kExitFailure;
}

// As the "Exit" button. A click is not taken while the window is not shown yet or a box is
// open over it, so it is repeated until the application has ended.
void CWindowSession::CloseWindow() {
    while (!applicationEnded) {
        host.Click(kExitId);
        for (int i = 0; i < 10 && !applicationEnded; ++i) {
            std::this_thread::sleep_for(kPollInterval);
        }
    }
}

}  // namespace vkt3
