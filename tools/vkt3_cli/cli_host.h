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

    void OnWindowChanged(CDialogWindow& window, WindowChange change, int controlId) override;
    int ShowMessageBox(CDialogWindow* window, const MessageBoxRequest& request) override;

  private:
    void SayVerified();

    bool silent = false;             // under lock
    bool informationHidden = false;  // under lock
    RunSource runSource;             // under lock
    std::uint32_t verifiedRun = 0;   // window's thread: the run said to have passed its read-back
    mutable std::mutex lock;
};

}  // namespace vkt3
