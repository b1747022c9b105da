// A finer system timer for as long as a run needs it. Waits that poll in millisecond sleeps
// last a whole tick of the system timer on Windows (15.6 ms unless a program asks for less);
// Raise asks for the finest period the timer offers, at best 1 ms, and Release gives it back.
#pragma once

#include <mutex>

#include "platform/mmsystem_api.h"

namespace vkt3 {

class CTimerResolution {
  public:
    CTimerResolution() = default;
    ~CTimerResolution();  // gives back a period still held
    CTimerResolution(const CTimerResolution&) = delete;
    CTimerResolution& operator=(const CTimerResolution&) = delete;

    // Asks for 1 ms, or the finest period above it that the timer offers. Does nothing while
    // a period is held, so each Raise is matched by one end however often it is called.
    void Raise();
    // Gives the held period back (timeEndPeriod with the period that was granted); nothing
    // when none is held.
    void Release();
    // The period held, in ms; 0 when none is.
    UINT Period() const;

  private:
    mutable std::mutex lock;
    UINT period = 0;
};

}  // namespace vkt3
