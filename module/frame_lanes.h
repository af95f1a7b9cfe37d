// The entry frame's lane walk for the native vector paths: the scalar walk
// of frame.h on a group of pixels at once (4 for SSE2, 8 for AVX2, 16 for
// AVX-512), with the same stages and the same rules.
#ifndef KELTO_MODULE_FRAME_LANES_H
#define KELTO_MODULE_FRAME_LANES_H

#include <cstdint>

#include "module/frame.h"
#include "tone/lanes_vector.h"
#include "tone/pipeline.h"

namespace frame {

// The parameters of a span in lanes.
template <class F> struct RowLanes {
  F strength;
  F saturation;
  F xMult;
};

// One group of pixels from column x. Sample(mx, upper, lower) gives the two
// map values for the lanes' map columns mx (computed by the scalar's rule);
// the caller guarantees every column and product here is below 2^31. The
// group's input is loaded whole before its output is stored, so out may be
// in.
template <class Variant, class F, class Sample>
[[gnu::always_inline]] inline void expandGroup(const RowLanes<F>& row, const uint8_t* in,
                                               uint8_t* out, uint32_t x, Sample& sample) {
  using I = tone::IntLanes<F>;
  const tone::Rgb<F> bytes = tone::vec::Lanes<F>::load(in);
  const I mx = tone::mapIndex(
      tone::mapProduct(tone::vec::Lanes<F>::columns(static_cast<int32_t>(x)), row.xMult));
  F upper, lower;
  sample(mx, upper, lower);
  tone::vec::storeChannels(
      out, tone::toneMap(Variant{}, bytes, upper, lower, row.strength, row.saturation));
}

// `groups` groups of pixels from column x (a lane type as wide as
// tone::Twice<...> makes its groups several registers wide).
template <class Variant, class F, class Sample>
[[gnu::always_inline]] inline void expandPixelsLanes(const Row& row, const uint8_t* in,
                                                     uint8_t* out, uint32_t x, uint32_t groups,
                                                     Sample& sample) {
  constexpr uint32_t kLanes = sizeof(F) / sizeof(float);
  const RowLanes<F> lanes{F(row.strength), F(row.saturation), F(row.xMult)};
  for (uint32_t i = 0; i < groups; ++i, x += kLanes, in += 4 * kLanes, out += 4 * kLanes) {
    expandGroup<Variant>(lanes, in, out, x, sample);
  }
}

// The two maps' elements for W lanes of map columns, from one map row each
// (AVX2 and AVX-512: Isa<W> has the window's instructions).
//
// Columns never fall as x rises (the multiplier is 0 or more, or every
// column is 0), so the lanes cover [first, mx[W - 1]]. With a multiplier of at
// most 1 that fits in W elements: one W-element load from a base at or below
// first and one in-register permute per map give the lanes' values. The load
// must stay inside the row, so the base is at most the span's last column
// minus W - 1 (that column lies inside the map by the caller's contract) and
// the base is first otherwise; lanes whose columns lie outside
// [base, base + W - 1] (a multiplier above 1, or a map row under W columns)
// take the exact but slower fallback: a broadcast when all lanes share a
// column, a gather otherwise.
template <int W> struct WindowSampler {
  using N = tone::vec::Isa<W>;
  using I = tone::vec::Ints<W>;
  using F = tone::vec::Floats<W>;

  WindowSampler(const Row& row, uint32_t lastColumn)
      : upper(reinterpret_cast<const float*>(row.upper)),
        lower(reinterpret_cast<const float*>(row.lower)),
        lastBase(static_cast<int32_t>(lastColumn) >= W - 1
                     ? static_cast<int32_t>(lastColumn) - (W - 1)
                     : INT32_MIN / 2) {}

  const float* upper;
  const float* lower;
  int32_t lastBase; // the span's last column - (W - 1); far below 0 when that is < 0

  [[gnu::always_inline]] void operator()(I mx, F& o, F& u) const {
    const int32_t first = N::first(mx.v);
    const int32_t base = first < lastBase ? first : lastBase;
    const typename N::Int index = N::sub(mx.v, N::set1(base));
    if (__builtin_expect(N::inWindow(index), 1)) {
      o = F(N::permute(N::load(upper + base), index));
      u = F(N::permute(N::load(lower + base), index));
      return;
    }
    fallback(mx, first, o, u);
  }

  template <class IL, class FL>
  [[gnu::always_inline]] void operator()(const tone::Twice<IL>& mx, tone::Twice<FL>& o,
                                         tone::Twice<FL>& u) const {
    (*this)(mx.lo, o.lo, u.lo);
    (*this)(mx.hi, o.hi, u.hi);
  }

  [[gnu::always_inline]] void fallback(I mx, int32_t first, F& o, F& u) const {
    if (N::allEqual(mx.v, first)) {
      o = F(N::broadcast(upper + first));
      u = F(N::broadcast(lower + first));
    } else {
      o = F(N::gather(upper, mx.v));
      u = F(N::gather(lower, mx.v));
    }
  }
};

// The windowed lane walk: steps of Step (several groups of W lanes side by
// side), then single groups of W for what is left. Returns how many of the
// `count` pixels from column x it did (count rounded down to a multiple of
// W). lastColumn is the map column of the span's last pixel, the largest the
// span samples. The walk makes no calls: every stage is inlined.
template <class Variant, int W, class Step>
[[gnu::always_inline]] inline uint32_t expandWindowed(const Row& row, const uint8_t* in,
                                                      uint8_t* out, uint32_t x, uint32_t count,
                                                      uint32_t lastColumn) {
  constexpr uint32_t kStep = sizeof(Step) / sizeof(float);
  const WindowSampler<W> sampler(row, lastColumn);
  const uint32_t steps = count / kStep;
  expandPixelsLanes<Variant, Step>(row, in, out, x, steps, sampler);
  const uint32_t done = kStep * steps;
  const uint32_t single = (count - done) / W;
  expandPixelsLanes<Variant, tone::vec::Floats<W>>(row, in + 4 * done, out + 4 * done, x + done,
                                                   single, sampler);
  return done + W * single;
}

} // namespace frame

#endif
