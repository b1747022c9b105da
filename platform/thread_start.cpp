/*
 * Starts a detached std::thread, and reports failure when the thread constructor throws
 * std::system_error.
 */
#include "platform/thread_start.h"

#include <system_error>
#include <thread>

namespace vkt3 {

bool StartSystemThread(void (*entry)(void*), void* argument) {
    try {
        std::thread(entry, argument).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

}  // namespace vkt3
