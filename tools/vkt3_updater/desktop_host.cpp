#include "tools/vkt3_updater/desktop_host.h"

#include "platform/framework/framework.h"
#include "resources/resource_ids.h"

namespace vkt3 {

void CDesktopHost::OnWindowShown(CDialogWindow& window) {
    CQtHost::OnWindowShown(window);
    if (window.LayoutId() != kUpdaterLayoutId || notice.empty()) return;
    // Once the window is up, as a box owned by it like the updater's own.
    window.PostTask([text = std::move(notice)] {
        CWinApp* app = AfxGetApp();
        if (app == nullptr || app->m_pMainWnd == nullptr) return;
        // The program's title as the caption of the start-up warning.
        const CString caption = LoadStringText(kProgramTitleTextId);
        app->m_pMainWnd->MessageBox(text.c_str(), caption, MB_OK | MB_ICONWARNING);
    });
    notice.clear();
}

}  // namespace vkt3
