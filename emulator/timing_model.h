// How long things take on the emulated device and on its link, in program time (ms).
//
// The device itself adds its erase and program times to the delay of its replies. The link
// figures (bytes per second, latency per message) are for whoever carries the bytes between
// host and device; the device only reports them.
//
// PROFILE text, as the command line takes it: "off" (everything instant), "usb" (75000 bytes
// per second, 1 ms per message, 30 ms per 4096-byte sector erased, 6 ms per 2048 bytes
// programmed), or comma-separated key=value pairs bps=, latency=, erase=, program=, optionally
// after "usb" or "off" to change single figures: "usb,erase=50".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vkt3 {

struct TimingModel {
    double bytesPerSecond = 0;     // link speed; 0: no wire time
    double latencyMs = 0;          // per message, each way
    double eraseMsPerSector = 0;   // per 4096 bytes erased
    double programMsPerBlock = 0;  // per 2048 bytes programmed

    bool Off() const;
    // Time a message of this many bytes spends on the wire, latency excluded.
    double WireMs(std::size_t bytes) const;
    double EraseMs(std::int64_t bytes) const;
    double ProgramMs(std::int64_t bytes) const;
    bool operator==(const TimingModel&) const = default;
};

inline constexpr TimingModel kUsbTiming{75000, 1, 30, 6};

// Reads a PROFILE into model. 0 on success; -1 with a one-line reason in error, and model
// unchanged, on any mistake.
int ParseTimingProfile(std::string_view text, TimingModel& model, std::string& error);

// One paragraph for --help: what a PROFILE is, with an example.
std::string TimingProfileHelp();

}  // namespace vkt3
