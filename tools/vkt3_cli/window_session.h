// One run of the updater window for vkt3-cli's update, version and ports commands. The
// application starts on the console host as it would on a desktop (instance slot, start-up
// box, device discovery); the session presses the button that the command stands for, waits
// until the run has ended, and closes the window as with "Exit". What the window showed
// becomes the exit status.
#pragma once

#include <atomic>
#include <memory>

#include "emulator/bus_device.h"
#include "emulator/emulated_device.h"
#include "platform/midi/driver.h"
#include "tools/vkt3_cli/cli_host.h"
#include "tools/vkt3_cli/cli_options.h"

class CRv3UpdatorApp;
class CRv3UpdatorDlg;

namespace vkt3 {

class CWindowSession {
  public:
    explicit CWindowSession(const CliOptions& options);
    ~CWindowSession();
    CWindowSession(const CWindowSession&) = delete;
    CWindowSession& operator=(const CWindowSession&) = delete;

    // Runs the command to its end; returns the exit status.
    int Run();

  private:
    // On the window's thread, once the application holds its slot and before the window
    // looks for the device.
    void OnUpdaterWindow(CRv3UpdatorApp& app);
    int ListPorts();
    int RunButton(int controlId);
    bool RunEnded();
    bool DeviceFound() const;
    void ExplainNoDevice(bool found) const;
    void CloseWindow();

    const CliOptions& options;
    CCliHost host;
    std::unique_ptr<CMidiDriver> systemMidi;  // the system's MIDI, without --emulate
    std::unique_ptr<CEmulatedDevice> device;
    std::unique_ptr<CBusDevice> plugged;
    std::atomic<CRv3UpdatorDlg*> dialog{nullptr};
    std::atomic<bool> applicationEnded{false};
};

}  // namespace vkt3
