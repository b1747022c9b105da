/*
 * Builds a message box request and routes it: with a window, the box is shown on the window's
 * thread through Run, with modalDepth raised while it is open; without one, it goes straight to
 * the current host, or to stderr when there is none. AfxMessageBox adds the warning icon and the
 * application's name, then takes the active window.
 */
#include "platform/framework/message_box.h"

#include <cstdio>
#include <thread>

#include "platform/framework/app.h"
#include "platform/framework/host.h"
#include "platform/framework/string.h"
#include "platform/framework/window.h"

int vkt3::ShowBoxOnWindow(vkt3::CDialogWindow* window, bool owned, LPCSTR text, LPCSTR caption,
                          UINT style) {
    vkt3::MessageBoxRequest request{text != nullptr ? text : "", caption != nullptr ? caption : "",
                                    style, owned && window != nullptr, std::this_thread::get_id()};
    if (window == nullptr) {
        vkt3::CHost* host = vkt3::CurrentHost();
        if (host != nullptr) return host->ShowMessageBox(nullptr, request);
        // No host to show it: the message must not be lost.
        std::fprintf(stderr, "%s: %s\n", request.caption.c_str(), request.text.c_str());
        return IDOK;
    }
    // IDCANCEL stays the answer when Run does not carry out the task, as for a window that no
    // longer serves.
    int answer = IDCANCEL;
    window->Run([&] {
        ++window->modalDepth;
        answer = window->host.ShowMessageBox(window, request);
        --window->modalDepth;
    });
    return answer;
}

int AfxMessageBox(LPCSTR text, UINT type, UINT /*helpId*/) {
    const UINT buttons = type & MB_TYPEMASK;
    // Only OK and OK/Cancel boxes without an icon get the warning icon; a Yes/No box without one
    // keeps none.
    if ((type & MB_ICONMASK) == 0 && (buttons == MB_OK || buttons == MB_OKCANCEL)) {
        type |= MB_ICONWARNING;
    }
    const std::string caption = AfxGetAppName();
    const std::shared_ptr<vkt3::CDialogWindow> window = vkt3::ActiveWindow();
    return vkt3::ShowBoxOnWindow(window.get(), false, text, caption.c_str(), type);
}

int AfxMessageBox(UINT textId, UINT type, UINT helpId) {
    const CString text = LoadStringText(textId);
    return AfxMessageBox(text.GetString(), type, helpId);
}
