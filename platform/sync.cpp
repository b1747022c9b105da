#include "platform/sync.h"

#include <cerrno>
#include <new>
#include <thread>

#include "platform/thread_start.h"
#include "platform/time_scale.h"

#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

// ---------------------------------------------------------------------------------------------
// CEvent

CEvent::CEvent(BOOL initiallyOwn, BOOL givenManualReset, LPCSTR /*name*/)
    : signalled(initiallyOwn != FALSE), manualReset(givenManualReset != FALSE) {}

BOOL CEvent::SetEvent() {
    // Notified under the lock: a woken waiter may destroy the event as soon as it returns.
    std::lock_guard<std::mutex> lock(mutex);
    signalled = true;
    if (manualReset) {
        changed.notify_all();
    } else {
        changed.notify_one();
    }
    return TRUE;
}

BOOL CEvent::ResetEvent() {
    std::lock_guard<std::mutex> lock(mutex);
    signalled = false;
    return TRUE;
}

DWORD CEvent::Wait(DWORD timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    auto isSignalled = [this] { return signalled; };
    if (timeoutMs == INFINITE) {
        changed.wait(lock, isSignalled);
    } else if (const auto timeout = vkt3::ScaledMilliseconds(timeoutMs); timeout.count() == 0) {
        // No time to wait: look only. A timed wait on a deadline already past still puts the
        // thread to sleep until the next timer interrupt.
        if (!signalled) {
            return WAIT_TIMEOUT;
        }
    } else if (!changed.wait_for(lock, timeout, isSignalled)) {
        return WAIT_TIMEOUT;
    }
    if (!manualReset) {
        signalled = false;
    }
    return WAIT_OBJECT_0;
}

DWORD WaitForSingleObject(CEvent& event, DWORD timeoutMs) {
    return event.Wait(timeoutMs);
}

// ---------------------------------------------------------------------------------------------
// CSemaphore

CSemaphore::CSemaphore(LONG initialCount, LONG givenMaxCount, LPCSTR /*name*/)
    : count(initialCount < 0 ? 0 : (initialCount > givenMaxCount ? givenMaxCount : initialCount)),
      maxCount(givenMaxCount) {}

BOOL CSemaphore::Lock(DWORD timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    auto isAvailable = [this] { return count > 0; };
    if (timeoutMs == INFINITE) {
        available.wait(lock, isAvailable);
    } else if (!available.wait_for(lock, vkt3::ScaledMilliseconds(timeoutMs), isAvailable)) {
        return FALSE;
    }
    --count;
    return TRUE;
}

BOOL CSemaphore::Unlock() {
    return Unlock(1, nullptr);
}

BOOL CSemaphore::Unlock(LONG givenCount, LONG* previousCount) {
    std::lock_guard<std::mutex> lock(mutex);
    if (givenCount <= 0 || givenCount > maxCount - count) {
        return FALSE;
    }
    if (previousCount != nullptr) {
        *previousCount = count;
    }
    count += givenCount;
    if (givenCount == 1) {
        available.notify_one();
    } else {
        available.notify_all();
    }
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Threads

// The framework's thread object: here only what the thread needs to run, owned by the thread.
class CWinThread {
  public:
    CWinThread(AFX_THREADPROC givenFunction, LPVOID givenParameter, int givenPriority)
        : function(givenFunction), parameter(givenParameter), priority(givenPriority) {}

    void Run() {
        if (priority > THREAD_PRIORITY_NORMAL) {
            RaisePriority();
        }
        try {
            function(parameter);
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

    AFX_THREADPROC function;
    LPVOID parameter;
    int priority;
};

namespace {

void RunThread(void* thread) {
    auto* started = static_cast<CWinThread*>(thread);
    started->Run();
    delete started;
}

}  // namespace

CWinThread* AfxBeginThread(AFX_THREADPROC function, LPVOID parameter, int priority,
                           UINT /*stackSize*/, DWORD /*createFlags*/, void* /*security*/) {
    if (function == nullptr) {
        return nullptr;
    }
    auto* thread = new (std::nothrow) CWinThread(function, parameter, priority);
    if (thread == nullptr) {
        return nullptr;
    }
    if (!vkt3::StartSystemThread(RunThread, thread)) {
        delete thread;
        return nullptr;
    }
    return thread;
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
