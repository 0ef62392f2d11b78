#include "nodeproto/node_protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "net/bounded_text.h"
#include "nodeproto/wire_order.h"
#include "platform/clock.h"
#include "service/process_flags.h"
#include "service/report.h"

namespace nodeproto {

struct OperationStyle {
  const char* traceName;        // trace lines to standard output when set
  uint32_t receiveTimeoutMs;    // set before every request
  const char* sendFailureText;  // null: the socket's own error text
  bool reportsInvalidAnswer;    // the four searches
  bool reportsNoResponse;       // Search only
  bool detailedHitCountEvent;   // Search only
};

struct NodeResponse {
  std::unique_ptr<uint8_t[]> bytes;  // length + 1 bytes, zero-terminated
  int32_t length = 0;                // the bytes that arrived
  uint8_t Code() const { return bytes[0]; }
};

struct SearchOutputs {
  int32_t* hitCount;
  char* hitText;
  int32_t capacity;
};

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

// A node that closes the connection in the middle of a message gets this many seconds (on the
// scaled clock) before the reader decides on what came in.
constexpr int64_t kPartialMessageSeconds = 7;
constexpr uint32_t kClosedReadPauseMs = 10;
constexpr int16_t kReconnectErrorSize = 128;
constexpr int32_t kSocketErrorSize = 256;

constexpr OperationStyle kPlainStyle{nullptr, kReceiveTimeoutMs, nullptr, false, false, false};
constexpr OperationStyle kSearchStyle{nullptr, kSearchReceiveTimeoutMs, kSendFailure, true, true,
                                      true};
constexpr OperationStyle kVariantStyle{nullptr, kSearchReceiveTimeoutMs, kSendFailure, true, false,
                                       false};
constexpr OperationStyle kListStyle{
    "SearchAgainstList", kSearchReceiveTimeoutMs, kSendFailure, true, false, false};

void Trace(const OperationStyle& style, const char* step) {
  if (style.traceName == nullptr) return;
  printf("NodeProtocol::%s() %s\n", style.traceName, step);
  fflush(stdout);
}

void ClearError(char* error, int16_t size) {
  if (error != nullptr && size > 0) memset(error, 0, static_cast<size_t>(size));
}

int32_t Fail(char* error, int16_t size, const char* text) {
  net::CopyBoundedText(error, size, text);
  return 0;
}

bool IsValidImage(const uint8_t* image, int32_t length) {
  return image != nullptr && length >= 1;
}

// Copies the zero-terminated text at `offset` of a response: at most capacity - 1 characters, up
// to its first zero byte, and never beyond the bytes that arrived.
void CopyResponseText(char* out, int32_t capacity, const NodeResponse& response, size_t offset) {
  if (out == nullptr || capacity < 1) return;
  size_t received = static_cast<size_t>(response.length);
  size_t available = received > offset ? received - offset : 0;
  size_t limit = std::min(available, static_cast<size_t>(capacity - 1));
  const uint8_t* text = response.bytes.get() + offset;
  size_t length = 0;
  while (length < limit && text[length] != 0) ++length;
  memcpy(out, text, length);
  out[length] = '\0';
}

uint32_t Threshold() {
  return service::g_hitScoreThreshold.load();
}

}  // namespace

NodeProtocol::NodeProtocol(const char* host, uint16_t port) : nodePort_(port) {
  if (host != nullptr) strncpy(nodeHost_, host, sizeof nodeHost_ - 1);
}

// ---- Connection ----

bool NodeProtocol::OpenConnection(char* error, int16_t size) {
  ClearError(error, size);
  if (connectionOpen_) return true;
  if (Connect(nodeHost_, static_cast<uint16_t>(nodePort_))) {
    connectionOpen_ = true;
    return true;
  }
  CopySocketError(error, size);
  return false;
}

bool NodeProtocol::CloseConnection() {
  if (connectionOpen_) {
    if (IsConnected()) Close();
    connectionOpen_ = false;
  }
  return true;
}

bool NodeProtocol::SendRequest(const uint8_t* message, int32_t length) {
  uint8_t prefix[4];
  WriteBe32(prefix, static_cast<uint32_t>(length));
  bool prefixSent = Send(prefix, sizeof prefix);
  if (!prefixSent) {
    CloseConnection();
    char dropped[kReconnectErrorSize];
    if (!OpenConnection(dropped, sizeof dropped)) return false;
    SetReceiveTimeout(kReceiveTimeoutMs);
    prefixSent = Send(prefix, sizeof prefix);
  }
  return prefixSent && Send(message, length);
}

int32_t NodeProtocol::ReadResponse(std::unique_ptr<uint8_t[]>* message) {
  message->reset();
  uint8_t prefix[4];
  int32_t prefixBytes = 0;
  while (prefixBytes < 4) {
    int32_t received = Receive(prefix + prefixBytes, 4 - prefixBytes);
    if (received <= 0) return received;
    prefixBytes += received;
  }
  int32_t length = static_cast<int32_t>(ReadBe32(prefix));
  if (length <= 0) return 0;
  if (length > kMaxResponseLength) return kResponseTooLong;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[static_cast<size_t>(length) + 1]());
  if (buffer == nullptr) return 0;
  int64_t start = platform::ClockSeconds();
  int32_t count = 0;
  while (count < length) {
    int32_t received = Receive(buffer.get() + count, length - count);
    if (received < 0) return received;
    count += received;
    if (received > 0) continue;
    // The node closed the connection: give it a little over 7 seconds, then decide. A closed
    // connection answers at once, so pause between the looks instead of spinning on it.
    if (platform::ClockSeconds() - start > kPartialMessageSeconds) break;
    platform::Sleep(kClosedReadPauseMs);
  }
  if (count == 0) return 0;
  if (count < length) return kResponseCutShort;
  *message = std::move(buffer);
  return count;
}

void NodeProtocol::CopySocketError(char* error, int16_t size) const {
  char text[kSocketErrorSize];
  GetErrorText(text, sizeof text);
  net::CopyBoundedText(error, size, text);
}

// ---- The steps that every request shares ----

int32_t NodeProtocol::Transact(const OperationStyle& style, const RequestHeaderFields& fields,
                               std::initializer_list<BodyPart> parts, NodeResponse* response,
                               char* error, int16_t size) {
  RequestMessage message;
  if (!BuildRequestMessage(fields, parts, &message)) return Fail(error, size, kAllocationFailure);
  return Exchange(style, message.bytes.get(), message.length, &message.bytes, response, error,
                  size);
}

// Opens the connection, sends the message (releasing `owned` right after the send) and reads the
// answer. 1 when a response is in hand; 0 with the error text otherwise.
int32_t NodeProtocol::Exchange(const OperationStyle& style, const uint8_t* message, int32_t length,
                               std::unique_ptr<uint8_t[]>* owned, NodeResponse* response,
                               char* error, int16_t size) {
  if (!OpenConnection(error, size)) return 0;
  SetReceiveTimeout(style.receiveTimeoutMs);
  bool sent = SendRequest(message, length);
  if (owned != nullptr) owned->reset();
  if (!sent) {
    if (style.sendFailureText != nullptr) {
      net::CopyBoundedText(error, size, style.sendFailureText);
    } else {
      CopySocketError(error, size);
    }
    CloseConnection();
    return 0;
  }
  Trace(style, "receiving response");
  return ReadAnswer(style, response, error, size);
}

int32_t NodeProtocol::ReadAnswer(const OperationStyle& style, NodeResponse* response, char* error,
                                 int16_t size) {
  int32_t count = ReadResponse(&response->bytes);
  if (count == kResponseCutShort) return FailInvalid(style, error, size);
  if (count < 0) {
    if (count == kResponseTooLong) {
      net::CopyBoundedText(error, size, kResponseTooLongText);
    } else {
      CopySocketError(error, size);
    }
    CloseConnection();
    return 0;
  }
  if (count == 0) {
    CloseConnection();
    if (style.reportsNoResponse) service::ReportError(kNoResponse);
    return Fail(error, size, kNoResponse);
  }
  response->length = count;
  Trace(style, "processing response");
  return 1;
}

// A 255 answer: the node's own text; the connection stays open.
int32_t NodeProtocol::FailWithNodeText(const OperationStyle& style, const NodeResponse& response,
                                       char* error, int16_t size) {
  if (response.length < kMinErrorResponse) return FailInvalid(style, error, size);
  CopyResponseText(error, size, response, kResponseBodyOffset);
  return 0;
}

// An unexpected code, or a response too short for the fields of its code.
int32_t NodeProtocol::FailInvalid(const OperationStyle& style, char* error, int16_t size) {
  CloseConnection();
  if (style.reportsInvalidAnswer) service::ReportError(kInvalidResponse);
  return Fail(error, size, kInvalidResponse);
}

// ---- Enroll, Verify, Delete, HowMany, Compare ----

int32_t NodeProtocol::Enroll(const char* dId, const char* oId, const uint8_t* image,
                             int32_t imageLength, const EyePositions& eyes, uint8_t* flag,
                             char* error, int16_t size) {
  if (flag != nullptr) *flag = 0;
  ClearError(error, size);
  if (!IsValidImage(image, imageLength)) return Fail(error, size, kBitmapCheck);
  RequestHeaderFields fields{.requestCode = kEnrollRequest, .dId = dId, .oId = oId, .eyes = eyes};
  NodeResponse response;
  if (!Transact(kPlainStyle, fields, {{image, imageLength, false}}, &response, error, size)) {
    return 0;
  }
  uint8_t code = response.Code();
  if (code == kErrorResult) return FailWithNodeText(kPlainStyle, response, error, size);
  if (code != kEnrolled && code != kEnrolledFlagged) return FailInvalid(kPlainStyle, error, size);
  if (flag != nullptr) *flag = code == kEnrolledFlagged ? 1 : 0;
  return 1;
}

int32_t NodeProtocol::Verify(const char* dId, const char* oId, const uint8_t* image,
                             int32_t imageLength, const EyePositions& eyes, uint8_t* match,
                             uint32_t* score, char* error, int16_t size) {
  ClearError(error, size);
  if (!IsValidImage(image, imageLength)) return Fail(error, size, kBitmapCheck);
  RequestHeaderFields fields{.requestCode = kVerifyRequest,
                             .dId = dId,
                             .oId = oId,
                             .threshold = Threshold(),
                             .option = kOptionByte,
                             .eyes = eyes};
  NodeResponse response;
  if (!Transact(kPlainStyle, fields, {{image, imageLength, false}}, &response, error, size)) {
    return 0;
  }
  uint8_t code = response.Code();
  if (code == kErrorResult) return FailWithNodeText(kPlainStyle, response, error, size);
  if (code != kVerified || response.length < kMinVerifyResponse) {
    return FailInvalid(kPlainStyle, error, size);
  }
  if (match != nullptr) *match = response.bytes[kResponseBodyOffset];
  if (score != nullptr) *score = ReadLe32(response.bytes.get() + kVerifyScoreOffset);
  return 1;
}

int32_t NodeProtocol::Delete(const char* dId, const char* oId, char* error, int16_t size) {
  ClearError(error, size);
  uint8_t header[kRequestHeaderSize];
  WriteRequestHeader({.requestCode = kDeleteRequest, .dId = dId, .oId = oId}, header);
  NodeResponse response;
  if (!Exchange(kPlainStyle, header, sizeof header, nullptr, &response, error, size)) return 0;
  uint8_t code = response.Code();
  if (code == kErrorResult) return FailWithNodeText(kPlainStyle, response, error, size);
  if (code != kDeleted) return FailInvalid(kPlainStyle, error, size);
  return 1;
}

int32_t NodeProtocol::HowMany(char* countText, int32_t capacity, char* error, int16_t size) {
  ClearError(error, size);
  uint8_t header[kRequestHeaderSize];
  WriteRequestHeader({.requestCode = kHowManyRequest}, header);
  NodeResponse response;
  if (!Exchange(kPlainStyle, header, sizeof header, nullptr, &response, error, size)) return 0;
  uint8_t code = response.Code();
  if (code == kErrorResult) return FailWithNodeText(kPlainStyle, response, error, size);
  if (code != kHowManyResult || response.length < kMinHowManyResponse) {
    return FailInvalid(kPlainStyle, error, size);
  }
  CopyResponseText(countText, capacity, response, kResponseBodyOffset);
  return 1;
}

int32_t NodeProtocol::Compare(const uint8_t* image1, int32_t length1, const EyePositions& eyes1,
                              const uint8_t* image2, int32_t length2, const EyePositions& eyes2,
                              uint32_t* score, char* error, int16_t size) {
  ClearError(error, size);
  if (!IsValidImage(image1, length1)) return Fail(error, size, kBitmapCheck);
  // Only the first image must be non-empty; a second one that could not be copied is refused too.
  if (length2 < 0 || (length2 > 0 && image2 == nullptr)) return Fail(error, size, kBitmapCheck);
  RequestHeaderFields fields{
      .requestCode = kCompareRequest, .threshold = 1, .eyes = eyes1, .eyes2 = eyes2};
  NodeResponse response;
  if (!Transact(kPlainStyle, fields, {{image1, length1, false}, {image2, length2, false}},
                &response, error, size)) {
    return 0;
  }
  uint8_t code = response.Code();
  if (code == kErrorResult) return FailWithNodeText(kPlainStyle, response, error, size);
  if (code != kCompareResult || response.length < kMinCompareResponse) {
    return FailInvalid(kPlainStyle, error, size);
  }
  if (score != nullptr) *score = ReadLe32(response.bytes.get() + kResponseBodyOffset);
  return 1;
}

// ---- The four searches ----

int32_t NodeProtocol::RunSearch(const OperationStyle& style, const RequestHeaderFields& fields,
                                std::initializer_list<BodyPart> parts, const SearchOutputs& outputs,
                                char* error, int16_t size) {
  NodeResponse response;
  if (!Transact(style, fields, parts, &response, error, size)) return 0;
  return AnswerSearch(style, response, outputs, error, size);
}

int32_t NodeProtocol::AnswerSearch(const OperationStyle& style, const NodeResponse& response,
                                   const SearchOutputs& outputs, char* error, int16_t size) {
  uint8_t code = response.Code();
  if (code == kErrorResult) return FailWithNodeText(style, response, error, size);
  if (code != kSearchResult || response.length < kMinSearchResponse) {
    return FailInvalid(style, error, size);
  }
  int32_t hitCount = static_cast<int32_t>(ReadLe32(response.bytes.get() + kResponseBodyOffset));
  if (hitCount < 0 || hitCount > static_cast<int32_t>(kMaxHits)) {
    CloseConnection();
    if (style.detailedHitCountEvent) {
      service::ReportErrorF(kHitCountEventFormat, hitCount, response.length);
      if (outputs.hitCount != nullptr) *outputs.hitCount = 0;
    } else {
      service::ReportError(kHitCountOutOfRange);
    }
    return Fail(error, size, kHitCountOutOfRange);
  }
  if (outputs.hitCount != nullptr) *outputs.hitCount = hitCount;
  CopyResponseText(outputs.hitText, outputs.capacity, response, kHitTextOffset);
  Trace(style, "end");
  return 1;
}

int32_t NodeProtocol::Search(const char* dId, const uint8_t* image, int32_t imageLength,
                             const EyePositions& eyes, int32_t* hitCount, char* hitText,
                             int32_t capacity, char* error, int16_t size) {
  ClearError(error, size);
  if (!IsValidImage(image, imageLength)) return Fail(error, size, kBitmapCheck);
  RequestHeaderFields fields{.requestCode = kSearchRequest,
                             .dId = dId,
                             .threshold = Threshold(),
                             .option = kOptionByte,
                             .eyes = eyes};
  return RunSearch(kSearchStyle, fields, {{image, imageLength, false}},
                   {hitCount, hitText, capacity}, error, size);
}

int32_t NodeProtocol::SearchVariantA(const char* dId, const uint8_t* image, int32_t imageLength,
                                     int32_t* hitCount, char* hitText, int32_t capacity,
                                     char* error, int16_t size) {
  ClearError(error, size);
  if (!IsValidImage(image, imageLength)) return Fail(error, size, kBitmapCheck);
  RequestHeaderFields fields{.requestCode = kSearchVariantARequest,
                             .dId = dId,
                             .threshold = Threshold(),
                             .option = kOptionByte};
  return RunSearch(kVariantStyle, fields, {{image, imageLength, false}},
                   {hitCount, hitText, capacity}, error, size);
}

int32_t NodeProtocol::SearchVariantB(const char* dId, const char* oId, const uint8_t* image,
                                     int32_t imageLength, const EyePositions& eyes,
                                     int32_t* hitCount, char* hitText, int32_t capacity,
                                     char* error, int16_t size) {
  ClearError(error, size);
  if (!IsValidImage(image, imageLength)) return Fail(error, size, kValidValidCheck);
  RequestHeaderFields fields{.requestCode = kSearchVariantBRequest,
                             .dId = dId,
                             .oId = oId,
                             .threshold = Threshold(),
                             .option = kOptionByte,
                             .eyes = eyes};
  return RunSearch(kVariantStyle, fields, {{image, imageLength, false}},
                   {hitCount, hitText, capacity}, error, size);
}

int32_t NodeProtocol::SearchAgainstList(const char* dId, const char* objectFilterList,
                                        const uint8_t* image, int32_t imageLength,
                                        const EyePositions& eyes, int32_t* hitCount, char* hitText,
                                        int32_t capacity, char* error, int16_t size) {
  Trace(kListStyle, "start");
  ClearError(error, size);
  if (!IsValidImage(image, imageLength)) return Fail(error, size, kImageCheck);
  const char* list = objectFilterList != nullptr ? objectFilterList : "";
  size_t listLength = strlen(list);
  if (listLength > static_cast<size_t>(INT32_MAX)) return Fail(error, size, kAllocationFailure);
  RequestHeaderFields fields{.requestCode = kSearchAgainstListRequest,
                             .dId = dId,
                             .threshold = Threshold(),
                             .option = kOptionByte,
                             .eyes = eyes};
  return RunSearch(kListStyle, fields,
                   {{image, imageLength, false}, {list, static_cast<int32_t>(listLength), true}},
                   {hitCount, hitText, capacity}, error, size);
}

}  // namespace nodeproto
