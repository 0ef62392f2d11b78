#include <malloc.h>

#include "platform/memory.h"

namespace platform {

void ReturnLargeBlocksToTheSystem(size_t bytes) {
  // A fixed threshold also turns the allocator's dynamic raising of it off.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
}

}  // namespace platform
