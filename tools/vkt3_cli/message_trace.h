// --verbose and --trace: every SysEx message between the updater and the device as one line of
// hex, "-> " for what the updater sent and "<- " for what it took from its input queue.
// --verbose prints the lines on the error stream; --trace writes them to a file, each after the
// seconds since the run started.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "protocol/device_link.h"

namespace vkt3 {

std::string TraceLine(MessageDirection direction, const std::uint8_t* bytes, std::size_t length);

// Prints TraceLine to `out`; each line is written whole, whichever thread calls.
void PrintTraceLine(std::FILE* out, MessageDirection direction, const std::uint8_t* bytes,
                    std::size_t length);

// The --trace file: "   0.123456 -> F0 7E 00 06 01 F7". Nothing beside the device stops a run:
// a trace that cannot be written (a file size limit, a full disk) ends, said once, and the
// run goes on without it.
class CTraceFile {
  public:
    CTraceFile() = default;
    ~CTraceFile();
    CTraceFile(const CTraceFile&) = delete;
    CTraceFile& operator=(const CTraceFile&) = delete;

    // Opens (replaces) the file, or takes the error stream for "-"; false with errno set when
    // the file cannot be opened.
    bool Open(const std::string& path);
    // Called once, with errno's value, when a write or the closing fails; the trace has ended.
    void OnFailure(std::function<void(int error)> failed);
    bool IsOpen() const;
    // Any thread.
    void Write(MessageDirection direction, const std::uint8_t* bytes, std::size_t length);
    // Closes the file; false when a write to it failed.
    bool Close();

  private:
    // Under lock: gives the file up after a failure; returns the report to make, if any.
    std::function<void()> EndAfterFailure(int error);

    mutable std::mutex lock;
    std::FILE* file = nullptr;  // under lock
    bool owned = false;         // not the error stream
    bool failed = false;        // under lock
    std::function<void(int)> failure;  // under lock
    std::chrono::steady_clock::time_point start;
};

}  // namespace vkt3
