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

CConsoleHost::CConsoleHost(std::FILE* out, std::FILE* err, int terminal)
    : out_(out),
      err_(err),
      terminal_(terminal >= 0 ? terminal != 0 : isatty(fileno(out)) != 0),
      clock_([] { return std::chrono::steady_clock::now(); }) {}

void CConsoleHost::ClearBar() {
    if (terminal_ && barDrawn_) std::fputs("\r\033[K", out_);
}

void CConsoleHost::PrintLine(std::FILE* stream, const std::string& line) {
    ClearBar();
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
    // The bar stays below the lines.
    if (terminal_ && barDrawn_) {
        std::fputs(BarText(lastLow_, lastHigh_, lastPosition_).c_str(), out_);
        std::fflush(out_);
    }
}

std::string CConsoleHost::BarText(int low, int high, int position) const {
    const long long span = static_cast<long long>(high) - low;
    const long long done = static_cast<long long>(position) - low;
    const int percent = span > 0 ? static_cast<int>(std::clamp(done * 100 / span, 0LL, 100LL)) : 0;
    std::string left = "--:--";
    const auto elapsed = clock_() - startTime_;
    const long long progressed = static_cast<long long>(position) - startPosition_;
    if (progressed > 0 && elapsed.count() > 0) {
        const auto remaining = elapsed * (static_cast<long long>(high) - position) / progressed;
        left = Duration(std::chrono::duration_cast<std::chrono::seconds>(remaining));
    }
    if (!terminal_) return "Progress " + std::to_string(percent) + "%, " + left + " left";
    const int filled = percent * kBarWidth / 100;
    return "\r[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "] " +
           std::to_string(percent) + "%  " + left + " left\033[K";
}

void CConsoleHost::ShowProgress(int low, int high, int position) {
    const auto now = clock_();
    // A bar that goes back or changes range starts a new estimate.
    if (position < lastPosition_ || low != lastLow_ || high != lastHigh_ || position == low) {
        startTime_ = now;
        startPosition_ = position;
    }
    lastLow_ = low;
    lastHigh_ = high;
    lastPosition_ = position;
    if (position == low) {
        // Nothing to show for an empty bar; a finished bar was already drawn.
        if (terminal_ && barDrawn_) {
            std::fputs("\n", out_);
            std::fflush(out_);
        }
        barDrawn_ = false;
        lastPercent_ = -1;
        return;
    }
    const long long span = static_cast<long long>(high) - low;
    const int percent =
        span > 0 ? static_cast<int>((static_cast<long long>(position) - low) * 100 / span) : 0;
    const bool finished = position >= high;
    if (percent == lastPercent_) return;
    if (!finished && lastPercent_ >= 0 && now - lastDraw_ < kBarInterval) return;
    lastDraw_ = now;
    lastPercent_ = percent;
    if (terminal_) {
        std::fputs(BarText(low, high, position).c_str(), out_);
        // A full bar stays on its line; the next one starts below it.
        barDrawn_ = !finished;
        if (finished) std::fputs("\n", out_);
    } else {
        std::fprintf(out_, "%s\n", BarText(low, high, position).c_str());
    }
    std::fflush(out_);
}

void CConsoleHost::OnWindowChanged(CDialogWindow& window, WindowChange change, int controlId) {
    if (window.LayoutId() != roles_.layoutId) return;
    if (change == WindowChange::kTitle) {
        PrintLine(out_, window.Title());
        return;
    }
    const ControlState* control = window.FindControl(controlId);
    if (control == nullptr) return;
    if (change == WindowChange::kText) {
        if (controlId == roles_.stepCounter) {
            stepText_ = control->text;
        } else if (controlId == roles_.statusLine && !control->text.empty()) {
            PrintLine(out_,
                      stepText_.empty() ? control->text : "[" + stepText_ + "] " + control->text);
        } else if (controlId == roles_.deviceStatus && !control->text.empty()) {
            PrintLine(out_, PlainLines(control->text));
        }
    } else if (controlId == roles_.progressBar && (change == WindowChange::kProgressPosition ||
                                                   change == WindowChange::kProgressRange)) {
        ShowProgress(control->rangeLow, control->rangeHigh, control->position);
    }
}

int CConsoleHost::ShowMessageBox(CDialogWindow* /*window*/, const MessageBoxRequest& request) {
    const bool error = (request.style & MB_ICONMASK) == MB_ICONERROR;
    PrintLine(error ? err_ : out_, request.caption + ": " + PlainLines(request.text));
    return IDOK;
}

}  // namespace vkt3
