// Maps and images: argument checks, layout, exact reference counts, and
// the caller's memory wrapped without a copy.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fixtures.h"
#include "kx/support.h"
#include "kx/support.hpp"

namespace {

using kx::ErrorCode;

TEST(Allocation, CreateChecksItsArguments) {
  struct Case {
    uint32_t width, height;
    size_t stride;
    const char* expected;
  };
  // Stride 22 clears the minimum of 4 * 5 = 20 but is no multiple of 4, while 16 is a multiple
  // below the minimum. The largest multiple of 4 in a size_t passes both checks, so only stride
  // times height overflows.
  const Case cases[] = {
      {0, 5, 0, "cannot create a 0 x 5 map: width and height must both be at least 1"},
      {5, 0, 0, "cannot create a 5 x 0 map: width and height must both be at least 1"},
      {5, 2, 22, "row stride of 22 bytes: the stride must be a multiple of 4"},
      {5, 2, 16, "row stride of 16 bytes: the stride must be at least 20 bytes (4 * width)"},
      {UINT32_MAX, UINT32_MAX, 0, "fit in this address space"},
      {3, UINT32_MAX, std::numeric_limits<size_t>::max() / 4 * 4, "fit in this address space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    fixtures::expectError([&] { kx::Map::create(c.width, c.height, c.stride); },
                          ErrorCode::InvalidArgument, {c.expected});
  }
  fixtures::expectError([] { kx::Image::create(0, 1); }, ErrorCode::InvalidArgument,
                        {"a 0 x 1 image"});
}

TEST(Allocation, OutOfMemoryIsReported) {
  // Fits the address space, but no machine backs it.
  const uint32_t width = sizeof(void*) == 8 ? (1u << 28) : (1u << 27);
  // On 64 bits a row takes 2^28 * 4 = 2^30 bytes and 2^22 rows make 2^52; on 32 bits 2^29 * 7 is
  // 3.5 GiB, just under the 4 GiB limit. The size therefore passes the overflow check, and the
  // failure has to come from the allocation.
  const uint32_t height = sizeof(void*) == 8 ? (1u << 22) : 7;
  fixtures::expectError([&] { kx::Image::create(width, height); }, ErrorCode::OutOfMemory,
                        {"out of memory"});
}

TEST(Allocation, LayoutAndContents) {
  const kx::Map packed = kx::Map::create(5, 3);
  EXPECT_EQ(packed.width(), 5u);
  EXPECT_EQ(packed.height(), 3u);
  EXPECT_EQ(packed.stride(), 20u);
  EXPECT_EQ(packed.elementSize(), 4u);
  // Created maps start on a 64-byte boundary; wrapped memory needs only 4.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(packed.bytes()) % 64, 0u);
  // The handle is the record a module reads: base and stride.
  ASSERT_NE(packed.handle(), nullptr);
  EXPECT_EQ(packed.handle()->base, packed.bytes());
  EXPECT_EQ(packed.handle()->stride, 20u);

  kx::Map padded = kx::Map::create(5, 3, 32);
  EXPECT_EQ(padded.stride(), 32u);
  EXPECT_EQ(padded.handle()->stride, 32u);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(padded.row(2)), padded.bytes() + 64);
  padded.at(4, 2) = 1.5f;
  EXPECT_EQ(padded.row(2)[4], 1.5f);
  // 1.5f is 0x3fc00000, stored low byte first at offset 2 * 32 + 4 * 4 = 80, so bytes 82 and 83
  // hold 0xc0 and 0x3f. Every other byte, padding included, must still be the zero that create
  // left.
  for (size_t i = 0; i < padded.stride() * 3; ++i) {
    ASSERT_EQ(padded.bytes()[i], i == 64 + 16 + 3 ? 0x3f : i == 64 + 16 + 2 ? 0xc0 : 0) << i;
  }

  const kx::Image image = kx::Image::create(3, 2, 16);
  EXPECT_EQ(image.row(1), image.bytes() + 16);
  for (size_t i = 0; i < 32; ++i) {
    ASSERT_EQ(image.bytes()[i], 0) << i;
  }

  // A default handle owns nothing, and its queries still answer with null or 0 instead of
  // throwing.
  const kx::Map empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.handle(), nullptr);
  EXPECT_EQ(empty.width(), 0u);
  EXPECT_EQ(empty.useCount(), 0);
}

TEST(Allocation, CopiesAndMovesCountReferences) {
  kx::Map map = kx::Map::create(2, 2);
  EXPECT_EQ(map.useCount(), 1);
  {
    const kx::Map copy = map;
    EXPECT_EQ(map.useCount(), 2);
    EXPECT_EQ(copy.handle(), map.handle());
    // The move hands over the reference that map held, so the count stays at 2, shared by copy and
    // moved.
    kx::Map moved = std::move(map);
    EXPECT_EQ(moved.useCount(), 2);
    EXPECT_FALSE(map); // NOLINT(bugprone-use-after-move): moved-from is empty
    map = moved;
    EXPECT_EQ(map.useCount(), 3);
    // Self-assignment must neither gain nor lose a reference: map, copy and moved still make 3.
    map = map;
    EXPECT_EQ(map.useCount(), 3);
  }
  EXPECT_EQ(map.useCount(), 1);
  map = kx::Map();
  EXPECT_FALSE(map);
}

TEST(Allocation, WrapChecksItsArguments) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  constexpr bool k32 = sizeof(void*) == 4;
  // The alignment is fixed so that at + 2 is surely 2 bytes off a multiple of 4, as its message
  // says.
  alignas(16) static float storage[64];
  auto* at = reinterpret_cast<uint8_t*>(storage);
  // Near the top of the address space: never read, only checked.
  auto* top = reinterpret_cast<uint8_t*>(std::numeric_limits<uintptr_t>::max() - 63);
  struct Case {
    uint8_t* pointer;
    uint32_t width, height;
    size_t stride;
    const char* expected; // null: accepted
  };
  // From top, 64 bytes remain. Five packed rows of 16 need 80, and two rows of stride 40 also
  // count as 80, although their last pixel ends at byte 48: the padding after the last row is
  // included. Four rows of 16 fill the 64 exactly and are accepted.
  const Case cases[] = {
      {nullptr, 4, 4, 0, "cannot wrap a 4 x 4 image: the pointer to its memory is null"},
      {at, 0, 4, 0, "cannot wrap a 0 x 4 image: width and height must both be at least 1"},
      {at, 4, 0, 0, "width and height must both be at least 1"},
      {at, 4, 2, 18, "row stride of 18 bytes: the stride must be a multiple of 4"},
      {at, 4, 2, 12, "the stride must be at least 16 bytes (4 * width)"},
      {at + 2, 4, 2, 0, "its memory must be 4-byte aligned, and it starts 4n + 2 bytes"},
      {at, 4, 3, kMax / 4 * 4, "its size, stride * height, does not fit in this address space"},
      {top, 4, 5, 0, "run past the end of the address space"},
      {top, 2, 2, 40, "run past the end of the address space"},
      {top, 4, 4, 16, nullptr}, // its last byte is the last of the address space
      // 2^30 pixels of 4 bytes: past a 32-bit address space, wrapped (not
      // read) on 64 bits.
      {at, 1u << 15, 1u << 15, 0, k32 ? "does not fit in this address space" : nullptr},
      {at, UINT32_MAX, 1, 0, k32 ? "its rows do not fit in this address space" : nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected != nullptr ? c.expected : "accepted");
    if (c.expected == nullptr) {
      // Accepted cases may point at memory that does not exist, so the test compares the wrapper's
      // fields and never touches a pixel.
      const kx::Image image = kx::Image::wrap(c.pointer, c.width, c.height, c.stride);
      EXPECT_EQ(image.bytes(), c.pointer);
      EXPECT_EQ(image.stride(), c.stride != 0 ? c.stride : size_t{4} * c.width);
      continue;
    }
    fixtures::expectError([&] { kx::Image::wrap(c.pointer, c.width, c.height, c.stride); },
                          ErrorCode::InvalidArgument, {c.expected});
  }
  fixtures::expectError([] { kx::Map::wrap(nullptr, 1, 1); }, ErrorCode::InvalidArgument,
                        {"cannot wrap a 1 x 1 map: the pointer to its memory is null"});
  // The C API: the same checks, a status, and nothing returned.
  kx_map* map = reinterpret_cast<kx_map*>(storage);
  // map starts as a non-null pointer, so finding null afterwards proves that the failed call
  // cleared it. The stride of 8 is below 4 * 4 = 16.
  EXPECT_EQ(kxMapWrap(storage, 4, 2, 8, &map), KX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(map, nullptr);
  EXPECT_NE(std::string(kxLastError()).find("the stride must be at least 16 bytes"),
            std::string::npos)
      << kxLastError();
  kx_image* image = reinterpret_cast<kx_image*>(storage);
  EXPECT_EQ(kxImageWrap(nullptr, 4, 2, 0, &image), KX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(kxImageWrap(at, 4, 2, 0, nullptr), KX_ERR_INVALID_ARGUMENT);
  EXPECT_STREQ(kxLastError(), "kxImageWrap: out is NULL");
  EXPECT_EQ(kxMapWrap(storage, 4, 2, 0, nullptr), KX_ERR_INVALID_ARGUMENT);
}

// A wrapper reads and writes the caller's memory itself, counts references
// as any allocation does, and leaves the memory to the caller when the last
// one goes.
TEST(Allocation, WrapUsesTheCallersMemory) {
  // Rows of 8 floats, or 32 bytes, of which the map uses 5; the rest is padding.
  std::vector<float> elements(3 * 8, 7.0f);
  {
    kx::Map map = kx::Map::wrap(elements.data(), 5, 3, 32);
    EXPECT_EQ(map.bytes(), reinterpret_cast<uint8_t*>(elements.data()));
    EXPECT_EQ(map.stride(), 32u);
    EXPECT_EQ(map.handle()->base, elements.data());
    EXPECT_EQ(map.at(4, 2), 7.0f);
    // Row 2 starts at element 2 * 8 = 16, so column 1 lands on element 17 of the vector.
    map.at(1, 2) = 2.5f;
    EXPECT_EQ(elements[2 * 8 + 1], 2.5f);
    const kx::Map copy = map;
    EXPECT_EQ(map.useCount(), 2);
    // A second wrapper over the same memory is released while map and copy still refer to that
    // memory, which must survive.
    kx_map* c = nullptr;
    ASSERT_EQ(kxMapWrap(elements.data(), 8, 3, 0, &c), KX_OK);
    EXPECT_EQ(kxMapData(c), elements.data());
    EXPECT_EQ(kxMapStride(c), 32u);
    kxMapRelease(c);
  }
  // Nothing was freed or cleared: the caller's values are still there.
  EXPECT_EQ(elements[2 * 8 + 1], 2.5f);
  EXPECT_EQ(elements[0], 7.0f);

  std::vector<uint8_t> pixels(4 * 6 * 2, 9);
  kx_image* image = nullptr;
  ASSERT_EQ(kxImageWrap(pixels.data(), 6, 2, 0, &image), KX_OK);
  EXPECT_EQ(kxImageData(image), pixels.data());
  EXPECT_EQ(kxImageWidth(image), 6u);
  EXPECT_EQ(kxImageHeight(image), 2u);
  kxImageRelease(image);
  EXPECT_EQ(pixels[47], 9);
}

TEST(Allocation, ClearObjectAcceptsNulls) {
  kxClearObject(nullptr);
  // A null pointer and a pointer to a null handle are both accepted, and the handle stays null.
  kx_allocation none = nullptr;
  kxClearObject(&none);
  EXPECT_EQ(none, nullptr);
}

} // namespace
