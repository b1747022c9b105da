// CTimerResolution against the platform layer's account of the timer calls: one request per
// raise however often it is raised, the granted period given back once, and nothing given back
// that was not granted.
#include "platform/timer_periods.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/timer_resolution.h"

namespace vkt3 {
namespace {

TEST(CTimerResolution, EachRaiseIsMatchedByOneEnd) {
    ResetTimerPeriods();
    {
        CTimerResolution timer;
        timer.Release();  // nothing held yet: nothing to give back
        EXPECT_EQ(TimerPeriods().refused, 0);

        timer.Raise();
        timer.Raise();  // already held
        EXPECT_EQ(timer.Period(), 1u);
        TimerPeriodAccount account = TimerPeriods();
        EXPECT_EQ(account.begins, 1);
        EXPECT_EQ(account.periods, (std::map<UINT, int>{{1, 1}}));

        timer.Release();
        timer.Release();  // given back already
        EXPECT_EQ(timer.Period(), 0u);
        account = TimerPeriods();
        EXPECT_EQ(account.ends, 1);
        EXPECT_TRUE(account.periods.empty());

        timer.Raise();  // held again when it goes
    }
    const TimerPeriodAccount account = TimerPeriods();
    EXPECT_EQ(account.begins, 2);
    EXPECT_EQ(account.ends, 2);
    EXPECT_TRUE(account.periods.empty());
    EXPECT_EQ(account.refused, 0);
}

// The account answers as the system does: a period outside what the timer offers is refused,
// and only a period that was asked for can be given back, as often as it was asked for.
TEST(TimerPeriods, RefusesWhatWasNotOfferedOrNotAskedFor) {
    ResetTimerPeriods({2, 50});
    TIMECAPS caps{};
    EXPECT_EQ(timeGetDevCaps(&caps, sizeof caps), TIMERR_NOERROR);
    EXPECT_EQ(caps.wPeriodMin, 2u);
    EXPECT_EQ(caps.wPeriodMax, 50u);
    EXPECT_EQ(timeGetDevCaps(&caps, sizeof caps - 1), TIMERR_NOCANDO);

    EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOCANDO);
    EXPECT_EQ(timeBeginPeriod(51), TIMERR_NOCANDO);
    EXPECT_EQ(timeBeginPeriod(2), TIMERR_NOERROR);
    EXPECT_EQ(timeBeginPeriod(2), TIMERR_NOERROR);
    EXPECT_EQ(timeEndPeriod(3), TIMERR_NOCANDO);
    EXPECT_EQ(timeEndPeriod(2), TIMERR_NOERROR);
    EXPECT_EQ(timeEndPeriod(2), TIMERR_NOERROR);
    EXPECT_EQ(timeEndPeriod(2), TIMERR_NOCANDO);

    const TimerPeriodAccount account = TimerPeriods();
    EXPECT_EQ(account.begins, 2);
    EXPECT_EQ(account.ends, 2);
    EXPECT_EQ(account.refused, 4);
    EXPECT_EQ(account.lastBegun, 2u);
    EXPECT_TRUE(account.periods.empty());
}

}  // namespace
}  // namespace vkt3
