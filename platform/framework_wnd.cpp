/*
 * Dispatches messages through chained message maps and lets CWnd read or change either the dialog
 * window itself, when controlId_ is 0, or one control by id. Every access runs inside the window's
 * Run, so it happens on the window's thread, with Changed telling the host what changed.
 * DefWindowProc supplies dialog defaults for system commands, closing, painting and minimize or
 * restore, and hands other messages to the host. CMenu edits the window's system menu items, and
 * CPaintDC brackets drawing between begin and end calls to the host.
 */
#include "platform/framework_wnd.h"

#include <algorithm>
#include <cstring>

#include "platform/framework_dialog.h"
#include "platform/framework_host.h"
#include "platform/framework_message_box.h"
#include "platform/framework_queue.h"

const MessageMap* CCmdTarget::GetMessageMap() const {
    // The root map has no base, which ends every walk.
    static const MessageMap map{nullptr, {}};
    return &map;
}

bool CCmdTarget::DispatchThroughMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    // The derived map is searched first and the first match wins, so a derived entry hides a base
    // one for the same message.
    for (const MessageMap* map = GetMessageMap(); map != nullptr; map = map->base) {
        for (const MessageMapEntry& entry : map->entries) {
            if (entry.message != message) continue;
            // WM_COMMAND entries must match both the id in the low word and the notify code in the
            // high word; a click on IDOK arrives as MAKEWPARAM(IDOK, BN_CLICKED).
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
    return DispatchThroughMap(WM_COMMAND,
                              MAKEWPARAM(static_cast<WORD>(id), static_cast<WORD>(notifyCode)), 0,
                              &result)
               ? TRUE
               : FALSE;
}

CWnd::~CWnd() = default;

bool CWnd::ChangeControl(const ControlWork& work) {
    vkt3::CDialogWindow* window = window_.get();
    // An id of 0 stands for the dialog itself, which has no control state.
    if (window == nullptr || controlId_ == 0) return false;
    const int id = controlId_;
    // The result is Run's: false when the window no longer serves its token, and true even when no
    // control has that id.
    return window->Run([&] {
        vkt3::ControlState* state = window->MutableControl(id);
        vkt3::WindowChange change{};
        // The host is told only when work reports a change.
        if (state != nullptr && work(*state, change)) window->Changed(change, id);
    });
}

bool CWnd::ReadControl(const std::function<void(const vkt3::ControlState& state)>& read) const {
    vkt3::CDialogWindow* window = window_.get();
    if (window == nullptr || controlId_ == 0) return false;
    const int id = controlId_;
    // Tracked apart from Run's result, since Run succeeding does not mean the control exists.
    bool found = false;
    window->Run([&] {
        if (const vkt3::ControlState* state = window->FindControl(id)) {
            read(*state);
            found = true;
        }
    });
    return found;
}

void CWnd::SetWindowText(LPCSTR text) {
    const std::string value = text != nullptr ? text : "";
    // With id 0 the text is the dialog's title rather than a control's.
    if (controlId_ == 0) {
        if (vkt3::CDialogWindow* window = window_.get()) {
            window->Run([&] {
                window->title_ = value;
                window->Changed(vkt3::WindowChange::kTitle);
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
    if (controlId_ == 0) {
        if (vkt3::CDialogWindow* window = window_.get())
            window->Run([&] { value = window->title_; });
    } else {
        // A missing control or stopped window leaves the text empty.
        ReadControl([&](const vkt3::ControlState& state) { value = state.text; });
    }
    text = CString(std::move(value));
}

int CWnd::GetWindowText(LPSTR buffer, int maxCount) const {
    if (buffer == nullptr || maxCount <= 0) return 0;
    CString text;
    GetWindowText(text);
    // One byte is kept for the terminator: "Hello" with maxCount 4 copies "Hel" and returns 3.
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
    ChangeControl([&](vkt3::ControlState& state, vkt3::WindowChange& change) {
        // Returns TRUE when the control was disabled before, like the Win32 call; an unknown
        // control gives FALSE.
        wasDisabled = !state.enabled;
        state.enabled = enable != FALSE;
        change = vkt3::WindowChange::kEnabled;
        return true;
    });
    return wasDisabled ? TRUE : FALSE;
}

BOOL CWnd::IsWindowEnabled() const {
    // For the dialog, enabled means it has a window whose token is still served.
    if (controlId_ == 0) return window_ != nullptr && IsServing() ? TRUE : FALSE;
    bool enabled = false;
    ReadControl([&](const vkt3::ControlState& state) { enabled = state.enabled; });
    return enabled ? TRUE : FALSE;
}

int CWnd::MessageBox(LPCSTR text, LPCSTR caption, UINT type) {
    // Held in a local so the caption pointer stays valid until the box returns.
    const std::string appName = AfxGetAppName();
    if (caption == nullptr) caption = appName.c_str();
    vkt3::CDialogWindow* window = window_.get();
    if (window == nullptr) return IDCANCEL;
    return vkt3::ShowBoxOnWindow(window, true, text, caption, type);
}

CMenu* CWnd::GetSystemMenu(BOOL revert) {
    vkt3::CDialogWindow* window = window_.get();
    if (window == nullptr || controlId_ != 0) return nullptr;
    CMenu* menu = nullptr;
    window->Run([&] {
        if (!window->HasSystemMenu()) return;
        // Reverting restores the default items and returns null, not a menu.
        if (revert) {
            window->RevertSystemMenu();
            window->Changed(vkt3::WindowChange::kSystemMenu);
            return;
        }
        // Created once and owned by the window, so later calls return the same CMenu.
        if (!window->systemMenu_) window->systemMenu_.reset(new CMenu(window));
        menu = window->systemMenu_.get();
    });
    return menu;
}

HICON CWnd::SetIcon(HICON icon, BOOL bigIcon) {
    vkt3::CDialogWindow* window = window_.get();
    HICON previous = nullptr;
    if (window == nullptr || controlId_ != 0) return nullptr;
    window->Run([&] {
        // bigIcon selects which of the two slots is swapped; the old handle is returned.
        HICON& slot = bigIcon ? window->bigIcon_ : window->smallIcon_;
        previous = slot;
        slot = icon;
        window->Changed(vkt3::WindowChange::kIcon);
    });
    return previous;
}

HICON CWnd::GetIcon(BOOL bigIcon) const {
    vkt3::CDialogWindow* window = window_.get();
    HICON icon = nullptr;
    if (window != nullptr && controlId_ == 0) {
        window->Run([&] { icon = window->Icon(bigIcon != FALSE); });
    }
    return icon;
}

BOOL CWnd::IsIconic() const {
    vkt3::CDialogWindow* window = window_.get();
    bool iconic = false;
    if (window != nullptr && controlId_ == 0) window->Run([&] { iconic = window->iconic_; });
    return iconic ? TRUE : FALSE;
}

void CWnd::GetClientRect(LPRECT rect) const {
    if (rect == nullptr) return;
    *rect = CRect();
    // Only the dialog's own client area is tracked; controls report an empty one.
    vkt3::CDialogWindow* window = window_.get();
    if (window != nullptr && controlId_ == 0) window->Run([&] { *rect = window->ClientRect(); });
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    vkt3::CDialogWindow* window = window_.get();
    LRESULT result = 0;
    // The whole dispatch runs on the window's thread, so handlers may touch window state directly.
    if (window != nullptr) window->Run([&] { result = WindowProc(message, wParam, lParam); });
    return result;
}

bool CWnd::IsServing() const {
    const vkt3::CDialogWindow* window = window_.get();
    return window != nullptr && window->IsServing();
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    // Messages with no map entry fall through to the defaults.
    if (DispatchThroughMap(message, wParam, lParam, &result)) return result;
    return DefWindowProc(message, wParam, lParam);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    vkt3::CDialogWindow* window = window_.get();
    if (window == nullptr) return 0;
    if (controlId_ != 0) {
        // Controls keep no defaults here; their messages go to the host.
        window->host_.OnDefaultMessage(*window, message, wParam, lParam);
        return 0;
    }
    switch (message) {
        case WM_SYSCOMMAND:
            // The low four bits of a system command are reserved by the system, so they are masked
            // before comparing.
            switch (static_cast<UINT>(wParam) & 0xFFF0) {
                case SC_CLOSE:
                    // Going through WindowProc lets a mapped close handler run first, falling back
                    // to the Cancel command.
                    return WindowProc(WM_CLOSE, 0, 0);
                case SC_MINIMIZE:
                case SC_RESTORE: {
                    // Minimize sets the flag and restore clears it; the host hears only of a real
                    // flip, and a repaint follows either way.
                    const bool iconic = (static_cast<UINT>(wParam) & 0xFFF0) == SC_MINIMIZE;
                    if (window->iconic_ != iconic) {
                        window->iconic_ = iconic;
                        window->Changed(vkt3::WindowChange::kIconic);
                    }
                    return WindowProc(WM_PAINT, 0, 0);
                }
                default:
                    window->host_.OnDefaultMessage(*window, message, wParam, lParam);
                    return 0;
            }
        case WM_CLOSE:
            // A dialog closes as if its Cancel button had been pressed.
            return window->Command(IDCANCEL);
        case WM_PAINT:
            window->host_.OnPaint(*window, {vkt3::PaintOperation::Kind::kDefault});
            return 0;
        case WM_QUERYDRAGICON:
        case WM_DESTROY:
            // These need no default work and answer 0, so a drag icon query yields a null cursor.
            return 0;
        default:
            window->host_.OnDefaultMessage(*window, message, wParam, lParam);
            return 0;
    }
}

void CWnd::OnSysCommand(UINT id, LPARAM lParam) {
    // The On handlers forward to the defaults so an override can call the base to keep them.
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
    vkt3::CDialogWindow* window = window_;
    if (window == nullptr) return FALSE;
    // Separators and null text are stored with empty text.
    vkt3::MenuItem item{flags, id, (flags & MF_SEPARATOR) != 0 || text == nullptr ? "" : text};
    return window->Run([&] {
        window->menuItems_.push_back(std::move(item));
        window->Changed(vkt3::WindowChange::kSystemMenu);
    })
               ? TRUE
               : FALSE;
}

int CMenu::GetMenuItemCount() const {
    vkt3::CDialogWindow* window = window_;
    // -1 marks a menu with no window, apart from an empty menu's 0.
    int count = -1;
    if (window != nullptr) {
        window->Run([&] { count = static_cast<int>(window->menuItems_.size()); });
    }
    return count;
}

CPaintDC::CPaintDC(CWnd* window) {
    vkt3::CDialogWindow* live = window != nullptr ? window->window_.get() : nullptr;
    // Painting belongs to the window's thread.
    if (live == nullptr || !live->queue_->IsQueueThread() || live->destroyed_) return;
    window_ = live;
    // The object's own address is only a handle the host uses to pair begin, draw and end.
    dc_ = reinterpret_cast<HDC>(this);
    window_->host_.OnPaint(*window_, {vkt3::PaintOperation::Kind::kBegin, dc_});
}

CPaintDC::~CPaintDC() {
    // The end is sent only when a begin was sent.
    if (window_ != nullptr)
        window_->host_.OnPaint(*window_, {vkt3::PaintOperation::Kind::kEnd, dc_});
}

BOOL CPaintDC::DrawIcon(int x, int y, HICON icon) {
    // An unbound DC draws nothing and reports FALSE.
    if (window_ == nullptr) return FALSE;
    window_->host_.OnPaint(*window_, {vkt3::PaintOperation::Kind::kDrawIcon, dc_, x, y, icon});
    return TRUE;
}
