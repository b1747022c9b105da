// The host of the web page: the framework's dialogs drawn in HTML by the page's own thread
// from their layouts, and message boxes as dialogs modal in the page.
//
// The program runs on a worker thread, which is the window's thread: it may wait, as it does
// on every other system. The page's thread only draws and takes input. Every change of a
// window goes to the page as a snapshot of the window's state (JSON), without waiting; what
// the user does comes back through the vkt3_web_* entry points, which post it to the window
// as input, so every handler runs on the framework's terms.
//
// Snapshots are coalesced: while the page has not yet taken the last ones, a newer snapshot of
// a window replaces the older, so a page that draws slower than the program changes its
// window (a progress bar moved at every block) costs the program nothing.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/framework/host.h"

namespace vkt3 {

class CUiQueue;

class CWebHost : public CHost {
  public:
    // Construct on the window's thread.
    CWebHost();
    ~CWebHost() override;
    CWebHost(const CWebHost&) = delete;
    CWebHost& operator=(const CWebHost&) = delete;

    // The host that the page's input goes to; null when none is there.
    static CWebHost* Current();

    // Input from the page's thread. False when the window is gone or takes no input.
    bool Click(int windowKey, int controlId);
    bool Key(int windowKey, int key);  // kEnterKey, kEscapeKey, kCloseBox
    bool SystemCommand(int windowKey, unsigned command);
    bool ClientSize(int windowKey, int width, int height);
    void AnswerBox(int boxId, int answer);
    // The snapshots not taken yet, as a JSON array, oldest window first; the page's thread
    // takes them when the notice of SendState reaches it.
    std::string TakeStates();

    static constexpr int kEnterKey = 0;
    static constexpr int kEscapeKey = 1;
    static constexpr int kCloseBox = 2;

    // CHost
    void OnWindowCreated(CDialogWindow& window) override;
    void OnWindowShown(CDialogWindow& window) override;
    void OnWindowChanged(CDialogWindow& window, WindowChange change, int controlId) override;
    void OnWindowDestroyed(CDialogWindow& window) override;
    int ShowMessageBox(CDialogWindow* window, const MessageBoxRequest& request) override;

  private:
    std::shared_ptr<CDialogWindow> Find(int windowKey);
    int KeyOf(const CDialogWindow& window);
    void SendState(CDialogWindow& window);

    std::shared_ptr<CUiQueue> queue;
    std::mutex lock;  // guards windows, answers and nextKey: the page's thread reads them too
    std::map<int, std::weak_ptr<CDialogWindow>> windows;
    std::map<int, int> answers;                // box id -> button id, once answered
    std::condition_variable answerGiven;       // an answer came into answers
    std::map<int, std::string> pendingStates;  // by window key, not taken by the page yet
    bool takePosted = false;                   // a notice to take them is on its way
    int nextKey = 1;
    int nextBox = 1;
};

// The window's state as the page draws it: title, layout (dialog units, font), controls.
std::string WindowStateJson(const CDialogWindow& window, int windowKey);
// `text` as a JSON string literal; bytes above 0x7F are taken as Windows-1252.
std::string JsonString(const std::string& text);

}  // namespace vkt3
