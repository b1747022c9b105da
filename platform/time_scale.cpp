#include "platform/time_scale.h"

#include <atomic>
#include <cmath>

namespace vkt3 {

namespace {

std::atomic<double> timeScale{1.0};

}  // namespace

void SetTimeScale(double factor) {
    // A negative or non-finite factor would turn every pause into nonsense; keep 1.0 then.
    timeScale.store(std::isfinite(factor) && factor >= 0.0 ? factor : 1.0);
}

double TimeScale() {
    return timeScale.load();
}

std::chrono::nanoseconds ScaledMilliseconds(double milliseconds) {
    // Clamped to about a century so that the conversion to integer ticks cannot overflow.
    constexpr double kMaxNanoseconds = 3.0e18;
    double nanoseconds = milliseconds * 1.0e6 * TimeScale();
    if (!(nanoseconds > 0.0)) {
        return std::chrono::nanoseconds(0);
    }
    if (nanoseconds > kMaxNanoseconds) {
        nanoseconds = kMaxNanoseconds;
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(nanoseconds)));
}

}  // namespace vkt3
