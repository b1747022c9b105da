// The updater application from its start: the warning before anything else, the instance
// slot in the title, the system menu and the About box, and the twenty slots shared with other
// copies of the updater and other programs, which run here as processes of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/instance_slots.h"
#include "platform/midi/faults/faults.h"
#include "platform/midi/virtual/transport.h"
#include "resources/resource_ids.h"
#include "tests/support/updater_harness.h"

extern char** environ;

namespace vkt3 {
namespace {

using Kind = HeadlessEvent::Kind;

const char* const kCopyVariable = "VKT3_UPDATER_COPY";

// The titles of the slots the tests meet.
const std::string kSlot1Title = "KAVO VKT-3 System v1.21 Updater";
const std::string kSlot2Title = "KAVO VKT-3 System v1.21 Updater (2)";
const std::string kSlot4Title = "KAVO VKT-3 System v1.21 Updater (4)";
const std::string kSlot20Title = "KAVO VKT-3 System v1.21 Updater (20)";

// Other copies and other programs hold a slot by the updater's own name for it.
std::vector<HANDLE> HoldSlots(const std::vector<int>& slots) {
    std::vector<HANDLE> handles;
    for (int slot : slots) {
        HANDLE handle = CreateMutexA(nullptr, TRUE, InstanceName(slot).c_str());
        EXPECT_NE(handle, nullptr);
        EXPECT_EQ(GetLastError(), 0u) << "slot " << slot << " was taken already";
        handles.push_back(handle);
    }
    return handles;
}

void LetGo(const std::vector<HANDLE>& handles) {
    for (HANDLE handle : handles) {
        CloseHandle(handle);
    }
}

std::vector<int> Slots(int first, int last) {
    std::vector<int> slots;
    for (int slot = first; slot <= last; ++slot) {
        slots.push_back(slot);
    }
    return slots;
}

// ---------------------------------------------------------------------------------------------
// Other processes: this program started again with VKT3_UPDATER_COPY set.
//   copy     a copy of the updater; reports its window's title (or "refused"), and closes
//            its window when its input ends;
//   hold N   another program that holds slot N's name; reports "held", holds it likewise.

void Report(const std::string& text) {
    const std::string line = text + "\n";
    if (write(STDOUT_FILENO, line.data(), line.size()) < 0) {
        _exit(3);
    }
}

void WaitForEndOfInput() {
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
}

int RunAsOtherProcess(const std::string& mode) {
    if (mode.rfind("hold ", 0) == 0) {
        HANDLE handle =
            CreateMutexA(nullptr, TRUE, InstanceName(std::atoi(mode.c_str() + 5)).c_str());
        Report(handle != nullptr && GetLastError() == 0 ? "held" : "taken");
        WaitForEndOfInput();
        CloseHandle(handle);
        return 0;
    }
    if (mode == "copy") {
        HarnessOptions options;
        options.plugDevice = false;
        const char* folder = std::getenv("XDG_RUNTIME_DIR");
        options.slotFolder = folder != nullptr ? folder : "";
        CUpdaterHarness copy(options);
        if (!copy.OpenApplication(30s)) {
            Report("refused");
            return 0;
        }
        Report(copy.host.Title());
        WaitForEndOfInput();
        return copy.Close() ? 0 : 1;
    }
    return 2;
}

class COtherProcess {
  public:
    explicit COtherProcess(const std::string& mode) {
        int input[2];
        int output[2];
        if (pipe2(input, O_CLOEXEC) != 0) return;
        if (pipe2(output, O_CLOEXEC) != 0) {
            close(input[0]);
            close(input[1]);
            return;
        }
        std::vector<std::string> settings;
        for (char** entry = environ; *entry != nullptr; ++entry) settings.push_back(*entry);
        settings.push_back(std::string(kCopyVariable) + "=" + mode);
        std::vector<char*> environment;
        for (std::string& setting : settings) environment.push_back(setting.data());
        environment.push_back(nullptr);
        char program[] = "updater_app_test";
        char* arguments[] = {program, nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, arguments, environment.data()) !=
            0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        toChild = input[1];
        fromChild = output[0];
    }
    ~COtherProcess() {
        if (pid > 0) Kill();
        if (fromChild >= 0) close(fromChild);
    }
    COtherProcess(const COtherProcess&) = delete;
    COtherProcess& operator=(const COtherProcess&) = delete;

    // The line the process reported; empty when it said nothing in time.
    std::string Report() {
        std::string text;
        pollfd ready{fromChild, POLLIN, 0};
        char byte;
        while (poll(&ready, 1, 30000) == 1 && read(fromChild, &byte, 1) == 1 && byte != '\n') {
            text += byte;
        }
        return text;
    }
    // Ends it normally (a copy closes its window); its exit status.
    int End() {
        close(toChild);
        toChild = -1;
        return Wait();
    }
    // Ends it the hard way: no chance to let go of anything itself.
    void Kill() {
        kill(pid, SIGKILL);
        Wait();
    }

  private:
    int Wait() {
        if (toChild >= 0) close(toChild);
        toChild = -1;
        int status = -1;
        waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
};

// ---------------------------------------------------------------------------------------------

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

HarnessOptions NoDevice() {
    HarnessOptions options;
    options.plugDevice = false;
    return options;
}

// The warning is the first thing the user meets: the window is not shown and has not looked
// for the device until it is closed.
TEST(UpdaterStartUp, WarningComesFirst) {
    CUpdaterHarness harness;
    CHeadlessHost& host = harness.host;
    host.SetMessageBoxScript([](const HeadlessEvent& box) {
        return box.caption == "KAVO VKT-3 Firmware Updater" ? CHeadlessHost::kHoldOpen : IDOK;
    });
    const CAnswerBoxesAtEnd answerAtEnd{host};
    harness.StartApplication();
    // The box is open before the host records it.
    ASSERT_TRUE(host.WaitUntil(
        [&] { return host.OpenMessageBoxes().size() == 1 && host.EventCount() >= 2; }, 10s));

    const HeadlessEvent box = host.OpenMessageBoxes()[0];
    EXPECT_EQ(box.text, "Please close Fadrex and all applications.");
    EXPECT_EQ(box.style, MB_OK | MB_ICONWARNING);
    EXPECT_TRUE(box.owned);
    EXPECT_EQ(box.layoutId, kUpdaterLayoutId);
    std::vector<HeadlessEvent> events = host.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Kind::kWindowCreated);
    EXPECT_EQ(events[1].kind, Kind::kMessageBox);
    EXPECT_FALSE(host.IsShown());
    EXPECT_EQ(host.Title(), "");
    EXPECT_EQ(MidiFaults().CallCount(MidiCall::OutGetNumDevs), 0);
    EXPECT_EQ(MidiFaults().CallCount(MidiCall::InGetNumDevs), 0);

    ASSERT_TRUE(host.AnswerMessageBox(IDOK));
    ASSERT_TRUE(harness.WaitForApplicationWindow());
    EXPECT_EQ(harness.dialog->link.Listening(), true);
    EXPECT_EQ(host.Text(kDeviceStatusId), "Device found. \r\nReady for update.");
    EXPECT_EQ(host.ProgressRange(kProgressId), std::make_pair(0, 100));
    EXPECT_EQ(harness.Boxes().size(), 1u);

    // After the box: the menu entry, the icons, discovery, the title, and only then the window.
    events = host.Events();
    auto first = [&](Kind kind) {
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i].kind == kind) return static_cast<int>(i);
        }
        return -1;
    };
    ASSERT_EQ(events[2].kind, Kind::kMessageBoxClosed);
    EXPECT_LT(2, first(Kind::kSystemMenu));
    EXPECT_LT(first(Kind::kSystemMenu), first(Kind::kIcon));
    EXPECT_LT(first(Kind::kIcon), first(Kind::kListItems));
    EXPECT_LT(first(Kind::kListItems), first(Kind::kTitle));
    EXPECT_LT(first(Kind::kTitle), first(Kind::kWindowShown));
    EXPECT_EQ(events[first(Kind::kWindowShown)].text, "KAVO VKT-3 System v1.21 Updater");
    EXPECT_TRUE(harness.Close());
}

// The copy's slot shows in its title and nowhere in its About box.
TEST(UpdaterStartUp, TitleSystemMenuAndAboutBoxInEachSlot) {
    struct Case {
        std::vector<int> held;  // by other copies
        int slot;
        const std::string& title;
    };
    const Case cases[] = {{{}, 1, kSlot1Title},
                          {{1}, 2, kSlot2Title},
                          {{1, 3}, 2, kSlot2Title},
                          {{2, 3}, 1, kSlot1Title},
                          {Slots(1, 19), 20, kSlot20Title}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        CUpdaterHarness harness(NoDevice());
        harness.SlotFolder();
        const std::vector<HANDLE> held = HoldSlots(c.held);
        ASSERT_TRUE(harness.OpenApplication());
        CHeadlessHost& host = harness.host;
        EXPECT_EQ(host.Title(), c.title);
        EXPECT_EQ(harness.app->instanceNumber, c.slot);

        const std::vector<MenuItem> menu = host.SystemMenu();
        ASSERT_GE(menu.size(), 2u);
        const MenuItem& separator = menu[menu.size() - 2];
        const MenuItem& about = menu.back();
        EXPECT_EQ(separator.flags, MF_SEPARATOR);
        EXPECT_EQ(about.flags, MF_STRING);
        EXPECT_EQ(about.id, 0x0010u);
        EXPECT_EQ(about.text, "About KAVO VKT-3 Firmware Updater(&A)...");
        for (std::size_t i = 0; i + 2 < menu.size(); ++i) {
            EXPECT_NE(menu[i].id, 0x0010u) << "the entry is there once";
        }

        ASSERT_TRUE(host.SystemCommand(0x0010));
        ASSERT_TRUE(host.WaitUntil(
            [&] { return host.TopLayoutId() == kAboutLayoutId && host.IsShown(); }, 10s));
        EXPECT_EQ(host.Title(), "About KAVO VKT-3 Firmware Updater");
        EXPECT_EQ(host.Text(kVersionBoxId), "KAVO VKT-3 System v1.21 Updater");
        ASSERT_TRUE(host.Click(kAboutOkId));
        ASSERT_TRUE(host.WaitUntil([&] { return host.TopLayoutId() == kUpdaterLayoutId; }, 10s));
        EXPECT_EQ(host.Title(), c.title);
        EXPECT_TRUE(harness.Close());
        LetGo(held);
    }
}

// The About command is recognised with its low four bits ignored; every other command is the
// system's.
TEST(UpdaterStartUp, SystemCommands) {
    enum class Effect { kAbout, kPassedOn, kMinimised, kClosed };
    struct Case {
        UINT command;
        Effect effect;
    };
    const Case cases[] = {{0x0010, Effect::kAbout},     {0x001F, Effect::kAbout},
                          {0x0020, Effect::kPassedOn},  {0x0000, Effect::kPassedOn},
                          {SC_MOVE, Effect::kPassedOn}, {SC_MINIMIZE, Effect::kMinimised},
                          {SC_CLOSE, Effect::kClosed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        CUpdaterHarness harness(NoDevice());
        ASSERT_TRUE(harness.OpenApplication());
        CHeadlessHost& host = harness.host;
        const std::size_t since = host.EventCount();
        ASSERT_TRUE(host.SystemCommand(c.command));
        switch (c.effect) {
            case Effect::kAbout:
                ASSERT_TRUE(host.WaitUntil(
                    [&] { return host.TopLayoutId() == kAboutLayoutId && host.IsShown(); }, 10s));
                ASSERT_TRUE(host.PressEscape());
                ASSERT_TRUE(
                    host.WaitUntil([&] { return host.TopLayoutId() == kUpdaterLayoutId; }, 10s));
                break;
            case Effect::kPassedOn: {
                ASSERT_TRUE(host.WaitIdle(10s));
                const std::vector<HeadlessEvent> events = host.Events();
                ASSERT_EQ(events.size(), since + 1);
                EXPECT_EQ(events[since].kind, Kind::kMessage);
                EXPECT_EQ(events[since].message, WM_SYSCOMMAND);
                EXPECT_EQ(events[since].wParam, c.command);
                break;
            }
            case Effect::kMinimised:
                ASSERT_TRUE(host.WaitIdle(10s));
                EXPECT_TRUE(host.IsIconic());
                EXPECT_EQ(host.TopLayoutId(), kUpdaterLayoutId);
                break;
            case Effect::kClosed:
                EXPECT_TRUE(harness.WaitForWindowEnd());
                EXPECT_EQ(harness.Boxes().size(), 1u);
                EXPECT_EQ(harness.ApplicationExitCode(), 0);
                break;
        }
        if (c.effect != Effect::kClosed) {
            EXPECT_TRUE(harness.Close());
        }
    }
}

// All twenty slot names held: the next copy says so, without an owner or a window, and ends.
// Once slot 1 is let go a copy takes it.
TEST(UpdaterInstances, TwentyFirstCopy) {
    for (const bool slotOneInAnotherProcess : {false, true}) {
        SCOPED_TRACE(slotOneInAnotherProcess ? "slot 1 held by another process"
                                             : "every slot held by this process");
        CUpdaterHarness harness(NoDevice());
        harness.SlotFolder();
        std::vector<HANDLE> held = HoldSlots(Slots(2, 20));
        std::unique_ptr<COtherProcess> other;
        HANDLE slotOne = nullptr;
        if (slotOneInAnotherProcess) {
            other = std::make_unique<COtherProcess>("hold 1");
            ASSERT_EQ(other->Report(), "held");
        } else {
            slotOne = HoldSlots({1})[0];
        }

        EXPECT_FALSE(harness.OpenApplication());
        EXPECT_FALSE(harness.IsOpen());
        const std::vector<HeadlessEvent> events = harness.host.Events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].kind, Kind::kMessageBox);
        EXPECT_EQ(events[0].text,
                  "It is forbidden to launch more than 20 instance of this application.");
        EXPECT_EQ(events[0].caption, "updater_app_test");
        EXPECT_EQ(events[0].style, MB_OK | MB_ICONWARNING);
        EXPECT_FALSE(events[0].owned);
        EXPECT_EQ(events[0].layoutId, 0);
        EXPECT_EQ(events[1].kind, Kind::kMessageBoxClosed);
        EXPECT_EQ(harness.app->instanceNumber, 0);
        EXPECT_EQ(harness.ApplicationExitCode(), 0);
        EXPECT_EQ(MidiFaults().CallCount(MidiCall::OutGetNumDevs), 0);

        if (slotOneInAnotherProcess) {
            EXPECT_EQ(other->End(), 0);
        } else {
            CloseHandle(slotOne);
        }
        ASSERT_TRUE(harness.OpenApplication());
        EXPECT_EQ(harness.host.Title(), kSlot1Title);
        EXPECT_TRUE(harness.Close());
        LetGo(held);
    }
}

// Copies of the updater in processes of their own, and another program holding a slot's name.
TEST(UpdaterInstances, CopiesInOtherProcesses) {
    CUpdaterHarness harness(NoDevice());
    harness.SlotFolder();
    COtherProcess first("copy");
    ASSERT_EQ(first.Report(), kSlot1Title);
    COtherProcess holder("hold 3");
    ASSERT_EQ(holder.Report(), "held");
    ASSERT_TRUE(harness.OpenApplication());
    EXPECT_EQ(harness.host.Title(), kSlot2Title);

    // Copy 1 ends while copy 2 runs: the next copy takes slot 1, the one after it slot 4.
    EXPECT_EQ(first.End(), 0);
    COtherProcess next("copy");
    EXPECT_EQ(next.Report(), kSlot1Title);
    COtherProcess fourth("copy");
    EXPECT_EQ(fourth.Report(), kSlot4Title);

    // A copy that is killed gives its slot back as well.
    next.Kill();
    EXPECT_TRUE(harness.Close());
    COtherProcess again("copy");
    EXPECT_EQ(again.Report(), kSlot1Title);
    COtherProcess later("copy");
    EXPECT_EQ(later.Report(), kSlot2Title);
    EXPECT_EQ(again.End(), 0);
    EXPECT_EQ(later.End(), 0);
    EXPECT_EQ(fourth.End(), 0);
}

}  // namespace
}  // namespace vkt3

int main(int argc, char** argv) {
    if (const char* mode = std::getenv(vkt3::kCopyVariable)) {
        return vkt3::RunAsOtherProcess(mode);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
