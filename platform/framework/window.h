// A dialog's live window: its controls, title, icons and system menu, created from the
// dialog's layout when the modal run starts and destroyed when it ends. The framework keeps
// the state here and tells the host of every change; hosts draw from it and feed it input.
//
// Everything here is read and changed on the window's thread only. The Post* input calls are
// the exception: any thread may make them, and they are carried out on the window's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/framework/types.h"
#include "resources/layouts.h"

class CDialog;
class CMenu;
class CPaintDC;
class CWnd;

namespace vkt3 {

class CHost;
class CUiQueue;

struct ControlState {
    int id = 0;
    vkt3::ControlKind kind = vkt3::ControlKind::kButton;
    std::uint32_t style = 0;
    int imageId = 0;
    std::string text;
    bool enabled = true;
    bool visible = true;
    std::vector<std::string> items;  // combo box entries, in the order added
    int selection = CB_ERR;
    int rangeLow = 0;  // progress bar
    int rangeHigh = 100;
    int position = 0;
};

struct MenuItem {
    UINT flags;
    UINT_PTR id;
    std::string text;
};

// What a change notice is about. Control changes carry the control's id; the others 0.
enum class WindowChange {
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
};

class CDialogWindow : public std::enable_shared_from_this<CDialogWindow> {
  public:
    CDialogWindow(const vkt3::DialogLayout& layout, CDialog& dialog, CHost& host,
                  std::shared_ptr<CUiQueue> queue);
    ~CDialogWindow();
    CDialogWindow(const CDialogWindow&) = delete;
    CDialogWindow& operator=(const CDialogWindow&) = delete;

    // State, for hosts, on the window's thread.
    const vkt3::DialogLayout& Layout() const { return layout; }
    int LayoutId() const { return layout.id; }
    const std::string& Title() const { return title; }
    HICON Icon(bool big) const { return big ? bigIcon : smallIcon; }
    bool IsIconic() const { return iconic; }
    bool IsShown() const { return shown; }
    const std::vector<MenuItem>& SystemMenu() const { return menuItems; }
    bool HasSystemMenu() const;
    const std::vector<ControlState>& Controls() const { return controls; }
    const ControlState* FindControl(int id) const;
    CRect ClientRect() const { return CRect(0, 0, clientWidth, clientHeight); }
    std::thread::id WindowThread() const;

    // Input as a user gives it, from any thread; carried out later on the window's thread.
    // False when the window no longer takes requests. Input is ignored while the window is
    // not shown yet, while a message box or another dialog is modal over it, and (clicks,
    // Enter) when the control is disabled or hidden.
    bool PostClick(int controlId);
    bool PostEnter();   // the default button
    bool PostEscape();  // IDCANCEL
    // Any message, as the system would send it; `result` gets the handler's answer on the
    // window's thread.
    bool PostWindowMessage(UINT message, WPARAM wParam, LPARAM lParam,
                           std::function<void(LRESULT)> result = {});
    // The client area's size in pixels; the host sets it from how it draws the window.
    bool PostClientSize(int width, int height);
    // Any work of the host's own on the window's thread, also while a box is open.
    bool PostTask(std::function<void()> task);

    // True while other threads' requests are still carried out.
    bool IsServing() const;

  private:
    friend class ::CWnd;
    friend class ::CDialog;
    friend class ::CMenu;
    friend class ::CPaintDC;
    friend int ShowBoxOnWindow(CDialogWindow* window, bool owned, LPCSTR text, LPCSTR caption,
                               UINT style);

    // Runs `work` on the window's thread and waits for it: true when it ran. On the window's
    // thread it runs at once as long as the window exists.
    bool Run(const std::function<void()>& work);
    bool PostInput(std::function<void()> work);
    bool TakesInput() const { return shown && !destroyed && modalDepth == 0; }
    void Changed(WindowChange change, int controlId = 0);
    ControlState* MutableControl(int id);
    void RevertSystemMenu();
    LRESULT Command(int controlId);

    const vkt3::DialogLayout& layout;
    CDialog& dialog;
    CHost& host;
    const std::shared_ptr<CUiQueue> queue;
    const int token;

    std::string title;
    HICON bigIcon = nullptr;
    HICON smallIcon = nullptr;
    bool iconic = false;
    bool shown = false;
    bool ended = false;
    bool destroyed = false;
    INT_PTR result = IDCANCEL;
    int modalDepth = 0;
    int clientWidth;
    int clientHeight;
    std::vector<ControlState> controls;
    std::vector<MenuItem> menuItems;
    std::unique_ptr<CMenu> systemMenu;
};

// The window of the innermost dialog that is running, on any thread; null when none is.
std::shared_ptr<CDialogWindow> ActiveWindow();
// Kept by the dialog's modal run.
void RegisterLiveWindow(const std::shared_ptr<CDialogWindow>& window);
void UnregisterLiveWindow(const CDialogWindow* window);

}  // namespace vkt3
