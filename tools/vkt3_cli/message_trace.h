// --verbose and --trace: every SysEx message between the updater and the device as one line of
// hex, "-> " for what the updater sent and "<- " for what it took from its input queue.
// --verbose prints the lines on the error stream; --trace writes them to a file, each after the
// seconds since the run started.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "protocol/device_link.h"

namespace vkt3 {

std::string TraceLine(MessageDirection direction, const std::uint8_t* bytes, std::size_t length);

// Prints TraceLine to `out`; each line is written whole, whichever thread calls.
void PrintTraceLine(std::FILE* out, MessageDirection direction, const std::uint8_t* bytes,
                    std::size_t length);

// The --trace file: "   0.123456 -> F0 7E 00 06 01 F7".
class CTraceFile {
  public:
    CTraceFile() = default;
    ~CTraceFile();
    CTraceFile(const CTraceFile&) = delete;
    CTraceFile& operator=(const CTraceFile&) = delete;

    // Opens (replaces) the file; false with errno set when it cannot be.
    bool Open(const std::string& path);
    bool IsOpen() const { return file != nullptr; }
    void Write(MessageDirection direction, const std::uint8_t* bytes, std::size_t length);
    // Closes the file; false when a write to it failed.
    bool Close();

  private:
    std::FILE* file = nullptr;
    std::chrono::steady_clock::time_point start;
};

}  // namespace vkt3
