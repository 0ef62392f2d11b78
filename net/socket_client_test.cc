/*
 * Exercises SocketClient over loopback against LoopbackListener: refused and unresolvable
 * connects, a second Connect on a live object, a multi-megabyte Send read back by another thread,
 * receive time-out, peer close, calls after Close, and the cutting of the error text.
 */
#include "net/socket_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "net/socket_test_peer.h"
#include "platform/clock.h"

namespace net {
namespace {

using testing::LoopbackListener;
using ::testing::StartsWith;

// The buffer is prefilled with 'x', so the returned string ends only where GetErrorText wrote its
// terminator within size.
std::string ErrorText(const SocketClient& client, int32_t size = 256) {
  std::vector<char> buffer(static_cast<size_t>(size), 'x');
  client.GetErrorText(buffer.data(), size);
  return buffer.data();
}

TEST(SocketClientTest, RefusedConnectLeavesTheObjectUnconnected) {
  SocketClient client;
  EXPECT_FALSE(client.Connect("127.0.0.1", testing::RefusingPort()));
  EXPECT_FALSE(client.IsConnected());
  // The context "Connect " carries its own trailing space, which gives the "Connect : " form.
  EXPECT_EQ(ErrorText(client), "Connect : Connection refused (10061)");
}

TEST(SocketClientTest, UnknownHostIsALookupError) {
  SocketClient client;
  EXPECT_FALSE(client.Connect("no-such-host.invalid", 80));
  EXPECT_THAT(ErrorText(client), StartsWith("lookup address error: "));
}

TEST(SocketClientTest, ConnectWhileConnectedKeepsTheSocket) {
  LoopbackListener listener;
  SocketClient client;
  ASSERT_TRUE(client.Connect("localhost", listener.port()));
  platform::SocketHandle accepted = listener.Accept();
  // Another port entirely: still true, nothing new is opened.
  EXPECT_TRUE(client.Connect("127.0.0.1", testing::RefusingPort()));
  // Wrapping the accepted handle makes the server object own it and close it at the end of the
  // test.
  SocketClient server(accepted);
  ASSERT_TRUE(client.Send("hi", 2));
  char buffer[4] = {};
  EXPECT_EQ(server.Receive(buffer, sizeof buffer), 2);
  EXPECT_STREQ(buffer, "hi");
}

TEST(SocketClientTest, SendDeliversALargeBufferWhole) {
  LoopbackListener listener;
  SocketClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", listener.port()));
  SocketClient server(listener.Accept());
  // 8 << 20 is 8 MiB; the pattern i * 7 makes a lost or misordered chunk show up in the
  // comparison.
  std::vector<char> data(8 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::vector<char> received;
  // The reader drains the socket while Send runs; without it, Send would stall once the socket
  // buffers fill.
  std::thread reader([&] {
    std::vector<char> chunk(65536);
    while (received.size() < data.size()) {
      int32_t n = server.Receive(chunk.data(), static_cast<int32_t>(chunk.size()));
      // Stopping on 0 or -1 ends the loop on a close or an error, so join cannot hang.
      if (n <= 0) break;
      received.insert(received.end(), chunk.begin(), chunk.begin() + n);
    }
  });
  EXPECT_TRUE(client.Send(data.data(), static_cast<int32_t>(data.size())));
  reader.join();
  EXPECT_EQ(received, data);
}

TEST(SocketClientTest, PeerCloseReceiveTimeOutAndNoConnection) {
  platform::SetTimeScaleForTests(1000);
  LoopbackListener listener;
  SocketClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", listener.port()));
  auto server = std::make_unique<SocketClient>(listener.Accept());
  char buffer[8];
  client.SetReceiveTimeout(105000);  // 105 ms in compressed time
  EXPECT_EQ(client.Receive(buffer, sizeof buffer), -1);
  EXPECT_EQ(ErrorText(client), "Socket: Connection timed out (10060)");

  // Destroying the server runs its Close, so the client's next Receive sees the peer close as 0.
  server.reset();  // the peer closes
  EXPECT_EQ(client.Receive(buffer, sizeof buffer), 0);
  EXPECT_EQ(ErrorText(client), "Connection closed by peer.");
  platform::SetTimeScaleForTests(0);

  // After Close, Send and Receive fail from the connected_ check alone.
  EXPECT_TRUE(client.Close());
  EXPECT_FALSE(client.IsConnected());
  EXPECT_FALSE(client.Send("x", 1));
  EXPECT_EQ(ErrorText(client), "No Connection");
  EXPECT_EQ(client.Receive(buffer, sizeof buffer), -1);
  EXPECT_EQ(ErrorText(client), "No Connection");
}

TEST(SocketClientTest, ErrorTextIsCutToSizeMinusOne) {
  SocketClient client;
  // A never-connected Send only sets "No Connection", which the three sizes below then cut.
  client.Send("x", 1);
  // A size of 1 leaves room for the terminator only.
  EXPECT_EQ(ErrorText(client, 1), "");
  EXPECT_EQ(ErrorText(client, 5), "No C");
  EXPECT_EQ(ErrorText(client, 100), "No Connection");
}

}  // namespace
}  // namespace net
