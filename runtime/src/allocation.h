// The one counted allocation type behind Map and Image. Its first member is
// the record a module reads (base, stride), so a module's handle is the
// record's address and the runtime gets back to the allocation from it.
#ifndef KX_RUNTIME_ALLOCATION_H
#define KX_RUNTIME_ALLOCATION_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kx/support.hpp"

namespace kx::detail {

struct Allocation {
  kx_allocation_record record; // must stay first: the handle is its address
  uint32_t width = 0;
  uint32_t height = 0;
  size_t elementSize = 4;
  std::atomic<long> references{1};
  size_t storageBytes = 0;
  bool external = false; // the elements are the caller's (wrapped), not freed here
};

static_assert(std::is_standard_layout_v<Allocation>, "the record is reached by a cast");
static_assert(offsetof(Allocation, record) == 0, "the handle is the allocation's address");

// Storage is aligned to a cache line, so rows of different threads' spans
// only share a line where the caller's stride makes them.
inline constexpr size_t kStorageAlignment = 64;

// A new allocation of width x height elements of 4 bytes, rows strideBytes
// apart (0: packed), contents zero, one reference held by the caller.
// Throws Error(InvalidArgument) or Error(OutOfMemory); what names the kind
// ("map" or "image") in messages.
Allocation* createAllocation(uint32_t width, uint32_t height, size_t strideBytes, const char* what);

// An allocation over the caller's elements, not copied, with the same checks
// and a check of the pointer and its alignment.
Allocation* wrapAllocation(void* elements, uint32_t width, uint32_t height, size_t strideBytes,
                           const char* what);

inline void retain(Allocation* alloc) noexcept {
  if (alloc != nullptr) {
    alloc->references.fetch_add(1, std::memory_order_relaxed);
  }
}

// Drops one reference; the storage goes with the last.
void release(Allocation* alloc) noexcept;

inline Allocation* fromHandle(kx_allocation handle) noexcept {
  return reinterpret_cast<Allocation*>(handle);
}

} // namespace kx::detail

#endif
