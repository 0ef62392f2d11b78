// The service program as a service manager runs it: its status reports, controls, start-up,
// registration and stop, with a registry file, an event log, a notification socket and a
// database of the test's own.
#include "tests/service_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/wire_order.h"
#include "db/test_database.h"
#include "frontend/client_protocol.h"
#include "net/socket_client.h"
#include "platform/service_control.h"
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
    port_ = FreeLoopbackPort();
    WriteRegistry(700);
    ASSERT_EQ(AddNode(FreeLoopbackPort()), "");
  }

  void WriteRegistry(uint32_t threshold) {
    database_.sources().WriteRegistryValues(ServiceRegistryValues(port_, threshold));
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
  const Control controls[] = {{ProcessSignal::kHangup, platform::kServiceRunning},
                              {ProcessSignal::kUserControl128, platform::kServiceRunning},
                              {ProcessSignal::kUser1, platform::kServicePaused},
                              {ProcessSignal::kHangup, platform::kServicePaused},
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

TEST(ServiceOutsideManagerTest, DispatchFailsWith1063AndTheProgramExitsWith0) {
  ServiceProcess service(ServiceProcess::Options{ServiceProcess::Mode::kOutsideManager, 1});
  ASSERT_EQ(service.Start(), "");
  int exitCode = -1;
  ASSERT_TRUE(service.WaitForExit(kStopMs, &exitCode));
  EXPECT_EQ(exitCode, 0);
  EXPECT_NE(service.DebugOutput().find("Rovuzavevu: StartServiceCtrlDispatcher error = 1063"),
            std::string::npos)
      << service.DebugOutput();
  EXPECT_EQ(service.Events(), "");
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

TEST_F(ServiceProcessTest, ANodeTableThatCannotBeLoadedLeavesTheServiceRunningWithoutClients) {
  ASSERT_EQ(database_.Execute("DELETE FROM qor_node"), "");
  ServiceProcess service;
  ASSERT_EQ(service.Start(), "");
  ASSERT_EQ(service.WaitForState(platform::kServiceRunning, kStartMs).state,
            platform::kServiceRunning);
  ASSERT_TRUE(service.WaitForEvent("No Matching Node Definitions Found", kEventMs))
      << service.Events();

  net::SocketClient client;
  EXPECT_FALSE(client.Connect("127.0.0.1", port_));
  EXPECT_TRUE(service.Running());
  EXPECT_EQ(service.CountEvents("Rovuzavevu version"), 0);
  EXPECT_EQ(service.CountEvents(kServerStarted), 0);

  ASSERT_TRUE(service.Signal(ProcessSignal::kTerminate));
  ExpectStopSequence(service, RealMilliseconds());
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
  ASSERT_TRUE(service.WaitForEvent("Rovuzavevu version", kEventMs, 2)) << service.Events();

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

}  // namespace
}  // namespace testfixtures
