// A driver backend that hands every call to the virtual bus unchanged. A test derives from it and
// overrides only the calls whose timing or result it needs to control, then installs it with
// SetMidiBackend while no handle is open.
#pragma once

#include "platform/midi_backend.h"
#include "platform/virtual_bus.h"

// Each method passes its arguments to the bus call of the same name and returns that result
// untouched, so a derived backend that overrides one call keeps the bus's behaviour for all the
// others.
class CBusForwarder : public CMidiBackend {
  public:
    UINT OutGetNumDevs() override { return bus.OutGetNumDevs(); }
    // An override can call this base version and then delay its return or change its code, so the
    // bus still records the call while the test controls what the caller sees.
    MMRESULT OutGetDevCaps(UINT_PTR id, MIDIOUTCAPSA* caps, UINT size) override {
        return bus.OutGetDevCaps(id, caps, size);
    }
    MMRESULT OutOpen(HMIDIOUT* h, UINT id, DWORD_PTR cb, DWORD_PTR inst, DWORD flags) override {
        return bus.OutOpen(h, id, cb, inst, flags);
    }
    MMRESULT OutClose(HMIDIOUT h) override { return bus.OutClose(h); }
    MMRESULT OutPrepareHeader(HMIDIOUT h, MIDIHDR* hdr, UINT size) override {
        return bus.OutPrepareHeader(h, hdr, size);
    }
    MMRESULT OutUnprepareHeader(HMIDIOUT h, MIDIHDR* hdr, UINT size) override {
        return bus.OutUnprepareHeader(h, hdr, size);
    }
    MMRESULT OutLongMsg(HMIDIOUT h, MIDIHDR* hdr, UINT size) override {
        return bus.OutLongMsg(h, hdr, size);
    }
    MMRESULT OutReset(HMIDIOUT h) override { return bus.OutReset(h); }
    UINT InGetNumDevs() override { return bus.InGetNumDevs(); }
    MMRESULT InGetDevCaps(UINT_PTR id, MIDIINCAPSA* caps, UINT size) override {
        return bus.InGetDevCaps(id, caps, size);
    }
    // The callback and instance values go to the bus as given; a derived InOpen that wraps them
    // must pass on values the bus can call back with.
    MMRESULT InOpen(HMIDIIN* h, UINT id, DWORD_PTR cb, DWORD_PTR inst, DWORD flags) override {
        return bus.InOpen(h, id, cb, inst, flags);
    }
    MMRESULT InClose(HMIDIIN h) override { return bus.InClose(h); }
    MMRESULT InPrepareHeader(HMIDIIN h, MIDIHDR* hdr, UINT size) override {
        return bus.InPrepareHeader(h, hdr, size);
    }
    MMRESULT InUnprepareHeader(HMIDIIN h, MIDIHDR* hdr, UINT size) override {
        return bus.InUnprepareHeader(h, hdr, size);
    }
    MMRESULT InAddBuffer(HMIDIIN h, MIDIHDR* hdr, UINT size) override {
        return bus.InAddBuffer(h, hdr, size);
    }
    MMRESULT InStart(HMIDIIN h) override { return bus.InStart(h); }
    MMRESULT InStop(HMIDIIN h) override { return bus.InStop(h); }
    MMRESULT InReset(HMIDIIN h) override { return bus.InReset(h); }

  protected:
    // Bound once, when the forwarder is built, to the bus VirtualBus() returns, and kept protected
    // so an override can reach the bus directly. Being a reference, it also leaves the class
    // without an implicit copy assignment.
    CVirtualBus& bus = VirtualBus();
};
