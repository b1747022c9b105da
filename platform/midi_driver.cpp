// The MIDI driver functions of the updater. Off Windows they forward to the current backend;
// the header-flag accessors are needed on every system.
#include <atomic>

#include "platform/midi_backend.h"
#include "platform/mmsystem_api.h"
#include "platform/virtual_bus.h"

// Reads dwFlags atomically, so a thread polling a header sees the store made by the thread that
// finished it.
DWORD MidiHeaderFlags(const MIDIHDR* header) {
    // atomic_ref needs a non-const object; a load does not write through it.
    return std::atomic_ref<DWORD>(const_cast<MIDIHDR*>(header)->dwFlags).load();
}

// The matching atomic store; pairs with MidiHeaderFlags on the other thread.
void SetMidiHeaderFlags(MIDIHDR* header, DWORD flags) {
    std::atomic_ref<DWORD>(header->dwFlags).store(flags);
}

namespace {

// Null means no backend installed; atomic, so a switch on one thread is seen by a driver call on
// another without a lock.
std::atomic<CMidiBackend*> currentBackend{nullptr};

}  // namespace

// Does not wait for calls already running on the previous backend; the caller keeps that backend
// alive and switches only with no handle open.
void SetMidiBackend(CMidiBackend* backend) {
    currentBackend.store(backend);
}

// Each driver call looks the backend up anew, falling back to the process-wide bus while none is
// set.
CMidiBackend& CurrentMidiBackend() {
    CMidiBackend* backend = currentBackend.load();
    return backend != nullptr ? *backend : VirtualBus();
}

#ifndef _WIN32

// Each wrapper below passes its arguments and result through unchanged, so the result codes are
// the backend's own.
UINT midiOutGetNumDevs() {
    return CurrentMidiBackend().OutGetNumDevs();
}

MMRESULT midiOutGetDevCapsA(UINT_PTR deviceId, MIDIOUTCAPSA* caps, UINT capsSize) {
    return CurrentMidiBackend().OutGetDevCaps(deviceId, caps, capsSize);
}

MMRESULT midiOutOpen(HMIDIOUT* handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance,
                     DWORD flags) {
    return CurrentMidiBackend().OutOpen(handle, deviceId, callback, instance, flags);
}

// Routed by the backend current at call time, not the one that opened the handle, which is why the
// backend must not change while a handle is open.
MMRESULT midiOutClose(HMIDIOUT handle) {
    return CurrentMidiBackend().OutClose(handle);
}

MMRESULT midiOutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
    return CurrentMidiBackend().OutPrepareHeader(handle, header, headerSize);
}

MMRESULT midiOutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
    return CurrentMidiBackend().OutUnprepareHeader(handle, header, headerSize);
}

MMRESULT midiOutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
    return CurrentMidiBackend().OutLongMsg(handle, header, headerSize);
}

MMRESULT midiOutReset(HMIDIOUT handle) {
    return CurrentMidiBackend().OutReset(handle);
}

UINT midiInGetNumDevs() {
    return CurrentMidiBackend().InGetNumDevs();
}

MMRESULT midiInGetDevCapsA(UINT_PTR deviceId, MIDIINCAPSA* caps, UINT capsSize) {
    return CurrentMidiBackend().InGetDevCaps(deviceId, caps, capsSize);
}

MMRESULT midiInOpen(HMIDIIN* handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance,
                    DWORD flags) {
    return CurrentMidiBackend().InOpen(handle, deviceId, callback, instance, flags);
}

MMRESULT midiInClose(HMIDIIN handle) {
    return CurrentMidiBackend().InClose(handle);
}

MMRESULT midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
    return CurrentMidiBackend().InPrepareHeader(handle, header, headerSize);
}

MMRESULT midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
    return CurrentMidiBackend().InUnprepareHeader(handle, header, headerSize);
}

MMRESULT midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
    return CurrentMidiBackend().InAddBuffer(handle, header, headerSize);
}

MMRESULT midiInStart(HMIDIIN handle) {
    return CurrentMidiBackend().InStart(handle);
}

MMRESULT midiInStop(HMIDIIN handle) {
    return CurrentMidiBackend().InStop(handle);
}

MMRESULT midiInReset(HMIDIIN handle) {
    return CurrentMidiBackend().InReset(handle);
}

#endif
