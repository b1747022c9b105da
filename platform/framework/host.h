// The host: whatever draws the windows and takes the user's input (a toolkit, a terminal, a
// test). The framework calls it on the window's thread for every change, and for message
// boxes; the host feeds input back through CDialogWindow's Post* calls.
//
// Every host keeps these rules, which the framework's queue makes easy:
// - a change or message box asked for by any thread is carried out on the window's thread,
//   and the asking thread goes on when it is done;
// - the window's thread never waits for a thread that waits for it: when a window closes it
//   stops serving first (later requests return at once and do nothing), then its dialog's
//   close hook runs, then the window goes;
// - a message box is modal to the window; the asking thread goes on once it is closed.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "platform/framework/types.h"
#include "platform/framework/window.h"

namespace vkt3 {

class CUiQueue;

struct MessageBoxRequest {
    std::string text;
    std::string caption;
    UINT style;  // MB_OK and one of the MB_ICON* values
    bool owned;  // owned by `window`; false for AfxMessageBox
    std::thread::id askingThread;
};

struct PaintOperation {
    enum class Kind {
        kBegin,     // a paint device context was opened
        kDrawIcon,  // `icon` at (x, y)
        kEnd,
        kDefault,  // the window's ordinary painting
    };
    Kind kind;
    HDC dc = nullptr;
    int x = 0;
    int y = 0;
    HICON icon = nullptr;
};

class CHost {
  public:
    virtual ~CHost() = default;

    virtual void OnWindowCreated(CDialogWindow& /*window*/) {}
    // The dialog's initialisation has ended and the window is visible.
    virtual void OnWindowShown(CDialogWindow& /*window*/) {}
    virtual void OnWindowChanged(CDialogWindow& /*window*/, WindowChange /*change*/,
                                 int /*controlId*/) {}
    // The window no longer serves requests and its dialog's close hook has run.
    virtual void OnWindowDestroyed(CDialogWindow& /*window*/) {}
    virtual void OnPaint(CDialogWindow& /*window*/, const PaintOperation& /*operation*/) {}
    // A message that the window's handlers left to the system.
    virtual void OnDefaultMessage(CDialogWindow& /*window*/, UINT /*message*/, WPARAM /*wParam*/,
                                  LPARAM /*lParam*/) {}

    // Shows a box modal to `window` (null when no window exists) and returns the id of the
    // button that closed it. Runs on the window's thread, or on the asking thread when there
    // is no window. While it is open, requests from other threads must still be served: a
    // host that waits for the user runs `queue.RunUntil` meanwhile.
    virtual int ShowMessageBox(CDialogWindow* window, const MessageBoxRequest& request) = 0;

    // The modal loop of a dialog, on its window's thread, until `done`.
    virtual void RunModalLoop(CUiQueue& queue, const std::function<bool()>& done);
};

// The host that dialogs and message boxes use; set by RunApplication or by a test.
CHost* CurrentHost();
void SetCurrentHost(CHost* host);

}  // namespace vkt3
