#include "tools/vkt3_cli/cli_host.h"

#include "resources/resource_ids.h"

namespace vkt3 {

CCliHost::CCliHost(ConsoleStyle style) : CConsoleHost(stdout, stderr, style) {}

std::string CCliHost::FirstErrorText() const {
    std::lock_guard<std::mutex> guard(lock);
    return firstErrorText;
}

std::string CCliHost::StatusAtError() const {
    std::lock_guard<std::mutex> guard(lock);
    return statusAtError;
}

bool CCliHost::ErrorShown() const {
    std::lock_guard<std::mutex> guard(lock);
    return errorShown;
}

bool CCliHost::ReportShown() const {
    std::lock_guard<std::mutex> guard(lock);
    return reportShown;
}

std::string CCliHost::ReportText() const {
    std::lock_guard<std::mutex> guard(lock);
    return reportText;
}

void CCliHost::SetSilent(bool givenSilent) {
    std::lock_guard<std::mutex> guard(lock);
    silent = givenSilent;
}

void CCliHost::ForgetBoxes() {
    std::lock_guard<std::mutex> guard(lock);
    errorShown = false;
    firstErrorText.clear();
    statusAtError.clear();
    reportShown = false;
    reportText.clear();
}

void CCliHost::OnWindowChanged(CDialogWindow& window, WindowChange change, int controlId) {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (silent) return;
    }
    CConsoleHost::OnWindowChanged(window, change, controlId);
}

int CCliHost::ShowMessageBox(CDialogWindow* window, const MessageBoxRequest& request) {
    std::string status;
    if (window != nullptr) {
        if (const ControlState* line = window->FindControl(kStatusLineId)) status = line->text;
    }
    bool quiet = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        quiet = silent && (request.style & MB_ICONMASK) != MB_ICONERROR;
    }
    const int answer = quiet ? IDOK : CConsoleHost::ShowMessageBox(window, request);
    // Counted once the box is closed, when the worker that asked for it may go on.
    std::lock_guard<std::mutex> guard(lock);
    if ((request.style & MB_ICONMASK) == MB_ICONERROR) {
        if (!errorShown) {
            firstErrorText = request.text;
            statusAtError = status;
        }
        errorShown = true;
    } else if ((request.style & MB_ICONMASK) == MB_ICONINFORMATION) {
        // The version report is the window's only information box.
        reportShown = true;
        reportText = request.text;
    }
    return answer;
}

}  // namespace vkt3
