/*
 * Checks SocketServer on real sockets: a bind on a taken port, accept and the peer address text
 * with its cut, release of the port by Close and by the destructor, which clients a server bound
 * to one address accepts, and a bind to an address not on this host. Servers are built on port 0
 * and report their port through BoundPort, so no test needs a fixed free port.
 */
#include "net/socket_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "net/socket_client.h"
#include "net/socket_test_peer.h"

namespace net {
namespace {

// The buffer holds 256 characters, so size must stay at or below that; GetErrorText terminates
// within size.
std::string ErrorText(const SocketServer& server, int32_t size = 256) {
  char buffer[256];
  server.GetErrorText(buffer, size);
  return buffer;
}

TEST(SocketServerTest, BindOnATakenPortFails) {
  SocketServer first(0);
  ASSERT_TRUE(first.IsListening());
  // The port is still held by first, so the bind fails with 10048 and the object does not listen.
  SocketServer second(first.BoundPort());
  EXPECT_FALSE(second.IsListening());
  EXPECT_EQ(ErrorText(second), "Bind : Address already in use (10048)");
  // A size of 10 keeps the first 9 characters.
  EXPECT_EQ(ErrorText(second, 10), "Bind : Ad");
  EXPECT_EQ(second.AcceptConnections(), platform::kInvalidSocket);
  // Accept on a server that is not listening fails at once, and its text replaces the bind error.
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
  // A size of 8 keeps 7 characters, "127.0.0".
  server.GetPeerAddress(address, 8);
  EXPECT_STREQ(address, "127.0.0");
}

TEST(SocketServerTest, CloseOrDestructionReleasesThePort) {
  {
    SocketServer server(0);
    uint16_t port = server.BoundPort();
    // Close leaves socket_ invalid, so accept fails and the port can be bound again while this
    // object still exists.
    server.Close();
    EXPECT_EQ(server.AcceptConnections(), platform::kInvalidSocket);
    SocketServer again(port);
    EXPECT_TRUE(again.IsListening());
  }
  auto server = std::make_unique<SocketServer>(0);
  uint16_t port = server->BoundPort();
  // reset runs the destructor, which must free the port for the next bind.
  server.reset();
  SocketServer again(port);
  EXPECT_TRUE(again.IsListening());
  SocketClient client;
  // The connect shows that the second server really listens on the reused port.
  EXPECT_TRUE(client.Connect("127.0.0.1", port));
}

// Connects a plain socket to address:port (IPv4 or IPv6 text); the descriptor, or -1 when refused.
int ConnectTo(const char* address, uint16_t port) {
  // sockaddr_storage has room for either family and starts zeroed, so fields that are not set stay
  // 0.
  sockaddr_storage target{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&target);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&target);
  // IPv4 text is tried first; text that neither family parses is a test failure.
  if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    ADD_FAILURE() << address;
    return -1;
  }
  int fd = socket(target.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // A refused connect closes the descriptor and returns -1, which the rows with a null peer
  // expect.
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A server on one address takes clients of that address only, and names each peer by its
// address: the dotted quad for IPv4 clients, also when they reach an IPv6 socket.
TEST(SocketServerTest, ListensOnItsAddressOnly) {
  struct Client {
    const char* connectTo;
    const char* peer;  // null: refused
  };
  struct Case {
    const char* listenOn;
    Client clients[2];
  } cases[] = {
      {"127.0.0.1", {{"127.0.0.1", "127.0.0.1"}, {"::1", nullptr}}},
      {"::1", {{"::1", "::1"}, {"127.0.0.1", nullptr}}},
      {"::", {{"::1", "::1"}, {"127.0.0.1", "127.0.0.1"}}},
      {"0.0.0.0", {{"127.0.0.1", "127.0.0.1"}, {"::1", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listenOn);
    platform::ListenAddress address;
    ASSERT_TRUE(platform::ParseListenAddress(c.listenOn, &address));
    SocketServer server(address, 0);
    ASSERT_TRUE(server.IsListening()) << ErrorText(server);
    for (const Client& client : c.clients) {
      SCOPED_TRACE(client.connectTo);
      int fd = ConnectTo(client.connectTo, server.BoundPort());
      // An unexpected success is still closed so that the descriptor is not leaked.
      if (client.peer == nullptr) {
        EXPECT_LT(fd, 0);
        if (fd >= 0) close(fd);
        continue;
      }
      ASSERT_GE(fd, 0);
      // Accept comes only after a successful connect, since it blocks until a client arrives.
      platform::SocketHandle accepted = server.AcceptConnections();
      ASSERT_NE(accepted, platform::kInvalidSocket) << ErrorText(server);
      // Wrapping the accepted handle closes it at the end of each client.
      SocketClient connection(accepted);
      char peer[kPeerAddressSize];
      server.GetPeerAddress(peer, sizeof peer);
      EXPECT_STREQ(peer, client.peer);
      close(fd);
    }
  }
}

TEST(SocketServerTest, AnAddressThatIsNotThisHostsCannotBeBound) {
  platform::ListenAddress address;
  ASSERT_TRUE(platform::ParseListenAddress("192.0.2.1", &address));  // documentation range
  SocketServer server(address, 0);
  EXPECT_FALSE(server.IsListening());
  // The text comes from RecordError with context "Bind " and the thread's last socket error.
  EXPECT_EQ(ErrorText(server), "Bind : Can't assign requested address (10049)");
}

}  // namespace
}  // namespace net
