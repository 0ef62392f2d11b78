/*
 * Splits a comma-separated hit text into fields with NextField, three per hit, and stores each
 * triple in a SearchHit: two identifiers through CopyIdentifier and a score through ParseScore.
 * ReadSearchHits first zero-fills the records it may use, so a record it cannot fill stays zero.
 */
#include "nodeproto/hit_text.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace nodeproto {
namespace {

struct Field {
  const char* begin = nullptr;
  size_t length = 0;
};

// The next non-empty field at *cursor; false when the text has none left.
bool NextField(const char** cursor, Field* field) {
  // Runs of commas are skipped before a field, so an empty field is never returned; the cursor is
  // left on the comma or the terminator after the field.
  const char* at = *cursor;
  while (*at == ',') ++at;
  if (*at == '\0') return false;
  field->begin = at;
  while (*at != ',' && *at != '\0') ++at;
  field->length = static_cast<size_t>(at - field->begin);
  *cursor = at;
  return true;
}

void CopyIdentifier(char* out, const Field& field) {
  // out needs room for kIdentifierMaxLength characters plus the terminator.
  size_t length = std::min(field.length, kIdentifierMaxLength);
  memcpy(out, field.begin, length);
  out[length] = '\0';
}

bool IsBlank(char c) {
  // '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
  return c == ' ' || (c >= '\t' && c <= '\r');
}

int32_t ParseScore(const Field& field) {
  const char* at = field.begin;
  const char* end = field.begin + field.length;
  while (at < end && IsBlank(*at)) ++at;
  bool negative = false;
  if (at < end && (*at == '+' || *at == '-')) negative = *at++ == '-';
  int64_t value = 0;
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (; at < end && *at >= '0' && *at <= '9'; ++at) {
    // Capping at kLimit (2^31) keeps value * 10 within int64; "99999999999" stops at 2147483648.
    value = std::min(value * 10 + (*at - '0'), kLimit);
  }
  // A negative value capped at kLimit gives -2147483648; a positive one is capped at 2147483647.
  if (negative) return static_cast<int32_t>(-value);
  return static_cast<int32_t>(std::min(value, kLimit - 1));
}

}  // namespace

int32_t ReadSearchHits(const char* text, int32_t hitCount, SearchHit* hits, int capacity) {
  // hitCount 255 with capacity 2 gives 2; a negative hitCount or capacity gives 0.
  int32_t wanted = std::clamp(hitCount, 0, std::max(capacity, 0));
  for (int32_t i = 0; i < wanted; ++i) hits[i] = SearchHit{};
  const char* cursor = text != nullptr ? text : "";
  int32_t read = 0;
  Field dId, oId, score;
  // The calls run left to right and stop at the first failure, so a hit whose second or third
  // field is missing ends the loop without being stored.
  while (read < wanted && NextField(&cursor, &dId) && NextField(&cursor, &oId) &&
         NextField(&cursor, &score)) {
    CopyIdentifier(hits[read].D_ID, dId);
    CopyIdentifier(hits[read].O_ID, oId);
    hits[read].score = ParseScore(score);
    ++read;
  }
  return read;
}

}  // namespace nodeproto
