/*
 * Console host for the command-line tool: it hands window changes and message boxes on to
 * CConsoleHost, filtered by flags that the setters change under one mutex. When the updater's
 * status line gets new text, it asks the run source for the latest run and prints the verification
 * outcome. It prints that outcome once per update run, and only when the verify state is
 * identical. The startup warning box is answered with IDOK and printed only after
 * SetStartupWarning(true). Other boxes are skipped with IDOK when silent (errors excepted) or, for
 * information boxes, when information is hidden.
 */
#include "tools/vkt3_cli/cli_host.h"

#include <cstdio>

#include "hosts/console/json_text.h"
#include "resources/resource_ids.h"
#include "resources/string_table.h"
#include "update/verification.h"

namespace vkt3 {

CCliHost::CCliHost(ConsoleStyle style) : CConsoleHost(stdout, stderr, style) {}

void CCliHost::SetSilent(bool givenSilent) {
    std::lock_guard<std::mutex> guard(lock);
    silent = givenSilent;
}

void CCliHost::SetInformationHidden(bool hidden) {
    std::lock_guard<std::mutex> guard(lock);
    informationHidden = hidden;
}

void CCliHost::SetRunSource(RunSource source) {
    std::lock_guard<std::mutex> guard(lock);
    runSource = std::move(source);
}

void CCliHost::SayVerified() {
    // The source is copied under the lock and called outside it, so the callback never runs while
    // the host's mutex is held.
    RunSource source;
    {
        std::lock_guard<std::mutex> guard(lock);
        source = runSource;
    }
    if (!source || Style() == ConsoleStyle::kQuiet || Style() == ConsoleStyle::kJson) return;
    const std::optional<RunRecord> run = source();
    // verifiedRun holds the number of the run already reported, so later status-line changes for
    // the same run print nothing more.
    if (!run || run->kind != RunKind::kUpdate || run->number == verifiedRun ||
        run->verify.state != VerifyOutcome::State::kIdentical) {
        return;
    }
    verifiedRun = run->number;
    EndStatusLine();
    PrintLine(stdout, DescribeVerifyOutcome(run->verify));
}

void CCliHost::OnWindowChanged(CDialogWindow& window, WindowChange change, int controlId) {
    {
        std::lock_guard<std::mutex> guard(lock);
        // When silent, the change is dropped whole, so the base console host prints nothing for it
        // either.
        if (silent) return;
    }
    if (change == WindowChange::kText && controlId == kStatusLineId &&
        window.LayoutId() == kUpdaterLayoutId) {
        const ControlState* status = window.FindControl(controlId);
        if (status != nullptr && !status->text.empty()) SayVerified();
    }
    CConsoleHost::OnWindowChanged(window, change, controlId);
}

namespace {

std::string Text(int textId) {
    const char* text = FindString(textId);
    return text != nullptr ? text : "";
}

bool IsStartupWarning(const MessageBoxRequest& request) {
    return (request.style & MB_ICONMASK) == MB_ICONWARNING &&
           request.text == Text(kCloseOtherAppsTextId);
}

void PrintWarning(ConsoleStyle style, const std::string& caption, const std::string& text) {
    if (style == ConsoleStyle::kQuiet) return;
    if (style == ConsoleStyle::kJson) {
        // In JSON style the warning goes out twice: as a JSON event on stdout and as plain text on
        // stderr.
        std::printf(
            "{\"event\":\"message\",\"time\":%s,\"kind\":\"warning\",\"caption\":%s,\"text\":%s}\n",
            JsonTime(std::chrono::system_clock::now()).c_str(), JsonString(caption).c_str(),
            JsonString(text).c_str());
        std::fflush(stdout);
    }
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
}

}  // namespace

void PrintStartupWarning(ConsoleStyle style) {
    PrintWarning(style, Text(kProgramTitleTextId), Text(kCloseOtherAppsTextId));
}

void CCliHost::SetStartupWarning(bool shown) {
    std::lock_guard<std::mutex> guard(lock);
    startupWarning = shown;
}

int CCliHost::ShowMessageBox(CDialogWindow* window, const MessageBoxRequest& request) {
    if (IsStartupWarning(request)) {
        bool shown = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            shown = startupWarning;
        }
        // Before the window is shown: no status line to keep clear of.
        if (shown) PrintWarning(Style(), request.caption, request.text);
        // Whether printed or not, the startup warning never reaches the base host and is always
        // answered with IDOK.
        return IDOK;
    }
    bool quiet = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        const UINT icon = request.style & MB_ICONMASK;
        // Example: while silent, an error box still goes to the base host. informationHidden skips
        // only information boxes, so warning boxes still show.
        quiet =
            (silent && icon != MB_ICONERROR) || (informationHidden && icon == MB_ICONINFORMATION);
    }
    return quiet ? IDOK : CConsoleHost::ShowMessageBox(window, request);
}

}  // namespace vkt3
