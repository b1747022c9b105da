// Named mutexes across real processes: a name held elsewhere is seen as taken, and is given
// back when its holder ends (also by SIGKILL); a lock held by another program counts as held.
// Which slot a copy of the updater takes is its application's part (updater_app_test).
#include "platform/instance_slots.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/rv3_updator_app.h"
#include "tests/support/scoped_env.h"

namespace vkt3 {

namespace {

// 1 when this call made the mutex of slot `slot`: the name was free. 0 when it was taken.
int Hold(int slot) {
    HANDLE handle = CreateMutexA(nullptr, TRUE, InstanceName(slot).c_str());
    return handle != nullptr && GetLastError() == 0 ? 1 : 0;
}

void Report(int value) {
    const std::string line = std::to_string(value) + "\n";
    if (write(STDOUT_FILENO, line.data(), line.size()) < 0) _exit(3);
}

void WaitForEndOfInput() {
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
}

// The helper programs are this test program started again with VKT3_SLOT_HELPER set:
//   hold N      makes slot N's mutex, reports Hold(N), holds it until its input ends;
//   flock PATH  a program of another kind that locks PATH, reports 1, holds it likewise.
const bool helperMode = [] {
    const char* mode = std::getenv("VKT3_SLOT_HELPER");
    if (mode == nullptr) return false;
    const std::string command = mode;
    if (command.rfind("hold ", 0) == 0) {
        Report(Hold(std::atoi(command.c_str() + 5)));
    } else if (command.rfind("flock ", 0) == 0) {
        const int fd = open(command.substr(6).c_str(), O_RDWR | O_CREAT, 0600);
        Report(fd >= 0 && flock(fd, LOCK_EX) == 0 ? 1 : 0);
    } else {
        _exit(2);
    }
    WaitForEndOfInput();
    _exit(0);
}();

class CHelper {
  public:
    explicit CHelper(const std::string& mode) {
        int input[2];
        int output[2];
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return;
        const std::string variable = "VKT3_SLOT_HELPER=" + mode;
        std::vector<char*> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
        environment.push_back(const_cast<char*>(variable.c_str()));
        environment.push_back(nullptr);
        char program[] = "instance_slots_helper";
        char* arguments[] = {program, nullptr};
        pid = fork();
        if (pid == 0) {
            dup2(input[0], STDIN_FILENO);
            dup2(output[1], STDOUT_FILENO);
            execve("/proc/self/exe", arguments, environment.data());
            _exit(127);
        }
        close(input[0]);
        close(output[1]);
        toChild = input[1];
        fromChild = output[0];
    }
    ~CHelper() {
        if (pid > 0) Kill();
        if (fromChild >= 0) close(fromChild);
    }

    // What the helper reported; -1 when it said nothing in time.
    int Report() {
        std::string text;
        pollfd ready{fromChild, POLLIN, 0};
        char byte;
        while (poll(&ready, 1, 10000) == 1 && read(fromChild, &byte, 1) == 1 && byte != '\n') {
            text += byte;
        }
        return text.empty() ? -1 : std::atoi(text.c_str());
    }
    // Ends the helper normally.
    void End() {
        close(toChild);
        toChild = -1;
        Wait();
    }
    // Ends it the hard way: no chance to let go of anything itself.
    void Kill() {
        kill(pid, SIGKILL);
        Wait();
    }

  private:
    void Wait() {
        if (toChild >= 0) close(toChild);
        toChild = -1;
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
};

class InstanceSlotsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/vkt3-slots-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        runtimeDir.emplace("XDG_RUNTIME_DIR", dir);
    }
    void TearDown() override {
        runtimeDir.reset();
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    std::optional<CScopedEnv> runtimeDir;
};

TEST_F(InstanceSlotsTest, NamesHeldByOtherProcesses) {
    CHelper first("hold 1");
    ASSERT_EQ(first.Report(), 1);
    CHelper second("hold 2");
    ASSERT_EQ(second.Report(), 1);
    CHelper alsoFirst("hold 1");
    EXPECT_EQ(alsoFirst.Report(), 0);
    alsoFirst.End();

    // This process sees the held names as existing, and may hold a free one itself.
    HANDLE held = CreateMutexA(nullptr, TRUE, InstanceName(2).c_str());
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(CloseHandle(held));
    HANDLE mine = CreateMutexA(nullptr, TRUE, InstanceName(4).c_str());
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    HANDLE again = CreateMutexA(nullptr, TRUE, InstanceName(4).c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(CloseHandle(again));
    CHelper other("hold 4");
    EXPECT_EQ(other.Report(), 0);
    other.End();

    // A holder that ended gives its name back; so does one killed outright, and so does this
    // process when it closes its handle.
    second.End();
    CHelper secondAgain("hold 2");
    EXPECT_EQ(secondAgain.Report(), 1);
    first.Kill();
    CHelper firstAgain("hold 1");
    EXPECT_EQ(firstAgain.Report(), 1);
    EXPECT_TRUE(CloseHandle(mine));
    EXPECT_FALSE(CloseHandle(mine));
    CHelper fourth("hold 4");
    EXPECT_EQ(fourth.Report(), 1);
}

TEST_F(InstanceSlotsTest, ALockHeldByAnotherProgramCountsAsTaken) {
    const std::string path = NamedMutexPath(InstanceName(1).c_str());
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.rfind(dir + "/", 0), 0u);
    CHelper other("flock " + path);
    ASSERT_EQ(other.Report(), 1);
    CHelper copy("hold 1");
    EXPECT_EQ(copy.Report(), 0);
    copy.End();
    // The file stays behind when the other program ends; unlocked, it is free again.
    other.Kill();
    CHelper next("hold 1");
    EXPECT_EQ(next.Report(), 1);
}

TEST_F(InstanceSlotsTest, NamesThatCannotBeCreatedGiveNoHandle) {
    const std::string name = InstanceName(1);
    // A link planted where the lock file belongs is not followed.
    const std::string path = NamedMutexPath(name.c_str());
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), path.c_str()), 0);

    struct Case {
        const char* what;
        const char* name;
    };
    const std::string longName(101, 'x');
    const Case cases[] = {
        {"lock file is a link", name.c_str()},
        {"name too long", longName.c_str()},
        {"empty name", ""},
        {"no name", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_EQ(CreateMutexA(nullptr, TRUE, c.name), nullptr);
        EXPECT_NE(GetLastError(), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/elsewhere"));
    EXPECT_FALSE(CloseHandle(nullptr));
}

TEST_F(InstanceSlotsTest, RuntimeDirectoryIsPrivate) {
    const std::string uid = std::to_string(geteuid());
    const std::string fallback = dir + "/vkt3-" + uid;
    struct stat info {};

    // A usable XDG directory; else a fallback made private.
    EXPECT_EQ(ChooseRuntimeDirectory(dir.c_str(), dir.c_str()), dir);
    for (const char* xdg : {static_cast<const char*>(nullptr), "relative", "/nonexistent"}) {
        EXPECT_EQ(ChooseRuntimeDirectory(xdg, dir.c_str()), fallback);
    }
    ASSERT_EQ(lstat(fallback.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // One of ours left open to others is closed again.
    ASSERT_EQ(chmod(fallback.c_str(), 0755), 0);
    EXPECT_EQ(ChooseRuntimeDirectory(nullptr, dir.c_str()), fallback);
    ASSERT_EQ(lstat(fallback.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A link in its place, even to a directory of ours, is refused; so is an XDG link.
    ASSERT_EQ(rmdir(fallback.c_str()), 0);
    ASSERT_EQ(symlink(dir.c_str(), fallback.c_str()), 0);
    EXPECT_EQ(ChooseRuntimeDirectory(nullptr, dir.c_str()), "");
    EXPECT_EQ(ChooseRuntimeDirectory(fallback.c_str(), dir.c_str()), "");

    // A directory of another user is refused (only root can make one here).
    if (geteuid() == 0) {
        ASSERT_EQ(unlink(fallback.c_str()), 0);
        ASSERT_EQ(mkdir(fallback.c_str(), 0700), 0);
        ASSERT_EQ(chown(fallback.c_str(), 4242, 4242), 0);
        EXPECT_EQ(ChooseRuntimeDirectory(nullptr, dir.c_str()), "");
    }
}

}  // namespace

}  // namespace vkt3
