// The Qt host as the desktop programs run it, with one addition: a notice shown once over the
// updater window when it first appears (why no MIDI ports can be listed).
#pragma once

#include <string>

#include "hosts/qt/qt_host.h"

namespace vkt3 {

class CDesktopHost : public CQtHost {
  public:
    // Set before the application runs.
    void SetNotice(std::string text) { notice = std::move(text); }

    void OnWindowShown(CDialogWindow& window) override;

  private:
    std::string notice;
};

}  // namespace vkt3
