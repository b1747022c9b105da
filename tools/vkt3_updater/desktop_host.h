// The Qt host as the desktop programs run it, with two additions: a call when the updater
// window has been created (on the window's thread, before its initialisation), so that the
// demo can plug in its emulated device, and a notice shown once over the updater window when
// it first appears (why no MIDI ports can be listed).
#pragma once

#include <functional>
#include <string>

#include "hosts/qt/qt_host.h"

namespace vkt3 {

class CDesktopHost : public CQtHost {
  public:
    using WindowCreated = std::function<void()>;

    // Set before the application runs.
    void SetOnUpdaterWindow(WindowCreated callback) { onUpdaterWindow_ = std::move(callback); }
    void SetNotice(std::string text) { notice_ = std::move(text); }

    void OnWindowCreated(CDialogWindow& window) override;
    void OnWindowShown(CDialogWindow& window) override;

  private:
    WindowCreated onUpdaterWindow_;
    std::string notice_;
};

}  // namespace vkt3
