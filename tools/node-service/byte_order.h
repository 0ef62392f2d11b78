// Byte-order helpers for the node protocol and the gallery file: numbers inside messages and
// records are little-endian, the frame length in front of a message is big-endian. The 32-bit
// helpers are the protocol's own; the node adds what only it needs.
#pragma once

#include <cstdint>
#include <string>

#include "base/wire_order.h"

namespace nodeservice {

using base::ReadBe32;
using base::ReadLe32;
using base::WriteBe32;
using base::WriteLe32;

inline uint16_t ReadLe16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

inline void AppendLe32(std::string* out, uint32_t value) {
  uint8_t bytes[4];
  base::WriteLe32(bytes, value);
  out->append(reinterpret_cast<const char*>(bytes), 4);
}

}  // namespace nodeservice
