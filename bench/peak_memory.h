// Peak resident set of a child process, as the kernel accounts it when the child ends.
#pragma once

#include <string>
#include <vector>

namespace vkt3 {

struct ChildRun {
    bool started = false;
    int exitStatus = -1;  // -1 when the child did not exit normally
    long maxResidentKiB = 0;
    double seconds = 0;
};

// Runs `program` with `arguments` (argv[1] on), its output discarded, and waits for it.
// Variables named in `unset` are left out of its environment.
ChildRun RunChild(const std::string& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& unset);

}  // namespace vkt3
