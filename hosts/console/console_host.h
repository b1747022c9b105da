// The host of the command-line front end: the updater window as terminal output, in one of
// four styles.
// - terminal: one status line redrawn in place (step, status text, bytes, bar, percent, time
//   left); a line whose kind of status changes is left standing and a new one starts below
//   it; a narrow terminal's line gives up the bar first, then the bytes. A box and the run's
//   outcome each begin a line of their own and leave the status line standing: nothing is
//   drawn in place after them until the window shows a new status;
// - lines (not a terminal, or TERM=dumb): one line per status change and per tenth of the
//   bar;
// - quiet: only the error boxes (on the error stream) and the version report;
// - json: one JSON object per line for each event: title, device, step, status, progress,
//   message; each with its time. A status that only changes its numbers (the bytes sent so
//   far) is no object of its own: the next progress object carries it.
// The title and the device status box are printed as lines; every message box is printed with
// its caption (error boxes to the error stream) and answered with OK. No style writes escape
// codes: a line is redrawn with a carriage return and blanks.
// It takes no input of its own: a program that drives the window posts its clicks to the
// window (see tools/session).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/framework/host.h"
#include "resources/resource_ids.h"

namespace vkt3 {

enum class ConsoleStyle { kTerminal, kLines, kQuiet, kJson };

class CConsoleHost : public CHost {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    // Which controls of which window are shown.
    struct Roles {
        int layoutId = vkt3::kUpdaterLayoutId;
        int statusLine = vkt3::kStatusLineId;
        int stepCounter = vkt3::kStepCounterId;
        int progressBar = vkt3::kProgressId;
        int deviceStatus = vkt3::kDeviceStatusId;
        // The erase step shows its passes on a bar of 0 to eraseRangeHigh; each pass that
        // ends clears the next of eraseSizes bytes (the last one the whole region), which
        // are shown instead. Empty: the bar is shown as it is.
        int eraseRangeHigh = 10;
        std::vector<std::int64_t> eraseSizes;
    };

    // The terminal style when `out` is a terminal and TERM is not "dumb", else lines.
    static ConsoleStyle DefaultStyle(std::FILE* out);

    explicit CConsoleHost(std::FILE* out = stdout, std::FILE* err = stderr,
                          ConsoleStyle style = DefaultStyle(stdout));

    void SetRoles(const Roles& givenRoles) { roles = givenRoles; }
    // For tests: the time source of the throttle and the estimate.
    void SetClock(Clock givenClock) { clock = std::move(givenClock); }
    // For tests: the time that JSON objects carry.
    void SetWallClock(WallClock givenClock) { wallClock = std::move(givenClock); }
    // Fields that every JSON object carries after its own (",\"name\":value..."), asked for
    // each object on the thread that emits it; none when empty.
    void SetJsonFields(std::function<std::string()> fields);
    // For tests: the terminal's width (default: asked of the terminal, else 80).
    void SetWidth(int columns) { width = columns; }
    // Shortest time between two drawings of the status line on a terminal.
    static constexpr std::chrono::milliseconds kDrawInterval{100};

    ConsoleStyle Style() const { return style; }
    // Ends a status line drawn in place, so that other output starts on a line of its own.
    void EndStatusLine();
    // Prints a line of this program's own (an outcome, advice) on a line of its own. A status
    // line drawn in place and still going on is drawn again below it.
    void PrintLine(std::FILE* stream, const std::string& line);

    void OnWindowChanged(CDialogWindow& window, WindowChange change, int controlId) override;
    int ShowMessageBox(CDialogWindow* window, const MessageBoxRequest& request) override;

  private:
    void OnStatus(const std::string& text);
    void OnProgress(int low, int high, int position);
    void DrawStatusLine(bool force);
    // The status line without its progress: the run's outcome.
    void DrawOutcome();
    // The status line's parts: the status text with the bar's bytes in place of its own
    // figures (or without figures), and the bar's percent and time left (with the bar).
    std::string StatusText(bool figures) const;
    std::string ProgressText(bool bar) const;
    std::string Line(bool bar, bool figures) const;
    // The count that the status text's figures "done / total" give, when the bar counts it
    // too (a read-back after the transfer shares the transfer's bar): its total, else 0.
    std::int64_t PhaseTotal() const;
    std::int64_t PhaseDone() const;
    int ShownPercent() const;
    // {"event":event,"time":...,fields...}
    void Emit(const std::string& event, const std::string& fields);

    std::recursive_mutex lock;  // the window's thread, and the program's own lines
    std::FILE* const out;
    std::FILE* const err;
    const ConsoleStyle style;
    int width = 0;
    Roles roles;
    Clock clock;
    WallClock wallClock;
    std::function<std::string()> jsonFields;  // under lock
    std::string stepText;
    std::string statusText;
    std::string statusKind;      // the status text without its numbers
    bool statusPending = false;  // json: statusText is in no object yet
    // The bar as shown: position in its range, or bytes of the erase.
    bool erasing = false;
    int erasePasses = 0;
    std::int64_t done = 0;
    std::int64_t total = 0;
    int lastTenth = -1;
    int lastPercent = -1;
    std::chrono::steady_clock::time_point startTime{};
    std::int64_t startDone = 0;
    // Where on the bar the status text's count starts: 0, or the transfer's end for the
    // read-back that follows it.
    std::int64_t phaseBase = 0;
    std::int64_t phaseStartDone = 0;  // the bar when the count began
    // A line drawn in place, and its length.
    std::size_t drawnLength = 0;
    // The status line was ended by a box or the outcome: it is not drawn again until the
    // window shows a new status.
    bool standing = false;
    std::chrono::steady_clock::time_point lastDraw{};
};

}  // namespace vkt3
