// What an operator sees of the running service: /metrics read by the Prometheus client library's
// own parser while requests move the counters, /readyz through a database outage, and the
// service manager's watchdog while a request is wedged on a node that stopped reading.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/test_support.h"
#include "tests/fake_node.h"
#include "tests/fault_injection_support.h"
#include "tests/loopback_relay.h"
#include "tools/node-service/test_images.h"

namespace testfixtures {
namespace {

constexpr uint32_t kSettleMs = 60000;

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string body;
};

HttpAnswer HttpGet(uint16_t port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(20, 0);
  auto response = client.Get(path.c_str());
  if (!response) return {};
  return {response->status, response->body};
}

// One scrape as the parser read it: "name labels" -> value (see parse_metrics.py).
using Samples = std::map<std::string, double>;

class OperatorViewTest : public FaultInjectionTest {
 protected:
  void SetUp() override {
    FaultInjectionTest::SetUp();
    metricsPort_ = FreeLoopbackPort();
    ASSERT_NE(metricsPort_, 0);
  }

  // The registry of the set-up, with the metrics port, and more value lines.
  void WriteRegistry(const std::string& more = "") {
    char line[64];
    snprintf(line, sizeof line, "\"MetricsPort\"=dword:%08x\n",
             static_cast<unsigned>(metricsPort_));
    database().sources().WriteRegistryValues(ServiceRegistryValues(port(), 500, stateFolder()) +
                                             line + more);
  }

  HttpAnswer Get(const std::string& path) const { return HttpGet(metricsPort_, path); }

  // Scrapes /metrics and parses it with the real parser; fails the test when it is not valid.
  Samples Scrape() {
    HttpAnswer answer = Get("/metrics");
    EXPECT_EQ(answer.status, 200);
    platform::testing::TempFile scrape(answer.body);
    platform::testing::TempFile parsed;
    platform::testing::TempFile complaint;
    platform::ChildProcess::Options options;
    options.program = PYTHON_PROGRAM;
    options.arguments = {PARSE_METRICS_SCRIPT, scrape.path()};
    options.stdoutPath = parsed.path();
    options.stderrPath = complaint.path();
    std::unique_ptr<platform::ChildProcess> parser = platform::ChildProcess::Start(options);
    int exitCode = -1;
    EXPECT_TRUE(parser != nullptr && parser->Wait(60000, &exitCode));
    EXPECT_EQ(exitCode, 0) << complaint.Read() << "\n" << answer.body;
    Samples samples;
    std::istringstream lines(parsed.Read());
    for (std::string line; std::getline(lines, line);) {
      size_t last = line.rfind(' ');
      if (last == std::string::npos) continue;
      samples[line.substr(0, last)] = std::stod(line.substr(last + 1));
    }
    return samples;
  }

  // Scrapes until done(samples) holds (the service counts a request just after its answer).
  Samples ScrapeUntil(const std::function<bool(const Samples&)>& done) {
    Samples samples;
    int64_t deadline = RealMilliseconds() + kSettleMs;
    do {
      samples = Scrape();
      if (done(samples)) return samples;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (RealMilliseconds() < deadline);
    return samples;
  }

  // Asks /readyz until it answers status, at most kSettleMs; the last answer.
  HttpAnswer WaitForReadiness(int status) {
    HttpAnswer answer;
    int64_t deadline = RealMilliseconds() + kSettleMs;
    do {
      answer = Get("/readyz");
      if (answer.status == status) return answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (RealMilliseconds() < deadline);
    return answer;
  }

  uint16_t metricsPort_ = 0;
  std::vector<uint8_t> face_ = FaceJpeg(7);
};

double Of(const Samples& samples, const std::string& key) {
  auto found = samples.find(key);
  return found != samples.end() ? found->second : -1;
}

TEST_F(OperatorViewTest, MetricsAreValidExpositionAndCountersMoveWithRequests) {
  FakeNode nodeA;
  FakeNode nodeB;
  nodeA.AnswerSearchesAndCounts("DA,OA,720,", "3");
  nodeB.AnswerSearchesAndCounts("DB,OB,640,", "4");
  AddNode(nodeA.Port());
  AddNode(nodeB.Port());
  WriteRegistry();
  StartService(40);
  ASSERT_TRUE(service().WaitForEvent(
      "Metrics at http://127.0.0.1:" + std::to_string(metricsPort_) + "/metrics", kSettleMs))
      << service().Events();
  EXPECT_EQ(Get("/healthz").status, 200);
  EXPECT_EQ(WaitForReadiness(200).body, "{\"status\":\"ready\"}\n");

  const std::string a = "node=127.0.0.1:" + std::to_string(nodeA.Port());
  const std::string b = "node=127.0.0.1:" + std::to_string(nodeB.Port());
  const std::string searches = "rovuzavevu_requests_total code=173,kind=search";
  const std::string counts = "rovuzavevu_requests_total code=174,kind=count";
  const std::string searchTimes = "rovuzavevu_request_duration_seconds_count kind=search";
  const std::string bFailures = "rovuzavevu_node_failures_total " + b + ",reason=node_error";
  const std::string mutexWaits = "rovuzavevu_processor_mutex_wait_seconds_count -";
  const std::string written = "rovuzavevu_recorder_records_written_total -";
  Samples before = Scrape();
  EXPECT_EQ(Of(before, "rovuzavevu_node_up " + a), 1);
  EXPECT_EQ(Of(before, "rovuzavevu_node_records " + b), 4);
  EXPECT_EQ(Of(before, "rovuzavevu_client_connections_refused_total -"), 0);
  EXPECT_EQ(Of(before, "rovuzavevu_recorder_failing -"), 0);
  EXPECT_GE(Of(before, "rovuzavevu_database_errors_total -"), 0);
  EXPECT_GT(Of(before, "process_open_fds -"), 3);
  EXPECT_GT(Of(before, "process_resident_memory_bytes -"), 1 << 20);
  EXPECT_NEAR(Of(before, "process_start_time_seconds -"), static_cast<double>(time(nullptr)), 600);

  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(HitsText(Ask(SearchRequest(face_))), "DA,OA,720;DB,OB,640;");
  nodeB.Push(nodeproto::kSearchRequest, FakeReply::Error("gallery locked"));
  EXPECT_EQ(HitsText(Ask(SearchRequest(face_))), "DA,OA,720;");
  EXPECT_EQ(Ask(CountRequest()).code, frontend::kHowManyResult);

  auto delta = [&before](const Samples& now, const std::string& key) {
    return Of(now, key) - std::max(Of(before, key), 0.0);
  };
  Samples after = ScrapeUntil([&](const Samples& now) {
    return delta(now, searches) >= 4 && delta(now, counts) >= 1 && delta(now, written) >= 8 &&
           Of(now, "rovuzavevu_client_connections_open -") == 0;
  });
  EXPECT_EQ(delta(after, searches), 4);
  EXPECT_EQ(delta(after, counts), 1);
  EXPECT_EQ(delta(after, searchTimes), 4);
  EXPECT_EQ(Of(after, "rovuzavevu_request_duration_seconds_bucket kind=search,le=+Inf"),
            Of(after, searchTimes));
  EXPECT_GE(delta(after, mutexWaits), 5);
  EXPECT_EQ(delta(after, bFailures), 1);
  EXPECT_EQ(Of(after, "rovuzavevu_node_failures_total " + a + ",reason=node_error"), -1);
  // Each search records both nodes' outcomes.
  EXPECT_GE(delta(after, written), 8);
  EXPECT_EQ(Of(after, "rovuzavevu_client_connections_open -"), 0);
}

TEST_F(OperatorViewTest, ReadinessFailsWhileTheRecorderCannotReachTheDatabase) {
  db::testing::TestDataSources& sources = database().sources();
  LoopbackRelay relay(sources.LocalPort());
  ASSERT_TRUE(relay.IsListening());
  sources.DefineAt("VIRIROR", relay.port(), database().name());
  FakeNode node;
  node.AnswerSearchesAndCounts("DA,OA,720,", "3");
  AddNode(node.Port());
  platform::testing::TempFolder state;
  WriteRegistry("\"StateDirectory\"=\"" + state.path() + "\"\n");
  StartService(40);
  EXPECT_EQ(WaitForReadiness(200).status, 200);

  relay.Cut();
  // The recorder finds the database gone when it next writes: a search's records.
  EXPECT_EQ(HitsText(Ask(SearchRequest(face_))), "DA,OA,720;");
  HttpAnswer cut = WaitForReadiness(503);
  EXPECT_EQ(cut.status, 503);
  EXPECT_EQ(cut.body, "{\"status\":\"unavailable\",\"reasons\":[\"recorder failing\"]}\n");
  EXPECT_EQ(Get("/healthz").status, 200) << "a database outage does not make the service dead";

  relay.Restore();
  EXPECT_EQ(WaitForReadiness(200).body, "{\"status\":\"ready\"}\n");
}

// A node that stops reading in the middle of a large search holds the request (and with it the
// processor mutex) until the search's time-out, 160 s of service time. From the mutex's own
// time-out (105 s) on, the service stops telling the manager that it is alive, and /healthz says
// why; once the request ends, the pings come back.
TEST_F(OperatorViewTest, AWedgedRequestStopsTheWatchdogPings) {
  constexpr uint32_t kScale = 20;
  constexpr int64_t kMutexTimeoutMs = 105000 / kScale;   // 5.25 s
  constexpr int64_t kSearchTimeoutMs = 160000 / kScale;  // 8 s
  FakeNode faulty;
  FakeNode good;
  faulty.SetStanding(nodeproto::kHowManyRequest, FakeReply::HowManyResult("1"));
  good.SetStanding(nodeproto::kHowManyRequest, FakeReply::HowManyResult("2"));
  good.SetStanding(nodeproto::kSearchRequest, FakeReply::SearchResult(1, "DB,OB,640,"));
  AddNode(faulty.Port());
  AddNode(good.Port());
  WriteRegistry();
  StartService(kScale, {{"WATCHDOG_USEC", "400000"}});  // a ping every 200 ms

  std::vector<int64_t> pings;
  // Reads notifications until done() or the deadline; with sawWedge, asks /healthz meanwhile.
  auto collect = [&](int64_t deadlineMs, const std::function<bool()>& done, bool* sawWedge) {
    int64_t nextHealth = 0;
    while (RealMilliseconds() < deadlineMs && !done()) {
      if (service().NextNotification(20).find("WATCHDOG=1") != std::string::npos) {
        pings.push_back(RealMilliseconds());
      }
      if (sawWedge != nullptr && RealMilliseconds() >= nextHealth) {
        HttpAnswer health = Get("/healthz");
        if (health.status == 503 &&
            health.body.find("processor mutex held for") != std::string::npos) {
          *sawWedge = true;
        }
        nextHealth = RealMilliseconds() + 100;
      }
    }
  };
  collect(
      RealMilliseconds() + 1500, [] { return false; }, nullptr);
  ASSERT_GE(pings.size(), 3u) << "pings while the service is well";

  nodeservice::testing::RgbImage picture = nodeservice::testing::MakePattern(3300, 3300, 11);
  std::string bmp = nodeservice::testing::EncodeBmp(picture, {});
  std::vector<uint8_t> big(bmp.begin(), bmp.end());
  faulty.StopReadingAfter(0);
  std::atomic<int64_t> answered{0};
  std::string hits;
  const int64_t sent = RealMilliseconds();
  std::thread search([&] {
    hits = HitsText(Ask(SearchRequest(big)));
    answered = RealMilliseconds();
  });
  bool sawWedge = false;
  // Until two seconds after the answer.
  collect(
      sent + 4 * kSearchTimeoutMs,
      [&] { return answered.load() > 0 && RealMilliseconds() > answered.load() + 2000; },
      &sawWedge);
  search.join();
  const size_t firstAfterSend = std::lower_bound(pings.begin(), pings.end(), sent) - pings.begin();
  ASSERT_GT(answered.load(), 0);
  EXPECT_EQ(hits, "DB,OB,640;");
  EXPECT_GE(answered - sent, kSearchTimeoutMs - 100) << "the request was held to its time-out";
  EXPECT_TRUE(sawWedge) << "/healthz said why";

  // The longest silence after the search was sent: it begins once the hold passed the mutex's
  // time-out and ends when the request let go.
  int64_t gapStart = sent;
  int64_t gap = 0;
  for (size_t i = firstAfterSend; i < pings.size(); ++i) {
    int64_t previous = i == firstAfterSend ? sent : pings[i - 1];
    if (pings[i] - previous > gap) {
      gap = pings[i] - previous;
      gapStart = previous;
    }
  }
  EXPECT_GT(gap, (kSearchTimeoutMs - kMutexTimeoutMs) / 2) << "no pings while wedged";
  EXPECT_GE(gapStart - sent, kMutexTimeoutMs / 2) << "pings went on while the hold was in time";
  EXPECT_LE(gapStart + gap, answered + 2000) << "pings resumed once the request ended";
  EXPECT_GE(pings.back(), answered.load()) << "pings after the request";
}

}  // namespace
}  // namespace testfixtures
