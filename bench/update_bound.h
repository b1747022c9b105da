// What the timing model itself says an update must take. The updater sends a request, waits
// for its reply and only then sends again, so nothing overlaps: every message's wire time and
// latency, every time the device spends on a request, and the procedure's pauses add up
// to a lower bound of the run. The sizes come from the device's log of the actual run.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "emulator/message_log.h"
#include "emulator/timing_model.h"

namespace vkt3 {

struct UpdateBound {
    double wireMs = 0;     // every message on the wire, both ways
    double latencyMs = 0;  // once per message
    double deviceMs = 0;   // erase and program times, as the replies were held back
    double pausesMs = 0;   // the procedure's pauses, the quiet wait after the last block too
    int messages = 0;

    double TotalMs() const { return wireMs + latencyMs + deviceMs + pausesMs; }
};

// Dropped replies never took the wire and are not counted.
UpdateBound ComputeUpdateBound(const std::vector<LogEntry>& log, const TimingModel& timing,
                               double pausesMs);

// The quiet wait that the updater keeps after the last block, as this device and link call for
// it: twice the longest time a block's reply takes as the model has it, from the block having
// left the host (latency, the time the device held the reply back, its wire time and latency),
// within the updater's floor and a block's time-out. A run that waits longer does so for a
// block that its host made slow, and that is the host's cost.
double ModelQuietWaitMs(const std::vector<LogEntry>& log, const TimingModel& timing);

// When the device had finished the last WriteBlock of the log: its arrival plus the time its
// reply was held back for programming. Empty when the log holds no answered WriteBlock.
std::optional<std::chrono::steady_clock::time_point> LastBlockDone(
    const std::vector<LogEntry>& log);

// Requests of one kind in the log.
int CountRequests(const std::vector<LogEntry>& log, MessageKind kind);

}  // namespace vkt3
