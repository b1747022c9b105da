/*
 * Streams SysEx messages to a newly built emulated device over the virtual bus at a fixed pace and
 * collects what the device made of them. StreamToDevice clears the shared bus, builds and plugs
 * the device, finds its output port by name and opens it. It then sends the setup messages,
 * waiting after each one until the device's log shows the reply and its delay has passed. Only
 * after that does it send the timed messages without waiting. Finally it waits for all replies,
 * reads the log and the flash state, and unplugs the device and clears the bus again.
 */
#include "bench/sysex_streamer.h"

#include <thread>

#include "emulator/bus_device.h"
#include "midi/midi_out.h"
#include "platform/midi/virtual/transport.h"
#include "resources/resource_ids.h"
#include "update/update_plan.h"

namespace vkt3 {
namespace {

using Clock = std::chrono::steady_clock;

// Linear search over the port names; -1 when no port carries that name.
int FindOutputPort(CMidiOut& port, const std::string& name) {
    const int count = static_cast<int>(port.GetDeviceCount());
    for (int index = 0; index < count; ++index) {
        char found[40];
        port.GetDeviceName(index, found);
        if (name == found) {
            return index;
        }
    }
    return -1;
}

// Wraps the message's own bytes in the header and hands them over as one long message; true only
// when the port returns 1.
bool Send(CMidiOut& port, const std::vector<std::uint8_t>& message) {
    MIDIHDR header{};
    header.lpData = reinterpret_cast<LPSTR>(const_cast<std::uint8_t*>(message.data()));
    header.dwBufferLength = static_cast<DWORD>(message.size());
    header.dwFlags = 0;
    return port.SendLongMessage(&header) == 1;
}

// Waits until the device's log holds `entries` entries, then until the last one's delay has
// passed (for a reply: until the device is done with its request). False after `timeout`.
bool WaitForDevice(const CEmulatedDevice& device, std::size_t entries, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    // Polls the log once a millisecond until it holds the wanted count or the deadline passes.
    while (device.Log().Size() < entries) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::vector<LogEntry> log = device.Log().Entries();
    const LogEntry& last = log.back();
    // Sleeps until the newest entry's time plus the delay the device attached to it.
    std::this_thread::sleep_until(last.at +
                                  std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double, std::milli>(last.delayMs)));
    return true;
}

}  // namespace

StreamResult StreamToDevice(const TimingModel& timing,
                            const std::vector<std::vector<std::uint8_t>>& setup,
                            const std::vector<std::vector<std::uint8_t>>& messages,
                            double pauseMs) {
    StreamResult result;
    VirtualBus().Clear();
    DeviceOptions options;
    options.timing = timing;
    // MAIN starts unlike the image, so that only a complete stream leaves the image there.
    options.components[kMainComponent].tag = std::string(kOlderMainTag);
    CEmulatedDevice device(options);
    CBusDevice plugged(device);
    CMidiOut port;
    const int index = FindOutputPort(port, DeviceOutputPortNames(1)[CBusDevice::kDevicePort]);
    // On failure the result keeps sent and imageWritten false.
    if (index < 0 || port.Open(index) != 1) {
        return result;
    }
    // Each setup request and its one reply: two log entries.
    std::size_t expected = 0;
    for (const std::vector<std::uint8_t>& message : setup) {
        // The count is cumulative: after the third setup message the device must have logged 6
        // entries.
        expected += 2;
        if (!Send(port, message) || !WaitForDevice(device, expected, std::chrono::seconds(60))) {
            return result;
        }
    }

    const auto pause = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(pauseMs));
    result.sent = true;
    result.firstSent = Clock::now();
    for (const std::vector<std::uint8_t>& message : messages) {
        // Send runs before the &&, so every message still goes out on schedule after a failure,
        // while sent stays false from then on.
        result.sent = Send(port, message) && result.sent;
        std::this_thread::sleep_for(pause);
    }
    // Each streamed message adds a request and a reply: with 3 setup and 512 streamed messages, 6
    // + 1024 = 1030 entries.
    expected += 2 * messages.size();
    if (!WaitForDevice(device, expected, std::chrono::seconds(60))) {
        result.sent = false;
    }
    port.Close();
    // Log and flash are read while the device is still plugged.
    result.log = device.Log().Entries();
    result.imageWritten = device.HoldsImage(kMainImageId, UpdatePlan[1].regionAddress);
    // Unplugging and clearing leave the bus empty for the next device.
    plugged.Unplug();
    VirtualBus().Clear();
    return result;
}

}  // namespace vkt3
