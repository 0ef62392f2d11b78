// Sleeping and the clock, with compressed time for tests.
//
// Every sleep, wait and time-out of the service goes through this layer. The environment
// variable ROVUZAVEVU_TIME_SCALE=N (tests only) makes each of them N times shorter and the clock
// run N times faster, so that long waits can be tested in seconds without touching a constant.
// Any thread may call these functions.
#pragma once

#include <cstdint>

namespace platform {

// The current time scale: 1 unless ROVUZAVEVU_TIME_SCALE or SetTimeScaleForTests says otherwise.
uint32_t TimeScale();

// Test hook: sets the scale for this process (0 restores the environment's value).
void SetTimeScaleForTests(uint32_t scale);

// A duration of the service in milliseconds, shortened by the time scale (at least 1 ms unless
// the duration is 0).
uint32_t ScaledMilliseconds(uint32_t milliseconds);

// Sleeps for the given service milliseconds.
void Sleep(uint32_t milliseconds);

// Whole seconds on a steady clock that runs TimeScale() times faster than real time. Only
// differences between two readings mean anything.
int64_t ClockSeconds();

// Milliseconds on the same steady, scaled clock.
int64_t ClockMilliseconds();

}  // namespace platform
