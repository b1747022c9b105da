// A driver that hands every call on to another driver. The drivers that wrap another one
// derive from it and override only what they change: the command line's chosen ports rename
// two ports, the fault driver counts and fails calls, and tests hold calls up or watch them.
#pragma once

#include <string>

#include "platform/midi/driver.h"

namespace vkt3 {

// The driver functions, for a wrapper that treats them alike.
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

class CForwardingDriver : public CMidiDriver {
  public:
    // `inner` is not owned and must outlive this driver.
    explicit CForwardingDriver(CMidiDriver& inner) : inner(inner) {}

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

    bool SystemPortName(bool input, UINT deviceId, std::string& name) override;

  protected:
    // Runs before each driver function is handed on. Any result but MMSYSERR_NOERROR is
    // returned in the call's place and the call goes no further; the two device counts cannot
    // fail, so for them the result is ignored.
    virtual MMRESULT BeforeCall(MidiCall call);

    CMidiDriver& inner;

  private:
    template <class Forward>
    MMRESULT Pass(MidiCall call, Forward forward) {
        const MMRESULT refused = BeforeCall(call);
        return refused != MMSYSERR_NOERROR ? refused : forward();
    }
};

}  // namespace vkt3
