// The MIDI driver functions, forwarded to the current driver. Used off Windows, and by the
// Windows test build, which runs where there is no MIDI device; the Windows program itself
// links the system's WinMM instead of this file.
#include "platform/midi/driver.h"

#include <atomic>
#include <memory>
#include <string>

#include "platform/midi/engine.h"

#ifdef _WIN32
// WINAPI gives these functions the calling convention the Windows headers declare for the system's
// MIDI functions; elsewhere the macro is empty.
#define VKT3_DRIVER_CALL WINAPI
#else
#define VKT3_DRIVER_CALL
#endif

namespace vkt3 {

namespace {

// Atomic so that a driver swap and a driver call on other threads each see a whole pointer; null
// means the default driver.
std::atomic<CMidiDriver*> currentDriver{nullptr};

// A MIDI system without ports.
class CNoPorts final : public CMidiTransport {
  public:
    // No port in either direction, and PortName fails for any index, so every caps query and every
    // open reports MMSYSERR_BADDEVICEID.
    UINT PortCount(MidiDirection) override { return 0; }
    bool PortName(MidiDirection, UINT, std::string&) override { return false; }
    MMRESULT OpenOutput(UINT, CMidiOutputEvents&, std::unique_ptr<CMidiOutputPort>&) override {
        return MMSYSERR_BADDEVICEID;
    }
    MMRESULT OpenInput(UINT, CMidiInputEvents&, std::unique_ptr<CMidiInputPort>&) override {
        return MMSYSERR_BADDEVICEID;
    }
};

}  // namespace

// Stores the pointer without checking for open handles.
void SetMidiDriver(CMidiDriver* driver) {
    currentDriver.store(driver);
}

CMidiDriver& CurrentMidiDriver() {
    CMidiDriver* driver = currentDriver.load();
    // Each forwarding call looks the driver up anew, so SetMidiDriver takes effect on the next
    // call.
    return driver != nullptr ? *driver : DefaultMidiDriver();
}

CMidiDriver& DefaultMidiDriver() {
    // Never destroyed: a driver thread that ends late must still find it.
    static CMidiPortEngine* engine = new CMidiPortEngine(std::make_unique<CNoPorts>());
    return *engine;
}

}  // namespace vkt3

// Each midiOut and midiIn function passes its arguments and result code unchanged to the driver
// current at the moment of the call.
UINT VKT3_DRIVER_CALL midiOutGetNumDevs() {
    return vkt3::CurrentMidiDriver().OutGetNumDevs();
}

MMRESULT VKT3_DRIVER_CALL midiOutGetDevCapsA(UINT_PTR deviceId, MIDIOUTCAPSA* caps, UINT capsSize) {
    return vkt3::CurrentMidiDriver().OutGetDevCaps(deviceId, caps, capsSize);
}

MMRESULT VKT3_DRIVER_CALL midiOutOpen(HMIDIOUT* handle, UINT deviceId, DWORD_PTR callback,
                                      DWORD_PTR instance, DWORD flags) {
    return vkt3::CurrentMidiDriver().OutOpen(handle, deviceId, callback, instance, flags);
}

MMRESULT VKT3_DRIVER_CALL midiOutClose(HMIDIOUT handle) {
    return vkt3::CurrentMidiDriver().OutClose(handle);
}

MMRESULT VKT3_DRIVER_CALL midiOutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
    return vkt3::CurrentMidiDriver().OutPrepareHeader(handle, header, headerSize);
}

MMRESULT VKT3_DRIVER_CALL midiOutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header,
                                                 UINT headerSize) {
    return vkt3::CurrentMidiDriver().OutUnprepareHeader(handle, header, headerSize);
}

MMRESULT VKT3_DRIVER_CALL midiOutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
    return vkt3::CurrentMidiDriver().OutLongMsg(handle, header, headerSize);
}

MMRESULT VKT3_DRIVER_CALL midiOutReset(HMIDIOUT handle) {
    return vkt3::CurrentMidiDriver().OutReset(handle);
}

UINT VKT3_DRIVER_CALL midiInGetNumDevs() {
    return vkt3::CurrentMidiDriver().InGetNumDevs();
}

MMRESULT VKT3_DRIVER_CALL midiInGetDevCapsA(UINT_PTR deviceId, MIDIINCAPSA* caps, UINT capsSize) {
    return vkt3::CurrentMidiDriver().InGetDevCaps(deviceId, caps, capsSize);
}

MMRESULT VKT3_DRIVER_CALL midiInOpen(HMIDIIN* handle, UINT deviceId, DWORD_PTR callback,
                                     DWORD_PTR instance, DWORD flags) {
    return vkt3::CurrentMidiDriver().InOpen(handle, deviceId, callback, instance, flags);
}

MMRESULT VKT3_DRIVER_CALL midiInClose(HMIDIIN handle) {
    return vkt3::CurrentMidiDriver().InClose(handle);
}

MMRESULT VKT3_DRIVER_CALL midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
    return vkt3::CurrentMidiDriver().InPrepareHeader(handle, header, headerSize);
}

MMRESULT VKT3_DRIVER_CALL midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
    return vkt3::CurrentMidiDriver().InUnprepareHeader(handle, header, headerSize);
}

MMRESULT VKT3_DRIVER_CALL midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
    return vkt3::CurrentMidiDriver().InAddBuffer(handle, header, headerSize);
}

MMRESULT VKT3_DRIVER_CALL midiInStart(HMIDIIN handle) {
    return vkt3::CurrentMidiDriver().InStart(handle);
}

MMRESULT VKT3_DRIVER_CALL midiInStop(HMIDIIN handle) {
    return vkt3::CurrentMidiDriver().InStop(handle);
}

MMRESULT VKT3_DRIVER_CALL midiInReset(HMIDIIN handle) {
    return vkt3::CurrentMidiDriver().InReset(handle);
}
