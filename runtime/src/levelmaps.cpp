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
// already: it cannot clip again, so it sets no limit on the slope.
constexpr uint32_t kClippedLow = 1;
constexpr uint32_t kClippedHigh = 254;
// A channel pushed past these (0-1 scale) counts as clipped: the slope's
// limits keep the channels just inside.
constexpr double kTopOut = 252.0 / 255.0;
constexpr double kBottomOut = 2.0 / 255.0;
// The pivot is the mean of the pixel means within a radius of kPivotRadius
// block sides: local enough that the slope raises the contrast of each
// place around its own level (the detail of a texture, not the tones of the
// whole picture), broad enough that a block's texture lies inside it.
constexpr double kPivotRadius = 0.6;
// Where a place is dark, its pivot moves down to its floor (the block's
// lowPercent percentile of the pixel means), so that the slope opens its
// shadows instead of pushing them down: wholly below a local mean of
// kShadowFull, not at all above kShadowTop, and as far as kDarkPull times
// the share of the block's pixels darker than kDarkLevel (a dark pattern in
// a bright place: a twentieth of the block is enough). Measured on 45
// photographs, a weaker pull let thin dark lines (cables against a sky,
// the grain of wood) sink by 2 to 4 L*.
constexpr double kShadowFull = 0.1;
constexpr double kShadowTop = 0.3;
constexpr double kDarkLevel = 0.25;
constexpr double kDarkPull = 20.0;
// However high a place's pivot, the mean of its dark pixels (below
// kDarkLevel) sinks by at most kShadowDrop at full strength.
constexpr double kShadowDrop = 0.015;
// Flat areas show noise rather than detail: where the standard deviation of
// the pixel means over a pixel's 3 x 3 neighbourhood is kFlatSpread or
// less, the slope is at most kFlatShare of the way from 1 to maxGain (and
// in the shadows, where the eye sees noise most, kDarkFlat of that),
// rising to maxGain at kTextureSpread. The neighbourhood is the smallest:
// over the pivot's half radius, the stars of a night sky made the black
// between them count as texture, and its noise rose by 1.6.
constexpr double kDarkFlat = 0.5;
constexpr double kFlatShare = 0.25;
constexpr double kFlatSpread = 0.01;
constexpr double kTextureSpread = 0.05;
// The bins of a block's histogram of slope limits, over 1 to maxGain.
constexpr uint32_t kSlopeBins = 256;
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

// The bilinear taps between two points a step apart, for positions
// `position` (in steps from the first point) along `count` points.
Tap between(double position, uint32_t count) {
  if (position <= 0.0 || count == 1) {
    return {0, 0, 0.0};
  }
  const auto first = static_cast<uint32_t>(position);
  if (first + 1 >= count) {
    return {count - 1, count - 1, 0.0};
  }
  return {first, first + 1, position - first};
}

// For each counted pixel along one extent: the two blocks whose centres lie
// around the pixel's centre, and the weight of the second.
std::vector<Tap> countedTaps(const std::vector<uint32_t>& edges) {
  const uint32_t blocks = static_cast<uint32_t>(edges.size() - 1);
  std::vector<Tap> result(edges.back());
  uint32_t j = 0;
  for (uint32_t x = 0; x < edges.back(); ++x) {
    const double centre = x + 0.5;
    const auto blockCentre = [&](uint32_t b) { return (edges[b] + edges[b + 1]) / 2.0; };
    while (j + 1 < blocks && blockCentre(j + 1) <= centre) {
      ++j;
    }
    if (centre <= blockCentre(0)) {
      result[x] = {0, 0, 0.0};
    } else if (j + 1 >= blocks) {
      result[x] = {blocks - 1, blocks - 1, 0.0};
    } else {
      result[x] = {j, j + 1, (centre - blockCentre(j)) / (blockCentre(j + 1) - blockCentre(j))};
    }
  }
  return result;
}

// For each map element along one extent: the two counted pixels (of
// `counted` along a picture extent of imageExtent) whose centres lie around
// the middle of the picture's pixels that sample it, and the second's weight.
std::vector<Tap> pictureTaps(uint32_t imageExtent, uint32_t mapCount, float mult,
                             uint32_t counted) {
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
  for (uint32_t i = 0; i < mapCount; ++i) {
    const uint32_t begin = firstPixel[i];
    const uint32_t end = std::max(begin + 1, firstPixel[i + 1]);
    const double middle = (static_cast<double>(begin) + static_cast<double>(end)) / 2.0;
    result[i] = between(middle * counted / imageExtent - 0.5, counted);
  }
  return result;
}

// The pool's runTasks over 32-bit task numbers, the builder's counts.
template <class Task> void runTasks(ThreadPool::Impl& pool, uint32_t count, const Task& task) {
  detail::runTasks(pool, count, [&](uint64_t index) { task(static_cast<uint32_t>(index)); });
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
  const uint32_t across = image.width(), rowsCounted = image.height();
  const size_t pixels = size_t{across} * rowsCounted;

  // The two maps are allocated first, on two threads, while the others
  // begin on the pixel means' row sums.
  LevelMaps maps;
  const uint32_t mapWidth = mapExtent(width, settings.scale);
  const uint32_t mapHeight = mapExtent(height, settings.scale);

  // The counted image's side of a block, and the radii of the pivot's mean
  // and of the spread that tells flat from textured, in its pixels.
  const double countedSide = side * static_cast<double>(std::min(across, rowsCounted)) / shorter;
  const auto radius = static_cast<uint32_t>(std::max(1.0, std::round(countedSide * kPivotRadius)));
  constexpr uint32_t spreadRadius = 1;

  // Box sums of r + g + b and of its square over a (2 radius + 1)^2 window,
  // cut at the image's edges, in integers: exact, so the same on every
  // target. First along each row, then down each column, in bands.
  const auto rowsPerTask = std::max<uint32_t>(1, 65536 / std::max<uint32_t>(1, across));
  const uint32_t rowTasks = (rowsCounted - 1) / rowsPerTask + 1;
  std::vector<uint32_t> rowSum(pixels), rowSpreadSum(pixels);
  std::vector<uint64_t> rowSquares(pixels);
  runTasks(workers, rowTasks + 2, [&](uint32_t task) {
    if (task < 2) {
      (task == 0 ? maps.upper : maps.lower) = Map::create(mapWidth, mapHeight);
      return;
    }
    std::vector<uint32_t> prefix(across + 1);
    std::vector<uint64_t> squares(across + 1);
    const uint32_t first = (task - 2) * rowsPerTask;
    for (uint32_t y = first; y < std::min(rowsCounted, first + rowsPerTask); ++y) {
      const uint8_t* row = image.row(y);
      for (uint32_t x = 0; x < across; ++x) {
        const uint32_t sum = uint32_t{row[4 * x]} + row[4 * x + 1] + row[4 * x + 2];
        prefix[x + 1] = prefix[x] + sum;
        squares[x + 1] = squares[x] + uint64_t{sum} * sum;
      }
      for (uint32_t x = 0; x < across; ++x) {
        const uint32_t begin = x > radius ? x - radius : 0;
        const uint32_t end = std::min(across, x + radius + 1);
        rowSum[size_t{y} * across + x] = prefix[end] - prefix[begin];
        const uint32_t spreadBegin = x > spreadRadius ? x - spreadRadius : 0;
        const uint32_t spreadEnd = std::min(across, x + spreadRadius + 1);
        rowSpreadSum[size_t{y} * across + x] = prefix[spreadEnd] - prefix[spreadBegin];
        rowSquares[size_t{y} * across + x] = squares[spreadEnd] - squares[spreadBegin];
      }
    }
  });
  // Per pixel (0-1 scale): the local mean, and the spread of the means.
  std::vector<double> localMean(pixels), spread(pixels);
  const uint32_t columnsPerTask = std::max<uint32_t>(1, 65536 / std::max<uint32_t>(1, rowsCounted));
  const uint32_t columnTasks = (across - 1) / columnsPerTask + 1;
  runTasks(workers, columnTasks, [&](uint32_t task) {
    const uint32_t first = task * columnsPerTask;
    std::vector<uint64_t> sums;
    for (uint32_t x = first; x < std::min(across, first + columnsPerTask); ++x) {
      const uint32_t width1 = std::min(across, x + radius + 1) - (x > radius ? x - radius : 0);
      const uint32_t width2 =
          std::min(across, x + spreadRadius + 1) - (x > spreadRadius ? x - spreadRadius : 0);
      // Running sums down the column, so each window costs two lookups.
      sums.assign(3 * (size_t{rowsCounted} + 1), 0);
      uint64_t* down1 = sums.data();
      uint64_t* down2 = down1 + rowsCounted + 1;
      uint64_t* down3 = down2 + rowsCounted + 1;
      for (uint32_t y = 0; y < rowsCounted; ++y) {
        const size_t i = size_t{y} * across + x;
        down1[y + 1] = down1[y] + rowSum[i];
        down2[y + 1] = down2[y] + rowSpreadSum[i];
        down3[y + 1] = down3[y] + rowSquares[i];
      }
      for (uint32_t y = 0; y < rowsCounted; ++y) {
        const uint32_t begin = y > radius ? y - radius : 0;
        const uint32_t end = std::min(rowsCounted, y + radius + 1);
        localMean[size_t{y} * across + x] =
            static_cast<double>(down1[end] - down1[begin]) / (765.0 * width1 * (end - begin));
        const uint32_t begin2 = y > spreadRadius ? y - spreadRadius : 0;
        const uint32_t end2 = std::min(rowsCounted, y + spreadRadius + 1);
        const double n = static_cast<double>(width2) * (end2 - begin2);
        const double mean = static_cast<double>(down2[end2] - down2[begin2]) / n;
        const double variance =
            std::max(0.0, static_cast<double>(down3[end2] - down3[begin2]) / n - mean * mean);
        spread[size_t{y} * across + x] = std::sqrt(variance) / 765.0;
      }
    }
  });
  std::vector<uint32_t>().swap(rowSum);
  std::vector<uint32_t>().swap(rowSpreadSum);
  std::vector<uint64_t>().swap(rowSquares);

  // Each block's floor (the lowPercent percentile of the pixel means) and
  // the share of its pixels that are dark, one block per task.
  const uint32_t blockCount = blocksAcross * down;
  std::vector<double> floorLevel(blockCount), darkShare(blockCount);
  runTasks(workers, blockCount, [&](uint32_t b) {
    const uint32_t bx = b % blocksAcross, by = b / blocksAcross;
    uint32_t sums[kSumBins] = {};
    uint64_t dark = 0, counted = 0;
    for (uint32_t y = yCounted[by]; y < yCounted[by + 1]; ++y) {
      const uint8_t* row = image.row(y);
      for (uint32_t x = xCounted[bx]; x < xCounted[bx + 1]; ++x) {
        const uint32_t sum = uint32_t{row[4 * x]} + row[4 * x + 1] + row[4 * x + 2];
        ++sums[sum];
        dark += static_cast<double>(sum) < kDarkLevel * 765.0 ? 1 : 0;
        ++counted;
      }
    }
    floorLevel[b] = std::max(0.0, percentile(sums, settings.lowPercent)) / 765.0;
    darkShare[b] = counted == 0 ? 0.0 : static_cast<double>(dark) / static_cast<double>(counted);
  });
  blur(floorLevel, blocksAcross, down);
  blur(darkShare, blocksAcross, down);

  // The block grid's value at each counted pixel, bilinear between the
  // blocks' centres.
  const std::vector<Tap> pixelColumns = countedTaps(xCounted);
  const std::vector<Tap> pixelRows = countedTaps(yCounted);
  const auto atPixel = [&](const std::vector<double>& grid, uint32_t x, uint32_t y) {
    const Tap& c = pixelColumns[x];
    const Tap& r = pixelRows[y];
    const auto value = [&](uint32_t gy) {
      const double* row = grid.data() + size_t{gy} * blocksAcross;
      return row[c.first] * (1.0 - c.weight) + row[c.second] * c.weight;
    };
    return value(r.first) * (1.0 - r.weight) + value(r.second) * r.weight;
  };

  // The pivot of each counted pixel: its local mean, moved down to the
  // floor where the place is dark.
  std::vector<double>& pivot = localMean;
  runTasks(workers, rowTasks, [&](uint32_t task) {
    const uint32_t first = task * rowsPerTask;
    for (uint32_t y = first; y < std::min(rowsCounted, first + rowsPerTask); ++y) {
      for (uint32_t x = 0; x < across; ++x) {
        double& p = pivot[size_t{y} * across + x];
        const double byLevel = std::clamp((kShadowTop - p) / (kShadowTop - kShadowFull), 0.0, 1.0);
        const double byShare = std::clamp(atPixel(darkShare, x, y) * kDarkPull, 0.0, 1.0);
        p -= std::max(byLevel, byShare) * std::max(0.0, p - atPixel(floorLevel, x, y));
      }
    }
  });

  // Each block's slope at full strength: the most that keeps all but
  // (100 - highPercent) percent of its pixels' channels inside the range
  // (pushed by the slope away from their pivot), and no more than its flat
  // areas' noise allows.
  const double maxGain = static_cast<double>(settings.maxGain);
  const double flatGain = 1.0 + (maxGain - 1.0) * kFlatShare;
  const double allowed = (100.0 - static_cast<double>(settings.highPercent)) / 100.0;

  std::vector<double> gain(blockCount);
  runTasks(workers, blockCount, [&](uint32_t b) {
    const uint32_t bx = b % blocksAcross, by = b / blocksAcross;
    uint32_t limits[kSlopeBins + 1] = {}; // the last: no limit below maxGain
    double noiseLimit = 0.0, darkDrop = 0.0;
    uint64_t counted = 0, darkCount = 0;
    for (uint32_t y = yCounted[by]; y < yCounted[by + 1]; ++y) {
      const uint8_t* row = image.row(y);
      for (uint32_t x = xCounted[bx]; x < xCounted[bx + 1]; ++x) {
        const uint8_t* px = row + size_t{x} * 4;
        const double mean = (uint32_t{px[0]} + px[1] + px[2]) / 765.0;
        const double highest = std::max({px[0], px[1], px[2]}) / 255.0;
        const double lowest = std::min({px[0], px[1], px[2]}) / 255.0;
        const double p = pivot[size_t{y} * across + x];
        // With slope g the mean moves by (g - 1)(mean - p), and each
        // channel with it.
        double limit = maxGain;
        if (mean > p && std::max({px[0], px[1], px[2]}) < kClippedHigh) {
          limit = std::min(limit, 1.0 + std::max(0.0, kTopOut - highest) / (mean - p));
        }
        if (mean < p && std::min({px[0], px[1], px[2]}) > kClippedLow) {
          limit = std::min(limit, 1.0 + std::max(0.0, lowest - kBottomOut) / (p - mean));
        }
        const uint32_t bin =
            limit >= maxGain ? kSlopeBins
                             : static_cast<uint32_t>((limit - 1.0) / (maxGain - 1.0) * kSlopeBins);
        ++limits[std::min(bin, kSlopeBins)];
        const double s = spread[size_t{y} * across + x];
        const double flat = mean < kDarkLevel ? 1.0 + (flatGain - 1.0) * kDarkFlat : flatGain;
        noiseLimit +=
            flat + (maxGain - flat) *
                       std::clamp((s - kFlatSpread) / (kTextureSpread - kFlatSpread), 0.0, 1.0);
        if (mean < kDarkLevel && mean < p) {
          darkDrop += p - mean;
          ++darkCount;
        }
        ++counted;
      }
    }
    // The slope at which at most `allowed` of the pixels pass their limit:
    // the lower edge of the bin where the running count passes it.
    const auto most = static_cast<uint64_t>(std::floor(allowed * static_cast<double>(counted)));
    uint64_t running = 0;
    double slope = maxGain;
    for (uint32_t bin = 0; bin < kSlopeBins; ++bin) {
      running += limits[bin];
      if (running > most) {
        slope = 1.0 + (maxGain - 1.0) * bin / kSlopeBins;
        break;
      }
    }
    if (counted > 0) {
      slope = std::min(slope, noiseLimit / static_cast<double>(counted));
      if (darkDrop > 0.0) {
        slope = std::min(slope, 1.0 + kShadowDrop * static_cast<double>(darkCount) / darkDrop);
      }
    }
    gain[b] = std::max(1.0, slope);
  });
  std::vector<double>().swap(spread);
  // Smoothed, but never above a block's own limit where its pixels are.
  const std::vector<double> ownGain = gain;
  blur(gain, blocksAcross, down);
  for (uint32_t b = 0; b < blockCount; ++b) {
    gain[b] = std::min(gain[b], ownGain[b]);
  }

  // The levels of each map element: its pivot p (the counted pixels'
  // pivots, bilinear at its middle) and slope g (the blocks', bilinear); at
  // full strength the kernel stretches [lower, upper] to [0, 1], so a slope
  // g that keeps p in place needs lower = p (1 - 1/g) and upper = lower +
  // 1/g (0-255 scale). At a lower strength the same p stays in place and the
  // slope is gentler.
  maps.xMult = coveringMult(width, mapWidth);
  maps.yMult = coveringMult(height, mapHeight);
  const std::vector<Tap> columns = taps(width, mapWidth, maps.xMult, xEdges);
  const std::vector<Tap> rows = taps(height, mapHeight, maps.yMult, yEdges);
  const std::vector<Tap> pivotColumns = pictureTaps(width, mapWidth, maps.xMult, across);
  const std::vector<Tap> pivotRows = pictureTaps(height, mapHeight, maps.yMult, rowsCounted);
  const uint32_t band = std::max<uint32_t>(1, 16384 / mapWidth);
  runTasks(workers, (mapHeight + band - 1) / band, [&](uint32_t task) {
    for (uint32_t my = task * band; my < std::min(mapHeight, (task + 1) * band); ++my) {
      const Tap& r = rows[my];
      const Tap& pr = pivotRows[my];
      float* upperRow = maps.upper.row(my);
      float* lowerRow = maps.lower.row(my);
      for (uint32_t mx = 0; mx < mapWidth; ++mx) {
        const Tap& c = columns[mx];
        const auto gainAt = [&](uint32_t gy) {
          const double* row = gain.data() + size_t{gy} * blocksAcross;
          return row[c.first] * (1.0 - c.weight) + row[c.second] * c.weight;
        };
        const double g = gainAt(r.first) * (1.0 - r.weight) + gainAt(r.second) * r.weight;
        const Tap& pc = pivotColumns[mx];
        const auto pivotAt = [&](uint32_t py) {
          const double* row = pivot.data() + size_t{py} * across;
          return row[pc.first] * (1.0 - pc.weight) + row[pc.second] * pc.weight;
        };
        const double p = pivotAt(pr.first) * (1.0 - pr.weight) + pivotAt(pr.second) * pr.weight;
        const double lower = p * (1.0 - 1.0 / g);
        upperRow[mx] = static_cast<float>(std::clamp((lower + 1.0 / g) * 255.0, 0.0, 255.0));
        lowerRow[mx] = static_cast<float>(std::clamp(lower * 255.0, 0.0, 255.0));
      }
    }
  });
  return maps;
}

} // namespace kx
