// The console host as vkt3-cli runs it: the updater window printed on the terminal, quiet
// while the program checks the versions before an update.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "hosts/console/console_host.h"
#include "update/run_record.h"

namespace vkt3 {

class CCliHost : public CConsoleHost {
  public:
    using RunSource = std::function<std::optional<RunRecord>()>;

    explicit CCliHost(ConsoleStyle style);

    // While silent, the window's changes and its information box are not printed (a version
    // check before an update); error boxes are.
    void SetSilent(bool silent);
    // While set, information boxes (the version report) are not printed: the program prints
    // the versions in its own way.
    void SetInformationHidden(bool hidden);
    // Where the window's current run is recorded, asked on the window's thread; empty: none.
    // An update whose read-back passed says so before the window's next status text (the
    // completion), which says nothing of it.
    void SetRunSource(RunSource source);
    // The start-up box's warning: for the commands that write to the device, a line on the
    // error stream (and a JSON event); for the others nothing. Shown unless set otherwise.
    void SetStartupWarning(bool shown);

    void OnWindowChanged(CDialogWindow& window, WindowChange change, int controlId) override;
    int ShowMessageBox(CDialogWindow* window, const MessageBoxRequest& request) override;

  private:
    void SayVerified();

    bool silent = false;             // under lock
    bool informationHidden = false;  // under lock
    RunSource runSource;             // under lock
    std::uint32_t verifiedRun = 0;   // window's thread: the run said to have passed its read-back
    bool startupWarning = true;
    mutable std::mutex lock;
};

// The start-up box's warning as the command line shows it, where no window runs (update
// --all): on the error stream, and as a JSON event on standard output with `style` kJson;
// nothing with kQuiet.
void PrintStartupWarning(ConsoleStyle style);

}  // namespace vkt3
