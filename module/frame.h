// The entry frame shared by the three kernels: walk one span of one row,
// sample both maps at the pixel's scaled position, run the variant's
// pipeline and store the pixel. The scalar walk here is the reference every
// build has; frame_lanes.h runs the same stages on N pixels at once.
#ifndef KELTO_MODULE_FRAME_H
#define KELTO_MODULE_FRAME_H

#include <cstdint>

#include "module/exports.h"
#include "tone/pipeline.h"

namespace frame {

// What a span reads from the globals, taken once per call.
struct Settings {
  const kx_allocation_record* upper;
  const kx_allocation_record* lower;
  float strength;
  float saturation;
  float xMult;
  float yMult;
};

inline Settings currentSettings() {
  return {ownUpperMap, ownLowerMap, ownStrength, ownSaturation, ownXMult, ownYMult};
}

// The start of map row my: base + my * stride.
inline const uint8_t* mapRow(const kx_allocation_record* map, uint32_t my) {
  return static_cast<const uint8_t*>(map->base) + my * map->stride;
}

// Element mx of a map row.
inline float mapElement(const uint8_t* row, uint32_t mx) {
  return *reinterpret_cast<const float*>(row + 4 * static_cast<uintptr_t>(mx));
}

// One span's row of both maps and the parameters its pixels use.
struct Row {
  const uint8_t* upper;
  const uint8_t* lower;
  float strength;
  float saturation;
  float xMult;
};

inline Row rowOf(const Settings& s, uint32_t y) {
  const uint32_t my = tone::mapIndex(tone::mapProduct(y, s.yMult));
  return {mapRow(s.upper, my), mapRow(s.lower, my), s.strength, s.saturation, s.xMult};
}

// Stores one output pixel from its new channels (alpha 255).
[[gnu::always_inline]] inline void storePixel(uint8_t* out, float r, float g, float b) {
  out[3] = 255;
  out[2] = static_cast<uint8_t>(tone::outputByte(b));
  out[1] = static_cast<uint8_t>(tone::outputByte(g));
  out[0] = static_cast<uint8_t>(tone::outputByte(r));
}

// The map column of image column x.
[[gnu::always_inline]] inline uint32_t mapColumn(const Row& row, uint32_t x) {
  return tone::mapIndex(tone::mapProduct(x, row.xMult));
}

// --- Levels once per map element ----------------------------------------

// The levels (tone::Levels) of a run of one map row's elements from column
// `first`, computed once per element for the pixels of a piece of a span:
// with a multiplier below 1 neighbouring pixels sample the same element, and
// its levels depend on it alone.
struct LevelRun {
  // Floats per array. The three arrays lie kStride apart, so a pixel reaches
  // all three from one address (on ARM by immediate offsets, which stop
  // below 1024 bytes); a window of 16 lanes may read 16 entries past the
  // last one filled, never past its array.
  static constexpr uint32_t kStride = 120;
  static constexpr uint32_t kCapacity = kStride - 16;
  alignas(64) float values[3 * kStride];
  uint32_t first;

  float* lo() { return values; }
  float* divisor() { return values + kStride; }
  float* rangeTerm() { return values + 2 * kStride; }
  const float* lo() const { return values; }
  const float* divisor() const { return values + kStride; }
  const float* rangeTerm() const { return values + 2 * kStride; }
};

// How many pixels a piece of a span with level runs takes at most (their
// columns then fit in one run), or 0 when its pixels share too few elements
// for a run to pay (a multiplier above 0.75). A multiplier of 0 or less, or
// NaN, puts every pixel on column 0.
inline constexpr uint32_t kMaxPiecePixels = 4096;
inline uint32_t levelRunPixels(float mult) {
  if (mult > 0.75f) {
    return 0;
  }
  if (!(mult > 0.0f)) {
    return kMaxPiecePixels;
  }
  const float n = static_cast<float>(LevelRun::kCapacity - 1) / mult;
  return n >= static_cast<float>(kMaxPiecePixels) ? kMaxPiecePixels : static_cast<uint32_t>(n);
}

// Loads and stores of F's lanes of floats (frame_lanes.h adds the vector
// lane types).
template <class F> struct FloatLanes;
template <> struct FloatLanes<float> {
  static constexpr uint32_t kLanes = 1;
  [[gnu::always_inline]] static float load(const float* p) { return *p; }
  [[gnu::always_inline]] static void store(float* p, float v) { *p = v; }
};

// The levels of `count` elements from column first into run: F's lanes at a
// time, then one at a time.
template <class Variant, class F>
[[gnu::always_inline]] inline void fillLevels(LevelRun& run, const Row& row, uint32_t first,
                                              uint32_t count) {
  run.first = first;
  const float* upper = reinterpret_cast<const float*>(row.upper) + first;
  const float* lower = reinterpret_cast<const float*>(row.lower) + first;
  uint32_t i = 0;
  for (; i + FloatLanes<F>::kLanes <= count; i += FloatLanes<F>::kLanes) {
    const tone::Levels<F> l = tone::mapLevels(Variant{}, FloatLanes<F>::load(upper + i),
                                              FloatLanes<F>::load(lower + i), F(row.strength));
    FloatLanes<F>::store(run.lo() + i, l.lo);
    FloatLanes<F>::store(run.divisor() + i, l.divisor);
    FloatLanes<F>::store(run.rangeTerm() + i, l.rangeTerm);
  }
  for (; i < count; ++i) {
    const tone::Levels<float> l = tone::mapLevels(Variant{}, upper[i], lower[i], row.strength);
    run.lo()[i] = l.lo;
    run.divisor()[i] = l.divisor;
    run.rangeTerm()[i] = l.rangeTerm;
  }
}

// Fills run with the levels of every element the pixels [x, x + n) sample
// (n >= 1, no column past 2^32 - 1 among them), or returns false, filling
// nothing, when those are more than a run holds. Columns never fall as x
// rises for a multiplier of 0 or more, and are all 0 for any other, so the
// pixels sample elements between the first pixel's and the last one's.
template <class Variant, class F>
[[gnu::always_inline]] inline bool coverPixels(LevelRun& run, const Row& row, uint32_t x,
                                               uint32_t n) {
  const uint32_t first = mapColumn(row, x);
  const uint32_t last = mapColumn(row, x + n - 1);
  if (last - first >= LevelRun::kCapacity) {
    return false;
  }
  fillLevels<Variant, F>(run, row, first, last - first + 1);
  return true;
}

// Where a pixel's levels come from: its map element, computed for the pixel,
// or a level run.
// Each gives the levels of one column, or of two side by side.
template <class Variant> struct LevelsFromMaps {
  const Row& row;
  [[gnu::always_inline]] tone::Levels<float> operator()(uint32_t mx) const {
    return tone::mapLevels(Variant{}, mapElement(row.upper, mx), mapElement(row.lower, mx),
                           row.strength);
  }
  [[gnu::always_inline]] tone::Levels<tone::Twice<float>> pair(uint32_t a, uint32_t b) const {
    using F2 = tone::Twice<float>;
    return tone::mapLevels(Variant{}, F2{mapElement(row.upper, a), mapElement(row.upper, b)},
                           F2{mapElement(row.lower, a), mapElement(row.lower, b)},
                           F2(row.strength));
  }
};
struct LevelsFromRun {
  const LevelRun& run;
  [[gnu::always_inline]] tone::Levels<float> operator()(uint32_t mx) const {
    const uint32_t i = mx - run.first;
    return {run.lo()[i], run.divisor()[i], run.rangeTerm()[i]};
  }
  [[gnu::always_inline]] tone::Levels<tone::Twice<float>> pair(uint32_t a, uint32_t b) const {
    const tone::Levels<float> l = (*this)(a);
    const tone::Levels<float> h = (*this)(b);
    return {{l.lo, h.lo}, {l.divisor, h.divisor}, {l.rangeTerm, h.rangeTerm}};
  }
};

// Pixels x to xEnd - 1 of a row, two at a time side by side (their chains of
// dependent operations interleave, which an in-order core needs), the last
// one alone; in and out point at column x. Each pixel's input bytes are read
// before any output byte is stored, so the output may be the input buffer.
// Inlined into each caller: the per-pixel work makes no calls.
template <class Variant, class Source>
[[gnu::always_inline]] inline void walkPixels(const Row& row, const Source& levels,
                                              const uint8_t* in, uint8_t* out, uint32_t x,
                                              uint32_t xEnd) {
  using F2 = tone::Twice<float>;
  const auto byte = [](uint8_t v) { return static_cast<float>(v); };
  for (; xEnd - x >= 2; x += 2, in += 8, out += 8) {
    const tone::Rgb<F2> bytes{
        {byte(in[0]), byte(in[4])}, {byte(in[1]), byte(in[5])}, {byte(in[2]), byte(in[6])}};
    const tone::Rgb<F2> c =
        tone::toneMap(Variant{}, tone::unitChannels(bytes),
                      levels.pair(mapColumn(row, x), mapColumn(row, x + 1)), F2(row.saturation));
    storePixel(out, c.r.lo, c.g.lo, c.b.lo);
    storePixel(out + 4, c.r.hi, c.g.hi, c.b.hi);
  }
  if (x != xEnd) {
    const tone::Rgb<float> bytes{byte(in[0]), byte(in[1]), byte(in[2])};
    const tone::Rgb<float> c = tone::toneMap(Variant{}, tone::unitChannels(bytes),
                                             levels(mapColumn(row, x)), row.saturation);
    storePixel(out, c.r, c.g, c.b);
  }
}

// Pixels x to xEnd - 1 of a row: in pieces whose elements' levels are
// computed once (levelRunPixels), or each pixel from its map element where
// its neighbours share too few, where the span is short or where its columns
// wrap past 2^32 - 1.
template <class Variant>
[[gnu::always_inline]] inline void expandPixelsScalar(const Row& row, const uint8_t* in,
                                                      uint8_t* out, uint32_t x, uint32_t xEnd) {
  const uint32_t piece = xEnd < x || xEnd - x < 16 ? 0 : levelRunPixels(row.xMult);
  LevelRun run;
  while (x != xEnd) {
    const uint32_t n = piece != 0 && xEnd - x > piece ? piece : xEnd - x;
    if (piece != 0 && coverPixels<Variant, float>(run, row, x, n)) {
      walkPixels<Variant>(row, LevelsFromRun{run}, in, out, x, x + n);
    } else {
      walkPixels<Variant>(row, LevelsFromMaps<Variant>{row}, in, out, x, x + n);
    }
    x += n;
    in += 4 * n;
    out += 4 * n;
  }
}

// The columns are absolute and compared as signed 32-bit integers: a span
// with xStart >= xEnd has no pixels.
inline bool emptySpan(uint32_t xStart, uint32_t xEnd) {
  return static_cast<int32_t>(xStart) >= static_cast<int32_t>(xEnd);
}

// A whole span [xStart, xEnd) of row params->y, scalar, from the globals.
template <class Variant>
[[gnu::always_inline]] inline void expandSpanScalar(const ExpandParams* params, uint32_t xStart,
                                                    uint32_t xEnd) {
  if (emptySpan(xStart, xEnd)) {
    return;
  }
  const Row row = rowOf(currentSettings(), params->y);
  expandPixelsScalar<Variant>(row, params->in, params->out, xStart, xEnd);
}

} // namespace frame

#endif
