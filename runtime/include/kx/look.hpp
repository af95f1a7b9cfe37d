// libKXSupport: what the default look of the kelto module is made of, for
// applications that want the look of the `kelto` tool without copying it:
// the level maps built from the photograph itself and the named presets.
//
// The level maps are an upper map of the local bright level and a lower map
// of the local dark level of the pixel mean (r + g + b) / 3, on the 0-255
// scale. The method, in three steps:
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
// not on the number of threads, and is the same on every target.
#ifndef KX_LOOK_HPP
#define KX_LOOK_HPP

#include <cstdint>
#include <span>

#include "kx/support.hpp"

namespace kx {

inline constexpr uint32_t kMaxMapBlocks = 64;

struct MapSettings {
  float scale = 0.125f;      // map size / image size, above 0 and at most 1
  uint32_t blocks = 6;       // statistics blocks along the shorter side, 1 to kMaxMapBlocks
  float lowPercent = 1.0f;   // percentile of the dark level, 0 to 100
  float highPercent = 99.0f; // percentile of the bright level, 0 to 100
  float minSpread = 64.0f;   // least distance between the two levels, 0 to 255
};

struct LevelMaps {
  Map upper; // binds luminocityO
  Map lower; // binds luminocityU
  float xMult = 0.0f;
  float yMult = 0.0f;
};

// Builds both maps from an RGBA image (the alpha is not read) on `pool`
// (null: ThreadPool::shared()). Throws Error(InvalidArgument) for an empty
// image or settings out of range, Error(OutOfMemory).
LevelMaps buildLevelMaps(const Image& image, const MapSettings& settings = {},
                         ThreadPool* pool = nullptr);
// The maps of a width x height picture with the statistics counted on
// `image`, the picture at a reduced size (a JPEG decoded at 1/8 of its size,
// say): each pixel of it counts in the block of the picture's pixel at its
// centre. The blocks are at most as many as the image's shorter side has
// pixels. With the image at the picture's size, the maps of the overload
// above.
LevelMaps buildLevelMaps(const Image& image, uint32_t width, uint32_t height,
                         const MapSettings& settings = {}, ThreadPool* pool = nullptr);

// Pixels of a statistics block, on its side, that a reduced read for the
// maps keeps at least.
inline constexpr double kMinReducedBlock = 64.0;

// The fraction (8, 4, 2 or 1 for 1/8 ... the full size) at which the
// `kelto` tool reads a width x height picture to build its maps with the
// overload above: the smallest that keeps each statistics block at least
// kMinReducedBlock pixels on a side. A JPEG decoded at that size by
// libjpeg-turbo's scaling gives the tool's maps exactly; the full pixels
// give maps a little apart from them (each reduced pixel is a block's mean).
uint32_t mapReduction(uint32_t width, uint32_t height, const MapSettings& settings = {});

// The map's extent for an image extent: ceil(extent * scale), at least 1
// and at most the extent.
uint32_t mapExtent(uint32_t imageExtent, float scale);

// The scale from an image extent to a map extent: mapExtent / imageExtent,
// lowered to the next float below while the last pixel would land outside
// the map, so that trunc(float(imageExtent - 1) * mult) < mapExtent holds
// exactly as the kernel computes it. Use it for maps of your own too: at
// extents over 2^23 the plain quotient can put the last pixel past the map.
float coveringMult(uint32_t imageExtent, uint32_t mapExtent);

// A named set of the look settings.
struct Preset {
  const char* name;
  const char* kernel;
  float strength;
  float saturation;
  const char* description;
};
// Every preset; the first is the default look.
std::span<const Preset> presets() noexcept;
// The preset of that name, or null.
const Preset* findPreset(std::string_view name) noexcept;

} // namespace kx

#endif
