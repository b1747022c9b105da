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
    // While set, information boxes (the version report) are not printed: the program prints
    // the versions in its own way.
    void SetInformationHidden(bool hidden);

    void OnWindowChanged(CDialogWindow& window, WindowChange change, int controlId) override;
    int ShowMessageBox(CDialogWindow* window, const MessageBoxRequest& request) override;

  private:
    bool silent = false;             // under lock
    bool informationHidden = false;  // under lock
    mutable std::mutex lock;
};

}  // namespace vkt3
