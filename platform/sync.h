// Threads and synchronisation objects under the names the updater is written against.
// Elsewhere than Windows they are built on the standard library; on Windows they may wrap the
// kernel objects. All waits with a time-out honour the process-wide time scale (time_scale.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/win32_types.h"

// Auto-reset or manual-reset event, not signalled at creation unless asked.
// A signal given while nobody waits stays for the next wait (auto-reset: exactly one wait).
class CEvent {
  public:
    explicit CEvent(BOOL initiallyOwn = FALSE, BOOL manualReset = FALSE, LPCSTR name = nullptr);
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    BOOL SetEvent();
    BOOL ResetEvent();
    // WAIT_OBJECT_0 when a signal was consumed (auto-reset) or seen (manual-reset),
    // WAIT_TIMEOUT otherwise. INFINITE waits for ever; other times are scaled; a time that
    // comes to nothing only looks, without giving up the thread's turn.
    DWORD Wait(DWORD timeoutMs);
    BOOL Lock(DWORD timeoutMs = INFINITE) { return Wait(timeoutMs) == WAIT_OBJECT_0; }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    bool signalled;
    const bool manualReset;
};

// The kernel's wait, for an event object.
DWORD WaitForSingleObject(CEvent& event, DWORD timeoutMs);

// Counting semaphore with an initial and a maximum count. A release that would pass the
// maximum fails and changes nothing.
class CSemaphore {
  public:
    explicit CSemaphore(LONG initialCount = 1, LONG maxCount = 1, LPCSTR name = nullptr);
    CSemaphore(const CSemaphore&) = delete;
    CSemaphore& operator=(const CSemaphore&) = delete;

    // Takes one count; waits while the count is 0. TRUE when a count was taken.
    BOOL Lock(DWORD timeoutMs = INFINITE);
    // Adds one count; FALSE, with no effect, beyond the maximum.
    BOOL Unlock();
    BOOL Unlock(LONG count, LONG* previousCount = nullptr);

  private:
    std::mutex mutex;
    std::condition_variable available;
    LONG count;
    const LONG maxCount;
};

// The framework's thread start. The function runs at once on a thread of its own with its
// one argument; the returned object belongs to the thread and deletes itself when the thread
// ends, so callers must not keep it. Returns null when the thread cannot be started.
using AFX_THREADPROC = UINT (*)(LPVOID);
class CWinThread;
CWinThread* AfxBeginThread(AFX_THREADPROC function, LPVOID parameter,
                           int priority = THREAD_PRIORITY_NORMAL, UINT stackSize = 0,
                           DWORD createFlags = 0, void* security = nullptr);

#ifndef _WIN32
// Pauses the calling thread for about that many milliseconds, times the time scale.
void Sleep(DWORD milliseconds);
#endif
