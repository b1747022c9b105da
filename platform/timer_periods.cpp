#include "platform/timer_periods.h"

#include <mutex>
#include <utility>

#ifdef _WIN32
#define VKT3_TIMER_CALL WINAPI
#else
#define VKT3_TIMER_CALL
#endif

namespace vkt3 {

namespace {

struct TimerState {
    std::mutex lock;
    TIMECAPS caps{1, 1000000};
    TimerPeriodAccount account;
    std::function<void(const TimerPeriodAccount&)> observer;
};

TimerState& State() {
    // Never destroyed: a window closed at the program's end still gives its period back.
    static TimerState* state = new TimerState;
    return *state;
}

void Changed(TimerState& state) {
    if (state.observer) state.observer(state.account);
}

}  // namespace

TimerPeriodAccount TimerPeriods() {
    TimerState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.account;
}

void ResetTimerPeriods(TIMECAPS caps) {
    TimerState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.caps = caps;
    state.account = {};
    Changed(state);
}

void ObserveTimerPeriods(std::function<void(const TimerPeriodAccount&)> observer) {
    TimerState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.observer = std::move(observer);
}

}  // namespace vkt3

MMRESULT VKT3_TIMER_CALL timeGetDevCaps(TIMECAPS* caps, UINT capsSize) {
    vkt3::TimerState& state = vkt3::State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (caps == nullptr || capsSize < sizeof(TIMECAPS)) {
        return TIMERR_NOCANDO;
    }
    *caps = state.caps;
    return TIMERR_NOERROR;
}

MMRESULT VKT3_TIMER_CALL timeBeginPeriod(UINT period) {
    vkt3::TimerState& state = vkt3::State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (period < state.caps.wPeriodMin || period > state.caps.wPeriodMax) {
        ++state.account.refused;
        vkt3::Changed(state);
        return TIMERR_NOCANDO;
    }
    ++state.account.begins;
    ++state.account.periods[period];
    state.account.lastBegun = period;
    vkt3::Changed(state);
    return TIMERR_NOERROR;
}

MMRESULT VKT3_TIMER_CALL timeEndPeriod(UINT period) {
    vkt3::TimerState& state = vkt3::State();
    std::lock_guard<std::mutex> guard(state.lock);
    // Only a period that was asked for can be given back, as many times as it was asked for.
    const auto held = state.account.periods.find(period);
    if (held == state.account.periods.end()) {
        ++state.account.refused;
        vkt3::Changed(state);
        return TIMERR_NOCANDO;
    }
    if (--held->second == 0) {
        state.account.periods.erase(held);
    }
    ++state.account.ends;
    vkt3::Changed(state);
    return TIMERR_NOERROR;
}
