// What our own timer calls (timer_periods.cpp) keep, shared with the readers of their account
// (timer_account.cpp), which are a library of their own.
#pragma once

#include <functional>
#include <mutex>

#include "platform/timer_periods.h"

namespace vkt3 {

struct TimerState {
    std::mutex lock;
    TIMECAPS caps{1, 1000000};
    TimerPeriodAccount account;
    std::function<void(const TimerPeriodAccount&)> observer;
};

TimerState& TimerPeriodState();
// Gives the observer, when there is one, the account as it is now; the caller holds the lock.
void TimerPeriodsChanged(TimerState& state);

}  // namespace vkt3
