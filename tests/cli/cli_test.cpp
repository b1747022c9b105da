// vkt3-cli as scripts use it: the built program run as a child process against the emulated
// device, judged by its exit status and what it printed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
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
#include "hosts/console/json_text.h"
#include "platform/instance_slots.h"
#include "resources/resource_ids.h"
#include "tests/support/scoped_env.h"
#include "tests/support/updater_harness.h"
#include "tools/vkt3_cli/all_devices.h"
#include "tools/vkt3_cli/run_result.h"
#include "update/firmware_image.h"
#include "update/run_record.h"

extern char** environ;

namespace vkt3 {

namespace {

using namespace std::chrono_literals;

constexpr auto kRunLimit = 120s;  // a run that takes this long has hung

struct CliRun {
    int status = -1;  // exit status; 128 + n for a signal
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
};

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class CliTest : public ::testing::Test {
  public:
    CliRun Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        return Finish(Start(args, env));
    }

  protected:
    void SetUp() override {
        char pattern[] = "/tmp/vkt3-cli-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // The program's instance slots, and the ones this test holds, live here alone.
        runtimeDir.emplace("XDG_RUNTIME_DIR", dir);
    }
    void TearDown() override {
        for (HANDLE slot : heldSlots) CloseHandle(slot);
        runtimeDir.reset();
        std::filesystem::remove_all(dir);
    }

    // How a child is started beyond its arguments.
    struct Setup {
        std::vector<std::string> env;          // NAME=VALUE settings added
        int out = -1;                          // its standard output; -1: the stdout file
        rlim_t fileSizeLimit = RLIM_INFINITY;  // RLIMIT_FSIZE
        int pty = -1;                          // a terminal's slave side for all three streams
    };

    // Starts the program with `args`; `env` adds NAME=VALUE settings.
    pid_t Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        Setup setup;
        setup.env = env;
        return Start(args, setup);
    }

    pid_t Start(const std::vector<std::string>& args, const Setup& setup) {
        std::vector<std::string> argStrings{VKT3_CLI_PATH};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : argStrings) argv.push_back(arg.data());
        argv.push_back(nullptr);

        std::vector<std::string> envStrings;
        // The settings given replace the inherited ones of the same name.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view inherited(*entry);
            const std::string_view name = inherited.substr(0, inherited.find('=') + 1);
            bool replaced = false;
            for (const std::string& given : setup.env)
                replaced = replaced || given.starts_with(name);
            if (!replaced) envStrings.emplace_back(inherited);
        }
        envStrings.insert(envStrings.end(), setup.env.begin(), setup.env.end());
        std::vector<char*> envp;
        for (std::string& entry : envStrings) envp.push_back(entry.data());
        envp.push_back(nullptr);

        const std::string outPath = OutPath();
        const std::string errPath = ErrPath();
        // Emptied before the program starts, so that a wait for its output never finds the
        // output of the run before, left there until the new program opens the files.
        for (const std::string& path : {outPath, errPath}) std::ofstream(path, std::ios::trunc);
        const pid_t pid = fork();
        if (pid == 0) {
            // Only calls that are safe after a fork from here on.
            int out = setup.out;
            int err = -1;
            if (setup.pty >= 0) {
                setsid();
                ioctl(setup.pty, TIOCSCTTY, 0);
                out = setup.pty;
                err = setup.pty;
            }
            if (out < 0) out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err < 0) err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = setup.pty >= 0 ? setup.pty : open("/dev/null", O_RDONLY);
            if (out < 0 || err < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
                dup2(err, 2) < 0) {
                _exit(126);
            }
            // The program starts with the signals' default actions, as from a shell.
            for (const int signal : {SIGPIPE, SIGHUP, SIGINT, SIGTERM})
                std::signal(signal, SIG_DFL);
            if (setup.fileSizeLimit != RLIM_INFINITY) {
                const rlimit limit{setup.fileSizeLimit, setup.fileSizeLimit};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
            }
            execve(VKT3_CLI_PATH, argv.data(), envp.data());
            _exit(127);
        }
        EXPECT_GT(pid, 0) << std::strerror(errno);
        started = std::chrono::steady_clock::now();
        return pid;
    }

    // Waits for the program to end (killing it after kRunLimit) and collects its output.
    CliRun Finish(pid_t pid) {
        CliRun run;
        if (pid < 0) return run;
        int status = 0;
        const auto deadline = started + kRunLimit;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "vkt3-cli did not end within the limit";
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.out = ReadFile(OutPath());
        run.err = ReadFile(ErrPath());
        return run;
    }

    // What a terminal of the program's own is like.
    struct Terminal {
        std::string input;  // typed into it
        std::string after;  // once it shows this text; empty: at once
        int columns = 0;    // its width; 0: as a new terminal comes
    };

    // Runs the program on a terminal of its own; `out` is all that the terminal showed.
    CliRun RunOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const std::string& input = "") {
        return RunOnTerminal(args, env, Terminal{input, "", 0});
    }

    CliRun RunOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const Terminal& terminal) {
        CliRun run;
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
        const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        EXPECT_GE(slave, 0);
        if (slave < 0) return run;
        if (terminal.columns > 0) {
            winsize size{};
            size.ws_row = 24;
            size.ws_col = static_cast<unsigned short>(terminal.columns);
            EXPECT_EQ(ioctl(slave, TIOCSWINSZ, &size), 0);
        }
        Setup setup;
        setup.env = env;
        setup.pty = slave;
        const pid_t pid = Start(args, setup);
        close(slave);
        std::string text;
        bool typed = terminal.input.empty();
        const auto type = [&] {
            const std::string& input = terminal.input;
            EXPECT_EQ(write(master, input.data(), input.size()), ssize_t(input.size()));
            typed = true;
        };
        if (!typed && terminal.after.empty()) type();
        char buffer[4096];
        for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;) {
            text.append(buffer, got);
            if (!typed && text.find(terminal.after) != std::string::npos) type();
        }
        EXPECT_TRUE(typed) << "the terminal never showed " << terminal.after;
        close(master);
        run = Finish(pid);
        run.out = text;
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

    std::string dir;
    std::optional<CScopedEnv> runtimeDir;
    std::vector<HANDLE> heldSlots;
    std::chrono::steady_clock::time_point started;
};

// The option that runs the emulated device's program time `preferred` times as fast, stretched
// as every test's is under ThreadSanitizer.
std::vector<std::string> TimeScaleOption(double preferred) {
    char factor[32];
    std::snprintf(factor, sizeof factor, "%g", TestTimeScale(preferred));
    return {"--emulate-time-scale", factor};
}

// Scaled time, for the paths that end in a time-out: 30 s become 3 s. The program scales every
// wait of the procedures, so the replies before the time-out keep a tenth of theirs: a block's
// 1 s becomes 100 ms, room for a busy machine's scheduling, which a smaller factor would make
// look like a lost reply.
const std::vector<std::string> kFastTime = TimeScaleOption(kRoomyTimeScale);

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The MAIN image as the updater writes it, and where it lands in the device's flash.
std::string MainImage() {
    const std::optional<FirmwareImage> image = LocateImage(kMainImageId);
    return image ? std::string(reinterpret_cast<const char*>(image->bytes),
                               static_cast<std::size_t>(image->size))
                 : std::string();
}
constexpr std::size_t kMainRegion = 0x140000;

// Whether the flash written to `path` holds the MAIN image in its region.
bool FlashHoldsMainImage(const std::string& path) {
    const std::string flash = ReadFile(path);
    const std::string image = MainImage();
    return !image.empty() && flash.size() >= kMainRegion + image.size() &&
           flash.compare(kMainRegion, image.size(), image) == 0;
}

const std::string kStartupWarning =
    "KAVO VKT-3 Firmware Updater: Please close Fadrex and all applications.\n";

std::string Join(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
    return text;
}

TEST_F(CliTest, UpdateCompletesOnTheEmulatedDevice) {
    const CliRun run = Run({"update", "--emulate"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The start-up box's warning, answered, goes to the error stream alone.
    EXPECT_EQ(run.err, kStartupWarning);
    EXPECT_LT(run.elapsed, 30s);

    // Discovery, the title and the run.
    ASSERT_NE(run.out.find("Device found. \nReady for update.\n"), std::string::npos) << run.out;
    // Not a terminal: a line per status change, per erase pass and per tenth of the transfer.
    for (const char* line :
         {"KAVO VKT-3 System v1.21 Updater\n", "[1/2] Erasing Flash memory.  4096 / 1048576\n",
          "[1/2] Erasing Flash memory.  1048576 / 1048576\n", "[2/2] Data transmit  0 / 1048576 \n",
          "[2/2] Data transmit  1048576 / 1048576  100%\n"}) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
    }
    EXPECT_EQ(Count(run.out, "[2/2] Data transmit"), 11u) << run.out;
    EXPECT_LT(Lines(run.out).size(), 25u);
    EXPECT_EQ(run.out.find('\r'), std::string::npos);
    EXPECT_EQ(run.out.find('\033'), std::string::npos);
    const std::string completed = "[2/2] Version update completed.\n";
    ASSERT_GE(run.out.size(), completed.size());
    EXPECT_EQ(run.out.substr(run.out.size() - completed.size()), completed);
}

// A device that is played while it talks: the channel messages around every reply and the
// clock byte inside it never reach the updater, and no reply is lost, so no block goes twice.
// The run keeps the shipped waits: only a reply held back for a whole second would go twice.
TEST_F(CliTest, UpdateCompletesWhileTheDeviceIsPlayed) {
    const CliRun run = Run({"update", "--emulate", "--emulate-channel-messages", "--verbose"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("[2/2] Version update completed.\n"), std::string::npos);
    EXPECT_EQ(Count(run.err, "\n-> F0 52 00 6C 02 "), 512u) << "WriteBlocks sent";
    EXPECT_GE(Count(run.err, "\n<- F0 52 00 6C 00 00 F7"), 512u) << "acknowledgements taken";
    EXPECT_EQ(Count(run.err, " F8"), 0u) << "a clock byte inside a reply";
}

// The versions as version prints them: a row per component, columns aligned, no blanks at the
// ends of lines; components 1 and 4 keep their images' tags in every case here.
std::string Table(const std::string& boot, const std::string& main, const std::string& cpld) {
    return "Component  Device  Carried\nBOOT       " + boot + "\nUPDATER    1.00    1.00\n" +
           "MAIN       " + main + "\nDSP        1.00    1.00\nCPLD       " + cpld + "\n";
}

TEST_F(CliTest, VersionReportsTheEmulatedDevicesTags) {
    struct Case {
        std::vector<std::string> options;
        std::string table;
    };
    const std::string same = "1.00    1.00";
    const Case cases[] = {
        {{}, Table(same, "1.10    1.21     update available", same)},
        {{"--emulate-tag", "3=1.21"}, Table(same, "1.21    1.21", same)},
        {{"--emulate-tag", "3=1.30"}, Table(same, "1.30    1.21", same)},
        {{"--emulate-tag", "3=erased"}, Table(same, "Erased  1.21     update available", same)},
        {{"--emulate-tag", "0=0.9", "--emulate-tag", "5=2.00", "--emulate-model", "0x6B"},
         Table("0.9     1.00", "1.10    1.21     update available", "2.00    1.00")},
        {{"--quiet"}, Table(same, "1.10    1.21     update available", same)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Join(c.options));
        std::vector<std::string> args{"version", "--emulate"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const CliRun run = Run(args);
        EXPECT_EQ(run.status, 0) << run.err;
        ASSERT_GE(run.out.size(), c.table.size()) << run.out;
        EXPECT_EQ(run.out.substr(run.out.size() - c.table.size()), c.table) << run.out;
        EXPECT_EQ(run.out.find("Version Information"), std::string::npos) << run.out;
        EXPECT_EQ(run.err, "");
    }
    // The window's box itself is unchanged, as --json shows it.
    const CliRun json = Run({"version", "--emulate", "--json"});
    EXPECT_NE(json.out.find(R"j(,"caption":"Version Information","text":"BOOT:\t\t1.00         )j"
                            R"j(\nUPDATER: \t1.00         \nMAIN:\t\t1.10 -> 1.21\n)j"),
              std::string::npos)
        << json.out;
}

// Without --emulate the program uses the system's MIDI; a JACK server of this name never runs.
const std::string kNoJackServer = "JACK_DEFAULT_SERVER=vkt3-cli-test-no-server";

// Read-back verification: after an update (the flip fault programs byte 100 of block 5 wrong
// while acknowledging it) and on its own; the emulated device starts with MAIN tagged 1.10, so
// it differs from the image at its tag's third character unless told 3=1.21.
TEST_F(CliTest, VerifyExitsWithItsOwnCodeOnADifference) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string shown;  // in the output or the error output
    };
    const std::string flip = "write:flip=#5@100";
    const std::vector<Case> cases{
        {{"update", "--emulate", "--verify"}, 0, "[2/2] Version update completed.\n"},
        {{"update", "--emulate", "--verify", "--emulate-faults", flip},
         9,
         "1 of 513 pieces differ from the image, the first at 0x142064. No EndUpdate was sent"},
        {{"update", "--emulate", "--emulate-faults", flip}, 0, "Version update completed."},
        {{"verify", "--emulate"}, 9, "the first at 0x23FFE2."},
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
        const bool verifies = Join(c.args).find("verify") != std::string::npos;
        EXPECT_EQ(run.out.find("Verify  0 / 1048576") != std::string::npos, verifies) << run.out;
        if (c.args[0] == "verify") {
            EXPECT_EQ(run.out.find("Data transmit"), std::string::npos);
        }
    }
}

// The bar runs once over transfer and read-back, so its time left covers both; its bytes and
// its percent count the transfer's, then the read-back's, each to its total, at each tenth. A
// read-back that passed says so before the outcome.
TEST_F(CliTest, UpdateProgressCoversTheVerifyPhase) {
    const CliRun run = Run({"update", "--emulate", "--verify"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> transfer;
    std::vector<std::string> verify;
    for (const std::string& line : Lines(run.out)) {
        char label[32] = {};
        long long done = -1;
        long long total = -1;
        int percent = -1;
        if (std::sscanf(line.c_str(), "[2/2] %31[A-Za-z ] %lld / %lld  %d%%", label, &done, &total,
                        &percent) != 4) {
            continue;
        }
        EXPECT_EQ(total, 1048576) << line;
        EXPECT_EQ(percent, done * 100 / total) << line;
        (std::string(label).starts_with("Verify") ? verify : transfer).push_back(line);
    }
    ASSERT_EQ(transfer.size(), 10u) << run.out;
    ASSERT_EQ(verify.size(), 10u) << run.out;
    EXPECT_TRUE(transfer.back().starts_with("[2/2] Data transmit  1048576 / 1048576  100%, "))
        << transfer.back();
    EXPECT_TRUE(transfer.back().ends_with(" left")) << transfer.back();
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"[2/2] Verify  1048576 / 1048576  100%",
                                        "Verified: the 1048576 bytes at 0x140000 match the image.",
                                        "[2/2] Version update completed."}));
    EXPECT_LT(run.out.find(transfer.back()), run.out.find("[2/2] Verify  0 / 1048576 \n"));
}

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
        // --json: the lists as one object, the device status, then the result.
        {{"ports", "--emulate", "--json"},
         0,
         R"j(,"inputs":[{"index":0,"name":"KAVO VKT-3"},{"index":1,"name":"MIDIIN2 (KAVO )j"
         R"j(VKT-3)"}],"outputs":[{"index":0,"name":"KAVO VKT-3"},{"index":1,"name":"MIDIOUT2 )j"
         R"j((KAVO VKT-3)"}]}
{"event":"device",)j"},
        {{"ports", "--emulate", "--json", "--all"},
         0,
         R"j({"index":1,"name":"MIDIOUT2 (KAVO VKT-3)","system":"MIDIOUT2 (KAVO VKT-3)"}]})j"},
        {{"ports", "--midi-api", "jack", "--json"},
         2,
         R"j(,"outcome":"no-device","exit_code":2,"error":"no MIDI system can be opened: no )j"
         R"j(JACK server is running.","advice":"start the ALSA sequencer)j"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Join(c.args));
        const CliRun run = Run(c.args, {kNoJackServer});
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE((run.out + run.err).find(c.text), std::string::npos) << run.out << run.err;
    }
}

// ports --all: each port with its name as the system gives it (on the in-process bus, the
// same name) beside the name the updater sees.
TEST_F(CliTest, PortsAllShowsTheSystemsNamesToo) {
    const CliRun run = Run({"ports", "--emulate", "--all"});
    EXPECT_EQ(run.status, 0) << run.err;
    for (const char* line :
         {"  0  KAVO VKT-3                       system: KAVO VKT-3\n",
          "  1  MIDIOUT2 (KAVO VKT-3)            system: MIDIOUT2 (KAVO VKT-3)\n"}) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
    }
    EXPECT_EQ(Run({"ports", "--emulate"}).out.find("system:"), std::string::npos);
}

TEST_F(CliTest, TheDeviceIsPluggedInTheCopysOwnSlot) {
    HoldSlot(1);
    const CliRun run = Run({"ports", "--emulate"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("KAVO VKT-3 System v1.21 Updater (2)\n"), std::string::npos);
    EXPECT_NE(run.out.find("  1  MIDIIN2 (2) (KAVO VKT-3 (2))\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Device found. \nReady for update.\n"), std::string::npos);
}

TEST_F(CliTest, NoFreeSlotEndsWithoutAWindow) {
    for (int slot = 1; slot <= 20; ++slot) HoldSlot(slot);
    const CliRun run = Run({"update", "--emulate"});
    EXPECT_EQ(run.status, 7);
    EXPECT_EQ(run.out,
              "vkt3-cli: It is forbidden to launch more than 20 instance of this application.\n");
    EXPECT_NE(run.err.find("no free instance slot"), std::string::npos);
}

struct FailedRun {
    std::vector<std::string> args;
    int status;
    std::string shown;  // in the output or the error output
};

void ExpectFailures(CliTest& test, const std::vector<FailedRun>& cases,
                    const std::vector<std::string>& env,
                    const std::vector<std::string>& extraArgs = {}) {
    for (const FailedRun& c : cases) {
        SCOPED_TRACE(Join(c.args));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        const CliRun run = test.Run(args, env);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(c.shown), std::string::npos) << run.out << run.err;
        EXPECT_EQ(run.out.find("Version update completed."), std::string::npos);
        EXPECT_EQ(run.out.find("Version Information"), std::string::npos);
    }
}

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
                       // Interim error reports a quarter second apart all through the erase:
                       // the seventh that the updater takes ends it, however many of them a
                       // busy machine has let arrive together.
                       {{"update", "--emulate", "--emulate-faults", "erase:error=20"},
                        4,
                        "Error: Transfer error occurred.\n"},
                       {{"update", "--midi-api", "jack"}, 2, "no JACK server is running"},
                       {{"version", "--midi-api", "jack"}, 2, "no JACK server is running"},
                   },
                   {kNoJackServer});
}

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
        {}, kFastTime);
}

// Waits until the stdout file holds `text` (true), or the run's limit passes.
bool WaitForOutput(const std::string& path, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    while (ReadFile(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// SIGINT and SIGTERM close the window as "Exit" does, in every state of the emulated device:
// a slow erase, a link whose messages take seconds, a reply that comes an hour late. The
// program says that the update can be run again, and ends at once.
TEST_F(CliTest, AStopSignalClosesTheWindowAtOnce) {
    const std::string begun = "the device stays in update mode: run the update again";
    const std::string notBegun = "The update had not begun: nothing was written to the device.";
    struct Case {
        int signal;
        std::vector<std::string> device;
        int status;
        std::string said;                               // on the error stream
        std::string waitFor = "Erasing Flash memory.";  // the state the signal meets
        std::chrono::milliseconds after = 200ms;        // and how long after it shows
    };
    const Case cases[] = {
        {SIGINT, {"--emulate-timing", "usb,erase=1000"}, 130, "(in the erase): " + begun},
        {SIGTERM, {"--emulate-timing", "usb,erase=1000"}, 143, begun},
        // The first request, the version check's, is on the wire from 0.5 s after the window
        // shows: the update itself has not begun.
        {SIGINT,
         {"--emulate-timing", "usb,latency=10000"},
         130,
         notBegun,
         "System v1.21 Updater\n",
         1500ms},
        {SIGTERM, {"--emulate-faults", "begin:late=1@3600000"}, 143, "(its start was sent)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Join(c.device) + " " + strsignal(c.signal));
        std::vector<std::string> args{"update", "--emulate"};
        args.insert(args.end(), c.device.begin(), c.device.end());
        const pid_t pid = Start(args);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitForOutput(OutPath(), c.waitFor));
        std::this_thread::sleep_for(c.after);
        kill(pid, c.signal);
        const auto signalled = std::chrono::steady_clock::now();
        const CliRun run = Finish(pid);
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(c.said == notBegun ? begun : notBegun), std::string::npos);
        EXPECT_EQ(run.out.find("Data transmit"), std::string::npos);
    }
}

// A lost terminal or a reader that went away does not stop a flash midway: the update runs to
// its end and the device holds the image.
TEST_F(CliTest, AHangupOrAClosedPipeDoesNotStopTheUpdate) {
    const std::string flash = dir + "/flash.bin";
    const std::vector<std::string> args{"update",       "--emulate",           "--emulate-timing",
                                        "off,erase=10", "--emulate-flash-out", flash};
    {
        SCOPED_TRACE("SIGHUP");
        const pid_t pid = Start(args);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitForOutput(OutPath(), "Erasing Flash memory."));
        kill(pid, SIGHUP);
        const CliRun run = Finish(pid);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(FlashHoldsMainImage(flash));
    }
    std::filesystem::remove(flash);
    {
        SCOPED_TRACE("a pipe closed after the first line, as by head -1");
        int pipeEnds[2];
        ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);  // the child keeps only its end
        Setup setup;
        setup.out = pipeEnds[1];
        const pid_t pid = Start(args, setup);
        close(pipeEnds[1]);
        ASSERT_GT(pid, 0);
        char c = 0;
        while (read(pipeEnds[0], &c, 1) == 1 && c != '\n') {
        }
        close(pipeEnds[0]);
        const CliRun run = Finish(pid);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(FlashHoldsMainImage(flash));
    }
}

TEST_F(CliTest, ImageWritesTheEmbeddedBytes) {
    for (const int id : {kMainImageId, kBootImageId}) {
        SCOPED_TRACE(id);
        const std::string path = dir + "/image.bin";
        const CliRun run = Run({"image", std::to_string(id), "--output", path});
        EXPECT_EQ(run.status, 0) << run.err;
        const std::optional<FirmwareImage> image = LocateImage(id);
        ASSERT_TRUE(image.has_value());
        const std::string expected(reinterpret_cast<const char*>(image->bytes),
                                   static_cast<std::size_t>(image->size));
        EXPECT_TRUE(ReadFile(path) == expected);
    }
    // "-": to standard output, and nothing else there.
    const CliRun run = Run({"image", "143", "-o", "-"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out == MainImage());
}

// A write that fails (here at a file size limit) leaves the old file byte for byte, and no
// temporary file beside it.
TEST_F(CliTest, AFailedImageWriteLeavesTheOldFile) {
    const std::string path = dir + "/keep.bin";
    const std::string old(200000, 'k');
    std::ofstream(path, std::ios::binary) << old;
    Setup setup;
    setup.fileSizeLimit = 65536;
    const CliRun run = Finish(Start({"image", "143", "--output", path}, setup));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("File too large"), std::string::npos) << run.err;
    EXPECT_TRUE(ReadFile(path) == old);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"keep.bin", "stderr", "stdout"}));
}

TEST_F(CliTest, ImageFailuresAreReported) {
    struct Case {
        std::string id;
        std::string path;
        std::string reason;
        int status = 1;
    };
    std::vector<Case> cases{
        // A bad id is a mistake on the command line, like any other.
        {"146", dir + "/none.bin", "no firmware image 146", 64},
        {"143", dir + "/missing/main.bin", "cannot create a file in"},
        {"143", dir, "Is a directory"},
    };
    if (std::filesystem::exists("/dev/full")) {
        cases.push_back({"143", "/dev/full", "No space left on device"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id + " " + c.path);
        const CliRun run = Run({"image", c.id, "--output", c.path});
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/none.bin"));
    // A device is written in place, never replaced by a file.
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
    }
}

TEST_F(CliTest, VerboseAndTraceShowEveryMessageInBothDirections) {
    const std::string trace = dir + "/trace.txt";
    const CliRun verbose = Run({"version", "--emulate", "--verbose", "--trace", trace});
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    // On the error stream: the identity exchange, then six memory reads and their data.
    EXPECT_NE(verbose.err.find("-> F0 7E 00 06 01 F7\n<- F0 7E 00 06 02 52 6C"), std::string::npos)
        << verbose.err;
    EXPECT_EQ(Count(verbose.err, "\n-> F0 52 00 6C 60 30 "), 6u);
    EXPECT_EQ(Count(verbose.err, "\n<- F0 52 00 6C 60 04 30 "), 6u);
    EXPECT_EQ(verbose.out.find("-> F0"), std::string::npos);
    // The trace file: the same lines, each after the seconds since the start.
    const std::vector<std::string> lines = Lines(ReadFile(trace));
    ASSERT_EQ(lines.size(), 14u);
    for (const std::string& line : lines) {
        EXPECT_TRUE(line.size() > 15 && line[4] == '.' && line[11] == ' ' &&
                    (line.substr(12, 3) == "-> " || line.substr(12, 3) == "<- "))
            << line;
        EXPECT_NE(verbose.err.find(line.substr(12)), std::string::npos) << line;
    }

    const CliRun quiet = Run({"version", "--emulate"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ((quiet.out + quiet.err).find("-> F0"), std::string::npos);

    // --trace -: the timed lines on the error stream, as -o - is standard output; no file "-".
    const CliRun toErr = Run({"version", "--emulate", "--trace", "-"});
    EXPECT_EQ(toErr.status, 0) << toErr.err;
    std::size_t timed = 0;
    for (const std::string& line : Lines(toErr.err)) {
        timed += line.size() > 15 && line[4] == '.' && line.substr(11, 4) == " -> ";
    }
    EXPECT_EQ(timed, 7u) << toErr.err;
    EXPECT_FALSE(std::filesystem::exists("-"));
}

// A mistake on the command line: exit status 64, a first line that names what was typed (a
// line ending in "..." is checked up to there), and one line on where help is; nothing runs.
TEST_F(CliTest, BadCommandLinesAreUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string first;  // after "vkt3-cli: "
    };
    const Case cases[] = {
        {{}, "a command is required: update, version, verify, ports, image or help"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"update", "--bogus"}, "unknown option '--bogus' for update"},
        {{"update", "--emulate-model", "0x6B"}, "--emulate-model requires --emulate"},
        {{"update", "--emulate", "--emulate-model", "0x80"}, "--emulate-model: ..."},
        {{"update", "--emulate", "--emulate-model", "six"}, "--emulate-model: ..."},
        {{"update", "--emulate", "--emulate-tag", "6=1.00"}, "--emulate-tag: ..."},
        {{"update", "--emulate", "--emulate-tag", "3"}, "--emulate-tag: ..."},
        {{"update", "--emulate", "--emulate-tag", "3=12345"}, "--emulate-tag: ..."},
        {{"update", "--emulate", "--emulate-faults", "write:explode=1"}, "--emulate-faults: ..."},
        {{"update", "--emulate", "--emulate-seed", "-1"}, "--emulate-seed: ..."},
        {{"update", "--emulate", "--emulate-timing", "warp"}, "--emulate-timing: ..."},
        {{"update", "--emulate", "--emulate-timing", "usb,latency=1e12"}, "--emulate-timing: ..."},
        {{"update", "--emulate", "--emulate-faults", "write:late=1@3600001"},
         "--emulate-faults: ..."},
        {{"update", "--emulate-time-scale", "0.05"}, "--emulate-time-scale requires --emulate"},
        {{"update", "--emulate", "--emulate-time-scale", "0"}, "--emulate-time-scale: ..."},
        {{"update", "--quiet", "--json"}, "--quiet excludes --json"},
        {{"ports", "--quiet"}, "unknown option '--quiet' for ports"},
        {{"help", "frobnicate"},
         "there is no help on 'frobnicate' (topics: update, version, verify, ports, image and "
         "emulate)"},
        {{"update", "--emulate", "--in-port", "1"}, "--in-port requires --out-port"},
        {{"update", "--emulate", "--emulate-count", "2"}, "--emulate-count requires --all"},
        {{"update", "--all", "--emulate", "--emulate-count", "21"},
         "--emulate-count: 21 is not from 0 to 20"},
        {{"update", "--all", "--emulate", "--in-port", "0", "--out-port", "0"},
         "--in-port excludes --all"},
        {{"update", "--emulate", "--emulate-options-for", "2"},
         "--emulate-options-for requires --all"},
        {{"version", "--all", "--emulate"}, "unknown option '--all' for version"},
        {{"image", "143"}, "--output is required"},
        {{"image", "main", "--output", "x.bin"},
         "ID: not a number: 'main'; the updater carries ..."},
        {{"image", "143", "--output", "x.bin", "--verbose"},
         "unknown option '--verbose' for image"},
        {{"update", "--emulate", "--verify-piece-size", "512"},
         "--verify-piece-size requires --verify"},
        {{"verify", "--emulate", "--verify-piece-size", "0"},
         "--verify-piece-size: 0 is not from 1 to 7153"},
        {{"verify", "--emulate", "--verify-piece-size", "7154"},
         "--verify-piece-size: 7154 is not from 1 to 7153"},
        {{"version", "--emulate", "--verify"}, "unknown option '--verify' for version"},
        {{"updte"}, "unknown command 'updte'; did you mean 'update'?"},
        {{"UPDATE"}, "unknown command 'UPDATE'; did you mean 'update'?"},
        {{"--frob"}, "unknown option '--frob'"},
        {{"-V"}, "unknown option '-V'; did you mean '--version'?"},
        {{"update", "--verfy"}, "unknown option '--verfy' for update; did you mean '--verify'?"},
        {{"update", "--json=1"}, "option '--json' takes no value: '--json=1'"},
        {{"--version=1"}, "option '--version' takes no value: '--version=1'"},
        {{"image", "999", "-o", "x.bin"},
         "ID: there is no firmware image 999; the updater carries 142, 143, 144, 145, "
         "147 and 148"},
        {{"verify", "--emulate", "--verify-piece-size", "abc"},
         "--verify-piece-size: not a number: 'abc' (a number from 1 to 7153)"},
        {{"update", "--all", "--emulate", "--emulate-count", "2x"},
         "--emulate-count: not a number: '2x' (a number from 0 to 20)"},
        {{"help", "emulat"},
         "there is no help on 'emulat' (topics: update, version, verify, ports, image and "
         "emulate); did you mean 'emulate'?"},
        {{"update", "extra"}, "unexpected argument 'extra' for update"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Join(c.args));
        const CliRun run = Run(c.args);
        EXPECT_EQ(run.status, 64);
        const std::vector<std::string> lines = Lines(run.err);
        ASSERT_EQ(lines.size(), 2u) << run.err;
        const std::string expected = "vkt3-cli: " + c.first;
        if (expected.ends_with("...")) {
            EXPECT_TRUE(lines[0].starts_with(expected.substr(0, expected.size() - 3))) << lines[0];
        } else {
            EXPECT_EQ(lines[0], expected);
        }
        EXPECT_EQ(lines[1], "Run 'vkt3-cli --help' for the commands and options.");
        // Nothing ran.
        EXPECT_EQ(run.out, "");
    }
}

// The help pages: short, in the user's words, 80 columns wide; the emulated device's options
// and fault grammar on a page of their own; no test hook anywhere.
TEST_F(CliTest, HelpPagesFitATerminalAndSayWhatTheyShould) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> has;
        std::vector<std::string> hasNot;
    };
    const Case cases[] = {
        {{"--help"},
         {"Usage: vkt3-cli COMMAND", "update", "version", "verify", "ports", "image ID",
          "help emulate", "help json", "  9    verify",
          "Examples:", "Exit status:", "  3    time-out", "  143", "Time out error(4)  a block "},
         {"--emulate-faults", "VKT3_TIME_SCALE"}},
        {{"update", "--help"},
         {"Usage: vkt3-cli update", "update mode", "  -q, --quiet", "      --json",
          "      --trace FILE", "Examples:", "vkt3-cli help emulate", "      --all",
          "  vkt3-cli update --all\n"},
         {"--emulate-faults", "Execute", "VKT3_TIME_SCALE", "--instance", "--emulate-count"}},
        {{"help", "update"}, {"Usage: vkt3-cli update", "--verify", "exit status 9"}, {}},
        {{"verify", "--help"},
         {"Usage: vkt3-cli verify", "--verify-piece-size N", "Examples:"},
         {"--emulate-tag"}},
        {{"version", "--help"}, {"Usage: vkt3-cli version", "Examples:"}, {"--emulate-tag"}},
        {{"image", "--help"}, {"Usage: vkt3-cli image ID", "standard output"}, {}},
        {{"ports", "--help"}, {"      --json", "vkt3-cli help json"}, {}},
        {{"help", "json"},
         {"Usage: vkt3-cli update|version|verify|ports --json", "\"time\"", "failed_replies",
          "update_available", "Examples:"},
         {}},
        {{"help", "emulate"},
         {"Usage: vkt3-cli update|version|verify|ports --emulate", "--emulate-faults FAULTS",
          "--emulate-tag INDEX=TAG", "--emulate-timing PROFILE", "--emulate-flash-in FILE",
          "--emulate-channel-messages", "--emulate-flash-out FILE", "--emulate-time-scale F",
          "KIND:ACTION=WHEN", "usb,erase=50", "Examples:", "--emulate-count N",
          "--emulate-options-for N"},
         {"VKT3_TIME_SCALE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Join(c.args));
        const CliRun run = Run(c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        for (const std::string& part : c.has) {
            EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n" << run.out;
        }
        for (const std::string& part : c.hasNot) {
            EXPECT_EQ(run.out.find(part), std::string::npos) << part;
        }
        for (const std::string& line : Lines(run.out)) EXPECT_LE(line.size(), 80u) << line;
        EXPECT_LE(Lines(run.out).size(), 70u);
    }
}

// --version: the program's version as the build defines it, and the firmware it carries.
TEST_F(CliTest, VersionNamesTheProgramAndTheCarriedFirmware) {
    const CliRun run = Run({"--version"});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[0], std::string("vkt3-cli ") + VKT3_PROJECT_VERSION);
    const std::optional<FirmwareImage> main = LocateImage(kMainImageId);
    ASSERT_TRUE(main.has_value());
    EXPECT_NE(lines[1].find("MAIN " + std::string(VersionTag(*main))), std::string::npos)
        << lines[1];
}

// After the window's own text, one line on what failed and what to do.
TEST_F(CliTest, FailuresSayWhatFailedAndWhatToDo) {
    ExpectFailures(
        *this,
        {
            // Blocks 1 and 2 are confirmed first, each within a wait of 300 ms here: one that
            // a busy machine made late would be sent again and shift the block that fails.
            {With({"update", "--emulate", "--emulate-faults", "write:drop=#3-40"},
                  TimeScaleOption(0.3)),
             3,
             "Error: Time out error(4)\nvkt3-cli: the device did not confirm block 3 of 512 "
             "within 1 s, 32 times; the device stays in update mode; check the cable and run "
             "the update again.\n"},
            {With({"update", "--emulate", "--emulate-faults", "identity:drop=3"}, kFastTime), 3,
             "Error: Time out error(1)\nvkt3-cli: the device did not answer who it is"},
            // No time-out here: the shipped waits, which no busy machine overruns.
            {{"update", "--emulate", "--emulate-not-in-update-mode"},
             6,
             "Error: Please set the Version update mode.\nvkt3-cli: the device is not in its "
             "update mode; put it into update mode"},
            // "Illegal device connected." stands for several replies; the advice names the one
            // that came. Byte 12 of a read reply is in its data: the checksum no longer fits.
            {{"update", "--emulate", "--emulate-faults", "read:corrupt=#1@12"},
             5,
             "Error: Illegal device connected.\nvkt3-cli: the device's reply to a version read "
             "was corrupted on the way (its checksum is wrong); check the MIDI cable and its "
             "connections, then run the update again.\n"},
            {{"update", "--emulate", "--emulate-faults", "read:error=#1"},
             5,
             "vkt3-cli: the device refused a version read (status 0x30); switch the device off "
             "and on, then run the update again.\n"},
            {{"version", "--emulate", "--emulate-faults", "identity:error=#1"},
             5,
             "vkt3-cli: the device answered who it is with an error (status 0x30); switch the "
             "device off and on, then run the command again.\n"},
            {{"version", "--emulate", "--emulate-model", "0x6A"},
             5,
             "vkt3-cli: the device that answered reports model 0x6A, which is not a KAVO VKT-3; "
             "connect a KAVO VKT-3 and run the command again.\n"},
            {{"verify", "--emulate", "--emulate-faults", "read:corrupt=#2-40@12"},
             5,
             "vkt3-cli: the device's reply to the read-back of piece 2 of 513 was corrupted on "
             "the way (its checksum is wrong), 32 times; check the MIDI cable and its "
             "connections, then run the command again.\n"},
            // A reply that never came is no refusal.
            {With({"update", "--emulate", "--emulate-faults", "begin:drop=1"}, kFastTime), 3,
             "Error: Time out error(2)\nvkt3-cli: no reply came to the start of the update "
             "within 30 s; check that the device is on, connected and in its update mode, then "
             "run the update again.\n"},
        },
        {});
}

// A JSON line without its time: "time":"2026-03-01T12:00:00.250Z", after the event's name.
std::string WithoutTime(const std::string& line) {
    const std::size_t at = line.find(R"(,"time":")");
    return at == std::string::npos ? line : line.substr(0, at) + line.substr(at + 34);
}

// Whether `line` carries its time as ISO 8601 in UTC, right after the event's name.
bool HasTime(const std::string& line) {
    const std::size_t at = line.find(R"(,"time":")");
    if (at == std::string::npos || line.compare(0, 10, R"({"event":")") != 0) return false;
    if (line.find(R"(",)", 10) + 1 != at) return false;
    const std::string time = line.substr(at + 9, 24);
    const char* shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    for (std::size_t i = 0; i < time.size(); ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(time[i]))
                            : time[i] != shape[i]) {
            return false;
        }
    }
    return time.size() == 24 && line.compare(at + 33, 1, "\"") == 0;
}

// Nothing beside the device stops an update: a trace that cannot be written (a file size
// limit, a full disk, a folder that is not there) is one warning, and the update goes on to
// the end with the flash holding the image.
TEST_F(CliTest, ATraceThatCannotBeWrittenIsOneWarning) {
    struct Case {
        std::string trace;
        rlim_t fileSizeLimit;
        std::string reason;
    };
    std::vector<Case> cases{
        // The read-back's replies take the trace past 4 MiB; the flash, written at the end,
        // is 4 MiB and just fits.
        {dir + "/trace.txt", 4 << 20, "File too large"},
        {dir + "/gone/trace.txt", RLIM_INFINITY, "No such file or directory"},
    };
    if (std::filesystem::exists("/dev/full")) {
        cases.push_back({"/dev/full", RLIM_INFINITY, "No space left on device"});
    }
    const std::string flash = dir + "/flash.bin";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        Setup setup;
        setup.fileSizeLimit = c.fileSizeLimit;
        const CliRun run = Finish(Start(
            {"update", "--emulate", "--verify", "--trace", c.trace, "--emulate-flash-out", flash},
            setup));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("[2/2] Version update completed."), std::string::npos) << run.out;
        EXPECT_TRUE(FlashHoldsMainImage(flash));
        std::filesystem::remove(flash);
        EXPECT_EQ(Count(run.err, "vkt3-cli: warning: "), 1u) << run.err;
        // The warning names the file and why.
        const std::size_t warning = run.err.find("vkt3-cli: warning: ");
        if (warning == std::string::npos) continue;
        const std::string line = run.err.substr(warning, run.err.find('\n', warning) - warning);
        EXPECT_NE(line.find(c.trace + ": " + c.reason), std::string::npos) << line;
    }
}

// The start-up box's warning to close other programs is for a run that writes to the device:
// on the error stream once (and as a JSON event), and not at all for the other commands.
TEST_F(CliTest, OnlyAnUpdateWarnsOfOtherPrograms) {
    struct Case {
        std::vector<std::string> args;
        bool warned;
    };
    const Case cases[] = {
        {{"update", "--emulate"}, true},
        {{"update", "--emulate", "--json"}, true},
        {{"version", "--emulate"}, false},
        {{"version", "--emulate", "--json"}, false},
        {{"verify", "--emulate", "--emulate-tag", "3=1.21"}, false},
        {{"ports", "--emulate"}, false},
        {{"image", "143", "--output", dir + "/main.bin"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Join(c.args));
        const CliRun run = Run(c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(Count(run.err, kStartupWarning), c.warned ? 1u : 0u) << run.err;
        const bool json = c.args.back() == "--json";
        EXPECT_EQ(Count(run.out, R"j(Z","kind":"warning",)j"), c.warned && json ? 1u : 0u)
            << run.out;
        if (!json) {
            EXPECT_EQ(run.out.find("Please close"), std::string::npos) << run.out;
        }
    }
}

// --emulate-flash-in: the emulated device starts with a flash that --emulate-flash-out wrote,
// so that an intact device can be verified without hardware; a tag given still goes over it.
TEST_F(CliTest, TheEmulatedDeviceStartsWithTheFlashGiven) {
    const std::string flash = dir + "/flash.bin";
    ASSERT_EQ(Run({"update", "--emulate", "--emulate-flash-out", flash}).status, 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string shown;
    };
    const std::string shortFlash = dir + "/short.bin";
    std::ofstream(shortFlash, std::ios::binary) << std::string(100, '\xFF');
    const Case cases[] = {
        {{"verify", "--emulate", "--emulate-flash-in", flash},
         0,
         "Verified: the 1048576 bytes at 0x140000 match the image.\n"},
        {{"version", "--emulate", "--emulate-flash-in", flash}, 0, "\nMAIN       1.21    1.21\n"},
        {{"verify", "--emulate", "--emulate-flash-in", flash, "--emulate-tag", "3=1.10"},
         9,
         "the first at 0x23FFE2."},
        {{"verify", "--emulate", "--emulate-flash-in", shortFlash},
         1,
         "short.bin holds 100 bytes, not the 4194304 of the whole flash"},
        {{"verify", "--emulate", "--emulate-flash-in", dir + "/none.bin"},
         1,
         "cannot read the flash from"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Join(c.args));
        const CliRun run = Run(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE((run.out + run.err).find(c.shown), std::string::npos) << run.out << run.err;
    }
}

// Image ids are decimal (a leading zero is no octal) or written with 0x, and a file name as
// long as the folder takes is written: the temporary file beside it has a short name.
TEST_F(CliTest, ImageIdsAreDecimalAndLongNamesFit) {
    for (const std::size_t length : {249u, 255u}) {
        for (const char* id : {"0143", "0x8F"}) {
            SCOPED_TRACE(std::string(id) + " " + std::to_string(length));
            const std::string path = dir + "/" + std::string(length, 'n');
            const CliRun run = Run({"image", id, "--output", path});
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(ReadFile(path) == MainImage());
            std::filesystem::remove(path);
        }
    }
}

// --quiet prints the outcome alone; --json one object per line, each with its time, the last
// the result.
TEST_F(CliTest, QuietAndJsonOutput) {
    const std::string verified = "Verified: the 1048576 bytes at 0x140000 match the image.\n";
    struct Quiet {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const Quiet quietCases[] = {
        {{"update", "--emulate", "--quiet"}, 0, "Version update completed.\n"},
        {{"update", "--emulate", "--quiet", "--verify"},
         0,
         verified + "Version update completed.\n"},
        {{"verify", "--emulate", "--quiet", "--emulate-tag", "3=1.21"}, 0, verified},
        {{"verify", "--emulate", "--quiet"}, 9, ""},
    };
    for (const Quiet& c : quietCases) {
        SCOPED_TRACE(Join(c.args));
        const CliRun quiet = Run(c.args);
        EXPECT_EQ(quiet.status, c.status) << quiet.err;
        EXPECT_EQ(quiet.out, c.out);
        EXPECT_EQ(quiet.err.find("Verify failed: 1 of 513 pieces") != std::string::npos,
                  c.status == 9)
            << quiet.err;
    }

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string last;  // how the last line starts without its time, and ends
        std::string ending = "}";
    };
    const std::string main = R"j("main":{"device":"1.10","carried":"1.21"})j";
    const Case cases[] = {
        {{"update", "--emulate", "--json"},
         0,
         R"j({"event":"result","outcome":"success","exit_code":0,)j" + main +
             R"j(,"resends":{},"failed_replies":{}})j"},
        {With({"update", "--emulate", "--json", "--emulate-faults", "begin:drop=1"}, kFastTime), 3,
         R"j({"event":"result","outcome":"time-out","exit_code":3,"error":"Time out error(2)",)j",
         "," + main},
        // version --json: each component's version in the device and in this program.
        {{"version", "--emulate", "--json"},
         0,
         R"j({"event":"result","outcome":"success","exit_code":0,)j"
         R"j("resends":{},"failed_replies":{},"components":[)j"
         R"j({"name":"BOOT","device":"1.00","carried":"1.00"},)j"
         R"j({"name":"UPDATER","device":"1.00","carried":"1.00"},)j"
         R"j({"name":"MAIN","device":"1.10","carried":"1.21"},)j"
         R"j({"name":"DSP","device":"1.00","carried":"1.00"},)j"
         R"j({"name":"CPLD","device":"1.00","carried":"1.00"}],"update_available":true})j"},
        {{"version", "--emulate", "--json", "--emulate-tag", "3=1.21"},
         0,
         R"j({"event":"result","outcome":"success","exit_code":0,)j",
         R"j({"name":"MAIN","device":"1.21","carried":"1.21"},)j"},
        {{"version", "--emulate", "--json", "--emulate-tag", "3=1.21"},
         0,
         R"j({"event":"result")j",
         R"j("update_available":false})j"},
        // A failure found before any run has its error and advice too.
        {{"update", "--emulate", "--json", "--in-port", "7", "--out-port", "7"},
         2,
         R"j({"event":"result","outcome":"no-device","exit_code":2,)j"
         R"j("error":"there is no MIDI input port '7'; )j"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Join(c.args));
        const CliRun run = Run(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        const std::vector<std::string> lines = Lines(run.out);
        ASSERT_GT(lines.size(), 3u);
        std::string before;
        for (const std::string& line : lines) {
            EXPECT_TRUE(HasTime(line) && line.ends_with("}")) << line;
            // In the order of their times.
            const std::string time = line.substr(line.find(R"("time":")") + 8, 24);
            EXPECT_LE(before, time) << line;
            before = time;
        }
        EXPECT_TRUE(WithoutTime(lines.back()).starts_with(c.last)) << lines.back();
        EXPECT_NE(lines.back().find(c.ending), std::string::npos) << lines.back();
    }

    // An update's objects carry the MAIN versions from its version check on; a status that
    // only changes its numbers goes with the progress object.
    const CliRun run = Run({"update", "--emulate", "--json"});
    std::size_t versioned = 0;
    std::string untimed;
    for (const std::string& line : Lines(run.out)) {
        untimed += WithoutTime(line) + "\n";
        if (line.find(main) != std::string::npos) ++versioned;
        if (line.find(R"("event":"step")") != std::string::npos ||
            line.find(R"("event":"result")") != std::string::npos) {
            EXPECT_NE(line.find(main), std::string::npos) << line;
        }
    }
    EXPECT_GT(versioned, 10u) << run.out;
    for (const char* event : {R"({"event":"step","step":"2/2",)",
                              R"({"event":"status","text":"Data transmit  0 / 1048576 ",)",
                              R"("status":"Data transmit  1046528 / 1048576 ",)",
                              R"("phase":"erase","done":1048576,"total":1048576,)",
                              R"("phase":"bar","done":1048576,"total":1048576,)",
                              R"({"event":"message","kind":"warning")"}) {
        EXPECT_NE(untimed.find(event), std::string::npos) << event;
    }
    EXPECT_EQ(Count(run.out, R"({"event":"status")"), 3u) << run.out;
    EXPECT_EQ(Count(run.out, R"("event":"status","time")"), 3u);
}

// A lossy link: what was sent again and the replies that failed, per step, counted in the
// result, and as one line in text mode. The drops cost a wait each, at the shipped waits or a
// tenth of the version check's.
TEST_F(CliTest, ALossyLinksResendsAreCounted) {
    struct Case {
        std::vector<std::string> args;
        std::string line;  // on the error stream
        std::string counts;
    };
    const Case cases[] = {
        {With({"update", "--emulate", "--emulate-faults", "write:drop=#3+#7+#9"},
              TimeScaleOption(0.5)),
         "vkt3-cli: 3 blocks were sent again; 3 replies were lost, refused or unexpected.\n",
         R"j("resends":{"transfer":3},"failed_replies":{"transfer":3}})j"},
        {With({"version", "--emulate", "--emulate-faults", "identity:drop=1"}, kFastTime),
         "vkt3-cli: 1 identity request was sent again; 1 reply was lost, refused or "
         "unexpected.\n",
         R"j("resends":{"handshake":1},"failed_replies":{"handshake":1},"components")j"},
        {{"update", "--emulate"}, "", R"j("resends":{},"failed_replies":{}})j"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Join(c.args));
        const CliRun text = Run(c.args);
        EXPECT_EQ(text.status, 0) << text.err;
        // An update also warns of other programs first.
        const std::string warning = c.args.front() == "update" ? kStartupWarning : "";
        EXPECT_EQ(text.err, warning + c.line);
        const CliRun json = Run(With(c.args, {"--json"}));
        EXPECT_EQ(json.status, 0) << json.err;
        const std::vector<std::string> lines = Lines(json.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find(c.counts), std::string::npos) << lines.back();
        EXPECT_EQ(json.err, warning);
    }
}

// On a terminal, one status line redrawn in place with a carriage return; never an escape
// code; with TERM=dumb, plain lines.
TEST_F(CliTest, ATerminalGetsOneStatusLineInPlace) {
    struct Case {
        std::string term;
        bool inPlace;
    };
    for (const Case& c : {Case{"xterm", true}, Case{"dumb", false}}) {
        SCOPED_TRACE(c.term);
        const CliRun run = RunOnTerminal({"update", "--emulate"}, {"TERM=" + c.term});
        const std::string& text = run.out;
        EXPECT_EQ(run.status, 0) << text;
        EXPECT_EQ(text.find('\033'), std::string::npos);
        EXPECT_NE(text.find("[2/2] Version update completed."), std::string::npos) << text;
        EXPECT_NE(text.find("Erasing Flash memory.  1048576 / 1048576"), std::string::npos);
        // The terminal turns each line end into CR LF; a CR alone redraws a line.
        const std::size_t redraws = Count(text, "\r") - Count(text, "\r\n");
        if (c.inPlace) {
            EXPECT_GT(redraws, 0u) << text;
            EXPECT_LT(Count(text, "\n"), 15u) << text;
        } else {
            EXPECT_EQ(redraws, 0u) << text;
            EXPECT_EQ(Count(text, "[2/2] Data transmit"), 11u) << text;
        }
    }
}

// What a terminal showed, line by line: each line as the drawings of it that a lone carriage
// return started over (the first one empty when the line began with one).
std::vector<std::vector<std::string>> Drawings(const std::string& text) {
    std::vector<std::vector<std::string>> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find("\r\n"); end != std::string::npos;
         start = end + 2, end = text.find("\r\n", start)) {
        std::vector<std::string> drawings;
        std::istringstream line(text.substr(start, end - start));
        for (std::string drawing; std::getline(line, drawing, '\r');) drawings.push_back(drawing);
        if (drawings.empty()) drawings.emplace_back();
        lines.push_back(drawings);
    }
    return lines;
}

// On a terminal of 100 and of 50 columns: an error, a box's text and the outcome each stand
// on a line of their own, once, and nothing is drawn in place after them; every drawing fits
// the width, the bytes and the percent of a count end at its total, and a narrow line gives up
// the bar and keeps the percent.
TEST_F(CliTest, OnATerminalErrorsAndTheOutcomeStandOnTheirOwnLines) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> texts;  // in this order, the first where the run ended
        std::string count;               // the count's last drawing, with the bar
        std::string narrowCount;         // and without
    };
    const std::string bar = "[####################] ";
    const Case cases[] = {
        {{"update", "--emulate"},
         0,
         {"[2/2] Version update completed."},
         "[2/2] Data transmit  1048576 / 1048576  " + bar + "100%",
         "[2/2] Data transmit  1048576 / 1048576  100%"},
        {{"update", "--emulate", "--verify"},
         0,
         {"Verified: the 1048576 bytes at 0x140000 match the image.",
          "[2/2] Version update completed."},
         "[2/2] Verify  1048576 / 1048576  " + bar + "100%",
         "[2/2] Verify  1048576 / 1048576  100%"},
        // The device refuses blocks from the 300th on, until the updater gives up.
        {{"update", "--emulate", "--emulate-faults", "write:error=#300-400"},
         4,
         {"Error: Transfer error occurred."},
         "",
         ""},
        {{"verify", "--emulate"},
         9,
         {"Verify failed: 1 of 513 pieces differ from the image, the first at 0x23FFE2."},
         "Verify  1048576 / 1048576  " + bar + "100%",
         "Verify  1048576 / 1048576  100%"},
    };
    for (const int columns : {100, 50}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(Join(c.args) + " on " + std::to_string(columns) + " columns");
            Terminal terminal;
            terminal.columns = columns;
            const CliRun run = RunOnTerminal(c.args, {"TERM=xterm"}, terminal);
            EXPECT_EQ(run.status, c.status) << run.out;
            const std::vector<std::vector<std::string>> lines = Drawings(run.out);
            // Where each text stands: a line of its own, drawn once.
            std::vector<std::size_t> at;
            for (const std::string& text : c.texts) {
                EXPECT_EQ(Count(run.out, text), 1u) << text << "\n" << run.out;
                const auto own = std::find_if(lines.begin(), lines.end(), [&](const auto& line) {
                    return line.back() == text &&
                           std::all_of(line.begin(), line.end() - 1,
                                       [](const std::string& d) { return d.empty(); });
                });
                ASSERT_NE(own, lines.end()) << text << "\n" << run.out;
                at.push_back(static_cast<std::size_t>(own - lines.begin()));
            }
            EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << run.out;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                // A line drawn in place fits the width; the texts are lines that may wrap.
                const bool inPlace =
                    lines[i].size() > 1 && std::find(at.begin(), at.end(), i) == at.end();
                for (const std::string& drawing : lines[i]) {
                    if (inPlace) {
                        EXPECT_LT(drawing.size(), std::size_t(columns)) << drawing;
                    }
                }
                // Nothing is drawn in place from the end of the run on.
                if (i > at.front()) {
                    EXPECT_TRUE(std::all_of(lines[i].begin(), lines[i].end() - 1,
                                            [](const std::string& d) { return d.empty(); }))
                        << lines[i].back();
                }
            }
            if (c.count.empty()) continue;
            std::string last;
            for (std::size_t i = 0; i < at.front(); ++i) {
                for (const std::string& drawing : lines[i]) {
                    if (drawing.find(" / 1048576") != std::string::npos) last = drawing;
                }
            }
            // A drawing shorter than the one before is padded with blanks, then drawn again.
            EXPECT_EQ(last, columns == 100 ? c.count : c.narrowCount) << run.out;
        }
    }
}

// Before writing the same or an older MAIN version than the device has, a terminal's user is
// asked; --yes answers yes; Ctrl+C at the question stops the program as anywhere else.
TEST_F(CliTest, AReinstallOrDowngradeIsAskedFirst) {
    const std::string question = "[y/N] ";
    struct Case {
        std::vector<std::string> options;
        Terminal terminal;
        int status;
        std::string shown;
    };
    const Case cases[] = {
        {{"--emulate-tag", "3=1.21"}, {"n\n", "", 0}, 8, "MAIN 1.21 -> 1.21: reinstall? [y/N] "},
        {{"--emulate-tag", "3=1.30"}, {"y\n", "", 0}, 0, "MAIN 1.30 -> 1.21: downgrade? [y/N] "},
        {{"--emulate-tag", "3=1.21", "--yes"}, {}, 0, "MAIN 1.21 -> 1.21: reinstall.\r\n"},
        {{}, {}, 0, "MAIN 1.10 -> 1.21\r\n"},
        // Ctrl+C as the terminal sends it, once the question is there.
        {{"--emulate-tag", "3=1.30"},
         {"\x03", question, 0},
         130,
         "MAIN 1.30 -> 1.21: downgrade? [y/N] "},
        {{"--emulate-tag", "3=1.21", "--quiet"},
         {"\x03", question, 0},
         130,
         "MAIN 1.21 -> 1.21: reinstall? [y/N] "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Join(c.options) + " typed " + std::to_string(c.terminal.input.size()));
        std::vector<std::string> args{"update", "--emulate"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const CliRun run = RunOnTerminal(args, {"TERM=xterm"}, c.terminal);
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("\r\nvkt3-cli: stopped by SIGINT") != std::string::npos,
                  c.status == 130)
            << run.out;
        EXPECT_EQ(run.out.find("Version update completed.") != std::string::npos, c.status == 0);
        if (c.status != 0) {
            EXPECT_EQ(run.out.find("Erasing Flash memory."), std::string::npos);
        }
        if (c.terminal.input.empty()) {
            EXPECT_EQ(run.out.find("[y/N]"), std::string::npos);
        }
    }
}

// Without a terminal to ask (a script, a copy of update --all, a program reading JSON), a
// reinstall or a downgrade writes nothing and exits 8, with one line that names --yes; --yes
// writes it. The decision is a line even under --quiet, and an object in --json.
TEST_F(CliTest, WithoutATerminalOnlyYesWritesTheSameOrAnOlderVersion) {
    const std::string refused = "; nothing was written. Add --yes to write it anyway.\n";
    // The decision's object, from the end of its time on.
    const std::string json = R"j(Z","component":"MAIN","device":)j";
    struct Case {
        std::vector<std::string> options;
        int status;
        std::string out;          // in the output
        std::string err;          // in the error output; empty: the update is written
        std::string device = "";  // with --all: the device refused, as its lines are marked
    };
    const Case cases[] = {
        {{"--emulate-tag", "3=1.30"},
         8,
         "",
         "vkt3-cli: MAIN 1.30 -> 1.21 is a downgrade and there is no terminal to ask" + refused},
        {{"--emulate-tag", "3=1.21", "--quiet"},
         8,
         "",
         "vkt3-cli: MAIN 1.21 -> 1.21 is a reinstall and there is no terminal to ask" + refused},
        {{"--emulate-tag", "3=1.21", "--json"},
         8,
         json + R"j("1.21","carried":"1.21","kind":"reinstall","write":false})j",
         "vkt3-cli: MAIN 1.21 -> 1.21 is a reinstall and --json asks no one" + refused},
        {{"--emulate-tag", "3=1.30", "--emulate-count", "2", "--emulate-options-for", "2", "--all"},
         8,
         "[device 1] [2/2] Version update completed.\n",
         "[device 2] vkt3-cli: MAIN 1.30 -> 1.21 is a downgrade and update --all asks no one" +
             refused,
         "[device 2] "},
        {{"--emulate-tag", "3=1.30", "--yes"}, 0, "MAIN 1.30 -> 1.21: downgrade.\n", ""},
        {{"--emulate-tag", "3=1.21", "--yes", "--quiet"},
         0,
         "MAIN 1.21 -> 1.21: reinstall.\nVersion update completed.\n",
         ""},
        {{"--emulate-tag", "3=1.30", "--yes", "--json"},
         0,
         json + R"j("1.30","carried":"1.21","kind":"downgrade","write":true})j",
         ""},
        {{"--json"}, 0, json + R"j("1.10","carried":"1.21","kind":"upgrade","write":true})j", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Join(c.options));
        std::vector<std::string> args{"update", "--emulate", "--verbose"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const CliRun run = Run(args);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        if (c.out.rfind(json, 0) == 0) {
            EXPECT_NE(run.out.find(R"j({"event":"decision","time":")j"), std::string::npos);
        }
        // The WriteBlocks that the device was sent.
        const std::size_t blocks =
            Count(run.err, (c.device.empty() ? "\n" : c.device) + "-> F0 52 00 6C 02 ");
        EXPECT_EQ(blocks, c.err.empty() ? 512u : 0u);
        if (c.err.empty()) {
            EXPECT_EQ(run.err.find("--yes"), std::string::npos) << run.err;
        } else {
            EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
            EXPECT_EQ(Count(run.err, "--yes"), 1u) << run.err;
            // No step of the refused device's update was shown.
            const std::string step = c.device.empty() ? "Erasing" : "[device 2] [";
            EXPECT_EQ(run.out.find(step), std::string::npos) << run.out;
        }
    }
}

// --in-port and --out-port: the run goes over the ports named, by index or by name; the
// device listens on its second port only, so its first port ends in a time-out.
TEST_F(CliTest, TheNamedPortsAreUsed) {
    ExpectFailures(
        *this,
        {
            {{"version", "--emulate", "--in-port", "0", "--out-port", "0"},
             3,
             "Error: Time out error(1)\n"},
            {{"version", "--emulate", "--in-port", "MIDIIN2 (KAVO VKT-3)", "--out-port", "9"},
             2,
             "there is no MIDI output port '9'"},
        },
        {}, kFastTime);
    const CliRun byIndex = Run({"version", "--emulate", "--in-port", "1", "--out-port", "1"});
    EXPECT_EQ(byIndex.status, 0) << byIndex.err;
    EXPECT_NE(byIndex.out.find("MAIN       1.10    1.21     update available\n"), std::string::npos)
        << byIndex.out;
    // In slot 2, by the names that "ports" shows there.
    HoldSlot(1);
    const CliRun byName = Run({"update", "--emulate", "--in-port", "MIDIIN2 (2) (KAVO VKT-3 (2))",
                               "--out-port", "MIDIOUT2 (2) (KAVO VKT-3 (2))"});
    EXPECT_EQ(byName.status, 0) << byName.err;
    EXPECT_NE(byName.out.find("Version update completed."), std::string::npos);
}

// update --all: a copy of the program per device, each in the slot whose names its device
// carries; every line marked with its device.
TEST_F(CliTest, UpdateAllUpdatesEveryDevice) {
    const std::string flash = dir + "/flash.bin";
    const CliRun run =
        Run({"update", "--all", "--emulate", "--emulate-count", "3", "--emulate-flash-out", flash});
    EXPECT_EQ(run.status, 0) << run.err;
    // The start-up warning once, from the program that started the copies.
    EXPECT_EQ(run.err, kStartupWarning);
    for (const char* title : {"[device 1] KAVO VKT-3 System v1.21 Updater\n",
                              "[device 2] KAVO VKT-3 System v1.21 Updater (2)\n",
                              "[device 3] KAVO VKT-3 System v1.21 Updater (3)\n"}) {
        EXPECT_NE(run.out.find(title), std::string::npos) << title << run.out;
    }
    for (int device = 1; device <= 3; ++device) {
        const std::string marked = "[device " + std::to_string(device) + "] ";
        EXPECT_EQ(Count(run.out, marked + "[2/2] Version update completed.\n"), 1u) << run.out;
        EXPECT_TRUE(FlashHoldsMainImage(flash + "." + std::to_string(device))) << device;
    }
    // Every line but the summary is marked.
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_FALSE(lines.empty());
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].starts_with("[device ")) << lines[i];
    }
    EXPECT_EQ(lines.back(), "3 of 3 devices updated.");
    EXPECT_FALSE(std::filesystem::exists(flash));
}

// One device fails: the others still complete, and the exit status is that device's.
TEST_F(CliTest, UpdateAllExitsWithTheFailedDevicesCode) {
    struct Case {
        std::vector<std::string> fault;
        int failing;
        int status;
        std::string shown;
    };
    const Case cases[] = {
        {{"--emulate-not-in-update-mode"}, 2, 6, "Error: Please set the Version update mode."},
        {{"--emulate-faults", "begin:error=1"}, 3, 4, "Error: Transfer error occurred."},
        {{"--emulate-model", "0x6A"}, 1, 5, "Error: Illegal device connected."},
    };
    for (const Case& c : cases) {
        const std::string flash = dir + "/flash" + std::to_string(c.failing) + ".bin";
        std::vector<std::string> args{"update",
                                      "--all",
                                      "--emulate",
                                      "--emulate-count",
                                      "3",
                                      "--emulate-flash-out",
                                      flash,
                                      "--emulate-options-for",
                                      std::to_string(c.failing)};
        args.insert(args.end(), c.fault.begin(), c.fault.end());
        SCOPED_TRACE(Join(args));
        const CliRun run = Run(args);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        const std::string failed = "[device " + std::to_string(c.failing) + "] ";
        EXPECT_NE((run.out + run.err).find(failed + c.shown), std::string::npos)
            << run.out << run.err;
        for (int device = 1; device <= 3; ++device) {
            const std::string marked = "[device " + std::to_string(device) + "] ";
            const bool completed =
                run.out.find(marked + "[2/2] Version update completed.\n") != std::string::npos;
            EXPECT_EQ(completed, device != c.failing) << device << "\n" << run.out << run.err;
            EXPECT_EQ(FlashHoldsMainImage(flash + "." + std::to_string(device)),
                      device != c.failing)
                << device;
        }
        EXPECT_NE(run.out.find("2 of 3 devices updated.\n"), std::string::npos) << run.out;
    }
}

TEST_F(CliTest, UpdateAllJsonMarksEachObjectWithItsDevice) {
    const CliRun run = Run({"update", "--all", "--json", "--emulate", "--emulate-count", "2"});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_FALSE(lines.empty());
    // The start-up warning first, once, from the program that started the copies.
    EXPECT_TRUE(lines.front().starts_with(R"j({"event":"message","time":")j") &&
                lines.front().find(R"j(Z","kind":"warning",)j") != std::string::npos)
        << lines.front();
    EXPECT_EQ(Count(run.out, R"j("kind":"warning")j"), 1u) << run.out;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].starts_with("{\"device\":1,") ||
                    lines[i].starts_with("{\"device\":2,"))
            << lines[i];
    }
    for (const char* result :
         {R"j({"device":1,"event":"result",)j", R"j({"device":2,"event":"result",)j"}) {
        EXPECT_EQ(Count(run.out, result), 1u) << result << run.out;
    }
    EXPECT_EQ(Count(run.out, R"j("outcome":"success","exit_code":0,)j"), 2u) << run.out;
    EXPECT_TRUE(HasTime(lines.back())) << lines.back();
    EXPECT_EQ(WithoutTime(lines.back()),
              R"j({"event":"result","devices":2,"succeeded":2,"exit_code":0})j");
}

TEST_F(CliTest, UpdateAllWithoutDevicesOrSlots) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string shown;
        int heldSlot = 0;  // held by another copy
    };
    const Case cases[] = {
        {{"update", "--all", "--emulate", "--emulate-count", "0"}, 2, "no KAVO VKT-3 found"},
        {{"update", "--all", "--midi-api", "jack"}, 2, "no JACK server is running"},
        // Device 1's copy cannot have slot 1: it does nothing, and says why.
        {{"update", "--all", "--emulate", "--emulate-count", "2"},
         7,
         "[device 1] vkt3-cli: instance slot 1 is taken by another copy",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Join(c.args));
        if (c.heldSlot != 0) HoldSlot(c.heldSlot);
        const CliRun run = Run(c.args, {kNoJackServer});
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_NE(run.err.find(c.shown), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("[device 1] [2/2] Version update completed."), std::string::npos)
            << run.out;
    }
}

// Each copy of update --all is given its device's two ports, so that the copy in slot 1 does
// not also find the devices of the other slots; ports the command line names already stay.
TEST(UpdateAllCopies, NameTheirDevicesPorts) {
    CliOptions options;
    options.emulate = true;
    options.emulateCount = 3;
    const std::vector<FoundDevice> devices = DevicesPresent(options);
    ASSERT_EQ(devices.size(), 3u);
    const std::vector<std::string> common{"vkt3-cli", "update", "--emulate"};
    const std::vector<std::string> named{"vkt3-cli", "update", "--in-port", "A", "--out-port", "B"};
    struct Case {
        std::vector<std::string> common;
        FoundDevice device;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {common,
         devices[0],
         {"vkt3-cli", "update", "--emulate", "--instance", "1", "--in-port", "MIDIIN2 (KAVO VKT-3)",
          "--out-port", "MIDIOUT2 (KAVO VKT-3)"}},
        {common,
         devices[2],
         {"vkt3-cli", "update", "--emulate", "--instance", "3", "--in-port",
          "MIDIIN2 (3) (KAVO VKT-3 (3))", "--out-port", "MIDIOUT2 (3) (KAVO VKT-3 (3))"}},
        {named,
         devices[0],
         {"vkt3-cli", "update", "--in-port", "A", "--out-port", "B", "--instance", "1"}},
        // Names that match more than one port: discovery decides, as without --all.
        {common,
         FoundDevice{2, "", "MIDIOUT2 (2) (KAVO VKT-3 (2))"},
         {"vkt3-cli", "update", "--emulate", "--instance", "2"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CopyArguments(c.common, c.device), c.args) << c.device.instance;
    }
}

// The result as --json gives it, field by field from the run's record or from what the command
// found itself: an exit status, an error and advice for every failure kind of a run and of the
// command, the MAIN versions of an update, the resends and failed replies of each step, and the
// versions of a version check.
TEST(RunResult, TheJsonResultComesFromTheRecord) {
    const auto ended = [](RunKind kind, RunOutcome outcome,
                          FailureKind failure = FailureKind::kNone, int textId = 0,
                          int timeout = 0) {
        RunRecord run;
        run.number = 1;
        run.kind = kind;
        run.outcome = outcome;
        run.failure = failure;
        run.textId = static_cast<UINT>(textId);
        run.timeout = timeout;
        return run;
    };
    const auto failed = [&](FailureKind failure, int textId, int timeout = 0) {
        return ended(RunKind::kUpdate, RunOutcome::kFailed, failure, textId, timeout);
    };
    const auto of = [](const RunRecord& run, int code) {
        CommandEnd end;
        end.code = code;
        end.run = run;
        return end;
    };
    const auto own = [](CommandFailure failure, const std::string& text, int code,
                        std::optional<RunRecord> run = std::nullopt) {
        CommandEnd end;
        end.code = code;
        end.run = std::move(run);
        end.failure = failure;
        end.failureText = text;
        return end;
    };
    RunRecord block = failed(FailureKind::kTimeout, kTimeout4TextId, 4);
    block.step = RunStep::kTransfer;
    block.request = 99;
    block.requests = 512;
    block.tries = 32;
    RunRecord versions = ended(RunKind::kVersionCheck, RunOutcome::kCompleted);
    const char* const tags[kComponentCount][2] = {{"0.9 ", "1.00"},   {"1.00", "1.00"},
                                                  {"1.00", "1.00"},   {"1.10", "1.21"},
                                                  {"Erased", "1.00"}, {"2.00", "1.00"}};
    for (int i = 0; i < kComponentCount; ++i) {
        versions.versions[i] = {tags[i][0], tags[i][1], i == 3};
    }
    // An update that read no version of its own, through a lossy link.
    RunRecord lossy = ended(RunKind::kUpdate, RunOutcome::kCompleted);
    lossy.versions[3] = {"", "1.21", true};
    CommandEnd lossyEnd = of(lossy, 0);
    lossyEnd.counts[static_cast<int>(RunStep::kHandshake)] = {1, 1};
    lossyEnd.counts[static_cast<int>(RunStep::kTransfer)] = {3, 4};
    RunRecord differs = ended(RunKind::kVerify, RunOutcome::kFailed, FailureKind::kDiffers);
    differs.verify.state = VerifyOutcome::State::kDiffers;
    differs.verify.regionAddress = 0x140000;
    differs.verify.regionSize = 0x100000;
    differs.verify.firstDifference = 0x142064;
    differs.verify.differingPieces = 1;
    differs.verify.pieces = 513;
    RunRecord differsAfterUpdate = differs;
    differsAfterUpdate.kind = RunKind::kUpdate;
    RunRecord check = versions;
    check.kind = RunKind::kVersionCheck;

    const std::string start = R"j({"event":"result","time":"2026-03-01T12:00:00.250Z",)j";
    const std::string clean = R"j("resends":{},"failed_replies":{})j";
    struct Case {
        const char* name;
        CommandEnd end;
        CliCommand command;
        int code;
        std::string error;  // with the advice, none for a success
        std::string advice;
        std::string json = {};  // the whole object, where given
    };
    const std::string checkLink =
        "check that the device is on and its USB cable is plugged in, then run the command "
        "again.";
    const Case cases[] = {
        {"completed", of(ended(RunKind::kUpdate, RunOutcome::kCompleted), 0), CliCommand::kUpdate,
         0, "", "", start + R"j("outcome":"success","exit_code":0,)j" + clean + "}"},
        {"lossy", lossyEnd, CliCommand::kUpdate, 0, "", "",
         start + R"j("outcome":"success","exit_code":0,"main":{"device":null,"carried":"1.21"},)j"
                 R"j("resends":{"handshake":1,"transfer":3},)j"
                 R"j("failed_replies":{"handshake":1,"transfer":4}})j"},
        {"no worker", of(failed(FailureKind::kNoWorker, 0), 1), CliCommand::kUpdate, 1,
         "The updater could not start a thread of its own.",
         "close programs that are not needed, then run the command again."},
        {"no image",
         of(ended(RunKind::kVersionCheck, RunOutcome::kFailed, FailureKind::kNoImage), 1),
         CliCommand::kVersion, 1,
         "a firmware image that the update names is missing from this program.",
         "this program was built without a firmware image it needs; use a complete build."},
        {"ended without a reason", of(failed(FailureKind::kNone, 0), 1), CliCommand::kUpdate, 1,
         "the run ended without saying why.", "run the command again."},
        {"port", of(failed(FailureKind::kPortNotOpened, kCantOpenMidiOutTextId), 2),
         CliCommand::kUpdate, 2, "Can't open MIDI Out device.",
         "the device's MIDI output port would not open; close other programs that use the "
         "device, then run the command again.",
         start +
             R"j("outcome":"no-device","exit_code":2,"error":"Can't open MIDI Out device.",)j"
             R"j("advice":"the device's MIDI output port would not open; close other )j"
             R"j(programs that use the device, then run the command again.",)j" +
             clean + "}"},
        {"block", of(block, 3), CliCommand::kUpdate, 3, "Time out error(4)",
         "the device did not confirm block 100 of 512 within 1 s, 32 times; the device stays "
         "in update mode; check the cable and run the update again."},
        {"identity", of(failed(FailureKind::kTimeout, kTimeout1TextId, 1), 3), CliCommand::kVersion,
         3, "Time out error(1)",
         "the device did not answer who it is (3 tries of 10 s); " + checkLink},
        {"begin", of(failed(FailureKind::kTimeout, kTimeout2TextId, 2), 3), CliCommand::kUpdate, 3,
         "Time out error(2)",
         "no reply came to the start of the update within 30 s; check that the device is on, "
         "connected and in its update mode, then run the update again."},
        {"read", of(failed(FailureKind::kTimeout, kTimeout6TextId, 6), 3), CliCommand::kVersion, 3,
         "Time out error(6)", "the device did not send a version within 30 s; " + checkLink},
        {"device error", of(failed(FailureKind::kDeviceError, kTransferErrorTextId), 4),
         CliCommand::kUpdate, 4, "Transfer error occurred.",
         "the device reported an error; the device stays in update mode; run the update "
         "again."},
        {"wrong device", of(failed(FailureKind::kWrongDevice, kIllegalDeviceTextId), 5),
         CliCommand::kUpdate, 5, "Illegal device connected.",
         "the device that answered is not a KAVO VKT-3; connect a KAVO VKT-3 and run the "
         "command again."},
        {"not in update mode", of(failed(FailureKind::kNotInUpdateMode, kSetUpdateModeTextId), 6),
         CliCommand::kUpdate, 6, "Please set the Version update mode.",
         "the device is not in its update mode; put it into update mode as its manual "
         "describes, then run the update again."},
        {"differs", of(differs, 9), CliCommand::kVerify, 9,
         "Verify failed: 1 of 513 pieces differ from the image, the first at 0x142064.",
         "the device does not hold the carried MAIN firmware; run \"vkt3-cli update\" to write "
         "it."},
        {"differs after the update", of(differsAfterUpdate, 9), CliCommand::kUpdate, 9,
         "Verify failed: 1 of 513 pieces differ from the image, the first at 0x142064.",
         "no EndUpdate was sent, so the device stays in its update mode; run the update "
         "again."},
        // What the command found itself.
        {"no MIDI system", own(CommandFailure::kNoMidiSystem, "no MIDI system can be opened.", 2),
         CliCommand::kPorts, 2, "no MIDI system can be opened.",
         "start the ALSA sequencer or a JACK server, or choose one with --midi-api, then run "
         "the command again."},
        {"no device", own(CommandFailure::kNoDevice, "no KAVO VKT-3 found.", 2),
         CliCommand::kUpdate, 2, "no KAVO VKT-3 found.",
         "check that the device is on and connected (\"vkt3-cli ports\" lists what is there), "
         "then run the command again."},
        {"device unusable", own(CommandFailure::kDeviceUnusable, "buttons disabled.", 2),
         CliCommand::kVersion, 2, "buttons disabled.",
         "the updater needs a MIDI input port and another MIDI output port beside the "
         "device's; \"vkt3-cli ports\" lists them."},
        {"port not found", own(CommandFailure::kPortNotFound, "there is no port '9'.", 2),
         CliCommand::kVersion, 2, "there is no port '9'.",
         "name each port by an index or a name as \"vkt3-cli ports\" lists them."},
        {"slot taken", own(CommandFailure::kSlotTaken, "slot 2 is taken.", 7), CliCommand::kUpdate,
         7, "slot 2 is taken.",
         "let the other copy of the updater end, then run the command again."},
        {"no free slot", own(CommandFailure::kNoFreeSlot, "no free instance slot.", 7),
         CliCommand::kUpdate, 7, "no free instance slot.",
         "close one of the 20 copies of the updater, then run the command again."},
        {"declined",
         own(CommandFailure::kDeclined, "MAIN 1.21 -> 1.21: reinstall declined.", 8, check),
         CliCommand::kUpdate, 8, "MAIN 1.21 -> 1.21: reinstall declined.",
         "run the update with --yes to write it all the same."},
        {"no result", own(CommandFailure::kNoResult, "the run ended without a result.", 1),
         CliCommand::kVerify, 1, "the run ended without a result.", "run the command again."},
        // The run completed; the flash file after it could not be written.
        {"flash not written",
         own(CommandFailure::kFlashNotWritten, "cannot write f: No space left on device", 1,
             ended(RunKind::kUpdate, RunOutcome::kCompleted)),
         CliCommand::kUpdate, 1, "cannot write f: No space left on device",
         "name a file in a folder that exists and has room, then run the command again."},
        {"stopped",
         own(CommandFailure::kStopped, "stopped by SIGINT.", 130,
             ended(RunKind::kUpdate, RunOutcome::kCancelled)),
         CliCommand::kUpdate, 130, "stopped by SIGINT.",
         "if the update had begun, the device stays in update mode: run the update again."},
        {"terminated", own(CommandFailure::kStopped, "stopped by SIGTERM.", 143),
         CliCommand::kVersion, 143, "stopped by SIGTERM.", "run the command again."},
        {"versions", of(versions, 0), CliCommand::kVersion, 0, "", "",
         start + R"j("outcome":"success","exit_code":0,)j" + clean +
             R"j(,"components":[)j"
             R"j({"name":"BOOT","device":"0.9","carried":"1.00"},)j"
             R"j({"name":"UPDATER","device":"1.00","carried":"1.00"},)j"
             R"j({"name":"MAIN","device":"1.10","carried":"1.21"},)j"
             R"j({"name":"DSP","device":"Erased","carried":"1.00"},)j"
             R"j({"name":"CPLD","device":"2.00","carried":"1.00"}],"update_available":true})j"},
    };
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1772366400)) +
                    std::chrono::milliseconds(250);
    std::vector<bool> failureKinds(static_cast<int>(FailureKind::kDiffers) + 1);
    std::vector<bool> commandFailures(kCommandFailureCount);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.end.run && c.end.failure == CommandFailure::kNone) {
            EXPECT_EQ(ExitCodeForRun(*c.end.run), c.code);
            if (c.code != 0) failureKinds[static_cast<int>(c.end.run->failure)] = true;
        }
        commandFailures[static_cast<int>(c.end.failure)] = true;
        const std::string json = ResultJson(c.end, c.command, at);
        EXPECT_TRUE(json.starts_with(start + R"j("outcome":")j" + OutcomeName(c.code) +
                                     R"j(","exit_code":)j" + std::to_string(c.code)))
            << json;
        if (c.code == 0) {
            EXPECT_EQ(json.find("\"error\""), std::string::npos) << json;
        } else {
            EXPECT_NE(json.find(",\"error\":" + JsonString(c.error) +
                                ",\"advice\":" + JsonString(c.advice)),
                      std::string::npos)
                << json;
        }
        if (!c.json.empty()) {
            EXPECT_EQ(json, c.json);
        }
    }
    // Every failure kind of a run and of the command has its row.
    for (std::size_t i = 0; i < failureKinds.size(); ++i) {
        EXPECT_TRUE(failureKinds[i]) << FailureKindName(static_cast<FailureKind>(i));
    }
    for (std::size_t i = 0; i < commandFailures.size(); ++i) EXPECT_TRUE(commandFailures[i]) << i;
}

}  // namespace

}  // namespace vkt3
