// --in-port and --out-port: the ports the user names, for a device whose ports are named so
// that discovery cannot find it. The updater then sees the named port of each direction under
// the name its discovery looks for in this copy's slot, and every other port under a plain
// "MIDI port N" that it does not look for; what goes over the ports is unchanged.
#pragma once

#include <string>

#include "platform/midi/driver.h"

namespace vkt3 {

// The index of the port that `text` names in one direction: an index as "vkt3-cli ports"
// shows it, or a port's name. -1 when there is none; `error` then says so.
int FindPort(CMidiDriver& driver, bool input, const std::string& text, std::string& error);

// The driver functions of `inner`, with the ports `inputIndex` and `outputIndex` named for
// discovery.
class CChosenPortsDriver : public CMidiDriver {
  public:
    CChosenPortsDriver(CMidiDriver& inner, int inputIndex, int outputIndex)
        : inner(inner), inputIndex(inputIndex), outputIndex(outputIndex) {}

    UINT OutGetNumDevs() override { return inner.OutGetNumDevs(); }
    MMRESULT OutGetDevCaps(UINT_PTR deviceId, MIDIOUTCAPSA* caps, UINT capsSize) override;
    MMRESULT OutOpen(HMIDIOUT* handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance,
                     DWORD flags) override {
        return inner.OutOpen(handle, deviceId, callback, instance, flags);
    }
    MMRESULT OutClose(HMIDIOUT handle) override { return inner.OutClose(handle); }
    MMRESULT OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) override {
        return inner.OutPrepareHeader(handle, header, headerSize);
    }
    MMRESULT OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) override {
        return inner.OutUnprepareHeader(handle, header, headerSize);
    }
    MMRESULT OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) override {
        return inner.OutLongMsg(handle, header, headerSize);
    }
    MMRESULT OutReset(HMIDIOUT handle) override { return inner.OutReset(handle); }

    UINT InGetNumDevs() override { return inner.InGetNumDevs(); }
    MMRESULT InGetDevCaps(UINT_PTR deviceId, MIDIINCAPSA* caps, UINT capsSize) override;
    MMRESULT InOpen(HMIDIIN* handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance,
                    DWORD flags) override {
        return inner.InOpen(handle, deviceId, callback, instance, flags);
    }
    MMRESULT InClose(HMIDIIN handle) override { return inner.InClose(handle); }
    MMRESULT InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override {
        return inner.InPrepareHeader(handle, header, headerSize);
    }
    MMRESULT InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override {
        return inner.InUnprepareHeader(handle, header, headerSize);
    }
    MMRESULT InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override {
        return inner.InAddBuffer(handle, header, headerSize);
    }
    MMRESULT InStart(HMIDIIN handle) override { return inner.InStart(handle); }
    MMRESULT InStop(HMIDIIN handle) override { return inner.InStop(handle); }
    MMRESULT InReset(HMIDIIN handle) override { return inner.InReset(handle); }
    bool SystemPortName(bool input, UINT deviceId, std::string& name) override {
        return inner.SystemPortName(input, deviceId, name);
    }

  private:
    CMidiDriver& inner;
    const int inputIndex;
    const int outputIndex;
};

}  // namespace vkt3
