// The listener in this process: the client name a connection is known by, and the
// recovery from faults of the listening socket with its counts.
#include "frontend/listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/service_state.h"
#include "distribution/distribution_manager.h"
#include "distribution/distribution_test_support.h"
#include "frontend/client_connection.h"
#include "net/socket_client.h"
#include "platform/test_support.h"
#include "store/store_test_support.h"

namespace frontend {
namespace {

TEST(ResolveClientNameTest, AReverseNameReplacesTheAddressOtherwiseTheAddressStays) {
  const struct {
    const char* peer;
    const char* name;
  } cases[] = {
      {"127.0.0.1", "localhost"},            // the hosts file names it
      {"192.0.2.1", "192.0.2.1"},            // a documentation address: no reverse entry anywhere
      {"not-an-address", "not-an-address"},  // not IPv4: no lookup at all
  };
  for (const auto& each : cases) {
    char name[kClientNameSize];
    ResolveClientName(each.peer, name, sizeof name);
    EXPECT_STREQ(name, each.name) << each.peer;
  }
}

TEST(ResolveClientNameTest, TheNameIsCutToTheBuffer) {
  char name[6];
  ResolveClientName("192.0.2.1", name, sizeof name);
  EXPECT_STREQ(name, "192.0");
}

int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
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

}  // namespace
}  // namespace frontend
