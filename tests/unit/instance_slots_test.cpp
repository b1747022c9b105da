// Named mutexes across real processes: the lowest free slot, slots given back when their
// holder ends (also by SIGKILL), and a lock held by another program.
#include "platform/instance_slots.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int kSlotCount = 20;

std::string SlotName(int slot) {
    char name[64];
    if (slot == 1) {
        std::snprintf(name, sizeof name, "KAVO VKT-3 System v1.21 Updater");
    } else {
        std::snprintf(name, sizeof name, "KAVO VKT-3 System v1.21 Updater (%d)", slot);
    }
    return name;
}

// The start-up loop of the updater: the lowest slot whose mutex is new. 0 when none is.
int ClaimSlot() {
    for (int slot = 1; slot <= kSlotCount; ++slot) {
        HANDLE handle = CreateMutexA(nullptr, TRUE, SlotName(slot).c_str());
        if (handle != nullptr && GetLastError() != ERROR_ALREADY_EXISTS) return slot;
        if (handle != nullptr) CloseHandle(handle);
    }
    return 0;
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
//   claim       claims the lowest free slot, reports it, holds it until its input ends;
//   flock PATH  a program of another kind that locks PATH, reports 1, holds it likewise.
const bool helperMode = [] {
    const char* mode = std::getenv("VKT3_SLOT_HELPER");
    if (mode == nullptr) return false;
    const std::string command = mode;
    if (command == "claim") {
        Report(ClaimSlot());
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
        pid_ = fork();
        if (pid_ == 0) {
            dup2(input[0], STDIN_FILENO);
            dup2(output[1], STDOUT_FILENO);
            execve("/proc/self/exe", arguments, environment.data());
            _exit(127);
        }
        close(input[0]);
        close(output[1]);
        toChild_ = input[1];
        fromChild_ = output[0];
    }
    ~CHelper() {
        if (pid_ > 0) Kill();
        if (fromChild_ >= 0) close(fromChild_);
    }

    // What the helper reported; -1 when it said nothing in time.
    int Report() {
        std::string text;
        pollfd ready{fromChild_, POLLIN, 0};
        char byte;
        while (poll(&ready, 1, 10000) == 1 && read(fromChild_, &byte, 1) == 1 && byte != '\n') {
            text += byte;
        }
        return text.empty() ? -1 : std::atoi(text.c_str());
    }
    // Ends the helper normally.
    void End() {
        close(toChild_);
        toChild_ = -1;
        Wait();
    }
    // Ends it the hard way: no chance to let go of anything itself.
    void Kill() {
        kill(pid_, SIGKILL);
        Wait();
    }

  private:
    void Wait() {
        if (toChild_ >= 0) close(toChild_);
        toChild_ = -1;
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
};

class InstanceSlotsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/vkt3-slots-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        setenv("VKT3_RUNTIME_DIR", dir.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("VKT3_RUNTIME_DIR");
        std::filesystem::remove_all(dir);
    }
    std::string dir;
};

TEST_F(InstanceSlotsTest, EachCopyTakesTheLowestFreeSlot) {
    CHelper first("claim");
    ASSERT_EQ(first.Report(), 1);
    CHelper second("claim");
    ASSERT_EQ(second.Report(), 2);
    CHelper third("claim");
    ASSERT_EQ(third.Report(), 3);

    // This process sees the held names as existing, and may hold a free one itself.
    HANDLE held = CreateMutexA(nullptr, TRUE, SlotName(2).c_str());
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(CloseHandle(held));
    HANDLE mine = CreateMutexA(nullptr, TRUE, SlotName(4).c_str());
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    HANDLE again = CreateMutexA(nullptr, TRUE, SlotName(4).c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(CloseHandle(again));

    // A copy that ended gives its slot back; so does one killed outright.
    second.End();
    CHelper fourth("claim");
    EXPECT_EQ(fourth.Report(), 2);
    first.Kill();
    CHelper fifth("claim");
    EXPECT_EQ(fifth.Report(), 1);
    CHelper sixth("claim");
    EXPECT_EQ(sixth.Report(), 5);

    EXPECT_TRUE(CloseHandle(mine));
    EXPECT_FALSE(CloseHandle(mine));
    CHelper seventh("claim");
    EXPECT_EQ(seventh.Report(), 4);
}

TEST_F(InstanceSlotsTest, ALockHeldByAnotherProgramCountsAsTaken) {
    const std::string path = NamedMutexPath(SlotName(1).c_str());
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.rfind(dir + "/", 0), 0u);
    CHelper other("flock " + path);
    ASSERT_EQ(other.Report(), 1);
    CHelper copy("claim");
    EXPECT_EQ(copy.Report(), 2);
    // The file stays behind when the other program ends; unlocked, it is free again.
    other.Kill();
    CHelper next("claim");
    EXPECT_EQ(next.Report(), 1);
}

TEST_F(InstanceSlotsTest, AllSlotsTaken) {
    std::vector<HANDLE> handles;
    for (int slot = 2; slot <= kSlotCount; ++slot) {
        handles.push_back(CreateMutexA(nullptr, TRUE, SlotName(slot).c_str()));
    }
    CHelper first("claim");
    EXPECT_EQ(first.Report(), 1);
    CHelper refused("claim");
    EXPECT_EQ(refused.Report(), 0);
    for (HANDLE handle : handles) EXPECT_TRUE(CloseHandle(handle));
}

TEST_F(InstanceSlotsTest, NamesThatCannotBeCreatedGiveNoHandle) {
    const std::string name = SlotName(1);
    // A link planted where the lock file belongs is not followed.
    const std::string path = NamedMutexPath(name.c_str());
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), path.c_str()), 0);

    struct Case {
        const char* what;
        const char* runtimeDir;  // null: the test's directory
        const char* name;
    };
    const std::string longName(101, 'x');
    const Case cases[] = {
        {"lock file is a link", nullptr, name.c_str()},
        {"no runtime directory", "/nonexistent/vkt3", "KAVO VKT-3 System v1.21 Updater (2)"},
        {"name too long", nullptr, longName.c_str()},
        {"empty name", nullptr, ""},
        {"no name", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setenv("VKT3_RUNTIME_DIR", c.runtimeDir != nullptr ? c.runtimeDir : dir.c_str(), 1);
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

    // A test's directory wins; then a usable XDG directory; then a fallback made private.
    EXPECT_EQ(ChooseRuntimeDirectory("/some/where", dir.c_str(), dir.c_str()), "/some/where");
    EXPECT_EQ(ChooseRuntimeDirectory(nullptr, dir.c_str(), dir.c_str()), dir);
    for (const char* xdg : {static_cast<const char*>(nullptr), "relative", "/nonexistent"}) {
        EXPECT_EQ(ChooseRuntimeDirectory(nullptr, xdg, dir.c_str()), fallback);
    }
    ASSERT_EQ(lstat(fallback.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // One of ours left open to others is closed again.
    ASSERT_EQ(chmod(fallback.c_str(), 0755), 0);
    EXPECT_EQ(ChooseRuntimeDirectory(nullptr, nullptr, dir.c_str()), fallback);
    ASSERT_EQ(lstat(fallback.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A link in its place, even to a directory of ours, is refused; so is an XDG link.
    ASSERT_EQ(rmdir(fallback.c_str()), 0);
    ASSERT_EQ(symlink(dir.c_str(), fallback.c_str()), 0);
    EXPECT_EQ(ChooseRuntimeDirectory(nullptr, nullptr, dir.c_str()), "");
    EXPECT_EQ(ChooseRuntimeDirectory(nullptr, fallback.c_str(), dir.c_str()), "");

    // A directory of another user is refused (only root can make one here).
    if (geteuid() == 0) {
        ASSERT_EQ(unlink(fallback.c_str()), 0);
        ASSERT_EQ(mkdir(fallback.c_str(), 0700), 0);
        ASSERT_EQ(chown(fallback.c_str(), 4242, 4242), 0);
        EXPECT_EQ(ChooseRuntimeDirectory(nullptr, nullptr, dir.c_str()), "");
    }
}

}  // namespace
