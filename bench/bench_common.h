// What the benchmarks share: the scene they run on (an image of random
// pixels and two quarter-resolution level maps), the kernels called
// directly on a path, the copies they compare with and a pool of persistent
// threads for the all-thread rows.
#ifndef KELTO_BENCH_COMMON_H
#define KELTO_BENCH_COMMON_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <immintrin.h>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kx/look.hpp"
#include "kx/support.hpp"
#include "module/kernels.h"

namespace bench {

using kernels::Path;

inline const char* pathName(Path path) {
  switch (path) {
  case Path::Scalar:
    return "scalar";
  case Path::Sse2:
    return "sse2";
  case Path::Avx2:
    return "avx2";
  case Path::Avx512:
    return "avx512";
  }
  return "?";
}

// The kernels by index (tone/variants.h).
inline constexpr const auto& kKernels = tone::kVariantNames;

// An input image of random pixels, an output image, and two level maps at a
// quarter of the image's resolution with random levels (the maps' content
// does not change the speed: every stage is a select, none a branch).
struct Scene {
  Scene(uint32_t w, uint32_t h, float mapScale)
      : width(w), height(h), in(kx::Image::create(w, h)), out(kx::Image::create(w, h)) {
    const uint32_t mapWidth =
        std::max(1u, static_cast<uint32_t>(static_cast<double>(w) * mapScale));
    const uint32_t mapHeight =
        std::max(1u, static_cast<uint32_t>(static_cast<double>(h) * mapScale));
    upper = kx::Map::create(mapWidth, mapHeight);
    lower = kx::Map::create(mapWidth, mapHeight);
    xMult = kx::coveringMult(w, mapWidth);
    yMult = kx::coveringMult(h, mapHeight);
    std::mt19937 rng(w ^ h);
    for (uint32_t y = 0; y < h; ++y) {
      uint8_t* row = in.row(y);
      for (uint32_t i = 0; i < 4 * w; ++i) {
        row[i] = static_cast<uint8_t>(rng());
      }
    }
    std::uniform_real_distribution<float> high(128.0f, 255.0f);
    std::uniform_real_distribution<float> low(0.0f, 100.0f);
    for (uint32_t y = 0; y < mapHeight; ++y) {
      for (uint32_t x = 0; x < mapWidth; ++x) {
        upper.at(x, y) = high(rng);
        lower.at(x, y) = low(rng);
      }
    }
    settings = {upper.handle(), lower.handle(), 0.8f, 1.2f, xMult, yMult};
  }

  uint64_t pixels() const { return uint64_t{width} * height; }

  uint32_t width, height;
  kx::Image in, out;
  kx::Map upper, lower;
  float xMult = 0, yMult = 0;
  frame::Settings settings{};
};

// Rows [first, last) of the scene through one path, called directly.
inline void expandRows(int kernel, Path path, Scene& s, uint32_t first, uint32_t last) {
  tone::visitVariant(kKernels[kernel], [&](auto variant) {
    for (uint32_t y = first; y < last; ++y) {
      ExpandParams params{};
      params.in = s.in.row(y);
      params.out = s.out.row(y);
      params.y = y;
      kernels::expand(variant, path, s.settings, &params, 0, s.width);
    }
  });
}

// A copy that stores past the caches: 64 bytes per step, loaded and stored
// with non-temporal stores (the kernels' vector paths store their output so),
// fenced at the end. The roofline of an all-thread kernel, whose output
// lines are never read first.
inline void streamCopy(uint8_t* to, const uint8_t* from, size_t bytes) {
  size_t i = 0;
  if ((reinterpret_cast<uintptr_t>(to) & 15) == 0) {
    for (; i + 64 <= bytes; i += 64) {
      const auto* src = reinterpret_cast<const __m128i*>(from + i);
      auto* dst = reinterpret_cast<__m128i*>(to + i);
      const __m128i a = _mm_loadu_si128(src);
      const __m128i b = _mm_loadu_si128(src + 1);
      const __m128i c = _mm_loadu_si128(src + 2);
      const __m128i d = _mm_loadu_si128(src + 3);
      _mm_stream_si128(dst, a);
      _mm_stream_si128(dst + 1, b);
      _mm_stream_si128(dst + 2, c);
      _mm_stream_si128(dst + 3, d);
    }
    _mm_sfence();
  }
  std::memcpy(to + i, from + i, bytes - i);
}

// Work on every core: persistent threads, each running its slice of a job,
// the caller too. Like the runtime's pool, a worker watches for the next job
// for a while before it sleeps, so back-to-back jobs measure the work, not
// the wake-ups.
class SlicePool {
public:
  using Job = std::function<void(unsigned slice, unsigned slices)>;
  explicit SlicePool(unsigned threads) : threads_(threads) {
    for (unsigned i = 1; i < threads_; ++i) {
      workers_.emplace_back([this, i] { work(i); });
    }
  }
  ~SlicePool() {
    {
      std::lock_guard lock(mutex_);
      stopping_.store(true);
      generation_.fetch_add(1);
    }
    wake_.notify_all();
    for (std::thread& t : workers_) {
      t.join();
    }
  }
  void run(const Job& job) {
    job_ = &job;
    pending_.store(threads_ - 1);
    {
      std::lock_guard lock(mutex_);
      generation_.fetch_add(1);
    }
    wake_.notify_all();
    job(0, threads_);
    while (pending_.load() != 0) {
      __builtin_ia32_pause();
    }
  }
  // A copy of `bytes`, in slices of whole cache lines.
  void copy(uint8_t* to, const uint8_t* from, size_t bytes, bool stream) {
    run([=](unsigned i, unsigned n) {
      const size_t lines = bytes / 64;
      const size_t first = lines * i / n * 64;
      const size_t last = i + 1 == n ? bytes : lines * (i + 1) / n * 64;
      if (stream) {
        streamCopy(to + first, from + first, last - first);
      } else {
        std::memcpy(to + first, from + first, last - first);
      }
    });
  }

private:
  void work(unsigned i) {
    uint64_t seen = 0;
    for (;;) {
      const auto start = std::chrono::steady_clock::now();
      while (generation_.load() == seen &&
             std::chrono::steady_clock::now() - start < std::chrono::microseconds(200)) {
        __builtin_ia32_pause();
      }
      if (generation_.load() == seen) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return generation_.load() != seen; });
      }
      if (stopping_.load()) {
        return;
      }
      seen = generation_.load();
      (*job_)(i, threads_);
      pending_.fetch_sub(1);
    }
  }

  unsigned threads_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  const Job* job_ = nullptr;
  std::atomic<unsigned> pending_{0};
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> stopping_{false};
};

// A loaded module's maps and parameters: the scene's.
inline void bindScene(kx::Module& module, Scene& s) {
  module.bind("luminocityO", s.upper);
  module.bind("luminocityU", s.lower);
  module.setFloat("strength", s.settings.strength);
  module.setFloat("saturation", s.settings.saturation);
  module.setFloat("xMult", s.xMult);
  module.setFloat("yMult", s.yMult);
}

inline std::string cpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      return line.substr(line.find(':') + 2);
    }
  }
  return "unknown CPU";
}

// A set of figures (one per round) as their median (the mean of the middle
// two for an even count) and their range.
struct Spread {
  double median = 0, low = 0, high = 0;
};
inline Spread spreadOf(std::vector<double> v) {
  if (v.empty()) {
    return {};
  }
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return {n % 2 != 0 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]), v.front(), v.back()};
}

} // namespace bench

#endif
