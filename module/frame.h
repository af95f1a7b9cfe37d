// The entry frame shared by the three kernels: walk one span of one row,
// sample both maps at the pixel's scaled position, run the variant's
// pipeline and store the pixel.
#ifndef KELTO_MODULE_FRAME_H
#define KELTO_MODULE_FRAME_H

#include <cstdint>

#include "module/exports.h"
#include "tone/pipeline.h"

namespace frame {

// The start of map row my: base + my * stride.
inline const uint8_t* mapRow(const kx_allocation_record* map, uint32_t my) {
  return static_cast<const uint8_t*>(map->base) + my * map->stride;
}

// Element mx of a map row.
inline float mapElement(const uint8_t* row, uint32_t mx) {
  return *reinterpret_cast<const float*>(row + 4 * static_cast<uintptr_t>(mx));
}

// Inlined into each entry: the per-pixel work makes no calls.
template <class Variant>
[[gnu::always_inline]] inline void expandSpanScalar(const ExpandParams* params, uint32_t xStart,
                                                    uint32_t xEnd) {
  if (static_cast<int32_t>(xStart) >= static_cast<int32_t>(xEnd)) {
    return;
  }
  const uint8_t* in = params->in;
  uint8_t* out = params->out;
  const uint32_t y = params->y;

  const float s = strength;
  const float sat = saturation;
  const float mult = xMult;
  const uint32_t my = tone::mapIndex(tone::mapProduct(y, yMult));
  const uint8_t* upperRow = mapRow(luminocityO, my);
  const uint8_t* lowerRow = mapRow(luminocityU, my);

  for (uint32_t x = xStart; x != xEnd; ++x, in += 4, out += 4) {
    // All four input bytes are read before any output byte is stored, so the
    // output may be the input buffer.
    const tone::Rgb<float> bytes{static_cast<float>(in[0]), static_cast<float>(in[1]),
                                 static_cast<float>(in[2])};
    const uint32_t mx = tone::mapIndex(tone::mapProduct(x, mult));
    const tone::Rgb<float> c =
        tone::toneMap(Variant{}, bytes, mapElement(upperRow, mx), mapElement(lowerRow, mx), s, sat);
    out[3] = 255;
    out[2] = static_cast<uint8_t>(tone::packChannel(c.b));
    out[1] = static_cast<uint8_t>(tone::packChannel(c.g));
    out[0] = static_cast<uint8_t>(tone::packChannel(c.r));
  }
}

} // namespace frame

#endif
