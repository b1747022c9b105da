// One run of the updater window for vkt3-cli's update, version, verify and ports commands. The
// application starts on the console host as it would on a desktop (instance slot, start-up
// box, device discovery); the session presses the button that the command stands for, waits
// until the run has ended, and closes the window as with "Exit". The run's record becomes the
// exit status.
#pragma once

#include <memory>
#include <optional>

#include "emulator/emulated_device.h"
#include "platform/midi/driver.h"
#include "tools/vkt3_cli/cli_host.h"
#include "tools/vkt3_cli/cli_options.h"
#include "tools/vkt3_cli/message_trace.h"
#include "tools/vkt3_cli/run_result.h"
#include "update/run_record.h"

namespace vkt3 {

class CUpdaterSession;

// Why a copy of the updater in slot `instance` (2 or more) found no device: copy n looks for
// the n-th device only, and the copies before it are running.
std::string NoDeviceForCopyText(int instance);

class CWindowSession {
  public:
    explicit CWindowSession(const CliOptions& options);
    ~CWindowSession();
    CWindowSession(const CWindowSession&) = delete;
    CWindowSession& operator=(const CWindowSession&) = delete;

    // Runs the command to its end; returns the exit status.
    int Run();

  private:
    int RunWindow();
    int ListPorts(const CUpdaterSession& session);
    // Presses the button, or sends the command when one is given (the button then only says
    // whether the window would take it).
    int RunButton(CUpdaterSession& session, int controlId, UINT commandId = 0);
    int Update(CUpdaterSession& session);
    int CheckBeforeWriting(CUpdaterSession& session);
    static bool DeviceFound(const CUpdaterSession& session);
    void ExplainNoDevice(bool found);
    // A failure the command found itself: its line on the error stream, and the result's
    // error.
    void Explain(CommandFailure kind, const std::string& text);
    void Finish(int code);
    void ChoosePorts();
    void OpenTrace();
    int ReadFlash();
    int WriteFlash();

    const CliOptions& options;
    CCliHost host;
    CTraceFile trace;
    std::unique_ptr<CMidiDriver> systemMidi;  // the system's MIDI, without --emulate
    std::unique_ptr<CEmulatedDevice> device;
    std::unique_ptr<CMidiDriver> chosenPorts;  // --in-port and --out-port
    std::string portError;                     // why they could not be used
    std::optional<RunRecord> lastRun;          // the latest run the session pressed for
    std::array<StepCounts, kRunStepCount> counts{};  // of every run the session pressed for
    CommandFailure failure = CommandFailure::kNone;  // the command's own, the first one
    std::string failureText;
    std::optional<RunRecord> stoppedRun;       // the run a stop signal met, as it ended
    int instanceNumber = 0;                    // the slot the application claimed
};

}  // namespace vkt3
