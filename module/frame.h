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

// Pixels x to xEnd - 1 of a row, one at a time; in and out point at column x.
// Inlined into each caller: the per-pixel work makes no calls.
template <class Variant>
[[gnu::always_inline]] inline void expandPixelsScalar(const Row& row, const uint8_t* in,
                                                      uint8_t* out, uint32_t x, uint32_t xEnd) {
  for (; x != xEnd; ++x, in += 4, out += 4) {
    // All four input bytes are read before any output byte is stored, so the
    // output may be the input buffer.
    const tone::Rgb<float> bytes{static_cast<float>(in[0]), static_cast<float>(in[1]),
                                 static_cast<float>(in[2])};
    const uint32_t mx = tone::mapIndex(tone::mapProduct(x, row.xMult));
    const tone::Rgb<float> c =
        tone::toneMap(Variant{}, bytes, mapElement(row.upper, mx), mapElement(row.lower, mx),
                      row.strength, row.saturation);
    out[3] = 255;
    out[2] = static_cast<uint8_t>(tone::channelByte(c.b));
    out[1] = static_cast<uint8_t>(tone::channelByte(c.g));
    out[0] = static_cast<uint8_t>(tone::channelByte(c.r));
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
