#include "hosts/console/console_host.h"

#include <unistd.h>

#include <algorithm>

namespace vkt3 {

namespace {

constexpr int kBarWidth = 30;

// "\r\n" breaks lines inside a multi-line box.
std::string PlainLines(const std::string& text) {
    std::string lines;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        lines += text[i];
    }
    return lines;
}

std::string Duration(std::chrono::seconds left) {
    const long long total = left.count();
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", total / 60, total % 60);
    return buffer;
}

}  // namespace

CConsoleHost::CConsoleHost(std::FILE* givenOut, std::FILE* givenErr, int givenTerminal)
    : out(givenOut),
      err(givenErr),
      terminal(givenTerminal >= 0 ? givenTerminal != 0 : isatty(fileno(givenOut)) != 0),
      clock([] { return std::chrono::steady_clock::now(); }) {}

void CConsoleHost::ClearBar() {
    if (terminal && barDrawn) std::fputs("\r\033[K", out);
}

void CConsoleHost::PrintLine(std::FILE* stream, const std::string& line) {
    ClearBar();
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
    // The bar stays below the lines.
    if (terminal && barDrawn) {
        std::fputs(BarText(lastLow, lastHigh, lastPosition).c_str(), out);
        std::fflush(out);
    }
}

std::string CConsoleHost::BarText(int low, int high, int position) const {
    const long long span = static_cast<long long>(high) - low;
    const long long done = static_cast<long long>(position) - low;
    const int percent = span > 0 ? static_cast<int>(std::clamp(done * 100 / span, 0LL, 100LL)) : 0;
    std::string left = "--:--";
    const auto elapsed = clock() - startTime;
    const long long progressed = static_cast<long long>(position) - startPosition;
    if (progressed > 0 && elapsed.count() > 0) {
        const auto remaining = elapsed * (static_cast<long long>(high) - position) / progressed;
        left = Duration(std::chrono::duration_cast<std::chrono::seconds>(remaining));
    }
    if (!terminal) return "Progress " + std::to_string(percent) + "%, " + left + " left";
    const int filled = percent * kBarWidth / 100;
    return "\r[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "] " +
           std::to_string(percent) + "%  " + left + " left\033[K";
}

void CConsoleHost::ShowProgress(int low, int high, int position) {
    const auto now = clock();
    // A bar that goes back or changes range starts a new estimate.
    if (position < lastPosition || low != lastLow || high != lastHigh || position == low) {
        startTime = now;
        startPosition = position;
    }
    lastLow = low;
    lastHigh = high;
    lastPosition = position;
    if (position == low) {
        // Nothing to show for an empty bar; a finished bar was already drawn.
        if (terminal && barDrawn) {
            std::fputs("\n", out);
            std::fflush(out);
        }
        barDrawn = false;
        lastPercent = -1;
        return;
    }
    const long long span = static_cast<long long>(high) - low;
    const int percent =
        span > 0 ? static_cast<int>((static_cast<long long>(position) - low) * 100 / span) : 0;
    const bool finished = position >= high;
    if (percent == lastPercent) return;
    if (!finished && lastPercent >= 0 && now - lastDraw < kBarInterval) return;
    lastDraw = now;
    lastPercent = percent;
    if (terminal) {
        std::fputs(BarText(low, high, position).c_str(), out);
        // A full bar stays on its line; the next one starts below it.
        barDrawn = !finished;
        if (finished) std::fputs("\n", out);
    } else {
        std::fprintf(out, "%s\n", BarText(low, high, position).c_str());
    }
    std::fflush(out);
}

void CConsoleHost::OnWindowChanged(CDialogWindow& window, WindowChange change, int controlId) {
    if (window.LayoutId() != roles.layoutId) return;
    if (change == WindowChange::kTitle) {
        PrintLine(out, window.Title());
        return;
    }
    const ControlState* control = window.FindControl(controlId);
    if (control == nullptr) return;
    if (change == WindowChange::kText) {
        if (controlId == roles.stepCounter) {
            stepText = control->text;
        } else if (controlId == roles.statusLine && !control->text.empty()) {
            PrintLine(out,
                      stepText.empty() ? control->text : "[" + stepText + "] " + control->text);
        } else if (controlId == roles.deviceStatus && !control->text.empty()) {
            PrintLine(out, PlainLines(control->text));
        }
    } else if (controlId == roles.progressBar && (change == WindowChange::kProgressPosition ||
                                                  change == WindowChange::kProgressRange)) {
        ShowProgress(control->rangeLow, control->rangeHigh, control->position);
    }
}

int CConsoleHost::ShowMessageBox(CDialogWindow* /*window*/, const MessageBoxRequest& request) {
    const bool error = (request.style & MB_ICONMASK) == MB_ICONERROR;
    PrintLine(error ? err : out, request.caption + ": " + PlainLines(request.text));
    return IDOK;
}

}  // namespace vkt3
