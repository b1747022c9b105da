// vkt3-cli as scripts use it: the built program run as a child process against the emulated
// device, judged by its exit status and what it printed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/rv3_updator_app.h"
#include "platform/instance_slots.h"
#include "resources/resource_ids.h"
#include "tests/support/scoped_env.h"
#include "update/firmware_image.h"

// Declared so that Start can copy this process's own environment into the child's environment.
extern char** environ;

namespace vkt3 {

namespace {

using namespace std::chrono_literals;

// Finish counts this limit from `started`, the moment of the last Start. A run that passes it is
// killed with SIGKILL and reported as a failure.
constexpr auto kRunLimit = 120s;  // a run that takes this long has hung

// The result of one run. Finish returns it untouched, with status -1 and empty texts, when the
// spawn failed.
struct CliRun {
    // For example, SIGINT (2) gives 130, the status the interrupt test expects, and the SIGKILL
    // sent at the run limit gives 137.
    int status = -1;  // exit status; 128 + n for a signal
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
};

// Reads the whole file as bytes. If the file cannot be opened, the stream never yields a
// character, so the result is an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Counts overlapping matches, because each search resumes one character past the last hit. For
// example, "aa" in "aaa" counts 2.
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Each test gets a fresh directory under /tmp. It serves as XDG_RUNTIME_DIR and holds the captured
// stdout and stderr files. Start and Finish work as a pair: Finish reads the `started` time and
// the output files that the latest Start set up, so only one child at a time can be followed.
class CliTest : public ::testing::Test {
  public:
    // Public so that the free function ExpectFailures can run the program through a fixture
    // reference.
    CliRun Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        return Finish(Start(args, env));
    }

  protected:
    // Runs before each test. On failure the ASSERT ends the test before `dir` or the environment
    // is touched.
    void SetUp() override {
        char pattern[] = "/tmp/vkt3-cli-test-XXXXXX";
        // mkdtemp rewrites the X characters in `pattern` in place, so `pattern` names the created
        // directory afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // The program's instance slots, and the ones this test holds, live here alone.
        runtimeDir.emplace("XDG_RUNTIME_DIR", dir);
    }
    // Releases the held slots first, then restores XDG_RUNTIME_DIR, then deletes the directory
    // together with the captured output.
    void TearDown() override {
        for (HANDLE slot : heldSlots) CloseHandle(slot);
        runtimeDir.reset();
        std::filesystem::remove_all(dir);
    }

    // Starts the program with `args`; `env` adds NAME=VALUE settings.
    pid_t Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        // argv[0] is the program path itself, followed by the test's arguments.
        std::vector<std::string> argStrings{VKT3_CLI_PATH};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers point into argStrings, which must stay unchanged until posix_spawn has
        // copied them. That is why no string is added after this loop.
        for (std::string& arg : argStrings) argv.push_back(arg.data());
        argv.push_back(nullptr);

        std::vector<std::string> envStrings;
        // Any VKT3_TIME_SCALE in the test's own environment is dropped, so runs take real time
        // unless a test passes the setting in `env`, as the time-out cases do with kFastTime. 16
        // is the length of the prefix, including the '='.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, "VKT3_TIME_SCALE=", 16) != 0) envStrings.emplace_back(*entry);
        }
        // The test's own settings come after the inherited ones.
        envStrings.insert(envStrings.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (std::string& entry : envStrings) envp.push_back(entry.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout and stderr are reopened onto files in `dir`. O_TRUNC makes each run
        // replace the previous run's output.
        posix_spawn_file_actions_addopen(&actions, 1, OutPath().c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, ErrPath().c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        const int spawned =
            posix_spawn(&pid, VKT3_CLI_PATH, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. The failure is recorded, and -1 is returned instead.
        EXPECT_EQ(spawned, 0) << std::strerror(spawned);
        // Taken after the spawn. Both the deadline and `elapsed` are measured from here.
        started = std::chrono::steady_clock::now();
        return spawned == 0 ? pid : -1;
    }

    // Waits for the program to end (killing it after kRunLimit) and collects its output.
    CliRun Finish(pid_t pid) {
        CliRun run;
        // No child was started, so there is nothing to wait for or read.
        if (pid < 0) return run;
        int status = 0;
        const auto deadline = started + kRunLimit;
        // Polls with WNOHANG every 5 ms, so the deadline is checked while the child still runs.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                // Reaps the killed child so that `status` reports the signal and no zombie
                // remains.
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "vkt3-cli did not end within the limit";
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        // A normal exit gives its code. Death by a signal gives 128 plus the signal number, as a
        // shell reports it.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Read only after the child has ended, so the files hold its complete output.
        run.out = ReadFile(OutPath());
        run.err = ReadFile(ErrPath());
        return run;
    }

    // Holds instance slot n as another copy of the updater would.
    void HoldSlot(int slot) {
        HANDLE handle = CreateMutexA(nullptr, TRUE, InstanceName(slot).c_str());
        ASSERT_NE(handle, nullptr);
        ASSERT_NE(GetLastError(), ERROR_ALREADY_EXISTS);
        heldSlots.push_back(handle);
    }

    std::string OutPath() const { return dir + "/stdout"; }
    std::string ErrPath() const { return dir + "/stderr"; }

    // The per-test directory made by mkdtemp. It is empty until SetUp runs.
    std::string dir;
    // Sets XDG_RUNTIME_DIR while engaged. reset() in TearDown restores the previous value.
    std::optional<CScopedEnv> runtimeDir;
    // Slots held by HoldSlot, closed in TearDown.
    std::vector<HANDLE> heldSlots;
    // Set by Start and read by Finish.
    std::chrono::steady_clock::time_point started;
};

// Scaled time, for the paths that end in a time-out: 30 s become 1.5 s. The program scales its
// other waits too (the completion of a send among them), so a smaller factor would make a busy
// machine's scheduling look like a failed send.
const std::vector<std::string> kFastTime{"VKT3_TIME_SCALE=0.05"};

// Joins the arguments with single spaces. It labels SCOPED_TRACE output, and the verify test also
// searches its result.
std::string Join(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
    return text;
}

// The full update on the emulator must exit 0 with nothing on stderr, well under the run limit.
TEST_F(CliTest, UpdateCompletesOnTheEmulatedDevice) {
    const CliRun run = Run({"update", "--emulate"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_LT(run.elapsed, 30s);

    // The start-up box comes first, answered; then discovery, the title and the run.
    const std::size_t warning =
        run.out.find("KAVO VKT-3 Firmware Updater: Please close Fadrex and all applications.\n");
    const std::size_t found = run.out.find("Device found. \nReady for update.\n");
    ASSERT_NE(warning, std::string::npos) << run.out;
    ASSERT_NE(found, std::string::npos);
    // The start-up warning must be printed before discovery reports the device.
    EXPECT_LT(warning, found);
    for (const char* line : {"KAVO VKT-3 System v1.21 Updater\n", "[1/2] Erasing Flash memory.\n",
                             "[2/2] Data transmit  0 / 1048576 \n",
                             "[2/2] Data transmit  1046528 / 1048576 \n", "Progress 100%"}) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line;
    }
    // 512 progress lines, from 0 through 1046528, are steps of 2048 bytes: 1048576 / 2048 = 512,
    // so one line per block.
    EXPECT_EQ(Count(run.out, "[2/2] Data transmit"), 512u);
    const std::string completed = "[2/2] Version update completed.\n";
    ASSERT_GE(run.out.size(), completed.size());
    // The completion line must be the very last output, with nothing printed after it.
    EXPECT_EQ(run.out.substr(run.out.size() - completed.size()), completed);
}

// A device that is played while it talks: the channel messages around every reply and the
// clock byte inside it never reach the updater, and no reply is lost, so no block goes twice.
TEST_F(CliTest, UpdateCompletesWhileTheDeviceIsPlayed) {
    const CliRun run = Run({"update", "--emulate", "--emulate-channel-messages", "--verbose"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("[2/2] Version update completed.\n"), std::string::npos);
    // Exactly 512 block writes means no block was sent a second time. The acknowledgement count is
    // only a lower bound.
    EXPECT_EQ(Count(run.out, "\n-> F0 52 00 6C 02 "), 512u) << "WriteBlocks sent";
    EXPECT_GE(Count(run.out, "\n<- F0 52 00 6C 00 00 F7"), 512u) << "acknowledgements taken";
    // With --verbose every message is dumped, so any " F8" would show a clock byte leaking into a
    // reply.
    EXPECT_EQ(Count(run.out, " F8"), 0u) << "a clock byte inside a reply";
}

// The report as printed: caption, then the five lines; components 1 and 4 keep their images'
// tags in every case here.
std::string Report(const std::string& boot, const std::string& main, const std::string& cpld) {
    // The padding spaces and tabs are part of the expected text, so the caller must pass tags with
    // any padding of their own, as the "0.9 " case does.
    return "Version Information: BOOT:\t\t" + boot + "         \nUPDATER: \t1.00         \n" +
           "MAIN:\t\t" + main + "\nDSP:\t\t1.00         \nCPLD:\t\t" + cpld + "        \n";
}

TEST_F(CliTest, VersionReportsTheEmulatedDevicesTags) {
    struct Case {
        std::vector<std::string> options;
        std::string report;
    };
    // The default device reports MAIN as 1.10 against the image's 1.21. --emulate-tag replaces one
    // component's tag by index, and model 0x6B is accepted, unlike 0x6A in the failure cases.
    const Case cases[] = {
        {{}, Report("1.00", "1.10 -> 1.21", "1.00")},
        {{"--emulate-tag", "3=1.21"}, Report("1.00", "1.21 -> 1.21", "1.00")},
        {{"--emulate-tag", "3=erased"}, Report("1.00", "Erased -> 1.21", "1.00")},
        {{"--emulate-tag", "0=0.9", "--emulate-tag", "5=2.00", "--emulate-model", "0x6B"},
         Report("0.9 ", "1.10 -> 1.21", "2.00")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Join(c.options));
        std::vector<std::string> args{"version", "--emulate"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const CliRun run = Run(args);
        EXPECT_EQ(run.status, 0) << run.err;
        // Searched rather than compared, because the output also contains the start-up text before
        // the report.
        EXPECT_NE(run.out.find(c.report), std::string::npos) << run.out;
        EXPECT_EQ(run.err, "");
    }
}

// Without --emulate the program uses the system's MIDI; a JACK server of this name never runs.
const std::string kNoJackServer = "JACK_DEFAULT_SERVER=vkt3-cli-test-no-server";

// The JACK server name is passed to both cases. With --emulate it has no effect; with --midi-api
// jack it ensures that no server answers.
TEST_F(CliTest, PortsListsThePortsAndTheOutcome) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;
    };
    const Case cases[] = {
        {{"ports", "--emulate"},
         0,
         "MIDI input ports:\n  0  KAVO VKT-3\n  1  MIDIIN2 (KAVO VKT-3)\n"
         "MIDI output ports:\n  0  KAVO VKT-3\n  1  MIDIOUT2 (KAVO VKT-3)\n"
         "Device found. \nReady for update.\n"},
        {{"ports", "--midi-api", "jack"},
         2,
         "vkt3-cli: no MIDI system can be opened: no JACK server is running.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Join(c.args));
        const CliRun run = Run(c.args, {kNoJackServer});
        EXPECT_EQ(run.status, c.status) << run.err;
        // Output and error output are joined, because the list goes to stdout and the failure to
        // stderr.
        EXPECT_NE((run.out + run.err).find(c.text), std::string::npos) << run.out << run.err;
    }
}

// With slot 1 held, the program takes the next slot. Its title and port names then carry "(2)".
TEST_F(CliTest, TheDeviceIsPluggedInTheCopysOwnSlot) {
    HoldSlot(1);
    const CliRun run = Run({"ports", "--emulate"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("KAVO VKT-3 System v1.21 Updater (2)\n"), std::string::npos);
    EXPECT_NE(run.out.find("  1  MIDIIN2 (2) (KAVO VKT-3 (2))\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Device found. \nReady for update.\n"), std::string::npos);
}

// All 20 slots are taken. The program exits with 7, puts the message box text alone on stdout and
// the reason on stderr.
TEST_F(CliTest, NoFreeSlotEndsWithoutAWindow) {
    for (int slot = 1; slot <= 20; ++slot) HoldSlot(slot);
    const CliRun run = Run({"update", "--emulate"});
    EXPECT_EQ(run.status, 7);
    EXPECT_EQ(run.out,
              "vkt3-cli: It is forbidden to launch more than 20 instance of this application.\n");
    EXPECT_NE(run.err.find("no free instance slot"), std::string::npos);
}

// One failing run: its arguments, expected exit status and a text that must appear.
struct FailedRun {
    std::vector<std::string> args;
    int status;
    std::string shown;  // in the output or the error output
};

// Besides the status and the text, each failure must print neither the completion line nor a
// version report.
void ExpectFailures(CliTest& test, const std::vector<FailedRun>& cases,
                    const std::vector<std::string>& env) {
    for (const FailedRun& c : cases) {
        SCOPED_TRACE(Join(c.args));
        const CliRun run = test.Run(c.args, env);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(c.shown), std::string::npos) << run.out << run.err;
        EXPECT_EQ(run.out.find("Version update completed."), std::string::npos);
        EXPECT_EQ(run.out.find("Version Information"), std::string::npos);
    }
}

// Each failure kind has its own exit status: 6 when the device is not in update mode, 5 for a
// wrong model (0x6A and 106 name the same value), 4 for a transfer error, and 2 when no MIDI
// system opens.
TEST_F(CliTest, FailedRunsExitWithTheirKind) {
    ExpectFailures(*this,
                   {
                       {{"update", "--emulate", "--emulate-not-in-update-mode"},
                        6,
                        "Error: Please set the Version update mode.\n"},
                       {{"update", "--emulate", "--emulate-model", "0x6A"},
                        5,
                        "Error: Illegal device connected.\n"},
                       {{"version", "--emulate", "--emulate-model", "106"},
                        5,
                        "Error: Illegal device connected.\n"},
                       {{"update", "--emulate", "--emulate-faults", "begin:error=1"},
                        4,
                        "Error: Transfer error occurred.\n"},
                       // Seven interim error reports, a quarter second apart, before the erase
                       // would have completed.
                       {{"update", "--emulate", "--emulate-faults", "erase:error=7"},
                        4,
                        "Error: Transfer error occurred.\n"},
                       {{"update", "--midi-api", "jack"}, 2, "no JACK server is running"},
                       {{"version", "--midi-api", "jack"}, 2, "no JACK server is running"},
                   },
                   {kNoJackServer});
}

// Run with kFastTime, so each dropped reply ends in a time-out quickly. The number in parentheses
// tells which exchange timed out.
TEST_F(CliTest, TimeOutsExitWithTheirCode) {
    ExpectFailures(
        *this,
        {
            {{"update", "--emulate", "--emulate-faults", "identity:drop=3"},
             3,
             "Time out error(1)\n"},
            {{"update", "--emulate", "--emulate-faults", "begin:drop=1"}, 3, "Time out error(2)\n"},
            {{"version", "--emulate", "--emulate-faults", "read:drop=#4"},
             3,
             "Time out error(6)\n"},
        },
        kFastTime);
}

// Read-back verification: after an update (the flip fault programs byte 100 of block 5 wrong
// while acknowledging it) and on its own; the emulated device starts with MAIN tagged 1.10, so
// it differs from the image at its tag's third character unless told 3=1.21.
TEST_F(CliTest, VerifyExitsWithItsOwnCodeOnADifference) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string shown;  // in the output or the error output
    };
    // Names block 5 and byte 100, as the comment above the test says.
    const std::string flip = "write:flip=#5@100";
    const std::vector<Case> cases{
        {{"update", "--emulate", "--verify"}, 0, "[2/2] Version update completed.\n"},
        {{"update", "--emulate", "--verify", "--emulate-faults", flip},
         8,
         "1 of 512 pieces differ from the image, the first at 0x142064. No EndUpdate was sent"},
        {{"update", "--emulate", "--emulate-faults", flip}, 0, "Version update completed."},
        {{"verify", "--emulate"}, 8, "the first at 0x23FFE2."},
        {{"verify", "--emulate", "--emulate-tag", "3=1.21"},
         0,
         "Verified: the 1048576 bytes at 0x140000 match the image.\n"},
        {{"verify", "--emulate", "--emulate-tag", "3=1.21", "--emulate-not-in-update-mode",
          "--verify-piece-size", "7153"},
         0,
         "Verified"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Join(c.args));
        const CliRun run = Run(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE((run.out + run.err).find(c.shown), std::string::npos) << run.out << run.err;
        // True for the verify command and for the --verify option alike, since both contain
        // "verify". Only those runs may print the Verify start line, and then exactly once.
        const bool verifies = Join(c.args).find("verify") != std::string::npos;
        EXPECT_EQ(Count(run.out, "Verify  0 / 1048576 \n"), verifies ? 1u : 0u);
        // The verify command only reads back and must never transmit data.
        if (c.args[0] == "verify") {
            EXPECT_EQ(run.out.find("Data transmit"), std::string::npos);
        }
    }
}

// The progress bar runs once over transfer and read-back, so its time left covers both.
TEST_F(CliTest, UpdateProgressCoversTheVerifyPhase) {
    const CliRun run = Run({"update", "--emulate", "--verify"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::size_t verifying = run.out.find("Verify  0 / 1048576 \n");
    const std::size_t lastBlock = run.out.find("Data transmit  1046528 / 1048576 \n");
    ASSERT_NE(verifying, std::string::npos);
    ASSERT_NE(lastBlock, std::string::npos);
    // The transfer fills half the bar (the erase has a bar of its own before it); only the
    // read-back completes it.
    const std::size_t firstBlock = run.out.find("Data transmit  0 / 1048576 \n");
    ASSERT_LT(firstBlock, lastBlock);
    ASSERT_LT(lastBlock, verifying);
    // Between the first block and the start of the read-back the bar must not reach 100%. After
    // that point it must reach 100% exactly once.
    EXPECT_EQ(Count(run.out.substr(firstBlock, verifying - firstBlock), "Progress 100%"), 0u);
    EXPECT_EQ(Count(run.out.substr(verifying), "Progress 100%"), 1u);
}

// The program must end with 130 (128 + SIGINT), mention the interruption on stderr and never start
// sending data.
TEST_F(CliTest, AnInterruptClosesTheWindowDuringARun) {
    // A slow erase keeps the run going until the signal comes.
    const pid_t pid = Start({"update", "--emulate", "--emulate-timing", "usb,erase=1000"});
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    // Waits until the erase has started, so the signal arrives during a run. The deadline bounds
    // the wait, and the signal is sent even if the text never appears.
    while (ReadFile(OutPath()).find("Erasing Flash memory.") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    kill(pid, SIGINT);
    const CliRun run = Finish(pid);
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_NE(run.err.find("interrupted"), std::string::npos);
    EXPECT_EQ(run.out.find("Data transmit"), std::string::npos);
}

TEST_F(CliTest, ImageWritesTheEmbeddedBytes) {
    for (const int id : {kMainImageId, kBootImageId}) {
        SCOPED_TRACE(id);
        const std::string path = dir + "/image.bin";
        const CliRun run = Run({"image", std::to_string(id), "--output", path});
        EXPECT_EQ(run.status, 0) << run.err;
        // The expected bytes come from the same embedded image lookup that the program uses.
        const std::optional<FirmwareImage> image = LocateImage(id);
        ASSERT_TRUE(image.has_value());
        // The string is built with an explicit length, so zero bytes inside the image are kept.
        const std::string expected(reinterpret_cast<const char*>(image->bytes),
                                   static_cast<std::size_t>(image->size));
        EXPECT_TRUE(ReadFile(path) == expected);
    }
}

// Each failure exits with 1, explains itself on stderr and prints nothing on stdout. The /dev/full
// case exists only where that device does and makes the write fail.
TEST_F(CliTest, ImageFailuresAreReported) {
    struct Case {
        std::string id;
        std::string path;
        std::string reason;
    };
    std::vector<Case> cases{
        {"146", dir + "/none.bin", "no firmware image 146"},
        {"143", dir + "/missing/main.bin", "cannot open"},
        {"143", dir, "cannot open"},
    };
    if (std::filesystem::exists("/dev/full")) {
        cases.push_back({"143", "/dev/full", "No space left on device"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id + " " + c.path);
        const CliRun run = Run({"image", c.id, "--output", c.path});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // The unknown image id must not leave an empty output file behind.
    EXPECT_FALSE(std::filesystem::exists(dir + "/none.bin"));
}

TEST_F(CliTest, VerboseShowsEveryMessageInBothDirections) {
    const CliRun verbose = Run({"version", "--emulate", "--verbose"});
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    // The identity exchange, then six memory reads and their data.
    EXPECT_NE(verbose.out.find("\n-> F0 7E 00 06 01 F7\n<- F0 7E 00 06 02 52 6C"),
              std::string::npos)
        << verbose.out;
    // Six read requests and six data replies, one pair for each report line read from the device.
    EXPECT_EQ(Count(verbose.out, "\n-> F0 52 00 6C 60 30 "), 6u);
    EXPECT_EQ(Count(verbose.out, "\n<- F0 52 00 6C 60 04 30 "), 6u);

    // Without --verbose no message dump lines appear.
    const CliRun quiet = Run({"version", "--emulate"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out.find("\n-> F0"), std::string::npos);
    EXPECT_EQ(quiet.out.find("\n<- F0"), std::string::npos);
}

// Every malformed command line exits with 64 and an explanation on stderr.
TEST_F(CliTest, BadCommandLinesAreUsageErrors) {
    const std::vector<std::vector<std::string>> cases{
        {},
        {"frobnicate"},
        {"update", "--bogus"},
        {"update", "--emulate-model", "0x6B"},  // only with --emulate
        {"update", "--emulate", "--emulate-model", "0x80"},
        {"update", "--emulate", "--emulate-model", "six"},
        {"update", "--emulate", "--emulate-tag", "6=1.00"},
        {"update", "--emulate", "--emulate-tag", "3"},
        {"update", "--emulate", "--emulate-tag", "3=12345"},
        {"update", "--emulate", "--emulate-faults", "write:explode=1"},
        {"update", "--emulate", "--emulate-seed", "-1"},
        {"update", "--emulate", "--emulate-timing", "warp"},
        {"image", "143"},
        {"image", "main", "--output", "x.bin"},
        {"image", "143", "--output", "x.bin", "--verbose"},
        {"update", "--emulate", "--verify-piece-size", "512"},  // only with --verify
        {"verify", "--emulate", "--verify-piece-size", "0"},
        {"verify", "--emulate", "--verify-piece-size", "7154"},
        {"version", "--emulate", "--verify"},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(Join(args));
        const CliRun run = Run(args);
        EXPECT_EQ(run.status, 64);
        EXPECT_NE(run.err, "");
        // Nothing ran.
        EXPECT_EQ(run.out.find("Please close Fadrex"), std::string::npos);
    }
}

// The top-level help lists the commands, the exit codes and the time scale setting. The update
// help lists the emulation options, with examples of fault and timing strings.
TEST_F(CliTest, HelpExplainsTheOptionsAndExitCodes) {
    const CliRun top = Run({"--help"});
    EXPECT_EQ(top.status, 0);
    for (const char* part : {"update", "version", "verify", "ports", "image ID --output FILE",
                             "Exit status:", "  8    verify", "VKT3_TIME_SCALE"}) {
        EXPECT_NE(top.out.find(part), std::string::npos) << part;
    }
    const CliRun update = Run({"update", "--help"});
    EXPECT_EQ(update.status, 0);
    for (const char* part : {"--emulate-faults FAULTS", "--emulate-tag INDEX=TAG",
                             "--emulate-timing PROFILE", "--emulate-channel-messages", "--verbose",
                             "write:drop=0.01,corrupt", "usb,erase=50", "  3    time-out"}) {
        EXPECT_NE(update.out.find(part), std::string::npos) << part;
    }
}

}  // namespace

}  // namespace vkt3
