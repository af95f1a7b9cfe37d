// Lane operations the tone stages are written against. The stages are
// templates over a float-lanes type F; this file gives the scalar lanes
// (F = float, one pixel). A vector path supplies the same functions for its
// own types, so every rule of the effect is written once for every path.
#ifndef KELTO_TONE_LANES_H
#define KELTO_TONE_LANES_H

#include <bit>
#include <cstdint>
#include <type_traits>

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
// The compare overwrites the floating-point status flags as well as the
// core's ("vfpcc" and "cc"), so that no compare of the compiler's own is
// split around it.
inline float pickLess(float a, float b) {
  float r = b;
  __asm__("vcmp.f32 %1, %2\n\tvmrs APSR_nzcv, fpscr\n\tit mi\n\tvmovmi.f32 %0, %1"
          : "+t"(r)
          : "t"(a), "t"(b)
          : "cc", "vfpcc");
  return r;
}
inline float pickGreater(float a, float b) {
  float r = b;
  __asm__("vcmp.f32 %1, %2\n\tvmrs APSR_nzcv, fpscr\n\tit gt\n\tvmovgt.f32 %0, %1"
          : "+t"(r)
          : "t"(a), "t"(b)
          : "cc", "vfpcc");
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
inline int32_t shiftRightArithmetic(int32_t v, int n) { return v >> n; }

// The operations below are templates for every lane type, with ARM's own
// instructions for its scalar lanes (non-template overloads, which win).
#if defined(__arm__) && defined(__VFP_FP__) && !defined(__SOFTFP__)
#define KELTO_ARM_VFP 1
#endif

// The map index of a product: truncated toward zero, 0 for a negative
// product or NaN. (Products of 2^32 and more lie outside every map; the host
// refuses them.) ARM's vcvt.u32.f32 is exactly that: it rounds toward zero
// and gives 0 for negatives and NaN.
template <class F> [[gnu::always_inline]] inline auto truncToIndexOrZero(F v) {
  return truncToIndex(pickGreater(v, F(0.0f)));
}

// An output byte from its unclamped value v: 255 when v > 255, 0 when v < 0
// or NaN, otherwise v truncated. On ARM one saturating conversion and one
// saturation: vcvt.s32.f32 truncates, saturates at the int32 range and gives
// 0 for NaN, and usat #8 takes the result to [0, 255].
template <class F> [[gnu::always_inline]] inline auto truncToByte(F v) {
  return truncToInt(pickGreater(pickLess(F(255.0f), v), F(0.0f)));
}

// v > floor, for a negative floor and a v that is never NaN. On ARM by the
// bit patterns as unsigned integers, which needs no flag transfer from the
// floating-point unit: every v above a negative floor (zeros, positive
// values, negative values of smaller magnitude) has a smaller pattern than
// floor's, every v at or below it (-infinity too) one as large or larger.
template <class F> [[gnu::always_inline]] inline auto aboveNegativeFloor(F v, float floor) {
  return v > F(floor);
}

#if defined(KELTO_ARM_VFP)
inline uint32_t truncToIndexOrZero(float v) {
  float r;
  __asm__("vcvt.u32.f32 %0, %1" : "=t"(r) : "t"(v));
  return std::bit_cast<uint32_t>(r);
}
inline int32_t truncToByte(float v) {
  float truncated;
  __asm__("vcvt.s32.f32 %0, %1" : "=t"(truncated) : "t"(v));
  int32_t r;
  __asm__("usat %0, #8, %1" : "=r"(r) : "r"(std::bit_cast<int32_t>(truncated)));
  return r;
}
// The comparison as a mask the select below takes straight to a
// conditional move, so no truth value is formed in between.
struct BitsBelow {
  uint32_t bits, limit;
};
inline BitsBelow aboveNegativeFloor(float v, float floor) {
  return {std::bit_cast<uint32_t>(v), std::bit_cast<uint32_t>(floor)};
}
inline float select(BitsBelow mask, float a, float b) {
  float r = b;
  __asm__("cmp %1, %2\n\tit lo\n\tvmovlo.f32 %0, %3"
          : "+t"(r)
          : "r"(mask.bits), "r"(mask.limit), "t"(a)
          : "cc");
  return r;
}
#endif

// The int-lanes type that goes with a float-lanes type.
template <class F> using IntLanes = decltype(bitsOf(F{}));

// --- Twice as many lanes: two lane types (or two pairs) side by side -------

// Two groups side by side: each operation is the same instruction on both
// halves, so the groups' long dependency chains (two divisions deep, more with
// the fast power) interleave instruction by instruction and the core overlaps
// them. Twice<float> is two pixels (the ARM walk: an in-order core waits for
// each result otherwise); on x86, Twice<Floats8> is 16 lanes,
// Twice<Twice<Floats8>> 32.
template <class L> struct Twice {
  L lo, hi;
  Twice() = default;
  [[gnu::always_inline]] Twice(L low, L high) : lo(low), hi(high) {}
  template <class T>
  requires std::is_arithmetic_v<T>
  [[gnu::always_inline]] explicit Twice(T value) : lo(value), hi(value) {}
};

template <class L> [[gnu::always_inline]] inline Twice<L> twice(L lo, L hi) { return {lo, hi}; }

#define KELTO_TWICE_BINARY(op)                                                                     \
  template <class L>                                                                               \
  [[gnu::always_inline]] inline auto operator op(const Twice<L>& a, const Twice<L>& b) {           \
    return twice(a.lo op b.lo, a.hi op b.hi);                                                      \
  }
KELTO_TWICE_BINARY(+)
KELTO_TWICE_BINARY(-)
KELTO_TWICE_BINARY(*)
KELTO_TWICE_BINARY(/)
KELTO_TWICE_BINARY(&)
KELTO_TWICE_BINARY(|)
KELTO_TWICE_BINARY(<)
KELTO_TWICE_BINARY(>)
KELTO_TWICE_BINARY(>=)
#undef KELTO_TWICE_BINARY

template <class M, class L>
[[gnu::always_inline]] inline Twice<L> select(const Twice<M>& m, const Twice<L>& a,
                                              const Twice<L>& b) {
  return {select(m.lo, a.lo, b.lo), select(m.hi, a.hi, b.hi)};
}
template <class L>
[[gnu::always_inline]] inline Twice<L> pickLess(const Twice<L>& a, const Twice<L>& b) {
  return {pickLess(a.lo, b.lo), pickLess(a.hi, b.hi)};
}
template <class L>
[[gnu::always_inline]] inline Twice<L> pickGreater(const Twice<L>& a, const Twice<L>& b) {
  return {pickGreater(a.lo, b.lo), pickGreater(a.hi, b.hi)};
}
template <class L> [[gnu::always_inline]] inline auto bitsOf(const Twice<L>& v) {
  return twice(bitsOf(v.lo), bitsOf(v.hi));
}
template <class L> [[gnu::always_inline]] inline auto floatFromBits(const Twice<L>& v) {
  return twice(floatFromBits(v.lo), floatFromBits(v.hi));
}
template <class L> [[gnu::always_inline]] inline auto truncToInt(const Twice<L>& v) {
  return twice(truncToInt(v.lo), truncToInt(v.hi));
}
template <class L> [[gnu::always_inline]] inline auto toFloat(const Twice<L>& v) {
  return twice(toFloat(v.lo), toFloat(v.hi));
}
template <class L> [[gnu::always_inline]] inline Twice<L> shiftLeft(const Twice<L>& v, int n) {
  return {shiftLeft(v.lo, n), shiftLeft(v.hi, n)};
}
template <class L>
[[gnu::always_inline]] inline Twice<L> shiftRightLogical(const Twice<L>& v, int n) {
  return {shiftRightLogical(v.lo, n), shiftRightLogical(v.hi, n)};
}
template <class L>
[[gnu::always_inline]] inline Twice<L> shiftRightArithmetic(const Twice<L>& v, int n) {
  return {shiftRightArithmetic(v.lo, n), shiftRightArithmetic(v.hi, n)};
}
template <class L> [[gnu::always_inline]] inline auto truncToIndex(const Twice<L>& v) {
  return truncToInt(v);
}
template <class L> [[gnu::always_inline]] inline auto indexToFloat(const Twice<L>& v) {
  return toFloat(v);
}

template <class L> [[gnu::always_inline]] inline auto truncToIndexOrZero(const Twice<L>& v) {
  return twice(truncToIndexOrZero(v.lo), truncToIndexOrZero(v.hi));
}
template <class L> [[gnu::always_inline]] inline auto truncToByte(const Twice<L>& v) {
  return twice(truncToByte(v.lo), truncToByte(v.hi));
}
template <class L>
[[gnu::always_inline]] inline auto aboveNegativeFloor(const Twice<L>& v, float floor) {
  return twice(aboveNegativeFloor(v.lo, floor), aboveNegativeFloor(v.hi, floor));
}

} // namespace tone

#endif
