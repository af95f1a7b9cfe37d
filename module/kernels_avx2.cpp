// The AVX2 path: 8 pixels per group. Built with -mavx2 and without FMA; only
// the lane walks live here, so that nothing the baseline code calls is built
// with AVX instructions (the span logic and the scalar walk are in
// kernels.cpp, and the lane types of this file sit in their own namespace).
#include <immintrin.h>

#include "module/frame_lanes.h"
#include "module/kernels.h"

namespace kernels {
namespace {

using F8 = tone::vec::Floats8;
using I8 = tone::vec::Ints8;
// Four groups of 8 per step: a group's chain of dependent operations is
// long (two divisions deep, more with the fast power), and four of them side
// by side keep the core busy. Measured on a Zen 3 core: one group per step
// gives about 0.7 of the speed of four, two groups about 0.85, eight no more
// than four.
using F32 = tone::vec::Twice<tone::vec::Twice<F8>>;

// The two maps' elements for 8 lanes of map columns, from one map row each.
//
// Columns never fall as x rises (the multiplier is 0 or more, or every
// column is 0), so the lanes cover [first, mx[7]]. With a multiplier of at
// most 1 that fits in 8 elements: one 8-element load from a base at or below
// first and one in-register permute per map give the lanes' values. The load
// must stay inside the row, so the base is at most the span's last column
// minus 7 (that column lies inside the map by the caller's contract) and the
// base is first otherwise; lanes whose columns lie outside [base, base + 7]
// (a multiplier above 1, or a map row under 8 columns) take the exact but
// slower fallback: a broadcast when all lanes share a column, a gather
// otherwise.
struct WindowSampler {
  const float* upper;
  const float* lower;
  int32_t lastBase; // the span's last column - 7; far below 0 when that is < 0

  [[gnu::always_inline]] void operator()(I8 mx, F8& o, F8& u) const {
    const int32_t first = _mm_cvtsi128_si32(_mm256_castsi256_si128(mx.v));
    const int32_t base = first < lastBase ? first : lastBase;
    const __m256i index = _mm256_sub_epi32(mx.v, _mm256_set1_epi32(base));
    if (__builtin_expect(_mm256_testz_si256(index, _mm256_set1_epi32(~7)), 1)) {
      o = F8(_mm256_permutevar8x32_ps(_mm256_loadu_ps(upper + base), index));
      u = F8(_mm256_permutevar8x32_ps(_mm256_loadu_ps(lower + base), index));
      return;
    }
    fallback(mx, first, o, u);
  }

  template <class I, class F>
  [[gnu::always_inline]] void operator()(const tone::vec::Twice<I>& mx, tone::vec::Twice<F>& o,
                                         tone::vec::Twice<F>& u) const {
    (*this)(mx.lo, o.lo, u.lo);
    (*this)(mx.hi, o.hi, u.hi);
  }

  [[gnu::always_inline]] void fallback(I8 mx, int32_t first, F8& o, F8& u) const {
    const __m256i same = _mm256_cmpeq_epi32(mx.v, _mm256_set1_epi32(first));
    if (_mm256_movemask_epi8(same) == -1) {
      o = F8(_mm256_broadcast_ss(upper + first));
      u = F8(_mm256_broadcast_ss(lower + first));
    } else {
      o = F8(_mm256_i32gather_ps(upper, mx.v, 4));
      u = F8(_mm256_i32gather_ps(lower, mx.v, 4));
    }
  }
};

// Groups of 32 lanes, then single groups of 8 for what is left. The walk
// makes no calls: every stage is inlined.
template <class Variant>
uint32_t expandLanes(const frame::Row& row, const uint8_t* in, uint8_t* out, uint32_t x,
                     uint32_t count, uint32_t lastColumn) {
  const int32_t last = static_cast<int32_t>(lastColumn);
  const WindowSampler sampler{reinterpret_cast<const float*>(row.upper),
                              reinterpret_cast<const float*>(row.lower),
                              last >= 7 ? last - 7 : INT32_MIN / 2};
  const uint32_t steps = count / 32;
  frame::expandPixelsLanes<Variant, F32>(row, in, out, x, steps, sampler);
  const uint32_t done = 32 * steps;
  const uint32_t single = (count - done) / 8;
  frame::expandPixelsLanes<Variant, F8>(row, in + 4 * done, out + 4 * done, x + done, single,
                                        sampler);
  return done + 8 * single;
}

} // namespace

uint32_t expandAvx2(tone::Kelto01, const frame::Row& row, const uint8_t* in, uint8_t* out,
                    uint32_t x, uint32_t count, uint32_t lastColumn) {
  return expandLanes<tone::Kelto01>(row, in, out, x, count, lastColumn);
}
uint32_t expandAvx2(tone::Kelto23, const frame::Row& row, const uint8_t* in, uint8_t* out,
                    uint32_t x, uint32_t count, uint32_t lastColumn) {
  return expandLanes<tone::Kelto23>(row, in, out, x, count, lastColumn);
}
uint32_t expandAvx2(tone::Kelto45, const frame::Row& row, const uint8_t* in, uint8_t* out,
                    uint32_t x, uint32_t count, uint32_t lastColumn) {
  return expandLanes<tone::Kelto45>(row, in, out, x, count, lastColumn);
}

} // namespace kernels
