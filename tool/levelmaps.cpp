#include "tool/levelmaps.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "tone/pipeline.h" // the kernel's map index

namespace kelto {
namespace {

constexpr uint32_t kBins = 766; // r + g + b

// Block edges along one extent: edge i is floor(i * extent / count).
std::vector<uint32_t> blockEdges(uint32_t extent, uint32_t count) {
  std::vector<uint32_t> edges(count + 1);
  for (uint32_t i = 0; i <= count; ++i) {
    edges[i] = static_cast<uint32_t>(uint64_t{i} * extent / count);
  }
  return edges;
}

// The sum r + g + b below which `percent` of the block's pixels lie: the
// first bin whose running count reaches percent / 100 of the total.
float percentile(const uint32_t* histogram, uint64_t total, float percent) {
  const double wanted = std::max(1.0, std::ceil(static_cast<double>(total) * percent / 100.0));
  uint64_t running = 0;
  for (uint32_t bin = 0; bin < kBins; ++bin) {
    running += histogram[bin];
    if (static_cast<double>(running) >= wanted) {
      return static_cast<float>(bin) / 3.0f;
    }
  }
  return 255.0f;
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

} // namespace

uint32_t mapExtent(uint32_t imageExtent, float scale) {
  const double wanted = std::ceil(static_cast<double>(imageExtent) * static_cast<double>(scale));
  return static_cast<uint32_t>(std::clamp(wanted, 1.0, static_cast<double>(imageExtent)));
}

float coveringMult(uint32_t imageExtent, uint32_t mapExtent) {
  float mult = static_cast<float>(mapExtent) / static_cast<float>(imageExtent);
  while (mult > 0.0f && tone::mapIndex(tone::mapProduct(imageExtent - 1, mult)) >= mapExtent) {
    mult = std::nextafter(mult, 0.0f);
  }
  return mult;
}

MapWorkers::MapWorkers(unsigned threads) {
  const unsigned count = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
  // Fewer threads where the system refuses to start more: the maps do not
  // depend on the number of threads.
  for (unsigned i = 1; i < count; ++i) {
    try {
      threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

MapWorkers::~MapWorkers() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    generation_.fetch_add(1);
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

void MapWorkers::work() {
  for (uint32_t i = next_++; i < count_; i = next_++) {
    try {
      (*task_)(i);
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!error_) {
        error_ = std::current_exception();
      }
    }
  }
}

void MapWorkers::serve() {
  uint64_t seen = 0;
  for (;;) {
    // A build runs its steps in quick succession: watch for the next one
    // briefly before sleeping.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    while (generation_.load() == seen && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return generation_.load() != seen; });
      seen = generation_.load();
      if (quit_) {
        return;
      }
    }
    work();
    std::lock_guard lock(mutex_);
    if (--busy_ == 0) {
      done_.notify_one();
    }
  }
}

void MapWorkers::run(uint32_t count, const std::function<void(uint32_t)>& task) {
  if (threads_.empty() || count <= 1) {
    for (uint32_t i = 0; i < count; ++i) {
      task(i);
    }
    return;
  }
  {
    std::lock_guard lock(mutex_);
    task_ = &task;
    count_ = count;
    next_.store(0);
    busy_ = static_cast<unsigned>(threads_.size());
    error_ = nullptr;
    generation_.fetch_add(1);
  }
  wake_.notify_all();
  work();
  std::exception_ptr error;
  {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    task_ = nullptr;
    std::swap(error, error_);
  }
  if (error) {
    std::rethrow_exception(error);
  }
}

MapShape buildLevelMaps(const RgbaImage& image, const MapSettings& settings, MapWorkers& workers,
                        MapTarget& target) {
  const uint32_t width = image.width, height = image.height;
  const uint32_t shorter = std::min(width, height);
  const uint32_t blocks =
      std::clamp<uint32_t>(settings.blocks, 1, std::min(kMaxMapBlocks, shorter));
  // Square-ish blocks: as many along the longer side as the block size fits.
  const double side = static_cast<double>(shorter) / blocks;
  const auto blocksAcross =
      static_cast<uint32_t>(std::clamp(std::round(width / side), 1.0, static_cast<double>(width)));
  const auto down = static_cast<uint32_t>(
      std::clamp(std::round(height / side), 1.0, static_cast<double>(height)));
  const std::vector<uint32_t> xEdges = blockEdges(width, blocksAcross);
  const std::vector<uint32_t> yEdges = blockEdges(height, down);

  // Histograms of r + g + b, one block per task. Large blocks are sampled
  // on a grid of every step-th pixel of every step-th row, which still
  // leaves each block over 16000 samples.
  const auto step = static_cast<uint32_t>(std::max(1.0, std::floor(side / 128.0)));
  const uint32_t blockCount = blocksAcross * down;
  std::vector<uint32_t> histograms(size_t{blockCount} * kBins, 0);
  std::vector<uint64_t> totals(blockCount, 0);
  auto countBlock = [&](uint32_t b) {
    const uint32_t bx = b % blocksAcross, by = b / blocksAcross;
    uint32_t* histogram = histograms.data() + size_t{b} * kBins;
    uint64_t count = 0;
    for (uint32_t y = yEdges[by]; y < yEdges[by + 1]; y += step) {
      const uint8_t* row = image.rgba.data() + size_t{y} * width * 4;
      for (uint32_t x = xEdges[bx]; x < xEdges[bx + 1]; x += step) {
        const uint8_t* p = row + size_t{x} * 4;
        ++histogram[uint32_t{p[0]} + p[1] + p[2]];
        ++count;
      }
    }
    totals[b] = count;
  };
  // The two maps are allocated first, on two threads, while the others
  // begin on the blocks.
  MapShape shape;
  shape.width = mapExtent(width, settings.scale);
  shape.height = mapExtent(height, settings.scale);
  workers.run(blockCount + 2, [&](uint32_t task) {
    if (task < 2) {
      target.allocate(static_cast<int>(task), shape.width, shape.height);
    } else {
      countBlock(task - 2);
    }
  });

  // Block levels, pulled apart where they are too close.
  const double spread = std::clamp(static_cast<double>(settings.minSpread), 0.0, 255.0);
  std::vector<double> high(size_t{blocksAcross} * down), low(size_t{blocksAcross} * down);
  for (uint32_t by = 0; by < down; ++by) {
    for (uint32_t bx = 0; bx < blocksAcross; ++bx) {
      const size_t b = size_t{by} * blocksAcross + bx;
      // The percentiles of what was counted: a large block's sample grid,
      // not its whole area.
      double hi = percentile(histograms.data() + b * kBins, totals[b], settings.highPercent);
      double lo = percentile(histograms.data() + b * kBins, totals[b], settings.lowPercent);
      lo = std::min(lo, hi);
      if (hi - lo < spread) {
        const double middle = std::clamp((hi + lo) / 2.0, spread / 2.0, 255.0 - spread / 2.0);
        hi = middle + spread / 2.0;
        lo = middle - spread / 2.0;
      }
      high[b] = hi;
      low[b] = lo;
    }
  }
  for (int pass = 0; pass < 2; ++pass) {
    blur(high, blocksAcross, down);
    blur(low, blocksAcross, down);
  }

  const uint32_t mapWidth = shape.width;
  const uint32_t mapHeight = shape.height;
  shape.xMult = coveringMult(width, mapWidth);
  shape.yMult = coveringMult(height, mapHeight);
  const std::vector<Tap> columns = taps(width, mapWidth, shape.xMult, xEdges);
  const std::vector<Tap> rows = taps(height, mapHeight, shape.yMult, yEdges);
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
  workers.run((mapHeight + band - 1) / band, [&](uint32_t task) {
    constexpr uint32_t kSpan = 512;
    float values[kSpan];
    for (uint32_t my = task * band; my < std::min(mapHeight, (task + 1) * band); ++my) {
      const Tap& r = rows[my];
      for (int map = 0; map < 2; ++map) {
        const std::vector<double>& grid = map == 0 ? highAcross : lowAcross;
        const double* top = grid.data() + size_t{r.first} * mapWidth;
        const double* bottom = grid.data() + size_t{r.second} * mapWidth;
        for (uint32_t from = 0; from < mapWidth; from += kSpan) {
          const uint32_t count = std::min(kSpan, mapWidth - from);
          for (uint32_t i = 0; i < count; ++i) {
            const uint32_t mx = from + i;
            values[i] = static_cast<float>(
                std::clamp(top[mx] * (1.0 - r.weight) + bottom[mx] * r.weight, 0.0, 255.0));
          }
          target.store(map, from, my, values, count);
        }
      }
    }
  });
  return shape;
}

LevelMaps buildLevelMaps(const RgbaImage& image, const MapSettings& settings, unsigned threads) {
  struct Target final : MapTarget {
    LevelMaps maps;
    void allocate(int map, uint32_t width, uint32_t height) override {
      FloatMap& to = map == 0 ? maps.upper : maps.lower;
      to.width = width;
      to.height = height;
      to.bits.resize(size_t{width} * height);
    }
    void store(int map, uint32_t x, uint32_t y, const float* values, uint32_t count) override {
      FloatMap& to = map == 0 ? maps.upper : maps.lower;
      std::memcpy(to.bits.data() + size_t{y} * to.width + x, values, size_t{count} * 4);
    }
  } target;
  MapWorkers workers(threads);
  const MapShape shape = buildLevelMaps(image, settings, workers, target);
  target.maps.xMult = shape.xMult;
  target.maps.yMult = shape.yMult;
  return std::move(target.maps);
}

} // namespace kelto
