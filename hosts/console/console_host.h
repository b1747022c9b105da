// The host of the command-line front end: the updater window as terminal output.
// - status line changes become lines, with the step counter in front when it has a text;
// - the progress bar is a bar with percent and the time left, redrawn in place on a terminal
//   and printed as plain lines otherwise, at most a few times a second;
// - the device status box and the title are printed;
// - every message box is printed with its caption (error boxes to the error stream) and
//   answered with OK.
// It takes no input of its own: a program that drives the window posts its clicks to the
// window (see tools/session).
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/framework_host.h"
#include "resources/resource_ids.h"

namespace vkt3 {

class CConsoleHost : public CHost {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Which controls of which window are shown.
    struct Roles {
        int layoutId = vkt3::kUpdaterLayoutId;
        int statusLine = vkt3::kStatusLineId;
        int stepCounter = vkt3::kStepCounterId;
        int progressBar = vkt3::kProgressId;
        int deviceStatus = vkt3::kDeviceStatusId;
    };

    // `terminal`: redraw the bar in place (default: whether `out` is a terminal).
    explicit CConsoleHost(std::FILE* out = stdout, std::FILE* err = stderr, int terminal = -1);

    void SetRoles(const Roles& givenRoles) { roles = givenRoles; }
    // For tests: the time source of the bar's throttle and estimate.
    void SetClock(Clock givenClock) { clock = std::move(givenClock); }
    // Shortest time between two drawings of the bar.
    static constexpr std::chrono::milliseconds kBarInterval{250};

    void OnWindowChanged(CDialogWindow& window, WindowChange change, int controlId) override;
    int ShowMessageBox(CDialogWindow* window, const MessageBoxRequest& request) override;

  private:
    void PrintLine(std::FILE* stream, const std::string& line);
    void ShowProgress(int low, int high, int position);
    std::string BarText(int low, int high, int position) const;
    void ClearBar();

    std::FILE* const out;
    std::FILE* const err;
    const bool terminal;
    Roles roles;
    Clock clock;
    std::string stepText;
    // The bar: what is drawn, and where the current run of the bar started, for the estimate.
    bool barDrawn = false;
    int lastPercent = -1;
    std::chrono::steady_clock::time_point lastDraw{};
    std::chrono::steady_clock::time_point startTime{};
    int startPosition = 0;
    int lastPosition = 0;
    int lastLow = 0;
    int lastHigh = 0;
};

}  // namespace vkt3
