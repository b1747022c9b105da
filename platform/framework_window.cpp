/*
 * Keeps one dialog's window state, built from its layout: title, client size in pixels, control
 * states, system menu and icons. Reads and changes go through Run, which acts directly on the
 * window's own thread and otherwise Calls through the queue under the window's token. Input from
 * the host is posted as tasks and checked when run. A process-wide list of live windows, newest
 * last, answers ActiveWindow.
 */
#include "platform/framework_window.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/framework_dialog.h"
#include "platform/framework_host.h"
#include "platform/framework_queue.h"

namespace vkt3 {

namespace {

// The windows that are running, innermost last.
std::mutex liveMutex;
// Weak pointers keep the list from holding a window alive; expired entries are skipped by
// ActiveWindow and pruned by UnregisterLiveWindow.
std::vector<std::weak_ptr<CDialogWindow>> liveWindows;

// Dialog units to pixels for the dialog font at 96 dots per inch (6 by 12 pixels per
// character, 4 by 8 units per character), rounded.
int HorizontalPixels(int units) {
    // Adding half the divisor rounds to nearest: 100 units give 602/4 = 150 pixels, and 7 units
    // give 44/4 = 11 for 10.5.
    return (units * 6 + 2) / 4;
}
int VerticalPixels(int units) {
    // For example 10 units give 124/8 = 15 pixels.
    return (units * 12 + 4) / 8;
}

std::vector<MenuItem> DefaultSystemMenu() {
    return {{MF_STRING, SC_MOVE, "&Move"}, {MF_STRING, SC_CLOSE, "&Close\tAlt+F4"}};
}

}  // namespace

CDialogWindow::CDialogWindow(const vkt3::DialogLayout& layout, CDialog& dialog, CHost& host,
                             std::shared_ptr<CUiQueue> queue)
    : layout_(layout),
      dialog_(dialog),
      host_(host),
      queue_(std::move(queue)),
      token_(queue_->Register()),
      title_(layout.caption),
      clientWidth_(HorizontalPixels(layout.width)),
      clientHeight_(VerticalPixels(layout.height)) {
    for (const vkt3::ControlLayout& control : layout.controls) {
        ControlState state;
        state.id = control.id;
        state.kind = control.kind;
        state.style = control.style;
        state.imageId = control.imageId;
        state.text = control.text;
        // Visibility comes from the layout's style bit; enabled keeps ControlState's default.
        state.visible = (control.style & vkt3::style::kVisible) != 0;
        controls_.push_back(std::move(state));
    }
    if (HasSystemMenu()) menuItems_ = DefaultSystemMenu();
}

CDialogWindow::~CDialogWindow() {
    // Stops the token so queued tasks capturing this window are dropped, not run on a dead object,
    // and any waiting Call is released.
    queue_->StopServing(token_);
}

bool CDialogWindow::HasSystemMenu() const {
    return (layout_.style & vkt3::style::kSysMenu) != 0;
}

const ControlState* CDialogWindow::FindControl(int id) const {
    // The no-control id never matches, even if a layout entry carries it.
    if (id == vkt3::kNoControlId) return nullptr;
    for (const ControlState& control : controls_) {
        if (control.id == id) return &control;
    }
    return nullptr;
}

ControlState* CDialogWindow::MutableControl(int id) {
    // The const_cast is sound because this method is non-const, so the state was never const.
    return const_cast<ControlState*>(FindControl(id));
}

std::thread::id CDialogWindow::WindowThread() const {
    return queue_->QueueThread();
}

bool CDialogWindow::IsServing() const {
    return queue_->IsServing(token_);
}

bool CDialogWindow::Run(const std::function<void()>& work) {
    // On the queue's own thread work runs inline, since a Call there would wait on itself; once
    // destroyed it returns false without running. Elsewhere Call blocks until done and returns
    // false for a stopped token.
    if (queue_->IsQueueThread()) {
        if (destroyed_) return false;
        work();
        return true;
    }
    return queue_->Call(token_, work);
}

bool CDialogWindow::PostInput(std::function<void()> work) {
    return queue_->Post(token_, [this, work = std::move(work)] {
        // Whether the window takes input is checked when the task runs, not when it was posted.
        if (TakesInput()) work();
    });
}

void CDialogWindow::Changed(WindowChange change, int controlId) {
    host_.OnWindowChanged(*this, change, controlId);
}

LRESULT CDialogWindow::Command(int controlId) {
    return dialog_.WindowProc(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(controlId), BN_CLICKED), 0);
}

bool CDialogWindow::PostClick(int controlId) {
    return PostInput([this, controlId] {
        const ControlState* control = FindControl(controlId);
        if (control == nullptr || control->kind != vkt3::ControlKind::kButton) return;
        // Only an enabled, visible button may be clicked.
        if (!control->enabled || !control->visible) return;
        Command(controlId);
    });
}

bool CDialogWindow::PostEnter() {
    return PostInput([this] {
        // A disabled default button takes no Enter, as with a click.
        const ControlState* control = FindControl(layout_.defaultButtonId);
        // A missing default button is still commanded; only a disabled one is refused.
        if (control != nullptr && !control->enabled) return;
        Command(layout_.defaultButtonId);
    });
}

bool CDialogWindow::PostEscape() {
    return PostInput([this] { Command(IDCANCEL); });
}

bool CDialogWindow::PostWindowMessage(UINT message, WPARAM wParam, LPARAM lParam,
                                      std::function<void(LRESULT)> result) {
    return PostInput([this, message, wParam, lParam, result = std::move(result)] {
        const LRESULT answer = dialog_.WindowProc(message, wParam, lParam);
        if (result) result(answer);
    });
}

bool CDialogWindow::PostClientSize(int width, int height) {
    // The size is the host's business, so it is taken also while a box is open.
    return queue_->Post(token_, [this, width, height] {
        // Negative sizes from the host are clamped to zero.
        clientWidth_ = std::max(width, 0);
        clientHeight_ = std::max(height, 0);
    });
}

bool CDialogWindow::PostTask(std::function<void()> task) {
    return queue_->Post(token_, std::move(task));
}

void CDialogWindow::RevertSystemMenu() {
    if (HasSystemMenu()) menuItems_ = DefaultSystemMenu();
}

void RegisterLiveWindow(const std::shared_ptr<CDialogWindow>& window) {
    std::lock_guard<std::mutex> lock(liveMutex);
    liveWindows.push_back(window);
}

void UnregisterLiveWindow(const CDialogWindow* window) {
    std::lock_guard<std::mutex> lock(liveMutex);
    // Removes this window and every expired entry in one pass.
    liveWindows.erase(std::remove_if(liveWindows.begin(), liveWindows.end(),
                                     [window](const auto& live) {
                                         const auto locked = live.lock();
                                         return !locked || locked.get() == window;
                                     }),
                      liveWindows.end());
}

std::shared_ptr<CDialogWindow> ActiveWindow() {
    std::lock_guard<std::mutex> lock(liveMutex);
    // Searched from the newest entry, so the innermost running window wins.
    for (auto it = liveWindows.rbegin(); it != liveWindows.rend(); ++it) {
        if (auto window = it->lock()) return window;
    }
    return nullptr;
}

}  // namespace vkt3
