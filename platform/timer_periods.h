// Our own timer resolution calls (timeGetDevCaps, timeBeginPeriod, timeEndPeriod), which keep
// an account of the requests instead of changing a clock. Off Windows they are the calls
// themselves: sleeps there already last about a millisecond, so a request changes nothing.
// On Windows only test builds link them in place of WinMM's; the shipped program calls the
// system's. What a run asked for and whether it gave it back is read below, from the library
// vkt3_timer_account, which the tests and the Windows test build link and no shipped program.
#pragma once

#include <functional>
#include <map>

#include "platform/mmsystem_api.h"

namespace vkt3 {

struct TimerPeriodAccount {
    int begins = 0;               // timeBeginPeriod calls granted
    int ends = 0;                 // timeEndPeriod calls that gave a granted period back
    int refused = 0;              // calls of either kind answered TIMERR_NOCANDO
    std::map<UINT, int> periods;  // periods granted and not given back yet, with their count
    UINT lastBegun = 0;           // the period of the latest granted begin; 0: none yet
};

// The account as it stands.
TimerPeriodAccount TimerPeriods();
// Starts a fresh account; timeGetDevCaps reports `caps` from now on, and timeBeginPeriod
// grants the periods within it.
void ResetTimerPeriods(TIMECAPS caps = {1, 1000000});
// `observer` is given the account after every change, on the caller's thread and under the
// account's lock (it must not call the timer functions); an empty one stops that.
void ObserveTimerPeriods(std::function<void(const TimerPeriodAccount&)> observer);

}  // namespace vkt3
