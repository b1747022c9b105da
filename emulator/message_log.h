// Every message that passed the emulated device, in both directions, in the order the device
// handled them. Thread-safe: the device writes while tests or tools read.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "emulator/fault_plan.h"
#include "emulator/message_kind.h"

namespace vkt3 {

enum class Direction : std::uint8_t {
    kToDevice,  // the host's messages, as the device received them
    kToHost,    // the device's replies and requests, as it made them
};

struct LogEntry {
    std::uint64_t sequence = 0;  // from 1, across both directions
    Direction direction = Direction::kToDevice;
    MessageKind kind = MessageKind::kOther;
    std::vector<std::uint8_t> bytes;
    double delayMs = 0;        // replies: when they leave, counted from the request's arrival
    std::uint32_t faults = 0;  // FaultBit of each injected fault; a dropped reply never left
    // When the device handled the message (real time): a request's arrival; a reply is made
    // at its request's arrival and leaves delayMs later.
    std::chrono::steady_clock::time_point at{};

    bool Dropped() const { return (faults & FaultBit(FaultAction::kDrop)) != 0; }
};

class CMessageLog {
  public:
    // Keeps at most limit entries, the oldest going first; 0 keeps all.
    explicit CMessageLog(std::size_t limit = 0);

    // Returns the entry's sequence number.
    std::uint64_t Add(Direction direction, std::vector<std::uint8_t> bytes, double delayMs = 0,
                      std::uint32_t faults = 0);

    std::vector<LogEntry> Entries() const;
    // Messages of this kind that went in that direction; dropped replies are left out.
    std::vector<LogEntry> Filter(Direction direction, MessageKind kind) const;
    std::int32_t Count(Direction direction, MessageKind kind) const;
    // Replies that one fault hit, dropped ones included.
    std::int32_t CountFault(FaultAction action) const;
    std::size_t Size() const;
    void Clear();

  private:
    mutable std::mutex mutex;
    std::deque<LogEntry> entries;
    std::uint64_t nextSequence = 1;
    std::size_t limit;
};

}  // namespace vkt3
