/*
 * Drives the updater window on the headless host for end-to-end tests, either as a bare dialog on
 * a thread the harness starts (Open) or as the whole application through a session
 * (StartApplication). The constructor resets the fault hooks, the protocol state, the time scale
 * and any pending thread-start failures, then makes the headless host current. The destructor
 * closes an open window and undoes those settings. Close, WaitForWindowEnd and CloseUnderOpenBox
 * all end in JoinWindowThread, which also finishes the session. Readers compare the host's event
 * record, the device's message log and its flash with the snapshot taken at construction.
 */
#include "tests/support/updater_harness.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "platform/sync.h"
#include "platform/time_scale.h"
#include "platform/midi/faults/faults.h"
#include "platform/midi/virtual/transport.h"
#include "protocol/device_link.h"
#include "protocol/messages.h"
#include "protocol/septets.h"
#include "resources/layouts.h"
#include "resources/resource_ids.h"
#include "update/firmware_image.h"

#if defined(__SANITIZE_THREAD__)
#define VKT3_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VKT3_UNDER_TSAN 1
#endif
#endif

namespace vkt3 {

// The stretch starts at 4 under ThreadSanitizer and 1 otherwise. A positive, finite
// VKT3_TEST_TIME_STRETCH replaces it rather than multiplying it. For example, preferred 0.02 with
// the variable at "3" gives 0.06. Values such as "abc", "0" or "-1" fail the check, so the default
// stays.
double TestTimeScale(double preferred) {
#if defined(VKT3_UNDER_TSAN)
    double stretch = 4.0;
#else
    double stretch = 1.0;
#endif
    if (const char* text = std::getenv("VKT3_TEST_TIME_STRETCH")) {
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        if (end != text && std::isfinite(value) && value > 0.0) {
            stretch = value;
        }
    }
    return preferred * stretch;
}

CUpdaterHarness::CUpdaterHarness(HarnessOptions options) : device(options.device) {
    // Reset before anything else runs, so that no fault hook or protocol state from an earlier
    // test in the same process reaches this one.
    MidiFaults().ResetForTest();
    ResetProtocolStateForTest();
    {
        std::lock_guard<std::mutex> guard(readLock);
        readLength = 0;
    }
    SetTimeScaleForTest(options.timeScale);
    FailNextThreadStartsForTest(0);  // none left over from an earlier test
    SetCurrentHost(&host);
    // Whole-flash snapshot taken before any traffic; FlashHoldsNewMainOnly and
    // FlashOutsideMainUnchanged both compare against it.
    startFlash = device.ReadFlash(0, kFlashSize);
    if (options.plugDevice) {
        plugged = std::make_unique<CBusDevice>(device, options.deviceSlot);
    }
    slotFolder = options.slotFolder;
}

CUpdaterHarness::~CUpdaterHarness() {
    // The window is closed first, so that no window thread still uses the session, the app or the
    // device when they go.
    if (IsOpen()) {
        Close();
    }
    // The session was built from *app, so it is reset before the app.
    session.reset();
    app.reset();
    // Only a folder made by SlotFolder is removed. The environment variable is restored first,
    // then the folder is deleted, with errors ignored.
    if (ownSlotFolder) {
        slotEnv.reset();
        std::error_code ignored;
        std::filesystem::remove_all(slotFolder, ignored);
    }
    plugged.reset();
    MidiFaults().ResetForTest();
    SetCurrentHost(nullptr);
    SetTimeScaleForTest(1.0);
}

void CUpdaterHarness::Open() {
    // `created` is written once on the window thread before DoModal and read only here, so the
    // thread can keep running after Open returns. Open reports no time-out: after 10 s it returns
    // either way.
    std::atomic<CRv3UpdatorDlg*> created{nullptr};
    windowThread = std::thread([this, &created] {
        // The queue that the window's modal run takes up.
        windowQueue = CUiQueue::ForThisThread();
        // The dialog lives on the window thread's stack; `dialog` points into it only while
        // DoModal runs and is cleared once DoModal returns.
        CRv3UpdatorDlg window(nullptr);
        dialog = &window;
        created = &window;
        window.DoModal();
        dialog = nullptr;
    });
    host.WaitUntil([&] { return created.load() != nullptr && host.IsShown(); }, 10s);
}

bool CUpdaterHarness::Close(std::chrono::milliseconds timeout) {
    host.Close();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls every millisecond until the host's layout stack is empty or the deadline passes.
    while (host.TopLayoutId() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    const bool closed = host.TopLayoutId() == 0;
    // The thread is joined even after the deadline, so Close can take longer than `timeout`. The
    // result only says whether the window had gone in time.
    JoinWindowThread();
    return closed;
}

const std::string& CUpdaterHarness::SlotFolder() {
    // A folder passed in the options is kept as given; otherwise one is made once under /tmp and
    // marked as owned, so the destructor removes it.
    if (slotFolder.empty()) {
        char pattern[] = "/tmp/vkt3-harness-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            slotFolder = pattern;
            ownSlotFolder = true;
        }
    }
    // XDG_RUNTIME_DIR is set once and stays set until the destructor.
    if (!slotEnv) slotEnv.emplace("XDG_RUNTIME_DIR", slotFolder);
    return slotFolder;
}

void CUpdaterHarness::StartApplication() {
    // The slot folder and XDG_RUNTIME_DIR must exist before the application claims its slot.
    SlotFolder();
    // The old session goes before `app` is replaced, because it was built from the old app.
    session.reset();
    app = std::make_unique<CRv3UpdatorApp>();
    session = std::make_unique<CUpdaterSession>(*app, host);
    session->Start();
}

bool CUpdaterHarness::WaitForApplicationWindow(std::chrono::milliseconds timeout) {
    if (!session->WaitForWindow(timeout)) {
        // Only an application that has already ended is joined here; on a plain time-out its
        // thread is left running.
        if (session->ApplicationEnded()) {
            JoinWindowThread();
        }
        return false;
    }
    dialog = session->Dialog();
    // The host marks the window shown before it records so: let the start-up finish.
    return host.WaitIdle(timeout) && dialog != nullptr;
}

bool CUpdaterHarness::OpenApplication(std::chrono::milliseconds timeout) {
    StartApplication();
    return WaitForApplicationWindow(timeout);
}

bool CUpdaterHarness::WaitForWindowEnd(std::chrono::milliseconds timeout) {
    const bool ended = host.WaitUntil([&] { return host.TopLayoutId() == 0; }, timeout);
    JoinWindowThread();
    dialog = nullptr;
    return ended;
}

// windowThread is joinable only after Open. The session, if any, is finished after the join, which
// lets go of the application's slot.
void CUpdaterHarness::JoinWindowThread() {
    if (windowThread.joinable()) {
        windowThread.join();
    }
    if (session != nullptr) {
        session->Finish();
    }
}

std::optional<RunRecord> CUpdaterHarness::LastRun() const {
    // The session is asked first because it keeps the record after the window has gone. For a bare
    // window, `dialog` is copied once so that the check and the use see the same pointer.
    if (session != nullptr) return session->LastRun();
    const CRv3UpdatorDlg* window = dialog;
    if (window == nullptr) return std::nullopt;
    return window->core.LastRun();
}

void CUpdaterHarness::Click(int controlId) {
    host.Click(controlId);
    // The idle wait's result is ignored.
    host.WaitIdle(10s);
}

bool CUpdaterHarness::WaitForRunEnd(std::chrono::milliseconds timeout) {
    return PollUntil(
        [this] {
            const CRv3UpdatorDlg* window = dialog;
            // A missing window counts as a finished run.
            return window == nullptr || !window->RunUnderWay();
        },
        timeout);
}

bool CUpdaterHarness::WaitForStatus(const std::string& text, std::chrono::milliseconds timeout) {
    return host.WaitUntil([&] { return host.Text(kStatusLineId) == text; }, timeout);
}

std::vector<HeadlessEvent> CUpdaterHarness::Boxes() const {
    std::vector<HeadlessEvent> boxes;
    for (const HeadlessEvent& event : host.Events()) {
        if (event.kind == HeadlessEvent::Kind::kMessageBox) {
            boxes.push_back(event);
        }
    }
    return boxes;
}

std::vector<std::string> CUpdaterHarness::History(int controlId) const {
    return host.TextHistory(kUpdaterLayoutId, controlId);
}

std::vector<HeadlessEvent> CUpdaterHarness::ControlEvents(int controlId, std::size_t since) const {
    using Kind = HeadlessEvent::Kind;
    const std::vector<HeadlessEvent> events = host.Events();
    std::vector<HeadlessEvent> found;
    // `since` indexes the host's whole event list; a value at or past its end gives an empty
    // result.
    for (std::size_t i = since; i < events.size(); ++i) {
        const HeadlessEvent& event = events[i];
        const bool change = event.kind == Kind::kText || event.kind == Kind::kEnabled ||
                            event.kind == Kind::kProgressRange ||
                            event.kind == Kind::kProgressPosition;
        if (change && event.layoutId == kUpdaterLayoutId && event.controlId == controlId) {
            found.push_back(event);
        }
    }
    return found;
}

std::vector<HeadlessEvent> CUpdaterHarness::BoxesSince(std::size_t since) const {
    const std::vector<HeadlessEvent> events = host.Events();
    std::vector<HeadlessEvent> boxes;
    for (std::size_t i = since; i < events.size(); ++i) {
        if (events[i].kind == HeadlessEvent::Kind::kMessageBox) {
            boxes.push_back(events[i]);
        }
    }
    return boxes;
}

void CUpdaterHarness::WatchForChangesAfterCancel() {
    // Events are recorded on the window's thread, the one that writes `dialog` too.
    host.SetEventObserver([this](const HeadlessEvent& event) {
        using Kind = HeadlessEvent::Kind;
        // The destroy event records the worker's and the receive thread's state once and marks the
        // window gone, so every later change counts.
        if (event.kind == Kind::kWindowDestroyed && event.layoutId == kUpdaterLayoutId) {
            // Recorded as the close hook has returned and before the window object goes.
            if (CRv3UpdatorDlg* window = dialog) {
                workerRunningAtDestroy = window->core.WorkerRunning();
                receiveThreadRunningAtDestroy = window->link.ReceiveThreadRunning();
            }
            windowGone = true;
            return;
        }
        const bool change = event.kind == Kind::kText || event.kind == Kind::kEnabled ||
                            event.kind == Kind::kProgressRange ||
                            event.kind == Kind::kProgressPosition ||
                            event.kind == Kind::kListItems || event.kind == Kind::kListSelection ||
                            event.kind == Kind::kMessageBox;
        if (!change) {
            return;
        }
        const CRv3UpdatorDlg* window = dialog;
        // For example, a status text set after the core reports RunCancelled, or any message box
        // after the destroy event, each add one.
        if (windowGone || (window != nullptr && window->core.RunCancelled())) {
            ++changesAfterCancel;
        }
    });
}

bool CUpdaterHarness::CloseUnderOpenBox(std::chrono::milliseconds timeout) {
    if (CRv3UpdatorDlg* window = dialog) {
        // The modal run is ended first. Then each open box is answered with IDOK until the host
        // reports none left, so the window's thread can unwind.
        window->EndDialog(IDCANCEL);
    }
    while (host.AnswerMessageBox(IDOK)) {
    }
    const bool closed = host.WaitUntil([&] { return host.TopLayoutId() == 0; }, timeout);
    JoinWindowThread();
    return closed;
}

std::vector<std::vector<std::uint8_t>> CUpdaterHarness::Received(MessageKind kind) const {
    std::vector<std::vector<std::uint8_t>> messages;
    for (const LogEntry& entry : device.Log().Filter(Direction::kToDevice, kind)) {
        messages.push_back(entry.bytes);
    }
    return messages;
}

std::vector<std::uint32_t> CUpdaterHarness::Addresses(MessageKind kind, bool onceInARow) const {
    // WriteBlock and EraseRegion carry the address from byte 5, ReadMemory from byte 6.
    const std::size_t at = kind == MessageKind::kReadMemory ? 6 : 5;
    std::vector<std::uint32_t> addresses;
    for (const std::vector<std::uint8_t>& message : Received(kind)) {
        if (message.size() < at + 5) continue;
        const std::uint32_t address = DecodeSeptets32(&message[at]);
        // Only a repeat directly after itself is dropped. For example, 0x140000, 0x140000,
        // 0x140800, 0x140000 gives 0x140000, 0x140800, 0x140000.
        if (onceInARow && !addresses.empty() && addresses.back() == address) continue;
        addresses.push_back(address);
    }
    return addresses;
}

bool CUpdaterHarness::FlashHoldsNewMainOnly() const {
    const std::optional<FirmwareImage> image = LocateImage(kMainImageId);
    std::vector<std::uint8_t> expected = startFlash;
    // The expected flash is the start snapshot with the main image copied in at 0x140000; any
    // other byte that changed makes the whole comparison false.
    std::copy(image->bytes, image->bytes + image->size, expected.begin() + 0x140000);
    return device.ReadFlash(0, kFlashSize) == expected;
}

bool CUpdaterHarness::FlashOutsideMainUnchanged() const {
    const std::optional<FirmwareImage> image = LocateImage(kMainImageId);
    const std::size_t mainStart = 0x140000;
    const std::size_t mainEnd = mainStart + image->size;
    const std::vector<std::uint8_t> flash = device.ReadFlash(0, kFlashSize);
    // Two ranges are compared: everything below 0x140000, and everything from the image's end to
    // the end of flash.
    return std::equal(flash.begin(), flash.begin() + mainStart, startFlash.begin()) &&
           std::equal(flash.begin() + mainEnd, flash.end(), startFlash.begin() + mainEnd);
}

}  // namespace vkt3
