/*
 * Checks and decodes a response frame sent in answer to a request of a given kind. DecodeResponse
 * checks the frame length and requires the code byte to be either the error code or the success
 * code that the kind table gives for the request kind. It then skips the 101-byte head and passes
 * the body to DecodeBody, which picks the body layout by code. Each decoder returns "" or a
 * reason, and ok is set only when the reason is empty. A refused response may still hold fields
 * decoded before the failure, such as earlier hits.
 */
#include "tools/client/client_response.h"

#include <cstddef>
#include <cstring>
#include <string_view>

#include "distribution/node_table.h"
#include "frontend/request_kinds.h"

namespace client {
namespace {

using std::string_view;

constexpr size_t kMaxScoreDigits = 10;  // 2147483648 has ten digits
constexpr size_t kMaxCountDigits = 18;  // fits a signed 64-bit number whatever the digits
// Where the fields of a node table entry lie in a NodeStatus body's entry.
using distribution::kNodeHostSize;
// The entry's field offsets are taken from distribution::NodeEntry, so changing that struct's
// layout moves the bytes read here.
constexpr size_t kNodePortOffset = offsetof(distribution::NodeEntry, port);
constexpr size_t kNodeRecordCountOffset = offsetof(distribution::NodeEntry, recordCount);
constexpr size_t kNodeOnlineOffset = offsetof(distribution::NodeEntry, online);

// Builds the value from the last byte down, so bytes 04 03 02 01 give 0x01020304; the cast makes
// FF FF FF FF read as -1.
int32_t LittleEndian32(const uint8_t* bytes) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[i];
  return static_cast<int32_t>(value);
}

// A decimal number with an optional minus sign and 1..maxDigits digits, nothing else.
bool ParseDecimal(string_view text, size_t maxDigits, int64_t* value) {
  // "-42" gives 42, which is then negated to -42. An empty text, a lone "-", a "+" sign or a space
  // is refused; leading zeros and "-0" are accepted.
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  // The digit limit is applied before the loop: with at most 18 digits the magnitude stays below
  // 10^18 and cannot overflow.
  if (text.empty() || text.size() > maxDigits) return false;
  int64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + (c - '0');
  }
  *value = negative ? -magnitude : magnitude;
  return true;
}

bool ParseScore(string_view text, int32_t* score) {
  int64_t value = 0;
  if (!ParseDecimal(text, kMaxScoreDigits, &value)) return false;
  // Ten digits reach 9999999999, so this range check still refuses values such as 2147483648 that
  // ParseDecimal accepts.
  if (value < INT32_MIN || value > INT32_MAX) return false;
  *score = static_cast<int32_t>(value);
  return true;
}

// Takes the text up to the next comma off the front of rest; false when there is no comma.
bool TakeField(string_view* rest, string_view* field) {
  // Every field must end in a comma, including the last one of a hit; text that runs to the end
  // without a comma is reported as a missing hit.
  size_t comma = rest->find(',');
  if (comma == string_view::npos) return false;
  *field = rest->substr(0, comma);
  rest->remove_prefix(comma + 1);
  return true;
}

// The same limits that EncodeRequest applies to the identifiers it sends.
bool IsIdentifier(string_view text) {
  return text.size() <= frontend::kIdentifierMaxLength && text.find('\0') == string_view::npos;
}

std::string DecodeHits(const uint8_t* body, size_t length, std::vector<Hit>* hits) {
  if (length == 0) return "search results without a hit count";
  // The count is a single byte, so there are at most 255 hits. The rest is read as
  // "dId,oId,score," repeated count times; for example, count 1 with "a,b,7," gives one hit with
  // score 7 and leaves rest empty.
  size_t count = body[0];
  string_view rest(reinterpret_cast<const char*>(body + 1), length - 1);
  for (size_t i = 0; i < count; ++i) {
    string_view dId, oId, score;
    Hit hit;
    if (!TakeField(&rest, &dId) || !TakeField(&rest, &oId) || !TakeField(&rest, &score)) {
      return "search results hold fewer hits than their count of " + std::to_string(count);
    }
    if (!IsIdentifier(dId) || !IsIdentifier(oId)) {
      return "search hit " + std::to_string(i + 1) + " has an invalid identifier";
    }
    if (!ParseScore(score, &hit.score)) {
      return "search hit " + std::to_string(i + 1) + " has an invalid score";
    }
    hit.dId = dId;
    hit.oId = oId;
    hits->push_back(std::move(hit));
  }
  // Bytes left over after count hits are refused rather than ignored.
  if (!rest.empty()) return "search results run on past their count of " + std::to_string(count);
  return "";
}

std::string DecodeNodes(const uint8_t* body, size_t length, std::vector<NodeStatusEntry>* nodes) {
  // The body has one fixed size whatever the count; entries beyond the count are not read.
  if (length != frontend::kNodeStatusBodySize) {
    return "node status of " + std::to_string(length) + " bytes instead of 33665";
  }
  size_t count = body[0];
  // Bounding the count by kMaxNodes limits how far past the count byte the entries are read.
  if (count > static_cast<size_t>(distribution::kMaxNodes)) {
    return "node status counts " + std::to_string(count) + " nodes";
  }
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* entry = body + 1 + i * frontend::kNodeEntrySize;
    // The host must end in a zero within its kNodeHostSize bytes; the text before that zero
    // becomes host.
    const void* zero = memchr(entry, 0, kNodeHostSize);
    if (zero == nullptr) return "node " + std::to_string(i + 1) + " has an unterminated host";
    NodeStatusEntry node;
    node.host.assign(reinterpret_cast<const char*>(entry),
                     static_cast<const uint8_t*>(zero) - entry);
    // The port is two bytes, low byte first.
    node.port = static_cast<uint16_t>(entry[kNodePortOffset] | entry[kNodePortOffset + 1] << 8);
    node.recordCount = LittleEndian32(entry + kNodeRecordCountOffset);
    uint8_t online = entry[kNodeOnlineOffset];
    // Only 0 and 1 are accepted as online flags.
    if (online > 1) return "node " + std::to_string(i + 1) + " has an invalid online flag";
    node.online = online == 1;
    nodes->push_back(std::move(node));
  }
  return "";
}

std::string DecodeCount(const uint8_t* body, size_t length, int64_t* count) {
  string_view text(reinterpret_cast<const char*>(body), length);
  // The whole body must be the number: no terminating zero, no whitespace, and no sign other than
  // a leading minus.
  if (!ParseDecimal(text, kMaxCountDigits, count)) return "record count is not a decimal number";
  return "";
}

// Text form: the bare text (at most 255 bytes). Field form: 256 bytes, the text then zeros.
std::string DecodeError(const uint8_t* body, size_t length, std::string* text) {
  // Lengths up to kErrorFieldSize cover both forms. The text stops at the first zero, so an
  // all-zero field or an empty body gives an empty text.
  if (length > frontend::kErrorFieldSize) {
    return "error text of " + std::to_string(length) + " bytes";
  }
  const void* zero = memchr(body, 0, length);
  size_t textLength = zero ? static_cast<const uint8_t*>(zero) - body : length;
  text->assign(reinterpret_cast<const char*>(body), textLength);
  return "";
}

std::string ExpectLength(const char* what, size_t length, size_t expected) {
  if (length == expected) return "";
  return std::string(what) + " of " + std::to_string(length) + " bytes instead of " +
         std::to_string(expected);
}

std::string DecodeBody(uint8_t code, const uint8_t* body, size_t length, DecodedResponse* out) {
  switch (code) {
    case frontend::kEnrollDone:
    case frontend::kDeleteDone:
      // Successful Enroll and Delete responses carry no body at all.
      return ExpectLength("response body", length, 0);
    case frontend::kVerifyResult: {
      std::string error = ExpectLength("verify result", length, 5);
      if (!error.empty()) return error;
      // The 5-byte body is a match flag, 0 or 1, followed by a little-endian 32-bit score.
      if (body[0] > 1) return "verify result has an invalid match flag";
      out->match = body[0] == 1;
      out->score = LittleEndian32(body + 1);
      return "";
    }
    case frontend::kCompareResult: {
      std::string error = ExpectLength("compare result", length, 4);
      if (error.empty()) out->score = LittleEndian32(body);
      return error;
    }
    case frontend::kSearchResults:
      return DecodeHits(body, length, &out->hits);
    case frontend::kHowManyResult:
      return DecodeCount(body, length, &out->count);
    case frontend::kNodeStatusResult:
      return DecodeNodes(body, length, &out->nodes);
    default:  // kErrorResponse; other codes never reach here
      return DecodeError(body, length, &out->errorText);
  }
}

}  // namespace

std::string CheckResponseFrameLength(uint32_t length) {
  // The head must be present so that frame[0] can be read as the response code.
  if (length < frontend::kResponseHeaderSize) {
    return "response frame of " + std::to_string(length) + " bytes is shorter than its head";
  }
  if (length > kMaxResponseFrameLength) {
    return "response frame of " + std::to_string(length) + " bytes is larger than any response";
  }
  return "";
}

uint8_t SuccessCodeFor(uint8_t requestKind) {
  const frontend::RequestKind* row = frontend::FindRequestKind(requestKind);
  // A kind without a row in the table gives 0.
  return row != nullptr ? frontend::ResponseCodeOf(row->answer) : 0;
}

DecodedResponse DecodeResponse(uint8_t requestKind, const uint8_t* frame, size_t length) {
  DecodedResponse out;
  // Without this clamp, a size of 2^32 + 200 would cast to 200 and pass the length check.
  if (length > UINT32_MAX) length = UINT32_MAX;  // refused below as too long
  out.malformed = CheckResponseFrameLength(static_cast<uint32_t>(length));
  if (!out.malformed.empty()) return out;
  out.code = frame[0];
  // An error response is accepted for any kind; any other code must be the one the kind table
  // gives for this request kind.
  if (out.code != frontend::kErrorResponse && out.code != SuccessCodeFor(requestKind)) {
    out.malformed = "response code " + std::to_string(out.code) + " does not answer request kind " +
                    std::to_string(requestKind);
    return out;
  }
  const uint8_t* body = frame + frontend::kResponseHeaderSize;
  // The body length leaves out the head; CheckResponseFrameLength has already ensured that the
  // frame is at least as long as the head.
  out.malformed = DecodeBody(out.code, body, length - frontend::kResponseHeaderSize, &out);
  out.ok = out.malformed.empty();
  return out;
}

}  // namespace client
