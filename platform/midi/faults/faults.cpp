#include "platform/midi/faults/faults.h"

#include "platform/midi/virtual/transport.h"

namespace vkt3 {

CMidiFaults::CMidiFaults() : transport(VirtualBus()), engine(transport), driver(engine) {
    SetMidiDriver(&driver);
}

CMidiFaults& MidiFaults() {
    // Never destroyed: driver threads that end late must still find it.
    static CMidiFaults* faults = new CMidiFaults();
    return *faults;
}

namespace {

// Installed before main, so that every driver call of the program is counted.
[[maybe_unused]] const bool installedAtStart = (MidiFaults(), true);

}  // namespace

void CMidiFaults::FailNextCalls(MidiCall call, int count, MMRESULT result) {
    driver.FailNextCalls(call, count, result);
}

int CMidiFaults::CallCount(MidiCall call) const {
    return driver.CallCount(call);
}

void CMidiFaults::SetOutputNeverCompletes(bool neverCompletes) {
    transport.SetOutputNeverCompletes(neverCompletes);
}

void CMidiFaults::SetExtraCompletionDelayMs(double delayMs) {
    transport.SetExtraCompletionDelayMs(delayMs);
}

void CMidiFaults::ResetForTest() {
    VirtualBus().Clear();
    transport.Clear();
    driver.Clear();
    SetMidiDriver(&driver);
}

}  // namespace vkt3
