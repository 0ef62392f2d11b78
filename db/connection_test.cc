/*
 * Tests the connect functions against real test data sources, with platform sleeps scaled down so
 * the retry schedule runs fast. ClosingListener stands in for a database that accepts TCP
 * connections and then fails them, and it counts the attempts. The tests check the number of
 * attempts, the scaled time spent waiting, the error texts, the socket options that the data
 * source passes to libpq, and that the password is reread.
 */
#include "db/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "db/test_database.h"
#include "platform/clock.h"

namespace db {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// 15-second waits become 30 ms.
constexpr uint32_t kTimeScale = 500;
// The 20 waits that separate 21 attempts, 20 x 15000 = 300000 ms, in the units that
// platform::ClockMilliseconds reports.
constexpr int64_t kAllWaitsMs = 20 * 15000;

std::string ErrorText(const OdbcSession& session) {
  char text[512];
  session.mGetErrorText(text, sizeof text);
  return text;
}

class ConnectWithRetryTest : public ::testing::Test {
 protected:
  // Every test needs working test data sources. The scale set here is undone in TearDown so it
  // does not leak into other tests.
  void SetUp() override {
    ASSERT_EQ(sources_.error(), "");
    platform::SetTimeScaleForTests(kTimeScale);
  }
  void TearDown() override { platform::SetTimeScaleForTests(0); }

  testing::TestDataSources sources_;
};

TEST_F(ConnectWithRetryTest, ConnectsAsHbxWithThePasswordFromTheRegistry) {
  OdbcSession session;
  ASSERT_EQ(ConnectWithRetry(session), 0) << ErrorText(session);
  // The cast to varchar(20) keeps the user name within the 21-byte buffer that is bound below.
  ASSERT_EQ(session.mExecute("SELECT current_user::varchar(20)"), 0);
  char user[21] = {};
  SQLLEN indicator = 0;
  int16_t fetched = 0;
  ASSERT_EQ(session.mBindColChar(1, user, sizeof user, &indicator), 0);
  ASSERT_EQ(session.mFetch(&fetched), 0);
  EXPECT_STREQ(user, "HBX");
}

TEST_F(ConnectWithRetryTest, MakesTwentyOneAttemptsFifteenSecondsApartThenGivesUp) {
  testing::ClosingListener server;
  ASSERT_NE(server.port(), 0);
  // Points the data source at a listener that closes every connection, so every attempt fails.
  sources_.DefineAt("VIRIROR", server.port(), "rovuzavevu");
  OdbcSession session;
  int64_t start = platform::ClockMilliseconds();
  int32_t code = ConnectWithRetry(session);
  int64_t elapsed = platform::ClockMilliseconds() - start;
  EXPECT_NE(code, 0);
  EXPECT_EQ(session.ResultCode(), code);
  // 21 = the first attempt plus kConnectRetries retries. The elapsed time must cover every wait.
  EXPECT_EQ(server.accepted(), 21);
  EXPECT_GE(elapsed, kAllWaitsMs);
  EXPECT_THAT(ErrorText(session), StartsWith("SQLConnect : 08001 : "));
  EXPECT_FALSE(session.IsConnected());
}

TEST_F(ConnectWithRetryTest, ACursorGetsTheSameAttemptsAndTheSessionsMessage) {
  testing::ClosingListener server;
  sources_.DefineAt("VIRIROR", server.port(), "rovuzavevu");
  OdbcCursor cursor;
  // The cursor needs a session from odbcexeAlloc before ConnectWithRetry can use it.
  odbcexeAlloc(cursor);
  int64_t start = platform::ClockMilliseconds();
  int32_t code = ConnectWithRetry(cursor);
  EXPECT_NE(code, 0);
  EXPECT_EQ(cursor.resultCode, code);
  EXPECT_EQ(server.accepted(), 21);
  EXPECT_GE(platform::ClockMilliseconds() - start, kAllWaitsMs);
  EXPECT_THAT(std::string(cursor.message), StartsWith("SQLConnect : 08001 : "));
}

// The socket of this process connected to the given local port, -1 when there is none.
int SocketConnectedTo(uint16_t port) {
  // Tries getpeername on each open descriptor of this process. Descriptors that are not sockets
  // fail the call and are skipped. Only IPv4 peers are matched.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

// The data source passes libpq options that end a session whose server vanished without a word
// (scripts/db.sh and deploy/odbc.ini.template write the same): they reach the session's socket.
TEST_F(ConnectWithRetryTest, TheDataSourcesLibpqOptionsReachTheSessionsSocket) {
  OdbcSession session;
  ASSERT_EQ(ConnectOnce(session), 0) << ErrorText(session);
  int fd = SocketConnectedTo(sources_.LocalPort());
  ASSERT_GE(fd, 0);
  int value = 0;
  socklen_t size = sizeof value;
  // 10000 ms user time-out, keepalive on, and 10 s idle before the first probe. These are the
  // values the data source's libpq options give.
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, &size), 0);
  EXPECT_EQ(value, 10000);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &size), 0);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &value, &size), 0);
  EXPECT_EQ(value, 10);
}

// A server that takes the connection and never answers: each attempt ends at its login
// time-out (10 s, at least a second of real time whatever the scale), not when the network gives
// up. The lookup's attempt takes its own, shorter time-out.
TEST_F(ConnectWithRetryTest, AnAttemptOnAServerThatDoesNotAnswerEndsAtItsLoginTimeout) {
  // kHeld keeps each accepted connection open without answering, so an attempt can only end
  // through its login time-out.
  testing::ClosingListener server(testing::ClosingListener::Accepted::kHeld);
  sources_.DefineAt("VIRIROR", server.port(), "rovuzavevu");
  for (bool lookup : {false, true}) {
    OdbcCursor cursor;
    odbcexeAlloc(cursor);
    const auto start = std::chrono::steady_clock::now();
    int32_t code = lookup ? ConnectForLookup(cursor) : ConnectOnce(cursor);
    EXPECT_NE(code, 0);
    // Wall-clock time, not the scaled platform clock. One attempt each and no retry, hence two
    // accepted connections in all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << lookup;
    EXPECT_THAT(std::string(cursor.message), StartsWith("SQLConnect : 08001 : ")) << lookup;
  }
  EXPECT_EQ(server.accepted(), 2);
}

TEST_F(ConnectWithRetryTest, StopsRetryingAsSoonAsTheDatabaseLetsItIn) {
  testing::ClosingListener server;
  sources_.DefineAt("VIRIROR", server.port(), "rovuzavevu");
  // Once three attempts have been refused, the data source is pointed at the real database. A
  // later retry then succeeds well before the 21st attempt.
  std::thread repair([&] {
    while (server.accepted() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sources_.DefineLocal("VIRIROR", "rovuzavevu");
  });
  OdbcSession session;
  int32_t code = ConnectWithRetry(session);
  repair.join();
  EXPECT_EQ(code, 0) << ErrorText(session);
  EXPECT_TRUE(session.IsConnected());
  EXPECT_GE(server.accepted(), 3);
  EXPECT_LT(server.accepted(), 21);
}

TEST_F(ConnectWithRetryTest, ReadsThePasswordAfreshForEveryAttempt) {
  sources_.WriteRegistryWithPassword("wrong password");
  std::thread repair([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Rewrites the registry while ConnectWithRetry sleeps. Elapsed time of at least one 15000 ms
    // wait shows the first attempt failed and a later one, rereading the password, got in.
    sources_.WriteRegistryValues("");
  });
  OdbcSession session;
  int64_t start = platform::ClockMilliseconds();
  int32_t code = ConnectWithRetry(session);
  repair.join();
  EXPECT_EQ(code, 0) << ErrorText(session);
  EXPECT_GE(platform::ClockMilliseconds() - start, 15000);
  // The earlier refusals are still the session's last failure text.
  EXPECT_THAT(ErrorText(session), HasSubstr("password authentication failed"));
}

TEST_F(ConnectWithRetryTest, AWrongPasswordGivesUpAfterAllAttemptsWithTheServersText) {
  sources_.WriteRegistryWithPassword("wrong password");
  OdbcSession session;
  int64_t start = platform::ClockMilliseconds();
  EXPECT_NE(ConnectWithRetry(session), 0);
  EXPECT_GE(platform::ClockMilliseconds() - start, kAllWaitsMs);
  EXPECT_THAT(ErrorText(session), HasSubstr("password authentication failed for user \"HBX\""));
}

TEST_F(ConnectWithRetryTest, WithoutAPasswordSettingTheConnectionIsRefused) {
  // A registry with no key leaves the password buffer empty, and the server refuses the login.
  platform::testing::TempRegistry noPassword("REGEDIT4\n");
  OdbcSession session;
  EXPECT_NE(ConnectWithRetry(session), 0);
  EXPECT_THAT(ErrorText(session), StartsWith("SQLConnect : 08001 : "));
}

}  // namespace
}  // namespace db
