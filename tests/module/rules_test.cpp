// The per-value rewrites of the pixel walk, each held to the plain rule it
// replaces for every one of the 2^32 float bit patterns: on ARM they are the
// target's own instructions (vcvt.u32.f32 for the map index, vcvt.s32.f32
// and usat for the pack, an unsigned compare of bit patterns for the fast
// power's floor), elsewhere the plain rule itself. KELTO_RULES_STRIDE=N
// checks every Nth pattern instead, and the patterns next to the rules' edges
// always. Under qemu-arm the whole sweep takes about 800 s of CPU time, so
// the ARM build checks every 61st pattern by default (about 13 s) and
// scripts/rules_sweep.sh runs it whole (stride 1); natively every pattern is
// checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tone/pipeline.h"

namespace {

using tone::pickGreater;
using tone::pickLess;

// The plain rules, written out here with the picks and conversions alone.
int32_t plainPack(float v) { return tone::truncToInt(pickGreater(pickLess(255.0f, v), 0.0f)); }
int32_t plainChannelByte(float c) {
  const float clamped = pickGreater(0.0f, pickLess(1.0f, c));
  return plainPack(0.5f + clamped * 255.0f);
}
uint32_t plainMapIndex(float product) { return tone::truncToIndex(pickGreater(product, 0.0f)); }

#if defined(__arm__)
constexpr long long kDefaultStride = 61;
#else
constexpr long long kDefaultStride = 1;
#endif

uint64_t strideFromEnvironment() {
  const char* text = std::getenv("KELTO_RULES_STRIDE");
  const long long n = text == nullptr ? kDefaultStride : std::atoll(text);
  return n < 1 ? 1 : static_cast<uint64_t>(n);
}

// Calls wrong(bits) for the patterns (every one, or every stride-th plus the
// edges' neighbourhoods), on several threads; returns the first pattern for
// which it returned true, or 2^32 when there is none.
template <class Wrong> uint64_t firstWrongPattern(Wrong wrong, const std::vector<uint32_t>& edges) {
  const uint64_t total = uint64_t{1} << 32;
  const uint64_t stride = strideFromEnvironment();
  for (const uint32_t edge : edges) {
    for (int64_t d = -64; d <= 64; ++d) {
      const auto bits = static_cast<uint32_t>(int64_t{edge} + d);
      if (wrong(bits)) {
        return bits;
      }
    }
  }
  const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<uint64_t> first(threads, total);
  std::vector<std::thread> workers;
  const uint64_t steps = (total + stride - 1) / stride;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const uint64_t end = steps * (t + 1) / threads;
      for (uint64_t i = steps * t / threads; i < end; ++i) {
        const auto bits = static_cast<uint32_t>(i * stride);
        if (wrong(bits)) {
          first[t] = bits;
          return;
        }
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  return *std::min_element(first.begin(), first.end());
}

constexpr uint64_t kNone = uint64_t{1} << 32;

std::string describe(uint64_t bits) {
  char text[64];
  std::snprintf(text, sizeof text, "0x%08X (%.9g)", static_cast<uint32_t>(bits),
                static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(bits))));
  return text;
}

uint32_t bitsOf(float v) { return std::bit_cast<uint32_t>(v); }

// Patterns around which the rules change: zeros, the pack's ends, the clamp's
// ends, 2^31, 2^32, infinities and NaNs of both signs.
const std::vector<uint32_t> kEdges = {0x00000000u,           0x80000000u,
                                      bitsOf(0.5f),          bitsOf(255.0f),
                                      bitsOf(255.5f),        bitsOf(256.0f),
                                      bitsOf(1.0f),          bitsOf(-1.0f),
                                      bitsOf(2147483648.0f), bitsOf(-2147483648.0f),
                                      bitsOf(4294967296.0f), 0x7F800000u,
                                      0xFF800000u,           0x7FC00000u,
                                      0xFFC00000u,           bitsOf(-125.0f),
                                      bitsOf(-87.5f)};

// The clamp and pack of an output channel without the clamp (the pack
// saturates by itself), and the pack alone through truncToByte.
TEST(EveryFloat, OutputByteIsTheClampedPack) {
  const auto start = std::chrono::steady_clock::now();
  const uint64_t wrong = firstWrongPattern(
      [](uint32_t bits) {
        const float v = std::bit_cast<float>(bits);
        const int32_t expected = plainChannelByte(v);
        return tone::outputByte(v) != expected || tone::channelByte(v) != expected ||
               tone::truncToByte(v) != plainPack(v);
      },
      kEdges);
  EXPECT_EQ(wrong, kNone) << "pattern " << describe(wrong) << ": plain byte "
                          << plainChannelByte(std::bit_cast<float>(static_cast<uint32_t>(wrong)));
  std::cout << "swept in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
            << " s (stride " << strideFromEnvironment() << ")\n";
}

// The map index of every product below 2^32 (larger ones lie outside every
// map: the host refuses them), NaNs and negatives included.
TEST(EveryFloat, MapIndexIsTheTruncatedNonNegativeProduct) {
  const uint64_t wrong = firstWrongPattern(
      [](uint32_t bits) {
        const float v = std::bit_cast<float>(bits);
        if (v >= 4294967296.0f) {
          return false;
        }
        return tone::mapIndex(v) != plainMapIndex(v);
      },
      kEdges);
  EXPECT_EQ(wrong, kNone) << "pattern " << describe(wrong);
}

// v > floor at the fast power's floor for every v that is not NaN (its
// logarithm never is).
TEST(EveryFloat, AboveTheFastPowersFloor) {
  const float floor = tone::pow_constants::kLogFloor;
  const uint64_t wrong = firstWrongPattern(
      [floor](uint32_t bits) {
        const float v = std::bit_cast<float>(bits);
        if (v != v) {
          return false;
        }
        const bool above = tone::select(tone::aboveNegativeFloor(v, floor), 1.0f, 0.0f) == 1.0f;
        return above != (v > floor);
      },
      kEdges);
  EXPECT_EQ(wrong, kNone) << "pattern " << describe(wrong);
}

} // namespace
