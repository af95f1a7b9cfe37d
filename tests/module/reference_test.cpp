// The pixel pipeline and the fast power held, bit for bit, to a reference
// written out independently: every operation of the formulas done in double
// and rounded once to float. A product or a quotient of two floats is exact
// in double, and 53 bits are more than twice 24 plus 2, so each rounded
// double result is exactly the single-precision operation: the reference
// stays correct whatever the compiler does with float expressions. A fused
// multiply-add (one rounding where the formula has two) or a regrouped sum
// anywhere in the stages changes the bits of some of the dense inputs below.
// (Tried one by one: a fused multiply-add in the high level, the gain's
// bottom, kelto23's boost, the final f + offset * k, the logarithm's first
// and last steps and the exponential's cubic and quartic terms, and kelto45's
// curve regrouped either way, each fails here. The exponential's w^2 / 2 is
// the one place where a fused multiply-add gives the same bits: a product by
// 0.5 is exact.)
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "tone/pipeline.h"

namespace {

// Single-precision operations, each rounded once.
float add(float a, float b) { return static_cast<float>(double{a} + double{b}); }
float sub(float a, float b) { return static_cast<float>(double{a} - double{b}); }
float mul(float a, float b) { return static_cast<float>(double{a} * double{b}); }
float quo(float a, float b) { return static_cast<float>(double{a} / double{b}); }

uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

namespace ref {

using namespace tone::pow_constants;
using namespace tone::constants;

float log2(float v) {
  const uint32_t b = bits(v);
  const auto e = static_cast<int32_t>((b >> 23) & 0xFF) - 127;
  const float u = sub(std::bit_cast<float>((b & 0x7FFFFFu) | 0x3F800000u), 1.5f);
  const float u2 = mul(u, u);
  // ln(v) about 1.5: ln 1.5 + c1 u + c2 u^2 + ... + c6 u^6, the powers built
  // from u and u^2 as the curve defines them.
  float p = add(kLn15, mul(u, kC1));
  p = add(p, mul(u2, kC2));
  p = add(p, mul(mul(u, kC3), u2));
  p = add(p, mul(u2, mul(u2, kC4)));
  p = add(p, mul(u2, mul(mul(u, kC5), u2)));
  p = add(p, mul(u2, mul(u2, mul(u2, kC6))));
  return add(static_cast<float>(e), mul(p, kLog2E));
}

float exp2(float y) {
  const auto i0 = static_cast<int32_t>(y);
  const int32_t i = i0 < 0 ? i0 - 1 : i0;
  const float f = sub(y, static_cast<float>(i));
  const float w = mul(f, kExpScale);
  const float w2 = mul(w, w);
  const float w3 = mul(w, w2);
  const float w4 = mul(w2, w2);
  // 1 + w + w^2/2 + w^3 c3 + w^4 c4, summed from the linear term up.
  float e = add(w, 1.0f);
  e = add(e, mul(w2, 0.5f));
  e = add(e, mul(w3, kE3));
  e = add(e, mul(w4, kE4));
  const float scale = std::bit_cast<float>(static_cast<uint32_t>((i << 23) + 0x3F800000));
  return mul(scale, e);
}

float pow07(float t) {
  const float l = log2(t);
  return exp2(l > kLogFloor ? mul(l, kPower) : kExpFloor);
}

enum class Variant { K01, K23, K45 };

// One pixel's three new unit channels, before the clamp.
tone::Rgb<float> pixel(Variant v, const float byte[3], float upper, float lower, float strength,
                       float saturation) {
  float c[3];
  for (int i = 0; i < 3; ++i) {
    c[i] = mul(byte[i], kInv255);
  }
  const float m = mul(add(add(c[0], c[1]), c[2]), kThird);
  // hi = 1 - s (1 - O/255); lo = (U/255) s', s' = s / 2 for kelto23.
  const float hi = sub(1.0f, mul(strength, sub(1.0f, mul(upper, kInv255))));
  const float lo = mul(mul(lower, kInv255), v == Variant::K23 ? mul(strength, 0.5f) : strength);
  const float range = sub(hi, lo);
  const float divisor = kMinDivisor > range ? kMinDivisor : range;
  const float t = quo(sub(m, lo), divisor);
  const float f = v == Variant::K01   ? t
                  : v == Variant::K23 ? pow07(t)
                                      : add(mul(mul(t, t), kCurveSquare), mul(t, kCurveLinear));
  // The gain: (0.275 - (f - 0.5)^2) / ((0.275 - (m - 0.5)^2) (range + 0.34)),
  // times the saturation, capped at 5.
  const float df = sub(f, 0.5f), dm = sub(m, 0.5f);
  const float top = sub(kGainHeight, mul(df, df));
  const float bottom = mul(sub(kGainHeight, mul(dm, dm)), add(range, kRangePad));
  const float scaled = mul(quo(top, bottom), saturation);
  const float k = scaled < kGainCap ? scaled : kGainCap;
  float out[3];
  for (int i = 0; i < 3; ++i) {
    float offset = sub(c[i], m);
    if (v == Variant::K23) {
      offset = sub(add(c[i], mul(offset, kTwoSevenths)), m);
    } else if (v == Variant::K45) {
      offset = sub(mul(add(c[i], mul(m, kMeanMix)), kMixScale), m);
    }
    out[i] = add(f, mul(offset, k));
  }
  return {out[0], out[1], out[2]};
}

} // namespace ref

TEST(Reference, TheFastPowerOnADenseSetOfInputs) {
  // Every 23rd float from 0 to 64 (about 500 000, every exponent and a
  // spread of mantissas), subnormals, and both signs of a few.
  size_t checked = 0, mismatches = 0;
  const auto check = [&](float t) {
    ++checked;
    if (bits(tone::approxPow(t)) != bits(ref::pow07(t)) && ++mismatches <= 5) {
      ADD_FAILURE() << "approxPow(" << t << " = 0x" << std::hex << bits(t) << "): 0x"
                    << bits(tone::approxPow(t)) << ", reference 0x" << bits(ref::pow07(t));
    }
  };
  for (uint32_t b = 0; b <= bits(64.0f); b += 23) {
    check(std::bit_cast<float>(b));
  }
  for (float t : {-0.0f, -1e-40f, -0.25f, -3.0f, 1e30f, 3.0e38f}) {
    check(t);
  }
  EXPECT_EQ(mismatches, 0u) << "of " << checked;
  // The two halves on their own, over the ranges the power uses them on.
  for (uint32_t b = 0; b <= bits(64.0f); b += 4099) {
    const float v = std::bit_cast<float>(b);
    ASSERT_EQ(bits(tone::approxLog2(v)), bits(ref::log2(v))) << v;
  }
  for (float y = -87.5f; y < 90.0f; y += 0.0078125f * 3) {
    ASSERT_EQ(bits(tone::approxExp2(y)), bits(ref::exp2(y))) << y;
  }
}

TEST(Reference, EveryVariantsPixelsOnADenseSetOfInputs) {
  // Every channel byte against fixed partners, over map levels, strengths
  // and saturations from the ends of their ranges and between; then a fixed
  // pseudo-random spread of all of them (the same every run).
  const float levels[] = {0.0f, 1.0f, 20.0f, 63.5f, 128.0f, 200.0f, 230.0f, 254.75f, 255.0f};
  const float strengths[] = {0.0f, 0.1f, 0.37f, 0.5f, 0.7f, 0.999f, 1.0f, 1.3f};
  const float saturations[] = {0.0f, 0.5f, 1.0f, 1.25f, 2.0f};
  struct Case {
    float byte[3], upper, lower, strength, saturation;
  };
  std::vector<Case> cases;
  for (int r = 0; r < 256; r += 3) {
    for (const float upper : levels) {
      for (const float lower : levels) {
        for (const float strength : strengths) {
          const float saturation = saturations[(r + cases.size()) % 5];
          cases.push_back({{static_cast<float>(r), static_cast<float>((r * 7 + 31) % 256),
                            static_cast<float>((r * 13 + 200) % 256)},
                           upper,
                           lower,
                           strength,
                           saturation});
        }
      }
    }
  }
  uint64_t state = 0x9E3779B97F4A7C15ull; // fixed: the same cases every run
  const auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  };
  for (int i = 0; i < 100000; ++i) {
    cases.push_back({{static_cast<float>(next() % 256), static_cast<float>(next() % 256),
                      static_cast<float>(next() % 256)},
                     static_cast<float>(next() % 1021) / 4.0f,
                     static_cast<float>(next() % 1021) / 4.0f,
                     static_cast<float>(next() % 1300) / 1000.0f,
                     static_cast<float>(next() % 2100) / 1000.0f});
  }

  const auto run = [&](auto variant, ref::Variant which, const char* name) {
    size_t mismatches = 0;
    for (const Case& c : cases) {
      const tone::Rgb<float> got =
          tone::toneMap(variant, tone::Rgb<float>{c.byte[0], c.byte[1], c.byte[2]}, c.upper,
                        c.lower, c.strength, c.saturation);
      const tone::Rgb<float> want =
          ref::pixel(which, c.byte, c.upper, c.lower, c.strength, c.saturation);
      const bool same =
          bits(got.r) == bits(want.r) && bits(got.g) == bits(want.g) && bits(got.b) == bits(want.b);
      if (!same && ++mismatches <= 5) {
        ADD_FAILURE() << name << " (" << c.byte[0] << ", " << c.byte[1] << ", " << c.byte[2]
                      << "), O " << c.upper << ", U " << c.lower << ", strength " << c.strength
                      << ", saturation " << c.saturation << ": " << got.r << " " << got.g << " "
                      << got.b << ", reference " << want.r << " " << want.g << " " << want.b;
      }
    }
    EXPECT_EQ(mismatches, 0u) << name << ", of " << cases.size();
  };
  run(tone::Kelto01{}, ref::Variant::K01, "kelto01");
  run(tone::Kelto23{}, ref::Variant::K23, "kelto23");
  run(tone::Kelto45{}, ref::Variant::K45, "kelto45");
}

} // namespace
