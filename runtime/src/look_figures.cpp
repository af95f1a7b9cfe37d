// The look figures (kx/look.hpp): what an effect did to a photograph, on
// CIELAB from the sRGB bytes. Every sum is taken in an order fixed by the
// picture alone: a row's in column order, the rows' in row order, so the
// figures do not depend on how many threads count them.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "errors.h"
#include "kx/look.hpp"
#include "thread_pool.h"

namespace kx {
namespace {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
// Rows per task: the tasks, and so the sums, are the same on any pool.
constexpr uint32_t kBand = 8;
constexpr uint32_t kBlock = 16;    // the noise figure's blocks
constexpr uint32_t kFine = 5;      // the detail figure's fine box
constexpr uint32_t kCoarse = 33;   // the detail figure's coarse box, and the halo's
constexpr uint32_t kNear = 2;      // the halo's band: farther than this from an edge,
constexpr uint32_t kFar = 12;      // and at most this far
constexpr double kColoured = 10.0; // C* above which a pixel counts for chroma
constexpr double kDark = 25.0;     // L* below which a pixel counts for shadow

// sRGB bytes to linear light.
std::array<double, 256> linearTable() {
  std::array<double, 256> table{};
  for (int v = 0; v < 256; ++v) {
    const double c = v / 255.0;
    table[v] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  }
  return table;
}

struct Lab {
  double L, a, b;
};

class LabConverter {
public:
  LabConverter()
      : linear_(linearTable()), delta3_(std::pow(6.0 / 29.0, 3.0)),
        slope_(3 * std::pow(6.0 / 29.0, 2.0)) {}

  Lab operator()(const uint8_t* pixel) const noexcept {
    const double r = linear_[pixel[0]], g = linear_[pixel[1]], b = linear_[pixel[2]];
    const double x = (r * 0.4124564 + g * 0.3575761 + b * 0.1804375) / 0.95047;
    const double y = (r * 0.2126729 + g * 0.7151522 + b * 0.0721750) / 1.0;
    const double z = (r * 0.0193339 + g * 0.1191920 + b * 0.9503041) / 1.08883;
    const double fx = f(x), fy = f(y), fz = f(z);
    return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
  }

private:
  double f(double t) const noexcept { return t > delta3_ ? std::cbrt(t) : t / slope_ + 4.0 / 29.0; }
  std::array<double, 256> linear_;
  double delta3_, slope_;
};

// L* and C* of the colours met lately: photographs repeat colours nearby,
// and each costs three cube roots and a hypotenuse.
class ColourCache {
public:
  struct Entry {
    uint32_t key = ~uint32_t{0}; // r | g << 8 | b << 16, or none
    double L = 0, C = 0;
  };
  explicit ColourCache(const LabConverter& lab) : lab_(lab), entries_(kSize) {}

  const Entry& operator()(const uint8_t* p) noexcept {
    const uint32_t key = p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    Entry& e = entries_[(key * 2654435761u) >> (32 - kBits)];
    if (e.key != key) {
      const Lab c = lab_(p);
      e = {key, c.L, std::hypot(c.a, c.b)};
    }
    return e;
  }

private:
  static constexpr unsigned kBits = 14;
  static constexpr size_t kSize = size_t{1} << kBits;
  const LabConverter& lab_;
  std::vector<Entry> entries_;
};

// Count, mean and sum of squared deviations of a set of values, combined
// part by part (the parallel form of Welford's method).
struct Moments {
  double count = 0, mean = 0, m2 = 0;

  // The moments of values[0, n), by two passes over them.
  static Moments of(const double* values, size_t n) noexcept {
    Moments m;
    if (n == 0) {
      return m;
    }
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
      sum += values[i];
    }
    m.count = static_cast<double>(n);
    m.mean = sum / m.count;
    for (size_t i = 0; i < n; ++i) {
      const double d = values[i] - m.mean;
      m.m2 += d * d;
    }
    return m;
  }

  void add(const Moments& other) noexcept {
    if (other.count == 0) {
      return;
    }
    if (count == 0) {
      *this = other;
      return;
    }
    const double total = count + other.count;
    const double delta = other.mean - mean;
    mean += delta * (other.count / total);
    m2 += other.m2 + delta * delta * (count * (other.count / total));
    count = total;
  }

  double std() const noexcept { return std::sqrt(m2 / count); }
};

// A spread before under this (in L*) is rounding: the box means of a flat
// area are not quite its level. Any real spread of the bytes is far larger
// (one pixel of a 16x16 block a byte apart from the rest gives 0.01).
constexpr double kNoSpread = 1e-9;

double ratioOfStd(const Moments& after, const Moments& before) {
  if (before.count == 0) {
    return kNone;
  }
  const double s0 = before.std();
  return s0 > kNoSpread ? after.std() / s0 : kNone;
}

// A plane of doubles, row-major.
struct Plane {
  uint32_t width = 0, height = 0;
  std::vector<double> values;
  const double* row(uint32_t y) const noexcept { return values.data() + size_t{y} * width; }
  double* row(uint32_t y) noexcept { return values.data() + size_t{y} * width; }
};

// Per-row sums of the colour figures.
struct RowSums {
  double chroma0 = 0, chroma1 = 0; // C* over the coloured pixels
  uint64_t coloured = 0;
  double shadow = 0; // L* after - before over the dark pixels
  uint64_t dark = 0;
  uint64_t clipped0 = 0, clipped1 = 0;
};

bool clipped(const uint8_t* p) noexcept {
  return p[0] <= 1 || p[0] >= 254 || p[1] <= 1 || p[1] >= 254 || p[2] <= 1 || p[2] >= 254;
}

// Sums of plane rows [first, last] (inclusive) at every column, and their
// running sums along the row: window(lo, hi) is the sum over the columns
// lo..hi of those rows. Moved down the plane a row at a time, it adds the
// rows coming in and takes off those going out (in row order), so a task
// that starts at the same row gets the same sums.
class ColumnBoxes {
public:
  explicit ColumnBoxes(uint32_t width) : columns_(width), prefix_(size_t{width} + 1) {}

  void sum(const Plane& plane, uint32_t first, uint32_t last) noexcept {
    const uint32_t width = plane.width;
    if (!held_ || first < first_ || last < last_ || first > last_) {
      std::copy_n(plane.row(first), width, columns_.data());
      for (uint32_t y = first + 1; y <= last; ++y) {
        add(plane.row(y), 1.0);
      }
    } else {
      for (uint32_t y = last_ + 1; y <= last; ++y) {
        add(plane.row(y), 1.0);
      }
      for (uint32_t y = first_; y < first; ++y) {
        add(plane.row(y), -1.0);
      }
    }
    held_ = true;
    first_ = first;
    last_ = last;
    double running = 0;
    prefix_[0] = 0;
    for (uint32_t x = 0; x < width; ++x) {
      running += columns_[x];
      prefix_[x + 1] = running;
    }
  }

  double window(uint32_t lo, uint32_t hi) const noexcept { return prefix_[hi + 1] - prefix_[lo]; }

private:
  void add(const double* row, double sign) noexcept {
    for (size_t x = 0; x < columns_.size(); ++x) {
      columns_[x] += sign * row[x];
    }
  }

  std::vector<double> columns_;
  std::vector<double> prefix_;
  bool held_ = false;
  uint32_t first_ = 0, last_ = 0;
};

// The gradient magnitude of L* at (x, y): central differences, one-sided
// at the borders, 0 along a side of one pixel.
double gradient(const Plane& L, uint32_t x, uint32_t y) noexcept {
  const auto along = [](double before, double here, double after, bool first, bool last) {
    if (first && last) {
      return 0.0;
    }
    if (first) {
      return after - here;
    }
    if (last) {
      return here - before;
    }
    return (after - before) / 2.0;
  };
  const double* row = L.row(y);
  const bool left = x == 0, right = x + 1 == L.width;
  const bool top = y == 0, bottom = y + 1 == L.height;
  const double gx = along(left ? 0 : row[x - 1], row[x], right ? 0 : row[x + 1], left, right);
  const double gy =
      along(top ? 0 : L.row(y - 1)[x], row[x], bottom ? 0 : L.row(y + 1)[x], top, bottom);
  return std::sqrt(gx * gx + gy * gy);
}

uint64_t bitsOf(double value) noexcept {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The value at `rank` (0-based, ascending) of the gradient magnitudes: a
// histogram of their top 16 bits (non-negative doubles order as their
// bits), then the values of the bucket that holds the rank.
double gradientAtRank(ThreadPool::Impl& pool, const Plane& L, uint64_t rank) {
  constexpr unsigned kShift = 48;
  const uint32_t bands = (L.height - 1) / kBand + 1;
  std::vector<std::vector<uint32_t>> counts(bands);
  detail::runTasks(pool, bands, [&](uint64_t band) {
    std::vector<uint32_t>& mine = counts[static_cast<size_t>(band)];
    mine.assign(size_t{1} << 16, 0);
    const uint32_t last = static_cast<uint32_t>(std::min<uint64_t>(L.height, (band + 1) * kBand));
    for (uint32_t y = static_cast<uint32_t>(band) * kBand; y < last; ++y) {
      for (uint32_t x = 0; x < L.width; ++x) {
        ++mine[static_cast<size_t>(bitsOf(gradient(L, x, y)) >> kShift)];
      }
    }
  });
  uint64_t below = 0;
  uint64_t bucket = 0;
  for (;; ++bucket) {
    uint64_t inBucket = 0;
    for (const auto& c : counts) {
      inBucket += c[static_cast<size_t>(bucket)];
    }
    if (below + inBucket > rank) {
      break;
    }
    below += inBucket;
  }
  counts.clear();
  std::vector<std::vector<double>> found(bands);
  detail::runTasks(pool, bands, [&](uint64_t band) {
    const uint32_t last = static_cast<uint32_t>(std::min<uint64_t>(L.height, (band + 1) * kBand));
    for (uint32_t y = static_cast<uint32_t>(band) * kBand; y < last; ++y) {
      for (uint32_t x = 0; x < L.width; ++x) {
        const double g = gradient(L, x, y);
        if (bitsOf(g) >> kShift == bucket) {
          found[static_cast<size_t>(band)].push_back(g);
        }
      }
    }
  });
  std::vector<double> candidates;
  for (const auto& f : found) {
    candidates.insert(candidates.end(), f.begin(), f.end());
  }
  const auto nth = candidates.begin() + static_cast<ptrdiff_t>(rank - below);
  std::nth_element(candidates.begin(), nth, candidates.end());
  return *nth;
}

// For each pixel, whether a marked pixel of its row lies within `reach`
// columns of it.
void rowReach(const std::vector<uint8_t>& marks, uint32_t width, uint32_t y, uint32_t reach,
              uint8_t* out) noexcept {
  const uint8_t* row = marks.data() + size_t{y} * width;
  // The nearest mark at or left of x, then at or right of it.
  int64_t last = -int64_t{reach} - 1;
  for (uint32_t x = 0; x < width; ++x) {
    if (row[x]) {
      last = x;
    }
    out[x] = x - last <= reach;
  }
  last = int64_t{width} + reach;
  for (uint32_t x = width; x-- > 0;) {
    if (row[x]) {
      last = x;
    }
    out[x] = out[x] || last - x <= reach;
  }
}

// For each pixel of row y, whether `rows` marks a pixel of its column within
// `reach` rows of it.
void columnReach(const std::vector<uint8_t>& rows, uint32_t width, uint32_t height, uint32_t y,
                 uint32_t reach, uint8_t* out) noexcept {
  std::fill_n(out, width, 0);
  const uint32_t last = std::min(height - 1, y + reach);
  for (uint32_t r = y > reach ? y - reach : 0; r <= last; ++r) {
    const uint8_t* marks = rows.data() + size_t{r} * width;
    for (uint32_t x = 0; x < width; ++x) {
      out[x] = static_cast<uint8_t>(out[x] | marks[x]);
    }
  }
}

// The noise figure's flat blocks: the tenth (at least one) of the whole
// 16x16 blocks with the lowest L* standard deviation, as a pixel mask (1 in
// a chosen block).
std::vector<uint8_t> flatBlocks(ThreadPool::Impl& pool, const Plane& L) {
  const uint32_t across = L.width / kBlock, down = L.height / kBlock;
  std::vector<double> spread(size_t{across} * down);
  detail::runTasks(pool, down, [&](uint64_t by) {
    std::vector<double> values(kBlock * kBlock);
    for (uint32_t bx = 0; bx < across; ++bx) {
      size_t n = 0;
      for (uint32_t y = 0; y < kBlock; ++y) {
        const double* row = L.row(static_cast<uint32_t>(by) * kBlock + y) + bx * kBlock;
        for (uint32_t x = 0; x < kBlock; ++x) {
          values[n++] = row[x];
        }
      }
      spread[static_cast<size_t>(by) * across + bx] = Moments::of(values.data(), n).std();
    }
  });
  std::vector<uint32_t> order(spread.size());
  for (uint32_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t p, uint32_t q) { return spread[p] < spread[q]; });
  const size_t count = std::max<size_t>(1, spread.size() / 10);
  std::vector<uint8_t> mask(size_t{L.width} * L.height, 0);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t bx = order[i] % across, by = order[i] / across;
    for (uint32_t y = 0; y < kBlock; ++y) {
      std::fill_n(mask.data() + size_t{by * kBlock + y} * L.width + bx * kBlock, kBlock, 1);
    }
  }
  return mask;
}

// What each row gives the spread figures, before (0) and after (1).
struct RowSpread {
  Moments noise[2], detail[2], halo[2];
};

} // namespace

LookFigures lookFigures(const Image& before, const Image& after, ThreadPool* pool) {
  if (!before || !after) {
    throw Error(ErrorCode::InvalidArgument,
                "cannot measure the look: an image is empty; give two images of the same size");
  }
  const uint32_t width = before.width(), height = before.height();
  if (after.width() != width || after.height() != height) {
    throw Error(ErrorCode::InvalidArgument,
                "cannot measure the look: the image before is " + detail::sizeText(width, height) +
                    " and the one after " + detail::sizeText(after.width(), after.height()) +
                    "; give two images of the same size");
  }
  ThreadPool::Impl& workers =
      detail::PoolAccess::of(pool != nullptr ? *pool : ThreadPool::shared());
  const uint32_t bands = (height - 1) / kBand + 1;
  const auto bandRows = [&](uint64_t band) {
    const uint32_t first = static_cast<uint32_t>(band) * kBand;
    return std::pair{first, std::min(height, first + kBand)};
  };
  const size_t pixels = size_t{width} * height;

  // L* of both, and the colour figures' sums.
  const LabConverter lab;
  Plane L[2];
  for (Plane& plane : L) {
    plane.width = width;
    plane.height = height;
    plane.values.resize(pixels);
  }
  std::vector<RowSums> rowSums(height);
  // In parts of whole rows, each with a cache of its own.
  const uint32_t parts = std::min<uint32_t>(height, 64);
  detail::runTasks(workers, parts, [&](uint64_t part) {
    ColourCache colours(lab);
    const auto first = static_cast<uint32_t>(uint64_t{height} * part / parts);
    const auto last = static_cast<uint32_t>(uint64_t{height} * (part + 1) / parts);
    for (uint32_t y = first; y < last; ++y) {
      RowSums& sums = rowSums[y];
      const uint8_t* p0 = before.row(y);
      const uint8_t* p1 = after.row(y);
      for (uint32_t x = 0; x < width; ++x, p0 += 4, p1 += 4) {
        const ColourCache::Entry c0 = colours(p0);
        const ColourCache::Entry c1 = colours(p1);
        L[0].row(y)[x] = c0.L;
        L[1].row(y)[x] = c1.L;
        if (c0.C > kColoured) {
          sums.chroma0 += c0.C;
          sums.chroma1 += c1.C;
          ++sums.coloured;
        }
        if (c0.L < kDark) {
          sums.shadow += c1.L - c0.L;
          ++sums.dark;
        }
        sums.clipped0 += clipped(p0);
        sums.clipped1 += clipped(p1);
      }
    }
  });
  RowSums total;
  for (const RowSums& s : rowSums) {
    total.chroma0 += s.chroma0;
    total.chroma1 += s.chroma1;
    total.coloured += s.coloured;
    total.shadow += s.shadow;
    total.dark += s.dark;
    total.clipped0 += s.clipped0;
    total.clipped1 += s.clipped1;
  }
  LookFigures figures{kNone, kNone, kNone, kNone, kNone, kNone};
  if (total.coloured > 0) {
    const double n = static_cast<double>(total.coloured);
    figures.chroma = (total.chroma1 / n) / (total.chroma0 / n);
  }
  if (total.dark > 0) {
    figures.shadow = total.shadow / static_cast<double>(total.dark);
  }
  const double count = static_cast<double>(pixels);
  figures.clip = 100.0 * (static_cast<double>(total.clipped1) / count) -
                 100.0 * (static_cast<double>(total.clipped0) / count);

  // The halo's band around the strongest edges: E, then each row's reach
  // of it, then B.
  const uint64_t rank = (99 * (uint64_t{pixels} - 1) + 99) / 100;
  const double strong = gradientAtRank(workers, L[0], rank);
  std::vector<uint8_t> edges(pixels);
  detail::runTasks(workers, bands, [&](uint64_t band) {
    const auto [first, last] = bandRows(band);
    for (uint32_t y = first; y < last; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        edges[size_t{y} * width + x] = gradient(L[0], x, y) >= strong;
      }
    }
  });
  std::vector<uint8_t> nearRow(pixels), farRow(pixels);
  detail::runTasks(workers, bands, [&](uint64_t band) {
    const auto [first, last] = bandRows(band);
    for (uint32_t y = first; y < last; ++y) {
      rowReach(edges, width, y, kNear, nearRow.data() + size_t{y} * width);
      rowReach(edges, width, y, kFar, farRow.data() + size_t{y} * width);
    }
  });
  edges = {};

  const bool noiseMeasured = std::min(width, height) >= kBlock;
  const std::vector<uint8_t> flat =
      noiseMeasured ? flatBlocks(workers, L[0]) : std::vector<uint8_t>{};
  const bool detailMeasured = std::min(width, height) >= kCoarse;

  // Each row's moments of the spread figures.
  std::vector<RowSpread> rowSpread(height);
  detail::runTasks(workers, bands, [&](uint64_t band) {
    const auto [first, last] = bandRows(band);
    ColumnBoxes coarseBoxes[2]{ColumnBoxes(width), ColumnBoxes(width)};
    ColumnBoxes fineBoxes[2]{ColumnBoxes(width), ColumnBoxes(width)};
    ColumnBoxes smallBoxes[2]{ColumnBoxes(width), ColumnBoxes(width)};
    std::vector<uint8_t> inBand(width), nearBand(width);
    std::vector<double> values(width);
    constexpr uint32_t half = kCoarse / 2;
    for (uint32_t y = first; y < last; ++y) {
      // B on this row: within reach of E on some row 12 away, and not on
      // any row 2 away.
      columnReach(farRow, width, height, y, kFar, inBand.data());
      columnReach(nearRow, width, height, y, kNear, nearBand.data());
      bool anyBand = false;
      for (uint32_t x = 0; x < width; ++x) {
        inBand[x] = inBand[x] & !nearBand[x];
        anyBand = anyBand || inBand[x];
      }
      const bool detailRow = detailMeasured && y >= half && y + half < height;
      const bool noiseRow = noiseMeasured && y >= 1 && y + 1 < height;
      for (int side = 0; side < 2; ++side) {
        const Plane& plane = L[side];
        const double* row = plane.row(y);
        ColumnBoxes& coarse = coarseBoxes[side];
        ColumnBoxes& fine = fineBoxes[side];
        ColumnBoxes& small = smallBoxes[side];
        RowSpread& spread = rowSpread[y];
        const uint32_t top = y > half ? y - half : 0, bottom = std::min(height - 1, y + half);
        if (anyBand || detailRow) {
          coarse.sum(plane, top, bottom);
        }
        if (anyBand) {
          const double rows = bottom - top + 1;
          size_t n = 0;
          for (uint32_t x = 0; x < width; ++x) {
            if (inBand[x]) {
              const uint32_t lo = x > half ? x - half : 0, hi = std::min(width - 1, x + half);
              const double mean = coarse.window(lo, hi) / (rows * (hi - lo + 1));
              values[n++] = row[x] - mean;
            }
          }
          spread.halo[side] = Moments::of(values.data(), n);
        }
        if (detailRow) {
          constexpr uint32_t f = kFine / 2;
          fine.sum(plane, y - f, y + f);
          size_t n = 0;
          for (uint32_t x = half; x + half < width; ++x) {
            values[n++] = fine.window(x - f, x + f) / double{kFine * kFine} -
                          coarse.window(x - half, x + half) / double{kCoarse * kCoarse};
          }
          spread.detail[side] = Moments::of(values.data(), n);
        }
        if (noiseRow) {
          const uint8_t* mask = flat.data() + size_t{y} * width;
          size_t n = 0;
          bool any = false;
          for (uint32_t x = 1; x + 1 < width; ++x) {
            any = any || mask[x];
          }
          if (any) {
            small.sum(plane, y - 1, y + 1);
            for (uint32_t x = 1; x + 1 < width; ++x) {
              if (mask[x]) {
                values[n++] = row[x] - small.window(x - 1, x + 1) / 9.0;
              }
            }
            spread.noise[side] = Moments::of(values.data(), n);
          }
        }
      }
    }
  });
  RowSpread sum;
  for (const RowSpread& s : rowSpread) {
    for (int side = 0; side < 2; ++side) {
      sum.noise[side].add(s.noise[side]);
      sum.detail[side].add(s.detail[side]);
      sum.halo[side].add(s.halo[side]);
    }
  }
  if (noiseMeasured) {
    figures.noise = ratioOfStd(sum.noise[1], sum.noise[0]);
  }
  if (detailMeasured) {
    figures.detail = ratioOfStd(sum.detail[1], sum.detail[0]);
  }
  figures.halo = ratioOfStd(sum.halo[1], sum.halo[0]);
  return figures;
}

} // namespace kx
