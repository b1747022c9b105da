// --verbose: every SysEx message between the updater and the device as one line of hex,
// "-> " for what the updater sent and "<- " for what it took from its input queue.
#pragma once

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

}  // namespace vkt3
