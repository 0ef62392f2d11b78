/*
 * Tests ConnectionThreads with service time scaled by 100, so a 1000 ms idle exit passes in about
 * 10 ms of real time. A Gate holds every serve until it is opened, which keeps each thread busy so
 * that threads() can be read while connections are held. The last test checks RequestMemory on its
 * own, without the fixture and its time scale.
 */
#include "frontend/connection_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "frontend/listener.h"
#include "frontend/request_memory.h"
#include "platform/clock.h"

namespace frontend {
namespace {

using namespace std::chrono_literals;

// Connections that a test lets go when it wants: each serve waits for the gate.
class Gate {
 public:
  // The socket is recorded and WaitForServed woken before the wait, and the wait releases the
  // lock, so the test sees the connection as served while the serving thread stays blocked here
  // until Open.
  void Serve(ConnectionHandoff& handoff) {
    std::unique_lock<std::mutex> lock(mutex_);
    served_.push_back(handoff.socket);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // open_ is never set back, so Open lets every held serve go, and every later serve returns at
  // once.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Gives up after 30 s and returns false, so a lost connection fails the test instead of hanging
  // it.
  bool WaitForServed(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return served_.size() >= count; });
  }
  std::vector<platform::SocketHandle> served() {
    std::lock_guard<std::mutex> lock(mutex_);
    return served_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<platform::SocketHandle> served_;
};

// Polls every 1 ms for up to 30 s of real time. The count is read again after the loop, so a count
// reached just at the deadline still passes.
bool WaitForThreads(const ConnectionThreads& threads, size_t count) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (threads.threads() != count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  return threads.threads() == count;
}

// Only the socket is set; Gate reads nothing else.
ConnectionHandoff Connection(platform::SocketHandle id) {
  ConnectionHandoff handoff;
  handoff.socket = id;
  return handoff;
}

class ConnectionThreadsTest : public ::testing::Test {
 protected:
  ConnectionThreadsTest() { platform::SetTimeScaleForTests(100); }
  ~ConnectionThreadsTest() override { platform::SetTimeScaleForTests(0); }
};

TEST_F(ConnectionThreadsTest, ThreadsGrowWithTheConnectionsAndIdleOnesEndDownToTheKept) {
  Gate gate;
  // maxThreads 8, keptThreads 2, idleExitMs 1000, stack 256 KiB.
  ConnectionThreads::Shape shape{8, 2, 1000, 256 * 1024};
  ConnectionThreads threads(shape, [&](ConnectionHandoff& handoff) { gate.Serve(handoff); });
  EXPECT_TRUE(WaitForThreads(threads, 2)) << "the kept ones start at once";
  // With the gate shut, the 2 kept threads take connections 1 and 2, and 4 new threads take 3 to
  // 6, staying below the limit of 8.
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(threads.Run(Connection(i), 5000), ConnectionThreads::Outcome::kTaken);
  }
  ASSERT_TRUE(gate.WaitForServed(6));
  EXPECT_EQ(threads.threads(), 6u);
  gate.Open();
  // Once the gate opens, the 4 threads beyond the kept ones wait idle, and each ends after its
  // idle time.
  EXPECT_TRUE(WaitForThreads(threads, 2)) << "the others end after 1 s (10 ms here) idle";
  // A thread that waits takes the next connection without a new one.
  EXPECT_EQ(threads.Run(Connection(7), 5000), ConnectionThreads::Outcome::kTaken);
  ASSERT_TRUE(gate.WaitForServed(7));
  EXPECT_EQ(threads.threads(), 2u);
  threads.Close();
  EXPECT_TRUE(WaitForThreads(threads, 0));
}

TEST_F(ConnectionThreadsTest, BeyondTheLastThreadAConnectionWaitsInLine) {
  Gate gate;
  // At most 2 threads, none kept, and an idle exit far beyond the test, so neither thread ends
  // during it.
  ConnectionThreads::Shape shape{2, 0, 600000, 256 * 1024};
  ConnectionThreads threads(shape, [&](ConnectionHandoff& handoff) { gate.Serve(handoff); });
  EXPECT_EQ(threads.Run(Connection(1), 5000), ConnectionThreads::Outcome::kTaken);
  EXPECT_EQ(threads.Run(Connection(2), 5000), ConnectionThreads::Outcome::kTaken);
  ASSERT_TRUE(gate.WaitForServed(2));
  // Both threads are held by the gate, so connection 3 waits 1000 ms of service time, reports
  // kSlowToStart and stays in line.
  EXPECT_EQ(threads.Run(Connection(3), 1000), ConnectionThreads::Outcome::kSlowToStart);
  EXPECT_EQ(threads.threads(), 2u);
  gate.Open();
  ASSERT_TRUE(gate.WaitForServed(3));
  // The two threads reach their connections in either order; the third waited for one of them.
  std::vector<platform::SocketHandle> served = gate.served();
  // Only the first two are sorted: the third served must be 3.
  std::sort(served.begin(), served.begin() + 2);
  EXPECT_EQ(served, (std::vector<platform::SocketHandle>{1, 2, 3}));
}

TEST(RequestMemoryTest, ATakeThatDoesNotFitWaitsForBytesGivenBackOrItsDeadline) {
  RequestMemory memory(100);
  EXPECT_TRUE(memory.TryTake(60));
  EXPECT_FALSE(memory.TryTake(41));
  // 60 are held and 60 + 41 > 100, so the take waits until its deadline, 20 ms ahead, and fails
  // without changing what is held.
  EXPECT_FALSE(memory.Take(41, platform::ClockMilliseconds() + 20)) << "the deadline passes";
  EXPECT_EQ(memory.held(), 60u);
  std::thread giver([&] {
    std::this_thread::sleep_for(20ms);
    memory.Give(30);
  });
  // After the giver returns 30, 30 are held, and 30 + 41 = 71 fits within 100.
  EXPECT_TRUE(memory.Take(41, platform::ClockMilliseconds() + 60000));
  giver.join();
  EXPECT_EQ(memory.held(), 71u);
  memory.Give(71);
  EXPECT_EQ(memory.held(), 0u);
}

}  // namespace
}  // namespace frontend
