/*
 * Connects a CEmulatedDevice to the virtual bus. The constructor attaches it under port names that
 * depend on the slot, passes the link timing, and routes each message on kDevicePort through the
 * device's Receive. Every reply and every device request goes through Send. Send keeps them in
 * order by never letting a message leave before the one sent before it, then divides the remaining
 * wait by TimeScale() for the bus.
 */
#include "emulator/bus_device.h"

#include "platform/time_scale.h"

namespace vkt3 {
namespace {

constexpr const char* kDeviceName = "KAVO VKT-3";

std::string SlotSuffix(int slot) {
    // Slot 1 and below get no suffix; slot 3 gives " (3)".
    return slot <= 1 ? "" : " (" + std::to_string(slot) + ")";
}

}  // namespace

std::vector<std::string> DeviceInputPortNames(int slot) {
    const std::string suffix = SlotSuffix(slot);
    // For slot 3 the second name is "MIDIIN2 (3) (KAVO VKT-3 (3))".
    return {kDeviceName + suffix, "MIDIIN2" + suffix + " (" + kDeviceName + suffix + ")"};
}

std::vector<std::string> DeviceOutputPortNames(int slot) {
    const std::string suffix = SlotSuffix(slot);
    return {kDeviceName + suffix, "MIDIOUT2" + suffix + " (" + kDeviceName + suffix + ")"};
}

CBusDevice::CBusDevice(CEmulatedDevice& device, int slot, CVirtualBus& bus)
    : device(device), bus(bus), deviceId(0), lastLeave(std::chrono::steady_clock::now()) {
    const TimingModel timing = device.Timing();
    deviceId = bus.AttachDevice(DeviceInputPortNames(slot), DeviceOutputPortNames(slot), {},
                                MidiLinkTiming{timing.bytesPerSecond, timing.latencyMs});
    // The receiver captures this, so the destructor detaches the device before the object goes
    // away.
    bus.SetDeviceReceiver(deviceId, [this](int port, std::vector<std::uint8_t> message) {
        OnMessage(port, std::move(message));
    });
}

CBusDevice::~CBusDevice() {
    Unplug();
}

void CBusDevice::Unplug() {
    bus.DetachDevice(deviceId);
}

// Messages on other ports are ignored, and each reply goes out with the delay the device gave it.
void CBusDevice::OnMessage(int port, std::vector<std::uint8_t> message) {
    if (port != kDevicePort) {
        return;
    }
    for (DeviceReply& reply : device.Receive(message)) {
        Send(std::move(reply.bytes), reply.delayMs);
    }
}

void CBusDevice::SendRequest(std::vector<std::uint8_t> message) {
    Send(std::move(message), 0);
}

void CBusDevice::Send(std::vector<std::uint8_t> bytes, double delayMs) {
    std::lock_guard<std::mutex> guard(orderLock);
    const auto now = std::chrono::steady_clock::now();
    // If an earlier message is due later than this one, this one waits for it. For example, a
    // reply due in 500 ms and then one due in 0 ms both leave at the 500 ms mark.
    auto leave = now + ScaledMilliseconds(delayMs);
    if (leave < lastLeave) {
        leave = lastLeave;
    }
    lastLeave = leave;
    const double scale = TimeScale();
    // The wait is measured on the steady clock, then divided by the time scale (1 when it is not
    // positive) for the bus.
    const double programMs =
        std::chrono::duration<double, std::milli>(leave - now).count() / (scale > 0 ? scale : 1);
    bus.SendToHost(deviceId, kDevicePort, std::move(bytes), programMs);
}

}  // namespace vkt3
