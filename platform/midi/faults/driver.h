// A driver that wraps another, counts every call of each driver function and makes the next
// calls of one fail with a chosen result. For tests and emulator tooling only.
#pragma once

#include <array>
#include <mutex>

#include "platform/midi/forwarding_driver.h"

namespace vkt3 {

class CDriverFaults final : public CForwardingDriver {
  public:
    explicit CDriverFaults(CMidiDriver& inner);

    // The next `count` calls of `call` return `result` and do nothing else (the two device
    // counts cannot fail; their calls are only counted).
    void FailNextCalls(MidiCall call, int count, MMRESULT result);
    // Calls of a driver function since the last Clear, failed ones included.
    int CallCount(MidiCall call) const;
    void Clear();

  private:
    struct Failure {
        int remaining = 0;
        MMRESULT result = MMSYSERR_NOERROR;
    };

    // Counts the call; the result to fail it with, or MMSYSERR_NOERROR to pass it on.
    MMRESULT BeforeCall(MidiCall call) override;

    mutable std::mutex lock;
    std::array<Failure, kMidiCallKinds> failures{};
    std::array<int, kMidiCallKinds> counts{};
};

}  // namespace vkt3
