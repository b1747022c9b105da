/*
 * Runs the updater application, either on the calling thread (Run) or on a worker thread (Start),
 * and lets a driver watch and steer it. The session's CForwardingHost passes every callback to the
 * given host. For the window with the updater layout, it also records the window, its control
 * states, a shown flag and the dialog pointer, all under `lock`. Drivers wait by polling through
 * PollUntil with the options' interval and stop test, then act through Click or Command. Finish
 * joins the worker, drops the plugged CBusDevice and closes the instance slot handle. The
 * destructor closes a still-running worker first.
 */
#include "tools/session/updater_session.h"

#include "app/rv3_updator_app.h"
#include "app/rv3_updator_dlg.h"
#include "emulator/bus_device.h"
#include "emulator/emulated_device.h"
#include "platform/instance_slots.h"
#include "resources/layouts.h"
#include "resources/resource_ids.h"

namespace vkt3 {
namespace {

// Clicks on "Exit" are this many looks apart.
constexpr int kLooksPerClose = 10;

}  // namespace

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval, const std::function<bool()>& stop) {
    // With kWaitForever there is no deadline, and the default time_point is never read.
    const bool limited = timeout != kWaitForever;
    const auto deadline = limited ? std::chrono::steady_clock::now() + timeout
                                  : std::chrono::steady_clock::time_point{};
    // done is tested before any sleep, so a condition that already holds returns true at once.
    // stop is tested before the deadline, and either one returns false. A wait can overshoot the
    // timeout by up to one interval.
    while (!done()) {
        if (stop && stop()) return false;
        if (limited && std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

CUpdaterSession::CUpdaterSession(CRv3UpdatorApp& givenApp, CHost& givenHost,
                                 SessionOptions givenOptions)
    : app(givenApp), host(*this, givenHost), options(std::move(givenOptions)) {}

CUpdaterSession::~CUpdaterSession() {
    // While a worker is still running, Close clicks Exit until the application ends, so that the
    // join in Finish can return.
    if (thread.joinable()) Close();
    Finish();
}

int CUpdaterSession::Run() {
    exitCode = RunApplication(app, host);
    // After a blocking run no thread is joinable, so Finish only drops the device and releases the
    // slot.
    ended = true;
    Finish();
    return exitCode;
}

void CUpdaterSession::Start() {
    thread = std::thread([this] {
        exitCode = RunApplication(app, host);
        ended = true;
    });
}

void CUpdaterSession::Finish() {
    if (thread.joinable()) thread.join();
    std::unique_ptr<CBusDevice> unplugged;
    {
        std::lock_guard<std::mutex> guard(lock);
        // The device is moved out under the lock and destroyed after it is released, so its
        // destructor runs without holding `lock` and UnplugDevice cannot reach it midway.
        unplugged = std::move(plugged);
    }
    unplugged.reset();
    // The slot is the program's until it ends, which is now: let it go explicitly rather than
    // leave the handle to the system.
    if (app.instanceMutex != nullptr) {
        CloseHandle(app.instanceMutex);
        // Cleared so that a second Finish, as from the destructor after Run, does not close the
        // handle again.
        app.instanceMutex = nullptr;
    }
}

void CUpdaterSession::UnplugDevice() {
    std::lock_guard<std::mutex> guard(lock);
    // Does nothing before the updater window has plugged a device, or after Finish has taken it.
    if (plugged != nullptr) plugged->Unplug();
}

bool CUpdaterSession::WaitUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds timeout) const {
    return PollUntil(done, timeout, options.pollInterval, options.stopRequested);
}

bool CUpdaterSession::WaitForWindow(std::chrono::milliseconds timeout) {
    // The wait's own result is ignored and the state is checked afterwards. A timeout, or an
    // application that ends without a window, gives false.
    WaitUntil([this] { return WindowShown() || ApplicationEnded(); }, timeout);
    return WindowShown() && Dialog() != nullptr;
}

bool CUpdaterSession::WaitForRunEnd(std::chrono::milliseconds timeout) const {
    // Also true when there is no dialog, since RunUnderWay is false then.
    return WaitUntil([this] { return !RunUnderWay(); }, timeout);
}

bool CUpdaterSession::WaitIdle(std::chrono::milliseconds timeout) {
    const std::shared_ptr<CDialogWindow> currentWindow = Window();
    if (currentWindow == nullptr) return false;
    // The flag is shared, so the posted task can still set it if it runs after this call has timed
    // out.
    auto reached = std::make_shared<std::atomic<bool>>(false);
    if (!currentWindow->PostTask([reached] { *reached = true; })) return false;
    // Gives up early if the window stops serving. The result is true only if the posted task
    // actually ran.
    return WaitUntil([&] { return reached->load() || !currentWindow->IsServing(); }, timeout) &&
           reached->load();
}

bool CUpdaterSession::Click(int controlId) {
    const std::shared_ptr<CDialogWindow> currentWindow = Window();
    // Asynchronous: true means the click was posted, not that it was handled.
    return currentWindow != nullptr && currentWindow->PostClick(controlId);
}

bool CUpdaterSession::Command(UINT commandId) {
    CRv3UpdatorDlg* currentDialog = Dialog();
    // False when no dialog is recorded or it no longer serves. Otherwise the command is sent from
    // the calling thread.
    if (currentDialog == nullptr || !currentDialog->IsServing()) return false;
    currentDialog->SendMessage(WM_COMMAND, commandId, 0);
    return true;
}

void CUpdaterSession::Close() {
    while (!ApplicationEnded()) {
        // Click fails while no window is up, so it is repeated every kLooksPerClose poll intervals
        // with no limit on tries. The loop ends only when the application does.
        Click(kExitId);
        for (int i = 0; i < kLooksPerClose && !ApplicationEnded(); ++i) {
            std::this_thread::sleep_for(options.pollInterval);
        }
    }
}

bool CUpdaterSession::WindowShown() const {
    std::lock_guard<std::mutex> guard(lock);
    return shown;
}

bool CUpdaterSession::RunUnderWay() const {
    const CRv3UpdatorDlg* currentWindow = Dialog();
    return currentWindow != nullptr && currentWindow->RunUnderWay();
}

std::optional<ControlState> CUpdaterSession::Control(int controlId) const {
    std::lock_guard<std::mutex> guard(lock);
    for (const ControlState& control : controls) {
        // Returns a copy from the latest snapshot, which each window change refreshes. nullopt for
        // an unknown id or before the window exists.
        if (control.id == controlId) return control;
    }
    return std::nullopt;
}

std::optional<RunRecord> CUpdaterSession::LastRun() const {
    const CRv3UpdatorDlg* currentWindow = Dialog();
    // While a dialog is recorded its live record is used. After it is destroyed, closedRun holds
    // the record saved in OnUpdaterWindowDestroyed.
    if (currentWindow != nullptr) return currentWindow->core.LastRun();
    std::lock_guard<std::mutex> guard(lock);
    return closedRun;
}

std::shared_ptr<CDialogWindow> CUpdaterSession::Window() const {
    std::lock_guard<std::mutex> guard(lock);
    return window;
}

bool CUpdaterSession::IsUpdaterWindow(const CDialogWindow& givenWindow) const {
    std::lock_guard<std::mutex> guard(lock);
    // Pointer identity: false for any other window and after the updater window is destroyed.
    return window.get() == &givenWindow;
}

// On the window's thread, once the application holds its slot and before the window looks for
// the device.
void CUpdaterSession::OnUpdaterWindowCreated(CDialogWindow& givenWindow) {
    if (options.device != nullptr) {
        // The device carries the port names of the slot the application claimed.
        auto device = std::make_unique<CBusDevice>(*options.device, app.instanceNumber);
        // The device is built before the lock is taken and only stored under it.
        std::lock_guard<std::mutex> guard(lock);
        plugged = std::move(device);
    }
    // dynamic_cast gives null when the main window is not the updater dialog, and the callback is
    // then skipped.
    auto* currentDialog = dynamic_cast<CRv3UpdatorDlg*>(app.m_pMainWnd);
    if (currentDialog != nullptr && options.onUpdaterWindow)
        options.onUpdaterWindow(*currentDialog);
    {
        std::lock_guard<std::mutex> guard(lock);
        // shared_from_this needs the window to be owned by a shared_ptr.
        window = givenWindow.shared_from_this();
        controls = givenWindow.Controls();
    }
    // The dialog is stored last, after the window and controls are recorded.
    dialog = currentDialog;
}

void CUpdaterSession::OnUpdaterWindowChanged(const CDialogWindow& givenWindow, bool givenShown) {
    std::lock_guard<std::mutex> guard(lock);
    controls = givenWindow.Controls();
    // shown is only ever latched to true here. A change reported with false never clears it; only
    // destruction resets it.
    if (givenShown) shown = true;
}

// The window's close hook has ended its run: the record is kept before the window goes.
void CUpdaterSession::OnUpdaterWindowDestroyed() {
    if (const CRv3UpdatorDlg* closing = dialog.load()) {
        // The record is copied before the dialog is cleared and the window released.
        const RunRecord last = closing->core.LastRun();
        std::lock_guard<std::mutex> guard(lock);
        closedRun = last;
    }
    dialog = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    window.reset();
    // Reset so that a later updater window must be shown again before WaitForWindow succeeds.
    shown = false;
}

void CUpdaterSession::CForwardingHost::OnWindowCreated(CDialogWindow& window) {
    // The given host is called first, then the session. Only windows with the updater layout are
    // tracked.
    host.OnWindowCreated(window);
    if (window.LayoutId() == kUpdaterLayoutId) session.OnUpdaterWindowCreated(window);
}

void CUpdaterSession::CForwardingHost::OnWindowShown(CDialogWindow& window) {
    host.OnWindowShown(window);
    if (session.IsUpdaterWindow(window)) session.OnUpdaterWindowChanged(window, true);
}

void CUpdaterSession::CForwardingHost::OnWindowChanged(CDialogWindow& window, WindowChange change,
                                                       int controlId) {
    host.OnWindowChanged(window, change, controlId);
    if (session.IsUpdaterWindow(window)) session.OnUpdaterWindowChanged(window, false);
}

void CUpdaterSession::CForwardingHost::OnWindowDestroyed(CDialogWindow& window) {
    host.OnWindowDestroyed(window);
    if (session.IsUpdaterWindow(window)) session.OnUpdaterWindowDestroyed();
}

void CUpdaterSession::CForwardingHost::OnPaint(CDialogWindow& window,
                                               const PaintOperation& operation) {
    // The remaining callbacks pass through unchanged.
    host.OnPaint(window, operation);
}

void CUpdaterSession::CForwardingHost::OnDefaultMessage(CDialogWindow& window, UINT message,
                                                        WPARAM wParam, LPARAM lParam) {
    host.OnDefaultMessage(window, message, wParam, lParam);
}

int CUpdaterSession::CForwardingHost::ShowMessageBox(CDialogWindow* window,
                                                     const MessageBoxRequest& request) {
    return host.ShowMessageBox(window, request);
}

void CUpdaterSession::CForwardingHost::RunModalLoop(CUiQueue& queue,
                                                    const std::function<bool()>& done) {
    host.RunModalLoop(queue, done);
}

}  // namespace vkt3
