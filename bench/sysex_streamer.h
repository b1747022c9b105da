// A generic SysEx sender, for comparison with the updater: it puts the messages on the port one
// after the other with a fixed pause after each, and never waits for the device's replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "emulator/emulated_device.h"

namespace vkt3 {

struct StreamResult {
    bool sent = false;  // every message went out
    std::chrono::steady_clock::time_point firstSent{};
    std::vector<LogEntry> log;  // the device's
    bool imageWritten = false;  // image 143 lies in flash at the MAIN region afterwards
};

// Plugs a fresh device with `timing` into the virtual bus, prepares it with `setup` (each
// message is waited for until the device is done with it, untimed), then streams `messages`
// with `pauseMs` after each. Returns once the device has answered the last message.
StreamResult StreamToDevice(const TimingModel& timing,
                            const std::vector<std::vector<std::uint8_t>>& setup,
                            const std::vector<std::vector<std::uint8_t>>& messages, double pauseMs);

}  // namespace vkt3
