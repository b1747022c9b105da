// Requests from other threads: carried out on the window's thread while the asker waits,
// message boxes that hold their asker until answered, and closing while threads still ask.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "hosts/headless/headless_host.h"
#include "platform/framework/framework.h"
#include "resources/layouts.h"
#include "resources/resource_ids.h"

namespace vkt3 {

namespace {

using namespace std::chrono_literals;
using Kind = HeadlessEvent::Kind;

// Every wait is bounded by this, so a deadlock fails the test instead of hanging it.
constexpr auto kTimeout = 10s;

// A dialog whose Execute handler starts one worker thread, joined when the window closes.
class CWorkerDlg : public CDialog {
  public:
    CWorkerDlg() : CDialog(kUpdaterLayoutId) {}

    // Bound in DoDataExchange; the worker calls these from its own thread, so each call becomes a
    // request to the window's thread.
    CButton executeButton;
    CComboBox outputList;
    CProgressCtrl progressBar;
    CEdit statusLine;
    CEdit stepCounter;

    // Runs inside OnInitDialog, before the window is shown.
    std::function<void(CWorkerDlg&)> onInit;
    std::function<void(CWorkerDlg&)> work;  // the worker's body
    // Starts true, so it reads false only if OnDestroy ran and found the window no longer serving.
    std::atomic<bool> servingAtDestroy{true};

    // Also joins here, for runs where OnDestroy never joined. The worker holds `this`, so it must
    // end before the members go.
    ~CWorkerDlg() override { Join(); }

  protected:
    void DoDataExchange(CDataExchange* pDX) override {
        CDialog::DoDataExchange(pDX);
        DDX_Control(pDX, kOutputListId, outputList);
        DDX_Control(pDX, kProgressId, progressBar);
        // IDOK is the Execute button, id 1 in the updater layout.
        DDX_Control(pDX, IDOK, executeButton);
        DDX_Control(pDX, kStatusLineId, statusLine);
        DDX_Control(pDX, kStepCounterId, stepCounter);
    }
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        if (onInit) onInit(*this);
        return TRUE;
    }
    const MessageMap* GetMessageMap() const override {
        static const MessageMapEntry entries[] = {
            ClickedEntry<&CWorkerDlg::OnExecute>(IDOK),
            DestroyEntry<&CWorkerDlg::OnDestroy>(),
        };
        // Chains to CDialog's map, so messages not listed here reach the base dialog's handlers.
        static const MessageMap map{CDialog::GetMessageMap(), entries};
        return &map;
    }
    void OnExecute() { Start(); }
    void OnDestroy() {
        // The window has stopped serving, so joining cannot wait for a thread that waits for us.
        servingAtDestroy = IsServing();
        Join();
        CDialog::OnDestroy();
    }

  public:
    void Start() {
        // The thread captures `this` and calls `work` with the dialog; Join must run before the
        // dialog is destroyed.
        worker = std::thread([this] { work(*this); });
    }
    void Join() {
        if (worker.joinable()) worker.join();
    }

  private:
    std::thread worker;
};

class ThreadsTest : public ::testing::Test {
  protected:
    void SetUp() override { SetCurrentHost(&host); }
    // A test that stopped early may leave DoModal running, and the future from std::async blocks
    // in its destructor. Cancelling any box and closing every 10 ms until the run ends keeps
    // teardown from hanging.
    void TearDown() override {
        while (run.valid() && run.wait_for(10ms) != std::future_status::ready) {
            host.AnswerMessageBox(IDCANCEL);
            host.Close();
        }
        SetCurrentHost(nullptr);
    }
    void Run(CDialog& dialog) {
        // The modal loop runs on its own thread, leaving the test thread free to act as the user
        // through the host.
        run = std::async(std::launch::async, [&dialog] { return dialog.DoModal(); });
    }
    void Start(CDialog& dialog) {
        Run(dialog);
        // Waits until the window is shown, so clicks are not sent before it exists.
        ASSERT_TRUE(host.WaitUntil([&] { return host.IsShown(); }, kTimeout));
    }
    bool Ended() { return run.wait_for(kTimeout) == std::future_status::ready; }
    // -2 marks a run that did not end in time, apart from the IDOK and IDCANCEL the tests expect.
    INT_PTR Result() { return Ended() ? run.get() : -2; }

    CHeadlessHost host;
    std::future<INT_PTR> run;
};

TEST_F(ThreadsTest, WorkerChangesAreCarriedOutOnTheWindowThread) {
    CWorkerDlg dialog;
    std::thread::id workerId;
    CString readText;
    int readPosition = -1;
    int readSelection = -1;
    BOOL readEnabled = TRUE;
    // Seven changes (two texts, enable, range, position, added string, selection); the four reads
    // record no events, which the count of 7 below relies on.
    dialog.work = [&](CWorkerDlg& d) {
        workerId = std::this_thread::get_id();
        d.statusLine.SetWindowText("Data transmit  2048 / 1048576 ");
        d.executeButton.EnableWindow(FALSE);
        d.progressBar.SetRange32(0, 512);
        d.progressBar.SetPos(256);
        d.outputList.AddString("MIDIOUT2 (KAVO VKT-3)");
        d.outputList.SetCurSel(0);
        d.statusLine.GetWindowText(readText);
        readPosition = d.progressBar.GetPos();
        readSelection = d.outputList.GetCurSel();
        readEnabled = d.executeButton.IsWindowEnabled();
        d.SetWindowText("done");
    };
    Start(dialog);
    host.Click(IDOK);
    // The title is the worker's last change, so all the earlier ones are done by then.
    ASSERT_TRUE(host.WaitUntil([&] { return host.Title() == "done"; }, kTimeout));
    host.Close();
    ASSERT_EQ(Result(), IDCANCEL);

    EXPECT_EQ(readText, "Data transmit  2048 / 1048576 ");
    EXPECT_EQ(readPosition, 256);
    EXPECT_EQ(readSelection, 0);
    EXPECT_FALSE(readEnabled);
    int changes = 0;
    for (const HeadlessEvent& event : host.Events()) {
        // Only the worker's requests count; each must have run on the window's thread.
        if (event.requester != workerId) continue;
        ++changes;
        EXPECT_EQ(event.thread, host.WindowThread()) << static_cast<int>(event.kind);
    }
    EXPECT_EQ(changes, 7);
    // Without this, a worker that was itself the window thread would pass the check above
    // trivially.
    EXPECT_NE(host.WindowThread(), workerId);
}

TEST_F(ThreadsTest, WorkerMessageBoxHoldsTheWorkerUntilAnswered) {
    CWorkerDlg dialog;
    std::thread::id workerId;
    std::atomic<int> answer{0};
    std::atomic<bool> afterBox{false};
    dialog.work = [&](CWorkerDlg& d) {
        workerId = std::this_thread::get_id();
        answer = d.MessageBox("Transfer error occurred.", "Error", MB_OK | MB_ICONERROR);
        afterBox = true;
        d.statusLine.SetWindowText("after the box");
    };
    // Every box stays open until the test answers it.
    host.SetMessageBoxScript([](const HeadlessEvent&) { return CHeadlessHost::kHoldOpen; });
    Start(dialog);
    host.Click(IDOK);
    ASSERT_TRUE(host.WaitUntil([&] { return !host.OpenMessageBoxes().empty(); }, kTimeout));

    // Copied, because the list changes once the box is answered.
    const HeadlessEvent box = host.OpenMessageBoxes().front();
    EXPECT_EQ(box.requester, workerId);
    EXPECT_EQ(box.thread, host.WindowThread());
    EXPECT_TRUE(box.owned);
    EXPECT_EQ(box.style, MB_OK | MB_ICONERROR);
    EXPECT_EQ(box.caption, "Error");

    // While the box is open the window's thread still serves every other thread.
    dialog.stepCounter.SetWindowText("1/2");
    // The test thread's own request completes while the worker is still held in its box.
    EXPECT_EQ(host.Text(kStepCounterId), "1/2");
    EXPECT_FALSE(afterBox);

    ASSERT_TRUE(host.AnswerMessageBox(IDOK));
    ASSERT_TRUE(
        host.WaitUntil([&] { return host.Text(kStatusLineId) == "after the box"; }, kTimeout));
    // MessageBox returns the button given to AnswerMessageBox.
    EXPECT_EQ(answer, IDOK);
    host.Close();
    EXPECT_EQ(Result(), IDCANCEL);
}

TEST_F(ThreadsTest, StartupBoxComesBeforeTheWindowIsShown) {
    CWorkerDlg dialog;
    dialog.onInit = [](CWorkerDlg& d) {
        // A thread started during the initialisation writes while the box is open.
        d.work = [](CWorkerDlg& w) { w.statusLine.SetWindowText("from a thread"); };
        // The thread starts during initialisation and writes while the startup box is open, before
        // the window is shown.
        d.Start();
        d.MessageBox("Please close Fadrex and all applications.", "KAVO VKT-3 Firmware Updater",
                     MB_OK | MB_ICONWARNING);
    };
    host.SetMessageBoxScript([](const HeadlessEvent&) { return CHeadlessHost::kHoldOpen; });
    Run(dialog);
    ASSERT_TRUE(host.WaitUntil(
        [&] {
            return host.Text(kStatusLineId) == "from a thread" && !host.OpenMessageBoxes().empty();
        },
        kTimeout));
    EXPECT_FALSE(host.IsShown());
    host.AnswerMessageBox(IDOK);
    ASSERT_TRUE(host.WaitUntil([&] { return host.IsShown(); }, kTimeout));
    // Escape ends the run with IDCANCEL, the same as Close.
    host.PressEscape();
    EXPECT_EQ(Result(), IDCANCEL);
}

TEST_F(ThreadsTest, ClosingWhileAWorkerKeepsAskingNeitherBlocksNorChangesAnything) {
    // Close after a different number of the worker's changes each round, so that the close
    // meets the worker at different points of its requests.
    for (int closeAfter : {1, 2, 3, 5, 8, 13, 21, 34}) {
        SCOPED_TRACE(closeAfter);
        // A fresh host for each round, so its events and text history start empty; the fixture's
        // host is put back after the loop.
        CHeadlessHost roundHost;
        SetCurrentHost(&roundHost);
        CWorkerDlg dialog;
        std::atomic<int> lateBox{0};
        std::atomic<int> latePosition{-1};
        dialog.work = [&](CWorkerDlg& d) {
            // Keeps asking until the close stops the window serving.
            for (int i = 0; d.IsServing(); ++i) {
                d.statusLine.SetWindowText(std::to_string(i).c_str());
                // Positions run from 1 to 100 and are never 0, so the 0 expected below can only
                // come from a read made after the close.
                d.progressBar.SetPos(i % 100 + 1);
            }
            // After the close these requests must return without effect: no text recorded,
            // IDCANCEL without a box, and position 0.
            d.statusLine.SetWindowText("after close");
            lateBox = d.MessageBox("late", "Error", MB_OK | MB_ICONERROR);
            latePosition = d.progressBar.GetPos();
        };
        auto round = std::async(std::launch::async, [&dialog] { return dialog.DoModal(); });
        ASSERT_TRUE(roundHost.WaitUntil([&] { return roundHost.IsShown(); }, kTimeout));
        roundHost.Click(IDOK);
        ASSERT_TRUE(roundHost.WaitUntil(
            [&] {
                // Counts the status line writes, so the close lands after at least `closeAfter` of
                // the worker's changes.
                return roundHost.TextHistory(kUpdaterLayoutId, kStatusLineId).size() >=
                       static_cast<std::size_t>(closeAfter);
            },
            kTimeout));
        roundHost.Close();
        ASSERT_EQ(round.wait_for(kTimeout), std::future_status::ready) << "close deadlocked";
        EXPECT_EQ(round.get(), IDCANCEL);

        // OnDestroy found the window no longer serving, so its Join could not wait on a worker
        // that was waiting for the window.
        EXPECT_FALSE(dialog.servingAtDestroy);
        EXPECT_EQ(lateBox, IDCANCEL);
        EXPECT_EQ(latePosition, 0);
        for (const HeadlessEvent& event : roundHost.Events()) {
            EXPECT_NE(event.text, "after close");
            EXPECT_NE(event.kind, Kind::kMessageBox);
        }
        // Nothing is recorded after the window went.
        EXPECT_EQ(roundHost.Events().back().kind, Kind::kWindowDestroyed);
    }
    SetCurrentHost(&host);
}

TEST_F(ThreadsTest, EndDialogFromAnotherThreadEndsTheRun) {
    CWorkerDlg dialog;
    // EndDialog from the worker's thread ends the run with IDOK, the code it passes.
    dialog.work = [](CWorkerDlg& d) { d.EndDialog(IDOK); };
    Start(dialog);
    host.Click(IDOK);
    EXPECT_EQ(Result(), IDOK);
    EXPECT_FALSE(dialog.IsServing());
}

}  // namespace

}  // namespace vkt3
