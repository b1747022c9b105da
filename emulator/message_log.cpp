/*
 * Records each message in a bounded deque under one mutex, classifying it by its bytes as it
 * arrives, and answers every query by scanning or copying that deque under the same lock. Add
 * takes the timestamp and the kind before locking and gives out the sequence number inside the
 * lock, so sequence numbers follow deque order.
 */
#include "emulator/message_log.h"

#include <utility>

namespace vkt3 {

CMessageLog::CMessageLog(std::size_t givenLimit) : limit(givenLimit) {}

std::uint64_t CMessageLog::Add(Direction direction, std::vector<std::uint8_t> bytes, double delayMs,
                               std::uint32_t faults) {
    LogEntry entry;
    entry.direction = direction;
    entry.kind = ClassifyMessage(bytes);
    entry.bytes = std::move(bytes);
    entry.delayMs = delayMs;
    entry.faults = faults;
    entry.at = std::chrono::steady_clock::now();
    // The time was taken before this lock, so when two threads add at once a later sequence number
    // can carry an earlier time.
    std::lock_guard<std::mutex> guard(mutex);
    entry.sequence = nextSequence++;
    entries.push_back(std::move(entry));
    // One entry comes in per call, so popping one keeps the size at the limit: with limit 2 and a
    // third add, the oldest goes and two remain.
    if (limit != 0 && entries.size() > limit) {
        entries.pop_front();
    }
    // Still the entry just pushed, since a pop only happens when at least two are held.
    return entries.back().sequence;
}

std::vector<LogEntry> CMessageLog::Entries() const {
    std::lock_guard<std::mutex> guard(mutex);
    return {entries.begin(), entries.end()};
}

std::vector<LogEntry> CMessageLog::Filter(Direction direction, MessageKind kind) const {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<LogEntry> found;
    for (const LogEntry& entry : entries) {
        if (entry.direction == direction && entry.kind == kind && !entry.Dropped()) {
            found.push_back(entry);
        }
    }
    return found;
}

std::int32_t CMessageLog::Count(Direction direction, MessageKind kind) const {
    std::lock_guard<std::mutex> guard(mutex);
    std::int32_t count = 0;
    for (const LogEntry& entry : entries) {
        if (entry.direction == direction && entry.kind == kind && !entry.Dropped()) {
            ++count;
        }
    }
    return count;
}

// Unlike Count and Filter, this matches either direction and counts dropped entries too.
std::int32_t CMessageLog::CountFault(FaultAction action) const {
    std::lock_guard<std::mutex> guard(mutex);
    std::int32_t count = 0;
    for (const LogEntry& entry : entries) {
        if ((entry.faults & FaultBit(action)) != 0) {
            ++count;
        }
    }
    return count;
}

std::size_t CMessageLog::Size() const {
    std::lock_guard<std::mutex> guard(mutex);
    return entries.size();
}

// nextSequence is not reset, so numbers keep rising after a clear.
void CMessageLog::Clear() {
    std::lock_guard<std::mutex> guard(mutex);
    entries.clear();
}

}  // namespace vkt3
