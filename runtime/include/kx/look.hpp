// libKXSupport: what the default look of the kelto module is made of, for
// applications that want the look of the `kelto` tool without copying it:
// the level maps built from the photograph itself and the named presets.
//
// The level maps are an upper map and a lower map on the 0-255 scale that
// make the kernel's stretch a local linear tone map: around each place, a
// level kept where it is (the pivot) and a slope around it (the gain). The
// slope raises the contrast of each place around its own level, as steep as
// the place has room for: its guard is graded, holding back only where the
// place itself would clip or show noise. The method, on the picture counted
// at mapReduction's size:
//  1. Blocks. The image is cut into `blocks` blocks along its shorter side
//     (square-ish blocks of equal size, as many along the longer side as
//     fit, at most 1024).
//  2. Pivots. Each pixel's pivot is the mean of the pixel means (r + g + b)
//     / 3 within 0.6 of a block's side (a box, cut at the image's edges).
//     Where the place is dark (a local mean below 0.3, or a twentieth of its
//     block's pixels below 0.25) the pivot moves down to the block's floor,
//     the `lowPercent` percentile of its pixel means, so that its shadows
//     open instead of sinking.
//  3. Slopes. Each block's slope at full strength is `maxGain`, lowered to
//     the most that keeps `highPercent` percent of its pixels' channels
//     inside 2-252 (a channel clipped already limits nothing) when each
//     pixel's mean moves by (slope - 1)(mean - pivot); to the mean of its
//     pixels' noise limits (a quarter of the way from 1 to maxGain where
//     the 3 x 3 spread of the means is 0.01 or less, half that in the
//     shadows, rising to maxGain at a spread of 0.05); and to where the
//     mean of its dark pixels sinks by at most 0.015. The block slopes are
//     blurred with a binomial (1 4 6 4 1) / 16, never above a block's own.
//  4. Levels. Each map element takes the pivot of the counted pixels at its
//     middle and the slope of the blocks, both bilinear, as lower = pivot
//     (1 - 1 / slope) and upper = lower + 1 / slope (times 255): the kernel
//     at strength 1 stretches them to the full range, and a lower strength
//     keeps the pivot and softens the slope.
// The map is `scale` times the image's size (at least one element), and
// xMult and yMult are chosen so that every pixel's scaled position falls
// inside it, checked with the kernel's own float arithmetic.
//
// Deterministic: the result depends only on the pixels and the settings,
// not on the number of threads, and is the same on every target.
#ifndef KX_LOOK_HPP
#define KX_LOOK_HPP

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kx/support.hpp"

namespace kx {

inline constexpr uint32_t kMaxMapBlocks = 64;

inline constexpr float kMaxMapGain = 4.0f;

struct MapSettings {
  float scale = 0.25f;      // map size / image size, above 0 and at most 1
  uint32_t blocks = 20;     // statistics blocks along the shorter side, 1 to kMaxMapBlocks
  float lowPercent = 2.0f;  // percentile of the pixel means that is a dark place's floor, 0 to 100
  float highPercent = 90.f; // percent of each block's pixels the slope keeps unclipped, 0 to 100
  float maxGain = 3.0f;     // steepest slope of the tone map at strength 1, 1 to kMaxMapGain
};

struct LevelMaps {
  Map upper; // binds luminocityO
  Map lower; // binds luminocityU
  float xMult = 0.0f;
  float yMult = 0.0f;
};

// Builds both maps from an RGBA image (the alpha is not read) on `pool`
// (null: ThreadPool::shared()), counted on its MeanReduction at
// mapReduction's size: the maps of the overload below for that reduced
// picture. Throws Error(InvalidArgument) for an empty image or settings out
// of range, Error(OutOfMemory).
LevelMaps buildLevelMaps(const Image& image, const MapSettings& settings = {},
                         ThreadPool* pool = nullptr);
// The same from the caller's pixels in any PixelFormat: the maps of the
// image widened to RGBA (a gray pixel as three equal channels), counted
// without widening it.
LevelMaps buildLevelMaps(const Pixels& pixels, const MapSettings& settings = {},
                         ThreadPool* pool = nullptr);
// The maps of a width x height picture with the statistics counted on
// `image`, the picture at a reduced size (a JPEG decoded at 1/8 of its size,
// say): each pixel of it counts in the block of the picture's pixel at its
// centre. The blocks are at most as many as the image's shorter side has
// pixels. With the image at the picture's size, the maps of the overload
// above.
LevelMaps buildLevelMaps(const Image& image, uint32_t width, uint32_t height,
                         const MapSettings& settings = {}, ThreadPool* pool = nullptr);

// The names of the module's kernels whose look the runtime knows (kelto01,
// kelto23 and kelto45), in the module's order: what neutralSaturation and a
// Preset's kernel take.
std::span<const char* const> kernelNames() noexcept;

// The saturation at which `kernel` (kelto01, kelto23 or kelto45) at
// `strength` keeps the colours of a photograph with these maps: the
// kernel's gain divides each pixel's colour by its level range plus 0.34
// (and kelto23's and kelto45's own colour transforms scale it by 9/7 and
// 1/1.7), so the mean of that divisor over the maps, over the transform's
// factor, over the part both maps cover. Throws Error(InvalidArgument) for
// another kernel name or an empty map.
float neutralSaturation(const Map& upper, const Map& lower, std::string_view kernel,
                        float strength);

// Pixels of a statistics block, on its side, that a reduced read for the
// maps keeps at least.
inline constexpr double kMinReducedBlock = 24.0;

// The fraction (8, 4, 2 or 1 for 1/8 ... the full size) at which a width x
// height picture is counted for its maps: the smallest that keeps each
// statistics block at least kMinReducedBlock pixels on a side. The `kelto`
// tool decodes a JPEG at that size by libjpeg-turbo's scaling (its maps
// then come from the overload above, a little apart from those of the full
// pixels); it counts other pictures on their MeanReduction, as
// buildLevelMaps does.
uint32_t mapReduction(uint32_t width, uint32_t height, const MapSettings& settings = {});

// A picture at 1/factor of its size, as the maps of a picture held whole
// (or read through row by row) are counted: each pixel the mean of the
// factor x factor pixels it stands for (fewer along the right and bottom
// edges), rounded to nearest, in integers, so the same on every target;
// alpha 255. Given the rows top first, any number at a time, it holds the
// reduced picture and one row of sums, never the picture.
class MeanReduction {
public:
  // Throws Error(InvalidArgument) for an empty picture or a factor of 0.
  MeanReduction(uint32_t width, uint32_t height, uint32_t factor);
  // The next `count` rows of RGBA bytes, at first, first + strideBytes, ...
  void add(const uint8_t* first, size_t strideBytes, uint32_t count);
  // The same rows in another PixelFormat (the sums of their RGBA widening).
  void add(const uint8_t* first, size_t strideBytes, uint32_t count, PixelFormat format);
  // After the last row: ceil(width / factor) x ceil(height / factor).
  Image take() { return std::move(reduced_); }

private:
  uint32_t width_, height_, factor_;
  uint32_t row_ = 0; // rows added
  std::vector<uint32_t> sums_;
  Image reduced_;
};

// The map's extent for an image extent: ceil(extent * scale), at least 1
// and at most the extent.
uint32_t mapExtent(uint32_t imageExtent, float scale);

// The scale from an image extent to a map extent: mapExtent / imageExtent,
// lowered to the next float below while the last pixel would land outside
// the map, so that trunc(float(imageExtent - 1) * mult) < mapExtent holds
// exactly as the kernel computes it. Use it for maps of your own too: at
// extents over 2^23 the plain quotient can put the last pixel past the map.
float coveringMult(uint32_t imageExtent, uint32_t mapExtent);

// A named set of the look settings. `colour` is a multiple of the neutral
// saturation of the photograph's maps (neutralSaturation): 1 keeps the
// colours; the kernel's own saturation follows from the maps.
struct Preset {
  const char* name;
  const char* kernel;
  float strength;
  float colour;
  const char* description;
};
// Every preset; the first is the default look.
std::span<const Preset> presets() noexcept;
// The preset of that name, or null.
const Preset* findPreset(std::string_view name) noexcept;

// What a user asks of the look: a preset, and any of its settings given to
// override it. The tool's options, the C API and Python all resolve a look
// through resolveLook, so the same words give the same look everywhere.
struct LookRequest {
  std::string_view preset;                // a preset's name; empty: the default
  std::optional<std::string_view> kernel; // kelto01, kelto23 or kelto45
  std::optional<float> strength;
  std::optional<float> saturation; // the kernel's own saturation, exactly
  std::optional<float> colour;     // a multiple of the neutral saturation
};

// A resolved look: the kernel and strength to launch, and the saturation
// given or the multiple of the neutral one that the maps turn into it.
struct Look {
  std::string kernel;
  float strength = 0.0f;
  std::optional<float> saturation;
  float colour = 1.0f;
  // The saturation to set for these maps: the one given, or colour times
  // neutralSaturation(upper, lower, kernel, strength), rounded to float.
  float saturationFor(const Map& upper, const Map& lower) const;
};

// Throws Error(InvalidArgument) for a preset or kernel of another name, or
// for both a saturation and a colour.
Look resolveLook(const LookRequest& request);

// --- The look figures ----------------------------------------------------
//
// What an effect did to a photograph, in six figures computed on CIELAB (D65)
// from the sRGB bytes (alpha not read) before and after, in double precision:
//   chroma  mean C* after over mean C* before, on the pixels whose C* before
//           is above 10 (1 keeps colour; below takes it out);
//   shadow  mean L* after minus before, on the pixels whose L* before is
//           below 25 (negative crushes the shadows);
//   clip    percentage of pixels with any channel at 0-1 or 254-255, after
//           minus before (points);
//   noise   on the tenth (at least one) of the whole 16x16 blocks with the
//           lowest L* standard deviation before (ties taken in row order),
//           the standard deviation of L* minus its 3x3 box mean, after over
//           before, on the pixels with a whole box;
//   detail  standard deviation of (5x5 box mean - 33x33 box mean) of L*,
//           both centred on a pixel whose 33x33 box is inside the picture,
//           after over before: local contrast;
//   halo    beside the 1% strongest edges, how much the neighbourhood is
//           exaggerated: E are the pixels whose L* gradient magnitude before
//           (central differences, one-sided on the border rows and columns,
//           0 along a side of one pixel) is at least the value at rank
//           ceil(0.99 (n - 1)) of all n, ascending; B the pixels within a
//           25x25 square around some E pixel but not within a 5x5 square
//           around any (3 to 12 pixels from the nearest); D is L* minus its
//           33x33 box mean, the box clipped to the picture (the mean of the
//           part inside it); halo = std(D after over B) / std(D before
//           over B). An unsharp mask raises it; an edge-aware method keeps
//           it near 1.
// Standard deviations are of the whole population (divided by the count).
// A figure is NaN where the photograph has no pixel it looks at (no
// coloured pixel, no dark one, sides under 16 or 33 pixels, B empty) or
// its standard deviation before is 0 (under 1e-9: the rounding of the box
// means of a flat area). The same pixels give the same figures
// on any pool, whatever its size.
struct LookFigures {
  double chroma;
  double shadow;
  double clip;
  double noise;
  double detail;
  double halo;
};

// The figures of `after` against `before` on `pool` (null:
// ThreadPool::shared()). Throws Error(InvalidArgument) for an empty image or
// images of different sizes, Error(OutOfMemory).
LookFigures lookFigures(const Image& before, const Image& after, ThreadPool* pool = nullptr);

} // namespace kx

#endif
