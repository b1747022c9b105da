// Where a thread of the framework is started on the system: the one place that can find the
// system unwilling to start one. It is a file of its own so that a test build can link a
// stand-in of it and so reach the framework's "cannot start a thread" paths.
#pragma once

namespace vkt3 {

// Runs `entry(argument)` on a new thread of its own, which nobody joins. False, with nothing
// started, when the system cannot start a thread.
bool StartSystemThread(void (*entry)(void*), void* argument);

}  // namespace vkt3
