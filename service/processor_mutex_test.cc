/*
 * Tests the process-wide processor mutex through its free functions. Get before Init fails with a
 * fixed text, while Release then succeeds with an empty one. A second Get blocks until the first
 * holder releases, and a repeated Init yields the same mutex. A waiter gives up with a time-out
 * text. A holder that ends without releasing makes the next Get fail once before the following one
 * succeeds.
 */
#include "service/processor_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/clock.h"

namespace service {
namespace {

// The mutex is process-wide and never destroyed; CTest runs each case in a process of its own.

TEST(ProcessorMutexTest, GetBeforeInitFails) {
  char error[256];
  EXPECT_FALSE(ProcessorMutexGet(error, sizeof error));
  EXPECT_STREQ(error, "Mutex Not Created: __ProcessorMutex");
  EXPECT_TRUE(ProcessorMutexRelease(error, sizeof error));
  EXPECT_STREQ(error, "");
}

TEST(ProcessorMutexTest, SecondHolderWaitsForTheFirst) {
  char error[128];
  ASSERT_TRUE(ProcessorMutexInit(error, sizeof error));
  ASSERT_TRUE(ProcessorMutexInit(error, sizeof error));  // a restarted listener: same mutex
  ASSERT_TRUE(ProcessorMutexGet(error, sizeof error));
  std::atomic<bool> secondRan{false};
  std::thread second([&] {
    char own[256];
    EXPECT_TRUE(ProcessorMutexGet(own, sizeof own));
    secondRan = true;
    ProcessorMutexRelease(own, sizeof own);
  });
  // The second thread must still be blocked after this 50 ms pause; the check shows only that it
  // had not got the mutex by then.
  platform::Sleep(50);
  EXPECT_FALSE(secondRan.load());
  ProcessorMutexRelease(error, sizeof error);
  second.join();
  EXPECT_TRUE(secondRan.load());
}

TEST(ProcessorMutexTest, WaitTimesOutAfter105Seconds) {
  platform::SetTimeScaleForTests(1000);  // 105 s becomes 105 ms
  char error[256];
  ASSERT_TRUE(ProcessorMutexInit(error, sizeof error));
  ASSERT_TRUE(ProcessorMutexGet(error, sizeof error));
  std::thread([] {
    char own[126];
    EXPECT_FALSE(ProcessorMutexGet(own, sizeof own));
    EXPECT_STREQ(own, "ProcessorMutexGet - mutex timeout");
  }).join();
  ProcessorMutexRelease(error, sizeof error);
  platform::SetTimeScaleForTests(0);
}

TEST(ProcessorMutexTest, AbandonedMutexFailsOnceThenWorks) {
  char error[256];
  ASSERT_TRUE(ProcessorMutexInit(error, sizeof error));
  std::thread([] {
    char own[256];
    ASSERT_TRUE(ProcessorMutexGet(own, sizeof own));  // ends without releasing
  }).join();
  // The thread ended while holding the mutex, so the next Get returns the time-out text once, and
  // the call after it acquires.
  EXPECT_FALSE(ProcessorMutexGet(error, sizeof error));
  EXPECT_STREQ(error, "ProcessorMutexGet - mutex timeout");
  EXPECT_TRUE(ProcessorMutexGet(error, sizeof error));
  ProcessorMutexRelease(error, sizeof error);
}

}  // namespace
}  // namespace service
