// The console host as vkt3-cli runs it: the updater window printed on the terminal, quiet
// while the program checks the versions before an update.
#pragma once

#include <mutex>

#include "hosts/console/console_host.h"

namespace vkt3 {

class CCliHost : public CConsoleHost {
  public:
    explicit CCliHost(ConsoleStyle style);

    // While silent, the window's changes and its information box are not printed (a version
    // check before an update); error boxes are.
    void SetSilent(bool silent);
    // The start-up box's warning: for the commands that write to the device, a line on the
    // error stream (and a JSON event); for the others nothing. Shown unless set otherwise.
    void SetStartupWarning(bool shown);

    void OnWindowChanged(CDialogWindow& window, WindowChange change, int controlId) override;
    int ShowMessageBox(CDialogWindow* window, const MessageBoxRequest& request) override;

  private:
    bool silent = false;  // under lock
    bool startupWarning = true;
    mutable std::mutex lock;
};

// The start-up box's warning as the command line shows it, where no window runs (update
// --all): on the error stream, and as a JSON event on standard output with `style` kJson;
// nothing with kQuiet.
void PrintStartupWarning(ConsoleStyle style);

}  // namespace vkt3
