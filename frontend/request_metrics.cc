#include "frontend/request_metrics.h"

#include <cstdio>

#include "metrics/service_metrics.h"

namespace frontend {

RequestMeter::~RequestMeter() {
  try {
    char code[8] = "none";
    if (connection_->responseCode != 0) {
      snprintf(code, sizeof code, "%u", static_cast<unsigned>(connection_->responseCode));
    }
    metrics::RequestsAnswered(kind_, code).Add();
    metrics::RequestDuration(kind_).Observe(stopwatch_.Seconds());
  } catch (...) {
    // A count lost for want of memory must not end the connection's thread.
  }
}

}  // namespace frontend
