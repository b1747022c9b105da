// Whole updates in real time: the updater window on the headless host, talking over the virtual
// bus to the emulated device, as the end-to-end tests run it but at time scale 1.
//
//   update_bench [--runs N] [--usb-runs N] [host-cost] [usb | usb-bound] [usb-verify]
//                [peak-memory]
// Every scenario runs when none is named; usb-bound is usb without the streamer.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "bench/exchange_timing.h"
#include "bench/peak_memory.h"
#include "bench/sysex_streamer.h"
#include "bench/update_bound.h"
#include "emulator/message_kind.h"
#include "platform/sync.h"
#include "platform/time_scale.h"
#include "resources/resource_ids.h"
#include "resources/string_table.h"
#include "tests/support/updater_harness.h"
#include "update/update_plan.h"
#include "update/verification.h"

namespace vkt3 {
namespace {

using Clock = std::chrono::steady_clock;

// A successful update confirms the MAIN image in this many blocks.
constexpr int kBlocks = UpdatePlan[1].regionSize / ChunkSize;

// A read-back of the MAIN region without a retry reads it in this many pieces.
int VerifyPieces() {
    const std::int32_t size = UpdatePlan[1].regionSize;
    int pieces = 0;
    for (std::int32_t offset = 0, length = 0; offset < size; offset += length, ++pieces) {
        length = NextPieceLength(size - offset, kVerifyPieceSize, length);
    }
    return pieces;
}
// The pauses on the way of a successful update: "Execute" pauses before it starts the worker,
// and the worker pauses after BeginUpdate's reply. Retries would add more; none are expected.
// The quiet wait after the last block is a pause too, of the length the device calls for
// (ModelQuietWaitMs).
constexpr double kFixedPausesMs = 2.0 * kLongPauseMs;
// An update over the USB-like link may take this much longer than its lower bound.
constexpr double kBoundRatioLimit = 1.02;

double Milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Times the threads of the process gave up their core to wait (for a lock, an event, a
// condition variable), less those of the calling thread (which polls for the run's end): a
// count of the hand-overs between the updater's threads, which is what a machine whose idle
// cores sleep pays most for.
long UpdaterWaits() {
    rusage process{};
    rusage own{};
    getrusage(RUSAGE_SELF, &process);
    getrusage(RUSAGE_THREAD, &own);
    return process.ru_nvcsw - own.ru_nvcsw;
}

double ProcessCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) * 1000.0 +
               static_cast<double>(time.tv_usec) / 1000.0;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void Note(const std::string& text) {
    std::fprintf(stderr, "update_bench: %s\n", text.c_str());
}

struct TimedUpdate {
    bool completed = false;
    double runMs = 0;    // from the click on "Execute" to the worker's end
    double cpuMs = 0;    // CPU time of every thread of the process meanwhile, the device's too
    long waits = 0;      // waits of every thread meanwhile that gave up the core (UpdaterWaits)
    double quietMs = 0;  // the quiet wait after the last block, as the transfer chose it
    std::vector<HostEvent> host;  // messages as the updater sent and took them
    std::vector<LogEntry> log;    // the device's

    std::optional<Clock::time_point> FirstWriteSent() const {
        for (const HostEvent& event : host) {
            if (event.direction == MessageDirection::kToDevice &&
                event.kind == MessageKind::kWriteBlock) {
                return event.at;
            }
        }
        return std::nullopt;
    }
};

TimedUpdate RunTimedUpdate(const TimingModel& timing, bool verify = false) {
    TimedUpdate result;
    std::mutex hostLock;
    result.host.reserve(4096);
    HarnessOptions options;
    options.timeScale = 1.0;
    options.device.timing = timing;
    options.device.components[kMainComponent].tag = std::string(kOlderMainTag);
    CUpdaterHarness harness(options);
    harness.Open();
    if (harness.dialog == nullptr || !harness.host.IsEnabled(kExecuteId)) {
        return result;
    }
    harness.dialog->core.SetVerifyOptions({verify, kVerifyPieceSize});
    // Sends are seen as they are handed to the output port, replies as the receive thread
    // takes them from the input queue.
    harness.dialog->link.SetMessageObserver(
        [&](MessageDirection direction, const std::uint8_t* bytes, std::size_t length) {
            const HostEvent event{Clock::now(), direction, ClassifyMessage({bytes, length})};
            std::lock_guard<std::mutex> guard(hostLock);
            result.host.push_back(event);
        });
    const std::size_t since = harness.host.EventCount();
    const double cpuStart = ProcessCpuMs();
    const long waitsStart = UpdaterWaits();
    const auto start = Clock::now();
    harness.Click(kExecuteId);
    const bool ended = harness.WaitForRunEnd(std::chrono::minutes(3));
    result.runMs = Milliseconds(Clock::now() - start);
    result.cpuMs = ProcessCpuMs() - cpuStart;
    result.waits = UpdaterWaits() - waitsStart;
    harness.dialog->link.SetMessageObserver({});
    result.quietMs = harness.dialog->core.LastTransfer().quietMs;
    result.completed = ended &&
                       harness.host.Text(kStatusLineId) == FindString(kUpdateCompletedTextId) &&
                       harness.BoxesSince(since).empty() && harness.FlashHoldsNewMainOnly();
    result.log = harness.device.Log().Entries();
    return result;
}

// The messages of a successful update without retries, as the device received them.
bool PlainRun(const std::vector<LogEntry>& log) {
    return CountRequests(log, MessageKind::kIdentityRequest) == 1 &&
           CountRequests(log, MessageKind::kBeginUpdate) == 1 &&
           CountRequests(log, MessageKind::kEraseRegion) == 2 &&
           CountRequests(log, MessageKind::kWriteBlock) == kBlocks &&
           CountRequests(log, MessageKind::kEndUpdate) == 1;
}

// Real length of the updater's 1 ms pause on this machine; the output port polls with it.
double SleepOneMs() {
    constexpr int kSamples = 200;
    const auto start = Clock::now();
    for (int i = 0; i < kSamples; ++i) {
        Sleep(1);
    }
    return Milliseconds(Clock::now() - start) / kSamples;
}

// Real cost of one hand-over between two threads on this machine (one wakes the other through a
// condition variable and waits to be woken back), wall time and CPU time of the process, in us.
// Every confirmed block passes through several: the cost per block is mostly a count of these.
struct HandOver {
    double wallUs = 0;
    double cpuUs = 0;
};

HandOver MeasureHandOver() {
    constexpr int kRounds = 10000;
    std::mutex lock;
    std::condition_variable changed;
    bool othersTurn = false;
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::unique_lock<std::mutex> held(lock);
            changed.wait(held, [&] { return othersTurn; });
            othersTurn = false;
            changed.notify_all();
        }
    });
    const double cpuStart = ProcessCpuMs();
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        std::unique_lock<std::mutex> held(lock);
        othersTurn = true;
        changed.notify_all();
        changed.wait(held, [&] { return !othersTurn; });
    }
    const double wallMs = Milliseconds(Clock::now() - start);
    const double cpuMs = ProcessCpuMs() - cpuStart;
    other.join();
    return HandOver{wallMs * 1000 / (2 * kRounds), cpuMs * 1000 / (2 * kRounds)};
}

double Sum(const std::vector<double>& values) {
    double sum = 0;
    for (double value : values) {
        sum += value;
    }
    return sum;
}

// The time between one block's reply and the next block's arrival, beyond what the model
// charges, in three legs, as a mean per block. Returns their sum over the run, in ms.
double ReportBlockOverhead(const std::string& scenario, const TimedUpdate& update,
                           const TimingModel& timing) {
    const BlockOverhead overhead = MeasureBlockOverhead(update.log, update.host, timing);
    if (overhead.inbound.empty()) {
        return 0;
    }
    const double blocks = static_cast<double>(overhead.inbound.size());
    const double totalMs =
        Sum(overhead.inbound) + Sum(overhead.turnaround) + Sum(overhead.outbound);
    ReportFigure(scenario, "  between blocks, beyond the model, in all", totalMs, "ms", 0);
    ReportFigure(scenario, "    per block: reply landed -> taken (mean)",
                 Sum(overhead.inbound) * 1000 / blocks, "us", 0);
    ReportFigure(scenario, "    per block: taken -> next block sent (mean)",
                 Sum(overhead.turnaround) * 1000 / blocks, "us", 0);
    ReportFigure(scenario, "    per block: sent -> at device, beyond wire (mean)",
                 Sum(overhead.outbound) * 1000 / blocks, "us", 0);
    return totalMs;
}

// Runs the update `runs` times; the completed runs, shortest first.
std::vector<TimedUpdate> RunUpdates(const std::string& scenario, const TimingModel& timing,
                                    int runs, bool verify = false) {
    std::vector<TimedUpdate> updates;
    for (int run = 1; run <= runs; ++run) {
        TimedUpdate update = RunTimedUpdate(timing, verify);
        Note(scenario + ": run " + std::to_string(run) + " of " + std::to_string(runs) + ": " +
             std::to_string(update.runMs / 1000) + " s");
        if (!update.completed) {
            ReportWarning(scenario, "run " + std::to_string(run) + " did not complete; left out");
            continue;
        }
        updates.push_back(std::move(update));
    }
    std::sort(updates.begin(), updates.end(),
              [](const TimedUpdate& a, const TimedUpdate& b) { return a.runMs < b.runMs; });
    return updates;
}

std::string RunsText(std::size_t runs) {
    return std::to_string(runs) + (runs == 1 ? " run" : " runs");
}

// The procedure's pauses in a run: the fixed ones and the quiet wait.
double PausesMs(const TimedUpdate& update, const TimingModel& timing) {
    return kFixedPausesMs + ModelQuietWaitMs(update.log, timing);
}

// Against an instant device.
double PerBlockUs(const TimedUpdate& update) {
    return (update.runMs - PausesMs(update, TimingModel{})) * 1000.0 / kBlocks;
}

void HostCost(int runs) {
    const std::string scenario = "host-cost";
    const std::vector<TimedUpdate> updates = RunUpdates(scenario, TimingModel{}, runs);
    if (updates.empty()) {
        return;
    }
    const TimedUpdate& median = updates[updates.size() / 2];
    if (!PlainRun(median.log)) {
        ReportWarning(scenario, "the update resent messages");
    }
    const std::string runsText = RunsText(updates.size());
    ReportFigure(scenario, "whole update, instant device (median of " + runsText + ")",
                 median.runMs / 1000, "s", 3);
    ReportFigure(scenario, "quiet wait after the last block, counted as a pause",
                 ModelQuietWaitMs(median.log, TimingModel{}), "ms", 0);
    ReportFigure(scenario, "  as the median run chose it", median.quietMs, "ms", 0);
    ReportFigure(scenario, "per confirmed block, less fixed pauses and quiet wait (median)",
                 PerBlockUs(median), "us", 0);
    ReportFigure(scenario, "per confirmed block, fastest run", PerBlockUs(updates.front()), "us",
                 0);
    ReportFigure(scenario, "per confirmed block, slowest run", PerBlockUs(updates.back()), "us", 0);
    ReportFigure(scenario, "  CPU per block, every thread incl. device",
                 median.cpuMs * 1000 / kBlocks, "us", 0);
    ReportFigure(scenario, "  waits that gave up the core, per block, all but the bench's",
                 static_cast<double>(median.waits) / kBlocks, "", 1);
    ReportBlockOverhead(scenario, median, TimingModel{});
    ReportFigure(scenario, "Sleep(1) as slept here (mean of 200)", SleepOneMs(), "ms", 3);
    const HandOver handOver = MeasureHandOver();
    ReportFigure(scenario, "thread hand-over here, wall (mean of 20000)", handOver.wallUs, "us", 1);
    ReportFigure(scenario, "thread hand-over here, CPU (mean of 20000)", handOver.cpuUs, "us", 1);
}

std::vector<std::vector<std::uint8_t>> Requests(const std::vector<LogEntry>& log,
                                                MessageKind kind) {
    std::vector<std::vector<std::uint8_t>> found;
    for (const LogEntry& entry : log) {
        if (entry.direction == Direction::kToDevice && entry.kind == kind) {
            found.push_back(entry.bytes);
        }
    }
    return found;
}

// WriteBlocks that the device answered with status 0; it logs each reply behind its request.
int ConfirmedBlocks(const std::vector<LogEntry>& log) {
    int confirmed = 0;
    for (std::size_t i = 0; i + 1 < log.size(); ++i) {
        const LogEntry& request = log[i];
        const LogEntry& reply = log[i + 1];
        const bool block =
            request.direction == Direction::kToDevice && request.kind == MessageKind::kWriteBlock;
        const bool success = reply.direction == Direction::kToHost &&
                             reply.kind == MessageKind::kAck && reply.bytes.size() > 5 &&
                             reply.bytes[5] == 0;
        confirmed += block && success ? 1 : 0;
    }
    return confirmed;
}

// Updates over a USB-MIDI-like link, against the least time the timing model allows; the run
// of median length is reported in full. Then the same blocks from a sender that does not wait.
void UsbLink(int runs, bool withStreamer) {
    TimingModel timing;
    std::string error;
    if (ParseTimingProfile("usb", timing, error) != 0) {
        Note(error);
        return;
    }
    const std::string scenario = "usb-bound";
    const std::vector<TimedUpdate> updates = RunUpdates(scenario, timing, runs);
    if (updates.empty()) {
        return;
    }
    const TimedUpdate& update = updates[updates.size() / 2];
    if (!PlainRun(update.log)) {
        ReportWarning(scenario, "the update resent messages; the bound misses the retry pauses");
    }
    const UpdateBound bound = ComputeUpdateBound(update.log, timing, PausesMs(update, timing));
    const std::string runsText = RunsText(updates.size());
    ReportFigure(scenario, "whole update, measured (median of " + runsText + ")",
                 update.runMs / 1000, "s", 3);
    ReportFigure(scenario, "whole update, fastest run", updates.front().runMs / 1000, "s", 3);
    ReportFigure(scenario, "whole update, slowest run", updates.back().runMs / 1000, "s", 3);
    ReportFigure(scenario, "lower bound (" + std::to_string(bound.messages) + " messages)",
                 bound.TotalMs() / 1000, "s", 3);
    ReportFigure(scenario, "  of which wire time, both ways", bound.wireMs / 1000, "s", 3);
    ReportFigure(scenario, "  of which latency", bound.latencyMs / 1000, "s", 3);
    ReportFigure(scenario, "  of which erase and program", bound.deviceMs / 1000, "s", 3);
    ReportFigure(scenario, "  of which fixed pauses and quiet wait", bound.pausesMs / 1000, "s", 3);
    ReportFigure(scenario, "    quiet wait as the median run chose it", update.quietMs, "ms", 0);
    const double excessMs = update.runMs - bound.TotalMs();
    ReportFigure(scenario, "measured less bound", excessMs, "ms", 0);
    const double betweenMs = ReportBlockOverhead(scenario, update, timing);
    ReportFigure(scenario, "  elsewhere (start, handshake, erase, end)", excessMs - betweenMs, "ms",
                 0);
    const double ratio = update.runMs / bound.TotalMs();
    ReportRatio(scenario, ratio);
    if (ratio > kBoundRatioLimit) {
        char limit[16];
        std::snprintf(limit, sizeof limit, "%.2f", kBoundRatioLimit);
        ReportNote(scenario, std::string("above ") + limit +
                                 ": the rows below the bound show where the time went");
    }
    if (updates.front().runMs < bound.TotalMs()) {
        ReportWarning(scenario, "a run beat its lower bound: the bound or the model is wrong");
    }
    if (!withStreamer) {
        return;
    }

    // The device is prepared with the update's own BeginUpdate and erases, untimed.
    const std::string versus = "usb-streamer";
    std::vector<std::vector<std::uint8_t>> setup = Requests(update.log, MessageKind::kBeginUpdate);
    for (auto& erase : Requests(update.log, MessageKind::kEraseRegion)) {
        setup.push_back(std::move(erase));
    }
    const double pauseMs = 3 * timing.ProgramMs(ChunkSize);
    const StreamResult stream =
        StreamToDevice(timing, setup, Requests(update.log, MessageKind::kWriteBlock), pauseMs);
    const auto updaterDone = LastBlockDone(update.log);
    const auto streamDone = LastBlockDone(stream.log);
    if (!stream.sent || !updaterDone || !streamDone || !update.FirstWriteSent()) {
        ReportWarning(versus, "the streamer's run did not finish; no figures");
        return;
    }
    if (ConfirmedBlocks(stream.log) != kBlocks || !stream.imageWritten) {
        ReportWarning(versus, "the streamed image did not arrive whole");
    }
    const double updaterMs = Milliseconds(*updaterDone - *update.FirstWriteSent());
    const double streamMs = Milliseconds(*streamDone - stream.firstSent);
    ReportFigure(versus, "streamer's pause after each block", pauseMs, "ms", 1);
    ReportFigure(versus, "transfer phase, updater (median run above)", updaterMs / 1000, "s", 3);
    ReportFigure(versus, "transfer phase, streamer", streamMs / 1000, "s", 3);
    ReportRatio(versus, updaterMs / streamMs);
    if (updaterMs >= streamMs) {
        ReportNote(versus, "the updater was not faster than the streamer");
    }
}

// One phase of a run as the updater saw it: from the first request of a kind handed to the
// output port to the last reply of a kind taken before the first message `until` was sent.
std::optional<double> PhaseMs(const std::vector<HostEvent>& host, MessageKind request,
                              MessageKind reply, MessageKind until) {
    std::optional<Clock::time_point> start;
    std::optional<Clock::time_point> end;
    for (const HostEvent& event : host) {
        const bool sent = event.direction == MessageDirection::kToDevice;
        if (sent && start && event.kind == until) break;
        if (sent && !start && event.kind == request) start = event.at;
        if (!sent && start && event.kind == reply) end = event.at;
    }
    if (!start || !end) return std::nullopt;
    return Milliseconds(*end - *start);
}

// Updates with read-back over the USB-like link: the verify phase (every ReadMemory and its
// reply) against the transfer phase (every WriteBlock and its acknowledgement) of the same run.
void UsbVerify(int runs) {
    TimingModel timing;
    std::string error;
    if (ParseTimingProfile("usb", timing, error) != 0) {
        Note(error);
        return;
    }
    const std::string scenario = "usb-verify";
    const std::vector<TimedUpdate> updates = RunUpdates(scenario, timing, runs, true);
    if (updates.empty()) {
        return;
    }
    const TimedUpdate& update = updates[updates.size() / 2];
    const std::optional<double> transferMs =
        PhaseMs(update.host, MessageKind::kWriteBlock, MessageKind::kAck, MessageKind::kReadMemory);
    const std::optional<double> verifyMs =
        PhaseMs(update.host, MessageKind::kReadMemory, MessageKind::kReadMemoryData,
                MessageKind::kEndUpdate);
    const int reads = CountRequests(update.log, MessageKind::kReadMemory);
    if (!transferMs || !verifyMs || reads != VerifyPieces()) {
        ReportWarning(scenario, "the run did not read the region back once, piece by piece");
        return;
    }
    ReportFigure(scenario,
                 "whole update with --verify (median of " + RunsText(updates.size()) + ")",
                 update.runMs / 1000, "s", 3);
    ReportFigure(scenario, "transfer phase (512 blocks)", *transferMs / 1000, "s", 3);
    ReportFigure(scenario,
                 "verify phase (" + std::to_string(reads) + " reads of 2048 and 2047 bytes)",
                 *verifyMs / 1000, "s", 3);
    ReportRatio(scenario, *verifyMs / *transferMs);
    if (*verifyMs > *transferMs) {
        ReportNote(scenario, "reading back took longer than writing");
    }
}

long OwnPeakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Linux hands the spawning process's peak resident set to the child at exec, so this runs
// before the updates have grown this process, and the figure is checked against it.
void PeakMemory() {
    const std::string scenario = "peak-memory";
    const long spawnerKiB = OwnPeakResidentKiB();
    const ChildRun run = RunChild(VKT3_CLI_PATH, {"update", "--emulate"}, {"VKT3_TIME_SCALE"});
    if (!run.started || run.exitStatus != 0) {
        ReportWarning(scenario, "vkt3-cli update --emulate did not succeed (exit status " +
                                    std::to_string(run.exitStatus) + ")");
        return;
    }
    if (run.maxResidentKiB <= spawnerKiB) {
        ReportWarning(scenario,
                      "the child's peak is no larger than this process's own; it may "
                      "be this process's");
    }
    ReportFigure(scenario, "vkt3-cli update --emulate, peak resident set",
                 static_cast<double>(run.maxResidentKiB) / 1024.0, "MiB", 1);
    ReportFigure(scenario, "vkt3-cli update --emulate, wall time", run.seconds, "s", 3);
}

}  // namespace
}  // namespace vkt3

int main(int argc, char** argv) {
    int runs = 5;
    int usbRuns = 3;
    std::vector<std::string> chosen;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (argument == "--usb-runs" && i + 1 < argc) {
            usbRuns = std::max(1, std::atoi(argv[++i]));
        } else if (argument == "host-cost" || argument == "usb" || argument == "usb-bound" ||
                   argument == "usb-verify" || argument == "peak-memory") {
            chosen.push_back(argument);
        } else {
            std::fprintf(stderr,
                         "usage: update_bench [--runs N] [--usb-runs N] [host-cost] [usb | "
                         "usb-bound] [usb-verify] [peak-memory]\n");
            return 2;
        }
    }
    auto wanted = [&chosen](const char* name) {
        return chosen.empty() || std::find(chosen.begin(), chosen.end(), name) != chosen.end();
    };
    // Benchmarks run in real time, whatever a test setting asks for.
    vkt3::SetTimeScaleForTest(1.0);
    // First, while this process is still small (see PeakMemory).
    if (wanted("peak-memory")) vkt3::PeakMemory();
    if (wanted("host-cost")) vkt3::HostCost(runs);
    if (wanted("usb")) vkt3::UsbLink(usbRuns, true);
    if (std::find(chosen.begin(), chosen.end(), "usb-bound") != chosen.end()) {
        vkt3::UsbLink(usbRuns, false);
    }
    if (wanted("usb-verify")) vkt3::UsbVerify(usbRuns);
    return 0;
}
