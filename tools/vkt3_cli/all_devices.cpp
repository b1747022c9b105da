#include "tools/vkt3_cli/all_devices.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/rv3_updator_app.h"
#include "emulator/bus_device.h"
#include "hosts/console/json_text.h"
#include "midi/midi_in.h"
#include "midi/midi_out.h"
#include "platform/instance_slots.h"
#include "platform/midi/driver.h"
#include "platform/midi/rtmidi/system_midi.h"
#include "tools/vkt3_cli/exit_codes.h"
#include "tools/vkt3_cli/run_result.h"

extern char** environ;

namespace vkt3 {
namespace {

constexpr std::string_view kSlotClaimed = "vkt3-cli: slot claimed ";

volatile std::sig_atomic_t stopSignal = 0;

extern "C" void OnAllStopSignal(int signal) {
    stopSignal = signal;
}

// The names that the copy in `slot` would take for one of the device's two ports, as its
// device discovery does.
std::vector<std::string> Matching(const std::vector<std::string>& names, int slot) {
    const std::array<std::string, 4> texts = DiscoveryTexts(slot);
    std::vector<std::string> matching;
    for (const std::string& name : names) {
        for (int pair = 0; pair < 2; ++pair) {
            if (name.find(texts[pair]) != std::string::npos &&
                name.find(texts[pair + 2]) != std::string::npos) {
                matching.push_back(name);
            }
        }
    }
    return matching;
}

int Matches(const std::vector<std::string>& names, int slot) {
    return static_cast<int>(Matching(names, slot).size());
}

// The one name of the device in `slot` (in slot 1, the one that carries no number); empty
// when there is not exactly one.
std::string OwnName(const std::vector<std::string>& names, int slot) {
    std::vector<std::string> own;
    for (const std::string& name : Matching(names, slot)) {
        bool numbered = false;
        for (int other = 2; slot == 1 && other <= kInstanceSlots; ++other) {
            numbered = numbered || Matches({name}, other) > 0;
        }
        if (!numbered) own.push_back(name);
    }
    return own.size() == 1 ? own.front() : std::string();
}

template <typename Port>
std::vector<std::string> PortNames() {
    Port port;
    std::vector<std::string> names;
    for (UINT i = 0; i < port.GetDeviceCount(); ++i) {
        char name[40] = {};
        port.GetDeviceName(static_cast<int>(i), name);
        names.emplace_back(name);
    }
    return names;
}

// One copy of the program, updating one device.
struct Copy {
    int instance = 0;
    pid_t pid = -1;
    int out = -1;  // its standard output and standard error, read here
    int err = -1;
    std::string outLine;
    std::string errLine;
    int status = kExitFailure;
    // Until the copy says which slot it claimed, its lines wait here (line, from stderr), so
    // that a copy that claimed another device's slot can be left out.
    std::vector<std::pair<std::string, bool>> early;
    bool placed = false;     // claimed its own slot, or ended without claiming one
    bool misplaced = false;  // claimed another slot
    bool quiet = false;      // a misplaced copy's lines are dropped (it is started again)
};

// Starts a copy with `args` (the program's path first); its output comes through pipes.
bool Spawn(Copy& copy, std::vector<std::string> args) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // No copy asks a question: they share one terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    const int failed = posix_spawn(&copy.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (failed != 0) {
        close(out[0]);
        close(err[0]);
        errno = failed;
        return false;
    }
    copy.out = out[0];
    copy.err = err[0];
    return true;
}

// A copy's line as this program prints it: marked with the copy's device.
void PrintLine(const Copy& copy, const std::string& line, bool isErr, bool json) {
    std::string marked;
    if (json && !isErr && line.starts_with("{")) {
        marked = "{\"device\":" + std::to_string(copy.instance) + "," + line.substr(1);
    } else {
        marked = "[device " + std::to_string(copy.instance) + "] " + line;
    }
    std::FILE* stream = isErr ? stderr : stdout;
    std::fprintf(stream, "%s\n", marked.c_str());
    std::fflush(stream);
}

// Prints the lines that waited for the copy's claim.
void ReleaseEarly(Copy& copy, bool json) {
    for (const auto& [line, isErr] : copy.early) PrintLine(copy, line, isErr, json);
    copy.early.clear();
    copy.placed = true;
}

// One complete line from a copy: printed, or kept until its claim, or dropped when the copy
// claimed another slot. The copy's SlotClaimedLine is left out; `claimed` tells that it came.
void TakeLine(Copy& copy, const std::string& line, bool isErr, bool json, bool* claimed) {
    if (!isErr && line.starts_with(kSlotClaimed)) {
        if (claimed != nullptr) *claimed = true;
        const int slot = std::atoi(line.c_str() + kSlotClaimed.size());
        if (slot == copy.instance || !copy.quiet) {
            ReleaseEarly(copy, json);
        } else {
            copy.misplaced = true;
            copy.early.clear();
        }
        return;
    }
    if (copy.misplaced && copy.quiet) return;
    if (!copy.placed) {
        copy.early.emplace_back(line, isErr);
        return;
    }
    PrintLine(copy, line, isErr, json);
}

// Takes what came from one of a copy's pipes and passes on its complete lines.
void Take(Copy& copy, std::string& pending, const char* bytes, std::size_t size, bool isErr,
          bool json, bool* claimed) {
    pending.append(bytes, size);
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        TakeLine(copy, line, isErr, json, claimed);
    }
}

// Reads one pipe once; false at its end.
bool ReadOnce(Copy& copy, bool isErr, bool json, bool* claimed) {
    int& fd = isErr ? copy.err : copy.out;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) {
        std::string& pending = isErr ? copy.errLine : copy.outLine;
        if (!pending.empty()) TakeLine(copy, pending, isErr, json, claimed);
        pending.clear();
        close(fd);
        fd = -1;
        // A copy that ended without claiming a slot says why in what it printed.
        if (copy.out < 0 && copy.err < 0 && !copy.misplaced) ReleaseEarly(copy, json);
        return false;
    }
    Take(copy, isErr ? copy.errLine : copy.outLine, buffer, static_cast<std::size_t>(got), isErr,
         json, claimed);
    return true;
}

void ForwardStop(const std::vector<Copy>& copies) {
    if (stopSignal == 0) return;
    for (const Copy& copy : copies) {
        if (copy.pid > 0) kill(copy.pid, stopSignal);
    }
    stopSignal = 0;
}

// Reads the copies' output until every pipe has ended; with `claimOf`, only until that copy
// has claimed its slot (or ended); with `endOf`, until that copy's pipes have ended.
void Pump(std::vector<Copy>& copies, bool json, Copy* claimOf, Copy* endOf = nullptr) {
    bool claimed = false;
    while (true) {
        ForwardStop(copies);
        if (claimOf != nullptr && (claimed || claimOf->out < 0)) return;
        if (endOf != nullptr && endOf->out < 0 && endOf->err < 0) return;
        std::vector<pollfd> fds;
        std::vector<std::pair<Copy*, bool>> owners;
        for (Copy& copy : copies) {
            for (const bool isErr : {false, true}) {
                const int fd = isErr ? copy.err : copy.out;
                if (fd < 0) continue;
                fds.push_back({fd, POLLIN, 0});
                owners.emplace_back(&copy, isErr);
            }
        }
        if (fds.empty()) return;
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Copy& copy = *owners[i].first;
            ReadOnce(copy, owners[i].second, json, &copy == claimOf ? &claimed : nullptr);
        }
    }
}

void Catch(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

}  // namespace

std::string SlotClaimedLine(int instance) {
    return std::string(kSlotClaimed) + std::to_string(instance);
}

std::vector<FoundDevice> DevicesPresent(const CliOptions& options) {
    std::vector<FoundDevice> present;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    if (options.emulate) {
        // Each copy's bus holds its own device alone; here they are all seen at once.
        for (int instance = 1; instance <= options.emulateCount; ++instance) {
            for (std::string& name : DeviceInputPortNames(instance)) inputs.push_back(name);
            for (std::string& name : DeviceOutputPortNames(instance)) outputs.push_back(name);
        }
    } else {
        std::string why;
        std::unique_ptr<CMidiDriver> driver =
            CreateSystemMidiDriver(options.midiApi, "vkt3-cli", &why);
        if (driver == nullptr) {
            std::fprintf(stderr, "vkt3-cli: no MIDI system can be opened: %s.\n", why.c_str());
            return present;
        }
        SetMidiDriver(driver.get());
        inputs = PortNames<CMidiIn>();
        outputs = PortNames<CMidiOut>();
        SetMidiDriver(nullptr);
    }
    // The names slot 1 looks for are in every device's names: a device of its own there is
    // one whose names carry no number.
    int numberedInputs = 0;
    int numberedOutputs = 0;
    for (int slot = kInstanceSlots; slot >= 1; --slot) {
        const int in = Matches(inputs, slot);
        const int out = Matches(outputs, slot);
        if (slot == 1 ? in > numberedInputs && out > numberedOutputs : in == 1 && out == 1) {
            present.insert(present.begin(),
                           FoundDevice{slot, OwnName(inputs, slot), OwnName(outputs, slot)});
        }
        numberedInputs += in;
        numberedOutputs += out;
    }
    return present;
}

std::vector<std::string> CopyArguments(const std::vector<std::string>& common,
                                       const FoundDevice& device) {
    std::vector<std::string> args = common;
    args.insert(args.end(), {"--instance", std::to_string(device.instance)});
    const bool named = std::any_of(common.begin(), common.end(), [](const std::string& arg) {
        return arg.starts_with("--in-port") || arg.starts_with("--out-port");
    });
    if (!named && !device.inPort.empty() && !device.outPort.empty()) {
        args.insert(args.end(), {"--in-port", device.inPort, "--out-port", device.outPort});
    }
    return args;
}

int UpdateAll(int argc, char** argv, const CliOptions& options) {
    const std::vector<FoundDevice> devices = DevicesPresent(options);
    if (devices.empty()) {
        CommandEnd end;
        end.code = kExitNoDevice;
        end.failure = CommandFailure::kNoDevice;
        end.failureText =
            "no KAVO VKT-3 found; nothing was done. Check that it is on and connected "
            "(\"vkt3-cli ports\" lists what is there).";
        std::fprintf(stderr, "vkt3-cli: %s\n", end.failureText.c_str());
        if (options.json) {
            std::printf(
                "%s\n",
                ResultJson(end, CliCommand::kUpdate, std::chrono::system_clock::now()).c_str());
        }
        return kExitNoDevice;
    }
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        std::fprintf(stderr, "vkt3-cli: cannot find its own program: %s\n", std::strerror(errno));
        return kExitFailure;
    }
    // The copies' command line: this one without --all and --emulate-count.
    std::vector<std::string> common{self};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--all" || arg.starts_with("--emulate-count=")) continue;
        if (arg == "--emulate-count") {
            ++i;
            continue;
        }
        common.push_back(arg);
    }
    Catch(SIGINT, OnAllStopSignal);
    Catch(SIGTERM, OnAllStopSignal);
    Catch(SIGHUP, SIG_IGN);
    Catch(SIGPIPE, SIG_IGN);

    // Each copy claims the lowest free slot, so they are started one after the other, each
    // once the one before holds its slot; the free slots between the devices' are held here
    // meanwhile, so that no copy takes one of those. A slot that an earlier copy still holds
    // cannot be held here, and when that copy ends just as the next one starts, the next one
    // claims it: that copy then does nothing and ends, and is started again, when the slot it
    // took is held here.
    constexpr int kClaimAttempts = 5;
    std::vector<Copy> copies(devices.size());
    std::vector<HANDLE> held;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        Copy& copy = copies[i];
        for (int attempt = 1; attempt <= kClaimAttempts; ++attempt) {
            copy = Copy{};
            copy.instance = devices[i].instance;
            copy.quiet = attempt < kClaimAttempts;
            for (int slot = 1; slot < copy.instance; ++slot) {
                HANDLE handle = CreateMutexA(nullptr, TRUE, InstanceName(slot).c_str());
                if (handle == nullptr) continue;
                if (GetLastError() == ERROR_ALREADY_EXISTS) {
                    CloseHandle(handle);
                } else {
                    held.push_back(handle);
                }
            }
            if (!Spawn(copy, CopyArguments(common, devices[i]))) {
                std::fprintf(stderr, "vkt3-cli: cannot start a copy for device %d: %s\n",
                             copy.instance, std::strerror(errno));
                break;
            }
            Pump(copies, options.json, &copy);
            if (!copy.misplaced) break;
            Pump(copies, options.json, nullptr, &copy);
            while (waitpid(copy.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    Pump(copies, options.json, nullptr);
    for (HANDLE handle : held) CloseHandle(handle);

    int code = kExitSuccess;
    int succeeded = 0;
    for (Copy& copy : copies) {
        if (copy.pid > 0) {
            int status = 0;
            while (waitpid(copy.pid, &status, 0) < 0 && errno == EINTR) {
            }
            copy.status = WIFEXITED(status)     ? WEXITSTATUS(status)
                          : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                                : kExitFailure;
        }
        if (copy.status == kExitSuccess) ++succeeded;
        if (code == kExitSuccess) code = copy.status;
    }
    const std::string count = std::to_string(succeeded) + " of " + std::to_string(copies.size());
    if (options.json) {
        std::printf(
            "{\"event\":\"result\",\"time\":%s,\"devices\":%zu,\"succeeded\":%d,\"exit_code\":%d}"
            "\n",
            JsonTime(std::chrono::system_clock::now()).c_str(), copies.size(), succeeded, code);
    } else if (!options.quiet) {
        std::printf("%s devices updated.\n", count.c_str());
    }
    std::fflush(stdout);
    return code;
}

}  // namespace vkt3
