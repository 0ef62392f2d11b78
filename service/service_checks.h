// ServiceChecks: what the operator's endpoint and the service manager's watchdog are told about
// the running service.
//
//   Alive   (the watchdog)  a listener life is under way (its preparation, its registration or
//                           its accept loop), no stop was requested, and nobody has held the
//                           processor mutex longer than the time-out its waiters apply
//                           (kProcessorMutexWaitMs): beyond that every request that waits fails,
//                           and the service is wedged;
//   Live    (/healthz)      Alive, and the listener's accept loop runs;
//   Ready   (/readyz)       the listener accepts clients on a healthy socket, at least one node
//                           is online, and the recorder reaches the database.
//
// Each failed condition is one short reason. WriteNodeFigures adds the node table to a scrape
// (rovuzavevu_node_up and rovuzavevu_node_records, by "host:port"). RunWatchdog is the body of
// the thread that sends WATCHDOG=1 at the manager's interval while Alive holds; it returns at
// once when no watchdog watches the process, and when a stop is requested. Any thread may use
// the checks.
#pragma once

#include <atomic>

#include "admin/http_endpoint.h"

namespace base {
class ServiceState;
}
namespace metrics {
class TextWriter;
}
namespace distribution {
class DistributionManager;
}

namespace service {

class ServiceChecks {
 public:
  ServiceChecks(base::ServiceState& state, distribution::DistributionManager& manager)
      : state_(state), manager_(manager) {}

  // Marks a listener life as under way for its scope.
  class LifeUnderWay {
   public:
    explicit LifeUnderWay(ServiceChecks& checks) : checks_(checks) { checks_.lives_.fetch_add(1); }
    ~LifeUnderWay() { checks_.lives_.fetch_sub(1); }
    LifeUnderWay(const LifeUnderWay&) = delete;
    LifeUnderWay& operator=(const LifeUnderWay&) = delete;

   private:
    ServiceChecks& checks_;
  };

  admin::Verdict Alive() const;
  admin::Verdict Live() const;
  admin::Verdict Ready() const;
  void WriteNodeFigures(metrics::TextWriter& writer) const;

 private:
  base::ServiceState& state_;
  distribution::DistributionManager& manager_;
  std::atomic<int> lives_{0};
};

void RunWatchdog(base::ServiceState* state, const ServiceChecks* checks);

}  // namespace service
