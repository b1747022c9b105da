/*
 * Derives timing figures from the emulated device's log of a run: a lower bound built from
 * per-message wire time, latency and device delay, the quiet wait the model calls for, when the
 * last block finished, and request counts. Two of them rely on each reply being logged directly
 * after its request.
 */
#include "bench/update_bound.h"

#include <algorithm>
#include <cmath>

#include "update/update_plan.h"

namespace vkt3 {

UpdateBound ComputeUpdateBound(const std::vector<LogEntry>& log, const TimingModel& timing,
                               double pausesMs) {
    UpdateBound bound;
    bound.pausesMs = pausesMs;
    for (const LogEntry& entry : log) {
        // Dropped entries never crossed the wire, so they add nothing to the bound.
        if (entry.Dropped()) {
            continue;
        }
        // Each message adds its wire time and one latency, whichever its direction; only replies
        // carry device time.
        bound.wireMs += timing.WireMs(entry.bytes.size());
        bound.latencyMs += timing.latencyMs;
        if (entry.direction == Direction::kToHost) {
            bound.deviceMs += entry.delayMs;
        }
        ++bound.messages;
    }
    return bound;
}

double ModelQuietWaitMs(const std::vector<LogEntry>& log, const TimingModel& timing) {
    // The device logs its replies right behind the request they answer.
    double longestMs = 0;
    for (std::size_t i = 0; i + 1 < log.size(); ++i) {
        const LogEntry& request = log[i];
        const LogEntry& reply = log[i + 1];
        if (request.direction == Direction::kToDevice && request.kind == MessageKind::kWriteBlock &&
            reply.direction == Direction::kToHost && !reply.Dropped()) {
            // With latency 1 ms, delay 4 ms and wire 0.5 ms this gives 6.5 ms.
            const double replyMs = timing.latencyMs + reply.delayMs +
                                   timing.WireMs(reply.bytes.size()) + timing.latencyMs;
            longestMs = std::max(longestMs, replyMs);
        }
    }
    // Doubled, held within the floor and the block time-out, then rounded up: 6.5 ms becomes 13
    // ms. With no answered block the result is the floor.
    return std::ceil(std::clamp(2 * longestMs, double{kQuietFloorMs}, double{kBlockTimeoutMs}));
}

std::optional<std::chrono::steady_clock::time_point> LastBlockDone(
    const std::vector<LogEntry>& log) {
    // The device logs its replies right behind the request they answer.
    std::optional<std::chrono::steady_clock::time_point> done;
    for (std::size_t i = 0; i + 1 < log.size(); ++i) {
        const LogEntry& request = log[i];
        const LogEntry& reply = log[i + 1];
        if (request.direction == Direction::kToDevice && request.kind == MessageKind::kWriteBlock &&
            reply.direction == Direction::kToHost) {
            // Each later pair overwrites this, so the last answered WriteBlock decides the result.
            done = reply.at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double, std::milli>(reply.delayMs));
        }
    }
    return done;
}

int CountRequests(const std::vector<LogEntry>& log, MessageKind kind) {
    int count = 0;
    for (const LogEntry& entry : log) {
        // Only entries sent to the device count; replies of the same kind are ignored.
        count += entry.direction == Direction::kToDevice && entry.kind == kind ? 1 : 0;
    }
    return count;
}

}  // namespace vkt3
