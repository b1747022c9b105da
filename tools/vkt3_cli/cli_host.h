// The console host as vkt3-cli runs it: the updater window printed on the terminal, and what
// the message boxes said kept for the program that drives it.
#pragma once

#include <mutex>
#include <string>

#include "hosts/console/console_host.h"

namespace vkt3 {

class CCliHost : public CConsoleHost {
  public:
    CCliHost();

    // The text of the first error box shown; empty when none was.
    std::string FirstErrorText() const;
    bool ErrorShown() const;
    // Whether the "Version Information" report has been shown.
    bool ReportShown() const;

    int ShowMessageBox(CDialogWindow* window, const MessageBoxRequest& request) override;

  private:
    mutable std::mutex lock;
    bool errorShown = false;
    std::string firstErrorText;
    bool reportShown = false;
};

}  // namespace vkt3
