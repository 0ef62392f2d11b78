#include "platform/clock.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ClockTest, TimeScaleShortensDurationsButNeverToZero) {
  SetTimeScaleForTests(100);
  EXPECT_EQ(TimeScale(), 100u);
  EXPECT_EQ(ScaledMilliseconds(105000), 1050u);
  EXPECT_EQ(ScaledMilliseconds(10), 1u);
  EXPECT_EQ(ScaledMilliseconds(0), 0u);
  SetTimeScaleForTests(0);
  EXPECT_EQ(TimeScale(), 1u);
  EXPECT_EQ(ScaledMilliseconds(105000), 105000u);
}

TEST(ClockTest, ScaledClockRunsFasterBySleepingScaledTime) {
  // With scale 1000 a sleep of 5000 service milliseconds is 5 real milliseconds, and the scaled
  // clock shows at least the 5 service seconds.
  SetTimeScaleForTests(1000);
  int64_t before = ClockMilliseconds();
  Sleep(5000);
  EXPECT_GE(ClockMilliseconds() - before, 5000);
  SetTimeScaleForTests(0);
}

}  // namespace
}  // namespace platform
