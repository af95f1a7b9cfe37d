// The three kernels through their exported entries: worked examples, the
// span rules of the entry frame, the metadata block, the destructor.
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "tone/pipeline.h"

#include "module_fixture.h"

// The test program stands in for the host's clear operation, so the order and
// arguments of the destructor's calls can be observed. Exported from the
// executable, it takes precedence over the runtime's definition.
static std::vector<std::pair<kx_allocation*, kx_allocation>> clearCalls;
extern "C" __attribute__((visibility("default"))) void kxClearObject(kx_allocation* handle) {
  clearCalls.emplace_back(handle, *handle);
  *handle = nullptr;
}

namespace {

struct Example {
  const char* kernel;
  uint8_t r, g, b;
  float upper, lower, strength, saturation;
  uint8_t er, eg, eb;
};

// One pixel, with both 1x1 maps holding the given values.
std::vector<uint8_t> runPixel(LoadedModule& m, const Example& e, uint8_t alpha = 7) {
  TestMap o(1, 1), u(1, 1);
  o.fill(e.upper);
  u.fill(e.lower);
  m.bind(o, u);
  m.set(e.strength, e.saturation, 0.0f, 0.0f);
  std::vector<uint8_t> in{e.r, e.g, e.b, alpha}, out(4, 0xAB);
  runSpan(m.entry(e.kernel), in, out, 0, 0, 1);
  return out;
}

TEST(Kernels, WorkedExamples) {
  const Example examples[] = {
      {"kelto01", 255, 0, 0, 0, 0, 0, 0, 85, 85, 85},
      {"kelto01", 255, 0, 0, 0, 0, 0, 1, 212, 22, 22},
      {"kelto01", 200, 100, 50, 230, 20, 1, 1, 189, 103, 60},
      {"kelto01", 128, 128, 128, 128, 128, 1, 1, 0, 0, 0},
      {"kelto23", 255, 0, 0, 0, 0, 0, 0, 118, 118, 118},
      {"kelto23", 255, 0, 0, 0, 0, 0, 1, 255, 28, 28},
      {"kelto23", 200, 100, 50, 230, 20, 1, 1, 240, 136, 85},
      {"kelto23", 128, 128, 128, 128, 128, 1, 1, 255, 255, 255},
      {"kelto45", 255, 0, 0, 0, 0, 0, 0, 31, 31, 31},
      {"kelto45", 255, 0, 0, 0, 0, 0, 1, 71, 11, 11},
      {"kelto45", 200, 100, 50, 230, 20, 1, 1, 85, 49, 31},
      {"kelto45", 128, 128, 128, 128, 128, 1, 1, 0, 0, 0},
  };
  LoadedModule m;
  for (const Example& e : examples) {
    SCOPED_TRACE(testing::Message() << e.kernel << " (" << int(e.r) << "," << int(e.g) << ","
                                    << int(e.b) << ") O=" << e.upper << " U=" << e.lower
                                    << " strength=" << e.strength << " sat=" << e.saturation);
    EXPECT_EQ(runPixel(m, e), (std::vector<uint8_t>{e.er, e.eg, e.eb, 255}));
  }
}

// With strength 0 the high level is exactly 1 and the low level exactly 0,
// whatever the maps hold (even values far outside 0-255).
TEST(Kernels, StrengthZeroIgnoresMapValues) {
  LoadedModule m;
  for (const char* kernel : {"kelto01", "kelto23", "kelto45"}) {
    const Example base{kernel, 200, 100, 50, 0, 0, 0, 1, 0, 0, 0};
    const auto expected = runPixel(m, base);
    for (float v : {1.0f, 128.0f, 255.0f, -3000.0f, 1e30f}) {
      Example e = base;
      e.upper = v;
      e.lower = 255.0f - v;
      EXPECT_EQ(runPixel(m, e), expected) << kernel << " map value " << v;
    }
  }
}

// Saturation 0 makes the gain 0, so the three channels are equal; an
// infinite unscaled gain is capped at 5 instead (saturation times infinity).
TEST(Kernels, SaturationZeroGivesGray) {
  LoadedModule m;
  for (const char* kernel : {"kelto01", "kelto23", "kelto45"}) {
    for (int v = 0; v < 256; v += 17) {
      const auto out =
          runPixel(m, {kernel, uint8_t(v), uint8_t(255 - v), 40, 230, 20, 1, 0, 0, 0, 0});
      EXPECT_EQ(out[0], out[1]) << kernel << " " << v;
      EXPECT_EQ(out[1], out[2]) << kernel << " " << v;
    }
  }
}

class SpanTest : public testing::TestWithParam<const char*> {
protected:
  static constexpr uint32_t kWidth = 16;
  void SetUp() override {
    // Map columns that differ, so sampling the wrong column shows.
    for (uint32_t x = 0; x < o.width; ++x) {
      o.at(x, 0) = 200.0f + 5.0f * float(x);
      u.at(x, 0) = 10.0f + 7.0f * float(x);
    }
    m.bind(o, u);
    m.set(1.0f, 1.0f, 0.5f, 0.0f);
    for (uint32_t i = 0; i < in.size(); ++i)
      in[i] = uint8_t(i * 37 + 11);
  }
  std::vector<uint8_t> whole() {
    std::vector<uint8_t> out(in.size(), 0);
    runSpan(m.entry(GetParam()), in, out, 0, 0, kWidth);
    return out;
  }
  LoadedModule m;
  TestMap o{8, 1}, u{8, 1};
  std::vector<uint8_t> in = std::vector<uint8_t>(4 * kWidth);
};

TEST_P(SpanTest, EmptyAndReversedSpansWriteNothing) {
  const std::vector<uint8_t> untouched(in.size(), 0xCD);
  // Reversed when compared as signed 32-bit: 0x80000000 is below 5.
  const std::pair<uint32_t, uint32_t> spans[] = {{3, 3}, {0, 0}, {9, 2}, {5, 0x80000000u}};
  for (auto [xs, xe] : spans) {
    std::vector<uint8_t> out = untouched;
    runSpan(m.entry(GetParam()), in, out, 0, xs, xe);
    EXPECT_EQ(out, untouched) << xs << ".." << xe;
  }
}

TEST_P(SpanTest, SpansUseAbsoluteColumns) {
  const auto expected = whole();
  std::vector<uint8_t> out(in.size(), 0);
  for (auto [xs, xe] : {std::pair{0u, 8u}, {8u, 11u}, {11u, 16u}}) {
    runSpan(m.entry(GetParam()), in, out, 0, xs, xe);
  }
  EXPECT_EQ(out, expected);
}

TEST_P(SpanTest, AlphaIgnoredAndOutputOpaque) {
  const auto expected = whole();
  for (size_t i = 3; i < in.size(); i += 4)
    in[i] = uint8_t(255 - in[i]);
  const auto out = whole();
  EXPECT_EQ(out, expected);
  for (size_t i = 3; i < out.size(); i += 4)
    EXPECT_EQ(out[i], 255) << i;
}

TEST_P(SpanTest, InPlaceEqualsSeparateBuffers) {
  const auto expected = whole();
  std::vector<uint8_t> buffer = in;
  ExpandParams p{};
  p.in = buffer.data() + 4;
  p.out = buffer.data() + 4;
  m.entry(GetParam())(&p, 1, kWidth);
  EXPECT_TRUE(std::equal(buffer.begin() + 4, buffer.end(), expected.begin() + 4));
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 4, in.begin()));
}

// Map rows are addressed through the row stride in bytes: row y of a padded
// map gives what a one-row map holding the same values gives. The padding
// holds NaN, so reading it would show.
TEST_P(SpanTest, RowsSampleThroughTheStride) {
  TestMap po(2, 3, 5), pu(2, 3, 5);
  po.fill(std::numeric_limits<float>::quiet_NaN());
  pu.fill(std::numeric_limits<float>::quiet_NaN());
  for (uint32_t y = 0; y < 3; ++y) {
    TestMap so(2, 1), su(2, 1);
    for (uint32_t x = 0; x < 2; ++x) {
      so.at(x, 0) = po.at(x, y) = 180.0f + 20.0f * float(y) + float(x);
      su.at(x, 0) = pu.at(x, y) = 30.0f - 10.0f * float(y) + float(x);
    }
    std::vector<uint8_t> strided(in.size()), single(in.size());
    m.bind(po, pu);
    m.set(1.0f, 1.0f, 0.125f, 1.0f);
    runSpan(m.entry(GetParam()), in, strided, y, 0, kWidth);
    m.bind(so, su);
    m.set(1.0f, 1.0f, 0.125f, 0.0f);
    runSpan(m.entry(GetParam()), in, single, 7, 0, kWidth);
    EXPECT_EQ(strided, single) << "row " << y;
  }
}

INSTANTIATE_TEST_SUITE_P(AllKernels, SpanTest, testing::Values("kelto01", "kelto23", "kelto45"));

// A span through the module's walk (on ARM its two-pixel loop, natively the
// scalar one, with a piece's levels computed once per map element for
// multipliers up to 0.75) against each pixel computed on its own from its two
// map elements, byte for byte. The rows are multipliers at and around the
// level runs' limit, ones that put every pixel on column 0, spans that start
// mid-piece or far from column 0 and cross several pieces, far columns, and
// maps and parameters with special values; each span runs in place as well.
struct WalkCase {
  float xMult;
  uint32_t xStart, length;
  float specialShare; // of the map elements
};

tone::Rgb<float> referencePixel(const std::string& kernel, const uint8_t* p, float upper,
                                float lower, float s, float sat) {
  const tone::Rgb<float> bytes{float(p[0]), float(p[1]), float(p[2])};
  tone::Rgb<float> pixel{};
  EXPECT_TRUE(tone::visitVariant(kernel, [&](auto variant) {
    pixel = tone::toneMap(variant, bytes, upper, lower, s, sat);
  })) << kernel;
  return pixel;
}

TEST(Kernels, WalkEqualsEachPixelOnItsOwn) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float below = std::nextafter(0.75f, 0.0f), above = std::nextafter(0.75f, 1.0f);
  const float subnormal = std::bit_cast<float>(1u);
  const WalkCase cases[] = {
      {0.75f, 0, 1000, 0.0f},
      {0.75f, 50, 700, 0.2f},
      {below, 3, 600, 0.0f},
      {above, 3, 600, 0.0f},
      {0.5f, 1001, 901, 0.2f},
      {1.0f / 103.0f, 7, 2000, 0.0f},
      {103.0f / 104.0f, 0, 300, 0.0f},
      {0.999f, 13, 300, 0.2f},
      {0.25f, 136, 17, 0.0f},
      {0.75f, 136, 139, 0.0f},
      {0.0f, 5, 300, 0.2f},
      {-0.0f, 5, 300, 0.0f},
      {-1.0f, 0, 300, 0.0f},
      {nan, 9, 300, 0.2f},
      {subnormal, 0, 300, 0.0f},
      {inf, 0, 1, 0.0f},
      {1.0f / 4096.0f, 0x7FFFFFF0u - 600, 600, 0.2f},
      {0.75f, 0, 15, 0.0f},
      {0.75f, 0, 16, 0.0f},
  };
  const float specials[] = {nan, -nan, inf, -inf, -0.0f, subnormal, -3.0f, 1e30f, 0.1f, 255.0f};
  const std::pair<float, float> parameters[] = {{0.8f, 1.3f},       {1.0f, 1.0f}, {0.0f, 2.0f},
                                                {-0.0f, nan},       {nan, 1.0f},  {inf, -inf},
                                                {subnormal, 1e-30f}};
  std::mt19937 rng(75);
  std::cout << "seed 75\n";
  std::uniform_real_distribution<float> level(0.0f, 255.0f);
  LoadedModule m;
  for (const WalkCase& c : cases) {
    const uint32_t xEnd = c.xStart + c.length;
    const auto column = [&](uint32_t x) { return tone::mapIndex(tone::mapProduct(x, c.xMult)); };
    const uint32_t width = std::max(column(c.xStart), column(xEnd - 1)) + 1;
    TestMap o(width, 2), u(width, 2);
    for (size_t i = 0; i < o.data.size(); ++i) {
      const auto value = [&] {
        return std::uniform_real_distribution<float>(0, 1)(rng) < c.specialShare
                   ? specials[rng() % std::size(specials)]
                   : level(rng);
      };
      o.data[i] = value();
      u.data[i] = value();
    }
    m.bind(o, u);
    std::vector<uint8_t> in(4 * size_t(c.length));
    for (uint8_t& b : in)
      b = uint8_t(rng());
    for (const auto& [s, sat] : parameters) {
      m.set(s, sat, c.xMult, 0.5f);
      for (const char* kernel : {"kelto01", "kelto23", "kelto45"}) {
        std::vector<uint8_t> expected(in.size());
        for (uint32_t i = 0; i < c.length; ++i) {
          const uint32_t mx = column(c.xStart + i);
          const tone::Rgb<float> v =
              referencePixel(kernel, &in[4 * i], o.at(mx, 1), u.at(mx, 1), s, sat);
          expected[4 * i] = uint8_t(tone::channelByte(v.r));
          expected[4 * i + 1] = uint8_t(tone::channelByte(v.g));
          expected[4 * i + 2] = uint8_t(tone::channelByte(v.b));
          expected[4 * i + 3] = 255;
        }
        std::vector<uint8_t> out(in.size(), 0x5A), inPlace = in;
        for (uint8_t* target : {out.data(), inPlace.data()}) {
          ExpandParams p{};
          p.in = target == out.data() ? in.data() : target;
          p.out = target;
          p.y = 3;
          m.entry(kernel)(&p, c.xStart, xEnd);
        }
        for (const auto* result : {&out, &inPlace}) {
          const auto at = std::mismatch(expected.begin(), expected.end(), result->begin());
          EXPECT_TRUE(at.first == expected.end())
              << kernel << " xMult " << c.xMult << " (0x" << std::hex
              << std::bit_cast<uint32_t>(c.xMult) << std::dec << ") span [" << c.xStart << ", "
              << xEnd << ") strength " << s << " saturation " << sat
              << (result == &inPlace ? " in place" : "") << ": pixel "
              << (at.first - expected.begin()) / 4 << " channel "
              << (at.first - expected.begin()) % 4 << " is " << int(*at.second) << ", not "
              << int(*at.first);
        }
      }
    }
  }
}

TEST(Metadata, BlockBytesAndSymbolSize) {
  LoadedModule m;
  const char expected[] = "exportVarCount: 6\nluminocityO\nluminocityU\nstrength\nsaturation\n"
                          "xMult\nyMult\nexportFuncCount: 0\nexportForEachCount: 4\n0 - root\n"
                          "59 - kelto01\n59 - kelto23\n59 - kelto45\nobjectSlotCount: 2\n0\n1\n";
  static_assert(sizeof(expected) == 187);
  ASSERT_NE(m.info, nullptr);
  EXPECT_EQ(std::memcmp(m.info, expected, sizeof(expected)), 0);

  Dl_info where{};
  void* entry = nullptr;
  ASSERT_NE(dladdr1(m.info, &where, &entry, RTLD_DL_SYMENT), 0);
  const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
  ASSERT_NE(symbol, nullptr);
  EXPECT_EQ(symbol->st_size, 187u);
  EXPECT_EQ(ELF32_ST_TYPE(symbol->st_info), STT_OBJECT);
  EXPECT_EQ(dlsym(m.handle, "root.expand"), nullptr);
}

TEST(Globals, StartAtZero) {
  LoadedModule m;
  EXPECT_EQ(*m.upper, nullptr);
  EXPECT_EQ(*m.lower, nullptr);
  for (float* f : {m.strength, m.saturation, m.xMult, m.yMult}) {
    EXPECT_EQ(std::bit_cast<uint32_t>(*f), 0u); // +0.0, not merely equal to zero
  }
}

TEST(Destructor, ClearsUpperThenLowerEvenWhenUnbound) {
  LoadedModule m;
  TestMap o(1, 1);
  *m.upper = &o.record; // lower left unbound
  m.set(0.25f, 2.0f, 3.0f, 4.0f);
  clearCalls.clear();
  m.dtor();
  ASSERT_EQ(clearCalls.size(), 2u);
  EXPECT_EQ(clearCalls[0].first, m.upper);
  EXPECT_EQ(clearCalls[0].second, &o.record);
  EXPECT_EQ(clearCalls[1].first, m.lower);
  EXPECT_EQ(clearCalls[1].second, nullptr);
  EXPECT_EQ(*m.upper, nullptr);
  EXPECT_EQ(*m.lower, nullptr);
  EXPECT_EQ(*m.strength, 0.25f);
  EXPECT_EQ(*m.saturation, 2.0f);
  EXPECT_EQ(*m.xMult, 3.0f);
  EXPECT_EQ(*m.yMult, 4.0f);
}

} // namespace
