/*
 * Implements message-map dispatch and the CWnd, CMenu and CPaintDC calls on top of the live window
 * state. A CWnd holds a shared pointer to its dialog's CDialogWindow plus a control id, where 0
 * means the dialog itself. Each read or change is wrapped in CDialogWindow::Run so that it happens
 * on the window's thread, and changes end in Changed so the host hears of them. WindowProc looks a
 * message up through the chain of maps and falls back to DefWindowProc, which turns system
 * commands, close and paint into framework actions or host calls. CMenu and CPaintDC keep a raw
 * pointer to the window and pass their work to it and its host.
 */
#include "platform/framework/wnd.h"

#include <algorithm>
#include <cstring>

#include "platform/framework/dialog.h"
#include "platform/framework/host.h"
#include "platform/framework/message_box.h"
#include "platform/framework/queue.h"

const MessageMap* CCmdTarget::GetMessageMap() const {
    // The base map is empty and has no base, so it ends every chain walk.
    static const MessageMap map{nullptr, {}};
    return &map;
}

bool CCmdTarget::DispatchThroughMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    // The derived map is searched first, then each base in turn. The first match wins, so a
    // derived handler hides a base handler for the same message.
    for (const MessageMap* map = GetMessageMap(); map != nullptr; map = map->base) {
        for (const MessageMapEntry& entry : map->entries) {
            if (entry.message != message) continue;
            // For WM_COMMAND, the entry's control id and notification must match the low and high
            // words. Any other message matches on the message alone.
            if (message == WM_COMMAND &&
                (entry.controlId != LOWORD(wParam) || entry.notifyCode != HIWORD(wParam))) {
                continue;
            }
            *result = entry.invoke(*this, wParam, lParam);
            return true;
        }
    }
    return false;
}

BOOL CCmdTarget::OnCmdMsg(UINT id, UINT notifyCode) {
    LRESULT result = 0;
    // Builds the same wParam a click would. The handler's result is discarded and only the match
    // is reported.
    return DispatchThroughMap(WM_COMMAND,
                              MAKEWPARAM(static_cast<WORD>(id), static_cast<WORD>(notifyCode)), 0,
                              &result)
               ? TRUE
               : FALSE;
}

CWnd::~CWnd() = default;

bool CWnd::ChangeControl(const ControlWork& work) {
    vkt3::CDialogWindow* currentWindow = window.get();
    // Control 0 is the dialog itself, which has no ControlState.
    if (currentWindow == nullptr || controlId == 0) return false;
    const int id = controlId;
    // Returns whether Run ran the work, not whether the control exists. An unknown id still gives
    // true while the window serves.
    return currentWindow->Run([&] {
        vkt3::ControlState* state = currentWindow->MutableControl(id);
        vkt3::WindowChange change{};
        // The host hears only when `work` returns true, and only of the kind of change `work`
        // chose.
        if (state != nullptr && work(*state, change)) currentWindow->Changed(change, id);
    });
}

bool CWnd::ReadControl(const std::function<void(const vkt3::ControlState& state)>& read) const {
    vkt3::CDialogWindow* currentWindow = window.get();
    if (currentWindow == nullptr || controlId == 0) return false;
    const int id = controlId;
    // A missing control and a failed Run both leave `found` false.
    bool found = false;
    currentWindow->Run([&] {
        if (const vkt3::ControlState* state = currentWindow->FindControl(id)) {
            read(*state);
            found = true;
        }
    });
    return found;
}

void CWnd::SetWindowText(LPCSTR text) {
    const std::string value = text != nullptr ? text : "";
    // For the dialog itself, the title changes and the host is told kTitle.
    if (controlId == 0) {
        if (vkt3::CDialogWindow* givenWindow = window.get()) {
            givenWindow->Run([&] {
                givenWindow->title = value;
                givenWindow->Changed(vkt3::WindowChange::kTitle);
            });
        }
        return;
    }
    ChangeControl([&](vkt3::ControlState& state, vkt3::WindowChange& change) {
        state.text = value;
        change = vkt3::WindowChange::kText;
        return true;
    });
}

void CWnd::GetWindowText(CString& text) const {
    std::string value;
    if (controlId == 0) {
        if (vkt3::CDialogWindow* givenWindow = window.get())
            givenWindow->Run([&] { value = givenWindow->title; });
    } else {
        ReadControl([&](const vkt3::ControlState& state) { value = state.text; });
    }
    // The text is empty when the window has closed or the control is missing.
    text = CString(std::move(value));
}

int CWnd::GetWindowText(LPSTR buffer, int maxCount) const {
    if (buffer == nullptr || maxCount <= 0) return 0;
    CString text;
    GetWindowText(text);
    // Copies at most maxCount-1 characters and always adds the null terminator. For example,
    // "Cancel" into 4 bytes gives "Can" and returns 3.
    const int length = std::min(text.GetLength(), maxCount - 1);
    std::memcpy(buffer, text.GetString(), static_cast<std::size_t>(length));
    buffer[length] = '\0';
    return length;
}

int CWnd::GetWindowTextLength() const {
    CString text;
    GetWindowText(text);
    return text.GetLength();
}

BOOL CWnd::EnableWindow(BOOL enable) {
    bool wasDisabled = false;
    // For the dialog itself, ChangeControl does nothing, so the result is FALSE.
    ChangeControl([&](vkt3::ControlState& state, vkt3::WindowChange& change) {
        wasDisabled = !state.enabled;
        state.enabled = enable != FALSE;
        change = vkt3::WindowChange::kEnabled;
        return true;
    });
    // Reports the earlier state, not success: TRUE means the control was disabled before this
    // call.
    return wasDisabled ? TRUE : FALSE;
}

BOOL CWnd::IsWindowEnabled() const {
    // The dialog itself counts as enabled exactly while it serves.
    if (controlId == 0) return window != nullptr && IsServing() ? TRUE : FALSE;
    bool enabled = false;
    ReadControl([&](const vkt3::ControlState& state) { enabled = state.enabled; });
    return enabled ? TRUE : FALSE;
}

int CWnd::MessageBox(LPCSTR text, LPCSTR caption, UINT type) {
    const std::string appName = AfxGetAppName();
    // `appName` is a local that lives until the box returns, so the caption pointer stays valid.
    if (caption == nullptr) caption = appName.c_str();
    vkt3::CDialogWindow* currentWindow = window.get();
    if (currentWindow == nullptr) return IDCANCEL;
    return vkt3::ShowBoxOnWindow(currentWindow, true, text, caption, type);
}

CMenu* CWnd::GetSystemMenu(BOOL revert) {
    vkt3::CDialogWindow* currentWindow = window.get();
    if (currentWindow == nullptr || controlId != 0) return nullptr;
    CMenu* menu = nullptr;
    currentWindow->Run([&] {
        // A window without a system menu gives null, and a revert then changes nothing.
        if (!currentWindow->HasSystemMenu()) return;
        if (revert) {
            // A revert restores the default entries, tells the host, and returns null.
            currentWindow->RevertSystemMenu();
            currentWindow->Changed(vkt3::WindowChange::kSystemMenu);
            return;
        }
        // The window creates one CMenu on first use and owns it, so later calls return the same
        // pointer.
        if (!currentWindow->systemMenu) currentWindow->systemMenu.reset(new CMenu(currentWindow));
        menu = currentWindow->systemMenu.get();
    });
    return menu;
}

HICON CWnd::SetIcon(HICON icon, BOOL bigIcon) {
    vkt3::CDialogWindow* currentWindow = window.get();
    HICON previous = nullptr;
    // Controls have no icons, so they get null.
    if (currentWindow == nullptr || controlId != 0) return nullptr;
    currentWindow->Run([&] {
        // The host is told even when the same icon is set again.
        HICON& slot = bigIcon ? currentWindow->bigIcon : currentWindow->smallIcon;
        previous = slot;
        slot = icon;
        currentWindow->Changed(vkt3::WindowChange::kIcon);
    });
    return previous;
}

HICON CWnd::GetIcon(BOOL bigIcon) const {
    vkt3::CDialogWindow* currentWindow = window.get();
    HICON icon = nullptr;
    if (currentWindow != nullptr && controlId == 0) {
        currentWindow->Run([&] { icon = currentWindow->Icon(bigIcon != FALSE); });
    }
    return icon;
}

BOOL CWnd::IsIconic() const {
    vkt3::CDialogWindow* currentWindow = window.get();
    bool iconic = false;
    if (currentWindow != nullptr && controlId == 0)
        currentWindow->Run([&] { iconic = currentWindow->iconic; });
    return iconic ? TRUE : FALSE;
}

void CWnd::GetClientRect(LPRECT rect) const {
    if (rect == nullptr) return;
    *rect = CRect();
    // Only the dialog's own client area is tracked; controls report an empty one.
    vkt3::CDialogWindow* currentWindow = window.get();
    // On failure, the empty rectangle set above stays.
    if (currentWindow != nullptr && controlId == 0)
        currentWindow->Run([&] { *rect = currentWindow->ClientRect(); });
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    vkt3::CDialogWindow* currentWindow = window.get();
    LRESULT result = 0;
    if (currentWindow != nullptr)
        currentWindow->Run([&] { result = WindowProc(message, wParam, lParam); });
    return result;
}

bool CWnd::IsServing() const {
    const vkt3::CDialogWindow* currentWindow = window.get();
    return currentWindow != nullptr && currentWindow->IsServing();
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (DispatchThroughMap(message, wParam, lParam, &result)) return result;
    return DefWindowProc(message, wParam, lParam);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    vkt3::CDialogWindow* currentWindow = window.get();
    if (currentWindow == nullptr) return 0;
    // Any message to a control goes straight to the host.
    if (controlId != 0) {
        currentWindow->host.OnDefaultMessage(*currentWindow, message, wParam, lParam);
        return 0;
    }
    switch (message) {
        case WM_SYSCOMMAND:
            // The low four bits of a system-command id are masked off, so 0xF061 counts as
            // SC_CLOSE.
            switch (static_cast<UINT>(wParam) & 0xFFF0) {
                case SC_CLOSE:
                    // Goes through WindowProc so that a map entry for WM_CLOSE can take it first.
                    return WindowProc(WM_CLOSE, 0, 0);
                case SC_MINIMIZE:
                case SC_RESTORE: {
                    // Minimize sets iconic and restore clears it. The host is told only on a real
                    // change, and the repaint goes through WindowProc so the application's paint
                    // handler runs.
                    const bool iconic = (static_cast<UINT>(wParam) & 0xFFF0) == SC_MINIMIZE;
                    if (currentWindow->iconic != iconic) {
                        currentWindow->iconic = iconic;
                        currentWindow->Changed(vkt3::WindowChange::kIconic);
                    }
                    return WindowProc(WM_PAINT, 0, 0);
                }
                default:
                    currentWindow->host.OnDefaultMessage(*currentWindow, message, wParam, lParam);
                    return 0;
            }
        case WM_CLOSE:
            // A dialog closes as if its Cancel button had been pressed.
            return currentWindow->Command(IDCANCEL);
        case WM_PAINT:
            // Default painting is left entirely to the host.
            currentWindow->host.OnPaint(*currentWindow, {vkt3::PaintOperation::Kind::kDefault});
            return 0;
        case WM_QUERYDRAGICON:
        case WM_DESTROY:
            // A null drag cursor, and nothing to do on destroy.
            return 0;
        default:
            currentWindow->host.OnDefaultMessage(*currentWindow, message, wParam, lParam);
            return 0;
    }
}

void CWnd::OnSysCommand(UINT id, LPARAM lParam) {
    // These handlers forward to the defaults, so a derived handler can call them to get the
    // default behaviour.
    DefWindowProc(WM_SYSCOMMAND, id, lParam);
}

void CWnd::OnPaint() {
    DefWindowProc(WM_PAINT, 0, 0);
}

HCURSOR CWnd::OnQueryDragIcon() {
    return reinterpret_cast<HCURSOR>(DefWindowProc(WM_QUERYDRAGICON, 0, 0));
}

void CWnd::OnDestroy() {
    DefWindowProc(WM_DESTROY, 0, 0);
}

void CWnd::OnClose() {
    DefWindowProc(WM_CLOSE, 0, 0);
}

BOOL CMenu::AppendMenu(UINT flags, UINT_PTR id, LPCSTR text) {
    vkt3::CDialogWindow* currentWindow = window;
    if (currentWindow == nullptr) return FALSE;
    // Separators and a null text both get empty text.
    vkt3::MenuItem item{flags, id, (flags & MF_SEPARATOR) != 0 || text == nullptr ? "" : text};
    return currentWindow->Run([&] {
        currentWindow->menuItems.push_back(std::move(item));
        currentWindow->Changed(vkt3::WindowChange::kSystemMenu);
    })
               ? TRUE
               : FALSE;
}

int CMenu::GetMenuItemCount() const {
    vkt3::CDialogWindow* currentWindow = window;
    // -1 when there is no window or Run fails.
    int count = -1;
    if (currentWindow != nullptr) {
        currentWindow->Run([&] { count = static_cast<int>(currentWindow->menuItems.size()); });
    }
    return count;
}

CPaintDC::CPaintDC(CWnd* givenWindow) {
    vkt3::CDialogWindow* live = givenWindow != nullptr ? givenWindow->window.get() : nullptr;
    // Painting belongs to the window's thread.
    if (live == nullptr || !live->queue->IsQueueThread() || live->destroyed) return;
    window = live;
    // The handle is this object's address and serves only to identify the begin, draw and end
    // calls to the host.
    dc = reinterpret_cast<HDC>(this);
    window->host.OnPaint(*window, {vkt3::PaintOperation::Kind::kBegin, dc});
}

CPaintDC::~CPaintDC() {
    // A kEnd is sent only when the constructor bound the window and sent kBegin.
    if (window != nullptr) window->host.OnPaint(*window, {vkt3::PaintOperation::Kind::kEnd, dc});
}

BOOL CPaintDC::DrawIcon(int x, int y, HICON icon) {
    if (window == nullptr) return FALSE;
    window->host.OnPaint(*window, {vkt3::PaintOperation::Kind::kDrawIcon, dc, x, y, icon});
    return TRUE;
}
