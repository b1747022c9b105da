/*
 * Pairs the device log's WriteBlock requests and their replies with the host's own send and
 * acknowledgement times, in order. It then splits the gap between consecutive blocks into inbound,
 * turnaround and outbound delays. The moment a reply lands is not logged; it is derived from the
 * timing model. If the two sides count different numbers of blocks, or a block before the last
 * lacks an acknowledgement, the result has empty lists.
 */
#include "bench/exchange_timing.h"

namespace vkt3 {
namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

Clock::duration FromMilliseconds(double milliseconds) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(milliseconds));
}

struct DeviceBlock {
    Clock::time_point arrived;
    Clock::time_point replyLanded;  // as the model has it
    std::size_t bytes = 0;
};

struct HostBlock {
    Clock::time_point sent;
    Clock::time_point replyTaken{};
    bool replied = false;
};

}  // namespace

BlockOverhead MeasureBlockOverhead(const std::vector<LogEntry>& log,
                                   const std::vector<HostEvent>& host, const TimingModel& timing) {
    std::vector<DeviceBlock> device;
    // A block counts only when a WriteBlock to the device is immediately followed by a message to
    // the host; i + 1 < size keeps that reply index in range.
    for (std::size_t i = 0; i + 1 < log.size(); ++i) {
        const LogEntry& request = log[i];
        const LogEntry& reply = log[i + 1];
        if (request.direction == Direction::kToDevice && request.kind == MessageKind::kWriteBlock &&
            reply.direction == Direction::kToHost) {
            // For example, a reply logged at t with a 2 ms delay, 1.5 ms of wire time and 0.5 ms
            // latency lands at t + 4 ms.
            const Clock::time_point landed =
                reply.at + FromMilliseconds(reply.delayMs + timing.WireMs(reply.bytes.size()) +
                                            timing.latencyMs);
            device.push_back({request.at, landed, request.bytes.size()});
        }
    }
    std::vector<HostBlock> sent;
    for (const HostEvent& event : host) {
        if (event.direction == MessageDirection::kToDevice) {
            if (event.kind == MessageKind::kWriteBlock) {
                sent.push_back({event.at});
            }
        } else if (event.kind == MessageKind::kAck && !sent.empty() && !sent.back().replied) {
            sent.back().replyTaken = event.at;
            sent.back().replied = true;
        }
    }
    BlockOverhead overhead;
    if (device.size() != sent.size()) {
        return overhead;
    }
    // The last block has no successor, so n blocks give n - 1 entries in each list.
    for (std::size_t k = 0; k + 1 < device.size(); ++k) {
        if (!sent[k].replied) {
            return {};
        }
        overhead.inbound.push_back(Milliseconds(sent[k].replyTaken - device[k].replyLanded));
        overhead.turnaround.push_back(Milliseconds(sent[k + 1].sent - sent[k].replyTaken));
        // Wire time and latency are subtracted so that only the host-side delay in handing over
        // the block remains.
        overhead.outbound.push_back(Milliseconds(device[k + 1].arrived - sent[k + 1].sent) -
                                    timing.WireMs(device[k + 1].bytes) - timing.latencyMs);
    }
    return overhead;
}

}  // namespace vkt3
