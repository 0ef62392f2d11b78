// Fuzzes ReadSearchHits. Bytes 0-1 give the hit count (signed, little-endian), byte 2 the capacity
// of the record array (signed); the rest is the hit text, zero-terminated as a search answer's
// copy is. The record array has exactly the capacity's size, so AddressSanitizer sees any write
// beyond it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "nodeproto/hit_text.h"

namespace {

using nodeproto::SearchHit;

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "hit_text_fuzz: %s\n", what);
  abort();
}

bool Terminated(const char* identifier) {
  return memchr(identifier, '\0', nodeproto::kIdentifierSize) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  int32_t hitCount = static_cast<int16_t>(data[0] | (data[1] << 8));
  int capacity = static_cast<int8_t>(data[2]);
  std::unique_ptr<char[]> text(new char[size - 3 + 1]);
  memcpy(text.get(), data + 3, size - 3);
  text[size - 3] = '\0';
  size_t records = static_cast<size_t>(std::max(capacity, 0));
  std::unique_ptr<SearchHit[]> hits(new SearchHit[records]);
  int32_t read = nodeproto::ReadSearchHits(text.get(), hitCount, hits.get(), capacity);
  int32_t wanted = std::clamp(hitCount, 0, std::max(capacity, 0));
  if (read < 0 || read > wanted) Fail("more hits read than asked for");
  for (int32_t i = 0; i < wanted; ++i) {
    if (!Terminated(hits[i].D_ID) || !Terminated(hits[i].O_ID)) Fail("identifier not terminated");
    if (i >= read && (hits[i].score != 0 || hits[i].D_ID[0] != '\0' || hits[i].O_ID[0] != '\0')) {
      Fail("a record that was not read is not zero");
    }
  }
  return 0;
}
