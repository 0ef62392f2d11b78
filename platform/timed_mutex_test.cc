/*
 * Checks TimedMutex's abandonment, time-out and ownership rules, each change of owner made on a
 * separate std::thread that is joined before the next step.
 */
#include "platform/timed_mutex.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/clock.h"

namespace platform {
namespace {

TEST(TimedMutexTest, ThreadEndingWhileOwningMakesTheNextWaitReportAbandonment) {
  auto mutex = TimedMutex::Create();
  ASSERT_NE(mutex, nullptr);
  // The thread ends still owning the mutex, so the next Wait reports abandonment and takes
  // ownership.
  std::thread([&] { ASSERT_EQ(mutex->Wait(1000), WaitResult::kObject0); }).join();
  EXPECT_EQ(mutex->Wait(1000), WaitResult::kAbandoned);
  EXPECT_TRUE(mutex->Release());
  // Once released after the abandonment it works as before.
  EXPECT_EQ(mutex->Wait(1000), WaitResult::kObject0);
  EXPECT_TRUE(mutex->Release());
}

TEST(TimedMutexTest, WaitTimesOutWhileAnotherThreadOwnsIt) {
  SetTimeScaleForTests(100);
  auto mutex = TimedMutex::Create();
  ASSERT_EQ(mutex->Wait(1000), WaitResult::kObject0);
  // Blocked by the main thread's ownership until the scaled time-out passes.
  std::thread([&] { EXPECT_EQ(mutex->Wait(10000), WaitResult::kTimeout); }).join();
  EXPECT_TRUE(mutex->Release());
  std::thread([&] {
    EXPECT_EQ(mutex->Wait(10000), WaitResult::kObject0);
    EXPECT_TRUE(mutex->Release());
  }).join();
  SetTimeScaleForTests(0);
}

TEST(TimedMutexTest, OnlyTheOwnerReleases) {
  auto mutex = TimedMutex::Create();
  // Releasing an unowned mutex fails, as does releasing from a thread that does not own it.
  EXPECT_FALSE(mutex->Release());
  ASSERT_EQ(mutex->Wait(1000), WaitResult::kObject0);
  std::thread([&] { EXPECT_FALSE(mutex->Release()); }).join();
  EXPECT_TRUE(mutex->Release());
}

}  // namespace
}  // namespace platform
