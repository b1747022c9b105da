// A driver that hands every call unchanged to the test driver (the port engine over the virtual
// bus, with its fault hooks). A test derives from it, overrides only the calls whose timing or
// result it needs to control, and installs it with SetMidiDriver while no handle is open.
#pragma once

#include "platform/midi/driver.h"
#include "platform/midi/faults/faults.h"

namespace vkt3 {

class CDriverForwarder : public CMidiDriver {
  public:
    UINT OutGetNumDevs() override { return driver.OutGetNumDevs(); }
    MMRESULT OutGetDevCaps(UINT_PTR id, MIDIOUTCAPSA* caps, UINT size) override {
        return driver.OutGetDevCaps(id, caps, size);
    }
    MMRESULT OutOpen(HMIDIOUT* h, UINT id, DWORD_PTR cb, DWORD_PTR inst, DWORD flags) override {
        return driver.OutOpen(h, id, cb, inst, flags);
    }
    MMRESULT OutClose(HMIDIOUT h) override { return driver.OutClose(h); }
    MMRESULT OutPrepareHeader(HMIDIOUT h, MIDIHDR* hdr, UINT size) override {
        return driver.OutPrepareHeader(h, hdr, size);
    }
    MMRESULT OutUnprepareHeader(HMIDIOUT h, MIDIHDR* hdr, UINT size) override {
        return driver.OutUnprepareHeader(h, hdr, size);
    }
    MMRESULT OutLongMsg(HMIDIOUT h, MIDIHDR* hdr, UINT size) override {
        return driver.OutLongMsg(h, hdr, size);
    }
    MMRESULT OutReset(HMIDIOUT h) override { return driver.OutReset(h); }
    UINT InGetNumDevs() override { return driver.InGetNumDevs(); }
    MMRESULT InGetDevCaps(UINT_PTR id, MIDIINCAPSA* caps, UINT size) override {
        return driver.InGetDevCaps(id, caps, size);
    }
    MMRESULT InOpen(HMIDIIN* h, UINT id, DWORD_PTR cb, DWORD_PTR inst, DWORD flags) override {
        return driver.InOpen(h, id, cb, inst, flags);
    }
    MMRESULT InClose(HMIDIIN h) override { return driver.InClose(h); }
    MMRESULT InPrepareHeader(HMIDIIN h, MIDIHDR* hdr, UINT size) override {
        return driver.InPrepareHeader(h, hdr, size);
    }
    MMRESULT InUnprepareHeader(HMIDIIN h, MIDIHDR* hdr, UINT size) override {
        return driver.InUnprepareHeader(h, hdr, size);
    }
    MMRESULT InAddBuffer(HMIDIIN h, MIDIHDR* hdr, UINT size) override {
        return driver.InAddBuffer(h, hdr, size);
    }
    MMRESULT InStart(HMIDIIN h) override { return driver.InStart(h); }
    MMRESULT InStop(HMIDIIN h) override { return driver.InStop(h); }
    MMRESULT InReset(HMIDIIN h) override { return driver.InReset(h); }

  protected:
    CMidiDriver& driver = MidiFaults().Driver();
};

}  // namespace vkt3
