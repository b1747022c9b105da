// The updater window on the headless host, talking over the virtual bus to an emulated device:
// the fixture of the end-to-end tests. The window runs on a thread of its own; the test drives
// it through the host and reads what it showed, what the device received and the device's
// flash.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/rv3_updator_app.h"
#include "app/rv3_updator_dlg.h"
#include "emulator/bus_device.h"
#include "emulator/emulated_device.h"
#include "hosts/headless/headless_host.h"
#include "resources/resource_ids.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_seams.h"
#include "tools/session/updater_session.h"

namespace vkt3 {

using namespace std::chrono_literals;

// A time scale for a test that would like `preferred`: stretched under ThreadSanitizer (whose
// threads run several times slower) and by the factor in VKT3_TEST_TIME_STRETCH when set (for a
// loaded machine), so that the device's normal replies keep within their time-outs while the
// time-out paths still take milliseconds.
double TestTimeScale(double preferred);

// A loaded machine can keep a thread from running for tens of milliseconds, and longer when it
// runs several times as many threads as it has cores; every wait is counted in real time. At
// this scale every normal reply keeps well within its wait (a block's 1 s becomes 100 ms, a
// command's 30 s become 3 s): the factor for tests whose outcome needs that. A run that waits
// out no time-out pays for it only in its pauses. Tests that count every message of a clean run
// (no block sent twice) run at the shipped time-outs, 1.0.
inline constexpr double kRoomyTimeScale = 0.1;

// For states that the host does not record, such as the device's log, tests wait with the
// session's PollUntil(condition, timeout), which looks every millisecond.

struct HarnessOptions {
    DeviceOptions device;
    bool plugDevice = true;  // attach the emulated device to the bus
    // Program time runs this much faster: the shipped time-outs stay, tests wait less.
    double timeScale = 0.02;
    // The instance slot whose port names the plugged device carries.
    int deviceSlot = 1;
    // Where the application's slot names live; empty: a private folder made on first use.
    std::string slotFolder;
};

class CUpdaterHarness {
  public:
    explicit CUpdaterHarness(HarnessOptions options = {});
    ~CUpdaterHarness();  // closes the window if it is open and waits for everything to end

    // Starts the window and waits until it is shown (the start-up box answered by the script).
    void Open();
    // Closes the window with the close box and waits until its thread has ended; false when
    // that took longer than `timeout`.
    bool Close(std::chrono::milliseconds timeout = 10s);
    bool IsOpen() const { return windowThread.joinable() || (session && session->Started()); }

    // Clicks a button and waits until the window has handled the click.
    void Click(int controlId);
    // Waits until no run is under way (busy cleared) and the last worker has ended.
    bool WaitForRunEnd(std::chrono::milliseconds timeout = 60s);
    bool WaitForStatus(const std::string& text, std::chrono::milliseconds timeout = 60s);

    // Message boxes shown so far (opened), in order.
    std::vector<HeadlessEvent> Boxes() const;
    // Texts of the updater window's control, in the order it was given them.
    std::vector<std::string> History(int controlId) const;

    // Events of the updater window's control, from event number `since` on (an EventCount()
    // taken earlier): texts, enabling, progress range and position, in order.
    std::vector<HeadlessEvent> ControlEvents(int controlId, std::size_t since = 0) const;
    // Message boxes opened from event number `since` on.
    std::vector<HeadlessEvent> BoxesSince(std::size_t since) const;

    // From now on counts control changes and message boxes that still happen once the window
    // has cancelled its run (it is closing).
    void WatchForChangesAfterCancel();
    int ChangesAfterCancel() const { return changesAfterCancel.load(); }
    // While watching: whether the worker, and the receive thread, still ran when the window
    // was destroyed, that is once its close hook (OnDestroy) had returned.
    bool WorkerRunningAtDestroy() const { return workerRunningAtDestroy.load(); }
    bool ReceiveThreadRunningAtDestroy() const { return receiveThreadRunningAtDestroy.load(); }
    // While watching: the window has been destroyed, and the two above are recorded.
    bool WindowDestroyed() const { return windowGone.load(); }
    // Closes the window while a message box keeps it from taking input, as the system does
    // with a window whose owned box is open: the modal run ends and the box goes with its
    // window. False when the window's thread had not ended within `timeout`.
    bool CloseUnderOpenBox(std::chrono::milliseconds timeout = 10s);

    // The updater application itself on the window's thread: InitInstance claims a slot (named
    // in SlotFolder()) and runs the window. StartApplication returns at once;
    // WaitForApplicationWindow waits until the window is shown (true, `dialog` set) or the
    // application has ended without one (false). OpenApplication does both. The slot is let go
    // when the window has ended (Close, WaitForWindowEnd), as when a copy's process ends.
    void StartApplication();
    bool WaitForApplicationWindow(std::chrono::milliseconds timeout = 10s);
    bool OpenApplication(std::chrono::milliseconds timeout = 10s);
    // What RunApplication returned; -1 while the application runs.
    int ApplicationExitCode() const { return session ? session->ExitCode() : -1; }
    // The record of the window's latest run; for the application, also once its window has
    // gone (the session keeps it).
    std::optional<RunRecord> LastRun() const;
    // The folder of the slot names, named in XDG_RUNTIME_DIR from the first call on, so that
    // processes started afterwards share it.
    const std::string& SlotFolder();
    // Waits until the window's thread has ended, however the window was told to close; false
    // when the window was still there after `timeout` (the thread is joined all the same).
    bool WaitForWindowEnd(std::chrono::milliseconds timeout = 10s);

    // Messages the device received of one kind, in order.
    std::vector<std::vector<std::uint8_t>> Received(MessageKind kind) const;
    // The flash address that each WriteBlock, EraseRegion or ReadMemory the device received
    // names, in order. With `onceInARow`, a request that came again right after itself (sent
    // again once its wait ran out, or read again) is taken once: what the protocol fixes,
    // however many resends the machine's load has cost.
    std::vector<std::uint32_t> Addresses(MessageKind kind, bool onceInARow = false) const;
    // True when flash holds image 143 in MAIN and every other byte as it started.
    bool FlashHoldsNewMainOnly() const;
    // True when every byte outside the main firmware region is as it started: the boot and
    // updater regions that let the device recover are intact.
    bool FlashOutsideMainUnchanged() const;

    CHeadlessHost host;
    CEmulatedDevice device;
    std::unique_ptr<CBusDevice> plugged;
    CRv3UpdatorDlg* dialog = nullptr;     // valid while the window is open
    // The task queue of the window's thread (set by Open): every trip that another thread
    // makes to the window goes through it, and its wake handler sees each one.
    std::shared_ptr<CUiQueue> windowQueue;
    std::unique_ptr<CRv3UpdatorApp> app;  // the application of StartApplication

  private:
    std::vector<std::uint8_t> startFlash;
    std::thread windowThread;
    std::atomic<int> changesAfterCancel{0};
    std::atomic<bool> windowGone{false};  // set by the observer
    std::atomic<bool> workerRunningAtDestroy{false};
    std::atomic<bool> receiveThreadRunningAtDestroy{false};
    std::string slotFolder;
    bool ownSlotFolder = false;
    std::optional<CScopedEnv> slotEnv;  // XDG_RUNTIME_DIR naming slotFolder
    // The application of StartApplication, on a thread of its own.
    std::unique_ptr<CUpdaterSession> session;
    // Joins the window's thread, and lets go of the application's slot as when a copy's
    // process ends.
    void JoinWindowThread();
};

}  // namespace vkt3
