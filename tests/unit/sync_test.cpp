#include "platform/sync.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/resource.h>
#endif

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/time_scale.h"
#include "tests/support/test_seams.h"

namespace vkt3 {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class SyncTest : public ::testing::Test {
  protected:
    void TearDown() override {
        SetTimeScaleForTest(1.0);
        FailNextThreadStartsForTest(0);
    }
};

// How many counts a semaphore holds now, found by taking them all without waiting.
int Drain(CSemaphore& semaphore) {
    int taken = 0;
    while (semaphore.Lock(0)) {
        ++taken;
    }
    return taken;
}

struct EventCase {
    const char* name;
    BOOL initiallySet;
    BOOL manualReset;
    int signals;                     // SetEvent calls before the waits
    std::vector<DWORD> waitResults;  // of successive zero time-out waits
};

TEST_F(SyncTest, EventKeepsSignalsAsItsKindSays) {
    const std::vector<EventCase> cases = {
        {"auto, never set", FALSE, FALSE, 0, {WAIT_TIMEOUT}},
        {"auto, one signal serves one wait", FALSE, FALSE, 1, {WAIT_OBJECT_0, WAIT_TIMEOUT}},
        {"auto, signals do not add up", FALSE, FALSE, 3, {WAIT_OBJECT_0, WAIT_TIMEOUT}},
        {"auto, set at creation", TRUE, FALSE, 0, {WAIT_OBJECT_0, WAIT_TIMEOUT}},
        {"manual, stays set", FALSE, TRUE, 1, {WAIT_OBJECT_0, WAIT_OBJECT_0, WAIT_OBJECT_0}},
        {"manual, set at creation", TRUE, TRUE, 0, {WAIT_OBJECT_0, WAIT_OBJECT_0}},
    };
    for (const EventCase& c : cases) {
        SCOPED_TRACE(c.name);
        CEvent event(c.initiallySet, c.manualReset);
        for (int i = 0; i < c.signals; ++i) {
            EXPECT_TRUE(event.SetEvent());
        }
        for (DWORD expected : c.waitResults) {
            EXPECT_EQ(WaitForSingleObject(event, 0), expected);
        }
    }
}

TEST_F(SyncTest, ResetEventClearsAManualResetEvent) {
    CEvent event(TRUE, TRUE);
    EXPECT_TRUE(event.ResetEvent());
    EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT);
    event.SetEvent();
    EXPECT_TRUE(event.Lock(0));
}

// A wait with no time to wait only looks at the event, as the kernel's does: the transfer
// looks for a waiting reply before every block, and a thread that went to sleep there would
// stay asleep until the next timer interrupt. Counted as the calling thread's voluntary
// context switches, which a thread that never blocks does not make.
TEST_F(SyncTest, AZeroTimeOutWaitNeverSleeps) {
#ifdef __linux__
    auto switches = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_nvcsw;
    };
    constexpr int kWaits = 200;
    CEvent event;
    const long before = switches();
    for (int i = 0; i < kWaits; ++i) {
        ASSERT_EQ(event.Wait(0), WAIT_TIMEOUT);
    }
    EXPECT_LT(switches() - before, kWaits / 10);
#else
    GTEST_SKIP() << "counts the thread's context switches, which only Linux reports";
#endif
}

TEST_F(SyncTest, OneSignalReleasesExactlyOneOfTwoWaiters) {
    SetTimeScaleForTest(0.01);  // the waits below last 20 ms
    CEvent event;
    std::atomic<int> released{0};
    std::atomic<int> timedOut{0};
    auto waiter = [&] {
        if (WaitForSingleObject(event, 2000) == WAIT_OBJECT_0) {
            ++released;
        } else {
            ++timedOut;
        }
    };
    // Signalled before either waits, so that no wait can run out before the signal, however
    // late the waiters get to run: one of them takes it, the other's wait runs out.
    event.SetEvent();
    std::thread first(waiter);
    std::thread second(waiter);
    first.join();
    second.join();
    EXPECT_EQ(released.load(), 1);
    EXPECT_EQ(timedOut.load(), 1);
}

TEST_F(SyncTest, ManualResetSignalReleasesEveryWaiter) {
    CEvent event(FALSE, TRUE);
    std::vector<std::thread> waiters;
    std::atomic<int> released{0};
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (event.Wait(INFINITE) == WAIT_OBJECT_0) {
                ++released;
            }
        });
    }
    event.SetEvent();
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(released.load(), 3);
}

TEST_F(SyncTest, FiniteWaitsAndPausesFollowTheTimeScale) {
    SetTimeScaleForTest(0.001);
    CEvent event;
    CSemaphore semaphore(0, 1);
    auto start = steady_clock::now();
    EXPECT_EQ(event.Wait(10000), WAIT_TIMEOUT);
    EXPECT_FALSE(semaphore.Lock(10000));
    Sleep(10000);
    const auto elapsed = steady_clock::now() - start;
    EXPECT_GE(elapsed, milliseconds(30));  // three times 10 s scaled down to 10 ms
    EXPECT_LT(elapsed, milliseconds(5000));
}

struct SemaphoreCase {
    const char* name;
    LONG initial;
    LONG maximum;
    std::vector<LONG> releases;  // Unlock(count) in turn
    std::vector<BOOL> results;   // what each returns
    int countAfter;
};

TEST_F(SyncTest, SemaphoreReleaseBeyondItsMaximumFailsWithoutEffect) {
    const std::vector<SemaphoreCase> cases = {
        {"a free lock cannot be released again", 1, 1, {1}, {FALSE}, 1},
        {"taken lock released once", 0, 1, {1, 1}, {TRUE, FALSE}, 1},
        {"release of several at once past the maximum", 0, 2, {3, 2}, {FALSE, TRUE}, 2},
        {"no release of nothing", 0, 5, {0, -1}, {FALSE, FALSE}, 0},
    };
    for (const SemaphoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSemaphore semaphore(c.initial, c.maximum);
        for (std::size_t i = 0; i < c.releases.size(); ++i) {
            EXPECT_EQ(semaphore.Unlock(c.releases[i], nullptr), c.results[i]) << "release " << i;
        }
        EXPECT_EQ(Drain(semaphore), c.countAfter);
    }
}

TEST_F(SyncTest, SemaphoreCountsUpToFiftyAndReportsThePreviousCount) {
    CSemaphore semaphore(0, 50);
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(semaphore.Unlock()) << i;
    }
    EXPECT_FALSE(semaphore.Unlock());
    EXPECT_EQ(Drain(semaphore), 50);

    LONG previous = -1;
    EXPECT_TRUE(semaphore.Unlock(2, &previous));
    EXPECT_EQ(previous, 0);
    EXPECT_TRUE(semaphore.Unlock(1, &previous));
    EXPECT_EQ(previous, 2);
}

TEST_F(SyncTest, LockWaitsUntilAnotherThreadReleases) {
    CSemaphore semaphore(0, 1);
    std::atomic<bool> taken{false};
    std::thread taker([&] { taken = semaphore.Lock() == TRUE; });
    EXPECT_TRUE(semaphore.Unlock());
    taker.join();
    EXPECT_TRUE(taken.load());
    EXPECT_EQ(Drain(semaphore), 0);  // the count went to the waiter
}

struct ThreadProbe {
    CEvent ran;
    std::atomic<int> runs{0};
    std::thread::id runner;
};

UINT ProbeThread(LPVOID parameter) {
    auto* probe = static_cast<ThreadProbe*>(parameter);
    probe->runner = std::this_thread::get_id();
    ++probe->runs;
    probe->ran.SetEvent();
    return 0;
}

TEST_F(SyncTest, BeginThreadRunsTheFunctionWithItsArgumentOnANewThread) {
    for (int priority : {THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_ABOVE_NORMAL}) {
        SCOPED_TRACE(priority);
        ThreadProbe probe;
        EXPECT_NE(AfxBeginThread(ProbeThread, &probe, priority), nullptr);
        ASSERT_EQ(probe.ran.Wait(10000), WAIT_OBJECT_0);
        EXPECT_NE(probe.runner, std::this_thread::get_id());
        EXPECT_EQ(probe.runs.load(), 1);
    }
}

TEST_F(SyncTest, InjectedThreadStartFailuresReturnNullAndRunNothing) {
    ThreadProbe probe;
    FailNextThreadStartsForTest(2);
    EXPECT_EQ(AfxBeginThread(ProbeThread, &probe), nullptr);
    EXPECT_EQ(AfxBeginThread(ProbeThread, &probe), nullptr);
    EXPECT_NE(AfxBeginThread(ProbeThread, &probe), nullptr);
    ASSERT_EQ(probe.ran.Wait(10000), WAIT_OBJECT_0);
    EXPECT_EQ(probe.runs.load(), 1);
}

}  // namespace

}  // namespace vkt3
