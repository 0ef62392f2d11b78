#include "platform/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/clock.h"

namespace platform {
namespace {

TEST(SocketTest, ErrnoMapsToTheWinsockCodes) {
  struct Case {
    int error;
    int code;
  } cases[] = {
      {EINTR, 10004},        {EBADF, 10009},         {EACCES, 10013},      {EINVAL, 10022},
      {EMFILE, 10024},       {EAGAIN, 10035},        {EINPROGRESS, 10036}, {ENOTSOCK, 10038},
      {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},    {ENETUNREACH, 10051},
      {ECONNABORTED, 10053}, {ECONNRESET, 10054},    {EPIPE, 10054},       {ENOBUFS, 10055},
      {EISCONN, 10056},      {ENOTCONN, 10057},      {ETIMEDOUT, 10060},   {ECONNREFUSED, 10061},
      {EHOSTUNREACH, 10065}, {EDQUOT, 10069},        {ESTALE, 10070},
  };
  for (const Case& c : cases) EXPECT_EQ(WinsockCodeFromErrno(c.error), c.code) << c.error;
}

TEST(SocketTest, ReceiveTimeOutIs10060AndRefusedConnectIs10061) {
  SetTimeScaleForTests(1000);
  SocketHandle listener = SocketCreateTcp();
  ASSERT_TRUE(SocketBindLoopback(listener, 0));
  ASSERT_TRUE(SocketListen(listener, 5));
  uint16_t port = SocketLocalPort(listener);
  SocketHandle client = SocketCreateTcp();
  ASSERT_TRUE(SocketConnect(client, InetAddr("127.0.0.1"), port));
  SocketHandle accepted = SocketAccept(listener, nullptr);
  ASSERT_NE(accepted, kInvalidSocket);
  ASSERT_TRUE(SocketSetReceiveTimeout(client, 100000));  // 100 ms in compressed time
  char byte;
  EXPECT_EQ(SocketReceive(client, &byte, 1), kSocketError);
  EXPECT_EQ(SocketLastError(), kWsaConnectionTimedOut);
  SocketClose(accepted);
  SocketClose(client);
  SocketClose(listener);

  SocketHandle refused = SocketCreateTcp();
  EXPECT_FALSE(SocketConnect(refused, InetAddr("127.0.0.1"), port));
  EXPECT_EQ(SocketLastError(), 10061);
  SocketClose(refused);
  SetTimeScaleForTests(0);
}

// A prefix and its message sent one after the other must not wait for the peer's delayed
// acknowledgement: both ends of a connection send without delay.
TEST(SocketTest, ConnectedAndAcceptedSocketsSendWithoutDelay) {
  SocketHandle listener = SocketCreateTcp();
  ASSERT_TRUE(SocketBindLoopback(listener, 0));
  ASSERT_TRUE(SocketListen(listener, 5));
  SocketHandle client = SocketCreateTcp();
  ASSERT_TRUE(SocketConnect(client, InetAddr("127.0.0.1"), SocketLocalPort(listener)));
  SocketHandle accepted = SocketAccept(listener, nullptr);
  ASSERT_NE(accepted, kInvalidSocket);
  for (SocketHandle socket : {client, accepted}) {
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0);
  }
  SocketClose(accepted);
  SocketClose(client);
  SocketClose(listener);
}

TEST(SocketTest, NameLookups) {
  EXPECT_EQ(InetAddr("10.1.2.3"), 0x0302010Au);
  EXPECT_EQ(InetAddr("host.example"), kInaddrNone);
  uint32_t address = 0;
  ASSERT_TRUE(LookupHostAddress("localhost", &address));
  EXPECT_EQ(address & 0xFF, 127u);
  EXPECT_FALSE(LookupHostAddress("no-such-host.invalid", &address));
  EXPECT_TRUE(SocketLastError() == kWsaHostNotFound || SocketLastError() == kWsaNoData);
}

}  // namespace
}  // namespace platform
