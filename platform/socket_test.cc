#include "platform/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/test_support.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

std::atomic<int> g_caughtSignals{0};

// Fires SIGUSR1 at one thread every millisecond, for at most 10 s, while it lives. The handler is
// installed without SA_RESTART, so every signal that finds the thread waiting in a call
// interrupts that call.
class SignalBarrage {
 public:
  explicit SignalBarrage(pthread_t target) {
    struct sigaction action {};
    action.sa_handler = [](int) { g_caughtSignals.fetch_add(1); };
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous_);
    g_caughtSignals = 0;
    firing_ = std::thread([this, target] {
      auto end = std::chrono::steady_clock::now() + 10s;
      while (!stop_ && std::chrono::steady_clock::now() < end) {
        pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  // Every signal fired has reached the target once the firing thread has ended.
  ~SignalBarrage() {
    stop_ = true;
    firing_.join();
    sigaction(SIGUSR1, &previous_, nullptr);
  }
  int caught() const { return g_caughtSignals.load(); }

 private:
  struct sigaction previous_ {};
  std::atomic<bool> stop_{false};
  std::thread firing_;
};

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

TEST(SocketTest, ListenAddressesAreIPv4OrIPv6LiteralsOnly) {
  struct Case {
    const char* text;
    bool valid;
    bool ipv6;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"127.0.0.1", true, false, {127, 0, 0, 1}},
      {"0.0.0.0", true, false, {0, 0, 0, 0}},
      {"10.1.2.3", true, false, {10, 1, 2, 3}},
      {"::", true, true, std::vector<uint8_t>(16, 0)},
      {"::1", true, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"fd00::2", true, true, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
      {"::ffff:10.0.0.1", true, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}},
      {"", false, false, {}},
      {"localhost", false, false, {}},
      {"10.1.2", false, false, {}},
      {"256.1.1.1", false, false, {}},
      {" 127.0.0.1", false, false, {}},
      {"127.0.0.1:7300", false, false, {}},
      {"[::1]", false, false, {}},
      {"fe80::1%eth0", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ListenAddress address;
    address.bytes[15] = 0x5a;  // left as it was when the text is refused
    ASSERT_EQ(ParseListenAddress(c.text, &address), c.valid);
    if (!c.valid) {
      EXPECT_EQ(address.bytes[15], 0x5a);
      continue;
    }
    EXPECT_EQ(address.ipv6, c.ipv6);
    EXPECT_EQ(std::vector<uint8_t>(address.bytes, address.bytes + c.bytes.size()), c.bytes);
  }
  EXPECT_FALSE(ParseListenAddress(nullptr, nullptr));
}

// A connection on loopback: the listening socket, the client's end and the accepted end, all
// closed when it goes (or at Close).
class LoopbackPair {
 public:
  LoopbackPair() {
    listener = SocketCreateTcp();
    if (!SocketBindLoopback(listener, 0) || !SocketListen(listener, 5)) return;
    port = SocketLocalPort(listener);
    client = SocketCreateTcp();
    if (SocketConnect(client, InetAddr("127.0.0.1"), port))
      accepted = SocketAccept(listener, nullptr);
  }
  ~LoopbackPair() { Close(); }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  bool connected() const { return accepted != kInvalidSocket; }
  void Close() {
    for (SocketHandle* socket : {&accepted, &client, &listener}) {
      if (*socket != kInvalidSocket) SocketClose(*socket);
      *socket = kInvalidSocket;
    }
  }

  SocketHandle listener = kInvalidSocket;
  SocketHandle client = kInvalidSocket;
  SocketHandle accepted = kInvalidSocket;
  uint16_t port = 0;
};

TEST(SocketTest, ReceiveTimeOutIs10060AndRefusedConnectIs10061) {
  SetTimeScaleForTests(1000);
  LoopbackPair pair;
  ASSERT_TRUE(pair.connected());
  const uint16_t port = pair.port;
  ASSERT_TRUE(SocketSetReceiveTimeout(pair.client, 100000));  // 100 ms in compressed time
  char byte;
  EXPECT_EQ(SocketReceive(pair.client, &byte, 1), kSocketError);
  EXPECT_EQ(SocketLastError(), kWsaConnectionTimedOut);
  pair.Close();

  SocketHandle refused = SocketCreateTcp();
  EXPECT_FALSE(SocketConnect(refused, InetAddr("127.0.0.1"), port));
  EXPECT_EQ(SocketLastError(), 10061);
  SocketClose(refused);
  SetTimeScaleForTests(0);
}

// A receive with a time-out of its own: bytes that are there come at once, a silent peer runs it
// out with 10060, and a shutdown by another thread ends the wait with 0 at once.
TEST(SocketTest, ReceiveWithinTimesOutAndAShutdownEndsIt) {
  SetTimeScaleForTests(1000);
  LoopbackPair pair;
  ASSERT_TRUE(pair.connected());
  const SocketHandle client = pair.client;
  const SocketHandle accepted = pair.accepted;
  char bytes[8];
  ASSERT_EQ(SocketSend(client, "ab", 2), 2);
  EXPECT_EQ(SocketReceiveWithin(accepted, bytes, sizeof bytes, 100000), 2);
  EXPECT_EQ(SocketReceiveWithin(accepted, bytes, sizeof bytes, 100000), kSocketError);
  EXPECT_EQ(SocketLastError(), kWsaConnectionTimedOut);
  ASSERT_EQ(SocketSend(client, "c", 1), 1);
  EXPECT_EQ(SocketReceiveWithin(accepted, bytes, sizeof bytes, 0), kSocketError)
      << "a time-out of 0 has run out already";

  SetTimeScaleForTests(0);
  std::thread shutter([&] {
    std::this_thread::sleep_for(50ms);
    SocketShutdownBoth(accepted);
  });
  auto started = std::chrono::steady_clock::now();
  int got;
  do {  // the byte still waiting may come first
    got = SocketReceiveWithin(accepted, bytes, sizeof bytes, 600000);
  } while (got > 0);
  shutter.join();
  EXPECT_EQ(got, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

// A prefix and its message sent one after the other must not wait for the peer's delayed
// acknowledgement: both ends of a connection send without delay.
TEST(SocketTest, ConnectedAndAcceptedSocketsSendWithoutDelay) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.connected());
  for (SocketHandle socket : {pair.client, pair.accepted}) {
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0);
  }
}

// A listener with a backlog of 0 takes one waiting connection; the kernel drops the first
// handshake packet of the next, so that its connect waits about a second for the resend, under a
// signal every millisecond. The waiting connection is accepted meanwhile to make room.
TEST(SocketTest, ConnectInterruptedBySignalsCompletes) {
  SocketHandle listener = SocketCreateTcp();
  ASSERT_TRUE(SocketBindLoopback(listener, 0));
  ASSERT_TRUE(SocketListen(listener, 0));
  uint16_t port = SocketLocalPort(listener);
  SocketHandle waiting = SocketCreateTcp();
  ASSERT_TRUE(SocketConnect(waiting, InetAddr("127.0.0.1"), port));
  SocketHandle firstAccepted = kInvalidSocket;
  std::thread acceptor([&] {
    std::this_thread::sleep_for(200ms);
    firstAccepted = SocketAccept(listener, nullptr);
  });

  SocketHandle client = SocketCreateTcp();
  bool connected = false;
  int signalsDuringConnect = 0;
  {
    SignalBarrage barrage(pthread_self());
    connected = SocketConnect(client, InetAddr("127.0.0.1"), port);
    signalsDuringConnect = barrage.caught();
  }
  acceptor.join();
  EXPECT_TRUE(connected) << "last socket error " << SocketLastError();
  EXPECT_GT(signalsDuringConnect, 0);

  // The connection is a working one.
  ASSERT_NE(firstAccepted, kInvalidSocket);
  SocketHandle accepted = SocketAccept(listener, nullptr);
  ASSERT_NE(accepted, kInvalidSocket);
  EXPECT_EQ(SocketSend(client, "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(SocketReceive(accepted, &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  for (SocketHandle socket : {accepted, client, firstAccepted, waiting, listener}) {
    SocketClose(socket);
  }
}

// Under a signal every millisecond, a receive and an accept with a receive time-out of 300 ms
// still take what arrives, and still fail with their time-out code after about 300 ms: signals
// neither end them early nor start their time-out again.
TEST(SocketTest, SignalsNeitherEndNorStretchWaitsWithATimeOut) {
  SetTimeScaleForTests(1);
  LoopbackPair pair;
  ASSERT_TRUE(pair.connected());
  const SocketHandle listener = pair.listener;
  const SocketHandle client = pair.client;
  const SocketHandle server = pair.accepted;
  const uint16_t port = pair.port;
  ASSERT_TRUE(SocketSetReceiveTimeout(listener, 300));
  ASSERT_TRUE(SocketSetReceiveTimeout(client, 300));
  SocketHandle late = SocketCreateTcp();

  char byte = 0;
  struct Case {
    const char* call;
    std::function<void()> arrival;  // run 100 ms into the call; null: nothing arrives
    std::function<bool()> wait;     // true when the call took what arrived
    int timeoutCode;
  } cases[] = {
      {"receive of a byte", [&] { SocketSend(server, "y", 1); },
       [&] { return SocketReceive(client, &byte, 1) == 1 && byte == 'y'; }, kWsaConnectionTimedOut},
      {"receive", nullptr, [&] { return SocketReceive(client, &byte, 1) == 1; },
       kWsaConnectionTimedOut},
      {"accept of a connection", [&] { SocketConnect(late, InetAddr("127.0.0.1"), port); },
       [&] {
         SocketHandle accepted = SocketAccept(listener, nullptr);
         if (accepted != kInvalidSocket) SocketClose(accepted);
         return accepted != kInvalidSocket;
       },
       10035},
      {"accept", nullptr, [&] { return SocketAccept(listener, nullptr) != kInvalidSocket; }, 10035},
  };
  for (const Case& c : cases) {
    std::thread arrival([&c] {
      if (!c.arrival) return;
      std::this_thread::sleep_for(100ms);
      c.arrival();
    });
    SignalBarrage barrage(pthread_self());
    auto start = std::chrono::steady_clock::now();
    bool took = c.wait();
    auto elapsed = std::chrono::steady_clock::now() - start;
    int signals = barrage.caught();
    arrival.join();
    EXPECT_GT(signals, 0) << c.call;
    if (c.arrival) {
      EXPECT_TRUE(took) << c.call << ": last socket error " << SocketLastError();
    } else {
      EXPECT_FALSE(took) << c.call;
      EXPECT_EQ(SocketLastError(), c.timeoutCode) << c.call;
      EXPECT_GE(elapsed, 250ms) << c.call;
      EXPECT_LT(elapsed, 3s) << c.call;
    }
  }
  SocketClose(late);
  SetTimeScaleForTests(0);
}

// A client's connection by host name or address, IPv6 included: the first address that accepts.
TEST(SocketTest, ConnectHostTakesNamesAndBothAddressFamilies) {
  SocketHandle listener = SocketCreateTcp();
  ASSERT_TRUE(SocketBindLoopback(listener, 0));
  ASSERT_TRUE(SocketListen(listener, 5));
  const uint16_t port = SocketLocalPort(listener);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SocketHandle client = SocketConnectHost(host, port);
    EXPECT_NE(client, kInvalidSocket) << host << " " << SocketLastError();
    SocketHandle accepted = SocketAccept(listener, nullptr);
    EXPECT_NE(accepted, kInvalidSocket) << host;
    SocketClose(accepted);
    if (client != kInvalidSocket) SocketClose(client);
  }
  SocketClose(listener);
  EXPECT_EQ(SocketConnectHost("127.0.0.1", port), kInvalidSocket);
  EXPECT_EQ(SocketLastError(), 10061);
  EXPECT_EQ(SocketConnectHost("no-such-host.invalid", port), kInvalidSocket);
  EXPECT_TRUE(SocketLastError() == kWsaHostNotFound || SocketLastError() == kWsaNoData);

  uint16_t port6 = 0;
  const int listener6 = testing::ListenOnIpv6Loopback(&port6);
  if (listener6 < 0) GTEST_SKIP() << "no IPv6 loopback on this machine";
  SocketHandle client = SocketConnectHost("::1", port6);
  EXPECT_NE(client, kInvalidSocket) << SocketLastError();
  const char byte = 'x';
  char received = 0;
  SocketHandle accepted = SocketAccept(listener6, nullptr);
  ASSERT_NE(accepted, kInvalidSocket);
  EXPECT_EQ(SocketSend(client, &byte, 1), 1);
  EXPECT_EQ(SocketReceive(accepted, &received, 1), 1);
  EXPECT_EQ(received, 'x');
  SocketClose(accepted);
  SocketClose(client);
  close(listener6);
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
