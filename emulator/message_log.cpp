#include "emulator/message_log.h"

#include <utility>

namespace vkt3 {

CMessageLog::CMessageLog(std::size_t limit) : limit_(limit) {}

std::uint64_t CMessageLog::Add(Direction direction, std::vector<std::uint8_t> bytes, double delayMs,
                               std::uint32_t faults) {
    LogEntry entry;
    entry.direction = direction;
    entry.kind = ClassifyMessage(bytes);
    entry.bytes = std::move(bytes);
    entry.delayMs = delayMs;
    entry.faults = faults;
    entry.at = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(mutex_);
    entry.sequence = nextSequence_++;
    entries_.push_back(std::move(entry));
    if (limit_ != 0 && entries_.size() > limit_) {
        entries_.pop_front();
    }
    return entries_.back().sequence;
}

std::vector<LogEntry> CMessageLog::Entries() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return {entries_.begin(), entries_.end()};
}

std::vector<LogEntry> CMessageLog::Filter(Direction direction, MessageKind kind) const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<LogEntry> found;
    for (const LogEntry& entry : entries_) {
        if (entry.direction == direction && entry.kind == kind && !entry.Dropped()) {
            found.push_back(entry);
        }
    }
    return found;
}

std::int32_t CMessageLog::Count(Direction direction, MessageKind kind) const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::int32_t count = 0;
    for (const LogEntry& entry : entries_) {
        if (entry.direction == direction && entry.kind == kind && !entry.Dropped()) {
            ++count;
        }
    }
    return count;
}

std::int32_t CMessageLog::CountFault(FaultAction action) const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::int32_t count = 0;
    for (const LogEntry& entry : entries_) {
        if ((entry.faults & FaultBit(action)) != 0) {
            ++count;
        }
    }
    return count;
}

std::size_t CMessageLog::Size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_.size();
}

void CMessageLog::Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.clear();
}

}  // namespace vkt3
