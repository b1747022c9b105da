// A driver that wraps another, counts every call of each driver function and makes the next
// calls of one fail with a chosen result. For tests and emulator tooling only.
#pragma once

#include <array>
#include <mutex>

#include "platform/midi/driver.h"

namespace vkt3 {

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

class CDriverFaults final : public CMidiDriver {
  public:
    explicit CDriverFaults(CMidiDriver& inner);

    // The next `count` calls of `call` return `result` and do nothing else (the two device
    // counts cannot fail; their calls are only counted).
    void FailNextCalls(MidiCall call, int count, MMRESULT result);
    // Calls of a driver function since the last Clear, failed ones included.
    int CallCount(MidiCall call) const;
    void Clear();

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

  private:
    struct Failure {
        int remaining = 0;
        MMRESULT result = MMSYSERR_NOERROR;
    };

    // Counts the call; the result to fail it with, or MMSYSERR_NOERROR to pass it on.
    MMRESULT Enter(MidiCall call);
    template <class Forward>
    MMRESULT Pass(MidiCall call, Forward forward) {
        const MMRESULT injected = Enter(call);
        return injected != MMSYSERR_NOERROR ? injected : forward();
    }

    CMidiDriver& inner;
    mutable std::mutex lock;
    std::array<Failure, kMidiCallKinds> failures{};
    std::array<int, kMidiCallKinds> counts{};
};

}  // namespace vkt3
