// The vector paths clamp and pack a new channel by their own route (a min,
// a truncation and saturating integer packs, tone/lanes_vector.h); here that
// route meets the scalar rule, channelByte, for every one of the 2^32 float
// bit patterns, in each channel position, with alpha 255.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <thread>

#include "pack_lanes.h"
#include "paths.h"
#include "tone/lanes_vector.h"

namespace simdtest {

void packSse2(const float* c, size_t count, uint8_t* out) {
  using F4 = tone::vec::Floats4;
  for (size_t i = 0; i < count; i += 24, out += 32) {
    for (size_t half = 0; half < 8; half += 4) {
      tone::vec::storeChannels(out + 4 * half, tone::Rgb<F4>{F4(_mm_loadu_ps(c + i + half)),
                                                             F4(_mm_loadu_ps(c + i + 8 + half)),
                                                             F4(_mm_loadu_ps(c + i + 16 + half))});
    }
  }
}

} // namespace simdtest

namespace {

using Pack = void (*)(const float*, size_t, uint8_t*);

// Checks patterns [begin, end) in blocks; returns the first pattern packed
// wrongly (or with an alpha other than 255), or end.
uint64_t firstWrong(Pack pack, uint64_t begin, uint64_t end) {
  constexpr size_t kBlock = 24 * 1024;
  std::vector<float> values(kBlock);
  std::vector<uint8_t> pixels(kBlock / 24 * 32);
  for (uint64_t start = begin; start < end; start += kBlock) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, end - start));
    for (size_t i = 0; i < kBlock; ++i) {
      // Past the end the block repeats patterns already in range.
      values[i] = std::bit_cast<float>(static_cast<uint32_t>(start + (i < n ? i : 0)));
    }
    pack(values.data(), kBlock, pixels.data());
    for (size_t i = 0; i < n; ++i) {
      const size_t block = i / 24;
      const size_t channel = i % 24 / 8;
      const size_t pixel = i % 8;
      const uint8_t* p = &pixels[32 * block + 4 * pixel];
      if (p[channel] != static_cast<uint8_t>(tone::channelByte(values[i])) || p[3] != 255) {
        return start + i;
      }
    }
  }
  return end;
}

void expectEveryPatternPacks(Pack pack) {
  const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  const uint64_t total = uint64_t{1} << 32;
  std::vector<uint64_t> wrong(threads);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const uint64_t begin = total * t / threads;
      const uint64_t end = total * (t + 1) / threads;
      const uint64_t at = firstWrong(pack, begin, end);
      wrong[t] = at == end ? total : at;
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  const uint64_t first = *std::min_element(wrong.begin(), wrong.end());
  if (first != total) {
    const auto pattern = static_cast<uint32_t>(first);
    ADD_FAILURE() << "pattern 0x" << std::hex << pattern << " (" << std::bit_cast<float>(pattern)
                  << ") packs differently from the scalar rule, byte "
                  << tone::channelByte(std::bit_cast<float>(pattern));
  }
}

TEST(VectorPack, Sse2MatchesTheScalarRuleForEveryFloat) {
  expectEveryPatternPacks(&simdtest::packSse2);
}

TEST(VectorPack, Avx2MatchesTheScalarRuleForEveryFloat) {
  if (dispatch::bestPath() < kernels::Path::Avx2) {
    GTEST_SKIP() << "this CPU has no AVX2";
  }
  expectEveryPatternPacks(&simdtest::packAvx2);
}

TEST(VectorPack, Avx512MatchesTheScalarRuleForEveryFloat) {
  if (dispatch::bestPath() < kernels::Path::Avx512) {
    GTEST_SKIP() << "this CPU (or its system) has no AVX-512 F, BW and VL";
  }
  expectEveryPatternPacks(&simdtest::packAvx512);
}

} // namespace
