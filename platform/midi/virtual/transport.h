// The in-process MIDI bus: a transport that behaves like a USB MIDI link, and the place where
// virtual devices plug in. Tests, benchmarks, the demo and the command line's emulated device
// attach devices with named ports; the updater's ports open them through the ordinary driver
// functions once the port engine over this bus (VirtualBusDriver) is the current driver.
//
// "Input" ports are read by the host (device -> host), "output" ports are written by the host
// (host -> device). Port indices: every port of that direction, in the order the devices
// attached, then in each device's own port order. Indices shift when a device detaches, as
// when a device is unplugged; open ports keep their device.
//
// Threads: every open output port has a thread of its own that finishes the host's messages
// on the link's time and calls the device's receiver. Over a link that takes no time the
// receiver runs on the host's sending thread instead, before the send returns, unless other
// messages are still on their way; the port's messages reach the device one at a time and in
// order either way. Bytes for the host land on the caller's thread when the link takes no
// time, else on a thread of the input port's. So over an instant link a message and the
// device's answer cost the host no hand-over between threads of the bus. No bus lock is held
// while a receiver runs, so a device may call back into the bus (reply from inside its
// receiver, even unplug itself).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/midi/driver.h"
#include "platform/midi/transport.h"

namespace vkt3 {

// Speed of a device's link, the same both ways, in program time (scaled by the time scale).
// A message occupies the wire for length / bytesPerSecond (0 = no wire time) and reaches the
// other side latencyMs after it has left the wire. A message from the host is finished when it
// has left the wire.
struct MidiLinkTiming {
    double bytesPerSecond = 0.0;
    double latencyMs = 0.0;
};

// Gets each complete long message the host sent on one of the device's output ports. Runs on
// the bus thread of the host's open port, or over a link that takes no time on the host's
// sending thread; with several output ports open, calls may overlap.
using MidiDeviceReceiver =
    std::function<void(int outputPortIndexOnDevice, std::vector<std::uint8_t> message)>;

class CVirtualBus final : public CMidiTransport {
  public:
    CVirtualBus();
    ~CVirtualBus() override;
    CVirtualBus(const CVirtualBus&) = delete;
    CVirtualBus& operator=(const CVirtualBus&) = delete;

    // Plugs in a device; names are cut to 31 characters. Returns the device's id (> 0), which
    // stays unique for the life of the bus. A device that replies needs its own id: attach it
    // without a receiver, store the id, then SetDeviceReceiver.
    int AttachDevice(std::vector<std::string> inputPortNames,
                     std::vector<std::string> outputPortNames, MidiDeviceReceiver receiver = {},
                     MidiLinkTiming timing = {});
    // Unplugs a device. Open ports on it stay open but carry nothing more: messages the host
    // sent are finished and dropped, bytes on the way to the host are dropped, later sends
    // fail with MMSYSERR_NODRIVER. When it returns, the receiver runs on no other thread and
    // will not be called again. False for an unknown or already detached id.
    bool DetachDevice(int deviceId);
    bool SetDeviceReceiver(int deviceId, MidiDeviceReceiver receiver);
    bool SetLinkTiming(int deviceId, MidiLinkTiming timing);

    // The device sends `bytes` on its input port: they leave after delayMs (the device's own
    // processing time), cross the link and are delivered to the host's open port. Safe from
    // any thread, also from inside the receiver. True when a host has the port open.
    bool SendToHost(int deviceId, int inputPortIndexOnDevice, std::vector<std::uint8_t> bytes,
                    double delayMs = 0.0);

    // Empties the bus: withdraws every open port (the engine forgets its handles without
    // callbacks), detaches every device and waits for every bus thread to end. Not to be
    // called from a bus thread, nor while a host is in a driver call on another thread;
    // headers the engine still held are left untouched (their owners may be gone).
    void Clear();

    // CMidiTransport
    UINT PortCount(MidiDirection) override;
    bool PortName(MidiDirection, UINT index, std::string& name) override;
    MMRESULT OpenOutput(UINT index, CMidiOutputEvents&, std::unique_ptr<CMidiOutputPort>&) override;
    MMRESULT OpenInput(UINT index, CMidiInputEvents&, std::unique_ptr<CMidiInputPort>&) override;

  private:
    struct Device;
    struct OutLink;
    struct InLink;
    class COutputPort;
    class CInputPort;

    std::shared_ptr<Device> FindDevice(int deviceId) const;
    bool LocatePort(MidiDirection direction, UINT index, std::shared_ptr<Device>& device,
                    std::size_t& port) const;
    MMRESULT Send(OutLink& link, std::uint64_t token, const std::uint8_t* bytes, std::size_t length,
                  bool& done);
    void Cancel(OutLink& link);
    bool Connected(const InLink& link);
    void CloseOutput(const std::shared_ptr<OutLink>& link);
    void CloseInput(const std::shared_ptr<InLink>& link);
    void RunOutput(const std::shared_ptr<OutLink>& link);
    void RunInput(const std::shared_ptr<InLink>& link);
    void CallReceiver(const std::shared_ptr<Device>& device, std::size_t port,
                      std::vector<std::uint8_t> message, std::unique_lock<std::mutex>& held);
    void ThreadEnded();

    mutable std::mutex lock;
    std::condition_variable receiversChanged;
    std::condition_variable threadsChanged;
    std::vector<std::shared_ptr<Device>> devices;    // attached, in order of attachment
    std::vector<std::shared_ptr<OutLink>> outLinks;  // open
    std::vector<std::shared_ptr<InLink>> inLinks;
    int nextDeviceId = 1;
    std::uint64_t nextSequence = 0;
    int liveThreads = 0;
};

// The process-wide bus.
CVirtualBus& VirtualBus();
// The port engine over the process-wide bus: the driver of a program that talks to an
// emulated device inside itself (install it with SetMidiDriver); never destroyed.
CMidiDriver& VirtualBusDriver();

}  // namespace vkt3
