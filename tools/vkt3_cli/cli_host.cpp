#include "tools/vkt3_cli/cli_host.h"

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

void CCliHost::OnWindowChanged(CDialogWindow& window, WindowChange change, int controlId) {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (silent) return;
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
