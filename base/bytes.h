// Blocks of bytes whose allocation may fail without an exception crossing the caller: a request
// body of up to 100 MiB, a statement's image buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace base {

// A zero-filled block of `size` bytes, or null when it cannot be had.
inline std::unique_ptr<uint8_t[]> TryAllocateBytes(size_t size) {
  try {
    return std::make_unique<uint8_t[]>(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace base
