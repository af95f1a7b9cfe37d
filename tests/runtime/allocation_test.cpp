// Maps and images: argument checks, layout, and exact reference counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "fixtures.h"
#include "kx/support.hpp"

namespace {

using kx::ErrorCode;

TEST(Allocation, CreateChecksItsArguments) {
  struct Case {
    uint32_t width, height;
    size_t stride;
    const char* expected;
  };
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
  for (size_t i = 0; i < padded.stride() * 3; ++i) {
    ASSERT_EQ(padded.bytes()[i], i == 64 + 16 + 3 ? 0x3f : i == 64 + 16 + 2 ? 0xc0 : 0) << i;
  }

  const kx::Image image = kx::Image::create(3, 2, 16);
  EXPECT_EQ(image.row(1), image.bytes() + 16);
  for (size_t i = 0; i < 32; ++i) {
    ASSERT_EQ(image.bytes()[i], 0) << i;
  }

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
    kx::Map moved = std::move(map);
    EXPECT_EQ(moved.useCount(), 2);
    EXPECT_FALSE(map); // NOLINT(bugprone-use-after-move): moved-from is empty
    map = moved;
    EXPECT_EQ(map.useCount(), 3);
    map = map;
    EXPECT_EQ(map.useCount(), 3);
  }
  EXPECT_EQ(map.useCount(), 1);
  map = kx::Map();
  EXPECT_FALSE(map);
}

TEST(Allocation, ClearObjectAcceptsNulls) {
  kxClearObject(nullptr);
  kx_allocation none = nullptr;
  kxClearObject(&none);
  EXPECT_EQ(none, nullptr);
}

} // namespace
