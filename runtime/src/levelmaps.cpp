// The level maps built from the photograph (the method is described in
// kx/look.hpp), on the runtime's thread pool, written straight into two
// runtime maps.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "errors.h"
#include "kx/look.hpp"
#include "pixel_formats.h"
#include "thread_pool.h"
#include "tone/pipeline.h" // the kernel's map index

namespace kx {
namespace {

constexpr uint32_t kSumBins = 766; // r + g + b
// A channel at or below kClippedLow or at or above kClippedHigh is clipped
// already: such a pixel is left out of the extremes the gain must respect.
constexpr uint32_t kClippedLow = 1;
constexpr uint32_t kClippedHigh = 254;
// The gain stops where the block's extremes would reach these (0-1 scale):
// just outside what counts as clipped.
constexpr double kTopOut = 252.0 / 255.0;
constexpr double kBottomOut = 2.0 / 255.0;
// The level kept in place (the pivot): the darkest pixel mean where shadows
// are near, so that none is pushed down, moving toward the bright level as
// that rises from kShadowLevel to kMidLevel, up to kPivotReach of the way.
constexpr double kShadowLevel = 0.1;
constexpr double kMidLevel = 0.3;
constexpr double kPivotReach = 0.7;
// The most blocks along either side of the image.
constexpr uint32_t kMaxBlocksAlong = 16 * kMaxMapBlocks;

// Block edges along one extent: edge i is floor(i * extent / count).
std::vector<uint32_t> blockEdges(uint32_t extent, uint32_t count) {
  std::vector<uint32_t> edges(count + 1);
  for (uint32_t i = 0; i <= count; ++i) {
    edges[i] = static_cast<uint32_t>(uint64_t{i} * extent / count);
  }
  return edges;
}

// Block edges of a picture extent carried to an image of it `reduced`
// pixels long: edge i is the first pixel whose centre, scaled to the
// picture, lies at or past the picture's edge i. The same edges when the
// image is the picture's size.
std::vector<uint32_t> reducedEdges(const std::vector<uint32_t>& edges, uint32_t extent,
                                   uint32_t reduced) {
  std::vector<uint32_t> result(edges.size());
  uint32_t x = 0;
  for (size_t i = 0; i < edges.size(); ++i) {
    // The centre of pixel x lies at picture position floor((2x + 1) * extent / (2 * reduced)).
    while (x < reduced && (uint64_t{2} * x + 1) * extent / (uint64_t{2} * reduced) < edges[i]) {
      ++x;
    }
    result[i] = x;
  }
  result.back() = reduced;
  return result;
}

// The bin below which `percent` of the counted values lie: the first bin
// whose running count reaches percent / 100 of the total; -1 when nothing
// was counted.
template <size_t Bins> double percentile(const uint32_t (&histogram)[Bins], float percent) {
  uint64_t total = 0;
  for (uint32_t count : histogram) {
    total += count;
  }
  if (total == 0) {
    return -1.0;
  }
  const double wanted = std::max(1.0, std::ceil(static_cast<double>(total) * percent / 100.0));
  uint64_t running = 0;
  for (uint32_t bin = 0; bin < Bins; ++bin) {
    running += histogram[bin];
    if (static_cast<double>(running) >= wanted) {
      return static_cast<double>(bin);
    }
  }
  return static_cast<double>(Bins - 1);
}

// The extreme of each element's 3 x 3 neighbourhood (edges held): `pick`
// chooses between two values.
template <class Pick>
std::vector<double> neighbourhood(const std::vector<double>& grid, uint32_t width, uint32_t height,
                                  Pick pick) {
  std::vector<double> result(grid.size());
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      double value = grid[size_t{y} * width + x];
      for (uint32_t ny = y == 0 ? 0 : y - 1; ny <= std::min(height - 1, y + 1); ++ny) {
        for (uint32_t nx = x == 0 ? 0 : x - 1; nx <= std::min(width - 1, x + 1); ++nx) {
          value = pick(value, grid[size_t{ny} * width + nx]);
        }
      }
      result[size_t{y} * width + x] = value;
    }
  }
  return result;
}

// One pass of (1 4 6 4 1) / 16 along rows and then along columns, edges held.
void blur(std::vector<double>& grid, uint32_t width, uint32_t height) {
  static constexpr double kTaps[5] = {1.0 / 16, 4.0 / 16, 6.0 / 16, 4.0 / 16, 1.0 / 16};
  std::vector<double> pass(grid.size());
  auto clampIndex = [](int64_t i, uint32_t n) {
    return static_cast<uint32_t>(std::clamp<int64_t>(i, 0, int64_t{n} - 1));
  };
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      double sum = 0.0;
      for (int t = -2; t <= 2; ++t) {
        sum += kTaps[t + 2] * grid[size_t{y} * width + clampIndex(int64_t{x} + t, width)];
      }
      pass[size_t{y} * width + x] = sum;
    }
  }
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      double sum = 0.0;
      for (int t = -2; t <= 2; ++t) {
        sum += kTaps[t + 2] * pass[size_t{clampIndex(int64_t{y} + t, height)} * width + x];
      }
      grid[size_t{y} * width + x] = sum;
    }
  }
}

// For each map element along one extent: the two block centres around the
// middle of the pixels that sample it, and the weight of the second.
struct Tap {
  uint32_t first = 0;
  uint32_t second = 0;
  double weight = 0.0;
};

std::vector<Tap> taps(uint32_t imageExtent, uint32_t mapCount, float mult,
                      const std::vector<uint32_t>& edges) {
  const uint32_t blocks = static_cast<uint32_t>(edges.size() - 1);
  std::vector<double> centres(blocks);
  for (uint32_t j = 0; j < blocks; ++j) {
    centres[j] = (static_cast<double>(edges[j]) + static_cast<double>(edges[j + 1])) / 2.0;
  }
  // The pixels sampling element i run from the first x with
  // trunc(float(x) * mult) >= i to the last with it == i.
  std::vector<uint32_t> firstPixel(mapCount + 1, imageExtent);
  for (uint32_t x = imageExtent; x-- > 0;) {
    const uint32_t element = tone::mapIndex(tone::mapProduct(x, mult));
    if (element < mapCount) {
      firstPixel[element] = x;
    }
  }
  for (uint32_t i = mapCount; i-- > 0;) {
    firstPixel[i] = std::min(firstPixel[i], firstPixel[i + 1]);
  }
  std::vector<Tap> result(mapCount);
  uint32_t j = 0;
  for (uint32_t i = 0; i < mapCount; ++i) {
    const uint32_t begin = firstPixel[i];
    const uint32_t end = std::max(begin + 1, firstPixel[i + 1]);
    const double middle = (static_cast<double>(begin) + static_cast<double>(end)) / 2.0;
    while (j + 1 < blocks && centres[j + 1] <= middle) {
      ++j;
    }
    Tap& tap = result[i];
    if (middle <= centres[0]) {
      tap = {0, 0, 0.0};
    } else if (j + 1 >= blocks) {
      tap = {blocks - 1, blocks - 1, 0.0};
    } else {
      tap = {j, j + 1, (middle - centres[j]) / (centres[j + 1] - centres[j])};
    }
  }
  return result;
}

// Runs task(0) ... task(count - 1) on the pool, each once, and returns when
// all are done; rethrows the first exception a task threw.
template <class Task> void runTasks(ThreadPool::Impl& pool, uint32_t count, const Task& task) {
  struct Context {
    const Task& task;
    std::mutex mutex;
    std::exception_ptr error;
  } context{task, {}, {}};
  pool.run(
      count,
      [](void* opaque, uint64_t index) noexcept {
        auto& c = *static_cast<Context*>(opaque);
        try {
          c.task(static_cast<uint32_t>(index));
        } catch (...) {
          const std::lock_guard lock(c.mutex);
          if (!c.error) {
            c.error = std::current_exception();
          }
        }
      },
      &context);
  if (context.error) {
    std::rethrow_exception(context.error);
  }
}

void checkSettings(const Image& image, const MapSettings& settings) {
  const std::string what = "cannot build level maps";
  if (!image) {
    throw Error(ErrorCode::InvalidArgument, what + ": the image is empty");
  }
  const auto refuse = [&](const char* name, const std::string& range, double value) {
    throw Error(ErrorCode::InvalidArgument, what + ": " + name + " must be " + range + ", not " +
                                                detail::floatText(static_cast<float>(value)));
  };
  if (!(settings.scale > 0.0f && settings.scale <= 1.0f)) {
    refuse("the scale", "above 0 and at most 1 (the map's size over the image's)", settings.scale);
  }
  if (settings.blocks < 1 || settings.blocks > kMaxMapBlocks) {
    throw Error(ErrorCode::InvalidArgument, what + ": the blocks must be 1 to " +
                                                std::to_string(kMaxMapBlocks) + ", not " +
                                                std::to_string(settings.blocks));
  }
  if (!(settings.lowPercent >= 0.0f && settings.lowPercent <= 100.0f)) {
    refuse("the low percentile", "0 to 100", settings.lowPercent);
  }
  if (!(settings.highPercent >= 0.0f && settings.highPercent <= 100.0f)) {
    refuse("the high percentile", "0 to 100", settings.highPercent);
  }
  if (!(settings.maxGain >= 1.0f && settings.maxGain <= kMaxMapGain)) {
    refuse("the largest gain", "1 to " + detail::floatText(kMaxMapGain), settings.maxGain);
  }
}

} // namespace

namespace {

// The divisor of the kernel's gain (range + 0.34) averaged over the part of
// the maps that both cover (summed in row order), with the kernel's own
// float arithmetic for the range, over the colour transform's factor.
template <class Variant>
double meanDivisor(Variant variant, const Map& upper, const Map& lower, float strength) {
  const float lowStrength = tone::weightedLowStrength(variant, strength);
  const uint32_t width = std::min(upper.width(), lower.width());
  const uint32_t height = std::min(upper.height(), lower.height());
  double sum = 0.0;
  for (uint32_t y = 0; y < height; ++y) {
    const float* top = upper.row(y);
    const float* bottom = lower.row(y);
    for (uint32_t x = 0; x < width; ++x) {
      const float range =
          tone::highLevel(top[x], strength) - tone::lowLevel(bottom[x], lowStrength);
      sum += static_cast<double>(range + tone::constants::kRangePad);
    }
  }
  // What the colour transform alone does to an offset of 1 from the mean.
  const double mean = sum / (static_cast<double>(width) * height);
  return mean / static_cast<double>(tone::chromaTransform(variant, 1.0f, 0.0f));
}

} // namespace

float neutralSaturation(const Map& upper, const Map& lower, std::string_view kernel,
                        float strength) {
  if (!upper || !lower) {
    throw Error(ErrorCode::InvalidArgument, "cannot find the neutral saturation: a map is empty");
  }
  double sum = 0.0;
  if (!tone::visitVariant(
          kernel, [&](auto variant) { sum = meanDivisor(variant, upper, lower, strength); })) {
    throw Error(ErrorCode::InvalidArgument,
                "cannot find the neutral saturation: the module has no kernel named \"" +
                    std::string(kernel) + "\" (" + detail::choiceText(kernelNames()) + ")");
  }
  return static_cast<float>(sum);
}

uint32_t mapReduction(uint32_t width, uint32_t height, const MapSettings& settings) {
  const uint32_t blocks = std::clamp<uint32_t>(settings.blocks, 1, kMaxMapBlocks);
  const double side = static_cast<double>(std::min(width, height)) / blocks;
  for (const uint32_t reduce : {8u, 4u, 2u}) {
    if (side / reduce >= kMinReducedBlock) {
      return reduce;
    }
  }
  return 1;
}

uint32_t mapExtent(uint32_t imageExtent, float scale) {
  const double wanted = std::ceil(static_cast<double>(imageExtent) * static_cast<double>(scale));
  return static_cast<uint32_t>(std::clamp(wanted, 1.0, static_cast<double>(imageExtent)));
}

float coveringMult(uint32_t imageExtent, uint32_t mapExtent) {
  if (imageExtent == 0 || mapExtent == 0) {
    return 0.0f;
  }
  float mult = static_cast<float>(mapExtent) / static_cast<float>(imageExtent);
  while (mult > 0.0f && tone::mapIndex(tone::mapProduct(imageExtent - 1, mult)) >= mapExtent) {
    mult = std::nextafter(mult, 0.0f);
  }
  return mult;
}

LevelMaps buildLevelMaps(const Image& image, const MapSettings& settings, ThreadPool* pool) {
  if (!image || mapReduction(image.width(), image.height(), settings) == 1) {
    return buildLevelMaps(image, image.width(), image.height(), settings, pool);
  }
  // Only read: the reduction counts the rows where they are.
  return buildLevelMaps(Pixels{const_cast<uint8_t*>(image.row(0)), image.width(), image.height(),
                               image.stride(), PixelFormat::RGBA},
                        settings, pool);
}

LevelMaps buildLevelMaps(const Pixels& pixels, const MapSettings& settings, ThreadPool* pool) {
  const size_t stride = detail::checkedPixelStride(pixels, "cannot build level maps: the image");
  const uint32_t reduce = mapReduction(pixels.width, pixels.height, settings);
  if (reduce == 1) {
    // Counted at full size: the picture as RGBA, row by row on the pool.
    Image widened = Image::create(pixels.width, pixels.height);
    ThreadPool::Impl& workers =
        detail::PoolAccess::of(pool != nullptr ? *pool : ThreadPool::shared());
    runTasks(workers, pixels.height, [&](uint32_t y) {
      detail::widenToRGBA(pixels.data + y * stride, pixels.format, widened.row(y), pixels.width);
    });
    return buildLevelMaps(widened, pixels.width, pixels.height, settings, pool);
  }
  // In slices of whole blocks of rows on the pool: each slice's reduction
  // is those rows of the picture's.
  ThreadPool::Impl& workers =
      detail::PoolAccess::of(pool != nullptr ? *pool : ThreadPool::shared());
  Image reduced = Image::create((pixels.width - 1) / reduce + 1, (pixels.height - 1) / reduce + 1);
  const uint32_t perSlice = std::max<uint32_t>(1, reduced.height() / 32);
  runTasks(workers, (reduced.height() - 1) / perSlice + 1, [&](uint32_t task) {
    const uint32_t first = task * perSlice * reduce;
    const uint32_t rows = std::min(perSlice * reduce, pixels.height - first);
    MeanReduction slice(pixels.width, rows, reduce);
    slice.add(pixels.data + first * stride, stride, rows, pixels.format);
    const Image part = slice.take();
    for (uint32_t y = 0; y < part.height(); ++y) {
      std::memcpy(reduced.row(task * perSlice + y), part.row(y), size_t{part.width()} * 4);
    }
  });
  return buildLevelMaps(reduced, pixels.width, pixels.height, settings, pool);
}

LevelMaps buildLevelMaps(const Image& image, uint32_t width, uint32_t height,
                         const MapSettings& settings, ThreadPool* pool) {
  checkSettings(image, settings);
  if (width < image.width() || height < image.height()) {
    throw Error(ErrorCode::InvalidArgument, "cannot build level maps: the picture of " +
                                                detail::sizeText(width, height) +
                                                " is smaller than its reduced image of " +
                                                detail::sizeText(image.width(), image.height()));
  }
  ThreadPool::Impl& workers =
      detail::PoolAccess::of(pool != nullptr ? *pool : ThreadPool::shared());
  const uint32_t shorter = std::min(width, height);
  const uint32_t blocks = std::clamp<uint32_t>(
      settings.blocks, 1, std::min({kMaxMapBlocks, shorter, image.width(), image.height()}));
  // Square-ish blocks: as many along the longer side as the block size fits,
  // but no more than kMaxBlocksAlong (nor than the counted image has pixels),
  // so that a long thin image (a row of a million pixels) gets long blocks
  // rather than a million of them.
  const double side = static_cast<double>(shorter) / blocks;
  const auto along = [&](uint32_t extent, uint32_t counted) {
    const double most = static_cast<double>(std::min(counted, kMaxBlocksAlong));
    return static_cast<uint32_t>(std::clamp(std::round(extent / side), 1.0, most));
  };
  const uint32_t blocksAcross = along(width, image.width());
  const uint32_t down = along(height, image.height());
  const std::vector<uint32_t> xEdges = blockEdges(width, blocksAcross);
  const std::vector<uint32_t> yEdges = blockEdges(height, down);
  // The image's own block edges: each of its pixels is counted in the block
  // holding the picture's pixel at its centre.
  const std::vector<uint32_t> xCounted = reducedEdges(xEdges, width, image.width());
  const std::vector<uint32_t> yCounted = reducedEdges(yEdges, height, image.height());

  // Each block's levels from three histograms, one block per task, the
  // histograms on the task's stack: of the darkest channel (of pixels not
  // clipped dark), of the brightest channel (of pixels not clipped bright)
  // and of r + g + b. Large blocks are sampled on a grid of every step-th
  // pixel of every step-th row, which still leaves each block over 16000
  // samples.
  const auto step =
      static_cast<uint32_t>(std::max(1.0, std::floor(side * image.width() / width / 128.0)));
  const uint32_t blockCount = blocksAcross * down;
  // On the 0-1 scale: the darkest and brightest channel levels (-1 where
  // every pixel is clipped on that side), the least pixel mean and the
  // bright level of the mean.
  std::vector<double> darkest(blockCount), brightest(blockCount), low(blockCount), high(blockCount);
  auto countBlock = [&](uint32_t b) {
    const uint32_t bx = b % blocksAcross, by = b / blocksAcross;
    uint32_t least[256] = {}, most[256] = {}, sums[kSumBins] = {};
    for (uint32_t y = yCounted[by]; y < yCounted[by + 1]; y += step) {
      const uint8_t* row = image.row(y);
      for (uint32_t x = xCounted[bx]; x < xCounted[bx + 1]; x += step) {
        const uint8_t* p = row + size_t{x} * 4;
        const uint8_t lowest = std::min({p[0], p[1], p[2]});
        const uint8_t highest = std::max({p[0], p[1], p[2]});
        least[lowest] += lowest > kClippedLow ? 1 : 0;
        most[highest] += highest < kClippedHigh ? 1 : 0;
        ++sums[uint32_t{p[0]} + p[1] + p[2]];
      }
    }
    // The percentiles of what was counted: a large block's sample grid, not
    // its whole area.
    const double dark = percentile(least, settings.lowPercent);
    const double bright = percentile(most, settings.highPercent);
    darkest[b] = dark < 0.0 ? 2.0 : dark / 255.0;
    brightest[b] = bright < 0.0 ? -1.0 : bright / 255.0;
    low[b] = percentile(sums, 0.0f) / 765.0;
    high[b] = percentile(sums, settings.highPercent) / 765.0;
  };
  // The two maps are allocated first, on two threads, while the others
  // begin on the blocks.
  LevelMaps maps;
  const uint32_t mapWidth = mapExtent(width, settings.scale);
  const uint32_t mapHeight = mapExtent(height, settings.scale);
  runTasks(workers, blockCount + 2, [&](uint32_t task) {
    if (task < 2) {
      (task == 0 ? maps.upper : maps.lower) = Map::create(mapWidth, mapHeight);
    } else {
      countBlock(task - 2);
    }
  });

  // Each block's linear tone map at full strength: a level kept in place
  // (the pivot) and the slope around it (the gain). Both take the extremes
  // of the block and its eight neighbours, since the maps blend a block
  // into them.
  const auto lesser = [](double a, double b) { return std::min(a, b); };
  const auto greater = [](double a, double b) { return std::max(a, b); };
  const std::vector<double> darkestNear = neighbourhood(darkest, blocksAcross, down, lesser);
  const std::vector<double> brightestNear = neighbourhood(brightest, blocksAcross, down, greater);
  const std::vector<double> lowNear = neighbourhood(low, blocksAcross, down, lesser);
  const std::vector<double> highNear = neighbourhood(high, blocksAcross, down, greater);
  const double maxGain = static_cast<double>(settings.maxGain);
  std::vector<double> pivot(blockCount), gain(blockCount);
  for (uint32_t b = 0; b < blockCount; ++b) {
    const double reach =
        std::clamp((lowNear[b] - kShadowLevel) / (kMidLevel - kShadowLevel), 0.0, 1.0) *
        kPivotReach;
    const double kept = lowNear[b] + (highNear[b] - lowNear[b]) * reach;
    // As steep as the noise allows, but no steeper than keeps the brightest
    // and darkest channels (of the pixels not clipped yet) inside the range.
    double slope = maxGain;
    if (brightestNear[b] > kept) {
      slope = std::min(slope, (kTopOut - kept) / (brightestNear[b] - kept));
    }
    if (darkestNear[b] < kept) {
      slope = std::min(slope, (kept - kBottomOut) / (kept - darkestNear[b]));
    }
    pivot[b] = kept;
    gain[b] = std::max(1.0, slope);
  }
  // The least gain of the neighbourhood, then both smoothed; a pivot no
  // higher than the block's own, so that smoothing does not bring a higher
  // one over its shadows.
  gain = neighbourhood(gain, blocksAcross, down, lesser);
  const std::vector<double> ownPivot = pivot;
  for (int pass = 0; pass < 2; ++pass) {
    blur(pivot, blocksAcross, down);
    blur(gain, blocksAcross, down);
  }
  for (uint32_t b = 0; b < blockCount; ++b) {
    pivot[b] = std::min(pivot[b], ownPivot[b]);
  }
  // The levels that give that map: at full strength the kernel stretches
  // [lower, upper] to [0, 1], so a slope g that keeps level p in place
  // needs lower = p (1 - 1/g) and upper = lower + 1/g (0-255 scale). At a
  // lower strength the same p stays in place and the slope is gentler.
  for (uint32_t b = 0; b < blockCount; ++b) {
    const double lower = pivot[b] * (1.0 - 1.0 / gain[b]);
    high[b] = (lower + 1.0 / gain[b]) * 255.0;
    low[b] = lower * 255.0;
  }

  maps.xMult = coveringMult(width, mapWidth);
  maps.yMult = coveringMult(height, mapHeight);
  const std::vector<Tap> columns = taps(width, mapWidth, maps.xMult, xEdges);
  const std::vector<Tap> rows = taps(height, mapHeight, maps.yMult, yEdges);
  // Separable: each block row interpolated across to the map's width,
  // then each map row blended from two of those, in bands of rows.
  auto interpolateAcross = [&](const std::vector<double>& grid) {
    std::vector<double> result(size_t{down} * mapWidth);
    for (uint32_t by = 0; by < down; ++by) {
      const double* blockRow = grid.data() + size_t{by} * blocksAcross;
      for (uint32_t mx = 0; mx < mapWidth; ++mx) {
        const Tap& c = columns[mx];
        result[size_t{by} * mapWidth + mx] =
            blockRow[c.first] * (1.0 - c.weight) + blockRow[c.second] * c.weight;
      }
    }
    return result;
  };
  const std::vector<double> highAcross = interpolateAcross(high),
                            lowAcross = interpolateAcross(low);
  // Bands of about 64 KiB of each map, so that every worker has several.
  const uint32_t band = std::max<uint32_t>(1, 16384 / mapWidth);
  // A task allocates nothing: a worker's first allocation sets up its own
  // heap, which costs more than the task.
  runTasks(workers, (mapHeight + band - 1) / band, [&](uint32_t task) {
    for (uint32_t my = task * band; my < std::min(mapHeight, (task + 1) * band); ++my) {
      const Tap& r = rows[my];
      for (int map = 0; map < 2; ++map) {
        const std::vector<double>& grid = map == 0 ? highAcross : lowAcross;
        const double* top = grid.data() + size_t{r.first} * mapWidth;
        const double* bottom = grid.data() + size_t{r.second} * mapWidth;
        float* values = (map == 0 ? maps.upper : maps.lower).row(my);
        for (uint32_t mx = 0; mx < mapWidth; ++mx) {
          values[mx] = static_cast<float>(
              std::clamp(top[mx] * (1.0 - r.weight) + bottom[mx] * r.weight, 0.0, 255.0));
        }
      }
    }
  });
  return maps;
}

} // namespace kx
