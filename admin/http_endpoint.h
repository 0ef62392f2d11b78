// HttpEndpoint: the operator's HTTP endpoint beside the client port.
//
//   GET /metrics  the service's metrics registry and the process figures (start time, resident
//                 memory, open descriptors and their limit) in the Prometheus text format
//   GET /healthz  200 {"status":"ok"} while the liveness check passes, else 503
//   GET /readyz   200 {"status":"ready"} while the readiness check passes, else 503
//
// A check that fails answers 503 with {"status":"unavailable","reasons":[...]}, one short text per
// reason. Only GET (and HEAD) are served; any other method gets 405, any other path 404.
//
// Limits: kEndpointThreads threads serve the connections, one request each (no keep-alive);
// kEndpointQueue accepted connections wait for them, and beyond that the accept loop waits, so
// that further clients wait in the kernel's backlog. A read or a write that stalls for
// kEndpointIoTimeoutSeconds ends its connection, and a request body beyond kEndpointBodyBytes is
// refused. The endpoint is meant for the loopback address or a trusted network: it has no
// authentication.
//
// Start binds at once (its failure is returned) and serves from a thread of its own; Stop (or the
// destructor) ends the accept loop, lets the connections in hand finish and joins every thread.
// The checks run on the serving threads and must not block for long.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}
namespace metrics {
class Registry;
}

namespace admin {

constexpr size_t kEndpointThreads = 2;
constexpr size_t kEndpointQueue = 8;
constexpr int kEndpointIoTimeoutSeconds = 5;
constexpr size_t kEndpointBodyBytes = 4096;

// What a check found: ok, or the reasons why not.
struct Verdict {
  std::vector<std::string> reasons;
  bool ok() const { return reasons.empty(); }
};

struct EndpointChecks {
  std::function<Verdict()> live;
  std::function<Verdict()> ready;
};

class HttpEndpoint {
 public:
  HttpEndpoint(metrics::Registry& registry, EndpointChecks checks);
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  // Listens on address:port (port 0: a free port, see port()). False with the reason when the
  // address cannot be had.
  bool Start(const std::string& address, uint16_t port, std::string* error);
  uint16_t port() const { return port_; }
  void Stop();

 private:
  metrics::Registry& registry_;
  EndpointChecks checks_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

// The JSON body of a check's answer.
std::string VerdictBody(const Verdict& verdict, const char* okStatus);

}  // namespace admin
