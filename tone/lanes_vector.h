// Vector lanes for the native x86-64 paths: W floats (or 32-bit integers) in
// one register, W = 4 (SSE2), 8 (AVX2, where this header is compiled with
// -mavx2) or 16 (AVX-512 F, BW and VL, where compiled with those); Twice<L>
// puts two of a lane type side by side, so a group can span several
// registers. The lane types are one template over the width: Isa<W> names
// the instructions of one register width, and Floats<W>, Ints<W> and Mask<W>
// build the functions and operators of the scalar lanes (lanes.h) on them,
// so the stages of pipeline.h and fastpow.h compile for every width as they
// stand and every rule of the effect stays written once.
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
// compiled for, so an AVX2 or AVX-512 translation unit and a baseline one
// never share an out-of-line copy of any of it.
#ifndef KELTO_TONE_LANES_VECTOR_H
#define KELTO_TONE_LANES_VECTOR_H

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "tone/lanes.h"
#include "tone/pipeline.h"

namespace tone::vec {
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__)
inline namespace avx512 {
#elif defined(__AVX2__)
inline namespace avx2 {
#else
inline namespace sse2 {
#endif

// --- The instructions of each register width ---------------------------------

template <int W> struct Isa;

#define KELTO_ISA_COMMON(p, si)                                                                    \
  [[gnu::always_inline]] static Float set1(float v) { return p##_set1_ps(v); }                     \
  [[gnu::always_inline]] static Int set1(int32_t v) { return p##_set1_epi32(v); }                  \
  [[gnu::always_inline]] static Float add(Float a, Float b) { return p##_add_ps(a, b); }           \
  [[gnu::always_inline]] static Float sub(Float a, Float b) { return p##_sub_ps(a, b); }           \
  [[gnu::always_inline]] static Float mul(Float a, Float b) { return p##_mul_ps(a, b); }           \
  [[gnu::always_inline]] static Float div(Float a, Float b) { return p##_div_ps(a, b); }           \
  [[gnu::always_inline]] static Float min(Float a, Float b) { return p##_min_ps(a, b); }           \
  [[gnu::always_inline]] static Float max(Float a, Float b) { return p##_max_ps(a, b); }           \
  [[gnu::always_inline]] static Int add(Int a, Int b) { return p##_add_epi32(a, b); }              \
  [[gnu::always_inline]] static Int sub(Int a, Int b) { return p##_sub_epi32(a, b); }              \
  [[gnu::always_inline]] static Int bitAnd(Int a, Int b) { return p##_and_##si(a, b); }            \
  [[gnu::always_inline]] static Int bitOr(Int a, Int b) { return p##_or_##si(a, b); }              \
  [[gnu::always_inline]] static Int bits(Float v) { return p##_castps_##si(v); }                   \
  [[gnu::always_inline]] static Float fromBits(Int v) { return p##_cast##si##_ps(v); }             \
  [[gnu::always_inline]] static Int trunc(Float v) { return p##_cvttps_epi32(v); }                 \
  /* Rounds to nearest-even, as the scalar conversion (exact below 2^24). */                       \
  [[gnu::always_inline]] static Float convert(Int v) { return p##_cvtepi32_ps(v); }                \
  [[gnu::always_inline]] static Int shiftLeft(Int v, int n) { return p##_slli_epi32(v, n); }       \
  [[gnu::always_inline]] static Int shiftRight(Int v, int n) { return p##_srli_epi32(v, n); }      \
  [[gnu::always_inline]] static Int shiftRightArithmetic(Int v, int n) {                           \
    return p##_srai_epi32(v, n);                                                                   \
  }                                                                                                \
  [[gnu::always_inline]] static Int loadBytes(const uint8_t* in) {                                 \
    return p##_loadu_##si(reinterpret_cast<const Int*>(in));                                       \
  }                                                                                                \
  [[gnu::always_inline]] static void store(uint8_t* out, Int v) {                                  \
    p##_storeu_##si(reinterpret_cast<Int*>(out), v);                                               \
  }                                                                                                \
  [[gnu::always_inline]] static void stream(uint8_t* out, Int v) {                                 \
    p##_stream_##si(reinterpret_cast<Int*>(out), v);                                               \
  }                                                                                                \
  [[gnu::always_inline]] static Float loadFloats(const float* p) { return p##_loadu_ps(p); }       \
  [[gnu::always_inline]] static void storeFloats(float* p, Float v) { p##_storeu_ps(p, v); }       \
  [[gnu::always_inline]] static Int packSigned(Int a, Int b) { return p##_packs_epi32(a, b); }     \
  [[gnu::always_inline]] static Int packUnsigned(Int a, Int b) { return p##_packus_epi16(a, b); }

// 4 lanes: SSE2, which every x86-64 has. A mask is a register of all-ones
// lanes where the comparison held, zero elsewhere.
template <> struct Isa<4> {
  using Float = __m128;
  using Int = __m128i;
  using Mask = __m128;
  KELTO_ISA_COMMON(_mm, si128)
  [[gnu::always_inline]] static Mask less(Float a, Float b) { return _mm_cmplt_ps(a, b); }
  [[gnu::always_inline]] static Mask greater(Float a, Float b) { return _mm_cmpgt_ps(a, b); }
  [[gnu::always_inline]] static Mask greaterEqual(Float a, Float b) { return _mm_cmpge_ps(a, b); }
  [[gnu::always_inline]] static Mask less(Int a, Int b) {
    return _mm_castsi128_ps(_mm_cmplt_epi32(a, b));
  }
  [[gnu::always_inline]] static Float blend(Mask m, Float a, Float b) {
    return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b));
  }
  [[gnu::always_inline]] static Int blend(Mask m, Int a, Int b) {
    const __m128i mask = _mm_castps_si128(m);
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
  }
  [[gnu::always_inline]] static Int iota() { return _mm_setr_epi32(0, 1, 2, 3); }
  // Byte k of each pixel, in the low byte of its lane.
  [[gnu::always_inline]] static Int channel(Int pixels, int k) {
    return _mm_and_si128(_mm_srli_epi32(pixels, 8 * k), _mm_set1_epi32(0xFF));
  }
  // Bytes [r0..r3 g0..g3 b0..b3 a0..a3] to r0 g0 b0 a0 r1 ...: r paired with
  // g and b with a, then the pairs (SSE2 has no byte shuffle).
  [[gnu::always_inline]] static Int interleave(Int planes) {
    const __m128i pairsRg = _mm_unpacklo_epi8(planes, _mm_srli_si128(planes, 4));
    const __m128i upper = _mm_srli_si128(planes, 8);
    const __m128i pairsBa = _mm_unpacklo_epi8(upper, _mm_srli_si128(upper, 4));
    return _mm_unpacklo_epi16(pairsRg, pairsBa);
  }
};

// The byte shuffle that takes byte k of each of a 128-bit block's 4 pixels
// into the low byte of its lane, zero above (pshufb writes 0 for an index
// with the top bit set); and the one that interleaves a block's planes
// [r0..r3 g0..g3 b0..b3 a0..a3] to r0 g0 b0 a0 r1 ....
[[gnu::always_inline]] inline __m128i channelPick(int k) {
  const char z = -128;
  const char c = static_cast<char>(k);
  return _mm_setr_epi8(c, z, z, z, char(c + 4), z, z, z, char(c + 8), z, z, z, char(c + 12), z, z,
                       z);
}
[[gnu::always_inline]] inline __m128i planeOrder() {
  return _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
}

#if defined(__AVX2__)

// 8 lanes: AVX2. Masks as for SSE2.
template <> struct Isa<8> {
  using Float = __m256;
  using Int = __m256i;
  using Mask = __m256;
  KELTO_ISA_COMMON(_mm256, si256)
  // Ordered, non-signalling: false for NaN, as the scalar comparisons.
  [[gnu::always_inline]] static Mask less(Float a, Float b) {
    return _mm256_cmp_ps(a, b, _CMP_LT_OQ);
  }
  [[gnu::always_inline]] static Mask greater(Float a, Float b) {
    return _mm256_cmp_ps(a, b, _CMP_GT_OQ);
  }
  [[gnu::always_inline]] static Mask greaterEqual(Float a, Float b) {
    return _mm256_cmp_ps(a, b, _CMP_GE_OQ);
  }
  [[gnu::always_inline]] static Mask less(Int a, Int b) {
    return _mm256_castsi256_ps(_mm256_cmpgt_epi32(b, a));
  }
  [[gnu::always_inline]] static Float blend(Mask m, Float a, Float b) {
    return _mm256_blendv_ps(b, a, m);
  }
  [[gnu::always_inline]] static Int blend(Mask m, Int a, Int b) {
    return _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(b), _mm256_castsi256_ps(a), m));
  }
  [[gnu::always_inline]] static Int iota() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }
  [[gnu::always_inline]] static Int channel(Int pixels, int k) {
    return _mm256_shuffle_epi8(pixels, _mm256_broadcastsi128_si256(channelPick(k)));
  }
  // Each 128-bit half holds 4 pixels throughout the packs, so one byte
  // shuffle per half interleaves them.
  [[gnu::always_inline]] static Int interleave(Int planes) {
    return _mm256_shuffle_epi8(planes, _mm256_broadcastsi128_si256(planeOrder()));
  }
  // The map window (frame_lanes.h's WindowSampler).
  [[gnu::always_inline]] static Float broadcast(const float* p) { return _mm256_broadcast_ss(p); }
  [[gnu::always_inline]] static Float permute(Float table, Int index) {
    return _mm256_permutevar8x32_ps(table, index);
  }
  [[gnu::always_inline]] static Float gather(const float* base, Int index) {
    return _mm256_i32gather_ps(base, index, 4);
  }
  // Every lane in [0, 8).
  [[gnu::always_inline]] static bool inWindow(Int index) {
    return _mm256_testz_si256(index, _mm256_set1_epi32(~7)) != 0;
  }
  [[gnu::always_inline]] static bool allEqual(Int a, int32_t value) {
    return _mm256_movemask_epi8(_mm256_cmpeq_epi32(a, _mm256_set1_epi32(value))) == -1;
  }
  [[gnu::always_inline]] static int32_t first(Int a) {
    return _mm_cvtsi128_si32(_mm256_castsi256_si128(a));
  }
  // Lane 0 in every lane.
  [[gnu::always_inline]] static Int broadcastFirst(Int a) {
    return _mm256_broadcastd_epi32(_mm256_castsi256_si128(a));
  }
};

#endif

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__)

// 16 lanes: AVX-512 F and BW. A mask is a mask register, a bit per lane.
template <> struct Isa<16> {
  using Float = __m512;
  using Int = __m512i;
  using Mask = __mmask16;
  KELTO_ISA_COMMON(_mm512, si512)
  [[gnu::always_inline]] static Mask less(Float a, Float b) {
    return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ);
  }
  [[gnu::always_inline]] static Mask greater(Float a, Float b) {
    return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ);
  }
  [[gnu::always_inline]] static Mask greaterEqual(Float a, Float b) {
    return _mm512_cmp_ps_mask(a, b, _CMP_GE_OQ);
  }
  [[gnu::always_inline]] static Mask less(Int a, Int b) { return _mm512_cmplt_epi32_mask(a, b); }
  [[gnu::always_inline]] static Float blend(Mask m, Float a, Float b) {
    return _mm512_mask_blend_ps(m, b, a);
  }
  [[gnu::always_inline]] static Int blend(Mask m, Int a, Int b) {
    return _mm512_mask_blend_epi32(m, b, a);
  }
  [[gnu::always_inline]] static Int iota() {
    return _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  }
  [[gnu::always_inline]] static Int channel(Int pixels, int k) {
    return _mm512_shuffle_epi8(pixels, _mm512_broadcast_i32x4(channelPick(k)));
  }
  // As for AVX2: each 128-bit block holds 4 pixels throughout the packs.
  [[gnu::always_inline]] static Int interleave(Int planes) {
    return _mm512_shuffle_epi8(planes, _mm512_broadcast_i32x4(planeOrder()));
  }
  [[gnu::always_inline]] static Float broadcast(const float* p) { return _mm512_set1_ps(*p); }
  [[gnu::always_inline]] static Float permute(Float table, Int index) {
    return _mm512_permutexvar_ps(index, table);
  }
  [[gnu::always_inline]] static Float gather(const float* base, Int index) {
    return _mm512_i32gather_ps(index, base, 4);
  }
  [[gnu::always_inline]] static bool inWindow(Int index) {
    return _mm512_test_epi32_mask(index, _mm512_set1_epi32(~15)) == 0;
  }
  [[gnu::always_inline]] static bool allEqual(Int a, int32_t value) {
    return _mm512_cmpneq_epi32_mask(a, _mm512_set1_epi32(value)) == 0;
  }
  [[gnu::always_inline]] static int32_t first(Int a) {
    return _mm_cvtsi128_si32(_mm512_castsi512_si128(a));
  }
  [[gnu::always_inline]] static Int broadcastFirst(Int a) {
    return _mm512_broadcastd_epi32(_mm512_castsi512_si128(a));
  }
};

#endif

#undef KELTO_ISA_COMMON

// --- The lane types, one template over the width -----------------------------

template <int W> struct Mask { typename Isa<W>::Mask v; };

template <int W> struct Ints {
  using N = Isa<W>;
  typename N::Int v;
  Ints() = default;
  explicit Ints(typename N::Int lanes) : v(lanes) {}
  explicit Ints(int32_t value) : v(N::set1(value)) {}
  // Two's complement wrap-around, as 32-bit hardware arithmetic.
  [[gnu::always_inline]] friend Ints operator+(Ints a, Ints b) { return Ints(N::add(a.v, b.v)); }
  [[gnu::always_inline]] friend Ints operator-(Ints a, Ints b) { return Ints(N::sub(a.v, b.v)); }
  [[gnu::always_inline]] friend Ints operator&(Ints a, Ints b) { return Ints(N::bitAnd(a.v, b.v)); }
  [[gnu::always_inline]] friend Ints operator|(Ints a, Ints b) { return Ints(N::bitOr(a.v, b.v)); }
  [[gnu::always_inline]] friend Mask<W> operator<(Ints a, Ints b) { return {N::less(a.v, b.v)}; }
};

template <int W> struct Floats {
  using N = Isa<W>;
  typename N::Float v;
  Floats() = default;
  explicit Floats(typename N::Float lanes) : v(lanes) {}
  // Every lane holds value's exact bit pattern (a NaN keeps its payload).
  explicit Floats(float value) : v(N::set1(value)) {}
  [[gnu::always_inline]] friend Floats operator+(Floats a, Floats b) {
    return Floats(N::add(a.v, b.v));
  }
  [[gnu::always_inline]] friend Floats operator-(Floats a, Floats b) {
    return Floats(N::sub(a.v, b.v));
  }
  [[gnu::always_inline]] friend Floats operator*(Floats a, Floats b) {
    return Floats(N::mul(a.v, b.v));
  }
  [[gnu::always_inline]] friend Floats operator/(Floats a, Floats b) {
    return Floats(N::div(a.v, b.v));
  }
  [[gnu::always_inline]] friend Mask<W> operator<(Floats a, Floats b) {
    return {N::less(a.v, b.v)};
  }
  [[gnu::always_inline]] friend Mask<W> operator>(Floats a, Floats b) {
    return {N::greater(a.v, b.v)};
  }
  [[gnu::always_inline]] friend Mask<W> operator>=(Floats a, Floats b) {
    return {N::greaterEqual(a.v, b.v)};
  }
};

using Floats4 = Floats<4>;
using Ints4 = Ints<4>;
using Mask4 = Mask<4>;
#if defined(__AVX2__)
using Floats8 = Floats<8>;
using Ints8 = Ints<8>;
using Mask8 = Mask<8>;
#endif
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__)
using Floats16 = Floats<16>;
using Ints16 = Ints<16>;
using Mask16 = Mask<16>;
#endif

template <int W>
[[gnu::always_inline]] inline Floats<W> select(Mask<W> m, Floats<W> a, Floats<W> b) {
  return Floats<W>(Isa<W>::blend(m.v, a.v, b.v));
}
template <int W> [[gnu::always_inline]] inline Ints<W> select(Mask<W> m, Ints<W> a, Ints<W> b) {
  return Ints<W>(Isa<W>::blend(m.v, a.v, b.v));
}
// min and max: the second operand when either is NaN.
template <int W> [[gnu::always_inline]] inline Floats<W> pickLess(Floats<W> a, Floats<W> b) {
  return Floats<W>(Isa<W>::min(a.v, b.v));
}
template <int W> [[gnu::always_inline]] inline Floats<W> pickGreater(Floats<W> a, Floats<W> b) {
  return Floats<W>(Isa<W>::max(a.v, b.v));
}

template <int W> [[gnu::always_inline]] inline Ints<W> bitsOf(Floats<W> v) {
  return Ints<W>(Isa<W>::bits(v.v));
}
template <int W> [[gnu::always_inline]] inline Floats<W> floatFromBits(Ints<W> bits) {
  return Floats<W>(Isa<W>::fromBits(bits.v));
}
template <int W> [[gnu::always_inline]] inline Ints<W> truncToInt(Floats<W> v) {
  return Ints<W>(Isa<W>::trunc(v.v));
}
template <int W> [[gnu::always_inline]] inline Floats<W> toFloat(Ints<W> v) {
  return Floats<W>(Isa<W>::convert(v.v));
}
template <int W> [[gnu::always_inline]] inline Ints<W> shiftLeft(Ints<W> v, int n) {
  return Ints<W>(Isa<W>::shiftLeft(v.v, n));
}
template <int W> [[gnu::always_inline]] inline Ints<W> shiftRightLogical(Ints<W> v, int n) {
  return Ints<W>(Isa<W>::shiftRight(v.v, n));
}
template <int W> [[gnu::always_inline]] inline Ints<W> shiftRightArithmetic(Ints<W> v, int n) {
  return Ints<W>(Isa<W>::shiftRightArithmetic(v.v, n));
}
// Map columns in lanes: the signed conversions, which the frame uses only
// where every column and product is below 2^31.
template <int W> [[gnu::always_inline]] inline Ints<W> truncToIndex(Floats<W> v) {
  return truncToInt(v);
}
template <int W> [[gnu::always_inline]] inline Floats<W> indexToFloat(Ints<W> v) {
  return toFloat(v);
}

// Per lane type F: Lanes<F>::columns(first) has first + i in lane i, and
// Lanes<F>::load(in) gives a group of PixelRGBA8's red, green and blue bytes
// as floats.
template <class F> struct Lanes;

template <int W> struct Lanes<Floats<W>> {
  using N = Isa<W>;
  [[gnu::always_inline]] static Ints<W> columns(int32_t first) {
    return Ints<W>(N::add(N::set1(first), N::iota()));
  }
  [[gnu::always_inline]] static Rgb<Floats<W>> load(const uint8_t* in) {
    const typename N::Int pixels = N::loadBytes(in);
    return {toFloat(Ints<W>(N::channel(pixels, 0))), toFloat(Ints<W>(N::channel(pixels, 1))),
            toFloat(Ints<W>(N::channel(pixels, 2)))};
  }
};

// The byte a new channel c packs to, before saturation: trunc(min(255,
// 0.5 + c * 255)). With the saturation of the integer packs after it (a
// negative lane, or the 0x80000000 of NaN, becomes 0), this is
// packChannel(clampUnit(c)) for every c:
//   c NaN: v is NaN, min keeps it (second operand), the lane packs to 0;
//   c < 0 (or -0): v <= 0.5, truncation gives 0 or a negative, packs to 0;
//   0 <= c <= 1: v is exactly the clamped channel's v, and min is the
//     pack's own cap at 255 (the lower bound cannot apply, v >= 0.5);
//   c > 1: c * 255 rounds to 255 or more, v > 255, min gives 255.
template <int W> [[gnu::always_inline]] inline typename Isa<W>::Int unsaturatedByte(Floats<W> c) {
  const Floats<W> v = packValue(c);
  return Isa<W>::trunc(Isa<W>::min(Isa<W>::set1(255.0f), v.v));
}

// Stores output pixels past the caches when the address allows it (a
// non-temporal store needs a whole aligned register): the output is not read
// again by the kernel, and a plain store would first read each line it fills,
// a third of the memory traffic of a large image. The span walk fences these
// stores before it returns (kernels.cpp), so the host sees every byte.
template <int W>
[[gnu::always_inline]] inline void storePixels(uint8_t* out, typename Isa<W>::Int pixels) {
  if ((reinterpret_cast<uintptr_t>(out) & (4 * W - 1)) == 0) {
    Isa<W>::stream(out, pixels);
  } else {
    Isa<W>::store(out, pixels);
  }
}

// W output pixels from their new channels (not yet clamped): clamp and pack
// as above, alpha 255. 16-bit lanes [r0 r1 r2 r3 g0 g1 g2 g3] and [b0 b1 b2 b3
// 255 x4] per 128-bit block, then bytes [r0..r3 g0..g3 b0..b3 a0..a3],
// saturated, then interleaved.
template <int W>
[[gnu::always_inline]] inline void storeChannels(uint8_t* out, const Rgb<Floats<W>>& c) {
  using N = Isa<W>;
  const typename N::Int rg = N::packSigned(unsaturatedByte(c.r), unsaturatedByte(c.g));
  const typename N::Int ba = N::packSigned(unsaturatedByte(c.b), N::set1(int32_t{255}));
  storePixels<W>(out, N::interleave(N::packUnsigned(rg, ba)));
}

// --- Twice as many lanes (tone::Twice, lanes.h) ----------------------------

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

} // namespace sse2, avx2 or avx512
} // namespace tone::vec

#endif
