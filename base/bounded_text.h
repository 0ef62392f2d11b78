// Copying texts into the fixed, caller-owned buffers that the service's interfaces use.
#pragma once

#include <cstdint>
#include <cstring>

namespace base {

// Zero-fills size bytes of buffer, then copies at most size - 1 characters of text into it.
inline void CopyBoundedText(char* buffer, int32_t size, const char* text) {
  if (buffer == nullptr || size < 1) return;
  memset(buffer, 0, static_cast<size_t>(size));
  if (text != nullptr) memcpy(buffer, text, strnlen(text, static_cast<size_t>(size - 1)));
}

}  // namespace base
