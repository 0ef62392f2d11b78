// The listener thread in this process: the client name a connection is known by, and the
// recovery from faults of the listening socket with its counts.
#include "frontend/listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "distribution/distribution_test_support.h"
#include "frontend/client_connection.h"
#include "net/socket_client.h"
#include "platform/test_support.h"
#include "service/process_flags.h"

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

// A listener thread of the service in this process, with a database listing one fake node, in
// compressed time so that each rebuild of the listening socket takes a fraction of a second.
class ListenerFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(database_.error(), "");
    distribution_testing::AnswerCount(node_, "0");
    ASSERT_EQ(database_.AddNode(node_), "");
    port_ = platform::testing::UnusedServerPort();
    database_.database().sources().WriteRegistryValues("\"Port\"=dword:" + Hex(port_) + "\n");
    // Like the service, the manager lives as long as the process: connection threads may still
    // use it after a test.
    service::g_distributionManager = new DistributionManager();
    service::g_stopRequested = 0;
    service::g_listenerActive = 0;
    service::g_restartRequested = 0;
  }

  void TearDown() override {
    platform::SocketFailNextAcceptsForTests(0);
    if (listener_.joinable()) {
      service::g_listenerActive = 0;
      Connect();  // the accept returns and the loop sees that the listener is no longer active
      listener_.join();
    }
    service::g_listenerActive = 0;
    service::g_restartRequested = 0;
  }

  static std::string Hex(uint16_t value) {
    char text[16];
    snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
    return text;
  }

  void StartListener() {
    listener_ = std::thread([this] { result_ = ListenerThread(); });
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
  distribution_testing::NodeListDatabase database_;
  testfixtures::FakeNode node_;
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
  while (service::g_accepting.load() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(service::g_accepting.load(), 1);
}

TEST_F(ListenerFaultTest, SixFaultsInARowEndTheListenerForARestart) {
  StartListener();
  platform::SocketFailNextAcceptsForTests(6);
  Connect();
  ASSERT_TRUE(WaitForEvent("Rovuzavevu Listener Thread has shutdown..", 1)) << events_.Read();
  listener_.join();
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(service::g_restartRequested.load(), 1);
  EXPECT_EQ(service::g_accepting.load(), 0);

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
