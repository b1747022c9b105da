// An emulated device plugged into the in-process virtual MIDI bus, the way a two-port USB MIDI
// device shows on Windows: port 1 carries the device's name, port 2 is named
// "MIDIIN2 (...)" / "MIDIOUT2 (...)". The device talks on port 2 only.
//
// Replies leave in the order the device made them: a reply held back (a slow erase, an
// injected delay) holds back the ones behind it, as on a real device that works through its
// requests one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/emulated_device.h"
#include "platform/midi/virtual/transport.h"

namespace vkt3 {

// Port names of the device in instance slot `slot` (1 to 20), so that the updater's copy in
// the same slot finds it and no other copy does.
std::vector<std::string> DeviceInputPortNames(int slot);
std::vector<std::string> DeviceOutputPortNames(int slot);

class CBusDevice {
  public:
    // The port the device listens and answers on.
    static constexpr int kDevicePort = 1;

    explicit CBusDevice(CEmulatedDevice& device, int slot = 1, CVirtualBus& bus = VirtualBus());
    ~CBusDevice();  // unplugs the device; no receiver call runs afterwards
    CBusDevice(const CBusDevice&) = delete;
    CBusDevice& operator=(const CBusDevice&) = delete;

    // Sends a request of the device's own (identity request, commands 0x01, 0x04, 0x05).
    void SendRequest(std::vector<std::uint8_t> message);
    // Unplugs the device early (as a user pulling the cable).
    void Unplug();
    int DeviceId() const { return deviceId; }

  private:
    CEmulatedDevice& device;
    CVirtualBus& bus;
    int deviceId;
    std::mutex orderLock;
    std::chrono::steady_clock::time_point lastLeave;

    void OnMessage(int port, std::vector<std::uint8_t> message);
    void Send(std::vector<std::uint8_t> bytes, double delayMs);
};

}  // namespace vkt3
