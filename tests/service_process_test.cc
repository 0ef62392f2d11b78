// The service program as a service manager runs it: its status reports, controls, start-up,
// registration and stop, with a registry file, an event log, a notification socket and a
// database of the test's own.
#include "tests/service_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/wire_order.h"
#include "db/test_database.h"
#include "frontend/client_protocol.h"
#include "net/socket_client.h"
#include "net/socket_server.h"
#include "platform/service_control.h"
#include "platform/test_support.h"
#include "tests/loopback_relay.h"
#include "tools/client/client_exchange.h"
#include "tools/client/client_request.h"

namespace testfixtures {
namespace {

using platform::ProcessSignal;

constexpr uint32_t kStartMs = 60000;
constexpr uint32_t kEventMs = 60000;
constexpr uint32_t kStopMs = 30000;
constexpr const char* kServerStarted = "Server started.  Listening for client connections.";

// A database, a registry and a node list for one service: the single node of the list is a
// loopback port where nobody listens, so the service starts with every node offline.
class ServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(database_.error(), "");
    ASSERT_FALSE(stateFolder_.path().empty());
    port_ = FreeLoopbackPort();
    WriteRegistry(700);
    ASSERT_EQ(AddNode(FreeLoopbackPort()), "");
  }

  void WriteRegistry(uint32_t threshold, const std::string& extraValues = "") {
    database_.sources().WriteRegistryValues(
        ServiceRegistryValues(port_, threshold, stateFolder_.path()) + extraValues);
  }

  std::string AddNode(uint16_t port) {
    ++nodes_;
    return database_.Execute("INSERT INTO qor_node (list_order, host, port) VALUES (" +
                             std::to_string(nodes_) + ", '127.0.0.1', " + std::to_string(port) +
                             ")");
  }

  // Starts the service and waits until it reports running and its listener accepts clients.
  void StartServing(ServiceProcess& service) {
    ASSERT_EQ(service.Start(), "");
    ASSERT_EQ(service.WaitForState(platform::kServiceRunning, kStartMs).state,
              platform::kServiceRunning);
    ASSERT_TRUE(service.WaitForEvent(kServerStarted, kEventMs)) << service.Events();
  }

  // A count request through the client code; the response frame, empty when none came.
  std::vector<uint8_t> AskCount() {
    client::ClientRequest request;
    request.kind = frontend::kHowMany;
    client::ExchangeResult result =
        client::ExchangeFrame("127.0.0.1", port_, client::EncodeRequest(request).frame, 30000);
    return result.response;
  }

  db::testing::Rows Registrations() {
    std::string error;
    db::testing::Rows rows =
        database_.Query("SELECT host, port, active FROM qor_matcher ORDER BY host", &error);
    EXPECT_EQ(error, "");
    return rows;
  }

  db::testing::ScratchDatabase database_;
  platform::testing::TempFolder stateFolder_;
  uint16_t port_ = 0;
  int nodes_ = 0;
};

// After a stop control: stop pending three times, then stopped, and the program ends with 0.
void ExpectStopSequence(ServiceProcess& service, int64_t stopSentMs) {
  struct Step {
    uint32_t state, checkPoint, waitHint;
  };
  const Step steps[] = {{platform::kServiceStopPending, 0, 120000},
                        {platform::kServiceStopPending, 1, 120000},
                        {platform::kServiceStopPending, 2, 300000},
                        {platform::kServiceStopped, 0, 0}};
  StatusReport last;
  for (const Step& step : steps) {
    last = service.NextStatus(kStopMs);
    ASSERT_TRUE(last.received) << "no report for check point " << step.checkPoint;
    EXPECT_EQ(last.state, step.state);
    EXPECT_EQ(last.checkPoint, step.checkPoint);
    EXPECT_EQ(last.waitHint, step.waitHint);
    EXPECT_EQ(last.exitCode, 0u);
  }
  // The listener, its supervisor and the health check get five seconds to see the stop.
  EXPECT_GE(last.realMs - stopSentMs, 4500);
  EXPECT_LT(last.realMs - stopSentMs, 20000);
  int exitCode = -1;
  ASSERT_TRUE(service.WaitForExit(kStopMs, &exitCode));
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(service.CountEvents("Rovuzavevu Stopped"), 1) << service.Events();
}

TEST_F(ServiceProcessTest, AStopReportsItsStepsDeregistersAndEndsTheProgram) {
  ServiceProcess service;
  StartServing(service);
  db::testing::Rows rows = Registrations();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], std::to_string(port_));
  EXPECT_EQ(rows[0][2], "1");

  ASSERT_TRUE(service.Signal(ProcessSignal::kTerminate));
  ExpectStopSequence(service, RealMilliseconds());
  EXPECT_EQ(service.CountEvents("Listener Shutting Down By Request."), 1);
  rows = Registrations();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2], "0") << "the stop marks the service gone";
}

TEST_F(ServiceProcessTest, ControlsChangeOnlyTheReportedStateAndAStopWhilePausedEndsIt) {
  ServiceProcess service;
  StartServing(service);
  struct Control {
    ProcessSignal signal;
    uint32_t reportedState;
  };
  const Control controls[] = {{ProcessSignal::kUserControl128, platform::kServiceRunning},
                              {ProcessSignal::kUser1, platform::kServicePaused},
                              {ProcessSignal::kUser2, platform::kServiceRunning},
                              {ProcessSignal::kUser1, platform::kServicePaused}};
  for (const Control& control : controls) {
    ASSERT_TRUE(service.Signal(control.signal));
    StatusReport report = service.NextStatus(kStopMs);
    ASSERT_TRUE(report.received);
    EXPECT_EQ(report.state, control.reportedState);
  }
  EXPECT_TRUE(service.WaitForDebugOutput("Rovuzavevu: Unrecognized opcode 128", kEventMs))
      << service.DebugOutput();

  // Paused, the service still answers clients.
  EXPECT_FALSE(AskCount().empty());

  ASSERT_TRUE(service.Signal(ProcessSignal::kTerminate));
  ExpectStopSequence(service, RealMilliseconds());
}

TEST(ServiceOutsideManagerTest, DispatchFailsWith1063SaysWhatToDoAndTheProgramExitsWith1) {
  ServiceProcess service(ServiceProcess::Options{ServiceProcess::Mode::kOutsideManager, 1});
  ASSERT_EQ(service.Start(), "");
  int exitCode = -1;
  ASSERT_TRUE(service.WaitForExit(kStopMs, &exitCode));
  EXPECT_EQ(exitCode, 1);
  EXPECT_NE(service.DebugOutput().find("Rovuzavevu: StartServiceCtrlDispatcher error = 1063"),
            std::string::npos)
      << service.DebugOutput();
  EXPECT_NE(service.DebugOutput().find("ROVUZAVEVU_CONSOLE=1 runs it in the foreground"),
            std::string::npos)
      << service.DebugOutput();
  EXPECT_EQ(service.Events(), "");
}

TEST(ServiceOptionsTest, HelpAndVersionPrintAndExitWith0AndAnUnknownOptionExitsWith2) {
  const struct {
    const char* option;
    int exitCode;
    const char* output;  // on standard output, or on the debug output (standard error)
    bool onOutput;
  } cases[] = {
      {"--help", 0, "Usage: rovuzavevu [--help | --version]", true},
      {"--version", 0, "rovuzavevu 1.0.0.3\n", true},
      {"--frobnicate", 2, "rovuzavevu: unknown option '--frobnicate'", false},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.option);
    // Under a service manager too: an option never starts the service.
    ServiceProcess::Options options;
    options.arguments = {each.option};
    ServiceProcess service(options);
    ASSERT_EQ(service.Start(), "");
    int exitCode = -1;
    ASSERT_TRUE(service.WaitForExit(kStopMs, &exitCode));
    EXPECT_EQ(exitCode, each.exitCode);
    std::string shown = each.onOutput ? service.Output() : service.DebugOutput();
    EXPECT_NE(shown.find(each.output), std::string::npos) << shown;
    EXPECT_EQ(service.NextNotification(100), "");
    EXPECT_EQ(service.Events(), "");
  }
}

TEST_F(ServiceProcessTest, TheBannerShowsTheThresholdInUse) {
  const struct {
    uint32_t registry;
    int shown;
  } cases[] = {{0, 1000}, {1001, 1000}, {1000, 1000}, {1, 1}};
  for (const auto& each : cases) {
    SCOPED_TRACE(each.registry);
    WriteRegistry(each.registry);
    ServiceProcess service;
    ASSERT_EQ(service.Start(), "");
    ASSERT_TRUE(service.WaitForEvent("Rovuzavevu version", kEventMs)) << service.Events();
    std::string banner = "Service Port:" + std::to_string(port_) +
                         ",  Hit Threshold: " + std::to_string(each.shown) + ",  Nodes Defined: 1";
    EXPECT_NE(service.Events().find(banner), std::string::npos) << service.Events();
  }
}

// Collects the notifications of a starting service until READY=1 and checks, at READY=1, that
// the port accepts a client. Calls beforeEach() before each look, for a test that changes the
// world while the service waits.
class StartupWatch {
 public:
  StartupWatch(ServiceProcess* service, uint16_t port) : service_(service), port_(port) {}

  template <typename BeforeEach>
  ::testing::AssertionResult WaitForReady(uint32_t realMs, BeforeEach beforeEach) {
    int64_t deadline = RealMilliseconds() + realMs;
    while (RealMilliseconds() < deadline) {
      beforeEach();
      std::string datagram = service_->NextNotification(200);
      size_t status = datagram.find("STATUS=");
      if (status != std::string::npos) {
        size_t end = datagram.find('\n', status);
        statusTexts_.push_back(datagram.substr(
            status + 7, end == std::string::npos ? std::string::npos : end - status - 7));
      }
      if (datagram.find("READY=1") == std::string::npos) continue;
      net::SocketClient client;
      if (!client.Connect("127.0.0.1", port_)) {
        return ::testing::AssertionFailure() << "READY=1 came before the port accepted";
      }
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no READY=1; events:\n" << service_->Events();
  }

  // Whether a STATUS= text before READY=1 contained part.
  bool Said(const std::string& part) const {
    for (const std::string& text : statusTexts_) {
      if (text.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string AllSaid() const {
    std::string all;
    for (const std::string& text : statusTexts_) all += text + "\n";
    return all;
  }

 private:
  ServiceProcess* service_;
  uint16_t port_;
  std::vector<std::string> statusTexts_;
};

bool PortAccepts(uint16_t port) {
  net::SocketClient client;
  return client.Connect("127.0.0.1", port);
}

TEST_F(ServiceProcessTest, ANodeTableThatCannotBeLoadedIsLoadedAgainUntilTheServiceServes) {
  ASSERT_EQ(database_.Execute("DELETE FROM qor_node"), "");
  ServiceProcess service(ServiceProcess::Options{ServiceProcess::Mode::kManaged, 40});
  ASSERT_EQ(service.Start(), "");
  StartupWatch watch(&service, port_);
  bool added = false;
  ASSERT_TRUE(watch.WaitForReady(kStartMs, [&] {
    // Two failed loads, each reported with the manager's text, then a node appears.
    if (added || service.CountEvents("No Matching Node Definitions Found") < 2) return;
    EXPECT_FALSE(PortAccepts(port_));
    EXPECT_EQ(service.CountEvents("Rovuzavevu version"), 0);
    ASSERT_EQ(database_.Execute("INSERT INTO qor_node (list_order, host, port) VALUES (9, "
                                "'127.0.0.1', " +
                                std::to_string(FreeLoopbackPort()) + ")"),
              "");
    added = true;
  }));
  EXPECT_TRUE(added);
  EXPECT_TRUE(
      watch.Said("Waiting for the database: the node table could not be loaded (No "
                 "Matching Node Definitions Found); next attempt in "))
      << watch.AllSaid();
  EXPECT_GE(service.CountEvents("Rovuzavevu Service will try again to load the node table in 15 "
                                "seconds."),
            1)
      << service.Events();
  EXPECT_EQ(service.CountEvents(kServerStarted), 1);
  EXPECT_FALSE(AskCount().empty());
}

// The database is away at start for longer than its connection schedule (21 attempts over 300
// seconds), then comes back: the service loads its node table, registers and serves.
TEST_F(ServiceProcessTest, ADatabaseAwayAtStartLongerThanItsScheduleIsWaitedForThenServed) {
  LoopbackRelay relay(database_.sources().LocalPort());
  ASSERT_TRUE(relay.IsListening());
  database_.sources().DefineAt("VIRIROR", relay.port(), database_.name());
  relay.Cut();
  ServiceProcess service(ServiceProcess::Options{ServiceProcess::Mode::kManaged, 40});
  ASSERT_EQ(service.Start(), "");
  StartupWatch watch(&service, port_);
  bool restored = false;
  ASSERT_TRUE(watch.WaitForReady(kStartMs, [&] {
    if (restored || service.CountEvents("will try again to load the node table") < 1) return;
    EXPECT_FALSE(PortAccepts(port_));
    relay.Restore();
    restored = true;
  }));
  EXPECT_TRUE(restored);
  EXPECT_TRUE(watch.Said(
      "Waiting for the database: loading the node table through the data source VIRIROR"))
      << watch.AllSaid();
  EXPECT_TRUE(watch.Said("Waiting for the database: the node table could not be loaded ("))
      << watch.AllSaid();
  EXPECT_GE(relay.refused(), 21) << "the whole schedule ran while the database was away";
  // The load's own error text as it was, then when the next attempt comes.
  std::vector<std::string> texts = service.EventTexts();
  size_t retry = 0;
  while (retry < texts.size() &&
         texts[retry] !=
             "Rovuzavevu Service will try again to load the node table in 15 seconds.") {
    ++retry;
  }
  ASSERT_LT(retry, texts.size()) << service.Events();
  ASSERT_GT(retry, 0u);
  EXPECT_EQ(texts[retry - 1].rfind("SQLConnect : 08001 : ", 0), 0u) << service.Events();
  EXPECT_EQ(service.CountEvents(kServerStarted), 1);
  EXPECT_FALSE(AskCount().empty());
  db::testing::Rows rows = Registrations();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2], "1");
}

TEST_F(ServiceProcessTest, APortInUseAtStartIsTriedAgainUntilItIsFree) {
  auto holder = std::make_unique<net::SocketServer>(port_);
  ASSERT_TRUE(holder->IsListening());
  ServiceProcess service(ServiceProcess::Options{ServiceProcess::Mode::kManaged, 40});
  ASSERT_EQ(service.Start(), "");
  const std::string retry =
      "Rovuzavevu Service will try again to listen on port " + std::to_string(port_) + " in ";
  StartupWatch watch(&service, port_);
  ASSERT_TRUE(watch.WaitForReady(kStartMs, [&] {
    if (holder == nullptr || service.CountEvents(retry) < 2) return;
    holder.reset();
  }));
  EXPECT_EQ(holder, nullptr);
  EXPECT_TRUE(watch.Said("Waiting for port " + std::to_string(port_) + " (Bind"))
      << watch.AllSaid();
  // Repeats of one text are written together when their minute (1.5 s here) ends.
  EXPECT_TRUE(service.WaitForEvent(
      "Rovuzavevu Service Shutting Down.  Cannot create listerer socket.", kStartMs, 2))
      << service.Events();
  EXPECT_TRUE(service.WaitForEvent(
      "Rovuzavevu Service cannot listen on port " + std::to_string(port_) + ": Bind", kStartMs, 2))
      << service.Events();
  EXPECT_EQ(service.CountEvents(kServerStarted), 1);
  EXPECT_FALSE(AskCount().empty());
}

TEST_F(ServiceProcessTest, AMissingRegistryFileOrAnUnknownDataSourceIsNamedWithWhatToDo) {
  platform::testing::TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  std::ofstream(folder.File("odbc.ini")) << "";
  const struct {
    const char* variable;
    std::string value;
    std::string event;
  } cases[] = {
      {"ROVUZAVEVU_REGISTRY", folder.File("registry.reg"),
       "The registry file " + folder.File("registry.reg") +
           " cannot be read (No such file or directory; named by ROVUZAVEVU_REGISTRY), so "
           "every setting takes its default: port 0 and no database password. Copy "
           "deploy/registry.reg there"},
      {"ODBCINI", folder.File("odbc.ini"),
       "The data source VIRIROR is not defined for unixODBC, so the database cannot be reached. "
       "unixODBC looks for it in " +
           folder.File("odbc.ini") + " (named by ODBCINI) and in "},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.variable);
    platform::testing::ScopedEnv env(each.variable, each.value);
    ServiceProcess service;
    ASSERT_EQ(service.Start(), "");
    EXPECT_TRUE(service.WaitForEvent(each.event, kEventMs)) << service.Events();
    EXPECT_EQ(service.CountEvents(kServerStarted), 0);
    ASSERT_TRUE(service.Signal(ProcessSignal::kTerminate));
    int exitCode = -1;
    ASSERT_TRUE(service.WaitForExit(kStopMs, &exitCode));
    EXPECT_EQ(exitCode, 0) << "a requested stop";
  }
}

// The registration statement fails while its function is renamed away.
class RegistrationFailureTest : public ServiceProcessTest {
 protected:
  std::string BreakRegistration() {
    return database_.Execute("ALTER FUNCTION qormatcherinsupd(text, integer) RENAME TO broken");
  }
  std::string MendRegistration() {
    return database_.Execute("ALTER FUNCTION broken(text, integer) RENAME TO qormatcherinsupd");
  }

  // The position of the first event text at or after `from` that contains `part`.
  static size_t Find(const std::vector<std::string>& texts, const std::string& part,
                     size_t from = 0) {
    for (size_t i = from; i < texts.size(); ++i) {
      if (texts[i].find(part) != std::string::npos) return i;
    }
    return texts.size();
  }
};

TEST_F(RegistrationFailureTest, TheListenerGivesUpAfter120SecondsAndIsRestartedUntilItRegisters) {
  ASSERT_EQ(BreakRegistration(), "");
  ServiceProcess service(ServiceProcess::Options{ServiceProcess::Mode::kManaged, 40});
  ASSERT_EQ(service.Start(), "");
  // Four lives, while nobody reads the notification socket: a service manager that is slow to
  // read holds up nothing (each life says what it waits for, more than the socket's queue holds).
  ASSERT_TRUE(service.WaitForEvent("Rovuzavevu version", kEventMs, 4)) << service.Events();

  std::vector<std::string> texts = service.EventTexts();
  size_t banner = Find(texts, "Rovuzavevu version");
  size_t failed = Find(texts, "failed to identify itself for clients.", banner);
  size_t ended = Find(texts, "Rovuzavevu Listener Thread has shutdown..", failed);
  size_t restarting = Find(texts, "Restarting Listener Thread.", ended);
  size_t nextBanner = Find(texts, "Rovuzavevu version", restarting);
  ASSERT_LT(nextBanner, texts.size()) << service.Events();
  // One report for the two failed attempts of the first listener; the next comes from the next.
  EXPECT_GT(Find(texts, "failed to identify itself", failed + 1), nextBanner) << service.Events();
  EXPECT_EQ(Find(texts, kServerStarted), texts.size());

  ASSERT_EQ(MendRegistration(), "");
  ASSERT_TRUE(service.WaitForEvent(kServerStarted, kEventMs)) << service.Events();
  EXPECT_FALSE(AskCount().empty());
  db::testing::Rows rows = Registrations();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2], "1");
}

TEST_F(RegistrationFailureTest, AStopDuringTheWaitForTheDatabaseEndsTheWaitAndTheService) {
  ASSERT_EQ(BreakRegistration(), "");
  ServiceProcess service;
  ASSERT_EQ(service.Start(), "");
  ASSERT_EQ(service.WaitForState(platform::kServiceRunning, kStartMs).state,
            platform::kServiceRunning);
  ASSERT_TRUE(service.WaitForEvent("failed to identify itself for clients.", kEventMs));

  ASSERT_TRUE(service.Signal(ProcessSignal::kTerminate));
  ExpectStopSequence(service, RealMilliseconds());
  EXPECT_EQ(service.CountEvents("Listener Shutting Down By Request."), 1) << service.Events();
  EXPECT_EQ(service.CountEvents("Restarting Listener Thread."), 0);
}

TEST_F(ServiceProcessTest, OnlyTheFirstOfTwoRequestsOnOneConnectionIsAnswered) {
  ServiceProcess service;
  StartServing(service);
  client::ClientRequest request;
  request.kind = frontend::kHowMany;
  std::vector<uint8_t> frame = client::EncodeRequest(request).frame;
  std::vector<uint8_t> both = frame;
  both.insert(both.end(), frame.begin(), frame.end());

  net::SocketClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", port_));
  client.SetReceiveTimeout(30000);
  ASSERT_TRUE(client.Send(both.data(), static_cast<int32_t>(both.size())));
  // Everything the service sends until it closes the connection.
  std::vector<uint8_t> received;
  uint8_t buffer[4096];
  for (int32_t got; (got = client.Receive(buffer, sizeof buffer)) > 0;) {
    received.insert(received.end(), buffer, buffer + got);
  }
  ASSERT_GE(received.size(), 4u);
  uint32_t length = base::ReadBe32(received.data());
  EXPECT_EQ(received.size(), 4u + length) << "one response, then the connection closes";
}

// A count request over IPv6 to [::1]:port; the whole response (frame length included), empty
// when the connection is refused.
std::vector<uint8_t> AskCountOverIPv6(uint16_t port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in6 target{};
  target.sin6_family = AF_INET6;
  target.sin6_port = htons(port);
  target.sin6_addr = in6addr_loopback;
  timeval timeout{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::vector<uint8_t> response;
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
    client::ClientRequest request;
    request.kind = frontend::kHowMany;
    std::vector<uint8_t> frame = client::EncodeRequest(request).frame;
    if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size())) {
      uint8_t buffer[4096];
      ssize_t n;
      while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
        response.insert(response.end(), buffer, buffer + n);
    }
  }
  close(fd);
  return response;
}

// ListenAddress narrows the clients' port to one address; one that is no address is an error
// event and start-up waits for a valid one, taking no clients anywhere rather than everywhere.
TEST_F(ServiceProcessTest, ListenAddressNarrowsThePortAndStartUpWaitsForAValidOne) {
  {
    WriteRegistry(700, "\"ListenAddress\"=\"::1\"\n");
    ServiceProcess service;
    StartServing(service);
    EXPECT_TRUE(AskCount().empty()) << "127.0.0.1 is not ::1";
    std::vector<uint8_t> response = AskCountOverIPv6(port_);
    ASSERT_GT(response.size(), 4u);
    const uint32_t length = (uint32_t{response[0]} << 24) | (uint32_t{response[1]} << 16) |
                            (uint32_t{response[2]} << 8) | response[3];
    EXPECT_EQ(length, response.size() - 4) << "one whole response frame";
    ASSERT_TRUE(service.Signal(ProcessSignal::kTerminate));
    ExpectStopSequence(service, RealMilliseconds());
  }
  // A name is no address: start-up says so and waits, without clients anywhere, until the value
  // is one (the waits compressed twentyfold: 15 s become 0.75 s).
  WriteRegistry(700, "\"ListenAddress\"=\"localhost\"\n");
  ServiceProcess service(ServiceProcess::Options{ServiceProcess::Mode::kManaged, 20});
  ASSERT_EQ(service.Start(), "");
  ASSERT_TRUE(
      service.WaitForEvent("Rovuzavevu Service cannot listen: ListenAddress \"localhost\" "
                           "is not an IPv4 or IPv6 address.",
                           kEventMs, 2))
      << service.Events();
  EXPECT_GE(service.CountEvents("will try again to read the listen address"), 1);
  EXPECT_TRUE(AskCount().empty());
  EXPECT_TRUE(AskCountOverIPv6(port_).empty());
  EXPECT_EQ(service.CountEvents(kServerStarted), 0);

  WriteRegistry(700, "\"ListenAddress\"=\"127.0.0.1\"\n");
  ASSERT_TRUE(service.WaitForEvent(kServerStarted, kEventMs)) << service.Events();
  EXPECT_FALSE(AskCount().empty());
  EXPECT_TRUE(AskCountOverIPv6(port_).empty());
}

}  // namespace
}  // namespace testfixtures
