/*
 * Serves one thread's task queue: other threads enqueue tasks under the mutex, RunUntil on the
 * queue's thread pops and runs them one at a time, and Call waits on `finished` until Finish or
 * StopServing marks its CallState done. Per-window tokens gate both new and pending tasks, and
 * `wakes` counts Wake calls so that a waiting loop looks at its condition again. Thread-local
 * state records the queue each thread serves and on whose behalf the current task runs.
 */
#include "platform/framework/queue.h"

#include <utility>

namespace vkt3 {

namespace {

// Held weakly, so the queue goes when its last owner lets it go and ForThisThread then makes a new
// one.
thread_local std::weak_ptr<CUiQueue> threadQueue;
thread_local std::thread::id requestingThread;

}  // namespace

CUiQueue::CUiQueue() : thread(std::this_thread::get_id()) {}

int CUiQueue::Register() {
    std::lock_guard<std::mutex> lock(mutex);
    const int token = nextToken++;
    serving.insert(token);
    return token;
}

bool CUiQueue::IsServing(int token) const {
    std::lock_guard<std::mutex> lock(mutex);
    return serving.count(token) != 0;
}

void CUiQueue::StopServing(int token) {
    std::deque<Task> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex);
        serving.erase(token);
        for (auto it = tasks.begin(); it != tasks.end();) {
            if (it->token == token) {
                // Marked done with `ran` left false, so the waiting Call returns false.
                if (it->call) it->call->done = true;
                dropped.push_back(std::move(*it));
                it = tasks.erase(it);
            } else {
                ++it;
            }
        }
    }
    finished.notify_all();
    // The dropped tasks' captures are released here, outside the lock.
}

bool CUiQueue::Enqueue(Task task) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Checked under the same lock that StopServing takes, so a task is either dropped by it or
        // refused here, never left queued for a token that is no longer served.
        if (serving.count(task.token) == 0) return false;
        tasks.push_back(std::move(task));
    }
    queued.notify_all();
    NotifyWakeHandler();
    return true;
}

bool CUiQueue::Call(int token, std::function<void()> task) {
    auto call = std::make_shared<CallState>();
    if (!Enqueue({token, std::move(task), call, std::this_thread::get_id()})) return false;
    std::unique_lock<std::mutex> lock(mutex);
    // `done` is set under this same mutex by Finish or StopServing, so the wakeup cannot be
    // missed.
    finished.wait(lock, [&] { return call->done; });
    return call->ran;
}

bool CUiQueue::Post(int token, std::function<void()> task) {
    return Enqueue({token, std::move(task), nullptr, std::this_thread::get_id()});
}

void CUiQueue::Wake() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++wakes;
    }
    queued.notify_all();
    NotifyWakeHandler();
}

void CUiQueue::SetWakeHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(mutex);
    wakeHandler =
        handler ? std::make_shared<const std::function<void()>>(std::move(handler)) : nullptr;
}

void CUiQueue::NotifyWakeHandler() {
    std::shared_ptr<const std::function<void()>> handler;
    {
        std::lock_guard<std::mutex> lock(mutex);
        handler = wakeHandler;
    }
    if (handler) (*handler)();
}

void CUiQueue::Finish(const std::shared_ptr<CallState>& call, bool ran) {
    if (!call) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        call->done = true;
        call->ran = ran;
    }
    finished.notify_all();
}

void CUiQueue::RunUntil(const std::function<bool()>& done) {
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // `wakes` is read before `done` is checked, so a Wake that comes between the check and
            // the wait still ends the wait.
            seen = wakes;
        }
        if (done()) return;
        std::unique_lock<std::mutex> lock(mutex);
        queued.wait(lock, [&] { return !tasks.empty() || wakes != seen; });
        // A wake may have ended the loop: look at `done` before running anything more.
        if (wakes != seen || tasks.empty()) continue;
        Task task = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();

        // Saved and restored so that a nested RunUntil inside a task, such as a message box's
        // loop, gives the outer requester back afterwards.
        const std::thread::id outer = requestingThread;
        requestingThread = task.requester;
        task.work();
        requestingThread = outer;
        // Release the captures before the caller may leave.
        task.work = nullptr;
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
    // Outside any task the stored id is the default one, so the calling thread counts as the
    // requester.
    return requestingThread == std::thread::id() ? std::this_thread::get_id() : requestingThread;
}

}  // namespace vkt3
