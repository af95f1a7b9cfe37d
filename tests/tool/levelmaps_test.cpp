// The level maps built from a photograph: every pixel's scaled position is
// inside them (with the kernel's float arithmetic), neighbouring elements
// differ little, the result does not depend on the threads, and the levels
// follow the picture.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "tool/codec.hpp"
#include "tool/levelmaps.hpp"

namespace kelto {
namespace {

const std::string kPhoto = std::string(KELTO_SOURCE_DIR) + "/tests/tool/data/photo.pam";

// Whether pixel extent `extent` scaled by `mult` stays below `map`, as the
// kernel computes it: float(x) * mult, truncated.
bool covers(uint32_t extent, float mult, uint32_t map) {
  const float product = static_cast<float>(extent - 1) * mult;
  return product >= 0.0f && static_cast<uint64_t>(product) < map;
}

TEST(ToolLevelMaps, ScalesCoverEveryPixel) {
  const uint32_t extents[] = {1,    2,    3,     7,     100,   451,     1000,    4000,
                              6000, 6001, 65535, 99991, 65536, 1 << 20, 8388607, 16777215};
  const float scales[] = {1.0f, 0.5f, 0.25f, 0.3f, 1.0f / 3.0f, 0.1f, 0.01f, 1e-6f};
  for (uint32_t extent : extents) {
    for (float scale : scales) {
      SCOPED_TRACE(std::to_string(extent) + " at " + std::to_string(scale));
      const uint32_t map = mapExtent(extent, scale);
      ASSERT_GE(map, 1u);
      ASSERT_LE(map, extent);
      EXPECT_EQ(map, std::max<uint32_t>(
                         1, static_cast<uint32_t>(std::ceil(static_cast<double>(extent) * scale))));
      const float mult = coveringMult(extent, map);
      EXPECT_TRUE(covers(extent, mult, map)) << mult;
      // And it is the largest such float: the next one up would not cover
      // (or would exceed map / extent).
      const float up = std::nextafter(mult, 2.0f);
      EXPECT_TRUE(!covers(extent, up, map) ||
                  up > static_cast<float>(map) / static_cast<float>(extent));
    }
  }
}

TEST(ToolLevelMaps, CoveringMultStepsBelowWhereRoundingWouldOverreach) {
  // Wide images where map / extent rounds up far enough that the last
  // pixel would land on the element past the end.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {10485762, 5242882}, {10485764, 5242883}, {10485770, 5242886}};
  for (const auto& [extent, map] : cases) {
    SCOPED_TRACE(extent);
    const float naive = static_cast<float>(map) / static_cast<float>(extent);
    ASSERT_FALSE(covers(extent, naive, map));
    const float mult = coveringMult(extent, map);
    EXPECT_TRUE(covers(extent, mult, map));
    EXPECT_EQ(mult, std::nextafter(naive, 0.0f));
  }
  for (uint32_t extent = 2; extent < 5000; ++extent) {
    for (uint32_t map : {extent / 3 + 1, extent / 7 + 1, extent - 1}) {
      ASSERT_TRUE(covers(extent, coveringMult(extent, map), map)) << extent << " " << map;
    }
  }
}

// One pool serves many builds and runs in a row: every task once, the first
// exception passed to the caller, the pool usable again after it.
TEST(ToolLevelMaps, WorkersRunEveryTaskOnceAndPassOnFailures) {
  MapWorkers workers(5);
  EXPECT_EQ(workers.size(), 5u);
  for (const uint32_t count : {0u, 1u, 4u, 5u, 97u}) {
    std::vector<std::atomic<int>> runs(count);
    workers.run(count, [&](uint32_t i) { ++runs[i]; });
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(runs[i].load(), 1) << "task " << i << " of " << count;
    }
  }
  EXPECT_THROW(workers.run(40,
                           [](uint32_t i) {
                             if (i % 7 == 3) {
                               throw std::runtime_error("task failed");
                             }
                           }),
               std::runtime_error);
  const RgbaImage photo = readImageFile(kPhoto);
  struct Maps final : MapTarget {
    std::vector<float> values[2];
    uint32_t width = 0;
    void allocate(int map, uint32_t w, uint32_t h) override {
      width = w;
      values[map].resize(size_t{w} * h);
    }
    void store(int map, uint32_t x, uint32_t y, const float* from, uint32_t count) override {
      std::copy(from, from + count, values[map].data() + size_t{y} * width + x);
    }
  } first, again;
  buildLevelMaps(photo, MapSettings{}, workers, first);
  buildLevelMaps(photo, MapSettings{}, workers, again);
  EXPECT_EQ(first.values[0], again.values[0]);
  EXPECT_EQ(first.values[1], again.values[1]);
  const LevelMaps reference = buildLevelMaps(photo, MapSettings{}, 1);
  ASSERT_EQ(first.values[0].size(), reference.upper.bits.size());
  for (size_t i = 0; i < reference.upper.bits.size(); ++i) {
    ASSERT_EQ(std::bit_cast<uint32_t>(first.values[0][i]), reference.upper.bits[i]) << i;
    ASSERT_EQ(std::bit_cast<uint32_t>(first.values[1][i]), reference.lower.bits[i]) << i;
  }
}

TEST(ToolLevelMaps, SmoothDeterministicAndOrdered) {
  const RgbaImage photo = readImageFile(kPhoto);
  MapSettings settings;
  settings.scale = 0.5f;
  settings.blocks = 4;
  const LevelMaps one = buildLevelMaps(photo, settings, 1);
  const LevelMaps many = buildLevelMaps(photo, settings, 7);
  EXPECT_EQ(one.upper.bits, many.upper.bits);
  EXPECT_EQ(one.lower.bits, many.lower.bits);
  EXPECT_EQ(one.upper.bits, buildLevelMaps(photo, settings, 1).upper.bits);
  EXPECT_EQ(one.upper.width, 32u);
  EXPECT_EQ(one.upper.height, 24u);
  EXPECT_TRUE(covers(photo.width, one.xMult, one.upper.width));
  EXPECT_TRUE(covers(photo.height, one.yMult, one.upper.height));

  // Blocks of 12 pixels and map elements of 2: interpolating between block
  // centres moves at most 255 * 2 / 12 per element, and on a photograph far
  // less.
  float steepest = 0.0f;
  for (const FloatMap* map : {&one.upper, &one.lower}) {
    for (uint32_t y = 0; y < map->height; ++y) {
      for (uint32_t x = 0; x < map->width; ++x) {
        const float v = map->at(x, y);
        ASSERT_TRUE(v >= 0.0f && v <= 255.0f);
        if (x + 1 < map->width) {
          steepest = std::max(steepest, std::fabs(map->at(x + 1, y) - v));
        }
        if (y + 1 < map->height) {
          steepest = std::max(steepest, std::fabs(map->at(x, y + 1) - v));
        }
      }
    }
  }
  EXPECT_LE(steepest, 8.0f);
  for (size_t i = 0; i < one.upper.bits.size(); ++i) {
    const uint32_t x = static_cast<uint32_t>(i % one.upper.width);
    const uint32_t y = static_cast<uint32_t>(i / one.upper.width);
    ASSERT_GE(one.upper.at(x, y) - one.lower.at(x, y), settings.minSpread - 1e-3f);
  }
}

TEST(ToolLevelMaps, SameMapsOnEveryTarget) {
  // The builder's arithmetic is IEEE double without contraction, so the ARM
  // and the x86-64 build give the same bits: a digest of both maps.
  const LevelMaps maps = buildLevelMaps(readImageFile(kPhoto), MapSettings{});
  uint64_t digest = 1469598103934665603u;
  for (const FloatMap* map : {&maps.upper, &maps.lower}) {
    for (uint32_t bits : map->bits) {
      for (int i = 0; i < 4; ++i) {
        digest = (digest ^ ((bits >> (8 * i)) & 0xFF)) * 1099511628211u;
      }
    }
  }
  EXPECT_EQ(maps.upper.width, 8u);
  EXPECT_EQ(maps.upper.height, 6u);
  EXPECT_EQ(digest, 0xe7ab162227f08fe2u) << std::hex << digest;
}

TEST(ToolLevelMaps, HardEdgesStaySmooth) {
  // The worst case: a black and white checkerboard of blocks.
  RgbaImage board;
  board.width = 240;
  board.height = 160;
  for (uint32_t y = 0; y < 160; ++y) {
    for (uint32_t x = 0; x < 240; ++x) {
      const uint8_t v = ((x / 40 + y / 40) % 2) != 0 ? 255 : 0;
      board.rgba.insert(board.rgba.end(), {v, v, v, 255});
    }
  }
  MapSettings settings;   // blocks of 160 / 6 pixels
  settings.scale = 0.25f; // map elements of 4
  const LevelMaps maps = buildLevelMaps(board, settings);
  float steepest = 0.0f;
  for (uint32_t y = 0; y < maps.upper.height; ++y) {
    for (uint32_t x = 0; x + 1 < maps.upper.width; ++x) {
      steepest = std::max(steepest, std::fabs(maps.upper.at(x + 1, y) - maps.upper.at(x, y)));
      steepest = std::max(steepest, std::fabs(maps.lower.at(x + 1, y) - maps.lower.at(x, y)));
    }
  }
  // Interpolating between block centres 26.7 pixels apart moves at most
  // 255 * 4 / 26.7 = 38 per element; the blur takes most of that away.
  EXPECT_LE(steepest, 38.5f);
  EXPECT_GT(steepest, 0.0f);
}

TEST(ToolLevelMaps, LevelsFollowThePicture) {
  // Left half dark (20-60), right half bright (180-220): the lower map is
  // darker on the left, the upper brighter on the right, and a flat image
  // gets the least spread around its level.
  RgbaImage halves;
  halves.width = 400;
  halves.height = 100;
  for (uint32_t y = 0; y < 100; ++y) {
    for (uint32_t x = 0; x < 400; ++x) {
      const uint8_t v = static_cast<uint8_t>((x < 200 ? 20 : 180) + (x * 7 + y * 13) % 41);
      halves.rgba.insert(halves.rgba.end(), {v, v, v, 255});
    }
  }
  MapSettings settings;
  settings.blocks = 2;
  const LevelMaps maps = buildLevelMaps(halves, settings);
  const uint32_t last = maps.upper.width - 1, row = maps.upper.height / 2;
  EXPECT_LT(maps.lower.at(0, row), 30.0f);
  EXPECT_GT(maps.upper.at(last, row), 205.0f);
  EXPECT_LT(maps.upper.at(0, row), maps.upper.at(last, row));
  EXPECT_LT(maps.lower.at(0, row), maps.lower.at(last, row));

  RgbaImage flat;
  flat.width = flat.height = 50;
  flat.rgba.assign(50 * 50 * 4, 100);
  const LevelMaps level = buildLevelMaps(flat, MapSettings{});
  EXPECT_FLOAT_EQ(level.upper.at(3, 3), 100.0f + 32.0f);
  EXPECT_FLOAT_EQ(level.lower.at(3, 3), 100.0f - 32.0f);
  flat.rgba.assign(50 * 50 * 4, 250);
  const LevelMaps white = buildLevelMaps(flat, MapSettings{});
  EXPECT_FLOAT_EQ(white.upper.at(0, 0), 255.0f);
  EXPECT_FLOAT_EQ(white.lower.at(0, 0), 255.0f - 64.0f);
}

TEST(ToolLevelMaps, SampledBlocksGiveTheLevelsOfTheWholeBlock) {
  // Grey levels spread evenly over 40-200: the 1st and 99th percentiles are
  // near 41 and 198 whether a block is counted whole (600 px, 100 px
  // blocks) or on a sample grid (3072 px, 512 px blocks, every 4th pixel).
  for (const uint32_t side : {600u, 3072u}) {
    RgbaImage image;
    image.width = image.height = side;
    image.rgba.resize(size_t{side} * side * 4, 255);
    for (uint32_t y = 0; y < side; ++y) {
      for (uint32_t x = 0; x < side; ++x) {
        const auto v = static_cast<uint8_t>(40 + (x * 7 + y * 13) % 161);
        std::fill_n(image.rgba.begin() + (size_t{y} * side + x) * 4, 3, v);
      }
    }
    const LevelMaps maps = buildLevelMaps(image, MapSettings{});
    const uint32_t mx = maps.upper.width / 2, my = maps.upper.height / 2;
    SCOPED_TRACE(side);
    EXPECT_NEAR(maps.upper.at(mx, my), 198.4f, 1.5f);
    EXPECT_NEAR(maps.lower.at(mx, my), 41.6f, 1.5f);
  }
}

TEST(ToolLevelMaps, TinyImages) {
  for (const auto& [w, h] : {std::pair{1u, 1u}, std::pair{1u, 9u}, std::pair{5u, 2u}}) {
    RgbaImage image;
    image.width = w;
    image.height = h;
    image.rgba.assign(size_t{w} * h * 4, 77);
    const LevelMaps maps = buildLevelMaps(image, MapSettings{});
    EXPECT_GE(maps.upper.width, 1u);
    EXPECT_TRUE(covers(w, maps.xMult, maps.upper.width));
    EXPECT_TRUE(covers(h, maps.yMult, maps.upper.height));
  }
}

} // namespace
} // namespace kelto
