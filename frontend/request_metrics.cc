#include "frontend/request_metrics.h"

#include <cstdio>

#include "frontend/client_protocol.h"
#include "metrics/service_metrics.h"

namespace frontend {
namespace {

struct KindName {
  uint8_t msgCode;
  const char* name;
};

constexpr KindName kKindNames[] = {
    {kEnroll, "enroll"},
    {kVerify, "verify"},
    {kDelete, "delete"},
    {kSearch, "search"},
    {kHowMany, "count"},
    {kCompare, "compare"},
    {kEnrollWithEyes, "enroll_with_eyes"},
    {kSearchWithEyes, "search_with_eyes"},
    {kCompareWithEyes, "compare_with_eyes"},
    {kVerifyWithEyes, "verify_with_eyes"},
    {kSearchVariantA, "search_variant_a"},
    {kSearchVariantB, "search_variant_b"},
    {kSearchVariantBWithEyes, "search_variant_b_with_eyes"},
    {kSearchAgainstList, "search_against_list"},
    {kSearchAgainstListWithEyes, "search_against_list_with_eyes"},
    {kNodeStatus, "node_status"},
};

}  // namespace

const char* RequestKindName(uint8_t msgCode) {
  for (const KindName& kind : kKindNames) {
    if (kind.msgCode == msgCode) return kind.name;
  }
  return "unknown";
}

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
