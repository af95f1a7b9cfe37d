// The look figures on small pictures whose figures follow by hand: an
// unchanged picture, a two-level texture whose levels move (every spread
// figure is then the ratio of the level steps in L*), pictures where a
// figure has nothing to look at, an overshoot beside an edge; the same
// figures on any pool, and the C API's the same as the C++ one's.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <string>

#include "kx/look.hpp"
#include "kx/support.h"
#include "kx/support.hpp"

namespace {

using Pixel = std::function<void(uint32_t x, uint32_t y, uint8_t* rgb)>;

kx::Image picture(uint32_t width, uint32_t height, const Pixel& pixel) {
  kx::Image image = kx::Image::create(width, height);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = image.row(y);
    for (uint32_t x = 0; x < width; ++x) {
      pixel(x, y, row + 4 * x);
      row[4 * x + 3] = 255;
    }
  }
  return image;
}

// A fixed pattern of 0s and 1s with no order a box filter would see.
int bit(uint32_t x, uint32_t y) {
  uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 13;
  return static_cast<int>(h & 1);
}

kx::Image twoLevels(uint32_t width, uint32_t height, uint8_t low, uint8_t high) {
  return picture(width, height, [&](uint32_t x, uint32_t y, uint8_t* p) {
    p[0] = p[1] = p[2] = bit(x, y) ? high : low;
  });
}

// L* of a grey byte, written out from the definition of CIELAB.
double lightness(uint8_t v) {
  const double c = v / 255.0;
  const double linear = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  const double y = linear * 0.2126729 + linear * 0.7151522 + linear * 0.0721750;
  const double delta = 6.0 / 29.0;
  const double f = y > delta * delta * delta ? std::cbrt(y) : y / (3 * delta * delta) + 4.0 / 29.0;
  return 116.0 * f - 16.0;
}

double share(uint32_t width, uint32_t height) {
  uint64_t ones = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      ones += static_cast<uint64_t>(bit(x, y));
    }
  }
  return static_cast<double>(ones) / (static_cast<double>(width) * height);
}

void expectNear(double actual, double expected, const char* what) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << what << " is " << actual << ", not NaN";
  } else {
    EXPECT_NEAR(actual, expected, 1e-9 * std::max(1.0, std::fabs(expected))) << what;
  }
}

void expectFigures(const kx::LookFigures& f, const kx::LookFigures& expected) {
  expectNear(f.chroma, expected.chroma, "chroma");
  expectNear(f.shadow, expected.shadow, "shadow");
  expectNear(f.clip, expected.clip, "clip");
  expectNear(f.noise, expected.noise, "noise");
  expectNear(f.detail, expected.detail, "detail");
  expectNear(f.halo, expected.halo, "halo");
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(LookFigures, AnUnchangedPictureGivesOneZeroZeroOneOneOne) {
  // Coloured, with dark pixels and a texture, 70 x 50.
  const kx::Image image = picture(70, 50, [](uint32_t x, uint32_t y, uint8_t* p) {
    p[0] = static_cast<uint8_t>(bit(x, y) ? 200 : 10 + x);
    p[1] = static_cast<uint8_t>(3 * y);
    p[2] = static_cast<uint8_t>(bit(y, x) * 90 + 5);
  });
  const kx::LookFigures f = kx::lookFigures(image, image);
  EXPECT_EQ(f.chroma, 1.0);
  EXPECT_EQ(f.shadow, 0.0);
  EXPECT_EQ(f.clip, 0.0);
  EXPECT_EQ(f.noise, 1.0);
  EXPECT_EQ(f.detail, 1.0);
  EXPECT_EQ(f.halo, 1.0);
}

// A grey two-level texture whose levels move from (low, high) to (low2,
// high2): L* is an affine function of the pattern before and after, so the
// noise, detail and halo figures are all the ratio of the steps in L*; the
// shadow figure is the move of the low level when it is dark and the high
// one is not; grey has no chroma.
TEST(LookFigures, TwoLevelTextureFollowsTheLevels) {
  struct Case {
    uint8_t low, high, low2, high2;
  };
  const Case cases[] = {
      {40, 120, 60, 180},  // a gain of 1.5 on the bytes: dark pixels lifted
      {90, 150, 80, 160},  // more contrast around the middle, nothing dark
      {40, 200, 52, 255},  // a gain of 1.3: the high level clips
      {60, 180, 100, 140}, // less contrast
  };
  const uint32_t width = 96, height = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.low) + "-" + std::to_string(c.high) + " to " +
                 std::to_string(c.low2) + "-" + std::to_string(c.high2));
    const double ratio =
        (lightness(c.high2) - lightness(c.low2)) / (lightness(c.high) - lightness(c.low));
    const bool dark = lightness(c.low) < 25.0 && lightness(c.high) >= 25.0;
    const double clip = c.high2 >= 254 ? 100.0 * share(width, height) : 0.0;
    expectFigures(
        kx::lookFigures(twoLevels(width, height, c.low, c.high),
                        twoLevels(width, height, c.low2, c.high2)),
        {kNaN, dark ? lightness(c.low2) - lightness(c.low) : kNaN, clip, ratio, ratio, ratio});
  }
}

TEST(LookFigures, FiguresWithNothingToLookAtAreNaN) {
  // Under 16 pixels on a side: no noise blocks, no detail box; still a
  // halo band.
  const kx::LookFigures small =
      kx::lookFigures(twoLevels(15, 40, 40, 120), twoLevels(15, 40, 60, 180));
  EXPECT_TRUE(std::isnan(small.noise));
  EXPECT_TRUE(std::isnan(small.detail));
  EXPECT_FALSE(std::isnan(small.halo));
  // Under 33: no detail box, but noise blocks.
  const kx::LookFigures narrow =
      kx::lookFigures(twoLevels(32, 64, 40, 120), twoLevels(32, 64, 60, 180));
  EXPECT_FALSE(std::isnan(narrow.noise));
  EXPECT_TRUE(std::isnan(narrow.detail));
  // A flat grey picture: no colour, no dark pixel, no spread, and every
  // pixel is among the strongest edges, so no band beside them.
  const kx::Image flat =
      picture(64, 64, [](uint32_t, uint32_t, uint8_t* p) { p[0] = p[1] = p[2] = 128; });
  const kx::Image brighter =
      picture(64, 64, [](uint32_t, uint32_t, uint8_t* p) { p[0] = p[1] = p[2] = 140; });
  expectFigures(kx::lookFigures(flat, brighter), {kNaN, kNaN, 0.0, kNaN, kNaN, kNaN});
  // One pixel: only the clip figure.
  const kx::Image one = twoLevels(1, 1, 0, 0);
  expectFigures(kx::lookFigures(one, one), {kNaN, 0.0, 0.0, kNaN, kNaN, kNaN});
}

// A vertical edge with a faint texture; after, the 3 to 8 pixels on each
// side of it overshoot, as an unsharp mask's do: the halo figure rises; a
// uniform gain of the texture and the edge alike leaves it at the gain.
TEST(LookFigures, HaloSeesAnOvershootBesideStrongEdges) {
  const uint32_t width = 120, height = 60, edge = 60;
  const auto level = [&](uint32_t x, uint32_t y, int overshoot) {
    const int side = x < edge ? 80 : 160;
    const uint32_t away = x < edge ? edge - 1 - x : x - edge;
    const int push = away >= 2 && away <= 8 ? (x < edge ? -overshoot : overshoot) : 0;
    return static_cast<uint8_t>(side + 4 * bit(x, y) + push);
  };
  const kx::Image before = picture(width, height, [&](uint32_t x, uint32_t y, uint8_t* p) {
    p[0] = p[1] = p[2] = level(x, y, 0);
  });
  const kx::Image overshoot = picture(width, height, [&](uint32_t x, uint32_t y, uint8_t* p) {
    p[0] = p[1] = p[2] = level(x, y, 12);
  });
  const kx::LookFigures f = kx::lookFigures(before, overshoot);
  EXPECT_GT(f.halo, 1.2);
}

TEST(LookFigures, TheSameOnAnyPool) {
  const auto texture = [](uint32_t x, uint32_t y, uint8_t* p, int shift) {
    p[0] = static_cast<uint8_t>((x * 7 + y * 3 + 40 * bit(x, y) + shift) & 255);
    p[1] = static_cast<uint8_t>((x * y / 16 + 30 * bit(y, x)) & 255);
    p[2] = static_cast<uint8_t>(std::min<uint32_t>(255, y * 2 + shift));
  };
  const kx::Image before =
      picture(301, 233, [&](uint32_t x, uint32_t y, uint8_t* p) { texture(x, y, p, 0); });
  const kx::Image after =
      picture(301, 233, [&](uint32_t x, uint32_t y, uint8_t* p) { texture(x, y, p, 9); });
  const kx::LookFigures shared = kx::lookFigures(before, after);
  for (unsigned threads : {1u, 3u, 16u}) {
    kx::ThreadPool pool(threads);
    const kx::LookFigures f = kx::lookFigures(before, after, &pool);
    EXPECT_EQ(std::memcmp(&f, &shared, sizeof f), 0) << threads << " threads";
  }
}

TEST(LookFigures, RefusesPicturesOfDifferentSizes) {
  const kx::Image a = twoLevels(20, 10, 0, 255), b = twoLevels(10, 20, 0, 255);
  try {
    kx::lookFigures(a, b);
    FAIL() << "different sizes were measured";
  } catch (const kx::Error& error) {
    EXPECT_EQ(error.code(), kx::ErrorCode::InvalidArgument);
    EXPECT_NE(std::string(error.what()).find("20 x 10"), std::string::npos) << error.what();
  }
  EXPECT_THROW(kx::lookFigures(kx::Image(), kx::Image()), kx::Error);
}

TEST(LookFigures, TheCApiGivesTheSameFigures) {
  kx_image *before = nullptr, *after = nullptr;
  ASSERT_EQ(kxImageCreate(40, 40, 0, &before), KX_OK);
  ASSERT_EQ(kxImageCreate(40, 40, 0, &after), KX_OK);
  const kx::Image b = twoLevels(40, 40, 40, 120), a = twoLevels(40, 40, 60, 180);
  for (uint32_t y = 0; y < 40; ++y) {
    std::memcpy(kxImageData(before) + y * kxImageStride(before), b.row(y), 160);
    std::memcpy(kxImageData(after) + y * kxImageStride(after), a.row(y), 160);
  }
  kx_look_figures out{};
  ASSERT_EQ(kxLookFigures(before, after, &out), KX_OK) << kxLastError();
  const kx::LookFigures f = kx::lookFigures(b, a);
  EXPECT_EQ(std::memcmp(&out, &f, sizeof out), 0);
  EXPECT_EQ(kxLookFigures(before, nullptr, &out), KX_ERR_INVALID_ARGUMENT);
  EXPECT_NE(std::string(kxLastError()).find("after"), std::string::npos) << kxLastError();
  EXPECT_EQ(kxLookFigures(before, after, nullptr), KX_ERR_INVALID_ARGUMENT);
  kxImageRelease(before);
  kxImageRelease(after);
}

} // namespace
