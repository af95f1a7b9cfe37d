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

// The map columns of the lanes of a group from column x, by the scalar's
// rule; the caller guarantees every column and product here is below 2^31.
template <class F> [[gnu::always_inline]] inline auto mapColumns(uint32_t x, F mult) {
  return tone::mapIndex(
      tone::mapProduct(tone::vec::Lanes<F>::columns(static_cast<int32_t>(x)), mult));
}

// One group of pixels from column x. sample(Variant{}, x, mult) gives the
// levels (tone::Levels) for the lanes' map columns (Sample::columns(x, mult),
// computed by the scalar's rule). The group's input is loaded whole before
// its output is stored, so out may be in.
template <class Variant, class F, class Sample>
[[gnu::always_inline]] inline void expandGroup(const RowLanes<F>& row, const uint8_t* in,
                                               uint8_t* out, uint32_t x, const Sample& sample) {
  const tone::Rgb<F> bytes = tone::vec::Lanes<F>::load(in);
  const tone::Levels<F> levels = sample(Variant{}, x, Sample::columns(x, row.xMult));
  tone::vec::storeChannels(
      out, tone::toneMap(Variant{}, tone::unitChannels(bytes), levels, row.saturation));
}

// `groups` groups of pixels from column x (a lane type as wide as
// tone::Twice<...> makes its groups several registers wide).
template <class Variant, class F, class Sample>
[[gnu::always_inline]] inline void expandPixelsLanes(const Row& row, const uint8_t* in,
                                                     uint8_t* out, uint32_t x, uint32_t groups,
                                                     const Sample& sample) {
  constexpr uint32_t kLanes = sizeof(F) / sizeof(float);
  const RowLanes<F> lanes{F(row.strength), F(row.saturation), F(row.xMult)};
  for (uint32_t i = 0; i < groups; ++i, x += kLanes, in += 4 * kLanes, out += 4 * kLanes) {
    expandGroup<Variant>(lanes, in, out, x, sample);
  }
}

// Levels from the two maps' elements of a group's columns: Raw(mx, upper,
// lower) gives those elements, and the levels are computed for each pixel.
template <class Raw> struct LevelsOfMaps {
  Raw raw;
  float strength;
  template <class F> [[gnu::always_inline]] static auto columns(uint32_t x, F mult) {
    return mapColumns(x, mult);
  }
  template <class Variant, class I>
  [[gnu::always_inline]] auto operator()(Variant variant, uint32_t, const I& mx) const {
    using F = decltype(toFloat(mx)); // the float lanes of I, found by argument
    F upper, lower;
    raw(mx, upper, lower);
    return tone::mapLevels(variant, upper, lower, F(strength));
  }
};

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
      o = F(N::permute(N::loadFloats(upper + base), index));
      u = F(N::permute(N::loadFloats(lower + base), index));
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

template <int W> struct FloatLanes<tone::vec::Floats<W>> {
  static constexpr uint32_t kLanes = W;
  [[gnu::always_inline]] static tone::vec::Floats<W> load(const float* p) {
    return tone::vec::Floats<W>(tone::vec::Isa<W>::loadFloats(p));
  }
  [[gnu::always_inline]] static void store(float* p, tone::vec::Floats<W> v) {
    tone::vec::Isa<W>::storeFloats(p, v.v);
  }
};

// Levels for W lanes from a level run that holds every column they sample.
// The group's first column is its first lane's (one move to a general
// register for the window's address; recomputing it there by the scalar rule
// takes several times the instructions), and a W-entry window of each of the
// run's arrays from there, permuted by the lanes' offsets from that lane,
// gives the lanes' levels; lanes past the window's end (a multiplier close to
// 1 at far columns) take a gather from the run.
//
// Near columns (kNear: every column of the piece below 2^24, where the
// conversions to float are exact) never leave the window, and there the test
// is left out: a run's multiplier m is at most 0.75, so the products of
// columns x and x + W - 1 lie at most (W - 1) m apart plus their rounding
// errors (each at most 2^-24 of a product below 0.75 * 2^24), under
// 11.25 + 1.5 for W = 16, and their truncations differ by at most 13.
inline constexpr uint32_t kNearColumns = uint32_t{1} << 24;
template <int W, bool kNear> struct LevelsOfRun {
  using N = tone::vec::Isa<W>;
  using I = tone::vec::Ints<W>;
  using F = tone::vec::Floats<W>;

  const LevelRun& run;

  // The walk gives this sampler a multiplier of 0 or more (never NaN), so
  // every product of a column and it is 0 or more and the floor at 0 of the
  // scalar rule never applies: the products' truncations are the columns.
  template <class FL> [[gnu::always_inline]] static auto columns(uint32_t x, FL mult) {
    return truncToIndex(
        tone::mapProduct(tone::vec::Lanes<FL>::columns(static_cast<int32_t>(x)), mult));
  }

  template <class Variant>
  [[gnu::always_inline]] tone::Levels<F> operator()(Variant, uint32_t, I mx) const {
    const uint32_t base = static_cast<uint32_t>(N::first(mx.v)) - run.first;
    const typename N::Int index = N::sub(mx.v, N::broadcastFirst(mx.v));
    if (kNear || __builtin_expect(N::inWindow(index), 1)) {
      return {F(N::permute(N::loadFloats(run.lo() + base), index)),
              F(N::permute(N::loadFloats(run.divisor() + base), index)),
              F(N::permute(N::loadFloats(run.rangeTerm() + base), index))};
    }
    const typename N::Int entry = N::sub(mx.v, N::set1(static_cast<int32_t>(run.first)));
    return {F(N::gather(run.lo(), entry)), F(N::gather(run.divisor(), entry)),
            F(N::gather(run.rangeTerm(), entry))};
  }

  template <class Variant, class IL>
  [[gnu::always_inline]] auto operator()(Variant variant, uint32_t x,
                                         const tone::Twice<IL>& mx) const {
    constexpr uint32_t kHalf = sizeof(IL) / sizeof(int32_t);
    const auto lo = (*this)(variant, x, mx.lo);
    const auto hi = (*this)(variant, x + kHalf, mx.hi);
    using FL = decltype(lo.lo);
    return tone::Levels<tone::Twice<FL>>{
        {lo.lo, hi.lo}, {lo.divisor, hi.divisor}, {lo.rangeTerm, hi.rangeTerm}};
  }
};

// `count` pixels from column x (a multiple of W): steps of Step (several
// groups of W lanes side by side), then single groups of W.
template <class Variant, int W, class Step, class Sample>
[[gnu::always_inline]] inline void walkGroups(const Row& row, const uint8_t* in, uint8_t* out,
                                              uint32_t x, uint32_t count, const Sample& sample) {
  constexpr uint32_t kStep = sizeof(Step) / sizeof(float);
  const uint32_t steps = count / kStep;
  expandPixelsLanes<Variant, Step>(row, in, out, x, steps, sample);
  const uint32_t done = kStep * steps;
  expandPixelsLanes<Variant, tone::vec::Floats<W>>(row, in + 4 * done, out + 4 * done, x + done,
                                                   (count - done) / W, sample);
}

// The windowed lane walk. Returns how many of the `count` pixels from column
// x it did (count rounded down to a multiple of W). lastColumn is the map
// column of the span's last pixel, the largest the span samples. Where
// neighbouring pixels share elements (levelRunPixels), the span goes in
// pieces whose levels are computed once per element into a level run;
// otherwise (and for a piece whose columns a run cannot hold) each group's
// levels come from its map window. The walk makes no calls: every stage is
// inlined.
template <class Variant, int W, class Step>
[[gnu::always_inline]] inline uint32_t expandWindowed(const Row& row, const uint8_t* in,
                                                      uint8_t* out, uint32_t x, uint32_t count,
                                                      uint32_t lastColumn) {
  using F = tone::vec::Floats<W>;
  constexpr uint32_t kStep = sizeof(Step) / sizeof(float);
  const uint32_t lanes = count / W * W;
  const uint32_t piece = levelRunPixels(row.xMult) / kStep * kStep;
  if (piece == 0) {
    const LevelsOfMaps<WindowSampler<W>> sampler{WindowSampler<W>(row, lastColumn), row.strength};
    walkGroups<Variant, W, Step>(row, in, out, x, lanes, sampler);
    return lanes;
  }
  static_assert(W <= 16, "a run's window holds the lanes of near columns");
  LevelRun run;
  const LevelsOfRun<W, true> fromRunNear{run};
  const LevelsOfRun<W, false> fromRun{run};
  // A multiplier of 0 or less, or NaN, puts every pixel on column 0, as 0
  // itself does: the run's lanes take 0 then (LevelsOfRun::columns).
  Row runRow = row;
  if (!(row.xMult > 0.0f)) {
    runRow.xMult = 0.0f;
  }
  for (uint32_t done = 0; done < lanes;) {
    const uint32_t n = lanes - done < piece ? lanes - done : piece;
    const uint32_t at = x + done;
    if (!coverPixels<Variant, F>(run, row, at, n)) {
      const LevelsOfMaps<WindowSampler<W>> sampler{
          WindowSampler<W>(row, mapColumn(row, at + n - 1)), row.strength};
      walkGroups<Variant, W, Step>(row, in + 4 * done, out + 4 * done, at, n, sampler);
    } else if (at < kNearColumns && n <= kNearColumns - at) {
      walkGroups<Variant, W, Step>(runRow, in + 4 * done, out + 4 * done, at, n, fromRunNear);
    } else {
      walkGroups<Variant, W, Step>(runRow, in + 4 * done, out + 4 * done, at, n, fromRun);
    }
    done += n;
  }
  return lanes;
}

} // namespace frame

#endif
