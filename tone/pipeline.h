// The per-pixel tone pipeline of all three kernels, as a chain of small
// stages: unit channels, mean, levels, stretch, tone curve, gain, chroma
// transform, clamp and pack. A kernel's variant (the list in tone/variants.h)
// chooses the low level's weight, the tone curve and the chroma transform:
// its overloads under "Variant stages" below.
//
// Exactness: single precision, every operation rounded on its own, grouping
// exactly as written, no fused multiply-add (build with -ffp-contract=off),
// subnormals honoured. Every stage is a template over the float-lanes type F
// (see lanes.h), so the scalar path and any vector path share these lines.
#ifndef KELTO_TONE_PIPELINE_H
#define KELTO_TONE_PIPELINE_H

#include <cstdint>

#include "tone/fastpow.h"
#include "tone/lanes.h"
#include "tone/variants.h"

namespace tone {

namespace constants {
// Multiplying by these is not the same as dividing by 255 or 3; the output
// depends on the multiplications.
inline constexpr float kInv255 = std::bit_cast<float>(0x3B808081u);     // 0.003921569
inline constexpr float kThird = std::bit_cast<float>(0x3EAAAAABu);      // 0.33333334
inline constexpr float kMinDivisor = std::bit_cast<float>(0x3DCCCCCDu); // 0.1
inline constexpr float kGainHeight = std::bit_cast<float>(0x3E8CCCCDu); // 0.275
inline constexpr float kRangePad = std::bit_cast<float>(0x3EAE147Bu);   // 0.34
inline constexpr float kGainCap = 5.0f;
// kelto23: 2/7, the boost of each channel's offset.
inline constexpr float kTwoSevenths = std::bit_cast<float>(0x3E924925u);
// kelto45: the quadratic curve 0.8 t^2 + 0.1 t and the mix toward the mean.
inline constexpr float kCurveSquare = std::bit_cast<float>(0x3F4CCCCDu); // 0.8
inline constexpr float kCurveLinear = std::bit_cast<float>(0x3DCCCCCDu); // 0.1
inline constexpr float kMeanMix = std::bit_cast<float>(0x3F333333u);     // 0.7
// One unit below 0x3F169697, the float nearest 1/1.7; the output uses this.
inline constexpr float kMixScale = std::bit_cast<float>(0x3F169696u); // 0.58823526
} // namespace constants

template <class F> struct Rgb { F r, g, b; };

// --- Stages shared by every variant -------------------------------------

// A channel byte or a map value (0-255 scale) brought to the unit range.
template <class F> [[gnu::always_inline]] inline F unitScale(F v) {
  return v * F(constants::kInv255);
}

template <class F> [[gnu::always_inline]] inline F mean(F r, F g, F b) {
  return ((r + g) + b) * F(constants::kThird);
}

// Map position of column x (or row y) is the product x * mult truncated
// toward zero; a negative or NaN product gives 0. A product of 2^32 or more is
// outside every map: the host refuses such launches before they start.
template <class X, class F> [[gnu::always_inline]] inline F mapProduct(X x, F mult) {
  return indexToFloat(x) * mult;
}
template <class F> [[gnu::always_inline]] inline auto mapIndex(F product) {
  return truncToIndexOrZero(product);
}

// hi = 1 - strength * (1 - O/255): strength 0 gives exactly 1.
template <class F> [[gnu::always_inline]] inline F highLevel(F upper, F strength) {
  return F(1.0f) - strength * (F(1.0f) - unitScale(upper));
}

// lo = (U/255) * (strength * lowWeight): strength 0 gives exactly 0.
template <class F> [[gnu::always_inline]] inline F lowLevel(F lower, F weightedStrength) {
  return unitScale(lower) * weightedStrength;
}

// The stretch divides by the level range floored at 0.1 (NaN stays NaN).
template <class F> [[gnu::always_inline]] inline F stretchDivisor(F range) {
  return pickGreater(F(constants::kMinDivisor), range);
}
template <class F> [[gnu::always_inline]] inline F levelsStretch(F num, F range) {
  return num / stretchDivisor(range);
}

// The saturation gain: a parabola in the new mean over a parabola in the old
// one, the latter scaled by the unfloored range plus 0.34. The product with
// saturation is capped at 5 (NaN gives 5 too); there is no lower bound.
template <class F> [[gnu::always_inline]] inline F gainRangeTerm(F range) {
  return range + F(constants::kRangePad);
}
template <class F>
[[gnu::always_inline]] inline F gainFactorOfTerm(F f, F m, F rangeTerm, F saturation) {
  const F df = f - F(0.5f);
  const F dm = m - F(0.5f);
  const F top = F(constants::kGainHeight) - df * df;
  const F bottom = (F(constants::kGainHeight) - dm * dm) * rangeTerm;
  const F scaled = (top / bottom) * saturation;
  return pickLess(scaled, F(constants::kGainCap));
}
template <class F> [[gnu::always_inline]] inline F gainFactor(F f, F m, F range, F saturation) {
  return gainFactorOfTerm(f, m, gainRangeTerm(range), saturation);
}

// c < 0 gives 0, c > 1 gives 1, NaN passes.
template <class F> [[gnu::always_inline]] inline F clampUnit(F c) {
  return pickGreater(F(0.0f), pickLess(F(1.0f), c));
}

// v = 0.5 + c * 255; 255 when v > 255, 0 when v < 0 or NaN, otherwise v
// truncated (a zero of either sign truncates to 0).
template <class F> [[gnu::always_inline]] inline F packValue(F c) {
  return F(0.5f) + c * F(255.0f);
}
template <class F> [[gnu::always_inline]] inline IntLanes<F> packChannel(F c) {
  return truncToByte(packValue(c));
}

// The byte a new channel becomes: clamped, then packed.
template <class F> [[gnu::always_inline]] inline IntLanes<F> channelByte(F c) {
  return packChannel(clampUnit(c));
}

// The same byte without the clamp: packing saturates at 0 and 255 (and
// gives 0 for NaN) by itself, so packChannel(c) is channelByte(c) for every
// c: NaN packs to 0 either way; c < 0 (or -0) gives v < 0.5, which packs to
// 0 as the clamped 0 does; c > 1 gives v > 255, 255 as the clamped 1; and
// 0 <= c <= 1 is unchanged by the clamp. The vector paths' stores take this
// route too, with the integer packs' saturation below 0
// (tone/lanes_vector.h); the tests hold every route to channelByte for
// every float.
template <class F> [[gnu::always_inline]] inline IntLanes<F> outputByte(F c) {
  return packChannel(c);
}

// --- Variant stages -------------------------------------------------------

template <class F> [[gnu::always_inline]] inline F weightedLowStrength(Kelto01, F strength) {
  return strength;
}
template <class F> [[gnu::always_inline]] inline F weightedLowStrength(Kelto23, F strength) {
  return strength * F(0.5f);
}
template <class F> [[gnu::always_inline]] inline F weightedLowStrength(Kelto45, F strength) {
  return strength;
}

template <class F> [[gnu::always_inline]] inline F toneCurve(Kelto01, F t) { return t; }
// t^0.7 by the fast power; a negative t gives the power of its magnitude.
template <class F> [[gnu::always_inline]] inline F toneCurve(Kelto23, F t) { return approxPow(t); }
template <class F> [[gnu::always_inline]] inline F toneCurve(Kelto45, F t) {
  return (t * t) * F(constants::kCurveSquare) + t * F(constants::kCurveLinear);
}

// The offset from the old mean m that the gain scales.
template <class F> [[gnu::always_inline]] inline F chromaTransform(Kelto01, F c, F m) {
  return c - m;
}
// The offset boosted by 2/7; m is subtracted once before and once after.
template <class F> [[gnu::always_inline]] inline F chromaTransform(Kelto23, F c, F m) {
  const F boosted = c + (c - m) * F(constants::kTwoSevenths);
  return boosted - m;
}
// The channel mixed toward the mean: (C + 0.7 m) / 1.7 - m.
template <class F> [[gnu::always_inline]] inline F chromaTransform(Kelto45, F c, F m) {
  return (c + m * F(constants::kMeanMix)) * F(constants::kMixScale) - m;
}

// --- The pipeline ---------------------------------------------------------

// What a pixel takes from its map element: the low level, the stretch's
// floored divisor and the gain's range term. They depend on the element (and
// the strength) alone, so a walk may compute them once per element and share
// them among the pixels that sample it.
template <class F> struct Levels { F lo, divisor, rangeTerm; };

template <class V, class F>
[[gnu::always_inline]] inline Levels<F> mapLevels(V variant, F upper, F lower, F strength) {
  const F hi = highLevel(upper, strength);
  const F lo = lowLevel(lower, weightedLowStrength(variant, strength));
  const F range = hi - lo;
  return {lo, stretchDivisor(range), gainRangeTerm(range)};
}

// A pixel's unit channels and their mean.
template <class F> struct Units {
  Rgb<F> c;
  F m;
};
template <class F> [[gnu::always_inline]] inline Units<F> unitChannels(Rgb<F> bytes) {
  const F r = unitScale(bytes.r);
  const F g = unitScale(bytes.g);
  const F b = unitScale(bytes.b);
  return {{r, g, b}, mean(r, g, b)};
}

// One pixel (or one pixel per lane): its unit channels and its map element's
// levels in, the three new unit channels out, before the clamp: each becomes
// its output byte through outputByte. Always inlined: the per-pixel work
// makes no calls.
template <class V, class F>
[[gnu::always_inline]] inline Rgb<F> toneMap(V variant, const Units<F>& u, const Levels<F>& levels,
                                             F saturation) {
  const F m = u.m;
  const F t = (m - levels.lo) / levels.divisor;
  const F f = toneCurve(variant, t);
  const F k = gainFactorOfTerm(f, m, levels.rangeTerm, saturation);
  return {f + chromaTransform(variant, u.c.r, m) * k, f + chromaTransform(variant, u.c.g, m) * k,
          f + chromaTransform(variant, u.c.b, m) * k};
}

// The same from the channel bytes (as floats) and the two map values.
template <class V, class F>
[[gnu::always_inline]] inline Rgb<F> toneMap(V variant, Rgb<F> bytes, F upper, F lower, F strength,
                                             F saturation) {
  const Units<F> u = unitChannels(bytes);
  return toneMap(variant, u, mapLevels(variant, upper, lower, strength), saturation);
}

} // namespace tone

#endif
