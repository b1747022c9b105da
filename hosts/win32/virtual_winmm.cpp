// The WinMM MIDI functions of a test build, carried by the platform's current MIDI backend (the
// in-process virtual bus) instead of the system's winmm.dll. Linked only into programs that
// must run where there is no MIDI device.
#include "platform/midi_backend.h"
#include "platform/mmsystem_api.h"

// CurrentMidiBackend() is looked up anew on every call, so each call goes to whichever backend is
// current at that moment, and its result is returned unchanged.
UINT WINAPI midiOutGetNumDevs() {
    return CurrentMidiBackend().OutGetNumDevs();
}

MMRESULT WINAPI midiOutGetDevCapsA(UINT_PTR deviceId, LPMIDIOUTCAPSA caps, UINT capsSize) {
    return CurrentMidiBackend().OutGetDevCaps(deviceId, caps, capsSize);
}

// The callback, instance and flags are handed on as given; how and on which thread they are used
// is up to the backend.
MMRESULT WINAPI midiOutOpen(LPHMIDIOUT handle, UINT deviceId, DWORD_PTR callback,
                            DWORD_PTR instance, DWORD flags) {
    return CurrentMidiBackend().OutOpen(handle, deviceId, callback, instance, flags);
}

MMRESULT WINAPI midiOutClose(HMIDIOUT handle) {
    return CurrentMidiBackend().OutClose(handle);
}

// Header sizes are not checked here; each header call passes the caller's pointer and size
// straight to the backend.
MMRESULT WINAPI midiOutPrepareHeader(HMIDIOUT handle, LPMIDIHDR header, UINT headerSize) {
    return CurrentMidiBackend().OutPrepareHeader(handle, header, headerSize);
}

MMRESULT WINAPI midiOutUnprepareHeader(HMIDIOUT handle, LPMIDIHDR header, UINT headerSize) {
    return CurrentMidiBackend().OutUnprepareHeader(handle, header, headerSize);
}

MMRESULT WINAPI midiOutLongMsg(HMIDIOUT handle, LPMIDIHDR header, UINT headerSize) {
    return CurrentMidiBackend().OutLongMsg(handle, header, headerSize);
}

MMRESULT WINAPI midiOutReset(HMIDIOUT handle) {
    return CurrentMidiBackend().OutReset(handle);
}

// The input side mirrors the output side: every midiIn function is a one-line forward with the
// same arguments in the same order.
UINT WINAPI midiInGetNumDevs() {
    return CurrentMidiBackend().InGetNumDevs();
}

MMRESULT WINAPI midiInGetDevCapsA(UINT_PTR deviceId, LPMIDIINCAPSA caps, UINT capsSize) {
    return CurrentMidiBackend().InGetDevCaps(deviceId, caps, capsSize);
}

MMRESULT WINAPI midiInOpen(LPHMIDIIN handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance,
                           DWORD flags) {
    return CurrentMidiBackend().InOpen(handle, deviceId, callback, instance, flags);
}

MMRESULT WINAPI midiInClose(HMIDIIN handle) {
    return CurrentMidiBackend().InClose(handle);
}

MMRESULT WINAPI midiInPrepareHeader(HMIDIIN handle, LPMIDIHDR header, UINT headerSize) {
    return CurrentMidiBackend().InPrepareHeader(handle, header, headerSize);
}

MMRESULT WINAPI midiInUnprepareHeader(HMIDIIN handle, LPMIDIHDR header, UINT headerSize) {
    return CurrentMidiBackend().InUnprepareHeader(handle, header, headerSize);
}

MMRESULT WINAPI midiInAddBuffer(HMIDIIN handle, LPMIDIHDR header, UINT headerSize) {
    return CurrentMidiBackend().InAddBuffer(handle, header, headerSize);
}

MMRESULT WINAPI midiInStart(HMIDIIN handle) {
    return CurrentMidiBackend().InStart(handle);
}

MMRESULT WINAPI midiInStop(HMIDIIN handle) {
    return CurrentMidiBackend().InStop(handle);
}

MMRESULT WINAPI midiInReset(HMIDIIN handle) {
    return CurrentMidiBackend().InReset(handle);
}
