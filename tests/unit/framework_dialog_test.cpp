// The window framework on the headless host: control binding, message map dispatch, input,
// the system menu, icons, nested dialogs and message boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/rv3_updator_app.h"
#include "hosts/headless/headless_host.h"
#include "platform/framework/framework.h"
#include "resources/layouts.h"
#include "resources/resource_ids.h"

namespace vkt3 {

namespace {

using namespace std::chrono_literals;
using Kind = HeadlessEvent::Kind;

// Every wait is bounded by this, so a dialog that hangs fails its test instead of stalling the
// run.
constexpr auto kTimeout = 10s;
// No dialog here ends with this value. Result returns it when the modal loop has not finished
// within kTimeout, and the case table uses it to mean the input must leave the dialog open.
constexpr INT_PTR kStillRunning = -2;

// A dialog on the updater's layout with a message map of its own, logging its handlers.
class CProbeDlg : public CDialog {
  public:
    CProbeDlg() : CDialog(kUpdaterLayoutId) {}

    CButton executeButton;
    CButton rescanButton;
    CComboBox outputList;
    CEdit statusLine;
    CProgressCtrl progressBar;
    // The test expects this edit's text to stay empty and the edit to report disabled, because id
    // 4711 is not in the layout.
    CEdit unbound;  // bound to an id that the layout does not have

    // onInit runs inside OnInitDialog on the modal loop's thread, before the window is shown.
    // onExecute runs from the IDOK handler.
    std::function<void(CProbeDlg&)> onInit;
    std::function<void(CProbeDlg&)> onExecute;

    // Handlers log on the modal loop's thread while the test reads from its own thread, so both
    // sides lock the mutex, and callers get a copy.
    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    void Log(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }

  protected:
    void DoDataExchange(CDataExchange* pDX) override {
        CDialog::DoDataExchange(pDX);
        DDX_Control(pDX, kOutputListId, outputList);
        DDX_Control(pDX, kProgressId, progressBar);
        DDX_Control(pDX, IDOK, executeButton);
        DDX_Control(pDX, kStatusLineId, statusLine);
        DDX_Control(pDX, kRescanId, rescanButton);
        DDX_Control(pDX, 4711, unbound);
    }
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        if (onInit) onInit(*this);
        return TRUE;
    }
    // The entries and the map are built once. Chaining to CDialog's map leaves every message not
    // listed to the defaults: IDCANCEL, for one, ends the dialog with only "destroy" logged.
    const MessageMap* GetMessageMap() const override {
        static const MessageMapEntry entries[] = {
            SysCommandEntry<&CProbeDlg::OnSysCommand>(),
            ClickedEntry<&CProbeDlg::OnExecute>(IDOK),
            DestroyEntry<&CProbeDlg::OnDestroy>(),
            ClickedEntry<&CProbeDlg::OnRescan>(kRescanId),
        };
        static const MessageMap map{CDialog::GetMessageMap(), entries};
        return &map;
    }

    // The command id is logged in hex and then passed on, so default commands still act. The close
    // box must log "syscommand f060" and then "destroy".
    void OnSysCommand(UINT id, LPARAM lParam) {
        char text[32];
        std::snprintf(text, sizeof text, "syscommand %x", id);
        Log(text);
        CDialog::OnSysCommand(id, lParam);
    }
    void OnExecute() {
        Log("execute");
        if (onExecute) onExecute(*this);
    }
    void OnRescan() { Log("rescan"); }
    void OnDestroy() {
        Log("destroy");
        CDialog::OnDestroy();
    }

  private:
    mutable std::mutex mutex;
    std::vector<std::string> calls;
};

class DialogTest : public ::testing::Test {
  protected:
    // Framework calls reach the host only while it is current, so each test installs it before any
    // dialog is made.
    void SetUp() override { SetCurrentHost(&host); }
    void TearDown() override {
        // A failed test may leave the dialog open: close whatever is there.
        while (run.valid() && run.wait_for(10ms) != std::future_status::ready) {
            host.AnswerMessageBox(IDCANCEL);
            host.Close();
        }
        SetCurrentHost(nullptr);
    }

    // Runs the dialog's modal loop on a thread of its own, as a program's main thread would,
    // and waits until it is shown.
    void Start(CDialog& dialog) {
        // The dialog is captured by reference, so it must outlive the modal thread. Each test
        // waits on Result before its dialog goes out of scope.
        run = std::async(std::launch::async, [&dialog] { return dialog.DoModal(); });
        // Input sent before the window is shown could arrive before the controls are bound, so the
        // test waits for the window to appear.
        ASSERT_TRUE(host.WaitUntil([&] { return host.IsShown(); }, kTimeout));
    }
    INT_PTR Result() {
        if (run.wait_for(kTimeout) != std::future_status::ready) return kStillRunning;
        // A future's get may be called only once, so each started dialog calls Result a single
        // time.
        return run.get();
    }
    std::vector<HeadlessEvent> EventsOf(Kind kind) const {
        std::vector<HeadlessEvent> found;
        for (const HeadlessEvent& event : host.Events()) {
            if (event.kind == kind) found.push_back(event);
        }
        return found;
    }

    CHeadlessHost host;
    std::future<INT_PTR> run;
};

TEST_F(DialogTest, ControlsAreBoundByIdAndKeepTheirState) {
    CProbeDlg dialog;
    std::vector<int> positions;
    int countAfterAdd = 0, selectionBefore = 0, selected = 0, badSelection = 0;
    int selectionAfterBad = 0, countAfterReset = 0, selectionAfterReset = 0;
    CString entry, status, unboundText;
    int rangeLow = 0, rangeHigh = 0, initialHigh = 0, clamped = 0, previous = 0;
    BOOL unboundEnabled = TRUE;
    dialog.onInit = [&](CProbeDlg& d) {
        // AddString must return positions 0, 1 and 2 in the order the strings were added.
        for (const char* name : {"MIDIOUT2 (KAVO VKT-3)", "Other", "KAVO VKT-3"}) {
            positions.push_back(d.outputList.AddString(name));
        }
        countAfterAdd = d.outputList.GetCount();
        selectionBefore = d.outputList.GetCurSel();
        selected = d.outputList.SetCurSel(1);
        d.outputList.GetLBText(1, entry);
        // An index past the last entry must return CB_ERR and also clear the selection made just
        // before.
        badSelection = d.outputList.SetCurSel(3);
        selectionAfterBad = d.outputList.GetCurSel();
        d.outputList.SetCurSel(2);

        // The range reads 0 to 100 until SetRange32 sets it.
        d.progressBar.GetRange(rangeLow, initialHigh);
        d.progressBar.SetRange32(0, 4096);
        d.progressBar.GetRange(rangeLow, rangeHigh);
        // SetPos returns the old position, 0. The 5000 is clamped to the top of the range, 4096.
        previous = d.progressBar.SetPos(5000);
        clamped = d.progressBar.GetPos();

        d.statusLine.SetWindowText("Erasing Flash memory.");
        d.statusLine.GetWindowText(status);
        d.unbound.SetWindowText("lost");
        d.unbound.GetWindowText(unboundText);
        unboundEnabled = d.unbound.IsWindowEnabled();
    };
    Start(dialog);

    EXPECT_EQ(positions, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(countAfterAdd, 3);
    EXPECT_EQ(selectionBefore, CB_ERR);
    EXPECT_EQ(selected, 1);
    EXPECT_EQ(entry, "Other");
    EXPECT_EQ(badSelection, CB_ERR);
    EXPECT_EQ(selectionAfterBad, CB_ERR);
    EXPECT_EQ(initialHigh, 100);
    EXPECT_EQ(rangeHigh, 4096);
    EXPECT_EQ(previous, 0);
    EXPECT_EQ(clamped, 4096);
    EXPECT_EQ(status, "Erasing Flash memory.");
    EXPECT_TRUE(unboundText.IsEmpty());
    EXPECT_FALSE(unboundEnabled);

    // The host sees the same state, and the layout's own.
    EXPECT_EQ(host.Items(kOutputListId),
              (std::vector<std::string>{"MIDIOUT2 (KAVO VKT-3)", "Other", "KAVO VKT-3"}));
    // The selection is 2, set last in onInit after the failed SetCurSel(3).
    EXPECT_EQ(host.Selection(kOutputListId), 2);
    EXPECT_EQ(host.ProgressRange(kProgressId), std::make_pair(0, 4096));
    EXPECT_EQ(host.ProgressPosition(kProgressId), 4096);
    EXPECT_EQ(host.Text(kStatusLineId), "Erasing Flash memory.");
    // This text and the visibility checks below come from the layout itself, not from the test.
    EXPECT_EQ(host.Text(kVersionCheckId), "Version Check");
    EXPECT_FALSE(host.IsVisible(kInputListId));
    EXPECT_TRUE(host.IsVisible(kDeviceStatusId));

    // From another thread, the same calls reach the same controls.
    dialog.outputList.ResetContent();
    // These calls run on the test thread while the modal loop runs on its own, yet they change the
    // same list.
    countAfterReset = dialog.outputList.GetCount();
    selectionAfterReset = dialog.outputList.GetCurSel();
    EXPECT_EQ(countAfterReset, 0);
    EXPECT_EQ(selectionAfterReset, CB_ERR);
    EXPECT_TRUE(host.Items(kOutputListId).empty());

    // Escape must end the loop with IDCANCEL through the default handling.
    host.PressEscape();
    EXPECT_EQ(Result(), IDCANCEL);
}

TEST_F(DialogTest, InputReachesTheMessageMap) {
    struct Case {
        const char* name;
        std::function<bool(CHeadlessHost&)> input;
        std::vector<std::string> calls;
        INT_PTR result;
    };
    // Each case uses a fresh dialog. Enter must act as a click on IDOK. Clicks on a button that is
    // not in the map, or on an edit box, must log nothing. The system command 0x0010 is logged as
    // "syscommand 10" because of the %x format. Exit and Escape log only "destroy". The close box
    // passes through OnSysCommand first, so it logs "syscommand f060" before "destroy".
    const Case cases[] = {
        {"click Execute",
         [](CHeadlessHost& h) { return h.Click(IDOK); },
         {"execute"},
         kStillRunning},
        {"Enter", [](CHeadlessHost& h) { return h.PressEnter(); }, {"execute"}, kStillRunning},
        {"click Rescan",
         [](CHeadlessHost& h) { return h.Click(kRescanId); },
         {"rescan"},
         kStillRunning},
        {"click a button off the map",
         [](CHeadlessHost& h) { return h.Click(kVersionCheckId); },
         {},
         kStillRunning},
        {"click an edit box",
         [](CHeadlessHost& h) { return h.Click(kStatusLineId); },
         {},
         kStillRunning},
        {"system menu entry",
         [](CHeadlessHost& h) { return h.SystemCommand(0x0010); },
         {"syscommand 10"},
         kStillRunning},
        {"other system command",
         [](CHeadlessHost& h) { return h.SystemCommand(SC_MOVE); },
         {"syscommand f010"},
         kStillRunning},
        {"click Exit", [](CHeadlessHost& h) { return h.Click(IDCANCEL); }, {"destroy"}, IDCANCEL},
        {"Escape", [](CHeadlessHost& h) { return h.PressEscape(); }, {"destroy"}, IDCANCEL},
        {"close box",
         [](CHeadlessHost& h) { return h.Close(); },
         {"syscommand f060", "destroy"},
         IDCANCEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CProbeDlg dialog;
        Start(dialog);
        ASSERT_TRUE(c.input(host));
        if (c.result == kStillRunning) {
            // The test waits for the host to go idle so the handler has run before the log is
            // read.
            ASSERT_TRUE(host.WaitIdle(kTimeout));
            EXPECT_EQ(dialog.Calls(), c.calls);
            EXPECT_EQ(host.TopLayoutId(), kUpdaterLayoutId);
            host.PressEscape();
            EXPECT_EQ(Result(), IDCANCEL);
        } else {
            EXPECT_EQ(Result(), c.result);
            EXPECT_EQ(dialog.Calls(), c.calls);
            // With the dialog ended, no layout is on top, so TopLayoutId must be 0.
            EXPECT_EQ(host.TopLayoutId(), 0);
        }
    }
}

TEST_F(DialogTest, DisabledButtonsTakeNoClicksAndNoEnter) {
    CProbeDlg dialog;
    dialog.onInit = [](CProbeDlg& d) {
        d.executeButton.EnableWindow(FALSE);
        d.rescanButton.EnableWindow(FALSE);
    };
    Start(dialog);
    host.Click(IDOK);
    host.PressEnter();
    host.Click(kRescanId);
    ASSERT_TRUE(host.WaitIdle(kTimeout));
    EXPECT_TRUE(dialog.Calls().empty());
    EXPECT_FALSE(host.IsEnabled(IDOK));

    // Enabled again (from this thread), it works; EnableWindow tells it was disabled.
    EXPECT_TRUE(dialog.executeButton.EnableWindow(TRUE));
    EXPECT_FALSE(dialog.executeButton.EnableWindow(TRUE));
    EXPECT_TRUE(dialog.executeButton.IsWindowEnabled());
    host.PressEnter();
    ASSERT_TRUE(host.WaitIdle(kTimeout));
    EXPECT_EQ(dialog.Calls(), std::vector<std::string>{"execute"});
    host.Close();
    EXPECT_EQ(Result(), IDCANCEL);
}

TEST_F(DialogTest, SystemMenuIconsAndTitle) {
    CWinApp app("probe");
    CProbeDlg dialog;
    HICON icon = nullptr;
    int sizeBefore = 0;
    bool revertGaveNoMenu = false;
    dialog.onInit = [&](CProbeDlg& d) {
        CMenu* menu = d.GetSystemMenu(FALSE);
        ASSERT_NE(menu, nullptr);
        sizeBefore = menu->GetMenuItemCount();
        // GetSystemMenu(TRUE) reverts the menu and returns null. The 0x0020 entry appended before
        // the revert is dropped, which is why the final menu has exactly sizeBefore + 2 items.
        menu->AppendMenu(MF_STRING, 0x0020, "dropped by the revert");
        revertGaveNoMenu = d.GetSystemMenu(TRUE) == nullptr;
        menu = d.GetSystemMenu(FALSE);
        menu->AppendMenu(MF_SEPARATOR);
        menu->AppendMenu(MF_STRING, 0x0010, LoadStringText(kAboutMenuTextId));
        icon = app.LoadIcon(kAppIconId);
        d.SetIcon(icon, TRUE);
        d.SetIcon(icon, FALSE);
        d.SetWindowText("KAVO VKT-3 System v1.21 Updater (2)");
    };
    Start(dialog);

    EXPECT_TRUE(revertGaveNoMenu);
    // The entry added before the revert is gone.
    const std::vector<MenuItem> menu = host.SystemMenu();
    ASSERT_EQ(static_cast<int>(menu.size()), sizeBefore + 2);
    EXPECT_EQ(menu[menu.size() - 2].flags, MF_SEPARATOR);
    EXPECT_EQ(menu.back().flags, MF_STRING);
    EXPECT_EQ(menu.back().id, 0x0010u);
    EXPECT_EQ(menu.back().text, "About KAVO VKT-3 Firmware Updater(&A)...");

    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(IconResourceId(icon), kAppIconId);
    // An id with no icon resource must give a null icon.
    EXPECT_EQ(app.LoadIcon(129), nullptr);
    EXPECT_EQ(host.Icon(true), icon);
    EXPECT_EQ(host.Icon(false), icon);
    EXPECT_EQ(host.Title(), "KAVO VKT-3 System v1.21 Updater (2)");

    // Everything was set up before the window was shown.
    const std::vector<HeadlessEvent> events = host.Events();
    const auto shown = std::find_if(events.begin(), events.end(), [](const HeadlessEvent& e) {
        return e.kind == Kind::kWindowShown;
    });
    const auto title = std::find_if(events.begin(), events.end(),
                                    [](const HeadlessEvent& e) { return e.kind == Kind::kTitle; });
    // The title event must come before the shown event: everything set in OnInitDialog happens
    // before the window appears.
    EXPECT_LT(title - events.begin(), shown - events.begin());
    host.Close();
    EXPECT_EQ(Result(), IDCANCEL);
}

TEST_F(DialogTest, DialogOpenedFromAHandlerIsModalOverTheWindow) {
    CProbeDlg dialog;
    // A nested modal loop runs inside the handler. The about box's OK ends it with IDOK, which is
    // 1, so the log reads "about ended 1".
    dialog.onExecute = [](CProbeDlg& d) {
        // No map of its own: its OK button keeps the default handling.
        CDialog about(kAboutLayoutId);
        d.Log("about ended " + std::to_string(about.DoModal()));
    };
    Start(dialog);
    host.Click(IDOK);
    ASSERT_TRUE(host.WaitUntil(
        [&] { return host.TopLayoutId() == kAboutLayoutId && host.IsShown(); }, kTimeout));
    EXPECT_EQ(host.Title(), "About KAVO VKT-3 Firmware Updater");

    // Enter presses the box's OK, which ends the box.
    host.PressEnter();
    // The updater must be back on top before the log is read, which shows that the nested loop has
    // returned into OnExecute.
    ASSERT_TRUE(host.WaitUntil([&] { return host.TopLayoutId() == kUpdaterLayoutId; }, kTimeout));
    ASSERT_TRUE(host.WaitIdle(kTimeout));
    EXPECT_EQ(dialog.Calls(), (std::vector<std::string>{"execute", "about ended 1"}));
    host.PressEscape();
    EXPECT_EQ(Result(), IDCANCEL);
}

TEST_F(DialogTest, InputWaitsWhileABoxIsOpen) {
    CProbeDlg dialog;
    int answer = 0;
    dialog.onExecute = [&](CProbeDlg& d) {
        answer = d.MessageBox("Please close Fadrex and all applications.",
                              "KAVO VKT-3 Firmware Updater", MB_OK | MB_ICONWARNING);
    };
    // kHoldOpen keeps each box open until AnswerMessageBox, so the test can send input while a box
    // is up.
    host.SetMessageBoxScript([](const HeadlessEvent&) { return CHeadlessHost::kHoldOpen; });
    Start(dialog);
    host.Click(IDOK);
    ASSERT_TRUE(host.WaitUntil([&] { return host.OpenMessageBoxes().size() == 1; }, kTimeout));

    // The window under the box takes no input: neither a click nor Escape.
    host.Click(kRescanId);
    host.PressEscape();
    ASSERT_TRUE(host.WaitIdle(kTimeout));
    // Only "execute" is logged. The click and the Escape sent while the box was open had no
    // effect, and Escape would otherwise have ended the dialog.
    EXPECT_EQ(dialog.Calls(), std::vector<std::string>{"execute"});

    const HeadlessEvent box = host.OpenMessageBoxes().front();
    EXPECT_EQ(box.text, "Please close Fadrex and all applications.");
    EXPECT_EQ(box.caption, "KAVO VKT-3 Firmware Updater");
    EXPECT_EQ(box.style, MB_OK | MB_ICONWARNING);
    EXPECT_TRUE(box.owned);
    EXPECT_EQ(box.layoutId, kUpdaterLayoutId);
    // The box must be owned by the updater window and run on the window thread, not on the test
    // thread.
    EXPECT_EQ(box.thread, host.WindowThread());

    // The answer becomes MessageBox's return value, which is checked through `answer` at the end.
    ASSERT_TRUE(host.AnswerMessageBox(IDCANCEL));
    ASSERT_TRUE(host.WaitUntil([&] { return host.OpenMessageBoxes().empty(); }, kTimeout));
    host.Click(kRescanId);
    ASSERT_TRUE(host.WaitIdle(kTimeout));
    EXPECT_EQ(dialog.Calls(), (std::vector<std::string>{"execute", "rescan"}));
    host.PressEscape();
    EXPECT_EQ(Result(), IDCANCEL);
    EXPECT_EQ(answer, IDCANCEL);
}

TEST_F(DialogTest, AfxMessageBoxHasNoOwnerAndTheProgramNameAsCaption) {
    struct Case {
        UINT type;
        UINT shown;
    };
    // A box without an icon style must gain MB_ICONWARNING. An icon given by the caller is kept.
    const Case cases[] = {
        {MB_OK, MB_OK | MB_ICONWARNING},
        {MB_OKCANCEL, MB_OKCANCEL | MB_ICONWARNING},
        {MB_OK | MB_ICONERROR, MB_OK | MB_ICONERROR},
        {MB_OK | MB_ICONINFORMATION, MB_OK | MB_ICONINFORMATION},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            AfxMessageBox("It is forbidden to launch more than 20 instance of this application.",
                          c.type),
            IDOK);
    }
    {
        CWinApp named("vkt3-updater");
        // The number is taken as a string resource id, and the box shows that string's text. The
        // caption comes from the application object that exists at that moment.
        AfxMessageBox(109u);
    }
    const std::vector<HeadlessEvent> boxes = EventsOf(Kind::kMessageBox);
    // The four boxes from the table come first, then the single box shown under the named
    // application.
    ASSERT_EQ(boxes.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(boxes[i].style, cases[i].shown);
        EXPECT_FALSE(boxes[i].owned);
        EXPECT_EQ(boxes[i].layoutId, 0);
        // No application object: the executable's base name.
        EXPECT_EQ(boxes[i].caption, "framework_dialog_test");
    }
    EXPECT_EQ(boxes.back().caption, "vkt3-updater");
    EXPECT_EQ(boxes.back().text, "In Progress.");
}

// The updater's application object: registered while it lives; its command map sends the
// standard Help command to the default handler and nothing else anywhere.
TEST(ApplicationTest, CommandMapAndApplicationObject) {
    // No application object exists outside the scope below. Constructing one registers it, and
    // destroying it clears the registration.
    EXPECT_EQ(AfxGetApp(), nullptr);
    {
        CRv3UpdatorApp app;
        EXPECT_EQ(AfxGetApp(), &app);
        EXPECT_STREQ(app.AppName(), "framework_dialog_test");
        // OnCmdMsg must handle only ID_HELP with a second argument of 0. Any other id or code
        // returns false.
        EXPECT_TRUE(app.OnCmdMsg(ID_HELP, 0));
        EXPECT_FALSE(app.OnCmdMsg(ID_HELP + 1, 0));
        EXPECT_FALSE(app.OnCmdMsg(ID_HELP, 1));
    }
    EXPECT_EQ(AfxGetApp(), nullptr);
}

}  // namespace

}  // namespace vkt3
