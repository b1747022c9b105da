#include "tools/vkt3_cli/cli_host.h"

#include "resources/resource_ids.h"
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
    RunSource source;
    {
        std::lock_guard<std::mutex> guard(lock);
        source = runSource;
    }
    if (!source || Style() == ConsoleStyle::kQuiet || Style() == ConsoleStyle::kJson) return;
    const std::optional<RunRecord> run = source();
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
        if (silent) return;
    }
    if (change == WindowChange::kText && controlId == kStatusLineId &&
        window.LayoutId() == kUpdaterLayoutId) {
        const ControlState* status = window.FindControl(controlId);
        if (status != nullptr && !status->text.empty()) SayVerified();
    }
    CConsoleHost::OnWindowChanged(window, change, controlId);
}

int CCliHost::ShowMessageBox(CDialogWindow* window, const MessageBoxRequest& request) {
    bool quiet = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        const UINT icon = request.style & MB_ICONMASK;
        quiet =
            (silent && icon != MB_ICONERROR) || (informationHidden && icon == MB_ICONINFORMATION);
    }
    return quiet ? IDOK : CConsoleHost::ShowMessageBox(window, request);
}

}  // namespace vkt3
