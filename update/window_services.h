// What the update procedures ask of the window they run under. The procedures never draw
// anything themselves; each service is carried out by the window, and once the run has been
// cancelled every service does nothing (the window is going away).
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32_types.h"

namespace vkt3 {

class CWindowServices {
  public:
    virtual std::string LoadText(UINT textId) = 0;
    virtual void SetStatusLine(const std::string& text) = 0;
    virtual void SetStepCounter(const std::string& text) = 0;
    virtual void SetProgressRange(std::int32_t low, std::int32_t high) = 0;
    virtual void SetProgressPos(std::int32_t position) = 0;
    // The progress bar's position, then the status line, in one trip to the window's thread.
    virtual void SetProgressAndStatus(std::int32_t position, const std::string& text) = 0;
    // Error box owned by the window: the text of `textId`, caption "Error", error icon.
    // Returns once the user has closed it.
    virtual void ShowErrorBox(UINT textId) = 0;
    // The version report: caption "Version Information", information icon.
    virtual void ShowVersionReport(const std::string& text) = 0;
    // Gives the window back to the user after a run: "Execute" and "Rescan Device" enabled,
    // the run marked as ended.
    virtual void ResetControls() = 0;
    virtual void EnableExecute(bool enable) = 0;
    virtual void ClearProgress() = 0;

  protected:
    ~CWindowServices() = default;
};

}  // namespace vkt3
