// Counted 2-D allocations: creation, the reference counting the C++ wrappers
// and modules share, and kxClearObject, the release a module calls.
#include "allocation.h"

#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "errors.h"
#include "host/kx_host.h"

namespace kx {
namespace detail {

namespace {

// The header sits in front of the elements, padded to keep them aligned.
constexpr size_t kHeaderBytes =
    (sizeof(Allocation) + kStorageAlignment - 1) / kStorageAlignment * kStorageAlignment;

std::string describe(uint32_t width, uint32_t height, const char* what) {
  return "a " + sizeText(width, height) + " " + what;
}

// The row stride for width x height elements of 4 bytes (strideBytes 0:
// packed), checked so that stride * height + reserved bytes fit in a size_t.
// Messages begin "cannot <action> a W x H <what>".
size_t checkedStride(uint32_t width, uint32_t height, size_t strideBytes, const char* what,
                     const char* action, size_t reserved) {
  constexpr size_t kElement = 4;
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  // Built before the checks, because each of the messages below starts with this text.
  const std::string cannot = std::string("cannot ") + action + " " + describe(width, height, what);
  if (width == 0 || height == 0) {
    throw Error(ErrorCode::InvalidArgument, cannot + ": width and height must both be at least 1");
  }
  // Only a 32-bit size_t can overflow here; the product is 64-bit on every target.
  if (uint64_t{width} * kElement > kMax) {
    throw Error(ErrorCode::InvalidArgument, cannot + ": its rows do not fit in this address space");
  }
  // Rows may be longer than packed, but not shorter. A width of 5 packs to 20 bytes, so a stride
  // of 32 passes, 18 fails as no multiple of 4, and 16 fails as too short.
  const size_t packed = kElement * width;
  if (strideBytes != 0) {
    if (strideBytes % kElement != 0) {
      throw Error(ErrorCode::InvalidArgument,
                  cannot + " with a row stride of " + std::to_string(strideBytes) +
                      " bytes: the stride must be a multiple of 4 (or 0 for packed rows)");
    }
    if (strideBytes < packed) {
      throw Error(ErrorCode::InvalidArgument,
                  cannot + " with a row stride of " + std::to_string(strideBytes) +
                      " bytes: the stride must be at least " + std::to_string(packed) +
                      " bytes (4 * width), or 0 for packed rows");
    }
  }
  const size_t stride = strideBytes == 0 ? packed : strideBytes;
  // Dividing keeps the test itself from overflowing, and height is not 0 after the first check.
  // Once it passes, callers may compute stride * height, plus the reserved bytes, without
  // wrapping.
  if (stride > (kMax - reserved) / height) {
    throw Error(ErrorCode::InvalidArgument,
                cannot + " with a row stride of " + std::to_string(stride) +
                    " bytes: its size, stride * height, does not fit in this address space");
  }
  return stride;
}

// The header of a 4-byte-element allocation, built in `raw`, over `base`.
Allocation* placeAllocation(void* raw, void* base, size_t stride, uint32_t width, uint32_t height,
                            size_t storageBytes) {
  // Placement new runs the member initialisers, so the count starts at 1 and external at false.
  // The raw block must be at least sizeof(Allocation) bytes and suitably aligned.
  auto* alloc = new (raw) Allocation;
  alloc->record.base = base;
  alloc->record.stride = stride;
  alloc->width = width;
  alloc->height = height;
  alloc->elementSize = 4;
  alloc->storageBytes = storageBytes;
  return alloc;
}

} // namespace

// Puts header and elements in one block, so the single delete in release() frees both.
Allocation* createAllocation(uint32_t width, uint32_t height, size_t strideBytes,
                             const char* what) {
  const size_t stride = checkedStride(width, height, strideBytes, what, "create", kHeaderBytes);
  const size_t bytes = stride * height;
  // The nothrow form turns a failed allocation into a null, which lets the error below name the
  // size and kind instead of surfacing as a bare std::bad_alloc.
  void* raw =
      ::operator new (kHeaderBytes + bytes, std::align_val_t{kStorageAlignment}, std::nothrow);
  if (raw == nullptr) {
    throw Error(ErrorCode::OutOfMemory, "out of memory: cannot allocate " + std::to_string(bytes) +
                                            " bytes for " + describe(width, height, what));
  }
  // Because kHeaderBytes is a multiple of the alignment, the elements start on a 64-byte boundary
  // just as the block does. A header of 56 bytes would be padded to 64, and one of 72 to 128.
  auto* storage = static_cast<unsigned char*>(raw) + kHeaderBytes;
  // Clears the padding between rows too, since bytes counts whole strides.
  std::memset(storage, 0, bytes);
  return placeAllocation(raw, storage, stride, width, height, bytes);
}

// Allocates a header only and points it at the caller's memory, which must stay valid until the
// last reference is dropped.
Allocation* wrapAllocation(void* elements, uint32_t width, uint32_t height, size_t strideBytes,
                           const char* what) {
  const std::string cannot = "cannot wrap " + describe(width, height, what);
  if (elements == nullptr) {
    throw Error(ErrorCode::InvalidArgument, cannot + ": the pointer to its memory is null");
  }
  // Nothing is reserved, as the header lives in a block of its own. This must come before the
  // end-of-range test below: it guarantees that stride * height neither wraps nor is 0, so
  // subtracting 1 cannot underflow.
  const size_t stride = checkedStride(width, height, strideBytes, what, "wrap", 0);
  const auto address = reinterpret_cast<uintptr_t>(elements);
  if (address % 4 != 0) {
    throw Error(ErrorCode::InvalidArgument,
                cannot + ": its memory must be 4-byte aligned, and it starts 4n + " +
                    std::to_string(address % 4) + " bytes into the address space");
  }
  // The last byte, stride * height - 1 bytes on, must be in the address space.
  if (stride * height - 1 > std::numeric_limits<uintptr_t>::max() - address) {
    throw Error(ErrorCode::InvalidArgument,
                cannot + ": stride * height bytes from its start run past the end of the "
                         "address space");
  }
  void* raw = ::operator new (kHeaderBytes, std::align_val_t{kStorageAlignment}, std::nothrow);
  if (raw == nullptr) {
    throw Error(ErrorCode::OutOfMemory, "out of memory: " + cannot);
  }
  // A storageBytes of 0 records that no element bytes belong to this block.
  Allocation* alloc = placeAllocation(raw, elements, stride, width, height, 0);
  alloc->external = true;
  return alloc;
}

void release(Allocation* alloc) noexcept {
  if (alloc == nullptr) {
    return;
  }
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  // The acquire-release order makes writes by threads that dropped theirs earlier visible before
  // the memory goes.
  if (alloc->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // The block came from aligned operator new, so it must be destroyed by hand and returned with
    // the same alignment. Wrapped elements lie outside the block and are not touched.
    alloc->~Allocation();
    ::operator delete (static_cast<void*>(alloc), std::align_val_t{kStorageAlignment});
  }
}

} // namespace detail

// --- Allocation, Map, Image ----------------------------------------------

Allocation::Allocation(const Allocation& other) noexcept : alloc_(other.alloc_) {
  // retain() ignores null, so a copy of an empty wrapper is empty too.
  detail::retain(alloc_);
}

Allocation::Allocation(Allocation&& other) noexcept : alloc_(other.alloc_) {
  // The reference moves over without touching the count. Were the source not nulled, its
  // destructor would drop a reference it no longer holds.
  other.alloc_ = nullptr;
}

// Taking the argument by value does the copy or move first. The swap then hands the old allocation
// to the parameter, whose destructor releases it, so assigning a wrapper to itself leaves the
// count as it was.
Allocation& Allocation::operator=(Allocation other) noexcept {
  std::swap(alloc_, other.alloc_);
  return *this;
}

Allocation::~Allocation() { detail::release(alloc_); }

uint32_t Allocation::width() const noexcept { return alloc_ ? alloc_->width : 0; }
uint32_t Allocation::height() const noexcept { return alloc_ ? alloc_->height : 0; }
size_t Allocation::stride() const noexcept { return alloc_ ? alloc_->record.stride : 0; }
size_t Allocation::elementSize() const noexcept { return alloc_ ? alloc_->elementSize : 0; }

uint8_t* Allocation::bytes() noexcept {
  return alloc_ ? static_cast<uint8_t*>(alloc_->record.base) : nullptr;
}
const uint8_t* Allocation::bytes() const noexcept {
  return alloc_ ? static_cast<const uint8_t*>(alloc_->record.base) : nullptr;
}

// Lends the record's address without adding a reference, so the handle is good only while some
// other reference keeps the allocation alive.
kx_allocation Allocation::handle() const noexcept { return alloc_ ? &alloc_->record : nullptr; }

long Allocation::useCount() const noexcept {
  // The relaxed load is a snapshot that other threads may already have changed.
  return alloc_ ? alloc_->references.load(std::memory_order_relaxed) : 0;
}

Map Map::create(uint32_t width, uint32_t height, size_t strideBytes) {
  return Map(detail::createAllocation(width, height, strideBytes, "map"));
}

Map Map::wrap(float* elements, uint32_t width, uint32_t height, size_t strideBytes) {
  return Map(detail::wrapAllocation(elements, width, height, strideBytes, "map"));
}

// y is not checked and must be below height(). With a stride of 32, row 3 starts 96 bytes in. An
// empty map has null bytes and stride 0, so its row 0 is null.
float* Map::row(uint32_t y) noexcept {
  return reinterpret_cast<float*>(bytes() + static_cast<size_t>(y) * stride());
}
const float* Map::row(uint32_t y) const noexcept {
  return reinterpret_cast<const float*>(bytes() + static_cast<size_t>(y) * stride());
}

Image Image::create(uint32_t width, uint32_t height, size_t strideBytes) {
  return Image(detail::createAllocation(width, height, strideBytes, "image"));
}

Image Image::wrap(uint8_t* pixels, uint32_t width, uint32_t height, size_t strideBytes) {
  return Image(detail::wrapAllocation(pixels, width, height, strideBytes, "image"));
}

uint8_t* Image::row(uint32_t y) noexcept { return bytes() + static_cast<size_t>(y) * stride(); }
const uint8_t* Image::row(uint32_t y) const noexcept {
  return bytes() + static_cast<size_t>(y) * stride();
}

} // namespace kx

// What a module's destructor calls for each object slot: drops the slot's
// reference and leaves the handle null. A null pointer or null handle is a
// no-op.
extern "C" void kxClearObject(kx_allocation* handle) {
  if (handle == nullptr) {
    return;
  }
  // The slot is nulled before the release, so it does not point at freed memory even for a moment,
  // and a second call on it does nothing.
  kx_allocation held = *handle;
  *handle = nullptr;
  kx::detail::release(kx::detail::fromHandle(held));
}
