// The header-flag accessors, on every system: the ports use them with the system's WinMM too.
#include "platform/mmsystem_api.h"

#include <atomic>

DWORD MidiHeaderFlags(const MIDIHDR* header) {
    // atomic_ref needs a non-const object; a load does not write through it.
    return std::atomic_ref<DWORD>(const_cast<MIDIHDR*>(header)->dwFlags).load();
}

void SetMidiHeaderFlags(MIDIHDR* header, DWORD flags) {
    std::atomic_ref<DWORD>(header->dwFlags).store(flags);
}
