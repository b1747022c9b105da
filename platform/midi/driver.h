// What carries the MIDI driver functions where the system's own WinMM is not used: one
// virtual operation per driver function, with the same arguments and result codes. The global
// midiOut*/midiIn* functions forward to the current driver. Handles belong to the driver that
// made them and mean nothing to another one, so the driver is only switched while no handle
// is open.
//
// The one real implementation is the port engine (engine.h) over a transport; test drivers
// wrap it or stand in for it.
#pragma once

#include <string>

#include "platform/mmsystem_api.h"

namespace vkt3 {

class CMidiDriver {
  public:
    virtual ~CMidiDriver() = default;

    virtual UINT OutGetNumDevs() = 0;
    virtual MMRESULT OutGetDevCaps(UINT_PTR deviceId, MIDIOUTCAPSA* caps, UINT capsSize) = 0;
    virtual MMRESULT OutOpen(HMIDIOUT* handle, UINT deviceId, DWORD_PTR callback,
                             DWORD_PTR instance, DWORD flags) = 0;
    virtual MMRESULT OutClose(HMIDIOUT handle) = 0;
    virtual MMRESULT OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) = 0;
    virtual MMRESULT OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) = 0;
    virtual MMRESULT OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) = 0;
    virtual MMRESULT OutReset(HMIDIOUT handle) = 0;

    virtual UINT InGetNumDevs() = 0;
    virtual MMRESULT InGetDevCaps(UINT_PTR deviceId, MIDIINCAPSA* caps, UINT capsSize) = 0;
    virtual MMRESULT InOpen(HMIDIIN* handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance,
                            DWORD flags) = 0;
    virtual MMRESULT InClose(HMIDIIN handle) = 0;
    virtual MMRESULT InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) = 0;
    virtual MMRESULT InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) = 0;
    virtual MMRESULT InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) = 0;
    virtual MMRESULT InStart(HMIDIIN handle) = 0;
    virtual MMRESULT InStop(HMIDIIN handle) = 0;
    virtual MMRESULT InReset(HMIDIIN handle) = 0;

    // Beyond the driver functions: a port's name as the system itself gives it (the driver
    // functions report a name in the Windows driver's style). False when the driver has none.
    virtual bool SystemPortName(bool input, UINT deviceId, std::string& name) {
        static_cast<void>(input);
        static_cast<void>(deviceId);
        static_cast<void>(name);
        return false;
    }
};

// Makes `driver` carry the driver functions from now on; null restores the default. The
// driver is not owned and must outlive its use.
void SetMidiDriver(CMidiDriver* driver);
CMidiDriver& CurrentMidiDriver();
// The driver of a program that has opened no MIDI system: no port in either direction, so
// every open fails with MMSYSERR_BADDEVICEID, as WinMM on a machine without MIDI devices.
// Never destroyed.
CMidiDriver& DefaultMidiDriver();

}  // namespace vkt3
