// The module against strict-float Halide builds of the same three kernels
// (kelto_halide_generator.cpp), in one run with memcpy of the same buffers.
//
// First the exactness check: on the benchmark's buffers (4096x4096, random
// pixels, quarter-resolution maps) and on small cases with extreme map
// values, strength 0 and 1, each Halide build's output must be the
// module's output (launched through the runtime), byte for byte over the
// whole image. A build that differs anywhere is reported and its rows are
// marked not exact, never timed.
//
// Then the timing, in rounds (each round times every entry once, in turn,
// A B C A B C ...; medians over the rounds): on one thread (the calling
// thread, pinned with --pin=CPU) memcpy, the module through the runtime on a
// one-thread pool (its best path, or KELTO_SIMD's), the module's AVX2 path
// called directly, and the Halide builds; then the same on all threads
// (--threads=N; memcpy in slices on a pool, the runtime on a pool of N,
// Halide's parallel builds on its own pool of N).
//
//   kelto_halide_bench [--rounds=N] [--threads=N] [--pin=CPU] [--check-only]
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <HalideRuntime.h>

#include "bench/bench_common.h"
#include "kx/support.hpp"
#include "module/dispatch.h"

#include "hl_kelto01_avx2_parallel.h"
#include "hl_kelto01_avx2_serial.h"
#include "hl_kelto01_avx512_parallel.h"
#include "hl_kelto01_avx512_serial.h"
#include "hl_kelto23_avx2_parallel.h"
#include "hl_kelto23_avx2_serial.h"
#include "hl_kelto23_avx512_parallel.h"
#include "hl_kelto23_avx512_serial.h"
#include "hl_kelto45_avx2_parallel.h"
#include "hl_kelto45_avx2_serial.h"
#include "hl_kelto45_avx512_parallel.h"
#include "hl_kelto45_avx512_serial.h"

namespace {

using bench::kKernels;
using bench::Path;

using HalideFn = int (*)(halide_buffer_t*, halide_buffer_t*, halide_buffer_t*, float, float, float,
                         float, halide_buffer_t*);

// The Halide builds: [kernel][isa: 0 AVX-512, 1 AVX2][0 serial, 1 parallel].
const HalideFn kHalide[3][2][2] = {
    {{hl_kelto01_avx512_serial, hl_kelto01_avx512_parallel},
     {hl_kelto01_avx2_serial, hl_kelto01_avx2_parallel}},
    {{hl_kelto23_avx512_serial, hl_kelto23_avx512_parallel},
     {hl_kelto23_avx2_serial, hl_kelto23_avx2_parallel}},
    {{hl_kelto45_avx512_serial, hl_kelto45_avx512_parallel},
     {hl_kelto45_avx2_serial, hl_kelto45_avx2_parallel}},
};
const char* const kIsaNames[2] = {"avx512", "avx2"};

// Whether this CPU (and its system) runs a Halide build's instructions.
bool isaRuns(int isa) {
  const Path best = dispatch::bestPath();
  if (isa == 0) {
    return best == Path::Avx512 && __builtin_cpu_supports("avx512cd") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("f16c");
  }
  return best >= Path::Avx2 && __builtin_cpu_supports("f16c") && __builtin_cpu_supports("sse4.1");
}

// A Halide view of an RGBA image (channel, column, row) or of a map
// (column, row), pointing at the allocation's bytes.
struct View {
  halide_dimension_t dims[3];
  halide_buffer_t buffer{};

  explicit View(kx::Image& image) {
    dims[0] = {0, 4, 1, 0};
    dims[1] = {0, static_cast<int32_t>(image.width()), 4, 0};
    dims[2] = {0, static_cast<int32_t>(image.height()), static_cast<int32_t>(image.stride()), 0};
    init(image.bytes(), {halide_type_uint, 8, 1}, 3);
  }
  explicit View(kx::Map& map) {
    dims[0] = {0, static_cast<int32_t>(map.width()), 1, 0};
    dims[1] = {0, static_cast<int32_t>(map.height()), static_cast<int32_t>(map.stride() / 4), 0};
    init(map.bytes(), {halide_type_float, 32, 1}, 2);
  }
  View(const View&) = delete;
  View& operator=(const View&) = delete;

private:
  void init(uint8_t* host, halide_type_t type, int dimensions) {
    buffer.host = host;
    buffer.type = type;
    buffer.dimensions = dimensions;
    buffer.dim = dims;
  }
};

// What a kernel runs on: the images, the maps and the parameters.
struct Case {
  std::string name;
  kx::Image in, out;
  kx::Map upper, lower;
  float strength = 0, saturation = 0, xMult = 0, yMult = 0;
};

// A Halide build on a case; false (with the error code) when it fails.
bool runHalide(HalideFn fn, Case& c, kx::Image& out) {
  View in(c.in), upper(c.upper), lower(c.lower), output(out);
  const int error = fn(&in.buffer, &upper.buffer, &lower.buffer, c.strength, c.saturation, c.xMult,
                       c.yMult, &output.buffer);
  if (error != 0) {
    std::printf("  the Halide build failed with error %d\n", error);
    return false;
  }
  return true;
}

struct Runtime {
  Runtime() : module(kx::Module::load(std::string(KELTO_MODULE_DIR) + "/libkx.kelto.so")) {}
  void prepare(Case& c) {
    module.bind("luminocityO", c.upper);
    module.bind("luminocityU", c.lower);
    module.setFloat("strength", c.strength);
    module.setFloat("saturation", c.saturation);
    module.setFloat("xMult", c.xMult);
    module.setFloat("yMult", c.yMult);
  }
  kx::Module module;
};

size_t imageBytes(const kx::Image& image) { return image.stride() * image.height(); }

// Extreme map values: NaN of both signs, infinities, zeros of both signs,
// subnormals, the largest floats, values just outside 0-255 and ordinary
// levels.
std::vector<float> extremeValues() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float big = std::numeric_limits<float>::max();
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float inf = std::numeric_limits<float>::infinity();
  return {nan,   -nan, inf,     -inf,   0.0f,   -0.0f,   tiny,   -tiny, 1e-39f, -1e-39f,
          big,   -big, 255.0f,  256.0f, -1.0f,  1e30f,   -1e30f, 0.5f,  127.5f, 200.0f,
          30.0f, 1.0f, 254.99f, 1e-30f, 100.0f, 0.0001f, 240.0f, 12.0f, 64.0f,  192.0f};
}

// A small case: an image of w x h with bytes from the seed (every tenth
// pixel one of the extremes: black, white, a pure channel), maps of mw x mh
// from `values` (the upper and lower maps take them in different orders),
// the multipliers that cover the maps.
std::unique_ptr<Case> smallCase(std::string name, uint32_t w, uint32_t h, uint32_t mw, uint32_t mh,
                                const std::vector<float>& values, float strength, float saturation,
                                uint32_t seed) {
  auto c = std::make_unique<Case>();
  c->name = std::move(name);
  c->in = kx::Image::create(w, h);
  c->out = kx::Image::create(w, h);
  c->upper = kx::Map::create(mw, mh);
  c->lower = kx::Map::create(mw, mh);
  std::mt19937 rng(seed);
  static const uint8_t kCorners[][3] = {{0, 0, 0},   {255, 255, 255}, {255, 0, 0},
                                        {0, 255, 0}, {0, 0, 255},     {1, 254, 128}};
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = c->in.row(y);
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t pick = static_cast<uint32_t>(rng());
      for (int k = 0; k < 4; ++k) {
        row[4 * x + k] = static_cast<uint8_t>(rng());
      }
      if (pick % 10 == 0) {
        std::memcpy(row + 4 * x, kCorners[(pick / 10) % 6], 3);
      }
    }
  }
  const size_t n = values.size();
  for (uint32_t y = 0; y < mh; ++y) {
    for (uint32_t x = 0; x < mw; ++x) {
      const size_t i = size_t{y} * mw + x;
      c->upper.at(x, y) = values[(i + seed) % n];
      c->lower.at(x, y) = values[(i * 7 + 3 + seed) % n];
    }
  }
  c->strength = strength;
  c->saturation = saturation;
  c->xMult = kx::coveringMult(w, mw);
  c->yMult = kx::coveringMult(h, mh);
  return c;
}

// The benchmark's buffers as a case (the maps shared, not copied).
std::unique_ptr<Case> sceneCase(bench::Scene& s) {
  auto c = std::make_unique<Case>();
  c->name = "the benchmark's " + std::to_string(s.width) + "x" + std::to_string(s.height);
  c->in = s.in;
  c->out = s.out;
  c->upper = s.upper;
  c->lower = s.lower;
  c->strength = s.settings.strength;
  c->saturation = s.settings.saturation;
  c->xMult = s.xMult;
  c->yMult = s.yMult;
  return c;
}

// Where a Halide build's output first differs from the module's (c.out).
void reportDifference(const Case& c, const kx::Image& mine, const char* kernel,
                      const std::string& build) {
  for (uint32_t y = 0; y < c.in.height(); ++y) {
    for (uint32_t x = 0; x < c.in.width(); ++x) {
      const uint8_t* a = mine.row(y) + 4 * x;
      const uint8_t* b = c.out.row(y) + 4 * x;
      if (std::memcmp(a, b, 4) != 0) {
        std::printf("%s, %s, Halide %s: NOT EXACT at (%u, %u): Halide %u %u %u %u, module %u %u "
                    "%u %u\n",
                    c.name.c_str(), kernel, build.c_str(), x, y, a[0], a[1], a[2], a[3], b[0], b[1],
                    b[2], b[3]);
        return;
      }
    }
  }
  std::printf("%s, %s, Halide %s: NOT EXACT (the build failed)\n", c.name.c_str(), kernel,
              build.c_str());
}

// exact[kernel][isa][threads]: every case gave the module's bytes.
struct Exactness {
  bool exact[3][2][2] = {};
  bool checked[3][2][2] = {};
};

Exactness checkAll(Runtime& rt, bench::Scene& scene) {
  std::vector<std::unique_ptr<Case>> cases;
  cases.push_back(sceneCase(scene));
  const std::vector<float> extremes = extremeValues();
  std::vector<float> levels;
  for (int i = 0; i < 131; ++i) {
    levels.push_back(static_cast<float>(i) * 1.96875f);
  }
  uint32_t seed = 1;
  for (const float strength : {0.0f, 1.0f, 0.8f}) {
    for (const float saturation : {1.2f, 0.0f, -2.5f, 40.0f}) {
      char name[96];
      std::snprintf(name, sizeof name, "extreme maps, strength %g, saturation %g", strength,
                    saturation);
      cases.push_back(smallCase(name, 131, 21, 33, 6, extremes, strength, saturation, seed++));
    }
    char name[96];
    std::snprintf(name, sizeof name, "maps 1:1 of every level, strength %g", strength);
    cases.push_back(smallCase(name, 131, 13, 131, 13, levels, strength, 1.0f, seed++));
  }
  // Every pixel on element 0: multipliers of 0, negative ones and NaN (a
  // negative or NaN product gives column 0).
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::pair<float, float> zeroMults[] = {{0.0f, 0.0f}, {-0.5f, nan}, {nan, -3.0f}};
  for (const auto& [xMult, yMult] : zeroMults) {
    char name[96];
    std::snprintf(name, sizeof name, "multipliers %g and %g", xMult, yMult);
    cases.push_back(smallCase(name, 131, 9, 3, 3, extremes, 0.5f, 1.0f, seed++));
    cases.back()->xMult = xMult;
    cases.back()->yMult = yMult;
  }

  Exactness result;
  kx::ThreadPool pool(1);
  for (auto& cp : cases) {
    Case& c = *cp;
    for (int k = 0; k < 3; ++k) {
      try {
        rt.prepare(c);
        kx::LaunchOptions options;
        options.pool = &pool;
        rt.module.launch(kKernels[k], c.in, c.out, options);
      } catch (const std::exception& e) {
        std::printf("%s, %s: the runtime refused it (%s); not compared\n", c.name.c_str(),
                    kKernels[k], e.what());
        continue;
      }
      kx::Image mine = kx::Image::create(c.in.width(), c.in.height());
      for (int isa = 0; isa < 2; ++isa) {
        if (!isaRuns(isa)) {
          continue;
        }
        for (int threads = 0; threads < 2; ++threads) {
          bool& exact = result.exact[k][isa][threads];
          if (!result.checked[k][isa][threads]) {
            result.checked[k][isa][threads] = true;
            exact = true;
          }
          std::memset(mine.bytes(), 0xA5, imageBytes(mine));
          const bool same = runHalide(kHalide[k][isa][threads], c, mine) &&
                            std::memcmp(mine.bytes(), c.out.bytes(), imageBytes(mine)) == 0;
          if (!same) {
            reportDifference(c, mine, kKernels[k],
                             std::string(kIsaNames[isa]) + (threads ? " parallel" : " serial"));
            exact = false;
          }
        }
      }
    }
  }
  std::printf("\nExactness (each Halide build against the module's bytes, %zu cases: the "
              "benchmark's buffers, extreme maps, strength 0 and 1):\n",
              cases.size());
  for (int k = 0; k < 3; ++k) {
    for (int isa = 0; isa < 2; ++isa) {
      for (int threads = 0; threads < 2; ++threads) {
        if (!result.checked[k][isa][threads]) {
          std::printf("  %s Halide %s %s: not run (this CPU lacks it)\n", kKernels[k],
                      kIsaNames[isa], threads ? "parallel" : "serial");
          continue;
        }
        std::printf("  %s Halide %s %s: %s\n", kKernels[k], kIsaNames[isa],
                    threads ? "parallel" : "serial",
                    result.exact[k][isa][threads] ? "exact" : "NOT EXACT");
      }
    }
  }
  return result;
}

// --- Timing --------------------------------------------------------------

struct Entry {
  Entry(std::string n, std::function<void()> r) : name(std::move(n)), run(std::move(r)) {}
  std::string name;
  std::function<void()> run;
  int reps = 1;
  std::vector<double> seconds; // per call, one per round
};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Each entry once to warm it and to choose its calls per sample (at least
// 20 ms of work), then the rounds.
void measure(std::vector<Entry>& entries, int rounds) {
  for (Entry& e : entries) {
    e.run();
    const double t0 = now();
    e.run();
    const double t = now() - t0;
    e.reps = std::max(1, static_cast<int>(std::ceil(0.02 / std::max(t, 1e-6))));
  }
  for (int r = 0; r < rounds; ++r) {
    for (Entry& e : entries) {
      const double t0 = now();
      for (int i = 0; i < e.reps; ++i) {
        e.run();
      }
      e.seconds.push_back((now() - t0) / e.reps);
    }
  }
}

std::string loadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  char text[128] = "unknown";
  if (f != nullptr) {
    if (std::fgets(text, sizeof text, f) == nullptr) {
      std::strcpy(text, "unknown");
    }
    std::fclose(f);
  }
  std::string s(text);
  // The three averages only.
  size_t end = 0;
  for (int i = 0; i < 3 && end != std::string::npos; ++i) {
    end = s.find(' ', end + (i ? 1 : 0));
  }
  return end == std::string::npos ? s : s.substr(0, end);
}

// The rows of one table: each kernel, our entry against Halide's, memcpy.
struct Pairing {
  int kernel;
  std::string path;
  std::optional<size_t> ours, halide; // entry indices
  bool exact;
};

// The rate of entry `of` over that of entry `over`, round by round (the
// two timed moments apart, so that both see the same load): the median of
// the rounds' ratios, and their range.
bench::Spread roundRatio(const Entry& of, const Entry& over) {
  std::vector<double> r;
  for (size_t i = 0; i < of.seconds.size() && i < over.seconds.size(); ++i) {
    r.push_back(over.seconds[i] / of.seconds[i]);
  }
  return bench::spreadOf(std::move(r));
}

// Mpix/s are the medians over the rounds; the ratios are the medians of
// the rounds' ratios (roundRatio), ours / Halide with their range.
void printTable(const std::vector<Entry>& entries, size_t memcpyEntry,
                const std::vector<Pairing>& pairs, uint64_t pixels, unsigned threads) {
  const auto rate = [&](size_t e) {
    return static_cast<double>(pixels) / bench::spreadOf(entries[e].seconds).median / 1e6;
  };
  const Entry& copy = entries[memcpyEntry];
  std::printf("\n| Kernel | Path | Threads | Halide Mpix/s | ours Mpix/s | ours / Halide (range) "
              "| memcpy Mpix/s | ours / memcpy | Halide / memcpy |\n"
              "|---|---|---|---|---|---|---|---|---|\n");
  for (const Pairing& p : pairs) {
    const Entry& ours = entries[*p.ours];
    char halide[32], ratio[48], halideCopy[32];
    if (!p.exact) {
      std::snprintf(halide, sizeof halide, "not exact");
      std::snprintf(ratio, sizeof ratio, "-");
      std::snprintf(halideCopy, sizeof halideCopy, "-");
    } else {
      const Entry& h = entries[*p.halide];
      const bench::Spread r = roundRatio(ours, h);
      std::snprintf(halide, sizeof halide, "%.0f", rate(*p.halide));
      std::snprintf(ratio, sizeof ratio, "%.2f (%.2f-%.2f)", r.median, r.low, r.high);
      std::snprintf(halideCopy, sizeof halideCopy, "%.3f", roundRatio(h, copy).median);
    }
    std::printf("| %s | %s | %u | %s | %.0f | %s | %.0f | %.3f | %s |\n", kKernels[p.kernel],
                p.path.c_str(), threads, halide, rate(*p.ours), ratio, rate(memcpyEntry),
                roundRatio(ours, copy).median, halideCopy);
  }
}

bool pinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

int run(int argc, char** argv) {
  int rounds = 15;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  int pin = -1;
  bool checkOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](const char* prefix, long low, long high) {
      const long n = std::strtol(arg.c_str() + std::strlen(prefix), nullptr, 10);
      if (n < low || n > high) {
        std::fprintf(stderr, "kelto_halide_bench: %s takes a number from %ld to %ld, not %s\n",
                     prefix, low, high, arg.c_str() + std::strlen(prefix));
        std::exit(2);
      }
      return n;
    };
    if (arg.rfind("--rounds=", 0) == 0) {
      rounds = static_cast<int>(value("--rounds=", 1, 1000));
    } else if (arg.rfind("--threads=", 0) == 0) {
      threads = static_cast<unsigned>(value("--threads=", 1, 1024));
    } else if (arg.rfind("--pin=", 0) == 0) {
      pin = static_cast<int>(value("--pin=", 0, CPU_SETSIZE - 1));
    } else if (arg == "--check-only") {
      checkOnly = true;
    } else {
      std::fprintf(stderr, "usage: kelto_halide_bench [--rounds=N] [--threads=N] [--pin=CPU] "
                           "[--check-only]\n");
      return 2;
    }
  }

  const std::string loadBefore = loadAverage();
  std::printf("Machine: %s, %u hardware threads; the module's path: %s\n",
              bench::cpuModel().c_str(), std::thread::hardware_concurrency(),
              bench::pathName(dispatch::activePath()));
  std::printf("Load average before: %s\n", loadBefore.c_str());
  bench::Scene scene(4096, 4096, 0.25f);
  Runtime rt;
  const Exactness exactness = checkAll(rt, scene);
  bool allExact = true;
  bool anyChecked = false;
  for (int k = 0; k < 3; ++k) {
    for (int isa = 0; isa < 2; ++isa) {
      for (int t = 0; t < 2; ++t) {
        allExact = allExact && (!exactness.checked[k][isa][t] || exactness.exact[k][isa][t]);
        anyChecked = anyChecked || exactness.checked[k][isa][t];
      }
    }
  }
  if (checkOnly) {
    // Nothing compared proves nothing: the check is skipped (77, CTest's
    // skip code), not passed.
    if (!anyChecked) {
      std::printf("No Halide build was compared: this CPU runs none of them.\n");
      return 77;
    }
    std::printf("%s\n", allExact ? "Every Halide build gave the module's bytes."
                                 : "Some Halide build did NOT give the module's bytes.");
    return allExact ? 0 : 1;
  }

  // The pools first, before any pinning: their threads keep the process's
  // own affinity.
  halide_set_num_threads(static_cast<int>(threads));
  kx::ThreadPool onePool(1);
  kx::ThreadPool allPool(threads);
  bench::SlicePool slices(threads);
  auto c = sceneCase(scene);
  rt.prepare(*c);
  const uint64_t pixels = scene.pixels();
  const size_t bytes = pixels * 4;
  const bool avx2 = dispatch::bestPath() >= Path::Avx2;
  // Our best path is compared with the widest Halide build this CPU runs.
  const int bestIsa = isaRuns(0) ? 0 : 1;

  for (const bool all : {false, true}) {
    cpu_set_t original;
    sched_getaffinity(0, sizeof original, &original);
    if (!all && pin >= 0 && !pinTo(pin)) {
      std::fprintf(stderr, "kelto_halide_bench: cannot pin to CPU %d\n", pin);
      return 2;
    }
    std::vector<Entry> entries;
    entries.emplace_back("memcpy", [&] {
      if (all) {
        slices.copy(scene.out.bytes(), scene.in.bytes(), bytes, false);
      } else {
        std::memcpy(scene.out.bytes(), scene.in.bytes(), bytes);
      }
    });
    std::vector<Pairing> pairs;
    for (int k = 0; k < 3; ++k) {
      Pairing best{
          k, std::string("runtime, ") + bench::pathName(dispatch::activePath()), {}, {}, false};
      best.ours = entries.size();
      entries.emplace_back(std::string(kKernels[k]) + " runtime", [&, k] {
        kx::LaunchOptions options;
        options.pool = all ? &allPool : &onePool;
        rt.module.launch(kKernels[k], scene.in, scene.out, options);
      });
      for (int isa = 0; isa < 2; ++isa) {
        if (!isaRuns(isa)) {
          continue;
        }
        Pairing p{k, "", {}, {}, exactness.exact[k][isa][all ? 1 : 0]};
        if (p.exact) {
          p.halide = entries.size();
          const HalideFn fn = kHalide[k][isa][all ? 1 : 0];
          entries.emplace_back(std::string(kKernels[k]) + " Halide " + kIsaNames[isa],
                               [&, fn] { runHalide(fn, *c, scene.out); });
        }
        if (isa == bestIsa) {
          best.halide = p.halide;
          best.exact = p.exact;
          best.path += std::string(" / Halide ") + kIsaNames[isa];
          pairs.push_back(best);
        }
        if (isa == 1 && avx2) {
          p.path = "avx2 / Halide avx2";
          p.ours = entries.size();
          entries.emplace_back(std::string(kKernels[k]) + " avx2", [&, k, all] {
            if (all) {
              slices.run([&](unsigned i, unsigned n) {
                bench::expandRows(k, Path::Avx2, scene,
                                  static_cast<uint32_t>(uint64_t{scene.height} * i / n),
                                  static_cast<uint32_t>(uint64_t{scene.height} * (i + 1) / n));
              });
            } else {
              bench::expandRows(k, Path::Avx2, scene, 0, scene.height);
            }
          });
          pairs.push_back(p);
        }
      }
    }
    measure(entries, rounds);
    if (!all && pin >= 0) {
      sched_setaffinity(0, sizeof original, &original);
    }
    const unsigned n = all ? threads : 1;
    std::printf("\n%s, 4096x4096, %d rounds, medians%s:\n", all ? "All threads" : "One thread",
                rounds, !all && pin >= 0 ? (", pinned to CPU " + std::to_string(pin)).c_str() : "");
    printTable(entries, 0, pairs, pixels, n);
  }
  std::printf("\nLoad average after: %s\n", loadAverage().c_str());
  return allExact ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelto_halide_bench: %s\n", e.what());
    return 1;
  }
}
