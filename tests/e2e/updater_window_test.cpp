// The updater window steering runs against the emulated device: which controls are enabled
// through an update and a version check, refusals while a run is under way, ports that do not
// open, a worker that cannot start, the keys, closing in the middle of a run, the services the
// workers call, and the painting of the minimised window.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/midi/faults/faults.h"
#include "platform/midi/virtual/transport.h"
#include "platform/sync.h"
#include "resources/built_in_texts.h"
#include "resources/resource_ids.h"
#include "tests/support/updater_harness.h"

namespace vkt3 {
namespace {

using Kind = HeadlessEvent::Kind;

constexpr int kImageSize = 1048576;

// One change of a control of the updater window, as the host saw it.
struct Change {
    Kind kind;
    int control;
    std::string value;  // text; "on"/"off"; position
    bool operator==(const Change&) const = default;
};

Change Enabled(int control, bool on) {
    return {Kind::kEnabled, control, on ? "on" : "off"};
}
Change Text(int control, const std::string& text) {
    return {Kind::kText, control, text};
}
Change Position(int control, int position) {
    return {Kind::kProgressPosition, control, std::to_string(position)};
}

void PrintTo(const Change& change, std::ostream* out) {
    *out << "{kind " << static_cast<int>(change.kind) << ", control " << change.control << ", \""
         << change.value << "\"}";
}

// Control changes from event `since` on: those the test asked for, directly or through the
// input it gave (the handlers), or those that other threads (workers) asked for.
std::vector<Change> Changes(const CHeadlessHost& host, std::size_t since, bool askedByTest) {
    const std::vector<HeadlessEvent> events = host.Events();
    const std::thread::id test = std::this_thread::get_id();
    std::vector<Change> changes;
    for (std::size_t i = since; i < events.size(); ++i) {
        const HeadlessEvent& event = events[i];
        if (event.layoutId != kUpdaterLayoutId || (event.requester == test) != askedByTest) {
            continue;
        }
        switch (event.kind) {
            case Kind::kEnabled:
                changes.push_back(Enabled(event.controlId, event.enabled));
                break;
            case Kind::kText:
                changes.push_back(Text(event.controlId, event.text));
                break;
            case Kind::kProgressPosition:
                changes.push_back(Position(event.controlId, event.position));
                break;
            case Kind::kProgressRange:
            case Kind::kListItems:
            case Kind::kListSelection:
                changes.push_back({event.kind, event.controlId, ""});
                break;
            default:
                break;
        }
    }
    return changes;
}

std::vector<Change> OnlyEnabling(const std::vector<Change>& changes) {
    std::vector<Change> enabling;
    for (const Change& change : changes) {
        if (change.kind == Kind::kEnabled) enabling.push_back(change);
    }
    return enabling;
}

struct ControlStates {
    bool execute;
    bool versionCheck;
    bool rescan;
    bool lists;
};

void ExpectStates(const CHeadlessHost& host, const ControlStates& expected) {
    EXPECT_EQ(host.IsEnabled(kExecuteId), expected.execute);
    EXPECT_EQ(host.IsEnabled(kVersionCheckId), expected.versionCheck);
    EXPECT_EQ(host.IsEnabled(kRescanId), expected.rescan);
    EXPECT_EQ(host.IsEnabled(kInputListId), expected.lists);
    EXPECT_EQ(host.IsEnabled(kOutputListId), expected.lists);
    EXPECT_TRUE(host.IsEnabled(kExitId));
}

void ExpectErrorBox(const HeadlessEvent& box, const std::string& text) {
    EXPECT_EQ(box.text, text);
    EXPECT_EQ(box.caption, "Error");
    EXPECT_EQ(box.style, MB_OK | MB_ICONERROR);
    EXPECT_TRUE(box.owned);
    EXPECT_EQ(box.layoutId, kUpdaterLayoutId);
}

// Runs that are to succeed: the device's replies come well within their time-outs also on a
// slow, loaded machine.
HarnessOptions Steady() {
    HarnessOptions options;
    options.timeScale = TestTimeScale(kRoomyTimeScale);
    return options;
}

// Boxes held open by a test are answered when it ends, also when it ends early, so that the
// window can close.
struct CAnswerBoxesAtEnd {
    CHeadlessHost& host;
    ~CAnswerBoxesAtEnd() {
        host.SetMessageBoxScript(nullptr);
        while (host.AnswerMessageBox(IDOK)) {
        }
    }
};

int Count(const CUpdaterHarness& harness, MessageKind kind) {
    return static_cast<int>(harness.Received(kind).size());
}

// Ends once the run has handed the window back: a completed update or a version report.
bool RunCompleted(CUpdaterHarness& harness, int button) {
    if (!harness.WaitForRunEnd(30s)) return false;
    if (button == kVersionCheckId) {
        const std::vector<HeadlessEvent> boxes = harness.Boxes();
        return !boxes.empty() && boxes.back().caption == "Version Information";
    }
    return harness.host.Text(kStatusLineId) == "Version update completed." &&
           harness.FlashHoldsNewMainOnly();
}

struct RunCase {
    const char* what;
    int button;  // the button whose run it is
    std::function<void(CUpdaterHarness&)> start;
    std::vector<Change> handler;         // what the click itself changed
    std::vector<Change> workerEnabling;  // what the worker enabled or disabled
    ControlStates after;
};

TEST(UpdaterRunControl, EnabledStatesThroughARun) {
    const std::vector<Change> disableForUpdate = {
        Enabled(kInputListId, false), Enabled(kOutputListId, false), Enabled(kExecuteId, false),
        Enabled(kRescanId, false), Enabled(kVersionCheckId, false)};
    const RunCase cases[] = {
        {"Execute",
         kExecuteId,
         [](CUpdaterHarness& h) { h.Click(kExecuteId); },
         disableForUpdate,
         {Enabled(kExecuteId, true), Enabled(kRescanId, true), Enabled(kExecuteId, false)},
         {false, false, true, false}},
        {"the Enter key",
         kExecuteId,
         [](CUpdaterHarness& h) {
             h.host.PressEnter();
             h.host.WaitIdle(10s);
         },
         disableForUpdate,
         {Enabled(kExecuteId, true), Enabled(kRescanId, true), Enabled(kExecuteId, false)},
         {false, false, true, false}},
        {"Version Check",
         kVersionCheckId,
         [](CUpdaterHarness& h) { h.Click(kVersionCheckId); },
         {Enabled(kInputListId, false), Enabled(kOutputListId, false), Enabled(kExecuteId, false),
          Enabled(kRescanId, false), Text(kStepCounterId, ""), Text(kStatusLineId, ""),
          Position(kProgressId, 0)},
         {Enabled(kExecuteId, true), Enabled(kRescanId, true)},
         {true, true, true, false}},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.what);
        CUpdaterHarness harness(Steady());
        harness.Open();
        ExpectStates(harness.host, {true, true, true, true});

        const std::size_t since = harness.host.EventCount();
        c.start(harness);
        ASSERT_TRUE(RunCompleted(harness, c.button));
        EXPECT_EQ(Changes(harness.host, since, true), c.handler);
        EXPECT_EQ(OnlyEnabling(Changes(harness.host, since, false)), c.workerEnabling);
        ExpectStates(harness.host, c.after);
        EXPECT_EQ(harness.dialog->core.Busy(), false);
        EXPECT_EQ(Count(harness, MessageKind::kIdentityRequest), 1);

        // A rescan that finds the device offers both runs again; the lists stay disabled, and
        // the progress display is emptied with its range kept.
        const std::pair<int, int> range = harness.host.ProgressRange(kProgressId);
        harness.Click(kRescanId);
        ExpectStates(harness.host, {true, true, true, false});
        EXPECT_EQ(harness.host.Selection(kOutputListId), 1);
        EXPECT_EQ(harness.host.Selection(kInputListId), 1);
        EXPECT_EQ(harness.host.Text(kStatusLineId), "");
        EXPECT_EQ(harness.host.Text(kStepCounterId), "");
        EXPECT_EQ(harness.host.ProgressPosition(kProgressId), 0);
        EXPECT_EQ(harness.host.ProgressRange(kProgressId), range);
        EXPECT_TRUE(harness.Close());
    }
}

// A version check whose first memory read is answered late: meanwhile a second click is
// refused and the Enter key starts nothing, and the run goes on to its report. The reply
// comes half way through the read's wait, 3 s after the read at this scale: time enough for
// both on a loaded machine.
TEST(UpdaterRunControl, SecondClickWhileAVersionCheckRuns) {
    HarnessOptions options;
    options.timeScale = TestTimeScale(0.2);
    options.device.faults.Add(RequestKind::kRead, FaultAction::kDelay, FaultTrigger::Reply(1),
                              15000);
    CUpdaterHarness harness(options);
    harness.Open();
    harness.Click(kVersionCheckId);
    ASSERT_TRUE(PollUntil([&] { return Count(harness, MessageKind::kReadMemory) == 1; }, 10s));

    const std::size_t since = harness.host.EventCount();
    harness.host.PressEnter();
    harness.Click(kVersionCheckId);
    std::vector<HeadlessEvent> boxes = harness.BoxesSince(since);
    ASSERT_EQ(boxes.size(), 1u);
    ExpectErrorBox(boxes[0], "In Progress.");
    EXPECT_EQ(harness.dialog->core.Busy(), true);
    EXPECT_TRUE(Changes(harness.host, since, true).empty());
    EXPECT_EQ(Count(harness, MessageKind::kReadMemory), 1);

    ASSERT_TRUE(RunCompleted(harness, kVersionCheckId));
    boxes = harness.BoxesSince(since);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].caption, "Version Information");
    EXPECT_EQ(Count(harness, MessageKind::kIdentityRequest), 1);
    EXPECT_EQ(Count(harness, MessageKind::kReadMemory), 6);
    ExpectStates(harness.host, {true, true, true, false});
    EXPECT_TRUE(harness.Close());
}

// A port that does not open: the box, nothing else changes, and the next click (which closes
// and opens both ports anew) runs.
struct OpenFailureCase {
    const char* what;
    int button;
    MidiCall failing;
    const char* text;
    bool outputOpenAfter;
};

TEST(UpdaterRunControl, PortsThatDoNotOpen) {
    const char* const outText = "Can't open MIDI Out device.";
    const char* const inText = "Can't open MIDI In device.";
    const OpenFailureCase cases[] = {
        {"Execute, output", kExecuteId, MidiCall::OutOpen, outText, false},
        {"Execute, input open", kExecuteId, MidiCall::InOpen, inText, true},
        {"Execute, input start", kExecuteId, MidiCall::InStart, inText, true},
        {"Version Check, output", kVersionCheckId, MidiCall::OutOpen, outText, false},
        {"Version Check, input open", kVersionCheckId, MidiCall::InOpen, inText, true},
        {"Version Check, input buffer", kVersionCheckId, MidiCall::InAddBuffer, inText, true},
    };
    for (const OpenFailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        CUpdaterHarness harness(Steady());
        harness.Open();
        MidiFaults().FailNextCalls(c.failing, 1, MMSYSERR_ERROR);
        const std::size_t since = harness.host.EventCount();
        harness.Click(c.button);

        const std::vector<HeadlessEvent> boxes = harness.BoxesSince(since);
        ASSERT_EQ(boxes.size(), 1u);
        ExpectErrorBox(boxes[0], c.text);
        EXPECT_TRUE(Changes(harness.host, since, true).empty());
        EXPECT_EQ(harness.dialog->core.Busy(), false);
        EXPECT_EQ(harness.dialog->link.Output().IsOpen(), c.outputOpenAfter);
        EXPECT_FALSE(harness.dialog->link.Input().IsStarted());
        ExpectStates(harness.host, {true, true, true, true});
        EXPECT_EQ(Count(harness, MessageKind::kIdentityRequest), 0);

        const int outCloses = MidiFaults().CallCount(MidiCall::OutClose);
        const int outOpens = MidiFaults().CallCount(MidiCall::OutOpen);
        const int inOpens = MidiFaults().CallCount(MidiCall::InOpen);
        harness.Click(c.button);
        ASSERT_TRUE(RunCompleted(harness, c.button));
        EXPECT_EQ(MidiFaults().CallCount(MidiCall::OutClose),
                  outCloses + (c.outputOpenAfter ? 1 : 0));
        EXPECT_EQ(MidiFaults().CallCount(MidiCall::OutOpen), outOpens + 1);
        EXPECT_EQ(MidiFaults().CallCount(MidiCall::InOpen), inOpens + 1);
        EXPECT_EQ(harness.BoxesSince(since).size(), c.button == kVersionCheckId ? 2u : 1u);
        EXPECT_TRUE(harness.Close());
    }
}

// Without its worker a run cannot go on: the user is told and gets the window back.
TEST(UpdaterRunControl, WorkerThatCannotStart) {
    struct Case {
        int button;
        ControlStates after;
    };
    for (const Case& c : {Case{kExecuteId, {true, false, true, false}},
                          Case{kVersionCheckId, {true, true, true, false}}}) {
        SCOPED_TRACE(c.button);
        CUpdaterHarness harness(Steady());
        harness.Open();
        FailNextThreadStartsForTest(1);
        const std::size_t since = harness.host.EventCount();
        harness.Click(c.button);

        const std::vector<HeadlessEvent> boxes = harness.BoxesSince(since);
        ASSERT_EQ(boxes.size(), 1u);
        ExpectErrorBox(boxes[0], kThreadStartFailedText);
        ASSERT_EQ(harness.dialog->core.Busy(), false);
        EXPECT_FALSE(harness.dialog->core.WorkerRunning());
        ExpectStates(harness.host, c.after);
        EXPECT_EQ(Count(harness, MessageKind::kIdentityRequest), 0);

        harness.Click(c.button);
        EXPECT_TRUE(RunCompleted(harness, c.button));
        EXPECT_TRUE(harness.Close());
    }
}

// Without its receive thread the window would hear no reply: the user is told at start-up,
// after the warning, and the window is set up as it is otherwise.
TEST(UpdaterRunControl, ReceiveThreadThatCannotStart) {
    CUpdaterHarness harness(Steady());
    FailNextThreadStartsForTest(1);
    harness.Open();

    const std::vector<HeadlessEvent> boxes = harness.Boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, "Please close Fadrex and all applications.");
    ExpectErrorBox(boxes[1], kThreadStartFailedText);
    EXPECT_EQ(harness.dialog->link.Listening(), false);
    EXPECT_FALSE(harness.dialog->link.ReceiveThreadRunning());
    EXPECT_TRUE(harness.host.IsShown());
    ExpectStates(harness.host, {true, true, true, true});
    EXPECT_EQ(harness.host.Text(kDeviceStatusId), "Device found. \r\nReady for update.");
    EXPECT_EQ(harness.host.ProgressRange(kProgressId), std::make_pair(0, 100));
    EXPECT_EQ(harness.host.Title(), "KAVO VKT-3 System v1.21 Updater");
    EXPECT_TRUE(harness.Close());
}

// Every way out of the window, in the middle of a run: it ends at once, without waiting for
// the reply the worker waits for, and nothing shows after.
struct CloseCase {
    const char* what;
    int button;
    FaultPlan faults;
    double timeScale;
    std::function<bool(CUpdaterHarness&)> reached;  // the run is where the case closes it
    std::function<void(CHeadlessHost&)> close;
};

FaultPlan Silent(RequestKind kind) {
    FaultPlan plan;
    plan.Add(kind, FaultAction::kDrop, FaultTrigger::Always());
    return plan;
}

TEST(UpdaterRunControl, ClosingDuringARun) {
    // At these scales the reply that never comes would be given up only after seconds.
    const CloseCase cases[] = {
        {"Escape, identity reply awaited", kExecuteId, Silent(RequestKind::kIdentity), 0.5,
         [](CUpdaterHarness& h) { return Count(h, MessageKind::kIdentityRequest) == 1; },
         [](CHeadlessHost& host) { host.PressEscape(); }},
        {"close box, reply to the start of the update awaited", kExecuteId,
         Silent(RequestKind::kBegin), 0.2,
         [](CUpdaterHarness& h) { return Count(h, MessageKind::kBeginUpdate) == 1; },
         [](CHeadlessHost& host) { host.Close(); }},
        {"Exit, image being sent", kExecuteId, FaultPlan{}, TestTimeScale(0.02),
         [](CUpdaterHarness& h) { return h.host.ProgressPosition(kProgressId) >= 8192; },
         [](CHeadlessHost& host) { host.Click(kExitId); }},
        {"system menu Close, version check's read awaited", kVersionCheckId,
         Silent(RequestKind::kRead), 0.2,
         [](CUpdaterHarness& h) { return Count(h, MessageKind::kReadMemory) == 1; },
         [](CHeadlessHost& host) { host.SystemCommand(SC_CLOSE); }},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.what);
        HarnessOptions options;
        options.timeScale = c.timeScale;
        options.device.faults = c.faults;
        CUpdaterHarness harness(options);
        harness.WatchForChangesAfterCancel();
        harness.Open();
        harness.Click(c.button);
        ASSERT_TRUE(PollUntil([&] { return c.reached(harness); }, 20s));

        const std::size_t since = harness.host.EventCount();
        c.close(harness.host);
        EXPECT_TRUE(harness.WaitForWindowEnd(1500ms));

        EXPECT_TRUE(harness.BoxesSince(since).empty());
        EXPECT_EQ(harness.ChangesAfterCancel(), 0);
        const std::vector<HeadlessEvent> events = harness.host.Events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().kind, Kind::kWindowDestroyed);
        EXPECT_EQ(events.back().layoutId, kUpdaterLayoutId);
        EXPECT_EQ(harness.host.TopLayoutId(), 0);
        EXPECT_EQ(MidiFaults().CallCount(MidiCall::OutClose), 1);
        EXPECT_EQ(MidiFaults().CallCount(MidiCall::InClose), 1);
        EXPECT_FALSE(harness.WorkerRunningAtDestroy());
        EXPECT_FALSE(harness.ReceiveThreadRunningAtDestroy());
    }
}

// Holds every message the window sends until released; released at the latest when the hold
// goes, so that the window can close.
class CSendHold {
  public:
    explicit CSendHold(CRv3UpdatorDlg& window) {
        window.link.SetMessageObserver(
            [state = state](MessageDirection direction, const std::uint8_t*, std::size_t) {
                if (direction != MessageDirection::kToDevice) return;
                std::unique_lock<std::mutex> guard(state->lock);
                state->held = true;
                state->changed.notify_all();
                state->changed.wait(guard, [&] { return state->released; });
            });
    }
    ~CSendHold() { Release(); }
    CSendHold(const CSendHold&) = delete;
    CSendHold& operator=(const CSendHold&) = delete;

    bool WaitUntilHeld(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> guard(state->lock);
        return state->changed.wait_for(guard, timeout, [&] { return state->held; });
    }
    void Release() {
        std::lock_guard<std::mutex> guard(state->lock);
        state->released = true;
        state->changed.notify_all();
    }

  private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        bool held = false;
        bool released = false;
    };
    const std::shared_ptr<State> state = std::make_shared<State>();
};

// A worker still busy when the window closes, here held as it sends: the window is destroyed
// only once the worker has ended, and so has the receive thread.
TEST(UpdaterRunControl, ClosingWaitsForABusyWorker) {
    CUpdaterHarness harness(Steady());
    harness.WatchForChangesAfterCancel();
    harness.Open();
    CSendHold hold(*harness.dialog);
    harness.Click(kExecuteId);
    ASSERT_TRUE(hold.WaitUntilHeld(10s));

    harness.host.Close();
    // A window that does not wait for its worker is destroyed at once: give it the chance.
    PollUntil([&] { return harness.WindowDestroyed(); }, 50ms);
    hold.Release();
    EXPECT_TRUE(harness.WaitForWindowEnd());
    EXPECT_FALSE(harness.WorkerRunningAtDestroy());
    EXPECT_FALSE(harness.ReceiveThreadRunningAtDestroy());
    EXPECT_EQ(harness.ChangesAfterCancel(), 0);
    // The held request found the port closed.
    EXPECT_EQ(Count(harness, MessageKind::kIdentityRequest), 0);
}

// Out of an idle window: no box, no port opened.
TEST(UpdaterRunControl, ClosingWhenIdle) {
    const std::function<void(CHeadlessHost&)> ways[] = {
        [](CHeadlessHost& host) { host.PressEscape(); },
        [](CHeadlessHost& host) { host.Click(kExitId); },
        [](CHeadlessHost& host) { host.Close(); },
    };
    int way = 0;
    for (const auto& close : ways) {
        SCOPED_TRACE(way++);
        CUpdaterHarness harness(Steady());
        harness.Open();
        const std::size_t since = harness.host.EventCount();
        close(harness.host);
        EXPECT_TRUE(harness.WaitForWindowEnd());
        EXPECT_TRUE(harness.BoxesSince(since).empty());
        EXPECT_EQ(MidiFaults().CallCount(MidiCall::OutOpen), 0);
        EXPECT_EQ(MidiFaults().CallCount(MidiCall::InOpen), 0);
    }
}

// The services the workers call, each from a thread other than the window's, while a failed
// transfer holds its error box open: the window is then as a worker leaves it mid-run.
struct ServiceCase {
    const char* what;
    std::function<void(CRv3UpdatorDlg&)> call;
    std::vector<Change> changes;
    ControlStates after;
    const char* status;
    const char* step;
    int position;
    int busy;
    int trips;  // to the window's thread
};

TEST(UpdaterRunControl, WindowServices) {
    HarnessOptions options = Steady();
    options.device.faults.Add(RequestKind::kWrite, FaultAction::kError,
                              FaultTrigger::Replies(2, 100));
    CUpdaterHarness harness(options);
    harness.host.SetMessageBoxScript([](const HeadlessEvent& box) {
        return box.text == "Transfer error occurred." ? CHeadlessHost::kHoldOpen : IDOK;
    });
    const CAnswerBoxesAtEnd answerAtEnd{harness.host};
    harness.Open();
    harness.Click(kExecuteId);
    ASSERT_TRUE(
        harness.host.WaitUntil([&] { return !harness.host.OpenMessageBoxes().empty(); }, 60s));
    const char* const sending = "Data transmit  2048 / 1048576 ";
    ASSERT_EQ(harness.host.Text(kStatusLineId), sending);
    ASSERT_EQ(harness.host.Text(kStepCounterId), "2/2");
    ASSERT_EQ(harness.host.ProgressPosition(kProgressId), 2048);
    ASSERT_EQ(harness.dialog->core.Busy(), true);
    ExpectStates(harness.host, {false, false, false, false});

    // Applied one after the other.
    const ServiceCase cases[] = {
        {"ResetControls",
         [](CRv3UpdatorDlg& window) { window.ResetControls(); },
         {Enabled(kExecuteId, true), Enabled(kRescanId, true)},
         {true, false, true, false},
         sending,
         "2/2",
         2048,
         0,
         2},
        {"EnableExecute(false)",
         [](CRv3UpdatorDlg& window) { window.EnableExecute(false); },
         {Enabled(kExecuteId, false)},
         {false, false, true, false},
         sending,
         "2/2",
         2048,
         0,
         1},
        {"EnableExecute(true)",
         [](CRv3UpdatorDlg& window) { window.EnableExecute(true); },
         {Enabled(kExecuteId, true)},
         {true, false, true, false},
         sending,
         "2/2",
         2048,
         0,
         1},
        {"SetProgressAndStatus",
         [](CRv3UpdatorDlg& window) {
             window.SetProgressAndStatus(4096, "Data transmit  4096 / 1048576 ");
         },
         {Position(kProgressId, 4096), Text(kStatusLineId, "Data transmit  4096 / 1048576 ")},
         {true, false, true, false},
         "Data transmit  4096 / 1048576 ",
         "2/2",
         4096,
         0,
         1},
        {"ClearProgress",
         [](CRv3UpdatorDlg& window) { window.ClearProgress(); },
         {Text(kStepCounterId, ""), Text(kStatusLineId, ""), Position(kProgressId, 0)},
         {true, false, true, false},
         "",
         "",
         0,
         0,
         3},
    };
    std::atomic<int> trips{0};
    harness.windowQueue->SetWakeHandler([&trips] { ++trips; });
    for (const ServiceCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t since = harness.host.EventCount();
        trips = 0;
        c.call(*harness.dialog);
        EXPECT_EQ(trips.load(), c.trips);
        EXPECT_EQ(Changes(harness.host, since, true), c.changes);
        ExpectStates(harness.host, c.after);
        EXPECT_EQ(harness.host.Text(kStatusLineId), c.status);
        EXPECT_EQ(harness.host.Text(kStepCounterId), c.step);
        EXPECT_EQ(harness.host.ProgressPosition(kProgressId), c.position);
        EXPECT_EQ(harness.host.ProgressRange(kProgressId), std::make_pair(0, kImageSize));
        EXPECT_EQ(harness.dialog->core.Busy(), c.busy != 0);
    }
    harness.windowQueue->SetWakeHandler({});
    ASSERT_TRUE(harness.host.AnswerMessageBox(IDOK));
    EXPECT_TRUE(harness.WaitForRunEnd());
    EXPECT_TRUE(harness.Close());
}

// The minimised window paints its icon in the middle of the client area: the size left over,
// plus one, halved toward zero.
TEST(UpdaterWindow, PaintsItsIconWhenMinimised) {
    HarnessOptions options;
    options.plugDevice = false;
    CUpdaterHarness harness(options);
    ASSERT_TRUE(harness.OpenApplication());
    CHeadlessHost& host = harness.host;
    const HICON icon = host.Icon(true);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(IconResourceId(icon), kAppIconId);
    EXPECT_EQ(host.Icon(false), icon);

    host.SystemCommand(SC_MINIMIZE);
    ASSERT_TRUE(host.WaitIdle(10s));
    ASSERT_TRUE(host.IsIconic());
    struct Case {
        int width;
        int height;
        int x;
        int y;
    };
    // The icon is 32 by 32.
    const Case cases[] = {{100, 60, 34, 14}, {101, 61, 35, 15}, {33, 34, 1, 1},
                          {32, 31, 0, 0},    {30, 29, 0, -1},   {20, 11, -5, -10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        host.SetClientSize(c.width, c.height);
        const std::size_t since = host.EventCount();
        host.Paint();
        ASSERT_TRUE(host.WaitIdle(10s));
        const std::vector<HeadlessEvent> events = host.Events();
        ASSERT_EQ(events.size(), since + 4);
        const HeadlessEvent& begin = events[since];
        const HeadlessEvent& erase = events[since + 1];
        const HeadlessEvent& draw = events[since + 2];
        EXPECT_EQ(begin.kind, Kind::kPaint);
        EXPECT_EQ(begin.paint.kind, PaintOperation::Kind::kBegin);
        EXPECT_EQ(erase.kind, Kind::kMessage);
        EXPECT_EQ(erase.message, WM_ICONERASEBKGND);
        EXPECT_EQ(erase.wParam, reinterpret_cast<WPARAM>(begin.paint.dc));
        EXPECT_EQ(erase.lParam, 0);
        EXPECT_EQ(draw.paint.kind, PaintOperation::Kind::kDrawIcon);
        EXPECT_EQ(draw.paint.icon, icon);
        EXPECT_EQ(draw.paint.x, c.x);
        EXPECT_EQ(draw.paint.y, c.y);
        EXPECT_EQ(events[since + 3].paint.kind, PaintOperation::Kind::kEnd);
    }

    // Dragged while minimised, the window shows its icon.
    std::size_t since = host.EventCount();
    host.QueryDragIcon();
    ASSERT_TRUE(host.WaitIdle(10s));
    std::vector<HeadlessEvent> events = host.Events();
    ASSERT_EQ(events.size(), since + 1);
    EXPECT_EQ(events[since].message, WM_QUERYDRAGICON);
    EXPECT_EQ(events[since].wParam, reinterpret_cast<WPARAM>(icon));

    // Restored, it paints as any window does.
    host.SystemCommand(SC_RESTORE);
    ASSERT_TRUE(host.WaitIdle(10s));
    ASSERT_FALSE(host.IsIconic());
    since = host.EventCount();
    host.Paint();
    ASSERT_TRUE(host.WaitIdle(10s));
    events = host.Events();
    ASSERT_EQ(events.size(), since + 1);
    EXPECT_EQ(events[since].paint.kind, PaintOperation::Kind::kDefault);
    EXPECT_TRUE(harness.Close());
}

}  // namespace
}  // namespace vkt3
