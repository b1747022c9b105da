/*
 * Holds at most one granted timer period. Raise asks for the finest period the caps allow, Release
 * gives back exactly the period that was granted, and the destructor releases any period still
 * held. A mutex guards the held period.
 */
#include "platform/timer_resolution.h"

#include <algorithm>

namespace vkt3 {

CTimerResolution::~CTimerResolution() {
    Release();
}

void CTimerResolution::Raise() {
    std::lock_guard<std::mutex> guard(lock);
    if (period != 0) {
        return;
    }
    UINT wanted = 1;
    TIMECAPS caps{};
    if (timeGetDevCaps(&caps, sizeof caps) == TIMERR_NOERROR) {
        // Caps of {5, 10} give 5. A failed caps query keeps 1. A wPeriodMax of 0 is not used as an
        // upper bound.
        wanted = std::max<UINT>(1, caps.wPeriodMin);
        if (caps.wPeriodMax != 0) {
            wanted = std::min(wanted, caps.wPeriodMax);
        }
    }
    // Refused, the run goes on with the coarser timer: slower, not wrong.
    if (timeBeginPeriod(wanted) == TIMERR_NOERROR) {
        period = wanted;
    }
}

void CTimerResolution::Release() {
    std::lock_guard<std::mutex> guard(lock);
    if (period == 0) {
        return;
    }
    timeEndPeriod(period);
    period = 0;
}

UINT CTimerResolution::Period() const {
    std::lock_guard<std::mutex> guard(lock);
    return period;
}

}  // namespace vkt3
