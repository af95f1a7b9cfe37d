// Lane operations the tone stages are written against. The stages are
// templates over a float-lanes type F; this file gives the scalar lanes
// (F = float, one pixel). A vector path supplies the same functions for its
// own types, so every rule of the effect is written once for every path.
#ifndef KELTO_TONE_LANES_H
#define KELTO_TONE_LANES_H

#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tone {

// The float select is bitwise on x86, so that it stays a select: as a plain
// ?: the compiler may branch on the value (and on the fast power's floor it
// does, making the scalar path's speed depend on the image).
#if defined(__SSE2__)
inline float select(bool mask, float a, float b) {
  const __m128 m = _mm_castsi128_ps(_mm_cvtsi32_si128(-static_cast<int32_t>(mask)));
  return _mm_cvtss_f32(_mm_or_ps(_mm_and_ps(m, _mm_set_ss(a)), _mm_andnot_ps(m, _mm_set_ss(b))));
}
#elif defined(__arm__) && defined(__VFP_FP__) && !defined(__SOFTFP__)
inline float select(bool mask, float a, float b) {
  float r = b;
  __asm__("cmp %1, #0\n\tit ne\n\tvmovne.f32 %0, %2"
          : "+t"(r)
          : "r"(static_cast<int>(mask)), "t"(a)
          : "cc");
  return r;
}
#else
inline float select(bool mask, float a, float b) { return mask ? a : b; }
#endif
inline int32_t select(bool mask, int32_t a, int32_t b) { return mask ? a : b; }

// a < b ? a : b and a > b ? a : b: the second operand when either is NaN, so
// a pick against a constant written first lets a NaN through, and one against
// a constant written second does not. This is the rule of the x86 min and max
// instructions, which compute them there; written as the instructions, they
// stay selects (the compiler would otherwise turn a clamp followed by the
// pack into branches on the value).
//
// On x86 the packed forms: the compiler keeps them as the instructions (it
// folds the single-lane _mm_min_ss of constants as if NaN had no order).
#if defined(__SSE2__)
inline float pickLess(float a, float b) {
  return _mm_cvtss_f32(_mm_min_ps(_mm_set_ss(a), _mm_set_ss(b)));
}
inline float pickGreater(float a, float b) {
  return _mm_cvtss_f32(_mm_max_ps(_mm_set_ss(a), _mm_set_ss(b)));
}
#elif defined(__arm__) && defined(__VFP_FP__) && !defined(__SOFTFP__)
// VFPv3 has no min or max: a compare and a conditional move. After vcmp, mi
// holds for "less" and gt for "greater", both false when unordered (NaN).
inline float pickLess(float a, float b) {
  float r = b;
  __asm__("vcmp.f32 %1, %2\n\tvmrs APSR_nzcv, fpscr\n\tit mi\n\tvmovmi.f32 %0, %1"
          : "+t"(r)
          : "t"(a), "t"(b)
          : "cc");
  return r;
}
inline float pickGreater(float a, float b) {
  float r = b;
  __asm__("vcmp.f32 %1, %2\n\tvmrs APSR_nzcv, fpscr\n\tit gt\n\tvmovgt.f32 %0, %1"
          : "+t"(r)
          : "t"(a), "t"(b)
          : "cc");
  return r;
}
#else
inline float pickLess(float a, float b) { return a < b ? a : b; }
inline float pickGreater(float a, float b) { return a > b ? a : b; }
#endif

inline int32_t bitsOf(float v) { return std::bit_cast<int32_t>(v); }
inline float floatFromBits(int32_t bits) { return std::bit_cast<float>(bits); }

// Truncation toward zero; the caller keeps the value inside int32's range.
inline int32_t truncToInt(float v) { return static_cast<int32_t>(v); }
inline float toFloat(int32_t v) { return static_cast<float>(v); }

// Map columns and rows: unsigned for the scalar lanes.
inline uint32_t truncToIndex(float v) { return static_cast<uint32_t>(v); }
inline float indexToFloat(uint32_t v) { return static_cast<float>(v); }

// Shifts in 32-bit two's complement, as the bit tricks of the fast power
// expect.
inline int32_t shiftLeft(int32_t v, int n) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) << n);
}
inline int32_t shiftRightLogical(int32_t v, int n) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) >> n);
}

// The int-lanes type that goes with a float-lanes type.
template <class F> using IntLanes = decltype(bitsOf(F{}));

} // namespace tone

#endif
