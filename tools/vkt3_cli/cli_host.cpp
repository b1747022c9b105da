#include "tools/vkt3_cli/cli_host.h"

namespace vkt3 {

CCliHost::CCliHost() = default;

std::string CCliHost::FirstErrorText() const {
    std::lock_guard<std::mutex> guard(lock);
    return firstErrorText;
}

bool CCliHost::ErrorShown() const {
    std::lock_guard<std::mutex> guard(lock);
    return errorShown;
}

bool CCliHost::ReportShown() const {
    std::lock_guard<std::mutex> guard(lock);
    return reportShown;
}

int CCliHost::ShowMessageBox(CDialogWindow* window, const MessageBoxRequest& request) {
    const int answer = CConsoleHost::ShowMessageBox(window, request);
    // Counted once the box is closed, when the worker that asked for it may go on.
    std::lock_guard<std::mutex> guard(lock);
    if ((request.style & MB_ICONMASK) == MB_ICONERROR) {
        if (!errorShown) firstErrorText = request.text;
        errorShown = true;
    } else if ((request.style & MB_ICONMASK) == MB_ICONINFORMATION) {
        // The version report is the window's only information box.
        reportShown = true;
    }
    return answer;
}

}  // namespace vkt3
