// One process-wide factor applied to every pause and every finite wait of the platform layer.
// The updater itself never changes it (1.0). The command line's emulated device sets it
// (--emulate-time-scale) so that time-out paths can be reached in milliseconds while the
// program keeps its real time-outs.
#pragma once

#include <chrono>
#include <cstdint>

namespace vkt3 {

// A negative or non-finite factor keeps 1.0.
void SetTimeScale(double factor);
double TimeScale();

// A duration of `milliseconds` of program time, in real time.
std::chrono::nanoseconds ScaledMilliseconds(double milliseconds);

}  // namespace vkt3
