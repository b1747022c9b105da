/*
 * Reads, resets and observes the shared timer-period account, each under the state's lock. A reset
 * also tells the observer, so it sees the emptied account.
 */
#include <mutex>
#include <utility>

#include "platform/timer_periods.h"
#include "platform/timer_state.h"

namespace vkt3 {

// Returns a copy, so the caller reads it without holding the lock.
TimerPeriodAccount TimerPeriods() {
    TimerState& state = TimerPeriodState();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.account;
}

void ResetTimerPeriods(TIMECAPS caps) {
    TimerState& state = TimerPeriodState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.caps = caps;
    state.account = {};
    TimerPeriodsChanged(state);
}

void ObserveTimerPeriods(std::function<void(const TimerPeriodAccount&)> observer) {
    TimerState& state = TimerPeriodState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.observer = std::move(observer);
}

}  // namespace vkt3
