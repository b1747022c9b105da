// One run of the updater application as the programs and the tests drive it. The application
// starts on a host as it would on a desktop (instance slot, start-up box, device discovery);
// an emulated device, when there is one, is plugged into the virtual bus with the port names
// of the slot the application claimed, as soon as the updater window is created and before it
// looks for the device. The driver presses the window's buttons, waits for a run to end and
// closes the window; once the application has ended, the device is unplugged and the slot let
// go, as when the program's process ends.
//
// The session stands between the application and the host it is given: every call of the
// framework goes on to that host unchanged, and the session keeps its own copy of the updater
// window's state, so it drives any host alike.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/framework/host.h"
#include "platform/framework/window.h"
#include "update/run_record.h"

namespace vkt3 {

class CBusDevice;
class CRv3UpdatorApp;
class CRv3UpdatorDlg;
class CEmulatedDevice;

// A wait without a time limit.
inline constexpr std::chrono::milliseconds kWaitForever = std::chrono::milliseconds::max();

// Looks at `done` every `interval` until it holds (true); false once `timeout` has passed or
// `stop` holds first.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds(1),
               const std::function<bool()>& stop = {});

struct SessionOptions {
    // Plugged into the in-process bus when the updater window is created, for the driver the
    // caller has installed over it (VirtualBusDriver, or the tests' fault transport); null:
    // none (the system's MIDI, or a device that the caller plugs in itself).
    CEmulatedDevice* device = nullptr;
    // Then called on the window's thread, before the window's initialisation.
    std::function<void(CRv3UpdatorDlg& window)> onUpdaterWindow;
    // How often the waits look.
    std::chrono::milliseconds pollInterval{1};
    // Asked while waiting; when it holds, the wait gives up.
    std::function<bool()> stopRequested;
};

class CUpdaterSession {
  public:
    // `app` and `host` outlive the session.
    CUpdaterSession(CRv3UpdatorApp& app, CHost& host, SessionOptions options = {});
    // Closes the window if the application still runs, then Finish.
    ~CUpdaterSession();
    CUpdaterSession(const CUpdaterSession&) = delete;
    CUpdaterSession& operator=(const CUpdaterSession&) = delete;

    // Runs the application on this thread until it has ended, then Finish; returns what the
    // application returned. For hosts whose windows live on the program's main thread.
    int Run();
    // Runs the application on a thread of its own and returns at once.
    void Start();
    // Waits for Start's thread to end, unplugs the device and lets go of the slot.
    void Finish();
    // Start's thread is there until Finish.
    bool Started() const { return thread.joinable(); }

    // Waits until the updater window is shown (true), or the application has ended without
    // one, or the wait gave up (false).
    bool WaitForWindow(std::chrono::milliseconds timeout = kWaitForever);
    // Waits until `done` holds (true) or the wait gives up (false).
    bool WaitUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = kWaitForever) const;
    // Waits until no run of the window is under way; true at once when there is no window.
    bool WaitForRunEnd(std::chrono::milliseconds timeout = kWaitForever) const;
    // Waits until the window has handled everything posted to it before; false when it has
    // gone first or the wait gave up.
    bool WaitIdle(std::chrono::milliseconds timeout);

    // Clicks a button of the updater window as a user would; false when the window takes no
    // requests any more. The click is carried out later on the window's thread.
    bool Click(int controlId);
    // Sends a command that has no control (kVerifyCommandId) to the updater window and returns once
    // the window has handled it; false when there is no window to take it.
    bool Command(UINT commandId);
    // Closes the window as its "Exit" button does. A click is not taken while the window is
    // not shown yet or a box is open over it, so it is repeated until the application has
    // ended.
    void Close();
    // Pulls the emulated device's cable: what is on the wire to or from it is dropped at once,
    // so that a window closed next ends without waiting for it. Nothing when none is plugged.
    void UnplugDevice();

    // The updater window while it exists; null before and after.
    CRv3UpdatorDlg* Dialog() const { return dialog.load(); }
    bool WindowShown() const;
    bool RunUnderWay() const;
    bool ApplicationEnded() const { return ended.load(); }
    // What the application returned; -1 while it runs.
    int ExitCode() const { return exitCode.load(); }

    // A control of the updater window as it is now; none when the window has no such control
    // (or no window is there yet).
    std::optional<ControlState> Control(int controlId) const;
    // How the window's latest run ended, or how far it is; once the window has gone, how its
    // last run ended (cancelled, when the window closed during it). None before the window.
    std::optional<RunRecord> LastRun() const;

  private:
    // The host the application runs on: hands every call on to the session's host and tells
    // the session about the updater window.
    class CForwardingHost : public CHost {
      public:
        CForwardingHost(CUpdaterSession& givenSession, CHost& givenHost)
            : session(givenSession), host(givenHost) {}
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
        CUpdaterSession& session;
        CHost& host;
    };

    bool IsUpdaterWindow(const CDialogWindow& window) const;
    void OnUpdaterWindowCreated(CDialogWindow& window);
    void OnUpdaterWindowChanged(const CDialogWindow& window, bool shown);
    void OnUpdaterWindowDestroyed();
    std::shared_ptr<CDialogWindow> Window() const;

    CRv3UpdatorApp& app;
    CForwardingHost host;
    const SessionOptions options;
    std::unique_ptr<CBusDevice> plugged;
    std::thread thread;
    std::atomic<bool> ended{false};
    std::atomic<int> exitCode{-1};
    std::atomic<CRv3UpdatorDlg*> dialog{nullptr};

    mutable std::mutex lock;
    std::shared_ptr<CDialogWindow> window;  // under lock
    bool shown = false;                     // under lock
    std::vector<ControlState> controls;     // under lock
    std::optional<RunRecord> closedRun;     // under lock: the window's last, once it has gone
};

}  // namespace vkt3
