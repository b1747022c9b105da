#include "tools/session/updater_session.h"

#include "app/rv3_updator_app.h"
#include "app/rv3_updator_dlg.h"
#include "emulator/bus_device.h"
#include "emulator/emulated_device.h"
#include "platform/instance_slots.h"
#include "resources/layouts.h"

namespace vkt3 {
namespace {

// The "Exit" button of the updater window.
constexpr int kExitId = 2;
// Clicks on "Exit" are this many looks apart.
constexpr int kLooksPerClose = 10;

}  // namespace

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval, const std::function<bool()>& stop) {
    const bool limited = timeout != kWaitForever;
    const auto deadline =
        limited ? std::chrono::steady_clock::now() + timeout : std::chrono::steady_clock::time_point{};
    while (!done()) {
        if (stop && stop()) return false;
        if (limited && std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

CUpdaterSession::CUpdaterSession(CRv3UpdatorApp& app, CHost& host, SessionOptions options)
    : app_(app), host_(*this, host), options_(std::move(options)) {}

CUpdaterSession::~CUpdaterSession() {
    if (thread_.joinable()) Close();
    Finish();
}

int CUpdaterSession::Run() {
    exitCode_ = RunApplication(app_, host_);
    ended_ = true;
    Finish();
    return exitCode_;
}

void CUpdaterSession::Start() {
    thread_ = std::thread([this] {
        exitCode_ = RunApplication(app_, host_);
        ended_ = true;
    });
}

void CUpdaterSession::Finish() {
    if (thread_.joinable()) thread_.join();
    plugged_.reset();
    // The slot is the program's until it ends, which is now: let it go explicitly rather than
    // leave the handle to the system.
    if (app_.instanceMutex != nullptr) {
        CloseHandle(app_.instanceMutex);
        app_.instanceMutex = nullptr;
    }
}

bool CUpdaterSession::WaitUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds timeout) const {
    return PollUntil(done, timeout, options_.pollInterval, options_.stopRequested);
}

bool CUpdaterSession::WaitForWindow(std::chrono::milliseconds timeout) {
    WaitUntil([this] { return WindowShown() || ApplicationEnded(); }, timeout);
    return WindowShown() && Dialog() != nullptr;
}

bool CUpdaterSession::WaitForRunEnd(std::chrono::milliseconds timeout) const {
    return WaitUntil([this] { return !RunUnderWay(); }, timeout);
}

bool CUpdaterSession::WaitIdle(std::chrono::milliseconds timeout) {
    const std::shared_ptr<CDialogWindow> window = Window();
    if (window == nullptr) return false;
    auto reached = std::make_shared<std::atomic<bool>>(false);
    if (!window->PostTask([reached] { *reached = true; })) return false;
    return WaitUntil([&] { return reached->load() || !window->IsServing(); }, timeout) &&
           reached->load();
}

bool CUpdaterSession::Click(int controlId) {
    const std::shared_ptr<CDialogWindow> window = Window();
    return window != nullptr && window->PostClick(controlId);
}

void CUpdaterSession::Close() {
    while (!ApplicationEnded()) {
        Click(kExitId);
        for (int i = 0; i < kLooksPerClose && !ApplicationEnded(); ++i) {
            std::this_thread::sleep_for(options_.pollInterval);
        }
    }
}

bool CUpdaterSession::WindowShown() const {
    std::lock_guard<std::mutex> guard(lock_);
    return shown_;
}

bool CUpdaterSession::RunUnderWay() const {
    const CRv3UpdatorDlg* window = Dialog();
    return window != nullptr && window->RunUnderWay();
}

std::optional<ControlState> CUpdaterSession::Control(int controlId) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const ControlState& control : controls_) {
        if (control.id == controlId) return control;
    }
    return std::nullopt;
}

std::shared_ptr<CDialogWindow> CUpdaterSession::Window() const {
    std::lock_guard<std::mutex> guard(lock_);
    return window_;
}

bool CUpdaterSession::IsUpdaterWindow(const CDialogWindow& window) const {
    std::lock_guard<std::mutex> guard(lock_);
    return window_.get() == &window;
}

// On the window's thread, once the application holds its slot and before the window looks for
// the device.
void CUpdaterSession::OnUpdaterWindowCreated(CDialogWindow& window) {
    if (options_.device != nullptr) {
        // The device carries the port names of the slot the application claimed.
        plugged_ = std::make_unique<CBusDevice>(*options_.device, app_.instanceNumber);
    }
    auto* dialog = dynamic_cast<CRv3UpdatorDlg*>(app_.m_pMainWnd);
    if (dialog != nullptr && options_.onUpdaterWindow) options_.onUpdaterWindow(*dialog);
    {
        std::lock_guard<std::mutex> guard(lock_);
        window_ = window.shared_from_this();
        controls_ = window.Controls();
    }
    dialog_ = dialog;
}

void CUpdaterSession::OnUpdaterWindowChanged(const CDialogWindow& window, bool shown) {
    std::lock_guard<std::mutex> guard(lock_);
    controls_ = window.Controls();
    if (shown) shown_ = true;
}

void CUpdaterSession::OnUpdaterWindowDestroyed() {
    dialog_ = nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    window_.reset();
    shown_ = false;
}

void CUpdaterSession::CForwardingHost::OnWindowCreated(CDialogWindow& window) {
    host_.OnWindowCreated(window);
    if (window.LayoutId() == kUpdaterLayoutId) session_.OnUpdaterWindowCreated(window);
}

void CUpdaterSession::CForwardingHost::OnWindowShown(CDialogWindow& window) {
    host_.OnWindowShown(window);
    if (session_.IsUpdaterWindow(window)) session_.OnUpdaterWindowChanged(window, true);
}

void CUpdaterSession::CForwardingHost::OnWindowChanged(CDialogWindow& window, WindowChange change,
                                                       int controlId) {
    host_.OnWindowChanged(window, change, controlId);
    if (session_.IsUpdaterWindow(window)) session_.OnUpdaterWindowChanged(window, false);
}

void CUpdaterSession::CForwardingHost::OnWindowDestroyed(CDialogWindow& window) {
    host_.OnWindowDestroyed(window);
    if (session_.IsUpdaterWindow(window)) session_.OnUpdaterWindowDestroyed();
}

void CUpdaterSession::CForwardingHost::OnPaint(CDialogWindow& window,
                                               const PaintOperation& operation) {
    host_.OnPaint(window, operation);
}

void CUpdaterSession::CForwardingHost::OnDefaultMessage(CDialogWindow& window, UINT message,
                                                        WPARAM wParam, LPARAM lParam) {
    host_.OnDefaultMessage(window, message, wParam, lParam);
}

int CUpdaterSession::CForwardingHost::ShowMessageBox(CDialogWindow* window,
                                                     const MessageBoxRequest& request) {
    return host_.ShowMessageBox(window, request);
}

void CUpdaterSession::CForwardingHost::RunModalLoop(CUiQueue& queue,
                                                    const std::function<bool()>& done) {
    host_.RunModalLoop(queue, done);
}

}  // namespace vkt3
