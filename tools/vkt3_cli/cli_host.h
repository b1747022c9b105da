// The console host as vkt3-cli runs it: the updater window printed on the terminal, with two
// additions for the program that drives it. It calls back when the updater window has been
// created (on the window's thread, before its initialisation), so that the program can plug
// in the emulated device and watch the messages, and it keeps what the message boxes said.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "hosts/console/console_host.h"

namespace vkt3 {

class CCliHost : public CConsoleHost {
  public:
    using WindowCreated = std::function<void()>;

    CCliHost();

    // Set before the application runs.
    void SetOnUpdaterWindow(WindowCreated callback) { onUpdaterWindow_ = std::move(callback); }

    // The text of the first error box shown; empty when none was.
    std::string FirstErrorText() const;
    bool ErrorShown() const;
    // Whether the "Version Information" report has been shown.
    bool ReportShown() const;

    void OnWindowCreated(CDialogWindow& window) override;
    int ShowMessageBox(CDialogWindow* window, const MessageBoxRequest& request) override;

  private:
    WindowCreated onUpdaterWindow_;
    mutable std::mutex lock_;
    bool errorShown_ = false;
    std::string firstErrorText_;
    bool reportShown_ = false;
};

}  // namespace vkt3
