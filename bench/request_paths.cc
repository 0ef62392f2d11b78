#include "bench/request_paths.h"

#include <cstdlib>

#include "frontend/client_protocol.h"
#include "nodeproto/hit_text.h"
#include "tools/client/client_exchange.h"

namespace bench {
namespace {

// Longer than the service's 105-second wait for its processor mutex.
constexpr uint32_t kServiceTimeoutMs = 120000;
constexpr int32_t kIdenticalScore = 1000;
// As the service's node workers size it.
constexpr int32_t kHitTextCapacity = 92160;
constexpr int16_t kErrorSize = 256;

std::string CheckBestHit(int32_t count, const char* dId, const char* oId, int32_t score,
                         const Subject& wanted) {
  if (count < 1) return "no hits for an enrolled image";
  if (wanted.dId != dId || wanted.oId != oId || score != kIdenticalScore) {
    return "best hit " + std::string(dId) + "," + oId + "," + std::to_string(score) +
           " instead of " + wanted.dId + "," + wanted.oId + "," + std::to_string(kIdenticalScore);
  }
  return "";
}

std::string CheckMatch(bool match, int32_t score) {
  if (match && score == kIdenticalScore) return "";
  return "verify gave match " + std::to_string(match) + " score " + std::to_string(score);
}

std::string CheckCount(int64_t count, int64_t expected) {
  if (count == expected) return "";
  return "count " + std::to_string(count) + " instead of " + std::to_string(expected);
}

client::ClientRequest ImageRequest(uint8_t kind, const Subject& subject) {
  client::ClientRequest request;
  request.kind = kind;
  request.dId = subject.dId;
  request.oId = subject.oId;
  request.image1 = subject.image;
  return request;
}

}  // namespace

std::vector<uint8_t> SearchFrame(const std::vector<uint8_t>& image) {
  client::ClientRequest request;
  request.kind = frontend::kSearch;
  request.dId = "bench";
  request.image1 = image;
  return client::EncodeRequest(request).frame;
}

std::string ServicePath::ExchangeFrame(uint8_t kind, const std::vector<uint8_t>& frame,
                                       client::DecodedResponse* decoded) const {
  if (frame.empty()) return "the request could not be encoded";
  client::ExchangeResult result =
      client::ExchangeFrame("127.0.0.1", port_, frame, kServiceTimeoutMs);
  if (!result.ok) return result.error;
  *decoded = client::DecodeResponse(kind, result.response.data(), result.response.size());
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
  if (!encoded.ok) return encoded.error;
  return ExchangeFrame(request.kind, encoded.frame, decoded);
}

std::string ServicePath::Search(const Subject& wanted) const {
  client::ClientRequest request = ImageRequest(frontend::kSearch, wanted);
  request.oId.clear();
  client::DecodedResponse decoded;
  std::string error = Exchange(request, &decoded);
  if (!error.empty()) return error;
  if (decoded.hits.empty()) return "no hits for an enrolled image";
  const client::Hit& best = decoded.hits.front();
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
  request.kind = frontend::kHowMany;
  client::DecodedResponse decoded;
  std::string error = Exchange(request, &decoded);
  return error.empty() ? CheckCount(decoded.count, expected) : error;
}

std::string ServicePath::Enroll(const Subject& subject) const {
  client::DecodedResponse decoded;
  return Exchange(ImageRequest(frontend::kEnroll, subject), &decoded);
}

std::string ServicePath::Send(uint8_t kind, const std::vector<uint8_t>& frame) const {
  client::DecodedResponse decoded;
  return ExchangeFrame(kind, frame, &decoded);
}

DirectPath::DirectPath(uint16_t port)
    : protocol_("127.0.0.1", port), hitText_(kHitTextCapacity), hits_(nodeproto::kMaxHits) {}

std::string DirectPath::Search(const Subject& wanted) {
  char error[kErrorSize];
  int32_t hitCount = 0;
  if (protocol_.Search("bench", wanted.image.data(), static_cast<int32_t>(wanted.image.size()), {},
                       &hitCount, hitText_.data(), kHitTextCapacity, error, sizeof error) != 1) {
    return error;
  }
  int32_t read = nodeproto::ReadSearchHits(hitText_.data(), hitCount, hits_.data(),
                                           static_cast<int>(hits_.size()));
  return CheckBestHit(read, hits_[0].D_ID, hits_[0].O_ID, hits_[0].score, wanted);
}

std::string DirectPath::Verify(const Subject& wanted) {
  char error[kErrorSize];
  uint8_t match = 0;
  uint32_t score = 0;
  if (protocol_.Verify(wanted.dId.c_str(), wanted.oId.c_str(), wanted.image.data(),
                       static_cast<int32_t>(wanted.image.size()), {}, &match, &score, error,
                       sizeof error) != 1) {
    return error;
  }
  return CheckMatch(match != 0, static_cast<int32_t>(score));
}

std::string DirectPath::Count(int64_t expected) {
  char error[kErrorSize];
  char countText[64] = {};
  if (protocol_.HowMany(countText, sizeof countText, error, sizeof error) != 1) return error;
  return CheckCount(std::strtoll(countText, nullptr, 10), expected);
}

std::string DirectPath::Enroll(const Subject& subject) {
  char error[kErrorSize];
  uint8_t flag = 0;
  if (protocol_.Enroll(subject.dId.c_str(), subject.oId.c_str(), subject.image.data(),
                       static_cast<int32_t>(subject.image.size()), {}, &flag, error,
                       sizeof error) != 1) {
    return error;
  }
  return "";
}

std::string DirectPath::Delete(const std::string& dId, const std::string& oId) {
  char error[kErrorSize];
  return protocol_.Delete(dId.c_str(), oId.c_str(), error, sizeof error) == 1 ? "" : error;
}

}  // namespace bench
