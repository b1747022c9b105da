#include "platform/sync.h"

#include <atomic>
#include <cerrno>
#include <new>
#include <system_error>
#include <thread>

#include "platform/time_scale.h"

#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

// ---------------------------------------------------------------------------------------------
// CEvent

CEvent::CEvent(BOOL initiallyOwn, BOOL manualReset, LPCSTR /*name*/)
    : signalled_(initiallyOwn != FALSE), manualReset_(manualReset != FALSE) {}

BOOL CEvent::SetEvent() {
    // Notified under the lock: a woken waiter may destroy the event as soon as it returns.
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
    if (manualReset_) {
        changed_.notify_all();
    } else {
        changed_.notify_one();
    }
    return TRUE;
}

BOOL CEvent::ResetEvent() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
    return TRUE;
}

DWORD CEvent::Wait(DWORD timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto isSignalled = [this] { return signalled_; };
    if (timeoutMs == INFINITE) {
        changed_.wait(lock, isSignalled);
    } else if (!changed_.wait_for(lock, vkt3::ScaledMilliseconds(timeoutMs), isSignalled)) {
        return WAIT_TIMEOUT;
    }
    if (!manualReset_) {
        signalled_ = false;
    }
    return WAIT_OBJECT_0;
}

DWORD WaitForSingleObject(CEvent& event, DWORD timeoutMs) {
    return event.Wait(timeoutMs);
}

// ---------------------------------------------------------------------------------------------
// CSemaphore

CSemaphore::CSemaphore(LONG initialCount, LONG maxCount, LPCSTR /*name*/)
    : count_(initialCount < 0 ? 0 : (initialCount > maxCount ? maxCount : initialCount)),
      maxCount_(maxCount) {}

BOOL CSemaphore::Lock(DWORD timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto isAvailable = [this] { return count_ > 0; };
    if (timeoutMs == INFINITE) {
        available_.wait(lock, isAvailable);
    } else if (!available_.wait_for(lock, vkt3::ScaledMilliseconds(timeoutMs), isAvailable)) {
        return FALSE;
    }
    --count_;
    return TRUE;
}

BOOL CSemaphore::Unlock() {
    return Unlock(1, nullptr);
}

BOOL CSemaphore::Unlock(LONG count, LONG* previousCount) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count <= 0 || count > maxCount_ - count_) {
        return FALSE;
    }
    if (previousCount != nullptr) {
        *previousCount = count_;
    }
    count_ += count;
    if (count == 1) {
        available_.notify_one();
    } else {
        available_.notify_all();
    }
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Threads

// The framework's thread object: here only what the thread needs to run, owned by the thread.
class CWinThread {
  public:
    CWinThread(AFX_THREADPROC function, LPVOID parameter, int priority)
        : function_(function), parameter_(parameter), priority_(priority) {}

    void Run() {
        if (priority_ > THREAD_PRIORITY_NORMAL) {
            RaisePriority();
        }
        try {
            function_(parameter_);
        } catch (...) {
            // Nothing reads how a thread ended, and no exception may leave the thread.
        }
    }

  private:
    // Priority is a hint: without the right to raise it the thread simply runs at normal.
    static void RaisePriority() {
#ifdef __linux__
        const auto threadId = static_cast<id_t>(::syscall(SYS_gettid));
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, threadId);
        if (errno == 0) {
            (void)::setpriority(PRIO_PROCESS, threadId, nice - 1);
        }
#elif defined(_WIN32)
        (void)::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
#endif
    }

    AFX_THREADPROC function_;
    LPVOID parameter_;
    int priority_;
};

namespace {

std::atomic<int> failingThreadStarts{0};

bool TakeInjectedThreadFailure() {
    int remaining = failingThreadStarts.load();
    while (remaining > 0) {
        if (failingThreadStarts.compare_exchange_weak(remaining, remaining - 1)) {
            return true;
        }
    }
    return false;
}

}  // namespace

CWinThread* AfxBeginThread(AFX_THREADPROC function, LPVOID parameter, int priority,
                           UINT /*stackSize*/, DWORD /*createFlags*/, void* /*security*/) {
    if (function == nullptr || TakeInjectedThreadFailure()) {
        return nullptr;
    }
    auto* thread = new (std::nothrow) CWinThread(function, parameter, priority);
    if (thread == nullptr) {
        return nullptr;
    }
    try {
        std::thread([thread] {
            thread->Run();
            delete thread;
        }).detach();
    } catch (const std::system_error&) {
        delete thread;
        return nullptr;
    }
    return thread;
}

void vkt3::FailNextThreadStartsForTest(int count) {
    failingThreadStarts.store(count > 0 ? count : 0);
}

#ifndef _WIN32
void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    while (milliseconds == INFINITE) {
        std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(vkt3::ScaledMilliseconds(milliseconds));
}
#endif
