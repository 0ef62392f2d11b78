// CRC-32 (the IEEE polynomial, reflected, as zlib computes it) for the gallery file's records.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nodeservice {

uint32_t Crc32(const uint8_t* data, size_t length);

}  // namespace nodeservice
