// Vector lanes for the native x86-64 paths: 4 floats (or 32-bit integers) in
// an SSE2 register, and, where this header is compiled with -mavx2, 8 in an
// AVX2 register; Twice<L> puts two of a lane type side by side, so a group
// can span several registers. They supply the functions and operators of the scalar lanes
// in lanes.h, so the stages of pipeline.h and fastpow.h compile for them as
// they stand and every rule of the effect stays written once.
//
// Exactness: each operator is one IEEE single-precision instruction per lane,
// rounded on its own (the build has no FMA and -ffp-contract=off); nothing
// sets flush-to-zero or uses an approximate reciprocal. A comparison is
// false for NaN, so select(a < b, x, y) gives y for a NaN lane, as the scalar
// a < b ? x : y does; pickLess and pickGreater are the min and max
// instructions, whose rule (a < b ? a : b, a > b ? a : b) is the scalar one.
// Conversions to integer truncate, and give 0x80000000 for NaN and for values
// outside int32 (the stages keep their operands inside, or saturate after).
//
// Everything here lives in a namespace named after the instruction set it is
// compiled for, so an AVX2 translation unit and a baseline one never share an
// out-of-line copy of any of it.
#ifndef KELTO_TONE_LANES_VECTOR_H
#define KELTO_TONE_LANES_VECTOR_H

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "tone/lanes.h"
#include "tone/pipeline.h"

namespace tone::vec {
#if defined(__AVX2__)
inline namespace avx2 {
#else
inline namespace sse2 {
#endif

// Per lane type F: Lanes<F>::columns(first) has first + i in lane i, and
// Lanes<F>::load(in) gives a group of PixelRGBA8's red, green and blue bytes
// as floats.
template <class F> struct Lanes;

// --- 4 lanes (SSE2) ---------------------------------------------------------

struct Mask4 {
  __m128 v; // all-ones lanes where the comparison held, zero elsewhere
};

struct Ints4 {
  __m128i v;
  Ints4() = default;
  explicit Ints4(__m128i lanes) : v(lanes) {}
  explicit Ints4(int32_t value) : v(_mm_set1_epi32(value)) {}
  // Two's complement wrap-around, as 32-bit hardware arithmetic.
  [[gnu::always_inline]] friend Ints4 operator+(Ints4 a, Ints4 b) {
    return Ints4(_mm_add_epi32(a.v, b.v));
  }
  [[gnu::always_inline]] friend Ints4 operator-(Ints4 a, Ints4 b) {
    return Ints4(_mm_sub_epi32(a.v, b.v));
  }
  [[gnu::always_inline]] friend Ints4 operator&(Ints4 a, Ints4 b) {
    return Ints4(_mm_and_si128(a.v, b.v));
  }
  [[gnu::always_inline]] friend Ints4 operator|(Ints4 a, Ints4 b) {
    return Ints4(_mm_or_si128(a.v, b.v));
  }
  [[gnu::always_inline]] friend Mask4 operator<(Ints4 a, Ints4 b) {
    return {_mm_castsi128_ps(_mm_cmplt_epi32(a.v, b.v))};
  }
};

struct Floats4 {
  __m128 v;
  Floats4() = default;
  explicit Floats4(__m128 lanes) : v(lanes) {}
  // Every lane holds value's exact bit pattern (a NaN keeps its payload).
  explicit Floats4(float value) : v(_mm_set1_ps(value)) {}
  [[gnu::always_inline]] friend Floats4 operator+(Floats4 a, Floats4 b) {
    return Floats4(_mm_add_ps(a.v, b.v));
  }
  [[gnu::always_inline]] friend Floats4 operator-(Floats4 a, Floats4 b) {
    return Floats4(_mm_sub_ps(a.v, b.v));
  }
  [[gnu::always_inline]] friend Floats4 operator*(Floats4 a, Floats4 b) {
    return Floats4(_mm_mul_ps(a.v, b.v));
  }
  [[gnu::always_inline]] friend Floats4 operator/(Floats4 a, Floats4 b) {
    return Floats4(_mm_div_ps(a.v, b.v));
  }
  [[gnu::always_inline]] friend Mask4 operator<(Floats4 a, Floats4 b) {
    return {_mm_cmplt_ps(a.v, b.v)};
  }
  [[gnu::always_inline]] friend Mask4 operator>(Floats4 a, Floats4 b) {
    return {_mm_cmpgt_ps(a.v, b.v)};
  }
  [[gnu::always_inline]] friend Mask4 operator>=(Floats4 a, Floats4 b) {
    return {_mm_cmpge_ps(a.v, b.v)};
  }
};

[[gnu::always_inline]] inline Floats4 select(Mask4 m, Floats4 a, Floats4 b) {
  return Floats4(_mm_or_ps(_mm_and_ps(m.v, a.v), _mm_andnot_ps(m.v, b.v)));
}
[[gnu::always_inline]] inline Ints4 select(Mask4 m, Ints4 a, Ints4 b) {
  const __m128i mask = _mm_castps_si128(m.v);
  return Ints4(_mm_or_si128(_mm_and_si128(mask, a.v), _mm_andnot_si128(mask, b.v)));
}
// minps and maxps: the second operand when either is NaN.
[[gnu::always_inline]] inline Floats4 pickLess(Floats4 a, Floats4 b) {
  return Floats4(_mm_min_ps(a.v, b.v));
}
[[gnu::always_inline]] inline Floats4 pickGreater(Floats4 a, Floats4 b) {
  return Floats4(_mm_max_ps(a.v, b.v));
}

[[gnu::always_inline]] inline Ints4 bitsOf(Floats4 v) { return Ints4(_mm_castps_si128(v.v)); }
[[gnu::always_inline]] inline Floats4 floatFromBits(Ints4 bits) {
  return Floats4(_mm_castsi128_ps(bits.v));
}
[[gnu::always_inline]] inline Ints4 truncToInt(Floats4 v) { return Ints4(_mm_cvttps_epi32(v.v)); }
// Rounds to nearest-even, as the scalar conversion (exact below 2^24).
[[gnu::always_inline]] inline Floats4 toFloat(Ints4 v) { return Floats4(_mm_cvtepi32_ps(v.v)); }
[[gnu::always_inline]] inline Ints4 shiftLeft(Ints4 v, int n) {
  return Ints4(_mm_slli_epi32(v.v, n));
}
[[gnu::always_inline]] inline Ints4 shiftRightLogical(Ints4 v, int n) {
  return Ints4(_mm_srli_epi32(v.v, n));
}
// Map columns in lanes: the signed conversions, which the frame uses only
// where every column and product is below 2^31.
[[gnu::always_inline]] inline Ints4 truncToIndex(Floats4 v) { return truncToInt(v); }
[[gnu::always_inline]] inline Floats4 indexToFloat(Ints4 v) { return toFloat(v); }

template <> struct Lanes<Floats4> {
  [[gnu::always_inline]] static Ints4 columns(int32_t first) {
    return Ints4(_mm_add_epi32(_mm_set1_epi32(first), _mm_setr_epi32(0, 1, 2, 3)));
  }
  [[gnu::always_inline]] static Rgb<Floats4> load(const uint8_t* in);
};

[[gnu::always_inline]] inline Rgb<Floats4> Lanes<Floats4>::load(const uint8_t* in) {
  const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i low = _mm_set1_epi32(0xFF);
  return {toFloat(Ints4(_mm_and_si128(words, low))),
          toFloat(Ints4(_mm_and_si128(_mm_srli_epi32(words, 8), low))),
          toFloat(Ints4(_mm_and_si128(_mm_srli_epi32(words, 16), low)))};
}

// The byte a new channel c packs to, before saturation: trunc(min(255,
// 0.5 + c * 255)). With the saturation of the integer packs after it (a
// negative lane, or the 0x80000000 of NaN, becomes 0), this is
// packChannel(clampUnit(c)) for every c:
//   c NaN: v is NaN, min keeps it (second operand), the lane packs to 0;
//   c < 0 (or -0): v <= 0.5, truncation gives 0 or a negative, packs to 0;
//   0 <= c <= 1: v is exactly the clamped channel's v, and min is the
//     pack's own cap at 255 (the lower bound cannot apply, v >= 0.5);
//   c > 1: c * 255 rounds to 255 or more, v > 255, min gives 255.
[[gnu::always_inline]] inline __m128i unsaturatedByte(Floats4 c) {
  const Floats4 v = Floats4(0.5f) + c * Floats4(255.0f);
  return _mm_cvttps_epi32(_mm_min_ps(_mm_set1_ps(255.0f), v.v));
}

// Stores output pixels past the caches when the address allows it (a
// non-temporal store needs a whole aligned register): the output is not read
// again by the kernel, and a plain store would first read each line it fills,
// a third of the memory traffic of a large image. The span walk fences these
// stores before it returns (kernels.cpp), so the host sees every byte.
[[gnu::always_inline]] inline void storePixels(uint8_t* out, __m128i pixels) {
  if ((reinterpret_cast<uintptr_t>(out) & 15) == 0) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(out), pixels);
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), pixels);
  }
}

// Four output pixels from their new channels (not yet clamped): clamp and
// pack as above, alpha 255.
[[gnu::always_inline]] inline void storeChannels(uint8_t* out, const Rgb<Floats4>& c) {
  // 16-bit lanes [r0 r1 r2 r3 g0 g1 g2 g3] and [b0 b1 b2 b3 255 x4], then
  // bytes [r0..r3 g0..g3 b0..b3 a0..a3], saturated.
  const __m128i rg = _mm_packs_epi32(unsaturatedByte(c.r), unsaturatedByte(c.g));
  const __m128i ba = _mm_packs_epi32(unsaturatedByte(c.b), _mm_set1_epi32(255));
  const __m128i planes = _mm_packus_epi16(rg, ba);
  // Interleave to r0 g0 b0 a0 r1 ...: pair r with g and b with a, then the
  // pairs.
  const __m128i pairsRg = _mm_unpacklo_epi8(planes, _mm_srli_si128(planes, 4));
  const __m128i upper = _mm_srli_si128(planes, 8);
  const __m128i pairsBa = _mm_unpacklo_epi8(upper, _mm_srli_si128(upper, 4));
  storePixels(out, _mm_unpacklo_epi16(pairsRg, pairsBa));
}

// --- Twice as many lanes: two registers (or two pairs) side by side --------

// Two groups side by side: each operation is the same instruction on both
// halves, so the groups' long dependency chains (two divisions deep, more with
// the fast power) interleave instruction by instruction and the core overlaps
// them. Twice<Floats8> is 16 lanes, Twice<Twice<Floats8>> 32.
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
template <class L> [[gnu::always_inline]] inline auto truncToIndex(const Twice<L>& v) {
  return truncToInt(v);
}
template <class L> [[gnu::always_inline]] inline auto indexToFloat(const Twice<L>& v) {
  return toFloat(v);
}

template <class L> struct Lanes<Twice<L>> {
  static constexpr int32_t kHalf = sizeof(L) / sizeof(float);
  [[gnu::always_inline]] static auto columns(int32_t first) {
    return twice(Lanes<L>::columns(first), Lanes<L>::columns(first + kHalf));
  }
  [[gnu::always_inline]] static Rgb<Twice<L>> load(const uint8_t* in) {
    const Rgb<L> lo = Lanes<L>::load(in);
    const Rgb<L> hi = Lanes<L>::load(in + 4 * kHalf);
    return {{lo.r, hi.r}, {lo.g, hi.g}, {lo.b, hi.b}};
  }
};
template <class L>
[[gnu::always_inline]] inline void storeChannels(uint8_t* out, const Rgb<Twice<L>>& c) {
  storeChannels(out, Rgb<L>{c.r.lo, c.g.lo, c.b.lo});
  storeChannels(out + sizeof(L), Rgb<L>{c.r.hi, c.g.hi, c.b.hi});
}

#if defined(__AVX2__)

// --- 8 lanes (AVX2) ---------------------------------------------------------

struct Mask8 {
  __m256 v;
};

struct Ints8 {
  __m256i v;
  Ints8() = default;
  explicit Ints8(__m256i lanes) : v(lanes) {}
  explicit Ints8(int32_t value) : v(_mm256_set1_epi32(value)) {}
  [[gnu::always_inline]] friend Ints8 operator+(Ints8 a, Ints8 b) {
    return Ints8(_mm256_add_epi32(a.v, b.v));
  }
  [[gnu::always_inline]] friend Ints8 operator-(Ints8 a, Ints8 b) {
    return Ints8(_mm256_sub_epi32(a.v, b.v));
  }
  [[gnu::always_inline]] friend Ints8 operator&(Ints8 a, Ints8 b) {
    return Ints8(_mm256_and_si256(a.v, b.v));
  }
  [[gnu::always_inline]] friend Ints8 operator|(Ints8 a, Ints8 b) {
    return Ints8(_mm256_or_si256(a.v, b.v));
  }
  [[gnu::always_inline]] friend Mask8 operator<(Ints8 a, Ints8 b) {
    return {_mm256_castsi256_ps(_mm256_cmpgt_epi32(b.v, a.v))};
  }
};

struct Floats8 {
  __m256 v;
  Floats8() = default;
  explicit Floats8(__m256 lanes) : v(lanes) {}
  explicit Floats8(float value) : v(_mm256_set1_ps(value)) {}
  [[gnu::always_inline]] friend Floats8 operator+(Floats8 a, Floats8 b) {
    return Floats8(_mm256_add_ps(a.v, b.v));
  }
  [[gnu::always_inline]] friend Floats8 operator-(Floats8 a, Floats8 b) {
    return Floats8(_mm256_sub_ps(a.v, b.v));
  }
  [[gnu::always_inline]] friend Floats8 operator*(Floats8 a, Floats8 b) {
    return Floats8(_mm256_mul_ps(a.v, b.v));
  }
  [[gnu::always_inline]] friend Floats8 operator/(Floats8 a, Floats8 b) {
    return Floats8(_mm256_div_ps(a.v, b.v));
  }
  // Ordered, non-signalling: false for NaN, as the scalar comparisons.
  [[gnu::always_inline]] friend Mask8 operator<(Floats8 a, Floats8 b) {
    return {_mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ)};
  }
  [[gnu::always_inline]] friend Mask8 operator>(Floats8 a, Floats8 b) {
    return {_mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ)};
  }
  [[gnu::always_inline]] friend Mask8 operator>=(Floats8 a, Floats8 b) {
    return {_mm256_cmp_ps(a.v, b.v, _CMP_GE_OQ)};
  }
};

[[gnu::always_inline]] inline Floats8 select(Mask8 m, Floats8 a, Floats8 b) {
  return Floats8(_mm256_blendv_ps(b.v, a.v, m.v));
}
[[gnu::always_inline]] inline Ints8 select(Mask8 m, Ints8 a, Ints8 b) {
  return Ints8(_mm256_castps_si256(
      _mm256_blendv_ps(_mm256_castsi256_ps(b.v), _mm256_castsi256_ps(a.v), m.v)));
}
[[gnu::always_inline]] inline Floats8 pickLess(Floats8 a, Floats8 b) {
  return Floats8(_mm256_min_ps(a.v, b.v));
}
[[gnu::always_inline]] inline Floats8 pickGreater(Floats8 a, Floats8 b) {
  return Floats8(_mm256_max_ps(a.v, b.v));
}

[[gnu::always_inline]] inline Ints8 bitsOf(Floats8 v) { return Ints8(_mm256_castps_si256(v.v)); }
[[gnu::always_inline]] inline Floats8 floatFromBits(Ints8 bits) {
  return Floats8(_mm256_castsi256_ps(bits.v));
}
[[gnu::always_inline]] inline Ints8 truncToInt(Floats8 v) {
  return Ints8(_mm256_cvttps_epi32(v.v));
}
[[gnu::always_inline]] inline Floats8 toFloat(Ints8 v) { return Floats8(_mm256_cvtepi32_ps(v.v)); }
[[gnu::always_inline]] inline Ints8 shiftLeft(Ints8 v, int n) {
  return Ints8(_mm256_slli_epi32(v.v, n));
}
[[gnu::always_inline]] inline Ints8 shiftRightLogical(Ints8 v, int n) {
  return Ints8(_mm256_srli_epi32(v.v, n));
}
[[gnu::always_inline]] inline Ints8 truncToIndex(Floats8 v) { return truncToInt(v); }
[[gnu::always_inline]] inline Floats8 indexToFloat(Ints8 v) { return toFloat(v); }

template <> struct Lanes<Floats8> {
  [[gnu::always_inline]] static Ints8 columns(int32_t first) {
    return Ints8(
        _mm256_add_epi32(_mm256_set1_epi32(first), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
  }
  [[gnu::always_inline]] static Rgb<Floats8> load(const uint8_t* in);
};

// Each channel byte moved to the low byte of its lane, the other bytes zero.
[[gnu::always_inline]] inline Rgb<Floats8> Lanes<Floats8>::load(const uint8_t* in) {
  const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  const auto channel = [words](char k) {
    const char z = -128; // pshufb writes 0 for an index with the top bit set
    const __m256i pick = _mm256_setr_epi8(k, z, z, z, char(k + 4), z, z, z, char(k + 8), z, z, z,
                                          char(k + 12), z, z, z, k, z, z, z, char(k + 4), z, z, z,
                                          char(k + 8), z, z, z, char(k + 12), z, z, z);
    return toFloat(Ints8(_mm256_shuffle_epi8(words, pick)));
  };
  return {channel(0), channel(1), channel(2)};
}

// As unsaturatedByte for 4 lanes; the same proof holds lane by lane.
[[gnu::always_inline]] inline __m256i unsaturatedByte(Floats8 c) {
  const Floats8 v = Floats8(0.5f) + c * Floats8(255.0f);
  return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_set1_ps(255.0f), v.v));
}

// As storePixels for 4 pixels.
[[gnu::always_inline]] inline void storePixels(uint8_t* out, __m256i pixels) {
  if ((reinterpret_cast<uintptr_t>(out) & 31) == 0) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(out), pixels);
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), pixels);
  }
}

// Eight output pixels from their new channels, as storeChannels for 4 lanes.
// Each 128-bit half holds 4 pixels throughout, so one byte shuffle per half
// interleaves the saturated planes.
[[gnu::always_inline]] inline void storeChannels(uint8_t* out, const Rgb<Floats8>& c) {
  const __m256i rg = _mm256_packs_epi32(unsaturatedByte(c.r), unsaturatedByte(c.g));
  const __m256i ba = _mm256_packs_epi32(unsaturatedByte(c.b), _mm256_set1_epi32(255));
  const __m256i planes = _mm256_packus_epi16(rg, ba);
  const __m256i order = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4,
                                         8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  storePixels(out, _mm256_shuffle_epi8(planes, order));
}

#endif

} // namespace sse2 or avx2
} // namespace tone::vec

#endif
