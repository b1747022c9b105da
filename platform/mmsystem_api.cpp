// The header-flag accessors, on every system: the ports use them with the system's WinMM too.
#include "platform/mmsystem_api.h"

#include <atomic>

// The browser build's C++ library has no atomic_ref yet; the compiler's atomics do the same.
#if defined(__cpp_lib_atomic_ref)
DWORD MidiHeaderFlags(const MIDIHDR* header) {
    // atomic_ref needs a non-const object; a load does not write through it.
    return std::atomic_ref<DWORD>(const_cast<MIDIHDR*>(header)->dwFlags).load();
}

void SetMidiHeaderFlags(MIDIHDR* header, DWORD flags) {
    std::atomic_ref<DWORD>(header->dwFlags).store(flags);
}
#else
DWORD MidiHeaderFlags(const MIDIHDR* header) {
    return __atomic_load_n(&header->dwFlags, __ATOMIC_SEQ_CST);
}

void SetMidiHeaderFlags(MIDIHDR* header, DWORD flags) {
    __atomic_store_n(&header->dwFlags, flags, __ATOMIC_SEQ_CST);
}
#endif
