#include "platform/midi/message_ring.h"

#include <cstring>

namespace vkt3 {

namespace {

struct RecordHeader {
    std::uint32_t length;
    std::uint32_t tag;
};

}  // namespace

CMessageRing::CMessageRing(std::size_t capacity)
    : buffer_(new std::uint8_t[capacity]), capacity_(capacity) {}

void CMessageRing::Write(std::size_t at, const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const std::size_t offset = at % capacity_;
    const std::size_t first = std::min(length, capacity_ - offset);
    std::memcpy(buffer_.get() + offset, bytes, first);
    std::memcpy(buffer_.get(), bytes + first, length - first);
}

void CMessageRing::Read(std::size_t at, void* data, std::size_t length) const {
    auto* bytes = static_cast<std::uint8_t*>(data);
    const std::size_t offset = at % capacity_;
    const std::size_t first = std::min(length, capacity_ - offset);
    std::memcpy(bytes, buffer_.get() + offset, first);
    std::memcpy(bytes + first, buffer_.get(), length - first);
}

bool CMessageRing::Push(const std::uint8_t* bytes, std::size_t length, std::uint32_t tag) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    const std::size_t need = sizeof(RecordHeader) + length;
    if (length > UINT32_MAX || need > capacity_ - (head - tail)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    const RecordHeader header{static_cast<std::uint32_t>(length), tag};
    Write(head, &header, sizeof header);
    if (length > 0) {
        Write(head + sizeof header, bytes, length);
    }
    head_.store(head + need, std::memory_order_release);
    Wake();
    return true;
}

bool CMessageRing::Pop(std::vector<std::uint8_t>& message, std::uint32_t& tag) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t head = head_.load(std::memory_order_acquire);
    if (head == tail) {
        return false;
    }
    RecordHeader header{};
    Read(tail, &header, sizeof header);
    message.resize(header.length);
    if (header.length > 0) {
        Read(tail + sizeof header, message.data(), header.length);
    }
    tag = header.tag;
    tail_.store(tail + sizeof header + header.length, std::memory_order_release);
    return true;
}

void CMessageRing::Wait() {
    std::unique_lock<std::mutex> guard(wakeLock_);
    woken_.wait(guard, [this] { return wakePending_; });
    wakePending_ = false;
}

void CMessageRing::Wake() {
    {
        std::lock_guard<std::mutex> guard(wakeLock_);
        wakePending_ = true;
    }
    woken_.notify_one();
}

}  // namespace vkt3
