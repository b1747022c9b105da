// Fault injection in the MIDI driver, for tests and emulator tooling; the shipped programs do
// not link it. From the start of a program that uses MidiFaults(), the current driver is the
// port engine over the virtual bus with two wrappers: one around the driver functions (count
// calls, fail the next ones) and one around the bus (sends never finished, or finished late).
#pragma once

#include "platform/midi/driver.h"
#include "platform/midi/engine.h"
#include "platform/midi/faults/driver.h"
#include "platform/midi/faults/transport.h"

namespace vkt3 {

class CMidiFaults {
  public:
    CMidiFaults(const CMidiFaults&) = delete;
    CMidiFaults& operator=(const CMidiFaults&) = delete;

    // The next `count` calls of `call` return `result` and do nothing else (the two device
    // counts cannot fail; their calls are only counted).
    void FailNextCalls(MidiCall call, int count, MMRESULT result);
    // Calls of a driver function since the last ResetForTest, failed ones included.
    int CallCount(MidiCall call) const;
    // Messages sent from now on are never finished (until a reset) and never reach the device.
    void SetOutputNeverCompletes(bool neverCompletes);
    // Program milliseconds added before a message sent from now on is finished.
    void SetExtraCompletionDelayMs(double delayMs);
    // Clears every fault and count, resets the virtual bus (every handle closed without
    // callbacks, every device detached) and makes this driver the current one again.
    void ResetForTest();

    // The driver with the faults; a test that wraps the driver further wraps this one.
    CMidiDriver& Driver() { return driver; }

  private:
    friend CMidiFaults& MidiFaults();
    CMidiFaults();

    CFaultTransport transport;
    CMidiPortEngine engine;
    CDriverFaults driver;
};

CMidiFaults& MidiFaults();

}  // namespace vkt3
