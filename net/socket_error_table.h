// The Winsock error codes with their texts, and the one form of every socket error text:
// context, ": ", text, " (", code, ")".
#pragma once

#include <cstddef>
#include <cstdint>

namespace net {

struct SocketErrorEntry {
  int32_t code;
  const char* text;
};

constexpr int kSocketErrorTableSize = 50;
extern const SocketErrorEntry SocketErrorTable[kSocketErrorTableSize];

// The table's text for code (first match from the first row), or "unknown error".
const char* SocketErrorDescription(int32_t code);

// Writes "<context>: <description> (<code>)" into out, cut to size - 1 characters and always
// zero-terminated. A code of 0 means the calling thread's last socket error.
void FormatSocketError(char* out, size_t size, const char* context, int32_t code);

}  // namespace net
