#include "nodeproto/node_protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/report.h"
#include "base/search_trace.h"
#include "base/wire_order.h"
#include "nodeproto/hit_text.h"
#include "nodeproto/request_message.h"
#include "platform/clock.h"

namespace nodeproto {
namespace {

constexpr const char* kBitmapCheck = "Must submit a valid bitmap lenght and pointer.";
constexpr const char* kValidValidCheck = "Must submit a valid valid lenght and pointer.";
constexpr const char* kImageCheck = "Must submit a valid image lenght and pointer.";
constexpr const char* kAllocationFailure = "Unable to allocate memory to send request to server.";
constexpr const char* kSendFailure = "Error sending request to Node Service.";
constexpr const char* kNoResponse = "No response from Node Service.";
constexpr const char* kInvalidResponse = "Invalid response from Node Service.";
constexpr const char* kHitCountOutOfRange =
    "Invalid response from Node Service.  HitCount out of range.";
constexpr const char* kHitCountEventFormat =
    "Invalid response from Node Service.  HitCount out-of-range: %d.  Response Msg Len: %d";
constexpr const char* kResponseTooLongText =
    "Invalid response from Node Service.  Response length out of range.";
constexpr const char* kUnknownCodeText = "Invalid operation code.";

// A node that closes the connection in the middle of a message gets this many seconds (on the
// scaled clock) before the reader decides on what came in.
constexpr int64_t kPartialMessageSeconds = 7;
constexpr uint32_t kClosedReadPauseMs = 10;
constexpr int32_t kSocketErrorSize = 256;

// What the header carries besides the code.
enum Carries : uint8_t {
  kDId = 1,
  kOId = 2,
  kEyes = 4,
  kEyes2 = 8,
  kProcessThreshold = 16,  // the request's hit-score threshold and the option byte
  kThresholdOne = 32,      // a threshold of 1 and no option byte (Compare)
};

// What follows the header.
enum class Body : uint8_t { kNone, kImage, kTwoImages, kImageAndList };

// How the answer's fields are read.
enum class Form : uint8_t { kCodeOnly, kMatchAndScore, kCount, kScore, kHits };

// One request code: its header, its body and input check, how it is sent and waited for, and how
// its answer is decoded and reported. A field a row leaves out keeps the default written here.
struct CodeRow {
  uint8_t code = 0;
  const char* name = nullptr;  // the word the layers above begin their texts with
  uint8_t carries = 0;
  Body body = Body::kNone;
  const char* inputCheckText = nullptr;  // the text of an image that is missing or empty
  uint32_t receiveTimeoutMs = kReceiveTimeoutMs;
  const char* sendFailureText = nullptr;  // null: the socket's own error text
  bool reportsInvalidAnswer = false;      // the four searches
  bool reportsNoResponse = false;         // Search only
  bool detailedHitCountEvent = false;     // Search only
  const char* traceName = nullptr;        // trace lines to standard output when set
  uint8_t answerCode = 0;
  uint8_t flaggedAnswerCode = 0;  // a second accepted code that sets the flag (176 for Enroll)
  int32_t minAnswerLength = kMinCodeOnlyResponse;
  Form form = Form::kCodeOnly;
};

// The four searches share how they are sent, waited for and answered; their rows add what differs.
constexpr CodeRow Search(CodeRow row) {
  row.name = "Search";
  row.receiveTimeoutMs = kSearchReceiveTimeoutMs;
  row.sendFailureText = kSendFailure;
  row.reportsInvalidAnswer = true;
  row.answerCode = kSearchResult;
  row.minAnswerLength = kMinSearchResponse;
  row.form = Form::kHits;
  return row;
}

constexpr CodeRow kCodes[] = {
    {.code = kEnrollRequest,
     .name = "Enroll",
     .carries = kDId | kOId | kEyes,
     .body = Body::kImage,
     .inputCheckText = kBitmapCheck,
     .answerCode = kEnrolled,
     .flaggedAnswerCode = kEnrolledFlagged},
    {.code = kVerifyRequest,
     .name = "Verify",
     .carries = kDId | kOId | kEyes | kProcessThreshold,
     .body = Body::kImage,
     .inputCheckText = kBitmapCheck,
     .answerCode = kVerified,
     .minAnswerLength = kMinVerifyResponse,
     .form = Form::kMatchAndScore},
    {.code = kDeleteRequest, .name = "Delete", .carries = kDId | kOId, .answerCode = kDeleted},
    Search({.code = kSearchRequest,
            .carries = kDId | kEyes | kProcessThreshold,
            .body = Body::kImage,
            .inputCheckText = kBitmapCheck,
            .reportsNoResponse = true,
            .detailedHitCountEvent = true}),
    {.code = kHowManyRequest,
     .name = "HowMany",
     .answerCode = kHowManyResult,
     .minAnswerLength = kMinHowManyResponse,
     .form = Form::kCount},
    {.code = kCompareRequest,
     .name = "Compare",
     .carries = kEyes | kEyes2 | kThresholdOne,
     .body = Body::kTwoImages,
     .inputCheckText = kBitmapCheck,
     .answerCode = kCompareResult,
     .minAnswerLength = kMinCompareResponse,
     .form = Form::kScore},
    Search({.code = kSearchVariantARequest,
            .carries = kDId | kProcessThreshold,
            .body = Body::kImage,
            .inputCheckText = kBitmapCheck}),
    Search({.code = kSearchVariantBRequest,
            .carries = kDId | kOId | kEyes | kProcessThreshold,
            .body = Body::kImage,
            .inputCheckText = kValidValidCheck}),
    Search({.code = kSearchAgainstListRequest,
            .carries = kDId | kEyes | kProcessThreshold,
            .body = Body::kImageAndList,
            .inputCheckText = kImageCheck,
            .traceName = "SearchAgainstList"}),
};

const CodeRow* FindRow(uint8_t code) {
  for (const CodeRow& row : kCodes) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

void Trace(const CodeRow& row, const char* step) {
  if (row.traceName == nullptr) return;
  base::SearchTrace("NodeProtocol::%s() %s", row.traceName, step);
}

std::string Bounded(const char* text, size_t limit = kAnswerTextMax) {
  return std::string(text, strnlen(text, limit));
}

bool IsValidImage(const SharedBytes& image) {
  return image.get() != nullptr && image.length >= 1;
}

// The zero-terminated text at `offset` of a response: at most capacity - 1 characters, up to its
// first zero byte, and never beyond the bytes that arrived.
std::string ResponseText(const uint8_t* bytes, int32_t received, size_t offset, int32_t capacity) {
  size_t available = static_cast<size_t>(received) > offset ? received - offset : 0;
  size_t limit = std::min(available, static_cast<size_t>(capacity - 1));
  const char* text = reinterpret_cast<const char*>(bytes + offset);
  return std::string(text, strnlen(text, limit));
}

RequestHeaderFields HeaderFields(const CodeRow& row, const NodeRequest& request) {
  RequestHeaderFields fields;
  fields.requestCode = row.code;
  if (row.carries & kDId) fields.dId = request.dId.c_str();
  if (row.carries & kOId) fields.oId = request.oId.c_str();
  if (row.carries & kEyes) fields.eyes = request.eyes;
  if (row.carries & kEyes2) fields.eyes2 = request.eyes2;
  if (row.carries & kProcessThreshold) {
    fields.threshold = request.threshold;
    fields.option = kOptionByte;
  }
  if (row.carries & kThresholdOne) fields.threshold = 1;
  return fields;
}

// The inputs of the code: null when they pass, else the text of the refusal.
const char* CheckInputs(const CodeRow& row, const NodeRequest& request) {
  if (row.body == Body::kNone) return nullptr;
  if (!IsValidImage(request.image)) return row.inputCheckText;
  // Only the first image must be non-empty; a second one that could not be had is refused too.
  if (row.body == Body::kTwoImages) {
    const SharedBytes& second = request.image2;
    if (second.length < 0 || (second.length > 0 && second.get() == nullptr)) {
      return row.inputCheckText;
    }
  }
  return nullptr;
}

// An unexpected code, or a response too short for the fields of its code: the connection closes.
DecodedResponse FailInvalid(const CodeRow& row) {
  return {NodeAnswer::Failure(kInvalidResponse, kFailedInvalidAnswer), false,
          row.reportsInvalidAnswer ? kInvalidResponse : ""};
}

// A message of `length` bytes, zero-terminated, read whole for a request of the row.
DecodedResponse DecodeMessage(const CodeRow& row, const uint8_t* message, int32_t length) {
  const uint8_t code = message[0];
  if (code == kErrorResult) {
    // The node's own text; the connection stays open.
    if (length < kMinErrorResponse) return FailInvalid(row);
    NodeAnswer answer;
    answer.reason = kFailedNodeError;
    answer.text = ResponseText(message, length, kResponseBodyOffset,
                               static_cast<int32_t>(kAnswerTextMax + 1));
    return {std::move(answer), true, {}};
  }
  const bool accepted =
      code == row.answerCode || (row.flaggedAnswerCode != 0 && code == row.flaggedAnswerCode);
  if (!accepted || length < row.minAnswerLength) return FailInvalid(row);

  NodeAnswer answer;
  answer.success = true;
  switch (row.form) {
    case Form::kCodeOnly:
      answer.flag = row.flaggedAnswerCode != 0 && code == row.flaggedAnswerCode ? 1 : 0;
      break;
    case Form::kMatchAndScore:
      answer.flag = message[kResponseBodyOffset];
      answer.score = base::ReadLe32(message + kVerifyScoreOffset);
      break;
    case Form::kScore:
      answer.score = base::ReadLe32(message + kResponseBodyOffset);
      break;
    case Form::kCount: {
      std::string text = ResponseText(message, length, kResponseBodyOffset, kCountTextCapacity);
      // Like "%ld": leading blanks and a sign, then digits; a text that is no number gives 0.
      answer.count = static_cast<uint32_t>(static_cast<int32_t>(strtol(text.c_str(), nullptr, 10)));
      break;
    }
    case Form::kHits: {
      int32_t hitCount = static_cast<int32_t>(base::ReadLe32(message + kResponseBodyOffset));
      if (hitCount < 0 || hitCount > static_cast<int32_t>(kMaxHits)) {
        DecodedResponse invalid{NodeAnswer::Failure(kHitCountOutOfRange, kFailedInvalidAnswer),
                                false, kHitCountOutOfRange};
        if (row.detailedHitCountEvent) {
          char event[160];
          snprintf(event, sizeof event, kHitCountEventFormat, hitCount, length);
          invalid.event = event;
        }
        return invalid;
      }
      std::string text = ResponseText(message, length, kHitTextOffset, kHitTextCapacity);
      answer.hitCount = hitCount;
      answer.hits.resize(static_cast<size_t>(hitCount));
      ReadSearchHits(text.c_str(), hitCount, answer.hits.data(), hitCount);
      break;
    }
  }
  return {std::move(answer), true, {}};
}

// What ReadResponse returned (but a socket error) and the message, for a request of the row.
DecodedResponse DecodeRow(const CodeRow& row, int32_t read, const uint8_t* message) {
  if (read == kResponseCutShort) {
    DecodedResponse invalid = FailInvalid(row);
    invalid.answer.connectionFailed = true;
    return invalid;
  }
  if (read == kResponseTooLong) {
    return {NodeAnswer::Failure(kResponseTooLongText, kFailedInvalidAnswer), false, {}};
  }
  if (read <= 0 || message == nullptr) {
    NodeAnswer none = NodeAnswer::Failure(kNoResponse, kFailedNoAnswer);
    none.connectionFailed = true;
    return {std::move(none), false, row.reportsNoResponse ? kNoResponse : ""};
  }
  return DecodeMessage(row, message, read);
}

}  // namespace

SharedBytes SharedBytes::Copy(const void* bytes, size_t length) {
  SharedBytes copy;
  std::shared_ptr<uint8_t[]> block(new uint8_t[length > 0 ? length : 1]);
  if (length > 0) memcpy(block.get(), bytes, length);
  copy.data = std::shared_ptr<const uint8_t>(block, block.get());
  copy.length = static_cast<int32_t>(length);
  return copy;
}

SharedBytes SharedBytes::Within(const std::shared_ptr<const uint8_t[]>& block, const uint8_t* at,
                                int32_t length) {
  SharedBytes view;
  if (at != nullptr) view.data = std::shared_ptr<const uint8_t>(block, at);
  view.length = length;
  return view;
}

NodeAnswer NodeAnswer::Failure(const char* text, const char* reason) {
  NodeAnswer answer;
  answer.text = Bounded(text);
  answer.reason = reason;
  return answer;
}

const char* OperationName(uint8_t code) {
  const CodeRow* row = FindRow(code);
  return row != nullptr ? row->name : nullptr;
}

DecodedResponse DecodeResponse(uint8_t requestCode, int32_t read, const uint8_t* message) {
  const CodeRow* row = FindRow(requestCode);
  if (row == nullptr) return {NodeAnswer::Failure(kUnknownCodeText, kFailedInput), true, {}};
  return DecodeRow(*row, read, message);
}

// One request on its way: the row, and the header and length fields that go in front of the
// shared bytes.
struct NodeProtocol::Exchange {
  const CodeRow& row;
  const NodeRequest& request;
  RequestFrame frame;  // the message, pointing at the request's shared bytes
  std::string error;
  const char* reason = kFailedService;  // why, when it failed
  bool connectionFailed = false;        // the error is the connection's, not the node's answer's

  Exchange(const CodeRow& r, const NodeRequest& q) : row(r), request(q) {}
};

// The node's connection as the source of a response.
class NodeProtocol::ConnectionSource final : public ResponseSource {
 public:
  explicit ConnectionSource(NodeProtocol& protocol) : protocol_(protocol) {}

  int32_t Receive(uint8_t* into, int32_t size) override { return protocol_.Receive(into, size); }

  // A closed connection answers at once: pause between the looks instead of spinning on it, and
  // give the node a little over 7 seconds before deciding.
  bool AwaitRest(int64_t startSeconds) override {
    if (platform::ClockSeconds() - startSeconds > kPartialMessageSeconds) return false;
    platform::Sleep(kClosedReadPauseMs);
    return true;
  }

 private:
  NodeProtocol& protocol_;
};

NodeProtocol::NodeProtocol(std::string host, uint16_t port)
    : nodeHost_(std::move(host)), nodePort_(port) {}

// ---- Connection ----

bool NodeProtocol::OpenConnection(std::string* error) {
  if (error != nullptr) error->clear();
  if (connectionOpen_) return true;
  if (Connect(nodeHost_.c_str(), nodePort_)) {
    connectionOpen_ = true;
    return true;
  }
  if (error != nullptr) *error = SocketErrorText();
  return false;
}

bool NodeProtocol::CloseConnection() {
  if (connectionOpen_) {
    if (IsConnected()) Close();
    connectionOpen_ = false;
  }
  return true;
}

bool NodeProtocol::SendParts(const platform::SendPart* parts, int count, uint32_t timeoutMs) {
  size_t sent = 0;
  if (net::SocketClient::SendParts(parts, count, timeoutMs, &sent)) return true;
  // Not even the length prefix went out: the connection was gone before this request. Reopen it
  // once and send again.
  if (sent >= 4) return false;
  CloseConnection();
  if (!OpenConnection(nullptr)) return false;
  SetReceiveTimeout(kReceiveTimeoutMs);
  return net::SocketClient::SendParts(parts, count, timeoutMs, nullptr);
}

bool NodeProtocol::SendRequest(const uint8_t* message, int32_t length) {
  uint8_t prefix[4];
  base::WriteBe32(prefix, static_cast<uint32_t>(length));
  const platform::SendPart parts[] = {{prefix, sizeof prefix},
                                      {message, static_cast<size_t>(std::max(length, 0))}};
  return SendParts(parts, 2, kReceiveTimeoutMs);
}

int32_t NodeProtocol::ReadResponse(std::unique_ptr<uint8_t[]>* message) {
  ConnectionSource source(*this);
  return nodeproto::ReadResponse(source, message);
}

std::string NodeProtocol::SocketErrorText() const {
  char text[kSocketErrorSize];
  GetErrorText(text, sizeof text);
  return Bounded(text);
}

// ---- The steps that every request shares ----

NodeAnswer NodeProtocol::Execute(const NodeRequest& request) {
  const CodeRow* found = FindRow(request.code);
  if (found == nullptr) return NodeAnswer::Failure(kUnknownCodeText, kFailedInput);
  const CodeRow& row = *found;
  Trace(row, "start");
  if (const char* refusal = CheckInputs(row, request)) {
    return NodeAnswer::Failure(refusal, kFailedInput);
  }
  Exchange exchange(row, request);
  if (!Transact(exchange)) {
    NodeAnswer failed = NodeAnswer::Failure(exchange.error.c_str(), exchange.reason);
    failed.connectionFailed = exchange.connectionFailed;
    return failed;
  }
  std::unique_ptr<uint8_t[]> response;
  int32_t read = ReadResponse(&response);
  if (read < 0 && read != kResponseTooLong && read != kResponseCutShort) {
    NodeAnswer failed = NodeAnswer::Failure(SocketErrorText().c_str(), kFailedReceive);
    failed.connectionFailed = true;
    CloseConnection();
    return failed;
  }
  if (read > 0) Trace(row, "processing response");
  DecodedResponse decoded = DecodeRow(row, read, response.get());
  if (!decoded.keepConnection) CloseConnection();
  if (!decoded.event.empty()) base::ReportError(decoded.event.c_str());
  if (decoded.answer.success && row.form == Form::kHits) Trace(row, "end");
  return std::move(decoded.answer);
}

// Frames the message around the request's shared bytes (RequestFrame). Opens the connection and
// sends within the code's time-out. True when the request went out; false with exchange.error
// otherwise.
bool NodeProtocol::Transact(Exchange& exchange) {
  const CodeRow& row = exchange.row;
  const NodeRequest& request = exchange.request;
  const RequestHeaderFields fields = HeaderFields(row, request);
  auto part = [](const SharedBytes& bytes, bool terminatingZero) {
    // No bytes means an empty part: never announce what is not sent.
    return BodyPart{bytes.get(), bytes.get() != nullptr ? std::max(bytes.length, 0) : 0,
                    terminatingZero};
  };
  bool built = false;
  switch (row.body) {
    case Body::kNone:
      built = exchange.frame.Build(fields, {});
      break;
    case Body::kImage:
      built = exchange.frame.Build(fields, {part(request.image, false)});
      break;
    case Body::kTwoImages:
      built =
          exchange.frame.Build(fields, {part(request.image, false), part(request.image2, false)});
      break;
    case Body::kImageAndList:
      built = exchange.frame.Build(fields,
                                   {part(request.image, false), part(request.filterList, true)});
      break;
  }
  if (!built) {
    exchange.error = kAllocationFailure;
    return false;
  }

  if (!OpenConnection(&exchange.error)) {
    exchange.reason = kFailedConnect;
    exchange.connectionFailed = true;
    return false;
  }
  SetReceiveTimeout(row.receiveTimeoutMs);
  if (!SendParts(exchange.frame.parts(), exchange.frame.count(), row.receiveTimeoutMs)) {
    exchange.error = row.sendFailureText != nullptr ? row.sendFailureText : SocketErrorText();
    exchange.reason = kFailedSend;
    exchange.connectionFailed = true;
    CloseConnection();
    return false;
  }
  Trace(row, "receiving response");
  return true;
}

}  // namespace nodeproto
