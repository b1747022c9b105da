// The host of the Windows program: the framework's dialogs are real dialog windows created from
// the executable's dialog templates, their controls mirror the framework's state, and message
// boxes are the system's.
//
// The window's thread runs the system's message loop. Requests of other threads wait in the
// framework's queue; the queue's wake handler posts a message to a message-only window of the
// host, and the window's thread runs the queued requests when it dispatches that message, so
// they are served in order with the window's own messages, also inside the system's modal
// loops (message boxes, menus, moving the window). Once a window has closed, the framework's
// queue lets waiting threads go at once, so the window's thread never waits for them.
//
// The system's messages that the updater handles (clicks, the system menu, painting, the drag
// icon) go to the dialog's message map; what the map leaves to the system gets the dialog
// manager's default handling.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "platform/framework/host.h"

namespace vkt3 {

class CUiQueue;

class CWin32Host : public CHost {
  public:
    // Construct on the thread that will run the application.
    CWin32Host();
    ~CWin32Host() override;
    CWin32Host(const CWin32Host&) = delete;
    CWin32Host& operator=(const CWin32Host&) = delete;

    // CHost
    void OnWindowCreated(CDialogWindow& window) override;
    void OnWindowShown(CDialogWindow& window) override;
    void OnWindowChanged(CDialogWindow& window, WindowChange change, int controlId) override;
    void OnWindowDestroyed(CDialogWindow& window) override;
    void OnPaint(CDialogWindow& window, const PaintOperation& operation) override;
    void OnDefaultMessage(CDialogWindow& window, UINT message, WPARAM wParam,
                          LPARAM lParam) override;
    int ShowMessageBox(CDialogWindow* window, const MessageBoxRequest& request) override;
    void RunModalLoop(CUiQueue& queue, const std::function<bool()>& done) override;

  private:
    struct Frame {
        CWin32Host* host;
        CDialogWindow* window;
        HWND hwnd;
        HWND owner;
        std::size_t menuBase;     // system menu entries that the system itself provides
        std::size_t menuApplied;  // entries of the framework's menu added to the real one
    };
    // A system message on its way through the dialog's message map.
    struct Routed {
        UINT message;
        bool leftToSystem;  // the map handed it back: the dialog manager's default applies
    };

    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK WakeProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    INT_PTR HandleDialogMessage(Frame& frame, UINT message, WPARAM wParam, LPARAM lParam);
    // Passes a system message through the framework on this thread. False when the window took
    // no input then (a box or another dialog is open over it): the system's default applies.
    bool Route(Frame& frame, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result,
               bool* leftToSystem);
    // Runs what other threads have queued so far.
    void ServeQueue();
    void SyncSystemMenu(Frame& frame);
    void PostClientSize(Frame& frame);
    Frame* FrameOf(const CDialogWindow& window);
    Frame* FrameOf(HWND hwnd);

    std::shared_ptr<CUiQueue> queue;
    int token;
    HWND wakeWindow = nullptr;
    std::shared_ptr<std::atomic<bool>> wakePosted = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::unique_ptr<Frame>> frames;
    std::vector<Routed> routed;
    // Painting of the minimised window, between the framework's begin and end.
    PAINTSTRUCT paint{};
    HDC frameworkDc = nullptr;
    HWND paintMessageWindow = nullptr;  // the window whose WM_PAINT is being handled
};

}  // namespace vkt3
