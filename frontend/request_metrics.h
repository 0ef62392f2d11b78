// RequestMeter: counts one client request in the service's metrics when it is done, by its kind
// (the MsgCode's name, "unknown" for a code that names no request, "unread" before one is known)
// and the code of the response written ("none" when none was), and observes its duration from
// the meter's making (the request read whole) to its end (the response written).
#pragma once

#include <cstdint>

#include "frontend/client_connection.h"
#include "frontend/request_kinds.h"
#include "metrics/registry.h"

namespace frontend {

class RequestMeter {
 public:
  explicit RequestMeter(const ClientConnection* connection) : connection_(connection) {}
  ~RequestMeter();
  RequestMeter(const RequestMeter&) = delete;
  RequestMeter& operator=(const RequestMeter&) = delete;

  void SetKind(uint8_t msgCode) { kind_ = RequestKindName(msgCode); }

 private:
  const ClientConnection* connection_;
  const char* kind_ = "unread";
  metrics::Stopwatch stopwatch_;
};

}  // namespace frontend
