/*
 * Builds a dialog's live window state from its layout and ties it to the UI queue. The constructor
 * registers with the queue for a token, and the destructor stops the queue serving that token.
 * Other threads reach the window through Run, which waits for the result, or through the Post*
 * calls, which do not wait. Every input post passes through PostInput, which drops its work unless
 * TakesInput holds when the work runs. A mutex-guarded list of weak pointers tracks running
 * windows, so that ActiveWindow can find the innermost one from any thread.
 */
#include "platform/framework/window.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/framework/dialog.h"
#include "platform/framework/host.h"
#include "platform/framework/queue.h"

namespace vkt3 {

namespace {

// The windows that are running, innermost last.
std::mutex liveMutex;
// Weak pointers keep the list from holding a window alive. Expired entries are skipped and pruned.
std::vector<std::weak_ptr<CDialogWindow>> liveWindows;

// Dialog units to pixels for the dialog font at 96 dots per inch (6 by 12 pixels per
// character, 4 by 8 units per character), rounded.
int HorizontalPixels(int units) {
    // Adding half the divisor rounds to the nearest pixel. For example, 50 units give (300+2)/4 =
    // 75 pixels, and 3 units give (18+2)/4 = 5, so 4.5 rounds up.
    return (units * 6 + 2) / 4;
}
int VerticalPixels(int units) {
    // Rounds the same way. For example, 20 units give (240+4)/8 = 30 pixels.
    return (units * 12 + 4) / 8;
}

std::vector<MenuItem> DefaultSystemMenu() {
    return {{MF_STRING, SC_MOVE, "&Move"}, {MF_STRING, SC_CLOSE, "&Close\tAlt+F4"}};
}

}  // namespace

// `token` is initialised from `queue`, so `queue` must stay declared before it. The layout is held
// by reference and must outlive the window.
CDialogWindow::CDialogWindow(const vkt3::DialogLayout& givenLayout, CDialog& givenDialog,
                             CHost& givenHost, std::shared_ptr<CUiQueue> givenQueue)
    : layout(givenLayout),
      dialog(givenDialog),
      host(givenHost),
      queue(std::move(givenQueue)),
      token(queue->Register()),
      title(givenLayout.caption),
      clientWidth(HorizontalPixels(givenLayout.width)),
      clientHeight(VerticalPixels(givenLayout.height)) {
    for (const vkt3::ControlLayout& control : givenLayout.controls) {
        ControlState state;
        state.id = control.id;
        state.kind = control.kind;
        state.style = control.style;
        state.imageId = control.imageId;
        state.text = control.text;
        // Visibility comes from the kVisible style bit. Every control starts enabled, whatever its
        // style.
        state.visible = (control.style & vkt3::style::kVisible) != 0;
        controls.push_back(std::move(state));
    }
    // Only a layout with kSysMenu gets the Move and Close entries; any other window's menu stays
    // empty.
    if (HasSystemMenu()) menuItems = DefaultSystemMenu();
}

CDialogWindow::~CDialogWindow() {
    queue->StopServing(token);
}

bool CDialogWindow::HasSystemMenu() const {
    return (layout.style & vkt3::style::kSysMenu) != 0;
}

const ControlState* CDialogWindow::FindControl(int id) const {
    // kNoControlId never matches, even if a control carries that id.
    if (id == vkt3::kNoControlId) return nullptr;
    for (const ControlState& control : controls) {
        if (control.id == id) return &control;
    }
    return nullptr;
}

ControlState* CDialogWindow::MutableControl(int id) {
    // Reuses the const search. The window itself is non-const here, so writing through the result
    // is well defined.
    return const_cast<ControlState*>(FindControl(id));
}

std::thread::id CDialogWindow::WindowThread() const {
    return queue->QueueThread();
}

bool CDialogWindow::IsServing() const {
    return queue->IsServing(token);
}

bool CDialogWindow::Run(const std::function<void()>& work) {
    // On the queue's own thread, the work runs directly and is refused only once the window is
    // destroyed. Other threads hand it to queue->Call.
    if (queue->IsQueueThread()) {
        if (destroyed) return false;
        work();
        return true;
    }
    return queue->Call(token, work);
}

bool CDialogWindow::PostInput(std::function<void()> work) {
    return queue->Post(token, [this, work = std::move(work)] {
        // TakesInput is checked when the work runs, not when it is posted. Input queued before the
        // window was shown, or while a box was modal, is therefore dropped.
        if (TakesInput()) work();
    });
}

void CDialogWindow::Changed(WindowChange change, int controlId) {
    host.OnWindowChanged(*this, change, controlId);
}

LRESULT CDialogWindow::Command(int controlId) {
    // A press is delivered as WM_COMMAND with the id in the low word and BN_CLICKED, which is 0,
    // in the high word. For example, id 1 gives wParam 1.
    return dialog.WindowProc(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(controlId), BN_CLICKED), 0);
}

bool CDialogWindow::PostClick(int controlId) {
    return PostInput([this, controlId] {
        const ControlState* control = FindControl(controlId);
        // The control is looked up at run time, so an unknown id, a non-button, or a disabled or
        // hidden control drops the click.
        if (control == nullptr || control->kind != vkt3::ControlKind::kButton) return;
        if (!control->enabled || !control->visible) return;
        Command(controlId);
    });
}

bool CDialogWindow::PostEnter() {
    return PostInput([this] {
        // A disabled default button takes no Enter, as with a click.
        const ControlState* control = FindControl(layout.defaultButtonId);
        // A missing default button still sends its id. Unlike a click, visibility is not checked
        // here.
        if (control != nullptr && !control->enabled) return;
        Command(layout.defaultButtonId);
    });
}

bool CDialogWindow::PostEscape() {
    // Escape needs no control: IDCANCEL is sent whether or not such a button exists.
    return PostInput([this] { Command(IDCANCEL); });
}

bool CDialogWindow::PostWindowMessage(UINT message, WPARAM wParam, LPARAM lParam,
                                      std::function<void(LRESULT)> givenResult) {
    return PostInput([this, message, wParam, lParam, givenResult = std::move(givenResult)] {
        const LRESULT answer = dialog.WindowProc(message, wParam, lParam);
        // The callback runs on the window's thread, and only when the input was taken.
        if (givenResult) givenResult(answer);
    });
}

bool CDialogWindow::PostClientSize(int width, int height) {
    // The size is the host's business, so it is taken also while a box is open.
    return queue->Post(token, [this, width, height] {
        clientWidth = std::max(width, 0);
        clientHeight = std::max(height, 0);
    });
}

bool CDialogWindow::PostTask(std::function<void()> task) {
    // Not filtered by TakesInput either, so host tasks also run while a box is modal.
    return queue->Post(token, std::move(task));
}

void CDialogWindow::RevertSystemMenu() {
    if (HasSystemMenu()) menuItems = DefaultSystemMenu();
}

void RegisterLiveWindow(const std::shared_ptr<CDialogWindow>& window) {
    std::lock_guard<std::mutex> lock(liveMutex);
    // Appended last, so the most recently registered window counts as the innermost.
    liveWindows.push_back(window);
}

void UnregisterLiveWindow(const CDialogWindow* window) {
    std::lock_guard<std::mutex> lock(liveMutex);
    // Removes this window along with any entries that have already expired.
    liveWindows.erase(std::remove_if(liveWindows.begin(), liveWindows.end(),
                                     [window](const auto& live) {
                                         const auto locked = live.lock();
                                         return !locked || locked.get() == window;
                                     }),
                      liveWindows.end());
}

std::shared_ptr<CDialogWindow> ActiveWindow() {
    std::lock_guard<std::mutex> lock(liveMutex);
    // Searches newest first. Expired entries are skipped but stay until the next unregister.
    for (auto it = liveWindows.rbegin(); it != liveWindows.rend(); ++it) {
        if (auto window = it->lock()) return window;
    }
    return nullptr;
}

}  // namespace vkt3
