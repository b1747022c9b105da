// A host without a screen, for tests. It records what the windows show, answers message boxes
// from a script, and takes input (clicks, keys, the close box, system commands) from any
// thread.
//
// The modal loop runs on the thread that calls DoModal (or RunApplication); a test runs the
// application on a thread of its own and drives it from the test's thread. Input is carried
// out later on the window's thread: wait for its effect with WaitUntil or WaitIdle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/framework/host.h"
#include "platform/framework/queue.h"
#include "platform/framework/window.h"

namespace vkt3 {

struct HeadlessEvent {
    enum class Kind {
        kWindowCreated,
        kWindowShown,
        kWindowDestroyed,
        kTitle,
        kText,
        kEnabled,
        kListItems,
        kListSelection,
        kProgressRange,
        kProgressPosition,
        kIcon,
        kIconic,
        kSystemMenu,
        kMessageBox,        // a box opened
        kMessageBoxClosed,  // ... and was closed with `answer`
        kPaint,
        kMessage,  // a message that the handlers left to the system
    };
    Kind kind = Kind::kText;
    int layoutId = 0;   // the window's layout; 0 for a box without a window
    int controlId = 0;  // control changes
    vkt3::ControlKind controlKind = vkt3::ControlKind::kButton;
    std::string text;  // title, control text, box text
    bool enabled = true;
    std::vector<std::string> items;
    int selection = -1;
    int rangeLow = 0;
    int rangeHigh = 0;
    int position = 0;
    HICON bigIcon = nullptr;
    HICON smallIcon = nullptr;
    bool iconic = false;
    std::vector<MenuItem> menu;
    std::string caption;  // message boxes
    UINT style = 0;
    bool owned = false;
    int answer = 0;
    PaintOperation paint{PaintOperation::Kind::kDefault};
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    std::thread::id thread;     // the thread that carried it out
    std::thread::id requester;  // the thread that asked for it
};

class CHeadlessHost : public CHost {
  public:
    // What a box script returns to leave the box open until AnswerMessageBox.
    static constexpr int kHoldOpen = 0;
    // Gets each box as it opens, on the window's thread; returns the button or kHoldOpen.
    using MessageBoxScript = std::function<int(const HeadlessEvent& box)>;
    using EventObserver = std::function<void(const HeadlessEvent& event)>;

    CHeadlessHost();
    ~CHeadlessHost() override;

    // Default: every box is answered with IDOK at once.
    void SetMessageBoxScript(MessageBoxScript script);
    // Closes the innermost open box with `button`. False when no box is open.
    bool AnswerMessageBox(int button);
    // The boxes open now, outermost first.
    std::vector<HeadlessEvent> OpenMessageBoxes() const;

    // Called after each event is recorded, on the thread that caused it.
    void SetEventObserver(EventObserver observer);
    // Off: events are no longer kept (the current state still is).
    void SetRecording(bool on);
    std::vector<HeadlessEvent> Events() const;
    std::size_t EventCount() const;
    // The texts that control `controlId` of layout `layoutId` was given, in order.
    std::vector<std::string> TextHistory(int layoutId, int controlId) const;

    // Input to the innermost window. False when no window takes requests.
    bool Click(int controlId);
    bool PressEnter();
    bool PressEscape();
    bool Close();  // the close box
    bool SystemCommand(UINT commandId, LPARAM lParam = 0);
    bool Paint();
    bool QueryDragIcon();  // the answer is recorded as a kMessage event with wParam = icon
    bool SetClientSize(int width, int height);

    // Waits until `predicate` holds, checking it after every recorded change. False on time-out.
    bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);
    // Waits until the innermost window has handled everything posted to it before.
    bool WaitIdle(std::chrono::milliseconds timeout);

    // The state of the innermost window now.
    int TopLayoutId() const;  // 0 when no window is open
    bool IsShown() const;
    std::string Title() const;
    std::string Text(int controlId) const;
    bool IsEnabled(int controlId) const;
    bool IsVisible(int controlId) const;
    std::vector<std::string> Items(int controlId) const;
    int Selection(int controlId) const;
    std::pair<int, int> ProgressRange(int controlId) const;
    int ProgressPosition(int controlId) const;
    std::vector<MenuItem> SystemMenu() const;
    HICON Icon(bool big) const;
    bool IsIconic() const;
    std::thread::id WindowThread() const;

    // CHost
    void OnWindowCreated(CDialogWindow& window) override;
    void OnWindowShown(CDialogWindow& window) override;
    void OnWindowChanged(CDialogWindow& window, WindowChange change, int controlId) override;
    void OnWindowDestroyed(CDialogWindow& window) override;
    void OnPaint(CDialogWindow& window, const PaintOperation& operation) override;
    void OnDefaultMessage(CDialogWindow& window, UINT message, WPARAM wParam,
                          LPARAM lParam) override;
    int ShowMessageBox(CDialogWindow* window, const MessageBoxRequest& request) override;

  private:
    struct Frame {
        std::shared_ptr<CDialogWindow> window;
        int layoutId = 0;
        bool shown = false;
        std::string title;
        std::vector<ControlState> controls;
        std::vector<MenuItem> menu;
        HICON bigIcon = nullptr;
        HICON smallIcon = nullptr;
        bool iconic = false;
        std::thread::id thread;
    };
    struct OpenBox {
        HeadlessEvent event;
        bool answered = false;
        int answer = 0;
        std::shared_ptr<CUiQueue> queue;
    };

    HeadlessEvent NewEvent(HeadlessEvent::Kind kind, const CDialogWindow* window) const;
    void Record(HeadlessEvent event);
    static void Snapshot(Frame& frame, const CDialogWindow& window);
    Frame* FindFrame(const CDialogWindow& window);
    const Frame* Top() const;
    const ControlState* TopControl(int controlId) const;
    std::shared_ptr<CDialogWindow> TopWindow() const;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t version = 0;
    bool recording = true;
    std::vector<HeadlessEvent> events;
    std::vector<Frame> frames;
    std::vector<std::shared_ptr<OpenBox>> openBoxes;
    MessageBoxScript script;
    EventObserver observer;
    std::thread::id lastWindowThread;
};

}  // namespace vkt3
