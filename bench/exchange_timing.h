// Where the time goes between two WriteBlocks, beyond what the link and the device take: the
// host's own view of each message (when it handed a block to the port, when the receive thread
// took a reply) set against the device's log and the timing model.
#pragma once

#include <chrono>
#include <vector>

#include "emulator/message_kind.h"
#include "emulator/message_log.h"
#include "emulator/timing_model.h"
#include "protocol/device_link.h"

namespace vkt3 {

struct HostEvent {
    std::chrono::steady_clock::time_point at;
    MessageDirection direction = MessageDirection::kToDevice;
    MessageKind kind = MessageKind::kOther;
};

// One entry per block that was followed by another, in milliseconds.
struct BlockOverhead {
    // The reply's arrival as the model has it, to the receive thread taking it.
    std::vector<double> inbound;
    // The receive thread taking the reply, to the worker handing the next block to the port.
    std::vector<double> turnaround;
    // The block handed to the port, to its arrival at the device, less wire time and latency.
    std::vector<double> outbound;
};

// Blocks are matched in order; a run with resent blocks gives empty lists.
BlockOverhead MeasureBlockOverhead(const std::vector<LogEntry>& log,
                                   const std::vector<HostEvent>& host, const TimingModel& timing);

}  // namespace vkt3
