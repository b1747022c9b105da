/*
 * Passes records from one producer to one consumer through a fixed byte ring: each record is an
 * 8-byte header (length, tag) followed by the bytes, wrapped at the buffer's end. head and tail
 * count all bytes ever written and read, so head − tail is the fill, and each side's release
 * store, met by the other's acquire load, publishes the bytes or the freed room. Several Pushes
 * before one Wait leave one pending wake, so the consumer Pops until Pop returns false.
 */
#include "platform/midi/message_ring.h"

#include <cstring>

namespace vkt3 {

namespace {

struct RecordHeader {
    std::uint32_t length;
    std::uint32_t tag;
};

}  // namespace

CMessageRing::CMessageRing(std::size_t givenCapacity)
    : buffer(new std::uint8_t[givenCapacity]), capacity(givenCapacity) {}

void CMessageRing::Write(std::size_t at, const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Example: capacity 16, at 30, length 5 gives offset 14, so two bytes go at the end and three
    // at the start; without a wrap the second copy is empty.
    const std::size_t offset = at % capacity;
    const std::size_t first = std::min(length, capacity - offset);
    std::memcpy(buffer.get() + offset, bytes, first);
    std::memcpy(buffer.get(), bytes + first, length - first);
}

void CMessageRing::Read(std::size_t at, void* data, std::size_t length) const {
    auto* bytes = static_cast<std::uint8_t*>(data);
    const std::size_t offset = at % capacity;
    const std::size_t first = std::min(length, capacity - offset);
    std::memcpy(bytes, buffer.get() + offset, first);
    std::memcpy(bytes + first, buffer.get(), length - first);
}

bool CMessageRing::Push(const std::uint8_t* bytes, std::size_t length, std::uint32_t tag) {
    const std::size_t currentHead = head.load(std::memory_order_relaxed);
    const std::size_t currentTail = tail.load(std::memory_order_acquire);
    const std::size_t need = sizeof(RecordHeader) + length;
    // The header holds the length in 32 bits, and the record must fit into the room left between
    // head and tail.
    if (length > UINT32_MAX || need > capacity - (currentHead - currentTail)) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    const RecordHeader header{static_cast<std::uint32_t>(length), tag};
    Write(currentHead, &header, sizeof header);
    if (length > 0) {
        Write(currentHead + sizeof header, bytes, length);
    }
    head.store(currentHead + need, std::memory_order_release);
    Wake();
    return true;
}

bool CMessageRing::Pop(std::vector<std::uint8_t>& message, std::uint32_t& tag) {
    const std::size_t currentTail = tail.load(std::memory_order_relaxed);
    const std::size_t currentHead = head.load(std::memory_order_acquire);
    if (currentHead == currentTail) {
        return false;
    }
    RecordHeader header{};
    Read(currentTail, &header, sizeof header);
    message.resize(header.length);
    if (header.length > 0) {
        Read(currentTail + sizeof header, message.data(), header.length);
    }
    tag = header.tag;
    // Moving tail hands the record's room back to the producer, after its bytes were copied out.
    tail.store(currentTail + sizeof header + header.length, std::memory_order_release);
    return true;
}

void CMessageRing::Wait() {
    std::unique_lock<std::mutex> guard(wakeLock);
    woken.wait(guard, [this] { return wakePending; });
    // The flag is cleared under the lock, so any Push after this point wakes the next Wait.
    wakePending = false;
}

void CMessageRing::Wake() {
    {
        std::lock_guard<std::mutex> guard(wakeLock);
        wakePending = true;
    }
    woken.notify_one();
}

}  // namespace vkt3
