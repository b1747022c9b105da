/*
 * Implements the three timer-resolution calls against one shared state. timeGetDevCaps reports the
 * stored caps, timeBeginPeriod counts periods that fall within those caps, and timeEndPeriod takes
 * back only periods it counted. Each call takes the state's lock. After any change to the account,
 * each call hands the account to the observer while still holding that lock.
 */
#include "platform/timer_periods.h"

#include <mutex>

#include "platform/timer_state.h"

#ifdef _WIN32
// On Windows the calls take the system's calling convention, as WinMM's declarations do.
#define VKT3_TIMER_CALL WINAPI
#else
#define VKT3_TIMER_CALL
#endif

namespace vkt3 {

TimerState& TimerPeriodState() {
    // Never destroyed: a window closed at the program's end still gives its period back.
    static TimerState* state = new TimerState;
    return *state;
}

void TimerPeriodsChanged(TimerState& state) {
    if (state.observer) state.observer(state.account);
}

}  // namespace vkt3

MMRESULT VKT3_TIMER_CALL timeGetDevCaps(TIMECAPS* caps, UINT capsSize) {
    vkt3::TimerState& state = vkt3::TimerPeriodState();
    std::lock_guard<std::mutex> guard(state.lock);
    // A buffer smaller than TIMECAPS is refused, so the copy never writes past it.
    if (caps == nullptr || capsSize < sizeof(TIMECAPS)) {
        return TIMERR_NOCANDO;
    }
    *caps = state.caps;
    return TIMERR_NOERROR;
}

MMRESULT VKT3_TIMER_CALL timeBeginPeriod(UINT period) {
    vkt3::TimerState& state = vkt3::TimerPeriodState();
    std::lock_guard<std::mutex> guard(state.lock);
    // With the default caps {1, 1000000}, a period of 0 is refused and counted in refused, and the
    // account's periods stay unchanged.
    if (period < state.caps.wPeriodMin || period > state.caps.wPeriodMax) {
        ++state.account.refused;
        vkt3::TimerPeriodsChanged(state);
        return TIMERR_NOCANDO;
    }
    ++state.account.begins;
    ++state.account.periods[period];
    state.account.lastBegun = period;
    vkt3::TimerPeriodsChanged(state);
    return TIMERR_NOERROR;
}

MMRESULT VKT3_TIMER_CALL timeEndPeriod(UINT period) {
    vkt3::TimerState& state = vkt3::TimerPeriodState();
    std::lock_guard<std::mutex> guard(state.lock);
    // Only a period that was asked for can be given back, as many times as it was asked for.
    const auto held = state.account.periods.find(period);
    if (held == state.account.periods.end()) {
        ++state.account.refused;
        vkt3::TimerPeriodsChanged(state);
        return TIMERR_NOCANDO;
    }
    // Two begins of 1 followed by two ends of 1 leave periods empty again, and a third end of 1 is
    // then refused.
    if (--held->second == 0) {
        state.account.periods.erase(held);
    }
    ++state.account.ends;
    vkt3::TimerPeriodsChanged(state);
    return TIMERR_NOERROR;
}
