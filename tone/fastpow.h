// The fast power t^0.7 of kelto23's tone curve: a base-2 logarithm from the
// float's exponent field plus a Taylor polynomial in its mantissa, times 0.7,
// then a base-2 exponential from a power-of-two bit pattern and a second
// polynomial. Its errors are part of the output (1^0.7 gives 1.0000647), so
// every constant is fixed by its bit pattern and every grouping matters.
#ifndef KELTO_TONE_FASTPOW_H
#define KELTO_TONE_FASTPOW_H

#include "tone/lanes.h"

namespace tone {

namespace pow_constants {
// Degree-6 Taylor expansion of ln(v) about 1.5: ln 1.5, 1/1.5, -1/(2*1.5^2),
// 1/(3*1.5^3), -1/(4*1.5^4), 1/(5*1.5^5), -1/(6*1.5^6).
inline constexpr float kLn15 = std::bit_cast<float>(0x3ECF991Fu);  // 0.4054651
inline constexpr float kC1 = std::bit_cast<float>(0x3F2AAAABu);    // 0.6666667
inline constexpr float kC2 = std::bit_cast<float>(0xBE638E39u);    // -0.22222222
inline constexpr float kC3 = std::bit_cast<float>(0x3DCA4588u);    // 0.09876543
inline constexpr float kC4 = std::bit_cast<float>(0xBD4A4588u);    // -0.049382716
inline constexpr float kC5 = std::bit_cast<float>(0x3CD7C1A2u);    // 0.026337449
inline constexpr float kC6 = std::bit_cast<float>(0xBC6FBAB4u);    // -0.014631916
inline constexpr float kLog2E = std::bit_cast<float>(0x3FB8AA3Bu); // 1.442695
// The exponential's constants are close to, not equal to, ln 2, 1/6 and 1/24;
// these are the values the output depends on.
inline constexpr float kExpScale = std::bit_cast<float>(0x3F31A9FCu); // 0.694
inline constexpr float kE3 = std::bit_cast<float>(0x3E2AAA7Eu);       // 0.166666
inline constexpr float kE4 = std::bit_cast<float>(0x3D2AAA99u);       // 0.0416666
inline constexpr float kPower = std::bit_cast<float>(0x3F333333u);    // 0.7
inline constexpr float kLogFloor = -125.0f;
inline constexpr float kExpFloor = -87.5f; // -125 * 0.7
} // namespace pow_constants

// Base-2 logarithm of |v|. The sign bit is dropped; zero and subnormals read
// their mantissa bits as if normal, giving about -127.
template <class F> [[gnu::always_inline]] inline F approxLog2(F v) {
  using namespace pow_constants;
  using I = IntLanes<F>;
  const I bits = bitsOf(v);
  const I e = (shiftRightLogical(bits, 23) & I(0xFF)) - I(127);
  const F mantissa = floatFromBits((bits & I(0x7FFFFF)) | I(0x3F800000));
  const F u = mantissa - F(1.5f);
  const F u2 = u * u;
  F p = F(kLn15) + u * F(kC1);
  p = p + u2 * F(kC2);
  p = p + (u * F(kC3)) * u2;
  p = p + u2 * (u2 * F(kC4));
  p = p + u2 * ((u * F(kC5)) * u2);
  p = p + u2 * (u2 * (u2 * F(kC6)));
  return toFloat(e) + p * F(kLog2E);
}

// 2^y for y in the range approxPow produces (-87.5 to about 90.3). The
// integer part is the truncation minus one for negative truncations, which is
// not the floor: y in (-1, 0) keeps i = 0 and y = -1 gives i = -2.
template <class F> [[gnu::always_inline]] inline F approxExp2(F y) {
  using namespace pow_constants;
  using I = IntLanes<F>;
  const I i0 = truncToInt(y);
  // i0 - 1 for a negative i0: its sign spread over every bit is -1, else 0.
  const I i = i0 + shiftRightArithmetic(i0, 31);
  const F f = y - toFloat(i);
  const F w = f * F(kExpScale);
  const F w2 = w * w;
  const F w3 = w * w2;
  const F w4 = w2 * w2;
  F e = w + F(1.0f);
  e = e + w2 * F(0.5f);
  e = e + w3 * F(kE3);
  e = e + w4 * F(kE4);
  const F s = floatFromBits(shiftLeft(i, 23) + I(0x3F800000));
  return s * e;
}

// |t|^0.7. Logarithms at or below -125 (zero, tiny values, NaN patterns that
// read that low) use the floor -87.5 instead of L * 0.7.
template <class F> [[gnu::always_inline]] inline F approxPow(F t) {
  using namespace pow_constants;
  const F l = approxLog2(t);
  // l is never NaN: the exponent field and the mantissa polynomial are finite.
  const F y = select(aboveNegativeFloor(l, kLogFloor), l * F(kPower), F(kExpFloor));
  return approxExp2(y);
}

} // namespace tone

#endif
