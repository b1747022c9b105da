// The in-process MIDI bus: a driver backend that behaves like WinMM over a USB MIDI driver, and
// the place where virtual devices plug in. Tests, benchmarks and the demo attach devices with
// named ports; the updater's ports open them through the ordinary driver functions.
//
// "Input" ports are read by the host (device -> host), "output" ports are written by the host
// (host -> device). Device indices as the driver functions see them: every present port of that
// direction, in the order the devices attached, then in each device's own port order. Indices
// shift when a device detaches, as when a device is unplugged; open handles keep their port.
//
// Threads: every open handle has a driver thread of its own. It marks output headers done,
// calls the device's receiver, fills input buffers and runs the host's input callback. No bus
// lock is held while a receiver or a host callback runs, so both may call back into the bus
// (a device may reply from inside its receiver; the host re-adds buffers from its callback).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/midi_backend.h"
#include "platform/mmsystem_api.h"

// The driver functions, for counting calls and making them fail.
enum class MidiCall {
    OutGetNumDevs,
    OutGetDevCaps,
    OutOpen,
    OutClose,
    OutPrepareHeader,
    OutUnprepareHeader,
    OutLongMsg,
    OutReset,
    InGetNumDevs,
    InGetDevCaps,
    InOpen,
    InClose,
    InPrepareHeader,
    InUnprepareHeader,
    InAddBuffer,
    InStart,
    InStop,
    InReset,
};
constexpr int kMidiCallKinds = static_cast<int>(MidiCall::InReset) + 1;

// Speed of a device's link, the same both ways, in program time (scaled by the time scale).
// A message occupies the wire for length / bytesPerSecond (0 = no wire time) and reaches the
// other side latencyMs after it has left the wire.
struct MidiLinkTiming {
    double bytesPerSecond = 0.0;
    double latencyMs = 0.0;
};

// Gets each complete long message the host sent on one of the device's output ports. Runs on
// the driver thread of the host's handle; with several output ports open, calls may overlap.
using MidiDeviceReceiver =
    std::function<void(int outputPortIndexOnDevice, std::vector<std::uint8_t> message)>;

class CVirtualBus final : public CMidiBackend {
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
    // Unplugs a device. Open handles on its ports stay valid but carry nothing more: pending
    // sends are marked done and dropped, bytes on the way to the host are dropped, later sends
    // fail with MMSYSERR_NODRIVER. When it returns, the receiver runs on no other thread and
    // will not be called again. False for an unknown or already detached id.
    bool DetachDevice(int deviceId);
    bool SetDeviceReceiver(int deviceId, MidiDeviceReceiver receiver);
    bool SetLinkTiming(int deviceId, MidiLinkTiming timing);

    // The device sends `bytes` on its input port: they leave after delayMs (the device's own
    // processing time), cross the link and are handed to the host's buffers by the handle's
    // driver thread. Safe from any thread, also from inside the receiver. True when a host
    // handle is open on the port; bytes arriving while it is not started are dropped there.
    bool SendToHost(int deviceId, int inputPortIndexOnDevice, std::vector<std::uint8_t> bytes,
                    double delayMs = 0.0);

    // Test hooks. The next `count` calls of `call` return `result` and do nothing else (the two
    // device counts cannot fail; their calls are only counted).
    void FailNextCalls(MidiCall call, int count, MMRESULT result);
    // Output headers sent from now on are never marked done (until reset or detach), and the
    // message never reaches the device.
    void SetOutputNeverCompletes(bool neverCompletes);
    // Program milliseconds added before an output header is marked done.
    void SetExtraCompletionDelayMs(double delayMs);
    // Calls of a driver function since the last ResetForTest, failed ones included.
    int CallCount(MidiCall call) const;
    // Closes every handle without callbacks, detaches every device, clears hooks and counts and
    // waits for every driver thread to end. Not to be called from a driver thread; headers still
    // held are left untouched (their owners may be gone).
    void ResetForTest();

    UINT OutGetNumDevs() override;
    MMRESULT OutGetDevCaps(UINT_PTR deviceId, MIDIOUTCAPSA* caps, UINT capsSize) override;
    MMRESULT OutOpen(HMIDIOUT* handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance,
                     DWORD flags) override;
    MMRESULT OutClose(HMIDIOUT handle) override;
    MMRESULT OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT OutReset(HMIDIOUT handle) override;

    UINT InGetNumDevs() override;
    MMRESULT InGetDevCaps(UINT_PTR deviceId, MIDIINCAPSA* caps, UINT capsSize) override;
    MMRESULT InOpen(HMIDIIN* handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance,
                    DWORD flags) override;
    MMRESULT InClose(HMIDIIN handle) override;
    MMRESULT InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT InStart(HMIDIIN handle) override;
    MMRESULT InStop(HMIDIIN handle) override;
    MMRESULT InReset(HMIDIIN handle) override;

  private:
    struct Device;
    struct OutPort;
    struct InPort;
    struct FailureHook {
        int remaining = 0;
        MMRESULT result = MMSYSERR_NOERROR;
    };

    MMRESULT EnterCall(MidiCall call);
    std::shared_ptr<Device> FindDevice(int deviceId) const;
    bool LocatePort(bool input, UINT_PTR deviceId, std::shared_ptr<Device>& device,
                    int& port) const;
    std::shared_ptr<OutPort> FindOut(HMIDIOUT handle) const;
    std::shared_ptr<InPort> FindIn(HMIDIIN handle) const;

    void RunOutput(const std::shared_ptr<OutPort>& out);
    void CallReceiver(const std::shared_ptr<Device>& device, int port,
                      std::vector<std::uint8_t> message, std::unique_lock<std::mutex>& lock);
    void RunInput(const std::shared_ptr<InPort>& in);
    void AdvanceInput(InPort& in);
    void DeliverEvents(InPort& in, std::unique_lock<std::mutex>& lock);
    // Ports of one direction on every attached device; the caller holds the bus lock.
    UINT PortCount(bool input) const;
    void ThreadEnded();
    void CloseEverything(std::unique_lock<std::mutex>& lock,
                         std::vector<MidiDeviceReceiver>& receivers);

    mutable std::mutex mutex_;
    std::condition_variable receiversChanged_;
    std::condition_variable threadsChanged_;
    std::vector<std::shared_ptr<Device>> devices_;  // attached, in order of attachment
    std::map<std::uintptr_t, std::shared_ptr<OutPort>> outHandles_;
    std::map<std::uintptr_t, std::shared_ptr<InPort>> inHandles_;
    int nextDeviceId_ = 1;
    std::uintptr_t nextHandle_ = 0x1000;
    std::uint64_t nextSequence_ = 0;
    int liveThreads_ = 0;
    std::array<FailureHook, kMidiCallKinds> hooks_{};
    std::array<int, kMidiCallKinds> counts_{};
    bool outputNeverCompletes_ = false;
    double extraCompletionDelayMs_ = 0.0;
};

// The process-wide bus, the default backend of the driver functions.
CVirtualBus& VirtualBus();
