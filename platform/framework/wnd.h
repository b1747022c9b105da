// Windows as the application sees them: CWnd (a dialog or one of its controls), message maps,
// the system menu and the painting of a window.
//
// A CWnd may be used from any thread. A request from a thread other than the window's is
// carried out on the window's thread while the caller waits; once the window has closed,
// requests do nothing and reads give empty results.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "platform/framework/string.h"
#include "platform/framework/types.h"
#include "platform/framework/window.h"

class CCmdTarget;
class CDataExchange;

// One entry of a message map: a message (with, for WM_COMMAND, a control and a notification)
// and the handler it goes to.
struct MessageMapEntry {
    UINT message;
    UINT notifyCode;  // WM_COMMAND only
    int controlId;    // WM_COMMAND only
    LRESULT (*invoke)(CCmdTarget& target, WPARAM wParam, LPARAM lParam);
};

// A class's message map; entries are looked up in order, then in the base class's map.
struct MessageMap {
    const MessageMap* base;
    std::span<const MessageMapEntry> entries;
};

namespace message_map_detail {
template <class Member>
struct MemberOf;
template <class Class, class Type>
struct MemberOf<Type Class::*> {
    using type = Class;
};
template <auto handler>
using Owner = typename MemberOf<decltype(handler)>::type;
}  // namespace message_map_detail

// Entries for a map, each bound to a member function:
//   WM_SYSCOMMAND       void OnSysCommand(UINT id, LPARAM lParam)
//   WM_PAINT            void OnPaint()
//   WM_QUERYDRAGICON    HCURSOR OnQueryDragIcon()
//   WM_DESTROY          void OnDestroy()
//   BN_CLICKED / a command from control or menu `id`:  void OnSomething()
//   a message of the program's own   LRESULT OnSomething(WPARAM wParam, LPARAM lParam)
template <auto handler>
constexpr MessageMapEntry SysCommandEntry() {
    using T = message_map_detail::Owner<handler>;
    return {WM_SYSCOMMAND, 0, 0, [](CCmdTarget& target, WPARAM wParam, LPARAM lParam) -> LRESULT {
                (static_cast<T&>(target).*handler)(static_cast<UINT>(wParam), lParam);
                return 0;
            }};
}

template <auto handler>
constexpr MessageMapEntry PaintEntry() {
    using T = message_map_detail::Owner<handler>;
    return {WM_PAINT, 0, 0, [](CCmdTarget& target, WPARAM, LPARAM) -> LRESULT {
                (static_cast<T&>(target).*handler)();
                return 0;
            }};
}

template <auto handler>
constexpr MessageMapEntry QueryDragIconEntry() {
    using T = message_map_detail::Owner<handler>;
    return {WM_QUERYDRAGICON, 0, 0, [](CCmdTarget& target, WPARAM, LPARAM) -> LRESULT {
                return reinterpret_cast<LRESULT>((static_cast<T&>(target).*handler)());
            }};
}

template <auto handler>
constexpr MessageMapEntry DestroyEntry() {
    using T = message_map_detail::Owner<handler>;
    return {WM_DESTROY, 0, 0, [](CCmdTarget& target, WPARAM, LPARAM) -> LRESULT {
                (static_cast<T&>(target).*handler)();
                return 0;
            }};
}

template <auto handler>
constexpr MessageMapEntry ClickedEntry(int controlId) {
    using T = message_map_detail::Owner<handler>;
    return {WM_COMMAND, BN_CLICKED, controlId, [](CCmdTarget& target, WPARAM, LPARAM) -> LRESULT {
                (static_cast<T&>(target).*handler)();
                return 0;
            }};
}

template <auto handler>
constexpr MessageMapEntry MessageEntry(UINT message) {
    using T = message_map_detail::Owner<handler>;
    return {message, 0, 0, [](CCmdTarget& target, WPARAM wParam, LPARAM lParam) -> LRESULT {
                return (static_cast<T&>(target).*handler)(wParam, lParam);
            }};
}

// Menu commands arrive as WM_COMMAND with notification 0, as clicks do.
template <auto handler>
constexpr MessageMapEntry CommandEntry(UINT commandId) {
    return ClickedEntry<handler>(static_cast<int>(commandId));
}

// Whatever handles messages through a message map: windows and the application.
class CCmdTarget {
  public:
    CCmdTarget() = default;
    virtual ~CCmdTarget() = default;
    CCmdTarget(const CCmdTarget&) = delete;
    CCmdTarget& operator=(const CCmdTarget&) = delete;

    // Passes a command (control or menu id, notification code) through the map: TRUE when an
    // entry took it.
    BOOL OnCmdMsg(UINT id, UINT notifyCode);

  protected:
    virtual const MessageMap* GetMessageMap() const;
    // Runs the map's handler for the message: true, with its result, when there is one.
    bool DispatchThroughMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
};

class CMenu;

class CWnd : public CCmdTarget {
  public:
    CWnd() = default;
    ~CWnd() override;

    // The title of a dialog, the text of a control.
    void SetWindowText(LPCSTR text);
    int GetWindowText(LPSTR buffer, int maxCount) const;
    void GetWindowText(CString& text) const;
    int GetWindowTextLength() const;

    // Returns nonzero when the control was disabled before.
    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;
    int GetDlgCtrlID() const { return controlId; }

    // A message box owned by this window: returns the button that closed it, IDCANCEL when the
    // window no longer serves. No caption: the application's name.
    int MessageBox(LPCSTR text, LPCSTR caption = nullptr, UINT type = MB_OK);

    // The window's system menu, or null when it has none. With `revert`, the menu goes back to
    // the system's own entries and the result is null.
    CMenu* GetSystemMenu(BOOL revert);
    // Returns the icon set before.
    HICON SetIcon(HICON icon, BOOL bigIcon);
    HICON GetIcon(BOOL bigIcon) const;
    BOOL IsIconic() const;
    void GetClientRect(LPRECT rect) const;

    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

    // True while the window exists and its host carries out requests from other threads. Once
    // it turns false it stays false for this window.
    bool IsServing() const;

    // Handles a message on the window's thread: the message map, then the defaults.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

  protected:
    // The window's default handling, for handlers that pass a message on.
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    void OnSysCommand(UINT id, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnDestroy();
    void OnClose();

    // For control classes: runs `work` on the window's thread with the control's state. `work`
    // returns what it changed, if anything, and the host hears of it. False when the control is
    // not bound or the window no longer serves.
    using ControlWork = std::function<bool(vkt3::ControlState& state, vkt3::WindowChange& change)>;
    bool ChangeControl(const ControlWork& work);
    bool ReadControl(const std::function<void(const vkt3::ControlState& state)>& read) const;

  private:
    friend class CDialog;
    friend class CPaintDC;
    friend void DDX_Control(CDataExchange* pDX, int id, CWnd& control);

    std::shared_ptr<vkt3::CDialogWindow> window;
    int controlId = 0;  // 0 for the dialog itself
};

// A window's menu; here only the system menu.
class CMenu {
  public:
    CMenu() = default;
    CMenu(const CMenu&) = delete;
    CMenu& operator=(const CMenu&) = delete;

    // MF_SEPARATOR, or MF_STRING with a command id and a text.
    BOOL AppendMenu(UINT flags, UINT_PTR id = 0, LPCSTR text = nullptr);
    int GetMenuItemCount() const;

  private:
    friend class vkt3::CDialogWindow;
    friend class CWnd;
    explicit CMenu(vkt3::CDialogWindow* givenWindow) : window(givenWindow) {}
    vkt3::CDialogWindow* window = nullptr;
};

// Painting of a window from its WM_PAINT handler, on the window's thread.
class CPaintDC {
  public:
    explicit CPaintDC(CWnd* window);
    ~CPaintDC();
    CPaintDC(const CPaintDC&) = delete;
    CPaintDC& operator=(const CPaintDC&) = delete;

    BOOL DrawIcon(int x, int y, HICON icon);
    HDC GetSafeHdc() const { return dc; }

  private:
    vkt3::CDialogWindow* window = nullptr;
    HDC dc = nullptr;
};
