// An application on the framework, run by the headless host from start-up to exit: instance
// slots, the start-up box, a worker that drives the controls, and closing during a run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hosts/headless/headless_host.h"
#include "platform/framework.h"
#include "platform/instance_slots.h"
#include "resources/layouts.h"

namespace {

using namespace std::chrono_literals;
using Kind = HeadlessEvent::Kind;

constexpr auto kTimeout = 10s;
constexpr int kBlocks = 4;
constexpr int kBlockSize = 2048;

// Builds the name used both for the instance mutex and the window title, so a title shows which
// slot was taken: slot 1 gets the bare name, and slot 3 gets the same name followed by " (3)".
CString InstanceName(int slot) {
    CString name;
    if (slot == 1) {
        name = "KAVO VKT-3 System v1.21 Updater";
    } else {
        name.Format("KAVO VKT-3 System v1.21 Updater (%d)", slot);
    }
    return name;
}

// Lets the worker send one block at a time, as a device that answers when told to.
class CGate {
  public:
    // Allowances add up, so Allow(2) followed by Allow(2) lets blocks 0 to 3 through; waiters are
    // woken after the lock is released.
    void Allow(int blocks) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            allowed_ += blocks;
        }
        changed_.notify_all();
    }
    // Cancellation is sticky: every later Pass returns false at once, even for a block that was
    // already allowed.
    void Cancel() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cancelled_ = true;
        }
        changed_.notify_all();
    }
    // False when cancelled.
    bool Pass(int block) {
        // Block b needs more than b allowances in total, so after Allow(2) blocks 0 and 1 pass and
        // block 2 waits.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return cancelled_ || allowed_ > block; });
        return !cancelled_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int allowed_ = 0;
    bool cancelled_ = false;
};

class CUpdaterProbeDlg : public CDialog {
  public:
    CUpdaterProbeDlg(int slot, CGate& gate)
        : CDialog(vkt3::kUpdaterLayoutId), slot_(slot), gate_(gate) {}

    // Atomic because the worker writes it and the UI thread reads it after DoModal returns.
    std::atomic<bool> workerCancelled{false};

  protected:
    // Binds the layout's control ids to the members that OnExecute and Work drive from two
    // threads.
    void DoDataExchange(CDataExchange* pDX) override {
        CDialog::DoDataExchange(pDX);
        DDX_Control(pDX, 1002, progressBar_);
        DDX_Control(pDX, IDOK, executeButton_);
        DDX_Control(pDX, 1003, statusLine_);
        DDX_Control(pDX, 1004, rescanButton_);
        DDX_Control(pDX, 1006, stepCounter_);
    }
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        // Shown before the window is visible; StartUpdateAndExit expects this box as the second
        // event, owned by the dialog.
        MessageBox(LoadStringText(120), LoadStringText(112), MB_OK | MB_ICONWARNING);
        if (CMenu* menu = GetSystemMenu(FALSE)) {
            menu->AppendMenu(MF_SEPARATOR);
            // Appended last, so the host's SystemMenu().back() finds this entry.
            menu->AppendMenu(MF_STRING, 0x0010, LoadStringText(101));
        }
        HICON icon = AfxGetApp()->LoadIcon(vkt3::kAppIconId);
        SetIcon(icon, TRUE);
        SetIcon(icon, FALSE);
        // A placeholder range; Work widens it to kBlocks * kBlockSize once a run starts.
        progressBar_.SetRange32(0, 100);
        SetWindowText(InstanceName(slot_));
        return TRUE;
    }
    // A function-local static map chained to CDialog's, so unhandled messages fall through to the
    // base; it routes IDOK clicks and destruction here.
    const MessageMap* GetMessageMap() const override {
        static const MessageMapEntry entries[] = {
            ClickedEntry<&CUpdaterProbeDlg::OnExecute>(IDOK),
            DestroyEntry<&CUpdaterProbeDlg::OnDestroy>(),
        };
        static const MessageMap map{CDialog::GetMessageMap(), entries};
        return &map;
    }
    void OnExecute() {
        // Both buttons are disabled before the thread starts, so a test that sees 1004 disabled
        // knows the click was handled.
        executeButton_.EnableWindow(FALSE);
        rescanButton_.EnableWindow(FALSE);
        worker_ = std::thread([this] { Work(); });
    }
    void OnDestroy() {
        // Cancel must come before join: a worker blocked in Pass would otherwise never return, and
        // join would hang the UI thread; ClosingDuringARunCancelsTheWorker checks this.
        gate_.Cancel();
        if (worker_.joinable()) worker_.join();
        CDialog::OnDestroy();
    }

  private:
    // Runs on the worker thread; each block first waits at the gate, then reports the bytes sent
    // before it and moves the bar to the end of the block.
    void Work() {
        stepCounter_.SetWindowText("2/2");
        progressBar_.SetRange32(0, kBlocks * kBlockSize);
        for (int block = 0; block < kBlocks; ++block) {
            if (!gate_.Pass(block)) {
                // Cancelled by the window's destruction: end without touching anything.
                workerCancelled = true;
                return;
            }
            CString status;
            // Block 1 gives 2048 of 8192 in the status while the bar goes to 4096, so the status
            // history ends at 6144 and the bar ends at 8192.
            status.Format(115u, block * kBlockSize, kBlocks * kBlockSize);
            statusLine_.SetWindowText(status);
            progressBar_.SetPos((block + 1) * kBlockSize);
        }
        statusLine_.SetWindowText(LoadStringText(108));
        executeButton_.EnableWindow(TRUE);
        rescanButton_.EnableWindow(TRUE);
    }

    const int slot_;
    CGate& gate_;
    CButton executeButton_;
    CButton rescanButton_;
    CProgressCtrl progressBar_;
    CEdit statusLine_;
    CEdit stepCounter_;
    std::thread worker_;
};

class CUpdaterProbeApp : public CWinApp {
  public:
    // Owned by the app so that it outlives the dialog and the test can reach it through app.gate.
    CGate gate;
    // Stays 0 when all slots are taken; the destructor relies on this.
    int instanceNumber = 0;
    bool sawMainWindow = false;
    std::atomic<bool> workerCancelled{false};

    // Takes the first free slot from 1 to 20 and runs the dialog modally. It always returns FALSE,
    // so the run ends once the dialog closes.
    BOOL InitInstance() override {
        INITCOMMONCONTROLSEX init{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
        InitCommonControlsEx(&init);
        CWinApp::InitInstance();
        AfxEnableControlContainer();
        for (int slot = 1; slot <= 20; ++slot) {
            instanceMutex_ = CreateMutexA(nullptr, TRUE, InstanceName(slot));
            // CreateMutexA also returns a handle to an existing mutex, setting
            // ERROR_ALREADY_EXISTS, so both tests are needed to know the name was free.
            if (instanceMutex_ != nullptr && GetLastError() != ERROR_ALREADY_EXISTS) {
                instanceNumber = slot;
                break;
            }
            // A handle to a slot that is already taken is closed before the next slot is tried, so
            // only the winning handle stays open.
            if (instanceMutex_ != nullptr) CloseHandle(instanceMutex_);
        }
        if (instanceNumber == 0) {
            CString message;
            message.Format("It is forbidden to launch more than %d instance of this application.",
                           20);
            // m_pMainWnd is not set yet, so this box has no owner.
            AfxMessageBox(message, MB_OK);
            return FALSE;
        }
        CUpdaterProbeDlg dialog(instanceNumber, gate);
        // The dialog lives on the stack, so m_pMainWnd points at it only while DoModal runs and is
        // cleared afterwards.
        m_pMainWnd = &dialog;
        sawMainWindow = AfxGetApp() == this;
        dialog.DoModal();
        // Copied out before the dialog is destroyed at the end of scope.
        workerCancelled = dialog.workerCancelled.load();
        m_pMainWnd = nullptr;
        return FALSE;
    }

    ~CUpdaterProbeApp() override {
        // When no slot was taken, every handle was already closed in the loop.
        if (instanceNumber != 0) CloseHandle(instanceMutex_);
    }

  private:
    HANDLE instanceMutex_ = nullptr;
};

class HeadlessApplicationTest : public ::testing::Test {
  protected:
    // mkdtemp replaces the XXXXXX in place; the resulting directory is exported so that the run's
    // files stay private to this test.
    void SetUp() override {
        char pattern[] = "/tmp/vkt3-app-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        setenv("VKT3_RUNTIME_DIR", dir.c_str(), 1);
    }
    void TearDown() override {
        // A test that stopped early can leave the run waiting on a box or the dialog. The loop
        // keeps answering and closing every 10 ms until it ends, so the run never outlives app or
        // host.
        while (run.valid() && run.wait_for(10ms) != std::future_status::ready) {
            host.AnswerMessageBox(IDCANCEL);
            host.Close();
        }
        unsetenv("VKT3_RUNTIME_DIR");
        std::filesystem::remove_all(dir);
    }
    void Launch(CWinApp& app) {
        // Captures app and host by reference; TearDown waits for the run so that both stay alive
        // long enough.
        run = std::async(std::launch::async, [&] { return RunApplication(app, host); });
    }
    bool Ended() { return run.wait_for(kTimeout) == std::future_status::ready; }

    std::string dir;
    CHeadlessHost host;
    std::future<int> run;
};

TEST_F(HeadlessApplicationTest, StartUpdateAndExit) {
    CUpdaterProbeApp app;
    Launch(app);
    ASSERT_TRUE(host.WaitUntil([&] { return host.IsShown(); }, kTimeout));

    // The warning came first, owned by the window that was not shown yet.
    const std::vector<HeadlessEvent> start = host.Events();
    ASSERT_GE(start.size(), 2u);
    EXPECT_EQ(start[0].kind, Kind::kWindowCreated);
    EXPECT_EQ(start[1].kind, Kind::kMessageBox);
    EXPECT_EQ(start[1].text, "Please close Fadrex and all applications.");
    EXPECT_EQ(start[1].caption, "KAVO VKT-3 Firmware Updater");
    EXPECT_TRUE(start[1].owned);
    EXPECT_EQ(host.Title(), "KAVO VKT-3 System v1.21 Updater");
    EXPECT_EQ(host.SystemMenu().back().text, "About KAVO VKT-3 Firmware Updater(&A)...");

    host.Click(IDOK);
    // Waiting for 1004 to be disabled means the worker exists before any blocks are allowed.
    ASSERT_TRUE(host.WaitUntil([&] { return !host.IsEnabled(1004); }, kTimeout));
    app.gate.Allow(kBlocks);
    ASSERT_TRUE(
        host.WaitUntil([&] { return host.Text(1003) == "Version update completed."; }, kTimeout));
    EXPECT_EQ(
        host.TextHistory(vkt3::kUpdaterLayoutId, 1003),
        (std::vector<std::string>{"Data transmit  0 / 8192 ", "Data transmit  2048 / 8192 ",
                                  "Data transmit  4096 / 8192 ", "Data transmit  6144 / 8192 ",
                                  "Version update completed."}));
    // Four blocks of 2048 give 8192.
    EXPECT_EQ(host.ProgressPosition(1002), 8192);
    ASSERT_TRUE(
        host.WaitUntil([&] { return host.IsEnabled(IDOK) && host.IsEnabled(1004); }, kTimeout));

    // The worker has already finished, so OnDestroy's Cancel and join return at once and
    // workerCancelled stays false.
    host.PressEscape();
    ASSERT_TRUE(Ended());
    EXPECT_EQ(run.get(), 0);
    EXPECT_TRUE(app.sawMainWindow);
    EXPECT_EQ(app.instanceNumber, 1);
    EXPECT_FALSE(app.workerCancelled);
}

TEST_F(HeadlessApplicationTest, ClosingDuringARunCancelsTheWorker) {
    CUpdaterProbeApp app;
    Launch(app);
    ASSERT_TRUE(host.WaitUntil([&] { return host.IsShown(); }, kTimeout));
    host.Click(IDOK);
    // Blocks 0 and 1 pass and the bar reaches 4096. The worker then blocks in Pass(2), so Close
    // must cancel it, and only two status texts appear.
    app.gate.Allow(2);
    ASSERT_TRUE(
        host.WaitUntil([&] { return host.ProgressPosition(1002) == 2 * kBlockSize; }, kTimeout));
    host.Close();
    ASSERT_TRUE(Ended()) << "closing waited for the worker while it waited for the window";
    EXPECT_EQ(run.get(), 0);
    EXPECT_TRUE(app.workerCancelled);
    EXPECT_EQ(host.TextHistory(vkt3::kUpdaterLayoutId, 1003).size(), 2u);
    EXPECT_EQ(host.Events().back().kind, Kind::kWindowDestroyed);
}

TEST_F(HeadlessApplicationTest, InstanceSlots) {
    struct Case {
        std::vector<int> held;  // slots held by other copies
        int slot;               // 0: refused
    };
    std::vector<int> all;
    for (int slot = 1; slot <= 20; ++slot) all.push_back(slot);
    // The first free slot wins: with 1 and 3 held the app takes 2, with 2 and 3 held it takes 1,
    // and with all 20 held it is refused.
    const Case cases[] = {{{}, 1}, {{1}, 2}, {{1, 3}, 2}, {{2, 3}, 1}, {all, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        std::vector<HANDLE> held;
        // The test holds these mutexes itself; they are released at the end of each case so the
        // next case starts with every slot free.
        for (int slot : c.held) held.push_back(CreateMutexA(nullptr, TRUE, InstanceName(slot)));
        CHeadlessHost caseHost;
        CUpdaterProbeApp app;
        auto caseRun =
            std::async(std::launch::async, [&] { return RunApplication(app, caseHost); });
        if (c.slot != 0) {
            ASSERT_TRUE(caseHost.WaitUntil([&] { return caseHost.IsShown(); }, kTimeout));
            EXPECT_EQ(caseHost.Title(), InstanceName(c.slot).Str());
            caseHost.Close();
        }
        ASSERT_EQ(caseRun.wait_for(kTimeout), std::future_status::ready);
        EXPECT_EQ(caseRun.get(), 0);
        EXPECT_EQ(app.instanceNumber, c.slot);
        if (c.slot == 0) {
            // No window: a box without an owner, named after the program, with the warning icon.
            const std::vector<HeadlessEvent> events = caseHost.Events();
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events[0].kind, Kind::kMessageBox);
            EXPECT_EQ(events[0].text,
                      "It is forbidden to launch more than 20 instance of this application.");
            EXPECT_EQ(events[0].caption, "headless_application_test");
            EXPECT_EQ(events[0].style, MB_OK | MB_ICONWARNING);
            EXPECT_FALSE(events[0].owned);
            EXPECT_EQ(events[1].kind, Kind::kMessageBoxClosed);
        }
        for (HANDLE handle : held) CloseHandle(handle);
    }
}

}  // namespace
