// The fast power and the pipeline's stages, checked against the bit patterns
// the output depends on.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "tone/pipeline.h"

namespace {

uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }
float fromBits(uint32_t b) { return std::bit_cast<float>(b); }

TEST(FastPower, ReferenceValues) {
  EXPECT_EQ(bits(tone::approxExp2(0.0f)), bits(1.0f));
  EXPECT_EQ(bits(tone::approxExp2(1.0f)), bits(2.0f));
  // y = -1 gives i = -2 and f = 1, not 2^-1 exactly.
  EXPECT_EQ(tone::approxExp2(-1.0f), 0.50004816f);
  EXPECT_EQ(bits(tone::approxLog2(1.0f)), 0x390BD317u);
  EXPECT_EQ(bits(tone::approxPow(1.0f)), 0x3F80021Fu);
  EXPECT_EQ(bits(tone::approxPow(0.0f)), 0x13B51742u); // the -125 floor
  EXPECT_EQ(bits(tone::approxPow(0.5f)), 0x3F1D8E55u);
  EXPECT_EQ(tone::approxPow(0.25f), 0.3791196f);
  EXPECT_EQ(bits(tone::approxPow(-0.25f)), bits(tone::approxPow(0.25f)));
}

TEST(FastPower, SignAndNaNInputs) {
  for (float v : {0.0f, 1e-40f, 3.5f, 1e30f}) {
    EXPECT_EQ(bits(tone::approxLog2(-v)), bits(tone::approxLog2(v))) << v;
  }
  // A NaN reads its payload as a mantissa: a large finite result.
  const float p = tone::approxPow(fromBits(0x7FC00000u));
  EXPECT_GT(p, 1.2e27f);
  EXPECT_LT(p, 1.3e27f);
}

// The intermediates of the (200, 100, 50), O = 230, U = 20, strength 1,
// saturation 1 example, stage by stage, for each variant.
TEST(Pipeline, StageIntermediates) {
  using namespace tone;
  const float r = unitScale(200.0f), g = unitScale(100.0f), b = unitScale(50.0f);
  const float m = mean(r, g, b);
  EXPECT_EQ(bits(m), 0x3EEA3F97u);
  const float hi = highLevel(230.0f, 1.0f);
  EXPECT_EQ(hi, 0.90196085f);

  const float lo01 = lowLevel(20.0f, weightedLowStrength(Kelto01{}, 1.0f));
  EXPECT_EQ(lo01, 0.078431375f);
  EXPECT_EQ(hi - lo01, 0.82352948f);
  const float t01 = levelsStretch(m - lo01, hi - lo01);
  EXPECT_EQ(bits(t01), 0x3EEBAEBCu);
  EXPECT_EQ(bits(gainFactor(t01, m, hi - lo01, 1.0f)), 0x3F5C34A0u);

  const float lo23 = lowLevel(20.0f, weightedLowStrength(Kelto23{}, 1.0f));
  EXPECT_EQ(lo23, 0.039215688f);
  EXPECT_EQ(hi - lo23, 0.86274517f);
  const float t23 = levelsStretch(m - lo23, hi - lo23);
  EXPECT_EQ(bits(t23), 0x3EF83E11u);
  const float f23 = toneCurve(Kelto23{}, t23);
  EXPECT_EQ(bits(f23), 0x3F1A3231u);
  EXPECT_EQ(bits(gainFactor(f23, m, hi - lo23, 1.0f)), 0x3F4E1833u);

  const float f45 = toneCurve(Kelto45{}, t01);
  EXPECT_EQ(bits(f45), 0x3E5CB7F6u);
  const float k45 = gainFactor(f45, m, hi - lo01, 1.0f);
  EXPECT_EQ(bits(k45), 0x3F1C4F03u);
  EXPECT_EQ(f45 + chromaTransform(Kelto45{}, r, m) * k45, 0.33291969f);
  EXPECT_EQ(f45 + chromaTransform(Kelto45{}, g, m) * k45, 0.19207065f);
  EXPECT_EQ(f45 + chromaTransform(Kelto45{}, b, m) * k45, 0.1216461f);
}

// A range below 0.1 floors the stretch divisor but the gain still uses the
// range itself (plus 0.34).
TEST(Pipeline, FlooredDivisorOnlyInTheStretch) {
  using namespace tone;
  EXPECT_EQ(levelsStretch(0.05f, 0.02f), 0.05f / 0.1f);
  EXPECT_EQ(levelsStretch(0.05f, 0.5f), 0.05f / 0.5f);
  const float top = 0.275f - (0.6f - 0.5f) * (0.6f - 0.5f);
  const float bottom = (0.275f - (0.4f - 0.5f) * (0.4f - 0.5f)) * (0.02f + 0.34f);
  EXPECT_EQ(gainFactor(0.6f, 0.4f, 0.02f, 1.0f), top / bottom);
}

TEST(Pipeline, CapClampAndPack) {
  using namespace tone;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The cap applies to NaN and infinite products; negative gains pass.
  EXPECT_EQ(gainFactor(0.5f, 0.5f, -0.34f, 1.0f), 5.0f); // x / 0 = inf
  EXPECT_EQ(gainFactor(0.5f, 0.5f, 0.1f, nan), 5.0f);
  EXPECT_LT(gainFactor(0.5f, 0.5f, 0.1f, -2.0f), 0.0f);
  EXPECT_EQ(gainFactor(0.5f, 0.5f, 0.1f, 0.0f), 0.0f);
  struct {
    float c;
    int32_t byte;
  } const packs[] = {{-inf, 0},   {-0.0f, 0},  {0.0f, 0},   {0.00196f, 0}, {0.00197f, 1},
                     {0.5f, 128}, {1.0f, 255}, {2.0f, 255}, {inf, 255},    {nan, 0}};
  for (auto p : packs) {
    EXPECT_EQ(packChannel(clampUnit(p.c)), p.byte) << p.c;
  }
  EXPECT_EQ(packChannel(-1.0f), 0);  // v < 0
  EXPECT_EQ(packChannel(3.0f), 255); // v > 255
}

// The picks behind the floor, the cap, the clamp and the pack: the first
// operand when the comparison holds, otherwise the second, so the second when
// either is NaN. Checked on constants (which the compiler may fold) and on
// values it cannot see.
TEST(Lanes, PickRules) {
  using namespace tone;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct {
    float a, b;
    uint32_t less, greater; // bit patterns of pickLess(a, b), pickGreater(a, b)
  } const cases[] = {{1.0f, 2.0f, bits(1.0f), bits(2.0f)},  {2.0f, 1.0f, bits(1.0f), bits(2.0f)},
                     {nan, 5.0f, bits(5.0f), bits(5.0f)},   {5.0f, nan, bits(nan), bits(nan)},
                     {-0.0f, 0.0f, bits(0.0f), bits(0.0f)}, {0.0f, -0.0f, bits(-0.0f), bits(-0.0f)},
                     {3.0f, 3.0f, bits(3.0f), bits(3.0f)}};
  for (const auto& c : cases) {
    volatile float va = c.a;
    volatile float vb = c.b;
    EXPECT_EQ(bits(pickLess(c.a, c.b)), c.less) << c.a << ", " << c.b;
    EXPECT_EQ(bits(pickGreater(c.a, c.b)), c.greater) << c.a << ", " << c.b;
    EXPECT_EQ(bits(pickLess(va, vb)), c.less) << c.a << ", " << c.b;
    EXPECT_EQ(bits(pickGreater(va, vb)), c.greater) << c.a << ", " << c.b;
  }
  volatile bool yes = true;
  volatile bool no = false;
  EXPECT_EQ(bits(select(yes, nan, 1.0f)), bits(nan));
  EXPECT_EQ(bits(select(no, nan, -0.0f)), bits(-0.0f));
}

TEST(Pipeline, MapIndexTruncation) {
  using namespace tone;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct {
    float product;
    uint32_t index;
  } const cases[] = {{-1.5f, 0},
                     {-0.0f, 0},
                     {nan, 0},
                     {0.99999994f, 0},
                     {1.0f, 1},
                     {7.9f, 7},
                     {4294967040.0f, 4294967040u}};
  for (auto c : cases)
    EXPECT_EQ(mapIndex(c.product), c.index) << c.product;
  EXPECT_EQ(mapProduct(3, 0.5f), 1.5f);
  EXPECT_EQ(mapProduct(16777217u, 1.0f), 16777216.0f); // the column rounds to float first
}

} // namespace
