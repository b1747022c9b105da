#include "hosts/console/console_host.h"

#ifndef _WIN32
#include <sys/ioctl.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "hosts/console/json_text.h"

namespace vkt3 {

namespace {

constexpr int kBarWidth = 20;
constexpr int kDefaultWidth = 80;

// "\r\n" breaks lines inside a multi-line box.
std::string PlainLines(const std::string& text) {
    std::string lines;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        lines += text[i];
    }
    return lines;
}

// A status text without its numbers: "Data transmit  2048 / 1048576 " and the next block's
// text are one kind of status.
std::string Kind(const std::string& text) {
    std::string kind;
    for (const char c : text) {
        if (c < '0' || c > '9') kind += c;
    }
    return kind;
}

std::string Trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The first "done / total" count in a status text: "Verify  2048 / 1048576 ".
struct Figures {
    std::size_t begin = std::string::npos;
    std::size_t end = 0;
    std::int64_t total = 0;
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

Figures FindFigures(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!IsDigit(text[i]) || (i > 0 && IsDigit(text[i - 1]))) continue;
        std::size_t slash = i;
        while (slash < text.size() && IsDigit(text[slash])) ++slash;
        if (text.compare(slash, 3, " / ") != 0) continue;
        std::size_t end = slash + 3;
        while (end < text.size() && IsDigit(text[end]) && end - slash < 18) ++end;
        if (end == slash + 3) continue;
        return {i, end, std::stoll(text.substr(slash + 3, end - slash - 3))};
    }
    return {};
}

std::string Duration(std::chrono::seconds left) {
    const long long total = left.count();
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", total / 60, total % 60);
    return buffer;
}

const char* IconName(UINT style) {
    switch (style & MB_ICONMASK) {
        case MB_ICONERROR:
            return "error";
        case MB_ICONWARNING:
            return "warning";
        case MB_ICONINFORMATION:
            return "information";
        default:
            return "none";
    }
}

}  // namespace

ConsoleStyle CConsoleHost::DefaultStyle(std::FILE* out) {
    const char* term = std::getenv("TERM");
    const bool dumb = term != nullptr && std::strcmp(term, "dumb") == 0;
    return isatty(fileno(out)) != 0 && !dumb ? ConsoleStyle::kTerminal : ConsoleStyle::kLines;
}

CConsoleHost::CConsoleHost(std::FILE* givenOut, std::FILE* givenErr, ConsoleStyle givenStyle)
    : out(givenOut),
      err(givenErr),
      style(givenStyle),
      clock([] { return std::chrono::steady_clock::now(); }),
      wallClock([] { return std::chrono::system_clock::now(); }) {
#ifndef _WIN32
    winsize size{};
    if (style == ConsoleStyle::kTerminal && ioctl(fileno(out), TIOCGWINSZ, &size) == 0 &&
        size.ws_col > 0) {
        width = size.ws_col;
    }
#endif
}

void CConsoleHost::SetJsonFields(std::function<std::string()> fields) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    jsonFields = std::move(fields);
}

void CConsoleHost::Emit(const std::string& event, const std::string& fields) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    const std::string json = "{\"event\":" + JsonString(event) +
                             ",\"time\":" + JsonTime(wallClock()) + fields +
                             (jsonFields ? jsonFields() : std::string()) + "}";
    std::fprintf(out, "%s\n", json.c_str());
    std::fflush(out);
}

void CConsoleHost::EndStatusLine() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (drawnLength == 0) return;
    std::fputs("\n", out);
    std::fflush(out);
    drawnLength = 0;
}

void CConsoleHost::PrintLine(std::FILE* stream, const std::string& line) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    const bool redraw = drawnLength > 0;
    if (redraw) {
        // Blanked, the line above it printed, and drawn again below.
        std::fprintf(out, "\r%*s\r", static_cast<int>(drawnLength), "");
        std::fflush(out);
        drawnLength = 0;
    }
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
    if (redraw) DrawStatusLine(true);
}

std::int64_t CConsoleHost::PhaseTotal() const {
    if (erasing || total <= 0) return 0;
    const Figures figures = FindFigures(statusText);
    if (figures.total <= 0 || figures.total > total || total % figures.total != 0) return 0;
    return figures.total;
}

// The bytes of the status text's count: the bar's, once it has moved since the count began
// (before, it may still stand where the step before left it), else the text's own.
std::int64_t CConsoleHost::PhaseDone() const {
    const std::int64_t phase = PhaseTotal();
    if (phase <= 0) return 0;
    if (done == phaseStartDone) {
        const Figures figures = FindFigures(statusText);
        return std::clamp<std::int64_t>(
            std::stoll(statusText.substr(figures.begin, figures.end - figures.begin)), 0, phase);
    }
    return std::clamp<std::int64_t>(done - phaseBase, 0, phase);
}

int CConsoleHost::ShownPercent() const {
    const std::int64_t phase = PhaseTotal();
    if (phase > 0) return static_cast<int>(PhaseDone() * 100 / phase);
    if (total <= 0) return 0;
    return static_cast<int>(std::clamp<std::int64_t>(done * 100 / total, 0, 100));
}

// "Data transmit  4096 / 1048576" with the bar's bytes, or "Data transmit" without figures;
// the erase's status with its bytes.
std::string CConsoleHost::StatusText(bool figures) const {
    if (erasing) {
        std::string text = Trimmed(statusText);
        if (figures && total > 0)
            text += "  " + std::to_string(done) + " / " + std::to_string(total);
        return text;
    }
    const Figures found = FindFigures(statusText);
    if (found.begin == std::string::npos) return Trimmed(statusText);
    const std::string before = statusText.substr(0, found.begin);
    const std::string after = statusText.substr(found.end);
    if (!figures) return Trimmed(Trimmed(before) + " " + Trimmed(after));
    const std::int64_t phase = PhaseTotal();
    const std::string count = phase > 0
                                  ? std::to_string(PhaseDone()) + " / " + std::to_string(phase)
                                  : statusText.substr(found.begin, found.end - found.begin);
    return Trimmed(before + count + after);
}

// The bar's part of the status line: "[#####...............] 25%, 0:12 left"; the percent is
// that of the status text's count, the time left that of the whole bar.
std::string CConsoleHost::ProgressText(bool bar) const {
    if (total <= 0 || erasing) return {};
    const int percent = ShownPercent();
    std::string text;
    if (bar) {
        const int filled = percent * kBarWidth / 100;
        text = "[" + std::string(static_cast<std::size_t>(filled), '#') +
               std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "] ";
    }
    text += std::to_string(percent) + "%";
    const auto elapsed = clock() - startTime;
    const std::int64_t progressed = done - startDone;
    if (progressed > 0 && elapsed.count() > 0 && done < total) {
        const auto remaining = elapsed * (total - done) / progressed;
        text +=
            ", " + Duration(std::chrono::duration_cast<std::chrono::seconds>(remaining)) + " left";
    }
    return text;
}

std::string CConsoleHost::Line(bool bar, bool figures) const {
    std::string line = stepText.empty() ? "" : "[" + stepText + "] ";
    line += StatusText(figures);
    const std::string progress = ProgressText(bar);
    if (!progress.empty()) line += "  " + progress;
    return line;
}

void CConsoleHost::DrawStatusLine(bool force) {
    const auto now = clock();
    if (!force && drawnLength > 0 && now - lastDraw < kDrawInterval) return;
    lastDraw = now;
    // One column short of the width, so that the terminal never wraps the line. What does
    // not fit goes: the bar first, then the bytes; the step, the percent and the time left
    // stay as long as they fit.
    const std::size_t columns = static_cast<std::size_t>(width > 0 ? width : kDefaultWidth) - 1;
    std::string line = Line(true, true);
    if (line.size() > columns) line = Line(false, true);
    if (line.size() > columns) line = Line(false, false);
    if (line.size() > columns) line.resize(columns);
    const std::size_t blank = drawnLength > line.size() ? drawnLength - line.size() : 0;
    std::fprintf(out, "\r%s%*s", line.c_str(), static_cast<int>(blank), "");
    if (blank > 0) std::fprintf(out, "\r%s", line.c_str());
    std::fflush(out);
    drawnLength = std::max<std::size_t>(line.size(), 1);
}

void CConsoleHost::DrawOutcome() {
    std::string line = stepText.empty() ? "" : "[" + stepText + "] ";
    line += Trimmed(statusText);
    std::fprintf(out, "\r%s\n", line.c_str());
    std::fflush(out);
    drawnLength = 0;
    standing = true;
}

void CConsoleHost::OnStatus(const std::string& text) {
    const std::string kind = Kind(text);
    const bool changed = kind != statusKind;
    const std::string previous = statusText;
    statusText = text;
    statusKind = kind;
    if (changed) {
        // A new count starts where the bar stands: at 0, or for a read-back after the transfer
        // at the transfer's end.
        phaseBase = 0;
        const std::int64_t phase = PhaseTotal();
        if (phase > 0) phaseBase = std::min(done / phase * phase, total - phase);
        phaseStartDone = done;
        lastTenth = ShownPercent() / 10;
    }
    switch (style) {
        case ConsoleStyle::kTerminal:
            if (changed) EndStatusLine();
            standing = false;
            // A new status at the bar's end is the run's outcome: a line of its own.
            if (changed && !erasing && total > 0 && done >= total) {
                DrawOutcome();
            } else {
                DrawStatusLine(changed);
            }
            break;
        case ConsoleStyle::kLines:
            if (changed) {
                std::fprintf(out, "%s%s\n", stepText.empty() ? "" : ("[" + stepText + "] ").c_str(),
                             text.c_str());
                std::fflush(out);
            }
            break;
        case ConsoleStyle::kJson:
            // A new kind of status is an object of its own, after the last text of the kind
            // before if no progress object carried it.
            if (changed) {
                if (statusPending) Emit("status", ",\"text\":" + JsonString(previous));
                Emit("status", ",\"text\":" + JsonString(text));
                statusPending = false;
            } else if (text != previous) {
                statusPending = true;
            }
            break;
        case ConsoleStyle::kQuiet:
            break;
    }
}

void CConsoleHost::OnProgress(int low, int high, int position) {
    const bool eraseBar = !roles.eraseSizes.empty() && low == 0 && high == roles.eraseRangeHigh;
    std::int64_t newDone = static_cast<std::int64_t>(position) - low;
    std::int64_t newTotal = static_cast<std::int64_t>(high) - low;
    if (eraseBar) {
        if (!erasing) erasePasses = 0;
        if (position >= high && position != 0) ++erasePasses;
        const int passes = std::min<int>(erasePasses, static_cast<int>(roles.eraseSizes.size()));
        newDone = passes > 0 ? roles.eraseSizes[static_cast<std::size_t>(passes) - 1] : 0;
        newTotal = roles.eraseSizes.back();
    }
    const bool restarted =
        eraseBar != erasing || newTotal != total || newDone < done || position == low;
    const bool moved = newDone != done || newTotal != total;
    const bool newPhase = eraseBar != erasing;
    erasing = eraseBar;
    done = newDone;
    total = newTotal;
    if (restarted) {
        startTime = clock();
        startDone = done;
        lastTenth = 0;  // the status line has shown the start
        lastPercent = -1;
    }
    if (!moved && !restarted) return;
    if (newPhase && style != ConsoleStyle::kJson) {
        // The erase's line stays as it ended; the next bar is shown with its own status.
        if (style == ConsoleStyle::kTerminal) EndStatusLine();
        return;
    }
    const int percent =
        total > 0 ? static_cast<int>(std::clamp<std::int64_t>(done * 100 / total, 0, 100)) : 0;
    switch (style) {
        case ConsoleStyle::kTerminal:
            // Drawn at once when the bar or the status text's count reaches its end.
            if (!statusText.empty() && !standing) {
                DrawStatusLine(done >= total || (PhaseTotal() > 0 && PhaseDone() >= PhaseTotal()));
            }
            break;
        case ConsoleStyle::kLines:
            // The erase at each pass it ends; a bar at each tenth of the status text's count.
            if (erasing ? (moved && done > 0) : (done > 0 && ShownPercent() / 10 != lastTenth)) {
                lastTenth = ShownPercent() / 10;
                std::fprintf(out, "%s\n", Line(false, true).c_str());
                std::fflush(out);
            }
            break;
        case ConsoleStyle::kJson:
            if (erasing ? moved : percent != lastPercent) {
                lastPercent = percent;
                Emit("progress",
                     ",\"step\":" + JsonString(stepText) +
                         ",\"phase\":" + JsonString(erasing ? "erase" : "bar") + ",\"done\":" +
                         std::to_string(done) + ",\"total\":" + std::to_string(total) +
                         (statusText.empty() ? std::string()
                                             : ",\"status\":" + JsonString(statusText)));
                statusPending = false;
            }
            break;
        case ConsoleStyle::kQuiet:
            break;
    }
}

void CConsoleHost::OnWindowChanged(CDialogWindow& window, WindowChange change, int controlId) {
    if (window.LayoutId() != roles.layoutId) return;
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (change == WindowChange::kTitle) {
        if (style == ConsoleStyle::kJson) {
            Emit("title", ",\"text\":" + JsonString(window.Title()));
        } else if (style != ConsoleStyle::kQuiet) {
            PrintLine(out, window.Title());
        }
        return;
    }
    const ControlState* control = window.FindControl(controlId);
    if (control == nullptr) return;
    if (change == WindowChange::kText) {
        if (controlId == roles.stepCounter) {
            if (control->text != stepText && style == ConsoleStyle::kJson) {
                Emit("step", ",\"step\":" + JsonString(control->text));
            }
            stepText = control->text;
        } else if (controlId == roles.statusLine && !control->text.empty()) {
            OnStatus(control->text);
        } else if (controlId == roles.deviceStatus && !control->text.empty()) {
            if (style == ConsoleStyle::kJson) {
                Emit("device", ",\"text\":" + JsonString(PlainLines(control->text)));
            } else if (style != ConsoleStyle::kQuiet) {
                PrintLine(out, PlainLines(control->text));
            }
        }
    } else if (controlId == roles.progressBar && (change == WindowChange::kProgressPosition ||
                                                  change == WindowChange::kProgressRange)) {
        OnProgress(control->rangeLow, control->rangeHigh, control->position);
    }
}

int CConsoleHost::ShowMessageBox(CDialogWindow* /*window*/, const MessageBoxRequest& request) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    const UINT icon = request.style & MB_ICONMASK;
    const bool error = icon == MB_ICONERROR;
    const std::string text = PlainLines(request.text);
    if (style == ConsoleStyle::kJson) {
        Emit("message", ",\"kind\":" + JsonString(IconName(request.style)) + ",\"caption\":" +
                            JsonString(request.caption) + ",\"text\":" + JsonString(text));
        if (error) PrintLine(err, request.caption + ": " + text);
        return IDOK;
    }
    if (style == ConsoleStyle::kQuiet && !error && icon != MB_ICONINFORMATION) return IDOK;
    // The status line stays as the box found it, and is not drawn again below the box.
    EndStatusLine();
    if (style == ConsoleStyle::kTerminal) standing = true;
    PrintLine(error ? err : out, request.caption + ": " + text);
    return IDOK;
}

}  // namespace vkt3
