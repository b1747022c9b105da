/*
 * Runs work on the thread that owns a queue on behalf of other threads. Each window registers a
 * token, and Post and Call enqueue tasks under it only while that token is still served. Call
 * blocks on finished_ until the owning thread runs the task or StopServing drops it. The owner
 * drains tasks in RunUntil, which returns once Wake bumps a counter and the caller's done
 * predicate holds. A wake handler, if set, is called after every enqueue or wake so a host loop
 * outside RunUntil also notices new work.
 */
#include "platform/framework_queue.h"

#include <utility>

namespace vkt3 {

namespace {

// Held weakly, so a thread's queue lives only while someone holds it; after that ForThisThread
// makes a new one.
thread_local std::weak_ptr<CUiQueue> threadQueue;
// Holds the enqueuing thread only while a task runs; the default id means no task is running on
// this thread.
thread_local std::thread::id requestingThread;

}  // namespace

CUiQueue::CUiQueue() : thread_(std::this_thread::get_id()) {}

int CUiQueue::Register() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each call takes the next counter value, so registrations on one queue get distinct tokens.
    const int token = nextToken_++;
    serving_.insert(token);
    return token;
}

bool CUiQueue::IsServing(int token) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return serving_.count(token) != 0;
}

void CUiQueue::StopServing(int token) {
    std::deque<Task> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        serving_.erase(token);
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            // Marking the call done releases a Call waiting on this task; ran is not set here, so
            // Call returns whatever ran already held.
            if (it->token == token) {
                if (it->call) it->call->done = true;
                dropped.push_back(std::move(*it));
                it = tasks_.erase(it);
            } else {
                ++it;
            }
        }
    }
    finished_.notify_all();
    // The dropped tasks' captures are released here, outside the lock.
}

bool CUiQueue::Enqueue(Task task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A task for a stopped or unknown token is refused, so it never runs and the sender gets
        // false.
        if (serving_.count(task.token) == 0) return false;
        tasks_.push_back(std::move(task));
    }
    queued_.notify_all();
    // The handler is called after the lock is released, so it may itself enqueue or wake.
    NotifyWakeHandler();
    return true;
}

bool CUiQueue::Call(int token, std::function<void()> task) {
    auto call = std::make_shared<CallState>();
    if (!Enqueue({token, std::move(task), call, std::this_thread::get_id()})) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    // done is written under the same mutex by Finish and StopServing. Only another thread may wait
    // here, since only the queue's thread drains tasks; CDialogWindow::Run checks this first.
    finished_.wait(lock, [&] { return call->done; });
    return call->ran;
}

bool CUiQueue::Post(int token, std::function<void()> task) {
    return Enqueue({token, std::move(task), nullptr, std::this_thread::get_id()});
}

void CUiQueue::Wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A counter rather than a flag lets RunUntil tell a real wake from a spurious one even
        // when no task arrived.
        ++wakes_;
    }
    queued_.notify_all();
    NotifyWakeHandler();
}

void CUiQueue::SetWakeHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    wakeHandler_ =
        handler ? std::make_shared<const std::function<void()>>(std::move(handler)) : nullptr;
}

void CUiQueue::NotifyWakeHandler() {
    std::shared_ptr<const std::function<void()>> handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handler = wakeHandler_;
    }
    if (handler) (*handler)();
}

void CUiQueue::Finish(const std::shared_ptr<CallState>& call, bool ran) {
    if (!call) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        call->done = true;
        call->ran = ran;
    }
    finished_.notify_all();
}

void CUiQueue::RunUntil(const std::function<bool()>& done) {
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The counter is read before done is checked, so a Wake landing between the check and
            // the wait changes wakes_ and the wait returns at once.
            seen = wakes_;
        }
        if (done()) return;
        std::unique_lock<std::mutex> lock(mutex_);
        queued_.wait(lock, [&] { return !tasks_.empty() || wakes_ != seen; });
        // A wake may have ended the loop: look at `done` before running anything more.
        if (wakes_ != seen || tasks_.empty()) continue;
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();

        // Saved and restored so a nested RunUntil, such as a modal dialog opened from a task,
        // hands the outer task's requester back afterwards.
        const std::thread::id outer = requestingThread;
        requestingThread = task.requester;
        task.work();
        requestingThread = outer;
        // Release the captures before the caller may leave.
        task.work = nullptr;
        // Posted tasks carry no CallState, and Finish returns at once for them.
        Finish(task.call, true);
    }
}

std::shared_ptr<CUiQueue> CUiQueue::ForThisThread() {
    std::shared_ptr<CUiQueue> queue = threadQueue.lock();
    if (!queue) {
        queue = std::make_shared<CUiQueue>();
        threadQueue = queue;
    }
    return queue;
}

std::thread::id CUiQueue::RequestingThread() {
    // Outside a task this is the current thread, so callers get an answer either way.
    return requestingThread == std::thread::id() ? std::this_thread::get_id() : requestingThread;
}

}  // namespace vkt3
