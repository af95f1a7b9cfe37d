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

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

// Threads kept for building maps, so that a build starts none: starting a
// thread costs about as much as the whole build of a 24-megapixel image. The
// calling thread works too, so `threads` workers run that many tasks at once
// (0 means one per core). One build at a time per pool.
class MapWorkers {
public:
  explicit MapWorkers(unsigned threads = 0);
  ~MapWorkers();
  MapWorkers(const MapWorkers&) = delete;
  MapWorkers& operator=(const MapWorkers&) = delete;

  unsigned size() const { return static_cast<unsigned>(threads_.size()) + 1; }
  // Runs task(0) ... task(count - 1), each once, and returns when all are
  // done; rethrows the first exception a task threw.
  void run(uint32_t count, const std::function<void(uint32_t)>& task);

private:
  void work();
  void serve();

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::atomic<uint64_t> generation_{0};
  bool quit_ = false;
  const std::function<void(uint32_t)>* task_ = nullptr;
  uint32_t count_ = 0;
  std::atomic<uint32_t> next_{0};
  unsigned busy_ = 0;
  std::exception_ptr error_;
  std::vector<std::thread> threads_;
};

// Where a build writes the maps. allocate(map, width, height) is called once
// for each map (0 the upper, 1 the lower), maybe for both at once on two
// threads while the statistics are gathered, since filling new memory for
// the first time is a large part of the cost; store(map, x, y, values,
// count) then sets elements x to x + count - 1 of row y, each element once,
// from any thread.
class MapTarget {
public:
  virtual void allocate(int map, uint32_t width, uint32_t height) = 0;
  virtual void store(int map, uint32_t x, uint32_t y, const float* values, uint32_t count) = 0;

protected:
  ~MapTarget() = default;
};

// The size of the maps built for an image and the scales that go with it.
struct MapShape {
  uint32_t width = 0;
  uint32_t height = 0;
  float xMult = 0.0f;
  float yMult = 0.0f;
};

// Builds both maps (see above) into `target` on `workers`.
MapShape buildLevelMaps(const RgbaImage& image, const MapSettings& settings, MapWorkers& workers,
                        MapTarget& target);
// Builds both maps into FloatMaps. `threads` 0 means one per core.
LevelMaps buildLevelMaps(const RgbaImage& image, const MapSettings& settings, unsigned threads = 0);

} // namespace kelto

#endif
