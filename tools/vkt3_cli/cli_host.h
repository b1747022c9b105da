// The console host as vkt3-cli runs it: the updater window printed on the terminal, and what
// the message boxes said kept for the program that drives it.
#pragma once

#include <mutex>
#include <string>

#include "hosts/console/console_host.h"

namespace vkt3 {

class CCliHost : public CConsoleHost {
  public:
    explicit CCliHost(ConsoleStyle style);

    // The text of the first error box shown; empty when none was.
    std::string FirstErrorText() const;
    // The window's status line when that box came.
    std::string StatusAtError() const;
    bool ErrorShown() const;
    // Whether the "Version Information" report has been shown, and its text.
    bool ReportShown() const;
    std::string ReportText() const;

    // While silent, the window's changes and its information box are not printed (a version
    // check before an update); error boxes are.
    void SetSilent(bool silent);
    // Forgets the boxes shown so far, for the next run of the window.
    void ForgetBoxes();

    void OnWindowChanged(CDialogWindow& window, WindowChange change, int controlId) override;
    int ShowMessageBox(CDialogWindow* window, const MessageBoxRequest& request) override;

  private:
    bool silent = false;  // under lock
    mutable std::mutex lock;
    bool errorShown = false;
    std::string firstErrorText;
    std::string statusAtError;
    bool reportShown = false;
    std::string reportText;
};

}  // namespace vkt3
