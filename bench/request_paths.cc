/*
 * Runs the bench's requests by two routes and checks every answer against what an enrolled or
 * identical image must give. ServicePath encodes a client request, exchanges it with the service
 * on the loopback address and decodes the response. It rejects transport errors, malformed
 * responses, error responses and unexpected codes before any content is checked. DirectPath builds
 * node requests and runs them through its one NodeProtocol, closing the connection after each
 * answer when it is set to a new connection per request. Both routes share the Check helpers,
 * which return an empty string for the expected content and a description otherwise.
 */
#include "bench/request_paths.h"

#include "bench/bench_service.h"
#include "frontend/client_protocol.h"
#include "nodeproto/node_request.h"
#include "tools/client/client_exchange.h"

namespace bench {
namespace {

// Longer than the service's 105-second wait for its processor mutex.
constexpr uint32_t kServiceTimeoutMs = 120000;
constexpr int32_t kIdenticalScore = 1000;

// The count is checked before the identifiers, so a caller without a hit passes 0 and empty
// strings. For example, a hit "bench-n0","s3",1000 for a wanted "bench-n0","s4" gives "best hit
// bench-n0,s3,1000 instead of bench-n0,s4,1000".
std::string CheckBestHit(int32_t count, const char* dId, const char* oId, int32_t score,
                         const Subject& wanted) {
  if (count < 1) return "no hits for an enrolled image";
  if (wanted.dId != dId || wanted.oId != oId || score != kIdenticalScore) {
    return "best hit " + std::string(dId) + "," + oId + "," + std::to_string(score) +
           " instead of " + wanted.dId + "," + wanted.oId + "," + std::to_string(kIdenticalScore);
  }
  return "";
}

// Both the flag and the exact score are required. A match at 999 still fails, as "verify gave
// match 1 score 999".
std::string CheckMatch(bool match, int32_t score) {
  if (match && score == kIdenticalScore) return "";
  return "verify gave match " + std::to_string(match) + " score " + std::to_string(score);
}

std::string CheckCompare(int32_t score) {
  if (score == kIdenticalScore) return "";
  return "compare gave score " + std::to_string(score) + " instead of " +
         std::to_string(kIdenticalScore);
}

// Only exact equality passes. A count of 9 where 10 is expected gives "count 9 instead of 10".
std::string CheckCount(int64_t count, int64_t expected) {
  if (count == expected) return "";
  return "count " + std::to_string(count) + " instead of " + std::to_string(expected);
}

// A node request of the code for the subject's identifiers and image.
nodeproto::NodeRequest NodeRequestFor(uint8_t code, const Subject& subject) {
  // Fields not set here keep the NodeRequest defaults; callers change dId or add image2
  // afterwards.
  nodeproto::NodeRequest request;
  request.code = code;
  request.dId = subject.dId;
  request.oId = subject.oId;
  request.image = nodeproto::SharedBytes::Copy(subject.image.data(), subject.image.size());
  request.threshold = kBenchThreshold;  // what the service under test carries
  return request;
}

// Only image1 is filled. Compare adds image2, and Search clears oId.
client::ClientRequest ImageRequest(uint8_t kind, const Subject& subject) {
  client::ClientRequest request;
  request.kind = kind;
  request.dId = subject.dId;
  request.oId = subject.oId;
  request.image1 = subject.image;
  return request;
}

}  // namespace

// The dId is the fixed "bench", as in DirectPath::Search, and oId stays empty, as in
// ServicePath::Search.
std::vector<uint8_t> SearchFrame(const std::vector<uint8_t>& image) {
  client::ClientRequest request;
  request.kind = frontend::kSearch;
  request.dId = "bench";
  request.image1 = image;
  return client::EncodeRequest(request).frame;
}

std::string ServicePath::ExchangeFrame(uint8_t kind, const std::vector<uint8_t>& frame,
                                       client::DecodedResponse* decoded) const {
  // An empty frame is how SearchFrame reports a failed encoding, so it becomes an error before
  // anything is sent.
  if (frame.empty()) return "the request could not be encoded";
  // ServicePath keeps only the port. kServiceTimeoutMs bounds the wait for this exchange's
  // response.
  client::ExchangeResult result =
      client::ExchangeFrame("127.0.0.1", port_, frame, kServiceTimeoutMs);
  if (!result.ok) return result.error;
  *decoded = client::DecodeResponse(kind, result.response.data(), result.response.size());
  // The malformed check comes first because code and errorText mean something only in a decoded
  // response. The error response is then caught before the success-code test, so its text is
  // reported rather than only its number.
  if (!decoded->ok) return "malformed response: " + decoded->malformed;
  if (decoded->code == frontend::kErrorResponse) return "error response: " + decoded->errorText;
  if (decoded->code != client::SuccessCodeFor(kind)) {
    return "response code " + std::to_string(decoded->code);
  }
  return "";
}

std::string ServicePath::Exchange(const client::ClientRequest& request,
                                  client::DecodedResponse* decoded) const {
  client::EncodedRequest encoded = client::EncodeRequest(request);
  // Encoding failures stop here with the encoder's own text and never reach the connection.
  if (!encoded.ok) return encoded.error;
  return ExchangeFrame(request.kind, encoded.frame, decoded);
}

std::string ServicePath::Search(const Subject& wanted) const {
  client::ClientRequest request = ImageRequest(frontend::kSearch, wanted);
  // The search carries the subject's dId but no oId, yet CheckBestHit still requires both
  // identifiers of the best hit to match.
  request.oId.clear();
  client::DecodedResponse decoded;
  std::string error = Exchange(request, &decoded);
  if (!error.empty()) return error;
  // An empty list is reported here because front() on it would be undefined.
  if (decoded.hits.empty()) return "no hits for an enrolled image";
  const client::Hit& best = decoded.hits.front();
  // The hit count is narrowed only for CheckBestHit's count test.
  return CheckBestHit(static_cast<int32_t>(decoded.hits.size()), best.dId.c_str(), best.oId.c_str(),
                      best.score, wanted);
}

std::string ServicePath::Verify(const Subject& wanted) const {
  client::DecodedResponse decoded;
  std::string error = Exchange(ImageRequest(frontend::kVerify, wanted), &decoded);
  return error.empty() ? CheckMatch(decoded.match, decoded.score) : error;
}

std::string ServicePath::Count(int64_t expected) const {
  client::ClientRequest request;
  // A how-many request needs only its kind; its identifiers and images stay at their defaults.
  request.kind = frontend::kHowMany;
  client::DecodedResponse decoded;
  std::string error = Exchange(request, &decoded);
  return error.empty() ? CheckCount(decoded.count, expected) : error;
}

std::string ServicePath::Compare(const Subject& subject) const {
  client::ClientRequest request = ImageRequest(frontend::kCompare, subject);
  // The same image goes on both sides, so the expected score is that of an identical image.
  request.image2 = subject.image;
  client::DecodedResponse decoded;
  std::string error = Exchange(request, &decoded);
  return error.empty() ? CheckCompare(decoded.score) : error;
}

std::string ServicePath::Enroll(const Subject& subject) const {
  client::DecodedResponse decoded;
  // Success here means only what ExchangeFrame checks, the kind's success code; the decoded body
  // is not looked at.
  return Exchange(ImageRequest(frontend::kEnroll, subject), &decoded);
}

std::string ServicePath::Delete(const std::string& dId, const std::string& oId) const {
  client::ClientRequest request;
  request.kind = frontend::kDelete;
  request.dId = dId;
  request.oId = oId;
  client::DecodedResponse decoded;
  return Exchange(request, &decoded);
}

std::string ServicePath::Send(uint8_t kind, const std::vector<uint8_t>& frame) const {
  client::DecodedResponse decoded;
  // The decoded response is dropped: only the exchange's checks decide the result.
  return ExchangeFrame(kind, frame, &decoded);
}

// The protocol is bound to the loopback address and port here; no connection is opened until the
// first Execute.
DirectPath::DirectPath(uint16_t port, Connection connection)
    : connection_(connection), protocol_("127.0.0.1", port) {}

nodeproto::NodeAnswer DirectPath::Execute(const nodeproto::NodeRequest& request) {
  nodeproto::NodeAnswer answer = protocol_.Execute(request);
  // With kNewPerRequest the connection is closed after every answer, so the next request opens its
  // own. With kPersistent it stays open for the following requests.
  if (connection_ == Connection::kNewPerRequest) protocol_.CloseConnection();
  return answer;
}

std::string DirectPath::Search(const Subject& wanted) {
  nodeproto::NodeRequest request = NodeRequestFor(nodeproto::kSearchRequest, wanted);
  // The dId becomes "bench", as in SearchFrame, while the subject's oId from NodeRequestFor is
  // kept.
  request.dId = "bench";
  nodeproto::NodeAnswer answer = Execute(request);
  if (!answer.success) return answer.text;
  // The records that the hit text lacked are zero: a best hit without a D_ID was not read.
  if (answer.hits.empty() || answer.hits[0].D_ID[0] == '\0') {
    // Passing a count of 0 makes CheckBestHit report no hits without reading the empty
    // identifiers.
    return CheckBestHit(0, "", "", 0, wanted);
  }
  const nodeproto::SearchHit& best = answer.hits[0];
  // The count is the answer's hitCount, not the number of records in hits.
  return CheckBestHit(answer.hitCount, best.D_ID, best.O_ID, best.score, wanted);
}

std::string DirectPath::Verify(const Subject& wanted) {
  nodeproto::NodeAnswer answer = Execute(NodeRequestFor(nodeproto::kVerifyRequest, wanted));
  if (!answer.success) return answer.text;
  // Any nonzero flag counts as a match, and the score is narrowed for the shared check.
  return CheckMatch(answer.flag != 0, static_cast<int32_t>(answer.score));
}

std::string DirectPath::Count(int64_t expected) {
  nodeproto::NodeRequest request;
  request.code = nodeproto::kHowManyRequest;
  nodeproto::NodeAnswer answer = Execute(request);
  if (!answer.success) return answer.text;
  // The node's count is widened to 64 bits before it is compared with the expected sum.
  return CheckCount(int64_t{answer.count}, expected);
}

std::string DirectPath::Compare(const Subject& subject) {
  nodeproto::NodeRequest request = NodeRequestFor(nodeproto::kCompareRequest, subject);
  // image2 is set from the request's own image, so both sides carry the same bytes.
  request.image2 = request.image;
  nodeproto::NodeAnswer answer = Execute(request);
  if (!answer.success) return answer.text;
  return CheckCompare(static_cast<int32_t>(answer.score));
}

std::string DirectPath::Enroll(const Subject& subject) {
  nodeproto::NodeAnswer answer = Execute(NodeRequestFor(nodeproto::kEnrollRequest, subject));
  // Only the success flag is checked, and the answer's text becomes the error.
  return answer.success ? "" : answer.text;
}

std::string DirectPath::Delete(const std::string& dId, const std::string& oId) {
  nodeproto::NodeRequest request;
  request.code = nodeproto::kDeleteRequest;
  request.dId = dId;
  request.oId = oId;
  nodeproto::NodeAnswer answer = Execute(request);
  return answer.success ? "" : answer.text;
}

}  // namespace bench
