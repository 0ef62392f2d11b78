/*
 * Exercises HttpEndpoint over real loopback connections. The fixture registers one known counter,
 * backs both checks with atomic flags the tests flip, starts the endpoint on a free port and opens
 * a client to it. The tests cover the metrics body, each check's 200 and 503 answers, refused
 * methods, silent connections and a port already in use.
 */
#include "admin/http_endpoint.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "metrics/registry.h"

namespace admin {
namespace {

class HttpEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gives /metrics one known sample, x_requests_total{kind="search"} 2, which the metrics test
    // looks for.
    registry_.AddCounter("x_requests_total", "Requests.", {"kind"}).Labelled({"search"}).Add(2);
    EndpointChecks checks;
    // The checks run on the serving threads while the test thread sets the flags, hence the
    // atomics.
    checks.live = [this] { return live_.load() ? Verdict{} : Verdict{{"accept loop stopped"}}; };
    checks.ready = [this] {
      // The quoted second reason checks that VerdictBody escapes quotes inside a reason.
      return ready_.load() ? Verdict{} : Verdict{{"no node online", "recorder \"failing\""}};
    };
    endpoint_ = std::make_unique<HttpEndpoint>(registry_, checks);
    std::string error;
    ASSERT_TRUE(endpoint_->Start("127.0.0.1", 0, &error)) << error;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", endpoint_->port());
    // Twenty seconds lets the client wait behind silent connections that the endpoint drops only
    // after its own read timeouts.
    client_->set_read_timeout(20, 0);
  }

  metrics::Registry registry_;
  std::atomic<bool> live_{true};
  std::atomic<bool> ready_{true};
  std::unique_ptr<HttpEndpoint> endpoint_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(HttpEndpointTest, ServesMetricsWithTheProcessFigures) {
  auto response = client_->Get("/metrics");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(response->body.find("x_requests_total{kind=\"search\"} 2\n"), std::string::npos);
  for (const char* name : {"process_start_time_seconds ", "process_resident_memory_bytes ",
                           "process_open_fds ", "process_max_fds "}) {
    // A leading newline and a trailing space match each figure's sample line and not its "# HELP"
    // or "# TYPE" line.
    EXPECT_NE(response->body.find(std::string("\n") + name), std::string::npos) << name;
  }
}

TEST_F(HttpEndpointTest, ChecksAnswer200Or503WithTheReasons) {
  // Each case sets the check it does not query to the opposite value, showing that each path
  // answers from its own check alone.
  struct Case {
    const char* path;
    bool live, ready;
    int status;
    const char* body;
  } cases[] = {
      {"/healthz", true, false, 200, "{\"status\":\"ok\"}\n"},
      {"/healthz", false, true, 503,
       "{\"status\":\"unavailable\",\"reasons\":[\"accept loop stopped\"]}\n"},
      {"/readyz", false, true, 200, "{\"status\":\"ready\"}\n"},
      {"/readyz", true, false, 503,
       "{\"status\":\"unavailable\",\"reasons\":[\"no node online\",\"recorder \\\"failing\\\"\"]}"
       "\n"},
  };
  for (const Case& c : cases) {
    live_ = c.live;
    ready_ = c.ready;
    auto response = client_->Get(c.path);
    ASSERT_TRUE(response) << c.path;
    EXPECT_EQ(response->status, c.status) << c.path;
    EXPECT_EQ(response->body, c.body) << c.path;
    EXPECT_EQ(response->get_header_value("Content-Type"), "application/json");
  }
}

// POST and DELETE are refused by the pre-routing handler even on existing paths; only an unknown
// GET path reaches routing and gets 404.
TEST_F(HttpEndpointTest, OnlyGetIsServed) {
  auto posted = client_->Post("/metrics", "x", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 405);
  EXPECT_EQ(posted->get_header_value("Allow"), "GET, HEAD");
  auto deleted = client_->Delete("/readyz");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 405);
  auto unknown = client_->Get("/other");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

// Clients that connect and send nothing hold a serving thread only up to the read time-out; the
// endpoint then answers again.
TEST_F(HttpEndpointTest, SilentClientsAreDroppedAfterTheReadTimeout) {
  std::vector<int> silent;
  // With two workers, four silent connections fill both workers and two queue slots. The first
  // pair times out after about five seconds and the second pair after about ten, before the GET is
  // served, which keeps it well within the 20-second bound.
  for (size_t i = 0; i < kEndpointThreads + 2; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint_->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    silent.push_back(fd);
  }
  auto started = std::chrono::steady_clock::now();
  auto response = client_->Get("/metrics");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::seconds(4 * kEndpointIoTimeoutSeconds));
  // The silent connections were closed by the endpoint.
  for (int fd : silent) {
    char byte;
    // A return of zero means the peer closed the connection, that is, the endpoint dropped it.
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
    close(fd);
  }
}

// A second endpoint on the first one's port must fail with the bind message; calling Stop twice
// checks that the second call does nothing.
TEST(HttpEndpointStartTest, AnAddressInUseIsReported) {
  metrics::Registry registry;
  HttpEndpoint first(registry, {});
  std::string error;
  ASSERT_TRUE(first.Start("127.0.0.1", 0, &error)) << error;
  HttpEndpoint second(registry, {});
  EXPECT_FALSE(second.Start("127.0.0.1", first.port(), &error));
  EXPECT_NE(error.find("cannot listen on 127.0.0.1 port"), std::string::npos) << error;
  first.Stop();
  first.Stop();
}

}  // namespace
}  // namespace admin
