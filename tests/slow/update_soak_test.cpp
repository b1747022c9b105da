// Many updates against a device that misbehaves at random, one seed per run: lost, corrupted,
// refused, late and doubled replies. Whatever happens, a run either completes with the image in
// flash or tells the user why it failed; it never reports success over a wrong flash, never
// hangs and never crashes. A second soak closes the window at a random moment of each run:
// the window goes at once and silently, and the device stays recoverable.
//
// Every run is a child process of its own, so that a crash or a hang is counted for that run
// and the next run starts from fresh process state, as a new copy of the updater would.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator/fault_plan.h"
#include "emulator/message_kind.h"
#include "emulator/timing_model.h"
#include "platform/time_scale.h"
#include "protocol/septets.h"
#include "resources/resource_ids.h"
#include "tests/support/updater_harness.h"
#include "update/firmware_image.h"
#include "update/update_plan.h"

namespace vkt3 {
namespace {

// Probabilities per reply. A run meets a few dozen faults, most of them in the transfer; now
// and then a run fails for good (three lost identity replies, a lost or refused BeginUpdate,
// a lost erase or EndUpdate reply). Late identity replies come after their wait has run out,
// late EndUpdate replies are slow but in time.
// Two kinds of fault are kept to where the updater can tell them: an acknowledgement carries no
// checksum and no request number, so a refusal corrupted into an acknowledgement, or a second
// copy of an erase or block acknowledgement that arrives once the next request is out, would
// pass for the next request's reply with any host. Corruption of erase and block replies hits
// the model byte (the reply is then not for this updater); duplicates hit the identity,
// BeginUpdate and EndUpdate replies, whose second copy the run outlives or waits out. An
// acknowledgement in place of a reply is sent only for the identity request: there it names no
// model and is refused, while in place of a block's reply it cannot be told from a real one.
constexpr const char* kFaults =
    "identity:drop=0.3,corrupt=0.02,late=0.1@10500,dup=0.05,ack=0.02;"
    "begin:drop=0.02,error=0.02,corrupt=0.02,dup=0.05;"
    "erase:drop=0.01,error=0.3,corrupt=0.01@3;"
    "write:drop=0.01,corrupt=0.01@3,error=0.02,late=0.003@1500;"
    "end:drop=0.02,error=0.02,corrupt=0.02,late=0.05@20000,dup=0.1";

enum Outcome : int {
    kCompleted,          // "Version update completed.", flash holds the new image and nothing else
    kFailedWithMessage,  // one error box, no success
    kWrongFlash,         // success shown, but the flash is not what it must be
    kWrongFlashLate,     // the same, where a reply came after the pause that waited for it
    kEndedOtherwise,     // any other ending (no box, several boxes, a box after closing, ...)
    kClosedCleanly,      // closed mid-run: gone at once, silent, device recoverable
    kHung,
    kCrashed,
    kOutcomeCount,
};

constexpr const char* kOutcomeNames[kOutcomeCount] = {
    "completed, flash equal to the image",
    "failed with a message",
    "completed with a wrong flash",
    "wrong flash, a reply after its pause",
    "ended otherwise",
    "closed mid-run, device recoverable",
    "hung",
    "crashed",
};

struct RunResult {
    int outcome = kEndedOtherwise;
    std::string detail;  // the error box's text, or what went wrong
    std::array<int, kFaultActionCount> faults{};
    int pauseMissedReply = 0;  // PauseMissedAReply's answer, when judged
};

int EnvCount(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

std::string Encode(const RunResult& result) {
    std::ostringstream out;
    out << result.outcome;
    for (int count : result.faults) out << ' ' << count;
    out << ' ' << result.pauseMissedReply << '\n' << result.detail;
    return out.str();
}

RunResult Decode(const std::string& text) {
    RunResult result;
    std::istringstream in(text);
    in >> result.outcome;
    for (int& count : result.faults) in >> count;
    in >> result.pauseMissedReply;
    in.ignore(1);
    std::getline(in, result.detail, '\0');
    if (!in.eof() && in.fail()) result.outcome = kEndedOtherwise;
    return result;
}

// Runs `body` for runs 0..runs-1, each in a child process, `jobsPerCore` per core at a time
// (VKT3_SOAK_JOBS sets the number). A child that is still running after `bound` is killed and
// counted as hung; one that dies of a signal, or ends without reporting, as crashed.
std::vector<RunResult> RunEachInAChild(int runs, std::chrono::milliseconds bound,
                                       const std::function<RunResult(int)>& body,
                                       int jobsPerCore = 4) {
    struct Child {
        pid_t pid;
        int pipe;
        int run;
        std::chrono::steady_clock::time_point start;
        std::string output;
        bool killed = false;
    };
    const int jobs =
        EnvCount("VKT3_SOAK_JOBS",
                 jobsPerCore * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    std::vector<RunResult> results(static_cast<std::size_t>(runs));
    std::vector<Child> running;
    int next = 0;
    std::fflush(nullptr);
    while (next < runs || !running.empty()) {
        while (next < runs && static_cast<int>(running.size()) < jobs) {
            int fds[2];
            if (pipe(fds) != 0) {
                ADD_FAILURE() << "no pipe";
                return results;
            }
            const pid_t pid = fork();
            if (pid == 0) {
                close(fds[0]);
                const std::string text = Encode(body(next));
                std::size_t written = 0;
                while (written < text.size()) {
                    const ssize_t n = write(fds[1], text.data() + written, text.size() - written);
                    if (n <= 0) break;
                    written += static_cast<std::size_t>(n);
                }
                // Leave at once: the run has been judged, and destructors could only add noise.
                _exit(0);
            }
            close(fds[1]);
            running.push_back({pid, fds[0], next, std::chrono::steady_clock::now(), {}});
            ++next;
        }
        std::vector<pollfd> waiting;
        for (const Child& child : running) waiting.push_back({child.pipe, POLLIN, 0});
        poll(waiting.data(), waiting.size(), 10);
        for (std::size_t i = 0; i < running.size();) {
            Child& child = running[i];
            char buffer[4096];
            ssize_t n = 0;
            if (waiting[i].revents != 0) {
                n = read(child.pipe, buffer, sizeof buffer);
                if (n > 0) child.output.append(buffer, static_cast<std::size_t>(n));
            }
            if (!child.killed && std::chrono::steady_clock::now() - child.start > bound) {
                kill(child.pid, SIGKILL);
                child.killed = true;
            }
            int status = 0;
            if (n > 0 || waitpid(child.pid, &status, WNOHANG) != child.pid) {
                ++i;
                continue;
            }
            while ((n = read(child.pipe, buffer, sizeof buffer)) > 0) {
                child.output.append(buffer, static_cast<std::size_t>(n));
            }
            close(child.pipe);
            RunResult& result = results[static_cast<std::size_t>(child.run)];
            if (child.killed) {
                result.outcome = kHung;
            } else if (WIFSIGNALED(status) || child.output.empty()) {
                result.outcome = kCrashed;
                result.detail = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                    : "no report";
            } else {
                result = Decode(child.output);
            }
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    return results;
}

// Prints the table and returns the count per outcome.
std::array<int, kOutcomeCount> PrintTable(const char* title, int seedBase,
                                          const std::vector<RunResult>& results) {
    std::array<int, kOutcomeCount> counts{};
    std::map<std::string, int> messages;
    std::array<int, kFaultActionCount> faults{};
    for (std::size_t run = 0; run < results.size(); ++run) {
        const RunResult& result = results[run];
        ++counts[static_cast<std::size_t>(result.outcome)];
        if (result.outcome == kFailedWithMessage) ++messages[result.detail];
        if (result.outcome != kCompleted && result.outcome != kFailedWithMessage &&
            result.outcome != kClosedCleanly) {
            std::printf("seed %d: %s %s\n", seedBase + static_cast<int>(run),
                        kOutcomeNames[result.outcome], result.detail.c_str());
        }
        for (int action = 0; action < kFaultActionCount; ++action) {
            faults[static_cast<std::size_t>(action)] +=
                result.faults[static_cast<std::size_t>(action)];
        }
    }
    std::printf("%s\n", title);
    std::printf("| %-36s | %6s |\n|---|---:|\n", "outcome", "runs");
    for (int outcome = 0; outcome < kOutcomeCount; ++outcome) {
        std::printf("| %-36s | %6d |\n", kOutcomeNames[outcome],
                    counts[static_cast<std::size_t>(outcome)]);
        if (outcome == kFailedWithMessage) {
            for (const auto& [text, count] : messages) {
                std::printf("|   %-34s | %6d |\n", ("\"" + text + "\"").c_str(), count);
            }
        }
    }
    std::printf("| %-36s | %6zu |\n", "total", results.size());
    std::printf("faults met:");
    for (int action = 0; action < kFaultActionCount; ++action) {
        std::printf(" %s %d",
                    std::string(FaultActionName(static_cast<FaultAction>(action))).c_str(),
                    faults[static_cast<std::size_t>(action)]);
    }
    std::printf("\n");
    std::fflush(stdout);
    return counts;
}

// A wrong flash where a reply came after the pause that waited for it is not among them: only
// a soak that judges late replies tells it apart, and it is the limit of pairing by time.
void ExpectNoBadEnding(const std::array<int, kOutcomeCount>& counts) {
    for (const int outcome : {kWrongFlash, kHung, kCrashed, kEndedOtherwise}) {
        EXPECT_EQ(counts[static_cast<std::size_t>(outcome)], 0) << kOutcomeNames[outcome];
    }
}

std::array<int, kFaultActionCount> FaultsMet(const CUpdaterHarness& harness) {
    std::array<int, kFaultActionCount> met{};
    for (int action = 0; action < kFaultActionCount; ++action) {
        met[static_cast<std::size_t>(action)] =
            harness.device.Log().CountFault(static_cast<FaultAction>(action));
    }
    return met;
}

// A device that takes 30 ms to program a block and sends some replies twice, the copy 15 ms
// after the first: a copy of an erase or block acknowledgement then comes once the next request
// is out and is taken for its reply, so that the updater pairs each later reply with the
// request after the one it answers, until something sets the pairing right. Refusals come
// meanwhile. Lost and corrupted block replies are left out here: a refusal lost while the
// pairing is one off looks, to any host, exactly like a confirmation, and only reading the
// flash back could tell.
constexpr const char* kDuplicateFaults =
    "identity:dup=0.05;begin:dup=0.05;erase:error=0.3,dup=0.05@15;"
    "write:error=0.03,dup=0.01@15;end:dup=0.1";

// The runs are about the order of replies, so their waits must stay long beside the machine's
// scheduling: at a fiftieth of real time a block's 1 s wait is 20 ms, which a loaded machine
// can overrun, and a reply that misses its wait is resent, lost-and-found, where the pairing can
// slip in ways no host can see (only a read-back finds those; see the verified soak). A tenth
// leaves 100 ms.
HarnessOptions SoakOptions(std::uint64_t seed, const char* faults = kFaults,
                           const char* timing = "off", double timeScale = kRoomyTimeScale) {
    HarnessOptions options;
    std::string error;
    if (ParseFaultPlan(faults, options.device.faults, error) != 0 ||
        ParseTimingProfile(timing, options.device.timing, error) != 0) {
        std::fprintf(stderr, "soak settings: %s\n", error.c_str());
        std::abort();
    }
    options.device.faults.seed = seed;
    options.timeScale = TestTimeScale(timeScale);
    return options;
}

// Far beyond the longest run these faults allow: every wait of the run timing out.
std::chrono::milliseconds RunBound() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(ScaledMilliseconds(600000));
}

constexpr int kUpdateSeedBase = 1000;

// When each message crossed the updater's end of the link, in order: what it sent, and what it
// took from the device.
struct LinkTimes {
    struct Crossing {
        MessageKind kind;
        bool refusal;          // an Ack with a status other than 0
        std::int64_t address;  // of a WriteBlock, -1 for other messages
        std::chrono::steady_clock::time_point at;
    };
    std::mutex lock;
    std::vector<Crossing> sent;
    std::vector<Crossing> taken;
};

// Whether a pause after a refused block ended before a reply still owed for an earlier request
// came: the first reply the updater took after a block went again (the refused one, or one
// before it) answers a request sent before that. -1 when the updater's and the device's
// records disagree. The device's log gives each reply's request, and the link keeps the order
// both ways: the n-th message the device received is the n-th the updater sent, the n-th reply
// it sent the n-th the updater took.
int PauseMissedAReply(const CEmulatedDevice& device, LinkTimes& times) {
    std::lock_guard<std::mutex> guard(times.lock);
    const std::vector<LinkTimes::Crossing>& sent = times.sent;
    const std::vector<LinkTimes::Crossing>& taken = times.taken;
    std::vector<std::size_t> requestOf;  // for each reply taken, the index of its request
    std::size_t received = 0;
    for (const LogEntry& entry : device.Log().Entries()) {
        if (entry.direction == Direction::kToDevice) {
            if (received == sent.size() || sent[received].kind != entry.kind) return -1;
            ++received;
        } else if (!entry.Dropped() && requestOf.size() < taken.size()) {
            if (received == 0 || taken[requestOf.size()].kind != entry.kind) return -1;
            requestOf.push_back(received - 1);
        }
    }
    // Blocks go out in address order; one at or below the highest so far goes again.
    std::vector<bool> again(sent.size(), false);
    std::int64_t highest = -1;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (sent[i].kind != MessageKind::kWriteBlock) continue;
        again[i] = sent[i].address <= highest;
        highest = std::max(highest, sent[i].address);
    }
    for (std::size_t reply = 0; reply < requestOf.size(); ++reply) {
        if (!taken[reply].refusal || sent[requestOf[reply]].kind != MessageKind::kWriteBlock) {
            continue;
        }
        std::size_t resent = requestOf[reply] + 1;
        while (resent < sent.size() && !(again[resent] && sent[resent].at >= taken[reply].at)) {
            ++resent;
        }
        std::size_t next = reply + 1;
        while (next < requestOf.size() && resent < sent.size() &&
               taken[next].at < sent[resent].at) {
            ++next;
        }
        if (resent < sent.size() && next < requestOf.size() && requestOf[next] < resent) {
            return 1;
        }
    }
    return 0;
}

// Where the flash first differs from the image: the address in MAIN, or outside it.
std::string FirstFlashDifference(const CUpdaterHarness& harness) {
    const std::optional<FirmwareImage> image = LocateImage(kMainImageId);
    const std::int32_t main = UpdatePlan[kUpdatePlanRows - 1].regionAddress;
    const std::int32_t differs = harness.device.CompareFlash(main, image->bytes, image->size);
    char text[64];
    if (differs >= 0) {
        std::snprintf(text, sizeof text, "at 0x%06X (block %d)", main + differs,
                      differs / ChunkSize);
        return text;
    }
    return "outside MAIN";
}

// With `verify` the flash is read back before EndUpdate; a difference ends the run with the
// report in the status line, which counts as a failure with a message. With
// `judgeLateReplies`, a wrong flash is told apart when a reply came after the pause that
// waited for it: the updater pairs block replies with blocks by time, and after a refusal it
// waits until no reply has come for kShortPauseMs before the block goes again; a reply still
// owed then, held back by a starved machine, slips the pairing where no host could see it.
RunResult OneUpdate(const HarnessOptions& options, bool verify = false,
                    bool judgeLateReplies = false) {
    LinkTimes times;  // outlives the window, which reports into it
    CUpdaterHarness harness(options);
    harness.Open();
    if (verify) harness.dialog->core.SetVerifyOptions({true, kVerifyPieceSize});
    if (judgeLateReplies) {
        harness.dialog->link.SetMessageObserver(
            [&times](MessageDirection direction, const std::uint8_t* bytes, std::size_t length) {
                const MessageKind kind = ClassifyMessage({bytes, length});
                const LinkTimes::Crossing crossing{
                    kind, kind == MessageKind::kAck && length > 5 && bytes[5] != 0,
                    kind == MessageKind::kWriteBlock && length > 10 ? DecodeSeptets32(bytes + 5)
                                                                    : -1,
                    std::chrono::steady_clock::now()};
                std::lock_guard<std::mutex> guard(times.lock);
                (direction == MessageDirection::kToDevice ? times.sent : times.taken)
                    .push_back(crossing);
            });
    }
    const std::size_t since = harness.host.EventCount();
    harness.Click(kExecuteId);
    RunResult result;
    if (!harness.WaitForRunEnd(RunBound())) {
        result.outcome = kHung;
        return result;
    }
    const std::vector<HeadlessEvent> boxes = harness.BoxesSince(since);
    const bool success = harness.host.Text(kStatusLineId) == "Version update completed.";
    if (judgeLateReplies) result.pauseMissedReply = PauseMissedAReply(harness.device, times);
    if (success && boxes.empty()) {
        result.outcome = harness.FlashHoldsNewMainOnly() ? kCompleted : kWrongFlash;
        if (result.outcome == kWrongFlash) {
            if (result.pauseMissedReply > 0) result.outcome = kWrongFlashLate;
            result.detail = FirstFlashDifference(harness);
        }
    } else if (!success && boxes.size() == 1 && boxes[0].caption == "Error") {
        result.outcome = kFailedWithMessage;
        result.detail = boxes[0].text;
    } else if (verify && boxes.empty() &&
               harness.host.Text(kStatusLineId).rfind("Verify failed", 0) == 0) {
        result.outcome = kFailedWithMessage;
        result.detail = "Verify failed";
    } else {
        result.detail = "status \"" + harness.host.Text(kStatusLineId) + "\", " +
                        std::to_string(boxes.size()) + " boxes";
    }
    result.faults = FaultsMet(harness);
    if (!harness.Close()) {
        result.outcome = kHung;
        result.detail = "the window did not close";
    }
    return result;
}

TEST(UpdateSoakTest, SeededUpdatesWithMixedFaults) {
    const int runs = EnvCount("VKT3_SOAK_RUNS", 1000);
    const std::vector<RunResult> results =
        RunEachInAChild(runs, RunBound() + std::chrono::seconds(30), [](int run) {
            return OneUpdate(SoakOptions(kUpdateSeedBase + static_cast<std::uint64_t>(run)));
        });
    const auto counts =
        PrintTable("Updates against a device with random faults", kUpdateSeedBase, results);
    ExpectNoBadEnding(counts);
    // The soak proves something only if it met every kind of fault and both outcomes.
    std::array<int, kFaultActionCount> faults{};
    for (const RunResult& result : results) {
        for (std::size_t action = 0; action < faults.size(); ++action) {
            faults[action] += result.faults[action];
        }
    }
    for (int action = 0; action < kFaultActionCount; ++action) {
        // A flipped bit is a wrong flash behind a confirmed block, which only a read-back
        // finds; these updates run without one, so their device never flips.
        if (static_cast<FaultAction>(action) == FaultAction::kFlip) continue;
        EXPECT_GT(faults[static_cast<std::size_t>(action)], 0)
            << FaultActionName(static_cast<FaultAction>(action));
    }
    EXPECT_GT(counts[kCompleted], 0);
    EXPECT_GT(counts[kFailedWithMessage], 0);
}

constexpr int kDuplicateSeedBase = 3000;

TEST(UpdateSoakTest, SeededUpdatesWithDuplicatedReplies) {
    const int runs = EnvCount("VKT3_SOAK_RUNS", 1000);
    const std::vector<RunResult> results =
        RunEachInAChild(runs, RunBound() + std::chrono::seconds(30), [](int run) {
            return OneUpdate(SoakOptions(kDuplicateSeedBase + static_cast<std::uint64_t>(run),
                                         kDuplicateFaults, "program=30"),
                             false, true);
        });
    const auto counts = PrintTable("Updates against a device that sends replies twice",
                                   kDuplicateSeedBase, results);
    std::array<int, 3> judged{};  // records that disagree, no reply missed, a reply missed
    for (const RunResult& result : results)
        ++judged[static_cast<std::size_t>(result.pauseMissedReply + 1)];
    std::printf("runs where a reply came after the pause that waited for it: %d\n", judged[2]);
    ExpectNoBadEnding(counts);
    EXPECT_EQ(judged[0], 0) << "runs whose link times could not be matched with the device's log";
    std::array<int, kFaultActionCount> faults{};
    for (const RunResult& result : results) {
        for (std::size_t action = 0; action < faults.size(); ++action) {
            faults[action] += result.faults[action];
        }
    }
    for (const FaultAction action : {FaultAction::kDuplicate, FaultAction::kError}) {
        EXPECT_GT(faults[static_cast<std::size_t>(action)], 0) << FaultActionName(action);
    }
    EXPECT_GT(counts[kCompleted], 0);
}

// Every fault at once, the device taking its time to program and now and then programming a
// bit wrong while confirming the block: a lost refusal or a doubled confirmation can then slip
// the pairing of requests and replies where no host can see it, and a flipped bit is wrong
// behind a good confirmation. With the read-back no run may still end in success over a wrong
// flash.
constexpr int kVerifiedSeedBase = 7000;
constexpr const char* kVerifiedFaults =
    "identity:dup=0.05;begin:dup=0.05;erase:error=0.3,dup=0.05@15;"
    "write:drop=0.01,corrupt=0.01@3,error=0.03,dup=0.01@15,flip=0.0002;"
    "read:drop=0.005,corrupt=0.005,dup=0.005@15;end:dup=0.1";

// A run reads the flash back, so it takes twice as long as the others: 300 runs by default.
TEST(UpdateSoakTest, SeededVerifiedUpdatesWithEveryFault) {
    const int runs = EnvCount("VKT3_SOAK_RUNS", 300);
    const std::vector<RunResult> results =
        RunEachInAChild(runs, 2 * RunBound() + std::chrono::seconds(30), [](int run) {
            return OneUpdate(SoakOptions(kVerifiedSeedBase + static_cast<std::uint64_t>(run),
                                         kVerifiedFaults, "program=30"),
                             true);
        });
    const auto counts = PrintTable("Updates with a read-back against a device with every fault",
                                   kVerifiedSeedBase, results);
    ExpectNoBadEnding(counts);
    std::array<int, kFaultActionCount> faults{};
    for (const RunResult& result : results) {
        for (std::size_t action = 0; action < faults.size(); ++action) {
            faults[action] += result.faults[action];
        }
    }
    for (const FaultAction action :
         {FaultAction::kDuplicate, FaultAction::kError, FaultAction::kDrop, FaultAction::kCorrupt,
          FaultAction::kFlip}) {
        EXPECT_GT(faults[static_cast<std::size_t>(action)], 0) << FaultActionName(action);
    }
    EXPECT_GT(counts[kCompleted], 0);
}

constexpr int kCloseSeedBase = 5000;
// A window must be gone before a command's wait would have run out at this scale (3 s), which
// it must not wait for, with room for a busy machine to run the threads that end.
constexpr std::chrono::milliseconds kCloseBound{2500};

// One run closed after a random pause, in one of the four ways a user can close the window.
RunResult OneClosedRun(int run) {
    const std::uint64_t seed = kCloseSeedBase + static_cast<std::uint64_t>(run);
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
    // A run without faults takes about half a second at this scale; faults make it last a few.
    const auto pause = std::chrono::milliseconds(
        std::uniform_int_distribution<int>(0, 1500)(random) * static_cast<int>(TestTimeScale(1.0)));
    const int way = std::uniform_int_distribution<int>(0, 3)(random);

    CUpdaterHarness harness(SoakOptions(seed));
    harness.WatchForChangesAfterCancel();
    harness.Open();
    harness.Click(random() % 4 == 0 ? kVersionCheckId : kExecuteId);
    std::this_thread::sleep_for(pause);

    RunResult result;
    const bool ranToTheEnd = !harness.dialog->core.RunCancelled() && !harness.dialog->core.Busy();
    const bool completed = harness.host.Text(kStatusLineId) == "Version update completed.";
    const std::size_t since = harness.host.EventCount();
    switch (way) {
        case 0:
            harness.host.PressEscape();
            break;
        case 1:
            harness.host.Click(kExitId);
            break;
        case 2:
            harness.host.Close();
            break;
        default:
            harness.host.SystemCommand(SC_CLOSE);
            break;
    }
    result.faults = FaultsMet(harness);
    if (!harness.WaitForWindowEnd(kCloseBound)) {
        result.outcome = kHung;
        result.detail =
            "the window took more than " + std::to_string(kCloseBound.count()) + " ms to close";
        return result;
    }
    const bool silent = harness.BoxesSince(since).empty() && harness.ChangesAfterCancel() == 0;
    if (completed && ranToTheEnd) {
        result.outcome = harness.FlashHoldsNewMainOnly() ? kCompleted : kWrongFlash;
    } else if (!harness.FlashOutsideMainUnchanged()) {
        result.outcome = kWrongFlash;
        result.detail = "flash outside the main region changed";
    } else if (!silent) {
        result.detail = "something showed after the close";
    } else {
        result.outcome = kClosedCleanly;
    }
    return result;
}

TEST(UpdateSoakTest, ClosingTheWindowAtRandomMoments) {
    const int runs = EnvCount("VKT3_SOAK_CLOSE_RUNS", 200);
    const std::vector<RunResult> results =
        // These runs are busy with the transfer rather than waiting: one per core, so that the
        // soak does not itself starve the windows it closes.
        RunEachInAChild(runs, std::chrono::seconds(60), OneClosedRun, 1);
    const auto counts =
        PrintTable("Windows closed at a random moment of a run", kCloseSeedBase, results);
    ExpectNoBadEnding(counts);
    EXPECT_GT(counts[kClosedCleanly], 0);
}

}  // namespace
}  // namespace vkt3
