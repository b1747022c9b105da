/*
 * Shows the framework's dialogs as Win32 modeless dialogs on the window's thread and feeds their
 * input back to the framework. A message-only wake window gets kServeQueueMessage when another
 * thread queues work, and ServeQueue then runs it. Each window has a Frame in frames, whose last
 * entry is the innermost. The Frame pointer goes through CreateDialogIndirectParamA into
 * DWLP_USER, so DialogProc forwards to HandleDialogMessage. Input is posted to the framework and
 * run at once with ServeQueue; Route keeps a routed stack so OnPaint and OnDefaultMessage can give
 * a message back to the system. RunModalLoop alternates queue serving with the message loop.
 */
#include "hosts/win32/win32_host.h"

#include <commctrl.h>

#include <algorithm>
#include <cstring>

#include "platform/framework/queue.h"
#include "platform/framework/window.h"
#include "resources/resource_ids.h"

namespace vkt3 {

namespace {

// Within the application range, and handled only by the wake window's WakeProc.
constexpr UINT kServeQueueMessage = WM_APP + 1;
constexpr char kWakeClassName[] = "Vkt3UpdaterQueue";

HINSTANCE Module() {
    return ::GetModuleHandleA(nullptr);
}

// The dialog template of `layoutId` from the executable, made to stay hidden when created: the
// window appears only once its initialisation has ended, as a modal dialog does.
std::vector<std::uint8_t> HiddenTemplate(int layoutId) {
    // A failure at any step gives an empty vector, for which OnWindowCreated creates no dialog.
    HRSRC found = ::FindResourceA(nullptr, MAKEINTRESOURCEA(layoutId), RT_DIALOG);
    HGLOBAL loaded = found == nullptr ? nullptr : ::LoadResource(nullptr, found);
    const void* bytes = loaded == nullptr ? nullptr : ::LockResource(loaded);
    const DWORD size = found == nullptr ? 0 : ::SizeofResource(nullptr, found);
    // At least 16 bytes make the reads below, up to 12 + 4 bytes, stay inside the copy.
    if (bytes == nullptr || size < 16) return {};
    std::vector<std::uint8_t> copy(static_cast<const std::uint8_t*>(bytes),
                                   static_cast<const std::uint8_t*>(bytes) + size);
    // An extended template starts with version 1 and signature 0xFFFF, and keeps its style
    // after the help id and the extended style; a plain one starts with the style.
    WORD version = 0;
    WORD signature = 0;
    std::memcpy(&version, copy.data(), sizeof version);
    std::memcpy(&signature, copy.data() + 2, sizeof signature);
    // The extended layout is version (2 bytes), signature (2), help id (4), extended style (4) and
    // then style, hence offset 12.
    const std::size_t styleOffset = version == 1 && signature == 0xFFFF ? 12 : 0;
    DWORD style = 0;
    std::memcpy(&style, copy.data() + styleOffset, sizeof style);
    // Without WS_VISIBLE the dialog stays hidden until OnWindowShown centres and shows it.
    style &= ~static_cast<DWORD>(WS_VISIBLE);
    std::memcpy(copy.data() + styleOffset, &style, sizeof style);
    return copy;
}

// Places a dialog in the middle of its owner, or of the screen's work area when it has none.
void Center(HWND hwnd, HWND owner) {
    RECT area{};
    if (owner == nullptr || !::GetWindowRect(owner, &area)) {
        ::SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
    }
    RECT window{};
    ::GetWindowRect(hwnd, &window);
    const int width = window.right - window.left;
    const int height = window.bottom - window.top;
    // For a work area 1920 wide and a window 400 wide, x = 760. A window wider than the area is
    // pinned to 0 and not pushed off the left edge.
    const int x = std::max<int>(0, area.left + (area.right - area.left - width) / 2);
    const int y = std::max<int>(0, area.top + (area.bottom - area.top - height) / 2);
    ::SetWindowPos(hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

// A RegisterClassA failure, such as for a class already registered, is not checked.
CWin32Host::CWin32Host() : queue(CUiQueue::ForThisThread()), token(queue->Register()) {
    WNDCLASSA wakeClass{};
    wakeClass.lpfnWndProc = &CWin32Host::WakeProc;
    wakeClass.hInstance = Module();
    wakeClass.lpszClassName = kWakeClassName;
    ::RegisterClassA(&wakeClass);
    wakeWindow = ::CreateWindowExA(0, kWakeClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   Module(), nullptr);
    ::SetWindowLongPtrA(wakeWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // Other threads wake the window's thread with a message; the window's own requests are
    // served by its loop anyway. One wake message at a time is enough.
    queue->SetWakeHandler(
        [window = wakeWindow, posted = wakePosted, thread = ::GetCurrentThreadId()] {
            // On the window's own thread no message is needed. exchange(true) keeps at most one
            // wake message in flight, and a failed post resets the flag so a later wake tries
            // again.
            if (::GetCurrentThreadId() == thread || posted->exchange(true)) return;
            if (!::PostMessageA(window, kServeQueueMessage, 0, 0)) posted->store(false);
        });
}

// The wake handler is removed first so no thread posts to the window while it is destroyed; only
// then does the queue stop serving this token.
CWin32Host::~CWin32Host() {
    queue->SetWakeHandler({});
    ::DestroyWindow(wakeWindow);
    queue->StopServing(token);
}

LRESULT CALLBACK CWin32Host::WakeProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kServeQueueMessage) {
        auto* host = reinterpret_cast<CWin32Host*>(::GetWindowLongPtrA(hwnd, GWLP_USERDATA));
        if (host != nullptr) {
            // The flag is cleared before serving, so a wake that arrives during ServeQueue posts a
            // new message instead of being lost.
            host->wakePosted->store(false);
            host->ServeQueue();
        }
        return 0;
    }
    return ::DefWindowProcA(hwnd, message, wParam, lParam);
}

void CWin32Host::ServeQueue() {
    // A marker task of the host's own: the tasks queued before it run, then the queue returns
    // without waiting for more.
    bool reached = false;
    // When Post refuses the marker, nothing is run and RunUntil is skipped, since it would have no
    // marker to stop at.
    if (queue->Post(token, [&reached] { reached = true; })) {
        queue->RunUntil([&reached] { return reached; });
    }
}

void CWin32Host::RunModalLoop(CUiQueue& /*queue*/, const std::function<bool()>& done) {
    MSG message{};
    for (;;) {
        // The queue is served before each done() test, so a task that ends the window is seen
        // before the loop waits again.
        ServeQueue();
        if (done()) return;
        // GetMessageA returns 0 for WM_QUIT and -1 on error; both leave the loop.
        const BOOL got = ::GetMessageA(&message, nullptr, 0, 0);
        if (got <= 0) {
            // The end of the program was asked for: leave it to the outer loops as well.
            if (got == 0) ::PostQuitMessage(static_cast<int>(message.wParam));
            return;
        }
        HWND dialog = frames.empty() ? nullptr : frames.back()->hwnd;
        // IsDialogMessageA on the innermost dialog gives it Tab, Enter and Escape handling; other
        // messages are dispatched normally.
        if (dialog == nullptr || !::IsDialogMessageA(dialog, &message)) {
            ::TranslateMessage(&message);
            ::DispatchMessageA(&message);
        }
    }
}

CWin32Host::Frame* CWin32Host::FrameOf(const CDialogWindow& window) {
    for (const auto& frame : frames) {
        if (frame->window == &window) return frame.get();
    }
    return nullptr;
}

// The frame joins frames before the dialog exists, and its unique_ptr keeps the Frame at a fixed
// address for DialogProc. menuBase records the menu entries present now, so SyncSystemMenu appends
// only later ones.
void CWin32Host::OnWindowCreated(CDialogWindow& window) {
    HWND owner = frames.empty() ? nullptr : frames.back()->hwnd;
    auto frame = std::make_unique<Frame>();
    frame->host = this;
    frame->window = &window;
    frame->hwnd = nullptr;
    frame->owner = owner;
    frame->menuBase = window.SystemMenu().size();
    frame->menuApplied = frame->menuBase;
    Frame* created = frame.get();
    frames.push_back(std::move(frame));

    const std::vector<std::uint8_t> dialogTemplate = HiddenTemplate(window.LayoutId());
    if (!dialogTemplate.empty()) {
        // The dialog procedure learns its frame with WM_INITDIALOG.
        ::CreateDialogIndirectParamA(
            Module(), reinterpret_cast<LPCDLGTEMPLATEA>(dialogTemplate.data()), owner,
            &CWin32Host::DialogProc, reinterpret_cast<LPARAM>(created));
    }
    // hwnd is set by DialogProc during WM_INITDIALOG inside the create call; it stays null when
    // there is no template or creation failed, and later calls skip such a frame.
    if (created->hwnd != nullptr) {
        // Modal: the window below takes no input until this one has gone.
        if (owner != nullptr) ::EnableWindow(owner, FALSE);
        PostClientSize(*created);
    }
}

void CWin32Host::OnWindowShown(CDialogWindow& window) {
    Frame* frame = FrameOf(window);
    if (frame == nullptr || frame->hwnd == nullptr) return;
    Center(frame->hwnd, frame->owner);
    ::ShowWindow(frame->hwnd, SW_SHOWNORMAL);
    ::SetForegroundWindow(frame->hwnd);
}

void CWin32Host::OnWindowDestroyed(CDialogWindow& window) {
    const auto found = std::find_if(frames.begin(), frames.end(), [&window](const auto& frame) {
        return frame->window == &window;
    });
    if (found == frames.end()) return;
    // The frame is taken out of frames even without a dialog, and it is freed only when this
    // function returns, after DestroyWindow.
    const std::unique_ptr<Frame> frame = std::move(*found);
    frames.erase(found);
    if (frame->hwnd == nullptr) return;
    // The framework has run the window's close hook already; the system's messages from here
    // on are not the dialog's.
    ::SetWindowLongPtrA(frame->hwnd, DWLP_USER, 0);
    // The owner is re-enabled before the dialog is destroyed, so the system has an enabled window
    // to activate in its place.
    if (frame->owner != nullptr) ::EnableWindow(frame->owner, TRUE);
    ::DestroyWindow(frame->hwnd);
}

void CWin32Host::OnWindowChanged(CDialogWindow& window, WindowChange change, int controlId) {
    Frame* frame = FrameOf(window);
    if (frame == nullptr || frame->hwnd == nullptr) return;
    HWND hwnd = frame->hwnd;
    const ControlState* control = window.FindControl(controlId);
    // Whole-window changes are handled first and need no control. Control changes below need
    // FindControl to have found controlId.
    switch (change) {
        case WindowChange::kTitle:
            ::SetWindowTextA(hwnd, window.Title().c_str());
            return;
        case WindowChange::kIcon:
            ::SendMessageA(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(window.Icon(true)));
            ::SendMessageA(hwnd, WM_SETICON, ICON_SMALL,
                           reinterpret_cast<LPARAM>(window.Icon(false)));
            return;
        case WindowChange::kIconic:
            // Acts only when the system's state differs from the framework's, so a change the
            // system made itself is not applied again.
            if ((::IsIconic(hwnd) != FALSE) != window.IsIconic()) {
                ::ShowWindow(hwnd, window.IsIconic() ? SW_MINIMIZE : SW_RESTORE);
            }
            return;
        case WindowChange::kSystemMenu:
            SyncSystemMenu(*frame);
            return;
        default:
            break;
    }
    if (control == nullptr) return;
    switch (change) {
        case WindowChange::kText:
            ::SetDlgItemTextA(hwnd, controlId, control->text.c_str());
            break;
        case WindowChange::kEnabled:
            ::EnableWindow(::GetDlgItem(hwnd, controlId), control->enabled ? TRUE : FALSE);
            break;
        case WindowChange::kListItems:
            ::SendDlgItemMessageA(hwnd, controlId, CB_RESETCONTENT, 0, 0);
            for (const std::string& item : control->items) {
                ::SendDlgItemMessageA(hwnd, controlId, CB_ADDSTRING, 0,
                                      reinterpret_cast<LPARAM>(item.c_str()));
            }
            ::SendDlgItemMessageA(hwnd, controlId, CB_SETCURSEL,
                                  static_cast<WPARAM>(control->selection), 0);
            break;
        case WindowChange::kListSelection:
            ::SendDlgItemMessageA(hwnd, controlId, CB_SETCURSEL,
                                  static_cast<WPARAM>(control->selection), 0);
            break;
        case WindowChange::kProgressRange:
            ::SendDlgItemMessageA(hwnd, controlId, PBM_SETRANGE32,
                                  static_cast<WPARAM>(control->rangeLow),
                                  static_cast<LPARAM>(control->rangeHigh));
            break;
        case WindowChange::kProgressPosition:
            ::SendDlgItemMessageA(hwnd, controlId, PBM_SETPOS,
                                  static_cast<WPARAM>(control->position), 0);
            break;
        default:
            break;
    }
}

void CWin32Host::SyncSystemMenu(Frame& frame) {
    const std::vector<MenuItem>& items = frame.window->SystemMenu();
    // Example: menuBase 2, menuApplied 4, and items shrinks to 3. The system menu is reset,
    // menuApplied becomes 2, and then items[2] is appended.
    if (items.size() < frame.menuApplied) {
        // The framework went back to the system's own entries.
        ::GetSystemMenu(frame.hwnd, TRUE);
        frame.menuApplied = frame.menuBase;
    }
    HMENU menu = ::GetSystemMenu(frame.hwnd, FALSE);
    if (menu == nullptr) return;
    for (std::size_t i = frame.menuApplied; i < items.size(); ++i) {
        const MenuItem& item = items[i];
        // Separators are appended with no text.
        const bool separator = (item.flags & MF_SEPARATOR) != 0;
        ::AppendMenuA(menu, item.flags, item.id, separator ? nullptr : item.text.c_str());
    }
    frame.menuApplied = items.size();
}

void CWin32Host::PostClientSize(Frame& frame) {
    RECT client{};
    ::GetClientRect(frame.hwnd, &client);
    frame.window->PostClientSize(client.right - client.left, client.bottom - client.top);
}

void CWin32Host::OnPaint(CDialogWindow& window, const PaintOperation& operation) {
    Frame* frame = FrameOf(window);
    if (frame == nullptr || frame->hwnd == nullptr) return;
    switch (operation.kind) {
        case PaintOperation::Kind::kBegin:
            // Painting is started only inside this window's own WM_PAINT and only once.
            // frameworkDc remembers the framework's context so later operations are matched to it,
            // while drawing goes to the system's paint.hdc.
            if (paintMessageWindow == frame->hwnd && frameworkDc == nullptr) {
                ::BeginPaint(frame->hwnd, &paint);
                frameworkDc = operation.dc;
            } else {
                // Painting outside the system's WM_PAINT: draw when that comes.
                ::InvalidateRect(frame->hwnd, nullptr, TRUE);
            }
            return;
        case PaintOperation::Kind::kDrawIcon:
            if (frameworkDc != nullptr && operation.dc == frameworkDc) {
                ::DrawIcon(paint.hdc, operation.x, operation.y, operation.icon);
            }
            return;
        case PaintOperation::Kind::kEnd:
            if (frameworkDc != nullptr && operation.dc == frameworkDc) {
                ::EndPaint(frame->hwnd, &paint);
                frameworkDc = nullptr;
            }
            return;
        case PaintOperation::Kind::kDefault:
            // Marks the innermost routed WM_PAINT as left to the system, so HandleDialogMessage
            // returns FALSE for it.
            if (!routed.empty() && routed.back().message == WM_PAINT) {
                routed.back().leftToSystem = true;
            }
            return;
    }
}

void CWin32Host::OnDefaultMessage(CDialogWindow& window, UINT message, WPARAM wParam,
                                  LPARAM /*lParam*/) {
    Frame* frame = FrameOf(window);
    if (frame == nullptr || frame->hwnd == nullptr) return;
    if (message == WM_ICONERASEBKGND) {
        // The framework's painting context stands for the one of the WM_PAINT under way.
        if (frameworkDc != nullptr && reinterpret_cast<HDC>(wParam) == frameworkDc) {
            ::DefWindowProcA(frame->hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(paint.hdc),
                             0);
        }
        return;
    }
    // Any other message the framework declines is marked the same way, when it is the innermost
    // one being routed.
    if (!routed.empty() && routed.back().message == message) routed.back().leftToSystem = true;
}

int CWin32Host::ShowMessageBox(CDialogWindow* window, const MessageBoxRequest& request) {
    HWND owner = nullptr;
    if (window != nullptr) {
        // The owner is null when the window has no frame or no dialog; MessageBoxA's result is
        // returned as is.
        if (const Frame* frame = FrameOf(*window)) owner = frame->hwnd;
    }
    return ::MessageBoxA(owner, request.text.c_str(), request.caption.c_str(), request.style);
}

INT_PTR CALLBACK CWin32Host::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // lParam is the Frame pointer given to CreateDialogIndirectParamA. Messages sent before
    // WM_INITDIALOG find DWLP_USER at 0 and return FALSE below.
    if (message == WM_INITDIALOG) {
        auto* frame = reinterpret_cast<Frame*>(lParam);
        ::SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
        frame->hwnd = hwnd;
        return TRUE;
    }
    auto* frame = reinterpret_cast<Frame*>(::GetWindowLongPtrA(hwnd, DWLP_USER));
    if (frame == nullptr) return FALSE;
    return frame->host->HandleDialogMessage(*frame, message, wParam, lParam);
}

bool CWin32Host::Route(Frame& frame, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result,
                       bool* leftToSystem) {
    bool ran = false;
    // Pushed so that OnPaint and OnDefaultMessage, called while the handler runs, can mark this
    // message. Nested routes stack, and each marks only the top entry.
    routed.push_back({message, false});
    // The reply callback records that the handler ran and what it answered. ServeQueue runs the
    // posted handler before Route returns, so false means the post was refused or the handler did
    // not run.
    if (frame.window->PostWindowMessage(message, wParam, lParam, [&ran, result](LRESULT answer) {
            ran = true;
            *result = answer;
        })) {
        ServeQueue();
    }
    *leftToSystem = routed.back().leftToSystem;
    routed.pop_back();
    return ran;
}

INT_PTR CWin32Host::HandleDialogMessage(Frame& frame, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    bool leftToSystem = false;
    switch (message) {
        case WM_COMMAND: {
            // Only button clicks reach the framework; other notifications fall to the system.
            if (HIWORD(wParam) != BN_CLICKED) return FALSE;
            const int id = LOWORD(wParam);
            // Escape and the close box arrive as Cancel, which every dialog has; other buttons
            // count only while the framework has them enabled.
            if (id == IDCANCEL) {
                frame.window->PostEscape();
            } else {
                frame.window->PostClick(id);
            }
            ServeQueue();
            return TRUE;
        }
        case WM_SYSCOMMAND:
            // FALSE lets the dialog manager's default handling run, for example the system's own
            // minimise or close.
            if (!Route(frame, message, wParam, lParam, &result, &leftToSystem)) return FALSE;
            return leftToSystem ? FALSE : TRUE;
        case WM_PAINT: {
            // The outer value is saved and restored so a WM_PAINT of another dialog nested inside
            // this one does not lose it.
            HWND outer = paintMessageWindow;
            paintMessageWindow = frame.hwnd;
            const bool ran = Route(frame, message, wParam, lParam, &result, &leftToSystem);
            paintMessageWindow = outer;
            return ran && !leftToSystem ? TRUE : FALSE;
        }
        case WM_QUERYDRAGICON:
            if (!Route(frame, message, wParam, lParam, &result, &leftToSystem) || leftToSystem) {
                return FALSE;
            }
            // The framework's answer is returned as the drag icon.
            return static_cast<INT_PTR>(result);
        case WM_SIZE: {
            PostClientSize(frame);
            // Minimised or restored by the system itself (the taskbar, the window manager): the
            // framework hears of it as of the system command.
            const bool minimised = wParam == SIZE_MINIMIZED;
            // Acts only when a minimise or a restore disagrees with the framework's state;
            // SIZE_MAXIMIZED and other values post only the new client size.
            if (minimised != frame.window->IsIconic() &&
                (wParam == SIZE_MINIMIZED || wParam == SIZE_RESTORED)) {
                Route(frame, WM_SYSCOMMAND, minimised ? SC_MINIMIZE : SC_RESTORE, 0, &result,
                      &leftToSystem);
            }
            return FALSE;
        }
        default:
            return FALSE;
    }
}

}  // namespace vkt3
