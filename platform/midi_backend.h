// What carries the MIDI driver functions where the system has no WinMM: one virtual operation
// per driver function, with the same arguments and result codes. The global midiOut*/midiIn*
// functions forward to the current backend; handles are the backend's own and mean nothing to
// another one, so the backend is only switched while no handle is open.
#pragma once

#include "platform/mmsystem_api.h"

class CMidiBackend {
  public:
    virtual ~CMidiBackend() = default;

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
};

// Makes `backend` carry the driver functions from now on; null restores the default, the
// in-process virtual bus. The backend is not owned and must outlive its use.
void SetMidiBackend(CMidiBackend* backend);
CMidiBackend& CurrentMidiBackend();
