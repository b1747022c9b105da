// Compiled into each test program itself, not taken from a library: its StartSystemThread is
// then the program's, and the platform's own object (platform/thread_start.cpp) is never
// taken from the platform library.
#include "tests/support/test_seams.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "platform/thread_start.h"
#include "platform/time_scale.h"
#include "protocol/messages.h"

namespace vkt3 {
namespace {

std::atomic<int> failingThreadStarts{0};

bool TakeThreadStartFailure() {
    int remaining = failingThreadStarts.load();
    while (remaining > 0) {
        if (failingThreadStarts.compare_exchange_weak(remaining, remaining - 1)) {
            return true;
        }
    }
    return false;
}

}  // namespace

void SetTimeScaleForTest(double factor) {
    SetTimeScale(factor);
}

void FailNextThreadStartsForTest(int count) {
    failingThreadStarts.store(count > 0 ? count : 0);
}

void ResetProtocolStateForTest() {
    InitProtocolState();
}

// The system's thread start, unless a failure is due.
bool StartSystemThread(void (*entry)(void*), void* argument) {
    if (TakeThreadStartFailure()) {
        return false;
    }
    try {
        std::thread(entry, argument).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

}  // namespace vkt3
