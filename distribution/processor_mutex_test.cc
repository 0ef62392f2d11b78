/*
 * Tests the processor mutex on real threads: a second holder blocks until the first releases, a
 * wait gives up with the time-out text, an abandoned mutex fails one Get and then works, and the
 * holding time and wait metrics follow each Get and Release.
 */
#include "distribution/processor_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "metrics/service_metrics.h"
#include "platform/clock.h"

namespace distribution {

namespace {

TEST(ProcessorMutexTest, SecondHolderWaitsForTheFirst) {
  ProcessorMutex mutex;
  ASSERT_TRUE(mutex.IsCreated());
  base::ErrorText error;
  ASSERT_TRUE(mutex.Get(&error));
  EXPECT_EQ(error.view(), "");
  std::atomic<bool> secondRan{false};
  std::thread second([&] {
    ProcessorMutex::Hold hold(mutex);
    EXPECT_TRUE(hold);
    secondRan = true;
  });
  // The second thread's Hold is blocked on the first Get, so after 50 ms it still has not run.
  platform::Sleep(50);
  EXPECT_FALSE(secondRan.load());
  mutex.Release();
  second.join();
  EXPECT_TRUE(secondRan.load());
  // The scoped hold gave it back.
  EXPECT_TRUE(mutex.Get(&error));
  mutex.Release();
}

TEST(ProcessorMutexTest, WaitTimesOutAfter105Seconds) {
  // A scale of 1000 shrinks the 105-second wait so the test ends quickly; the scale goes back to 0
  // at the end.
  platform::SetTimeScaleForTests(1000);  // 105 s becomes 105 ms
  ProcessorMutex mutex;
  base::ErrorText error;
  ASSERT_TRUE(mutex.Get(&error));
  std::thread([&] {
    ProcessorMutex::Hold hold(mutex);
    EXPECT_FALSE(hold);
    EXPECT_EQ(hold.error().view(), "ProcessorMutexGet - mutex timeout");
  }).join();
  mutex.Release();
  platform::SetTimeScaleForTests(0);
}

TEST(ProcessorMutexTest, AbandonedMutexFailsOnceThenWorks) {
  ProcessorMutex mutex;
  std::thread([&] {
    base::ErrorText own;
    ASSERT_TRUE(mutex.Get(&own));  // ends without releasing
  }).join();
  base::ErrorText error;
  // This Get finds the mutex abandoned, releases it and reports the time-out text, so the next Get
  // succeeds.
  EXPECT_FALSE(mutex.Get(&error));
  EXPECT_EQ(error.view(), "ProcessorMutexGet - mutex timeout");
  EXPECT_TRUE(mutex.Get(&error));
  mutex.Release();
}

}  // namespace

namespace {

// The service's watchdog asks how long the holder has had the mutex; every wait is counted.
TEST(ProcessorMutexTest, TellsHowLongItIsHeldAndCountsEveryWait) {
  ProcessorMutex mutex;
  const uint64_t waitsBefore = metrics::ProcessorMutexWait().Read().count;
  const uint64_t timeoutsBefore = metrics::ProcessorMutexTimeouts().Value();
  EXPECT_EQ(mutex.HeldForMs(), 0);
  base::ErrorText error;
  ASSERT_TRUE(mutex.Get(&error));
  platform::Sleep(30);
  EXPECT_GE(mutex.HeldForMs(), 30);
  // Another thread's release does not clear the holder's mark.
  std::thread([&] { mutex.Release(); }).join();
  EXPECT_GE(mutex.HeldForMs(), 30);
  platform::SetTimeScaleForTests(1000);
  std::thread([&] {
    base::ErrorText late;
    EXPECT_FALSE(mutex.Get(&late));
  }).join();
  platform::SetTimeScaleForTests(0);
  mutex.Release();
  EXPECT_EQ(mutex.HeldForMs(), 0);
  // Two waits are counted, the Get here and the one that timed out; only the latter is a time-out.
  EXPECT_EQ(metrics::ProcessorMutexWait().Read().count, waitsBefore + 2);
  EXPECT_EQ(metrics::ProcessorMutexTimeouts().Value(), timeoutsBefore + 1);
}

}  // namespace

}  // namespace distribution
