// What the tests reach inside the platform and the protocol, and the programs we ship do not
// carry: these are defined in the test programs alone (test_seams.cpp).
#pragma once

namespace vkt3 {

// Program time runs `factor` times as long (0.02: fifty times faster); 1.0 is real time.
void SetTimeScaleForTest(double factor);

// Makes the next `count` thread starts fail, as when the system cannot start a thread.
void FailNextThreadStartsForTest(int count);

// Restores modelId and the message templates to their start values, for tests that need a
// fresh process state inside one process.
void ResetProtocolStateForTest();

}  // namespace vkt3
