// One process-wide factor applied to every pause and every finite wait of the platform layer.
// The shipped program never changes it (1.0); tests set it so that time-out paths run in
// milliseconds while the program keeps its real time-outs.
#pragma once

#include <chrono>
#include <cstdint>

namespace vkt3 {

void SetTimeScaleForTest(double factor);
double TimeScale();

// A duration of `milliseconds` of program time, in real time.
std::chrono::nanoseconds ScaledMilliseconds(double milliseconds);

}  // namespace vkt3
