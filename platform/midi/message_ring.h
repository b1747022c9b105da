// Hands received bytes from one producer thread (a transport's) to one consumer thread (the
// port's driver thread) without allocation on the producer's side, and with no lock but the
// moment it takes to wake the consumer: JACK runs its input callback on a real-time thread,
// which must not wait for long.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vkt3 {

class CMessageRing {
  public:
    explicit CMessageRing(std::size_t capacity = std::size_t{1} << 20);

    // Producer: copies one message in and wakes the consumer. False (and the message is lost)
    // when it does not fit; Dropped() counts those.
    bool Push(const std::uint8_t* bytes, std::size_t length, std::uint32_t tag = 0);
    // Consumer: the oldest message with the tag it was pushed with; false when none is there.
    bool Pop(std::vector<std::uint8_t>& message, std::uint32_t& tag);
    // Consumer: waits until a Push or a Wake has happened since the last wait.
    void Wait();
    // Wakes the consumer from any thread without a message.
    void Wake();
    std::uint64_t Dropped() const { return dropped.load(std::memory_order_relaxed); }

  private:
    void Write(std::size_t at, const void* data, std::size_t length);
    void Read(std::size_t at, void* data, std::size_t length) const;

    // Left uninitialised: only the pages that messages pass through ever become resident.
    std::unique_ptr<std::uint8_t[]> buffer;
    std::size_t capacity;
    std::atomic<std::size_t> head{0};  // total bytes written; only the producer stores
    std::atomic<std::size_t> tail{0};  // total bytes read; only the consumer stores
    std::atomic<std::uint64_t> dropped{0};
    // The wake-up is a flag under a mutex with a condition variable: the standard library's
    // semaphore has been seen to lose a release on Windows, leaving the driver thread asleep
    // for good with messages waiting.
    std::mutex wakeLock;
    std::condition_variable woken;
    bool wakePending = false;
};

}  // namespace vkt3
