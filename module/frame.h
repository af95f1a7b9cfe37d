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

// Pixels x to xEnd - 1 of a row, two at a time side by side (their chains of
// dependent operations interleave, which an in-order core needs), the last
// one alone; in and out point at column x. Each pixel's input bytes are read
// before any output byte is stored, so the output may be the input buffer.
// Inlined into each caller: the per-pixel work makes no calls.
template <class Variant>
[[gnu::always_inline]] inline void expandPixelsScalar(const Row& row, const uint8_t* in,
                                                      uint8_t* out, uint32_t x, uint32_t xEnd) {
  using F2 = tone::Twice<float>;
  const auto byte = [](uint8_t v) { return static_cast<float>(v); };
  for (; xEnd - x >= 2; x += 2, in += 8, out += 8) {
    const tone::Rgb<F2> bytes{
        {byte(in[0]), byte(in[4])}, {byte(in[1]), byte(in[5])}, {byte(in[2]), byte(in[6])}};
    const uint32_t mx0 = mapColumn(row, x);
    const uint32_t mx1 = mapColumn(row, x + 1);
    const tone::Rgb<F2> c =
        tone::toneMap(Variant{}, bytes, F2{mapElement(row.upper, mx0), mapElement(row.upper, mx1)},
                      F2{mapElement(row.lower, mx0), mapElement(row.lower, mx1)}, F2(row.strength),
                      F2(row.saturation));
    storePixel(out, c.r.lo, c.g.lo, c.b.lo);
    storePixel(out + 4, c.r.hi, c.g.hi, c.b.hi);
  }
  if (x != xEnd) {
    const tone::Rgb<float> bytes{byte(in[0]), byte(in[1]), byte(in[2])};
    const uint32_t mx = mapColumn(row, x);
    const tone::Rgb<float> c =
        tone::toneMap(Variant{}, bytes, mapElement(row.upper, mx), mapElement(row.lower, mx),
                      row.strength, row.saturation);
    storePixel(out, c.r, c.g, c.b);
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
