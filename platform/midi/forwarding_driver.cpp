/*
 * Forwards each driver function to inner. Calls that return MMRESULT go through Pass, so
 * BeforeCall can refuse them by returning its own result in their place. The two device counts
 * call BeforeCall only for its side effects and always forward, since a UINT count has no error
 * code to put in its place. SystemPortName skips the hook entirely.
 */
#include "platform/midi/forwarding_driver.h"

namespace vkt3 {

// The default hook never refuses, so a bare CForwardingDriver behaves like inner itself.
MMRESULT CForwardingDriver::BeforeCall(MidiCall call) {
    static_cast<void>(call);
    return MMSYSERR_NOERROR;
}

UINT CForwardingDriver::OutGetNumDevs() {
    // The hook's result is discarded; a wrapper still sees the call but cannot refuse it.
    BeforeCall(MidiCall::OutGetNumDevs);
    return inner.OutGetNumDevs();
}

MMRESULT CForwardingDriver::OutGetDevCaps(UINT_PTR id, MIDIOUTCAPSA* caps, UINT size) {
    // The lambda captures by reference; Pass calls it at most once, and only when BeforeCall
    // returns MMSYSERR_NOERROR.
    return Pass(MidiCall::OutGetDevCaps, [&] { return inner.OutGetDevCaps(id, caps, size); });
}

MMRESULT CForwardingDriver::OutOpen(HMIDIOUT* handle, UINT id, DWORD_PTR callback,
                                    DWORD_PTR instance, DWORD flags) {
    // A refused open returns before inner runs, so *handle is not written at this layer.
    return Pass(MidiCall::OutOpen,
                [&] { return inner.OutOpen(handle, id, callback, instance, flags); });
}

MMRESULT CForwardingDriver::OutClose(HMIDIOUT handle) {
    return Pass(MidiCall::OutClose, [&] { return inner.OutClose(handle); });
}

MMRESULT CForwardingDriver::OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) {
    return Pass(MidiCall::OutPrepareHeader,
                [&] { return inner.OutPrepareHeader(handle, header, size); });
}

MMRESULT CForwardingDriver::OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT size) {
    return Pass(MidiCall::OutUnprepareHeader,
                [&] { return inner.OutUnprepareHeader(handle, header, size); });
}

MMRESULT CForwardingDriver::OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT size) {
    return Pass(MidiCall::OutLongMsg, [&] { return inner.OutLongMsg(handle, header, size); });
}

MMRESULT CForwardingDriver::OutReset(HMIDIOUT handle) {
    return Pass(MidiCall::OutReset, [&] { return inner.OutReset(handle); });
}

UINT CForwardingDriver::InGetNumDevs() {
    // As with OutGetNumDevs, the hook sees the call but its result is ignored.
    BeforeCall(MidiCall::InGetNumDevs);
    return inner.InGetNumDevs();
}

MMRESULT CForwardingDriver::InGetDevCaps(UINT_PTR id, MIDIINCAPSA* caps, UINT size) {
    return Pass(MidiCall::InGetDevCaps, [&] { return inner.InGetDevCaps(id, caps, size); });
}

MMRESULT CForwardingDriver::InOpen(HMIDIIN* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance,
                                   DWORD flags) {
    return Pass(MidiCall::InOpen,
                [&] { return inner.InOpen(handle, id, callback, instance, flags); });
}

MMRESULT CForwardingDriver::InClose(HMIDIIN handle) {
    return Pass(MidiCall::InClose, [&] { return inner.InClose(handle); });
}

MMRESULT CForwardingDriver::InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) {
    return Pass(MidiCall::InPrepareHeader,
                [&] { return inner.InPrepareHeader(handle, header, size); });
}

MMRESULT CForwardingDriver::InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT size) {
    return Pass(MidiCall::InUnprepareHeader,
                [&] { return inner.InUnprepareHeader(handle, header, size); });
}

MMRESULT CForwardingDriver::InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT size) {
    return Pass(MidiCall::InAddBuffer, [&] { return inner.InAddBuffer(handle, header, size); });
}

MMRESULT CForwardingDriver::InStart(HMIDIIN handle) {
    return Pass(MidiCall::InStart, [&] { return inner.InStart(handle); });
}

MMRESULT CForwardingDriver::InStop(HMIDIIN handle) {
    return Pass(MidiCall::InStop, [&] { return inner.InStop(handle); });
}

MMRESULT CForwardingDriver::InReset(HMIDIIN handle) {
    return Pass(MidiCall::InReset, [&] { return inner.InReset(handle); });
}

// No MidiCall kind exists for this function, so wrappers can neither count nor fail it.
bool CForwardingDriver::SystemPortName(bool input, UINT deviceId, std::string& name) {
    return inner.SystemPortName(input, deviceId, name);
}

}  // namespace vkt3
