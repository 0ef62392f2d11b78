// The listener in this process: the client name a connection is known by, the recovery from
// faults of the listening socket with its counts, and what clients may hold: deadlines, places
// and memory.
#include "frontend/listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/service_state.h"
#include "distribution/distribution_manager.h"
#include "distribution/distribution_test_support.h"
#include "frontend/client_connection.h"
#include "net/socket_client.h"
#include "platform/test_support.h"
#include "store/store_test_support.h"

namespace frontend {
namespace {

using distribution::DistributionManager;

// Occurrences of an event, repeats that were collapsed into one line included.
int CountOf(const std::string& text, const std::string& part) {
  return platform::testing::CountEventOccurrences(text, part);
}

// A listener of the service in this process, in compressed time so that each rebuild of the
// listening socket takes a fraction of a second.
class ListenerFaultTest : public ::testing::Test {
 protected:
  void SetUp() override { port_ = platform::testing::UnusedServerPort(); }
  void TearDown() override {
    platform::SocketFailNextAcceptsForTests(0);
    if (listener_.joinable()) {
      state_.listenerActive = 0;
      Connect();  // the accept returns and the loop sees that the listener is no longer active
      listener_.join();
    }
  }

  void StartListener() {
    listener_ = std::thread([this] { result_ = Listener(port_, manager_, &state_).Run(); });
    ASSERT_TRUE(WaitForEvent("Server started.  Listening for client connections.", 1));
  }
  void StartListener(const ClientLimits& limits) {
    listener_ =
        std::thread([this, limits] { result_ = Listener(port_, manager_, &state_, limits).Run(); });
    ASSERT_TRUE(WaitForEvent("Server started.  Listening for client connections.", 1));
  }

  // Connects and closes at once: the connection is accepted and served with nothing to read.
  void Connect() {
    net::SocketClient client;
    client.Connect("127.0.0.1", port_);
    client.Close();
  }

  bool WaitForEvent(const std::string& text, int count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (CountOf(events_.Read(), text) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  platform::testing::TempEventLog events_;
  distribution_testing::ScopedTimeScale timeScale_{200};
  // Like the service's, the manager outlives the test: connection threads may still use it.
  static DistributionManager* Manager() {
    static store::testing::FakeStore* const store = new store::testing::FakeStore();
    static DistributionManager* const manager = new DistributionManager(*store);
    return manager;
  }
  DistributionManager* manager_ = Manager();
  base::ServiceState state_;
  uint16_t port_ = 0;
  std::thread listener_;
  int result_ = -2;
};

TEST_F(ListenerFaultTest, EachSuccessfulAcceptAfterAFaultCountsItDown) {
  StartListener();
  for (int round = 1; round <= 5; ++round) {
    platform::SocketFailNextAcceptsForTests(1);
    Connect();  // accepted; the accept after it fails
    ASSERT_TRUE(WaitForEvent("Rovuzavevu Service reset listener socket.", round)) << round;
    Connect();
    ASSERT_TRUE(WaitForEvent("backed fail count down to 0", round)) << round;
  }
  ASSERT_TRUE(WaitForEvent("Rovuzavevu Service listener socket fault. Connection count: ", 5));
  std::string events = events_.Read();
  EXPECT_EQ(CountOf(events, "Rovuzavevu Service listener socket fault. Connection count: "), 5);
  EXPECT_EQ(CountOf(events, "backed fail count down to 1"), 0);
  EXPECT_EQ(CountOf(events, "Listener Thread has shutdown.."), 0);
  // Back in its accept loop once the last connection's thread runs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (state_.accepting.load() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(state_.accepting.load(), 1);
}

TEST_F(ListenerFaultTest, SixFaultsInARowEndTheListenerForARestart) {
  StartListener();
  platform::SocketFailNextAcceptsForTests(6);
  Connect();
  ASSERT_TRUE(WaitForEvent("Rovuzavevu Listener Thread has shutdown..", 1)) << events_.Read();
  listener_.join();
  // Repeats of one text come as one line when their minute (300 ms here) is over.
  ASSERT_TRUE(WaitForEvent("Rovuzavevu Service listener socket fault. Connection count: 1", 6));
  ASSERT_TRUE(WaitForEvent("Rovuzavevu Service reset listener socket.", 5));
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(state_.restartRequested.load(), 1);
  EXPECT_EQ(state_.accepting.load(), 0);

  std::string events = events_.Read();
  EXPECT_EQ(CountOf(events, "Rovuzavevu Service listener socket fault. Connection count: 1"), 6);
  EXPECT_EQ(CountOf(events, "Rovuzavevu Service reset listener socket."), 5);
  // The sixth fault destroyed the socket already; the end steps do not report it again.
  EXPECT_EQ(CountOf(events, "has shutdown the listener socket."), 0);
  net::SocketClient client;
  EXPECT_FALSE(client.Connect("127.0.0.1", port_));
}

// Accepts that fail because the process is out of descriptors are written to the log and tried
// again after a short pause, with the same socket: no rebuild, no count towards a restart.
TEST_F(ListenerFaultTest, AcceptsShortOfDescriptorsAreTriedAgainWithTheSameSocket) {
  StartListener();
  platform::SocketFailNextAcceptsForTests(8, platform::kWsaTooManyOpenSockets);
  Connect();  // taken by the accept under way; the eight after it fail
  ASSERT_TRUE(WaitForEvent("Rovuzavevu Service listener socket fault. Connection count: 1", 8))
      << events_.Read();
  ASSERT_TRUE(WaitForEvent("AcceptConnections() failed: Too many open sockets (10024)", 8));
  net::SocketClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", port_));
  char byte;
  client.SetReceiveTimeout(60000);
  EXPECT_EQ(client.Receive(&byte, 1), 0) << "accepted, and closed for its idle time";
  ASSERT_TRUE(WaitForEvent("ProcessNextMessage(): Receive command len value <= 0 : -1", 1));
  std::string events = events_.Read();
  EXPECT_EQ(CountOf(events, "reset listener socket"), 0);
  EXPECT_EQ(CountOf(events, "backed fail count down"), 0);
  EXPECT_EQ(state_.accepting.load(), 1);
}

// Idle connections are closed after the idle time-out, a request that takes longer than the
// request time-out after that, each with the events of a failed read.
TEST_F(ListenerFaultTest, ReadsEndAtTheIdleAndTheRequestTimeOut) {
  ClientLimits limits;
  limits.idleTimeoutMs = 20000;     // 100 ms here
  limits.requestTimeoutMs = 60000;  // 300 ms here
  StartListener(limits);

  net::SocketClient idle;
  ASSERT_TRUE(idle.Connect("127.0.0.1", port_));
  char byte;
  idle.SetReceiveTimeout(60000);
  EXPECT_EQ(idle.Receive(&byte, 1), 0);
  ASSERT_TRUE(WaitForEvent("ProcessNextMessage(): Receive command len value <= 0 : -1", 1));
  ASSERT_TRUE(WaitForEvent("Socket: Connection timed out (10060)", 1));

  // A byte every 25 ms (5 s here) is well within the idle time-out, not within the request's.
  net::SocketClient slow;
  ASSERT_TRUE(slow.Connect("127.0.0.1", port_));
  const uint8_t prefix[4] = {0, 0, 1, 0};
  ASSERT_TRUE(slow.Send(prefix, 4));
  auto started = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 400 && !closed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    closed = !slow.Send("x", 1);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_TRUE(
      WaitForEvent("ProcessNextMessage(): Error return when reading command message: -1", 1))
      << events_.Read();
  ASSERT_TRUE(WaitForEvent("Socket: Connection timed out (10060)", 2));
  EXPECT_EQ(CountOf(events_.Read(), "Failed to receive entire command message"), 0);
}

// At its limit of connections the listener lets go of the one that has waited longest without a
// byte; when every one has sent bytes, a new connection is closed at once.
TEST_F(ListenerFaultTest, AtTheLimitTheConnectionIdleLongestGoesForANewOne) {
  // A new connection waits 1 s for the place of the one let go: 250 ms here.
  platform::SetTimeScaleForTests(4);
  ClientLimits limits;
  limits.maxConnections = 2;
  StartListener(limits);
  auto connect = [&] {
    auto client = std::make_unique<net::SocketClient>();
    EXPECT_TRUE(client->Connect("127.0.0.1", port_));
    client->SetReceiveTimeout(60000);
    return client;
  };
  auto oldest = connect();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto sending = connect();
  const uint8_t partPrefix[2] = {0, 0};
  ASSERT_TRUE(sending->Send(partPrefix, 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto newest = connect();
  char byte;
  EXPECT_EQ(oldest->Receive(&byte, 1), 0) << "let go for the newest";
  ASSERT_TRUE(WaitForEvent("ProcessNextMessage(): Receive command len value <= 0 : 0", 1));
  ASSERT_TRUE(
      WaitForEvent("Client connections at their limit (2): closed this one, which had "
                   "waited longest without sending a byte, for a new one.",
                   1));
  ASSERT_TRUE(newest->Send(partPrefix, 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  auto refused = connect();
  EXPECT_LE(refused->Receive(&byte, 1), 0);
  ASSERT_TRUE(
      WaitForEvent("Client connections at their limit (2), and every one has sent bytes: "
                   "a new connection was closed at once.",
                   1));
  // The two that sent bytes are still served: the rest of their prefix and a short body.
  for (auto* client : {sending.get(), newest.get()}) {
    const uint8_t rest[3] = {0, 1, 200};
    ASSERT_TRUE(client->Send(rest, 3));
    uint8_t answer[4];
    EXPECT_EQ(client->Receive(answer, 4), 4) << "an answer";
  }
}

// A request whose next bytes would pass the request memory waits until memory is given back.
TEST_F(ListenerFaultTest, ARequestWaitsWhileOthersHoldTheRequestMemory) {
  ClientLimits limits;
  limits.requestMemoryBytes = 1024 * 1024;
  limits.idleTimeoutMs = 600000;      // 3 s here
  limits.requestTimeoutMs = 1200000;  // 6 s here
  StartListener(limits);
  // Holds a buffer of 512 KiB and 1 byte: 300 KiB of a 4 MiB request.
  net::SocketClient holder;
  ASSERT_TRUE(holder.Connect("127.0.0.1", port_));
  std::vector<uint8_t> held(4 + 300 * 1024, 'h');
  held[0] = 0;
  held[1] = 0x40;
  held[2] = 0;
  held[3] = 0;
  ASSERT_TRUE(holder.Send(held.data(), static_cast<int32_t>(held.size())));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // 600 KiB of a status request with trailing bytes: its buffer must grow to 1 MiB.
  std::vector<uint8_t> waiting(4 + 600 * 1024, 0);
  waiting[1] = 0x09;
  waiting[2] = 0x60;
  waiting[4] = 135;
  net::SocketClient waiter;
  ASSERT_TRUE(waiter.Connect("127.0.0.1", port_));
  std::thread sending([&] { waiter.Send(waiting.data(), static_cast<int32_t>(waiting.size())); });
  ASSERT_TRUE(
      WaitForEvent("Requests in flight hold the request memory limit (1 MiB): a request "
                   "waits for memory before more of it is read.",
                   1));
  waiter.SetReceiveTimeout(50000);  // 250 ms here: no answer while the memory is held
  uint8_t answer[4];
  EXPECT_EQ(waiter.Receive(answer, 4), -1);
  holder.Close();  // its request ends 3 s (15 ms here) later and gives its memory back
  waiter.SetReceiveTimeout(2000000);
  EXPECT_EQ(waiter.Receive(answer, 4), 4);
  EXPECT_EQ(answer[0] | answer[1], 0);
  sending.join();
}

}  // namespace
}  // namespace frontend
