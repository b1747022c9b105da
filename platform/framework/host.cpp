/*
 * Keeps the current host in an atomic pointer shared by all threads, and gives hosts a default
 * modal loop that runs the window's queue until done.
 */
#include "platform/framework/host.h"

#include <atomic>

#include "platform/framework/queue.h"

namespace vkt3 {

namespace {

std::atomic<CHost*> currentHost{nullptr};

}  // namespace

void CHost::RunModalLoop(CUiQueue& queue, const std::function<bool()>& done) {
    queue.RunUntil(done);
}

CHost* CurrentHost() {
    return currentHost.load();
}

void SetCurrentHost(CHost* host) {
    currentHost.store(host);
}

}  // namespace vkt3
