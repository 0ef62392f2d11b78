#include "net/socket_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/socket_client.h"
#include "net/socket_test_peer.h"

namespace net {
namespace {

std::string ErrorText(const SocketServer& server, int32_t size = 256) {
  char buffer[256];
  server.GetErrorText(buffer, size);
  return buffer;
}

TEST(SocketServerTest, BindOnATakenPortFails) {
  SocketServer first(0);
  ASSERT_TRUE(first.IsListening());
  SocketServer second(first.BoundPort());
  EXPECT_FALSE(second.IsListening());
  EXPECT_EQ(ErrorText(second), "Bind : Address already in use (10048)");
  EXPECT_EQ(ErrorText(second, 10), "Bind : Ad");
  EXPECT_EQ(second.AcceptConnections(), platform::kInvalidSocket);
  EXPECT_EQ(ErrorText(second), "SocketServer Not Listening For Connections");
}

TEST(SocketServerTest, AcceptsAndKeepsThePeerAddress) {
  SocketServer server(0);
  ASSERT_TRUE(server.IsListening());
  SocketClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.BoundPort()));
  platform::SocketHandle accepted = server.AcceptConnections();
  ASSERT_NE(accepted, platform::kInvalidSocket);
  SocketClient connection(accepted);
  char address[32];
  server.GetPeerAddress(address, sizeof address);
  EXPECT_STREQ(address, "127.0.0.1");
  server.GetPeerAddress(address, 8);
  EXPECT_STREQ(address, "127.0.0");
}

TEST(SocketServerTest, CloseOrDestructionReleasesThePort) {
  {
    SocketServer server(0);
    uint16_t port = server.BoundPort();
    server.Close();
    EXPECT_EQ(server.AcceptConnections(), platform::kInvalidSocket);
    SocketServer again(port);
    EXPECT_TRUE(again.IsListening());
  }
  auto server = std::make_unique<SocketServer>(0);
  uint16_t port = server->BoundPort();
  server.reset();
  SocketServer again(port);
  EXPECT_TRUE(again.IsListening());
  SocketClient client;
  EXPECT_TRUE(client.Connect("127.0.0.1", port));
}

}  // namespace
}  // namespace net
