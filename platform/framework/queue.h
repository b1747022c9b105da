// The task queue of a window thread. Every request that another thread makes of a window (a
// control change, a message box, a read) becomes a task that the window's thread carries out
// while the asking thread waits; input from a host becomes a task that nobody waits for.
//
// Each window served by the queue has a token. When a window closes, its token stops being
// served: queued tasks for it are dropped, their callers return at once, and later requests
// return at once without running. So the window's thread can then wait for the other threads
// without waiting for a thread that waits for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace vkt3 {

class CUiQueue {
  public:
    // The calling thread becomes the queue's thread.
    CUiQueue();
    CUiQueue(const CUiQueue&) = delete;
    CUiQueue& operator=(const CUiQueue&) = delete;

    bool IsQueueThread() const { return std::this_thread::get_id() == thread; }
    std::thread::id QueueThread() const { return thread; }

    // A new token, served until StopServing.
    int Register();
    bool IsServing(int token) const;
    // Drops the token's queued tasks (their callers return false) and refuses new ones.
    void StopServing(int token);

    // Runs `task` on the queue's thread and returns when it has run: true. Returns false at
    // once, without running it, when the token is not served or stops being served. Must not
    // be called on the queue's thread (the caller runs such work itself).
    bool Call(int token, std::function<void()> task);
    // Queues `task` and returns at once; false when the token is not served.
    bool Post(int token, std::function<void()> task);
    // Makes a waiting RunUntil look at its condition again.
    void Wake();
    // For a host whose own event loop serves the queue: `handler` is called, on the calling
    // thread, after every Call, Post and Wake, so that the loop comes round to run the tasks.
    // It must not block or call into the queue. Empty removes it.
    void SetWakeHandler(std::function<void()> handler);

    // On the queue's thread: runs tasks until `done` returns true. `done` is checked before
    // each wait and after each task and each Wake.
    void RunUntil(const std::function<bool()>& done);

    // The queue that the calling thread serves, if any.
    static std::shared_ptr<CUiQueue> ForThisThread();
    // The thread on whose behalf the current task runs: the caller of Call, or this thread.
    static std::thread::id RequestingThread();

  private:
    struct CallState {
        bool done = false;
        bool ran = false;
    };
    struct Task {
        int token;
        std::function<void()> work;
        std::shared_ptr<CallState> call;  // null for posted tasks
        std::thread::id requester;
    };

    bool Enqueue(Task task);
    void NotifyWakeHandler();
    void Finish(const std::shared_ptr<CallState>& call, bool ran);

    const std::thread::id thread;
    mutable std::mutex mutex;
    std::condition_variable queued;
    std::condition_variable finished;
    std::deque<Task> tasks;
    std::set<int> serving;
    int nextToken = 1;
    std::uint64_t wakes = 0;
    std::shared_ptr<const std::function<void()>> wakeHandler;
};

}  // namespace vkt3
