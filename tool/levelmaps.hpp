// Level maps built from the photograph itself: an upper map of the local
// bright level and a lower map of the local dark level of the pixel mean
// (r + g + b) / 3, on the 0-255 scale.
//
// The method, in three steps:
//  1. Statistics. The image is cut into `blocks` blocks along its shorter
//     side (square-ish blocks of equal size, as many along the longer side
//     as fit). For each block a histogram of r + g + b (of every pixel, or
//     in blocks over 256 pixels wide of a regular grid of them, every
//     side/128-th pixel of every side/128-th row) gives two
//     percentiles: `highPercent` for the bright level and `lowPercent` for
//     the dark level. Where the two lie closer than `minSpread` (a flat sky,
//     a white wall) they are moved apart around their middle, so that the
//     kernel does not stretch noise.
//  2. Smoothing. The two grids of block levels are blurred with a separable
//     binomial filter (1 4 6 4 1) / 16, twice, with the edges held.
//  3. Resampling. Each map element takes the bilinear interpolation of the
//     block grid at the middle of the pixels that sample it, so neighbouring
//     elements differ by a small fraction of the step between two blocks
//     and the kernel's nearest-element sampling shows no block edges.
// The map is `scale` times the image's size (at least one element), and
// xMult and yMult are chosen so that every pixel's scaled position falls
// inside it, checked with the kernel's own float arithmetic.
//
// Deterministic: the result depends only on the pixels and the settings,
// not on the number of threads.
#ifndef KELTO_TOOL_LEVELMAPS_HPP
#define KELTO_TOOL_LEVELMAPS_HPP

#include <cstdint>

#include "tool/pam.hpp"
#include "tool/pfm.hpp"

namespace kelto {

struct MapSettings {
  float scale = 0.125f;      // map size / image size, in (0, 1]
  uint32_t blocks = 6;       // statistics blocks along the shorter side, 1 to kMaxMapBlocks
  float lowPercent = 1.0f;   // percentile of the dark level
  float highPercent = 99.0f; // percentile of the bright level
  float minSpread = 64.0f;   // least distance between the two levels, 0-255 scale
};

inline constexpr uint32_t kMaxMapBlocks = 64;

struct LevelMaps {
  FloatMap upper; // binds luminocityO
  FloatMap lower; // binds luminocityU
  float xMult = 0.0f;
  float yMult = 0.0f;
};

// The map's extent for an image extent: ceil(extent * scale), at least 1
// and at most the extent.
uint32_t mapExtent(uint32_t imageExtent, float scale);

// The scale from an image extent to a map extent: mapExtent / imageExtent,
// lowered to the next float below while the last pixel would land outside
// the map, so that trunc(float(imageExtent - 1) * mult) < mapExtent holds
// exactly as the kernel computes it.
float coveringMult(uint32_t imageExtent, uint32_t mapExtent);

// Builds both maps (see above). `threads` 0 means one per core.
LevelMaps buildLevelMaps(const RgbaImage& image, const MapSettings& settings, unsigned threads = 0);

} // namespace kelto

#endif
