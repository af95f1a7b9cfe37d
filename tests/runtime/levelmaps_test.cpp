// The level maps built from a photograph: every pixel's scaled position is
// inside them (with the kernel's float arithmetic), neighbouring elements
// differ little, the result does not depend on the threads or the pool, the
// levels follow the picture, and the C API gives the same maps.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kx/look.hpp"
#include "kx/support.h"
#include "tests/tool/built_maps.hpp"
#include "tool/codec.hpp"

namespace kelto {
namespace {

using kx::coveringMult;
using kx::mapExtent;
using kx::MapSettings;

const std::string kPhoto = std::string(KELTO_SOURCE_DIR) + "/tests/tool/data/photo.pam";

using Maps = test::BuiltMaps;
using test::plainMaps;

// The maps of `image` on a pool of `threads` (0: the shared pool).
Maps build(RgbaImage image, const MapSettings& settings = {}, unsigned threads = 0) {
  std::unique_ptr<kx::ThreadPool> pool;
  if (threads != 0) {
    pool = std::make_unique<kx::ThreadPool>(threads);
  }
  return test::builtMaps(std::move(image), settings, pool.get());
}

// Whether pixel extent `extent` scaled by `mult` stays below `map`, as the
// kernel computes it: float(x) * mult, truncated.
bool covers(uint32_t extent, float mult, uint32_t map) {
  const float product = static_cast<float>(extent - 1) * mult;
  return product >= 0.0f && static_cast<uint64_t>(product) < map;
}

// The tone map that the maps give the kernel at strength 1 at element
// (x, y): the slope 255 / (upper - lower) and the level it keeps in place,
// lower / (1 - (upper - lower) / 255).
double gainOf(const Maps& maps, uint32_t x, uint32_t y) {
  return 255.0 / (double{maps.upper.at(x, y)} - maps.lower.at(x, y));
}
double pivotOf(const Maps& maps, uint32_t x, uint32_t y) {
  const double lower = maps.lower.at(x, y);
  return lower / (1.0 - (double{maps.upper.at(x, y)} - lower) / 255.0);
}

// A grey image whose level at (x, y) is level(x, y).
template <class Level> RgbaImage grey(uint32_t width, uint32_t height, Level level) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.rgba.resize(size_t{width} * height * 4, 255);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      std::fill_n(image.rgba.begin() + (size_t{y} * width + x) * 4, 3, level(x, y));
    }
  }
  return image;
}

TEST(LevelMaps, ScalesCoverEveryPixel) {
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

TEST(LevelMaps, CoveringMultStepsBelowWhereRoundingWouldOverreach) {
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

// One pool serves many builds in a row, and the maps are the same bits on
// a pool of one thread, of many, and the shared one; an image with padded
// rows gives the maps of its pixels.
TEST(LevelMaps, SameMapsOnAnyPoolAndStride) {
  RgbaImage photo = readImageFile(kPhoto);
  const Maps reference = build(photo, MapSettings{}, 1);
  kx::ThreadPool pool(5);
  for (int run = 0; run < 3; ++run) {
    const Maps again = plainMaps(kx::buildLevelMaps(wrapImage(photo), MapSettings{}, &pool));
    ASSERT_EQ(again.upper.bits, reference.upper.bits);
    ASSERT_EQ(again.lower.bits, reference.lower.bits);
  }
  EXPECT_EQ(build(photo).upper.bits, reference.upper.bits);

  const size_t stride = size_t{photo.width} * 4 + 12;
  std::vector<uint8_t> padded(stride * photo.height, 0xEE);
  for (uint32_t y = 0; y < photo.height; ++y) {
    std::memcpy(padded.data() + y * stride, photo.rgba.data() + size_t{y} * photo.width * 4,
                size_t{photo.width} * 4);
  }
  const Maps strided = plainMaps(kx::buildLevelMaps(
      kx::Image::wrap(padded.data(), photo.width, photo.height, stride), MapSettings{}, &pool));
  EXPECT_EQ(strided.upper.bits, reference.upper.bits);
  EXPECT_EQ(strided.lower.bits, reference.lower.bits);
  EXPECT_EQ(strided.xMult, reference.xMult);
  EXPECT_EQ(strided.yMult, reference.yMult);
}

// Counting a reduced image for a larger picture: a picture that is the
// image with every pixel doubled both ways has much the same maps as the
// image counted for it (the pivots' means take whole pixels of the image,
// so not the very same), and so has the picture counted at its full size.
TEST(LevelMaps, AReducedImageCountsForThePicture) {
  RgbaImage small = readImageFile(kPhoto); // 64 x 48
  RgbaImage doubled;
  doubled.width = small.width * 2;
  doubled.height = small.height * 2;
  doubled.rgba.resize(size_t{doubled.width} * doubled.height * 4);
  for (uint32_t y = 0; y < doubled.height; ++y) {
    for (uint32_t x = 0; x < doubled.width; ++x) {
      std::memcpy(&doubled.rgba[(size_t{y} * doubled.width + x) * 4],
                  &small.rgba[(size_t{y / 2} * small.width + x / 2) * 4], 4);
    }
  }
  for (const uint32_t blocks : {1u, 3u, 6u, 12u}) {
    SCOPED_TRACE(blocks);
    MapSettings settings;
    settings.blocks = blocks;
    const Maps whole = build(doubled, settings);
    const Maps reduced =
        plainMaps(kx::buildLevelMaps(wrapImage(small), doubled.width, doubled.height, settings));
    EXPECT_EQ(reduced.upper.width, whole.upper.width);
    EXPECT_EQ(reduced.xMult, whole.xMult);
    EXPECT_EQ(reduced.yMult, whole.yMult);
    const Maps same =
        plainMaps(kx::buildLevelMaps(wrapImage(doubled), doubled.width, doubled.height, settings));
    for (const Maps* other : {&reduced, &same}) {
      float apart = 0.0f;
      for (uint32_t y = 0; y < whole.upper.height; ++y) {
        for (uint32_t x = 0; x < whole.upper.width; ++x) {
          apart = std::max({apart, std::fabs(other->upper.at(x, y) - whole.upper.at(x, y)),
                            std::fabs(other->lower.at(x, y) - whole.lower.at(x, y))});
        }
      }
      EXPECT_LE(apart, 20.0f); // windows of 5 pixels against 11 of the doubled
    }
  }
  // More blocks than the image has pixels across stay as many as it has.
  MapSettings many;
  many.blocks = 64;
  const Maps tiny = plainMaps(kx::buildLevelMaps(wrapImage(small), 6400, 4800, many));
  EXPECT_EQ(tiny.upper.width, mapExtent(6400, many.scale));
  EXPECT_TRUE(std::all_of(tiny.upper.bits.begin(), tiny.upper.bits.end(),
                          [](uint32_t bits) { return bits != 0; }));
  EXPECT_THROW(kx::buildLevelMaps(wrapImage(small), 63, 48), kx::Error);
}

// A picture held whole is counted on the means of its blocks of pixels:
// rounded to nearest, the right and bottom blocks what they have, the same
// for rows given in bands of any size.
TEST(LevelMaps, APictureHeldWholeCountsOnItsBlockMeans) {
  RgbaImage tiny =
      grey(5, 3, [](uint32_t x, uint32_t y) { return static_cast<uint8_t>(x + 10 * y); });
  kx::MeanReduction halves(5, 3, 2);
  halves.add(tiny.rgba.data(), 5 * 4, 3);
  const kx::Image half = halves.take();
  ASSERT_EQ(half.width(), 3u);
  ASSERT_EQ(half.height(), 2u);
  // (0 + 1 + 10 + 11) / 4 = 5.5 -> 6; (4 + 14) / 2 = 9; (20 + 21) / 2 = 20.5 -> 21; 24.
  const uint8_t expected[2][3] = {{6, 8, 9}, {21, 23, 24}};
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < 3; ++x) {
      EXPECT_EQ(half.row(y)[4 * x], expected[y][x]) << x << "," << y;
      EXPECT_EQ(half.row(y)[4 * x + 3], 255);
    }
  }

  const RgbaImage photo = readImageFile(kPhoto); // 64 x 48, tiled to 1100 x 1043
  RgbaImage large = grey(1100, 1043, [](uint32_t, uint32_t) { return uint8_t{0}; });
  for (uint32_t y = 0; y < large.height; ++y) {
    for (uint32_t x = 0; x < large.width; ++x) {
      std::memcpy(&large.rgba[(size_t{y} * large.width + x) * 4],
                  &photo.rgba[(size_t{y % photo.height} * photo.width + x % photo.width) * 4], 4);
    }
  }
  ASSERT_EQ(kx::mapReduction(large.width, large.height), 2u);
  kx::MeanReduction banded(large.width, large.height, 2);
  for (uint32_t y = 0; y < large.height; y += 7) {
    banded.add(large.rgba.data() + size_t{y} * large.width * 4, size_t{large.width} * 4,
               std::min(7u, large.height - y));
  }
  const Maps expectedMaps =
      plainMaps(kx::buildLevelMaps(banded.take(), large.width, large.height, MapSettings{}));
  const Maps whole = build(large);
  EXPECT_EQ(whole.upper.bits, expectedMaps.upper.bits);
  EXPECT_EQ(whole.lower.bits, expectedMaps.lower.bits);
  EXPECT_EQ(whole.xMult, expectedMaps.xMult);
  EXPECT_THROW(kx::MeanReduction(0, 3, 2), kx::Error);
}

// Gray and RGB pixels (and RGBA ones given as Pixels) give the maps of their
// RGBA widening, at full size (a small picture) and reduced (a large one),
// with padded rows, through both APIs.
TEST(LevelMaps, PixelsOfEveryFormatGiveTheMapsOfTheirWidening) {
  const RgbaImage photo = readImageFile(kPhoto);
  for (const auto& [width, height] : {std::pair{64u, 48u}, std::pair{1100u, 1043u}}) {
    for (const kx::PixelFormat format :
         {kx::PixelFormat::Gray, kx::PixelFormat::RGB, kx::PixelFormat::RGBA}) {
      const uint32_t bytes = static_cast<uint32_t>(format);
      SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) + ", " +
                   std::to_string(bytes) + " bytes a pixel");
      const size_t stride = size_t{width} * bytes + 8;
      std::vector<uint8_t> held(stride * height, 0x77);
      RgbaImage widened = grey(width, height, [](uint32_t, uint32_t) { return uint8_t{0}; });
      for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
          const uint8_t* p =
              &photo.rgba[(size_t{y % photo.height} * photo.width + x % photo.width) * 4];
          uint8_t* w = &widened.rgba[(size_t{y} * width + x) * 4];
          for (uint32_t c = 0; c < 3; ++c) {
            w[c] = format == kx::PixelFormat::Gray ? p[1] : p[c];
          }
          w[3] = format == kx::PixelFormat::RGBA ? p[3] : 255;
          std::memcpy(&held[y * stride + size_t{x} * bytes],
                      format == kx::PixelFormat::Gray ? p + 1 : w, bytes);
        }
      }
      const Maps reference = build(widened);
      const kx::Pixels pixels{held.data(), width, height, stride, format};
      for (const unsigned threads : {1u, 4u}) {
        kx::ThreadPool pool(threads);
        const Maps maps = plainMaps(kx::buildLevelMaps(pixels, MapSettings{}, &pool));
        ASSERT_EQ(maps.upper.bits, reference.upper.bits);
        ASSERT_EQ(maps.lower.bits, reference.lower.bits);
        ASSERT_EQ(maps.xMult, reference.xMult);
        ASSERT_EQ(maps.yMult, reference.yMult);
      }
      const kx_pixels cPixels{held.data(), width, height, stride,
                              static_cast<kx_pixel_format>(format)};
      kx_map* upper = nullptr;
      kx_map* lower = nullptr;
      float xMult = 0, yMult = 0;
      ASSERT_EQ(kxBuildLevelMapsPixels(&cPixels, nullptr, 0, &upper, &lower, &xMult, &yMult), KX_OK)
          << kxLastError();
      EXPECT_EQ(std::memcmp(kxMapData(upper), reference.upper.bits.data(),
                            reference.upper.bits.size() * 4),
                0);
      EXPECT_EQ(std::memcmp(kxMapData(lower), reference.lower.bits.data(),
                            reference.lower.bits.size() * 4),
                0);
      EXPECT_EQ(xMult, reference.xMult);
      kxMapRelease(upper);
      kxMapRelease(lower);
    }
  }
  const kx_pixels narrow{nullptr, 4, 4, 0, KX_PIXELS_RGB8};
  kx_map* upper = nullptr;
  kx_map* lower = nullptr;
  float xMult = 0, yMult = 0;
  EXPECT_EQ(kxBuildLevelMapsPixels(&narrow, nullptr, 0, &upper, &lower, &xMult, &yMult),
            KX_ERR_INVALID_ARGUMENT);
  EXPECT_NE(std::string(kxLastError()).find("cannot build level maps: the image has no pixels"),
            std::string::npos)
      << kxLastError();
}

// The C API builds the same maps, with the defaults of the C++ API.
TEST(LevelMaps, CApiGivesTheSameMaps) {
  RgbaImage photo = readImageFile(kPhoto);
  const Maps reference = build(photo);
  kx_map_settings settings{};
  kxMapSettingsDefault(&settings);
  const MapSettings defaults;
  EXPECT_EQ(settings.scale, defaults.scale);
  EXPECT_EQ(settings.blocks, defaults.blocks);
  kx_image* image = nullptr;
  ASSERT_EQ(kxImageWrap(photo.rgba.data(), photo.width, photo.height, 0, &image), KX_OK);
  const kx_map_settings* choices[] = {nullptr, &settings};
  for (const kx_map_settings* given : choices) {
    for (const unsigned threads : {0u, 3u}) {
      kx_map* upper = nullptr;
      kx_map* lower = nullptr;
      float xMult = 0, yMult = 0;
      ASSERT_EQ(kxBuildLevelMaps(image, given, threads, &upper, &lower, &xMult, &yMult), KX_OK)
          << kxLastError();
      ASSERT_EQ(kxMapWidth(upper), reference.upper.width);
      ASSERT_EQ(kxMapHeight(lower), reference.lower.height);
      EXPECT_EQ(xMult, reference.xMult);
      EXPECT_EQ(yMult, reference.yMult);
      EXPECT_EQ(std::memcmp(kxMapData(upper), reference.upper.bits.data(),
                            reference.upper.bits.size() * 4),
                0);
      EXPECT_EQ(std::memcmp(kxMapData(lower), reference.lower.bits.data(),
                            reference.lower.bits.size() * 4),
                0);
      kxMapRelease(upper);
      kxMapRelease(lower);
    }
  }
  // Refusals: the status, a message naming the fault, nothing returned.
  struct Refusal {
    kx_map_settings settings;
    const char* message;
  };
  const Refusal refusals[] = {
      {{0.0f, 6, 1, 99, 1.5f}, "the scale must be above 0 and at most 1"},
      {{1.5f, 6, 1, 99, 1.5f}, "the scale must be above 0"},
      {{std::nanf(""), 6, 1, 99, 1.5f}, "the scale must be above 0"},
      {{0.125f, 0, 1, 99, 1.5f}, "the blocks must be 1 to 64, not 0"},
      {{0.125f, 65, 1, 99, 1.5f}, "the blocks must be 1 to 64, not 65"},
      {{0.125f, 6, -1, 99, 1.5f}, "the low percentile must be 0 to 100"},
      {{0.125f, 6, 1, 100.5f, 1.5f}, "the high percentile must be 0 to 100"},
      {{0.125f, 6, 1, 99, 0.5f}, "the largest gain must be 1 to 4"},
      {{0.125f, 6, 1, 99, std::nanf("")}, "the largest gain must be 1 to 4"},
  };
  for (const Refusal& refusal : refusals) {
    kx_map* upper = reinterpret_cast<kx_map*>(&settings);
    kx_map* lower = upper;
    float xMult = 0, yMult = 0;
    EXPECT_EQ(kxBuildLevelMaps(image, &refusal.settings, 0, &upper, &lower, &xMult, &yMult),
              KX_ERR_INVALID_ARGUMENT);
    EXPECT_NE(std::string(kxLastError()).find(refusal.message), std::string::npos) << kxLastError();
    EXPECT_EQ(upper, nullptr);
    EXPECT_EQ(lower, nullptr);
  }
  kx_map* upper = nullptr;
  kx_map* lower = nullptr;
  float xMult = 0, yMult = 0;
  EXPECT_EQ(kxBuildLevelMaps(nullptr, nullptr, 0, &upper, &lower, &xMult, &yMult),
            KX_ERR_INVALID_ARGUMENT);
  EXPECT_STREQ(kxLastError(), "kxBuildLevelMaps: image is NULL");
  EXPECT_EQ(kxBuildLevelMaps(image, nullptr, 0, &upper, nullptr, &xMult, &yMult),
            KX_ERR_INVALID_ARGUMENT);
  EXPECT_STREQ(kxLastError(), "kxBuildLevelMaps: lower is NULL");
  EXPECT_EQ(kxBuildLevelMaps(image, nullptr, 5000, &upper, &lower, &xMult, &yMult),
            KX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(kxCoveringMult(0, 5), 0.0f);
  EXPECT_EQ(kxCoveringMult(10485762, 5242882), coveringMult(10485762, 5242882));
  kxImageRelease(image);
  EXPECT_THROW(kx::buildLevelMaps(kx::Image{}), kx::Error);
}

// The presets are one table: the C API's entries are the C++ API's.
TEST(LevelMaps, PresetsInBothApis) {
  const auto all = kx::presets();
  ASSERT_GE(all.size(), 1u);
  EXPECT_STREQ(all[0].name, "natural");
  for (uint32_t i = 0; i < all.size(); ++i) {
    const kx_preset* preset = kxPreset(i);
    ASSERT_NE(preset, nullptr);
    EXPECT_STREQ(preset->name, all[i].name);
    EXPECT_STREQ(preset->kernel, all[i].kernel);
    EXPECT_EQ(preset->strength, all[i].strength);
    EXPECT_EQ(preset->colour, all[i].colour);
    EXPECT_EQ(kx::findPreset(all[i].name), &all[i]);
  }
  EXPECT_EQ(kxPreset(static_cast<uint32_t>(all.size())), nullptr);
  EXPECT_EQ(kx::findPreset("Natural"), nullptr);
}

TEST(LevelMaps, SmoothDeterministicAndOrdered) {
  const RgbaImage photo = readImageFile(kPhoto);
  MapSettings settings;
  settings.scale = 0.5f;
  settings.blocks = 4;
  const Maps one = build(photo, settings, 1);
  const Maps many = build(photo, settings, 7);
  EXPECT_EQ(one.upper.bits, many.upper.bits);
  EXPECT_EQ(one.lower.bits, many.lower.bits);
  EXPECT_EQ(one.upper.bits, build(photo, settings, 1).upper.bits);
  EXPECT_EQ(one.upper.width, 32u);
  EXPECT_EQ(one.upper.height, 24u);
  EXPECT_TRUE(covers(photo.width, one.xMult, one.upper.width));
  EXPECT_TRUE(covers(photo.height, one.yMult, one.upper.height));

  // Blocks of 12 pixels, pivots the mean of 15 x 15 and map elements of 2:
  // a pivot moves at most 255 * 2 / 15 per element, and on a photograph far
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
  EXPECT_LE(steepest, 16.0f);
  // The slope never passes the largest gain, and never falls below 1.
  for (size_t i = 0; i < one.upper.bits.size(); ++i) {
    const uint32_t x = static_cast<uint32_t>(i % one.upper.width);
    const uint32_t y = static_cast<uint32_t>(i / one.upper.width);
    const double gain = gainOf(one, x, y);
    ASSERT_LE(gain, settings.maxGain * (1 + 1e-6));
    ASSERT_GE(gain, 1.0 - 1e-6);
  }
}

TEST(LevelMaps, SameMapsOnEveryTarget) {
  // The builder's arithmetic is IEEE double without contraction, so the ARM
  // and the x86-64 build give the same bits: a digest of both maps.
  const Maps maps = build(readImageFile(kPhoto));
  uint64_t digest = 1469598103934665603u;
  for (const FloatMap* map : {&maps.upper, &maps.lower}) {
    for (uint32_t bits : map->bits) {
      for (int i = 0; i < 4; ++i) {
        digest = (digest ^ ((bits >> (8 * i)) & 0xFF)) * 1099511628211u;
      }
    }
  }
  EXPECT_EQ(maps.upper.width, 16u);
  EXPECT_EQ(maps.upper.height, 12u);
  EXPECT_EQ(digest, 0xa076c7f755ce8eu) << std::hex << digest;
}

TEST(LevelMaps, HardEdgesStaySmooth) {
  // The worst case: a black and white checkerboard of blocks.
  const RgbaImage board = grey(240, 160, [](uint32_t x, uint32_t y) {
    return static_cast<uint8_t>(((x / 40 + y / 40) % 2) != 0 ? 255 : 0);
  });
  MapSettings settings;   // blocks of 160 / 20 = 8 pixels, pivots a mean over 11 x 11
  settings.scale = 0.25f; // map elements of 4
  const Maps maps = build(board, settings);
  float steepest = 0.0f;
  for (uint32_t y = 0; y < maps.upper.height; ++y) {
    for (uint32_t x = 0; x + 1 < maps.upper.width; ++x) {
      steepest = std::max(steepest, std::fabs(maps.upper.at(x + 1, y) - maps.upper.at(x, y)));
      steepest = std::max(steepest, std::fabs(maps.lower.at(x + 1, y) - maps.lower.at(x, y)));
    }
  }
  // A mean over 11 pixels moves at most 255 * 4 / 11 = 93 per element of 4,
  // and the levels with it; a sharp edge in the maps would move 255.
  EXPECT_LE(steepest, 93.0f);
  EXPECT_GT(steepest, 0.0f);
}

TEST(LevelMaps, ToneMapFollowsThePicture) {
  // Left half dark (20-60), right half bright (180-220), in a fine texture:
  // the dark half's pivot moves down to its floor (its shadows are opened,
  // not pushed down), the bright half's stays at its local mean; both, having
  // room and texture, get a gain well above 1.
  const RgbaImage halves = grey(1000, 100, [](uint32_t x, uint32_t y) {
    return static_cast<uint8_t>((x < 500 ? 20 : 180) + (x * 7 + y * 13) % 41);
  });
  MapSettings settings;
  settings.blocks = 2;
  const Maps maps = build(halves, settings);
  const uint32_t last = maps.upper.width - 1, row = maps.upper.height / 2;
  EXPECT_LT(pivotOf(maps, 0, row), 33.0); // its local mean is 40
  EXPECT_NEAR(pivotOf(maps, last, row), 200.0, 2.0);
  EXPECT_GT(gainOf(maps, 0, row), 1.5);
  EXPECT_GT(gainOf(maps, last, row), 1.5);

  // A flat image keeps its level, at the gain for flat areas (a quarter of
  // the way to the largest): its noise is stretched by that and no more.
  for (const uint8_t level : {uint8_t{100}, uint8_t{250}}) {
    const Maps levels = build(grey(50, 50, [&](uint32_t, uint32_t) { return level; }));
    EXPECT_NEAR(pivotOf(levels, 3, 3), level, 1e-3);
    EXPECT_NEAR(gainOf(levels, 3, 3), 1.0 + (MapSettings{}.maxGain - 1.0) * 0.25, 1e-4);
  }
}

TEST(LevelMaps, GainStopsBeforeClippingWhatIsNotClippedYet) {
  // Grey 200 with every 7th pixel brighter (14% of them, more than the 10%
  // allowed to clip): at 250 they limit the gain so that they stay just below
  // 252 at strength 1; at 255 they are clipped already and limit nothing.
  for (const uint8_t bright : {uint8_t{250}, uint8_t{255}}) {
    const Maps maps = build(grey(600, 600, [&](uint32_t x, uint32_t y) {
      return static_cast<uint8_t>((x * 3 + y * 13) % 7 == 0 ? bright : 200);
    }));
    const uint32_t x = maps.upper.width / 2, y = maps.upper.height / 2;
    const double pivot = pivotOf(maps, x, y), gain = gainOf(maps, x, y);
    SCOPED_TRACE(bright);
    if (bright == 255) {
      EXPECT_GT(gain, 1.5);
    } else {
      EXPECT_GT(gain, 1.0);
      const double reached = pivot + gain * (bright - pivot);
      EXPECT_LE(reached, 252.0);
      EXPECT_GE(reached, 251.0);
    }
  }
}

TEST(LevelMaps, LargerPicturesGiveTheSameToneMap) {
  // Grey levels spread evenly over 40-200: the same tone map whether the
  // picture is 600 or 4096 pixels a side, since blocks and radii follow its
  // size.
  std::vector<std::pair<double, double>> found;
  for (const uint32_t side : {600u, 4096u}) {
    RgbaImage image = grey(side, side, [](uint32_t x, uint32_t y) {
      return static_cast<uint8_t>(40 + (x * 7 + y * 13) % 161);
    });
    const Maps maps = plainMaps(kx::buildLevelMaps(wrapImage(image), side, side));
    const uint32_t mx = maps.upper.width / 2, my = maps.upper.height / 2;
    found.emplace_back(pivotOf(maps, mx, my), gainOf(maps, mx, my));
  }
  EXPECT_NEAR(found[0].first, found[1].first, 1.0);
  EXPECT_NEAR(found[0].second, found[1].second, 0.01);
  // The gain is held where all but 10% of the pixels (those at 184-200)
  // stay below 252.
  const auto reached = [&](double level) {
    return found[0].first + found[0].second * (level - found[0].first);
  };
  EXPECT_LE(reached(183.0), 252.0);
  EXPECT_GT(reached(200.0), 252.0);
}

TEST(LevelMaps, LongThinImagesGetLongBlocks) {
  for (const auto& [w, h] : {std::pair{1u << 24, 1u}, std::pair{3u, 1000000u}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    // Dark along the first half of the long side, bright along the second.
    const uint32_t length = std::max(w, h);
    const Maps maps = build(grey(w, h, [&](uint32_t x, uint32_t y) {
      const uint32_t at = std::max(x, y);
      return static_cast<uint8_t>((at < length / 2 ? 20 : 180) + at % 41);
    }));
    EXPECT_TRUE(covers(w, maps.xMult, maps.upper.width));
    EXPECT_TRUE(covers(h, maps.yMult, maps.upper.height));
    const double first = pivotOf(maps, 0, 0);
    const double last = pivotOf(maps, maps.upper.width - 1, maps.upper.height - 1);
    EXPECT_NEAR(first, 20.0, 2.0);
    EXPECT_GT(last, 180.0);
  }
}

// The neutral saturation undoes the gain's divisor (range + 0.34) and the
// kernel's own colour factor: on flat maps of range 1 that is 1.34, over
// 9/7 for kelto23 and over 1/1.7 for kelto45; the C API gives the same.
TEST(LevelMaps, NeutralSaturation) {
  auto flat = [](uint32_t w, uint32_t h, float value) {
    kx::Map map = kx::Map::create(w, h);
    for (uint32_t y = 0; y < h; ++y) {
      std::fill_n(map.row(y), w, value);
    }
    return map;
  };
  const kx::Map upper = flat(4, 3, 255.0f), lower = flat(4, 3, 0.0f);
  EXPECT_NEAR(kx::neutralSaturation(upper, lower, "kelto01", 0.5f), 1.34, 1e-6);
  EXPECT_NEAR(kx::neutralSaturation(upper, lower, "kelto23", 0.5f), 1.34 * 7 / 9, 1e-6);
  EXPECT_NEAR(kx::neutralSaturation(upper, lower, "kelto45", 0.5f), 1.34 * 1.7, 1e-5);
  // Levels 51 apart at strength 1: range 0.2; at strength 0 the maps do
  // nothing. Only the part both maps cover counts.
  const kx::Map narrowUpper = flat(4, 3, 102.0f), narrowLower = flat(2, 2, 51.0f);
  EXPECT_NEAR(kx::neutralSaturation(narrowUpper, narrowLower, "kelto01", 1.0f), 0.54, 1e-6);
  EXPECT_NEAR(kx::neutralSaturation(narrowUpper, narrowLower, "kelto01", 0.0f), 1.34, 1e-6);
  EXPECT_THROW(kx::neutralSaturation(upper, lower, "kelto02", 0.5f), kx::Error);
  EXPECT_THROW(kx::neutralSaturation(upper, kx::Map{}, "kelto01", 0.5f), kx::Error);

  kx_map* cUpper = nullptr;
  kx_map* cLower = nullptr;
  std::vector<float> top(12, 102.0f), bottom(4, 51.0f);
  ASSERT_EQ(kxMapWrap(top.data(), 4, 3, 0, &cUpper), KX_OK);
  ASSERT_EQ(kxMapWrap(bottom.data(), 2, 2, 0, &cLower), KX_OK);
  float saturation = 0.0f;
  ASSERT_EQ(kxNeutralSaturation(cUpper, cLower, "kelto01", 1.0f, &saturation), KX_OK);
  EXPECT_EQ(saturation, kx::neutralSaturation(narrowUpper, narrowLower, "kelto01", 1.0f));
  EXPECT_EQ(kxNeutralSaturation(cUpper, cLower, "x", 1.0f, &saturation), KX_ERR_INVALID_ARGUMENT);
  EXPECT_NE(std::string(kxLastError()).find("no kernel named \"x\""), std::string::npos);
  EXPECT_EQ(kxNeutralSaturation(cUpper, nullptr, "kelto01", 1.0f, &saturation),
            KX_ERR_INVALID_ARGUMENT);
  kxMapRelease(cUpper);
  kxMapRelease(cLower);
}

TEST(LevelMaps, TinyImages) {
  for (const auto& [w, h] : {std::pair{1u, 1u}, std::pair{1u, 9u}, std::pair{5u, 2u}}) {
    RgbaImage image;
    image.width = w;
    image.height = h;
    image.rgba.assign(size_t{w} * h * 4, 77);
    const Maps maps = build(image);
    EXPECT_GE(maps.upper.width, 1u);
    EXPECT_TRUE(covers(w, maps.xMult, maps.upper.width));
    EXPECT_TRUE(covers(h, maps.yMult, maps.upper.height));
  }
}

} // namespace
} // namespace kelto
