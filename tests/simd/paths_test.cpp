// Every vector path this CPU has against the scalar path, byte for byte:
// every byte triple, adversarial parameters and map values, spans of every
// short length at odd starts, multipliers below, at and above 1, far columns,
// and output in place. The paths are called directly, so one process runs
// them all.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>

#include "paths.h"

namespace {

using kernels::Path;

float fromBits(uint32_t b) { return std::bit_cast<float>(b); }

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Parameter and map values that break naive vector code: both zeros, NaNs
// with payloads and signs, infinities, subnormals, the extremes, and values at
// the pipeline's thresholds (the 0.1 floor, the cap of 5).
const float kSpecial[] = {0.0f,
                          -0.0f,
                          1.0f,
                          -1.0f,
                          0.5f,
                          2.0f,
                          1e-3f,
                          255.0f,
                          256.0f,
                          kNaN,
                          fromBits(0xFFC00001u), // negative NaN with a payload
                          fromBits(0x7F800001u), // signalling NaN
                          kInf,
                          -kInf,
                          fromBits(0x00000001u), // smallest subnormal
                          fromBits(0x007FFFFFu), // largest subnormal
                          fromBits(0x80000005u), // negative subnormal
                          std::numeric_limits<float>::min(),
                          std::numeric_limits<float>::max(),
                          -std::numeric_limits<float>::max(),
                          0.1f,
                          4.9999995f,
                          5.0f,
                          1e30f};

// Memory with an inaccessible page on each side, the bytes placed flush
// against one of them: a read past either end of the data faults there.
class GuardedBytes {
public:
  enum Flush { kAtStart, kAtEnd };
  GuardedBytes(size_t bytes, Flush flush) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t inner = (bytes + page - 1) / page * page;
    size_ = inner + 2 * page;
    void* region = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) {
      throw std::runtime_error("cannot map test memory");
    }
    region_ = static_cast<uint8_t*>(region);
    mprotect(region_ + page, inner, PROT_READ | PROT_WRITE);
    data_ = flush == kAtStart ? region_ + page : region_ + page + inner - bytes;
  }
  ~GuardedBytes() { munmap(region_, size_); }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  uint8_t* data() const { return data_; }

private:
  uint8_t* region_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// A LevelMap holding the columns [c0, c1] and rows [r0, r1] a case samples,
// and the 16 columns below c0 where the map has them (a lane path may read up
// to 15 columns below the first it uses, never past the last one sampled).
// The record's base is placed so that element (x, y) lands in this storage;
// nothing outside it is accessible, so a read below the first column of row
// r0 or past the last of row r1 faults (the data lies against the guard page
// at the given end).
struct WindowMap {
  WindowMap(uint32_t c0, uint32_t c1, uint32_t r0, uint32_t r1, GuardedBytes::Flush flush)
      : firstColumn(c0 < kSpare ? 0 : c0 - kSpare), rowFloats(c1 + 1 - firstColumn), firstRow(r0),
        count(size_t(rowFloats) * (r1 - r0 + 1)), bytes(4 * count, flush),
        data(reinterpret_cast<float*>(bytes.data())) {
    record.stride = rowFloats * sizeof(float);
    record.base =
        reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(data) - uintptr_t{4} * firstColumn -
                                uintptr_t{firstRow} * record.stride);
  }
  static constexpr uint32_t kSpare = 16;
  // Random map values on the 0-255 scale, with a share of special values.
  void fill(std::mt19937& rng, double specialShare) {
    std::uniform_real_distribution<float> level(0.0f, 255.0f);
    std::uniform_real_distribution<double> pick(0.0, 1.0);
    std::uniform_int_distribution<size_t> special(0, std::size(kSpecial) - 1);
    for (size_t i = 0; i < count; ++i) {
      data[i] = pick(rng) < specialShare ? kSpecial[special(rng)] : level(rng);
    }
  }
  uint32_t firstColumn;
  uint32_t rowFloats;
  uint32_t firstRow;
  size_t count;
  GuardedBytes bytes;
  float* data;
  kx_allocation_record record{};
};

// The two maps of a case, the same size: the upper one against a guard page
// at its start, the lower one at its end.
struct MapPair {
  MapPair(uint32_t c0, uint32_t c1, uint32_t r0, uint32_t r1)
      : upper(c0, c1, r0, r1, GuardedBytes::kAtStart), lower(c0, c1, r0, r1, GuardedBytes::kAtEnd) {
  }
  void fill(std::mt19937& rng, double specialShare) {
    upper.fill(rng, specialShare);
    lower.fill(rng, specialShare);
  }
  frame::Settings settings(float s, float sat, float xm, float ym) const {
    return {&upper.record, &lower.record, s, sat, xm, ym};
  }
  WindowMap upper;
  WindowMap lower;
};

// The map column (or row) of pixel column (or row) x, by the scalar rule.
uint32_t mapCoordinate(uint32_t x, float mult) { return tone::mapIndex(tone::mapProduct(x, mult)); }

struct Span {
  uint32_t y, xStart, xEnd;
};

// Runs one span on a path into a copy of `initial` (the output buffer, with
// room around the span); in may be that same buffer (in place).
std::vector<uint8_t> runSpan(int kernel, Path path, const frame::Settings& settings,
                             const Span& span, const std::vector<uint8_t>& input,
                             const std::vector<uint8_t>& initial, size_t offset, bool inPlace) {
  std::vector<uint8_t> out = inPlace ? input : initial;
  ExpandParams params{};
  params.in = inPlace ? out.data() + offset : input.data() + offset;
  params.out = out.data() + offset;
  params.y = span.y;
  simdtest::expandKernel(kernel, path, settings, &params, span.xStart, span.xEnd);
  return out;
}

// The first byte where two outputs differ, described; empty when identical.
std::string firstDifference(const std::vector<uint8_t>& expected,
                            const std::vector<uint8_t>& actual) {
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] != actual[i]) {
      return "byte " + std::to_string(i) + " (pixel " + std::to_string(i / 4) + ", channel " +
             std::to_string(i % 4) + "): scalar " + std::to_string(expected[i]) + ", vector " +
             std::to_string(actual[i]);
    }
  }
  return {};
}

// Every span in `spans` on every vector path against the scalar path. The
// input holds the span's pixels from `offset` (bytes); the output buffer
// starts as `initial`, so bytes outside the span must stay as they were.
void expectPathsAgree(int kernel, const frame::Settings& settings, const Span& span,
                      const std::vector<uint8_t>& input, const std::vector<uint8_t>& initial,
                      size_t offset, const std::string& what) {
  for (const bool inPlace : {false, true}) {
    const std::vector<uint8_t> expected =
        runSpan(kernel, Path::Scalar, settings, span, input, initial, offset, inPlace);
    for (const Path path : simdtest::vectorPaths()) {
      const std::vector<uint8_t> actual =
          runSpan(kernel, path, settings, span, input, initial, offset, inPlace);
      const std::string difference = firstDifference(expected, actual);
      ASSERT_TRUE(difference.empty())
          << simdtest::kKernelNames[kernel] << " on " << simdtest::pathName(path) << ", " << what
          << ", row " << span.y << " [" << span.xStart << ", " << span.xEnd << ")"
          << (inPlace ? " in place" : "") << ": " << difference;
    }
  }
}

std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) {
    b = static_cast<uint8_t>(rng());
  }
  return bytes;
}

std::string describe(float v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9g (0x%08X)", static_cast<double>(v),
                std::bit_cast<uint32_t>(v));
  return text;
}

TEST(VectorPaths, ReportsWhichPathsRun) {
  std::string names;
  for (const Path path : simdtest::vectorPaths()) {
    names += std::string(" ") + simdtest::pathName(path);
  }
  std::cout << "vector paths on this CPU:" << names << "\n";
  for (int p = static_cast<int>(dispatch::bestPath()) + 1; p <= static_cast<int>(Path::Avx512);
       ++p) {
    std::cout << "not tested here: " << simdtest::pathName(static_cast<Path>(p))
              << " (this CPU or its system lacks it)\n";
  }
  EXPECT_FALSE(simdtest::vectorPaths().empty());
}

// All 2^24 red, green, blue triples (alpha random) in rows of 4096, through
// every kernel, with random maps at a quarter of the resolution.
TEST(VectorPaths, EveryByteTriple) {
  constexpr uint32_t kWidth = 4096;
  constexpr uint32_t kRows = (1u << 24) / kWidth;
  std::mt19937 rng(24);
  const float mult = 0.25f;
  MapPair maps(0, mapCoordinate(kWidth - 1, mult), 0, mapCoordinate(kRows - 1, mult));
  maps.fill(rng, 0.0);
  std::vector<uint8_t> image(size_t{4} << 24);
  for (uint32_t i = 0; i < (1u << 24); ++i) {
    image[4 * size_t{i}] = static_cast<uint8_t>(i);
    image[4 * size_t{i} + 1] = static_cast<uint8_t>(i >> 8);
    image[4 * size_t{i} + 2] = static_cast<uint8_t>(i >> 16);
    image[4 * size_t{i} + 3] = static_cast<uint8_t>(rng());
  }
  const frame::Settings settings = maps.settings(0.8f, 1.3f, mult, mult);
  for (int kernel = 0; kernel < simdtest::kKernelCount; ++kernel) {
    std::vector<uint8_t> expected(image.size());
    std::vector<uint8_t> actual(image.size());
    const auto run = [&](Path path, std::vector<uint8_t>& out) {
      for (uint32_t y = 0; y < kRows; ++y) {
        ExpandParams params{};
        params.in = image.data() + size_t{4} * kWidth * y;
        params.out = out.data() + size_t{4} * kWidth * y;
        params.y = y;
        simdtest::expandKernel(kernel, path, settings, &params, 0, kWidth);
      }
    };
    run(Path::Scalar, expected);
    for (const Path path : simdtest::vectorPaths()) {
      run(path, actual);
      const std::string difference = firstDifference(expected, actual);
      ASSERT_TRUE(difference.empty()) << simdtest::kKernelNames[kernel] << " on "
                                      << simdtest::pathName(path) << ": " << difference;
    }
  }
}

// Every pair of special strength and saturation values, over maps whose
// elements are half special values, on a row with a tail for the scalar walk.
TEST(VectorPaths, SpecialParametersAndMapValues) {
  std::mt19937 rng(7);
  constexpr uint32_t kWidth = 515;
  const float mult = 0.5f;
  MapPair maps(0, mapCoordinate(kWidth - 1, mult), 0, 3);
  for (const float s : kSpecial) {
    for (const float sat : kSpecial) {
      maps.fill(rng, 0.5);
      const std::vector<uint8_t> input = randomBytes(rng, 4 * kWidth);
      const std::vector<uint8_t> initial(input.size(), 0x5A);
      const frame::Settings settings = maps.settings(s, sat, mult, 1.0f);
      for (int kernel = 0; kernel < simdtest::kKernelCount; ++kernel) {
        expectPathsAgree(kernel, settings, {3, 0, kWidth}, input, initial, 0,
                         "strength " + describe(s) + ", saturation " + describe(sat));
      }
    }
  }
}

// Spans of every length from 0 to 40 at odd (and some even) starts, for
// multipliers below, at and above 1 and ones whose products are 0, negative
// or NaN. The output buffer has room on both sides that must stay untouched.
TEST(VectorPaths, ShortSpansAndMultipliers) {
  // 0.75 and its neighbours: the largest multiplier with level runs and the
  // nearest ones with and without.
  const float mults[] = {
      0.0f,        -0.0f, -1.0f,       kNaN,  -kInf,       fromBits(0x00000001u), 0.1f, 0.25f,
      1.0f / 3.0f, 0.5f,  0.74999994f, 0.75f, 0.75000006f, 0.99999994f,           1.0f, 1.0000001f,
      1.5f,        2.0f,  3.75f,       8.0f};
  const uint32_t starts[] = {0, 1, 2, 3, 7, 13, 101, 1023};
  constexpr uint32_t kGuard = 8; // pixels on each side of the span
  std::mt19937 rng(40);
  for (const float mult : mults) {
    for (const uint32_t xStart : starts) {
      for (uint32_t length = 0; length <= 40; ++length) {
        const uint32_t xEnd = xStart + length;
        const uint32_t y = static_cast<uint32_t>(rng() % 64);
        const uint32_t last = length == 0 ? xStart : xEnd - 1;
        const uint32_t c0 = mapCoordinate(xStart, mult);
        const uint32_t c1 = mapCoordinate(last, mult);
        const uint32_t r = mapCoordinate(y, 0.5f);
        MapPair maps(std::min(c0, c1), std::max(c0, c1), r, r);
        maps.fill(rng, 0.1);
        const std::vector<uint8_t> input = randomBytes(rng, 4 * (length + 2 * kGuard));
        const std::vector<uint8_t> initial = randomBytes(rng, input.size());
        const frame::Settings settings = maps.settings(0.9f, 1.7f, mult, 0.5f);
        for (int kernel = 0; kernel < simdtest::kKernelCount; ++kernel) {
          expectPathsAgree(kernel, settings, {y, xStart, xEnd}, input, initial, 4 * kGuard,
                           "xMult " + describe(mult));
        }
      }
    }
  }
}

// Columns where float(x) rounds (2^24 and up) and near the top of the signed
// range, where a product of 2^31 or more sends the whole span to the scalar
// walk; and spans that write nothing (xStart >= xEnd as signed numbers).
TEST(VectorPaths, FarColumnsAndEmptySpans) {
  const uint32_t starts[] = {(1u << 24) - 21, (1u << 24) + 3, (1u << 26) + 1, (1u << 31) - 45,
                             0x7FFFFFF0u - 40};
  // Long spans take level runs in pieces (multipliers up to 0.75); at far
  // columns a piece's columns may overflow a run, and a group's its window.
  const uint32_t lengths[] = {1, 7, 8, 9, 16, 17, 40, 1500};
  const float mults[] = {1.0f / 4096.0f, 1e-7f, 0.5f, 0.74999994f, 0.75f, 0.999f, 1.0f};
  std::mt19937 rng(31);
  for (const float mult : mults) {
    for (const uint32_t xStart : starts) {
      for (const uint32_t length : lengths) {
        const uint32_t xEnd = xStart + length;
        const uint32_t c0 = mapCoordinate(xStart, mult);
        const uint32_t c1 = mapCoordinate(xEnd - 1, mult);
        MapPair maps(c0, c1, 0, 0);
        maps.fill(rng, 0.0);
        const std::vector<uint8_t> input = randomBytes(rng, 4 * length);
        const std::vector<uint8_t> initial(input.size(), 0xC3);
        const frame::Settings settings = maps.settings(1.0f, 1.0f, mult, 0.0f);
        for (int kernel = 0; kernel < simdtest::kKernelCount; ++kernel) {
          expectPathsAgree(kernel, settings, {0, xStart, xEnd}, input, initial, 0,
                           "xMult " + describe(mult));
        }
      }
    }
  }

  // Nothing is read or written: the maps are unbound and the pointers null.
  const frame::Settings unbound{nullptr, nullptr, 1.0f, 1.0f, 1.0f, 1.0f};
  const Span empty[] = {{0, 5, 5}, {0, 9, 2}, {0, 5, 0x80000000u}, {0, 0x7FFFFFFFu, 0}};
  for (const Span& span : empty) {
    for (const Path path : simdtest::vectorPaths()) {
      for (int kernel = 0; kernel < simdtest::kKernelCount; ++kernel) {
        ExpandParams params{};
        params.y = span.y;
        simdtest::expandKernel(kernel, path, unbound, &params, span.xStart, span.xEnd);
      }
    }
  }
}

// Random parameters of ordinary size, random multipliers and row spans cut at
// random points: the common case, in bulk.
TEST(VectorPaths, RandomImages) {
  std::mt19937 rng(2024);
  std::uniform_real_distribution<float> unit(-0.5f, 2.0f);
  std::uniform_real_distribution<float> multiplier(0.0f, 1.2f);
  constexpr uint32_t kWidth = 1283;
  for (int round = 0; round < 24; ++round) {
    const float mult = round % 4 == 0 ? 1.0f : multiplier(rng);
    MapPair maps(0, mapCoordinate(kWidth - 1, mult), 0, 31);
    maps.fill(rng, 0.02);
    const frame::Settings settings = maps.settings(unit(rng), unit(rng), mult, 0.25f);
    const std::vector<uint8_t> input = randomBytes(rng, 4 * kWidth);
    const std::vector<uint8_t> initial(input.size(), 0);
    const uint32_t y = static_cast<uint32_t>(rng() % 128);
    const uint32_t cut = static_cast<uint32_t>(rng() % kWidth);
    for (int kernel = 0; kernel < simdtest::kKernelCount; ++kernel) {
      expectPathsAgree(kernel, settings, {y, 0, cut}, input, initial, 0, "first part");
      expectPathsAgree(kernel, settings, {y, cut, kWidth}, input, initial, 4 * size_t{cut},
                       "second part");
    }
  }
}

} // namespace
