// Speed of the three kernels against the memory system, in one run: on a
// 4096x4096 image and a 1280x720 preview, each kernel on the scalar path and
// each vector path this CPU has, called directly, on one thread and (the
// vector paths) on all; the best path through the runtime on one thread and
// on all; and two copies of the same image buffer, in to out, on one thread
// and on all, as the rooflines: memcpy, and a copy with non-temporal stores
// as the vector paths store. A pixel is 4 bytes read and 4 bytes written for
// the kernels and the copies alike, so the rates compare directly.
//
// The all-thread rows use one thread per core, or --threads=N (on a machine
// others are using, the cores that are free).
//
// After Google Benchmark's own report comes the summary table: Mpix/s per
// row, its ratios to memcpy and to the non-temporal copy on as many threads,
// and for the all-thread rows the scaling over the same row's one-thread
// figure; then the launch costs and the goals' ratios. What Google
// Benchmark cannot time, the ARM module's instructions per pixel, is counted
// by bench/arm_counts.py from the built ARM module.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <immintrin.h>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/bench_common.h"
#include "kx/support.hpp"
#include "module/dispatch.h"

namespace {

using bench::cpuModel;
using bench::expandRows;
using bench::kKernels;
using bench::Path;
using bench::pathName;
using bench::Scene;
using bench::SlicePool;
using bench::streamCopy;

Scene& scene(uint32_t w, uint32_t h, float mapScale = 0.25f) {
  static std::map<std::tuple<uint32_t, uint32_t, float>, std::unique_ptr<Scene>> scenes;
  auto& s = scenes[{w, h, mapScale}];
  if (!s) {
    s = std::make_unique<Scene>(w, h, mapScale);
  }
  return *s;
}

void expandDirect(int kernel, Path path, Scene& s) { expandRows(kernel, path, s, 0, s.height); }

// The module as an application uses it, through the runtime.
struct Loaded {
  Loaded() : module(kx::Module::load(std::string(KELTO_MODULE_DIR) + "/libkx.kelto.so")) {}
  void prepare(Scene& s) { bench::bindScene(module, s); }
  kx::Module module;
};

Loaded& loaded() {
  static Loaded l;
  return l;
}

// The all-thread rows' thread count: one per core, or --threads=N (on a
// machine others are using, the cores that are free).
unsigned& allThreads() {
  static unsigned n = std::max(1u, std::thread::hardware_concurrency());
  return n;
}

kx::ThreadPool& allPool() {
  static kx::ThreadPool pool(allThreads());
  return pool;
}

kx::ThreadPool& onePool() {
  static kx::ThreadPool pool(1);
  return pool;
}

SlicePool& slicePool() {
  static SlicePool pool(allThreads());
  return pool;
}

// The same on every thread of the slice pool, each its share of the rows.
void expandDirectAll(int kernel, Path path, Scene& s) {
  slicePool().run([&](unsigned i, unsigned n) {
    expandRows(kernel, path, s, static_cast<uint32_t>(uint64_t{s.height} * i / n),
               static_cast<uint32_t>(uint64_t{s.height} * (i + 1) / n));
  });
}

std::string sizeName(uint32_t w, uint32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// Rows of the summary, by benchmark name.
struct Row {
  std::string size, kernel, path;
  unsigned threads = 1;
};
std::vector<std::pair<std::string, Row>>& rows() {
  static std::vector<std::pair<std::string, Row>> r;
  return r;
}

// Every row runs several times and the summary takes the median, so a
// moment of other load on the machine moves no figure far; the all-thread
// rows, which one preempted thread slows, run more often.
// With one thread for all (--threads=1) the all-thread rows are the
// one-thread ones, registered once.
void add(const std::string& name, const Row& row, std::function<void(benchmark::State&)> body) {
  for (const auto& [known, unused] : rows()) {
    if (known == name) {
      return;
    }
  }
  rows().emplace_back(name, row);
  benchmark::RegisterBenchmark(name.c_str(), body)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->MinTime(0.3)
      ->Repetitions(row.threads > 1 ? 7 : 3)
      ->ReportAggregatesOnly(true);
}

void registerAll() {
  const unsigned all = allThreads();
  std::vector<Path> paths{Path::Scalar};
  for (int p = static_cast<int>(Path::Sse2); p <= static_cast<int>(dispatch::bestPath()); ++p) {
    paths.push_back(static_cast<Path>(p));
  }
  const Path best = paths.back();
  const std::pair<uint32_t, uint32_t> sizes[] = {{4096, 4096}, {1280, 720}};
  for (const auto& [w, h] : sizes) {
    const std::string size = sizeName(w, h);
    add("memcpy/" + size + "/threads:1", {size, "memcpy", "-", 1}, [w, h](benchmark::State& st) {
      Scene& s = scene(w, h);
      const size_t bytes = s.pixels() * 4;
      for (auto _ : st) {
        std::memcpy(s.out.bytes(), s.in.bytes(), bytes);
        benchmark::ClobberMemory();
      }
      st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * s.pixels()));
    });
    add("memcpy/" + size + "/threads:" + std::to_string(all), {size, "memcpy", "-", all},
        [w, h](benchmark::State& st) {
          Scene& s = scene(w, h);
          for (auto _ : st) {
            slicePool().copy(s.out.bytes(), s.in.bytes(), s.pixels() * 4, false);
            benchmark::ClobberMemory();
          }
          st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * s.pixels()));
        });
    add("ntcopy/" + size + "/threads:1", {size, "nt copy", "-", 1}, [w, h](benchmark::State& st) {
      Scene& s = scene(w, h);
      for (auto _ : st) {
        streamCopy(s.out.bytes(), s.in.bytes(), s.pixels() * 4);
        benchmark::ClobberMemory();
      }
      st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * s.pixels()));
    });
    add("ntcopy/" + size + "/threads:" + std::to_string(all), {size, "nt copy", "-", all},
        [w, h](benchmark::State& st) {
          Scene& s = scene(w, h);
          for (auto _ : st) {
            slicePool().copy(s.out.bytes(), s.in.bytes(), s.pixels() * 4, true);
            benchmark::ClobberMemory();
          }
          st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * s.pixels()));
        });
    for (int k = 0; k < static_cast<int>(std::size(kKernels)); ++k) {
      for (const Path path : paths) {
        add(std::string(kKernels[k]) + "/" + size + "/" + pathName(path) + "/threads:1",
            {size, kKernels[k], pathName(path), 1}, [w, h, k, path](benchmark::State& st) {
              Scene& s = scene(w, h);
              for (auto _ : st) {
                expandDirect(k, path, s);
                benchmark::ClobberMemory();
              }
              st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * s.pixels()));
            });
      }
      // Each vector path on every thread, called directly (the scalar path
      // on all threads would only take long).
      for (const Path path : paths) {
        if (path == Path::Scalar) {
          continue;
        }
        add(std::string(kKernels[k]) + "/" + size + "/" + pathName(path) +
                "/threads:" + std::to_string(all),
            {size, kKernels[k], pathName(path), all}, [w, h, k, path](benchmark::State& st) {
              Scene& s = scene(w, h);
              for (auto _ : st) {
                expandDirectAll(k, path, s);
                benchmark::ClobberMemory();
              }
              st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * s.pixels()));
            });
      }
      for (const unsigned threads : {1u, all}) {
        add(std::string(kKernels[k]) + "/" + size + "/runtime/threads:" + std::to_string(threads),
            {size, kKernels[k], std::string("runtime, ") + pathName(best), threads},
            [w, h, k, threads](benchmark::State& st) {
              Scene& s = scene(w, h);
              Loaded& l = loaded();
              l.prepare(s);
              kx::LaunchOptions options;
              options.pool = threads == 1 ? &onePool() : &allPool();
              for (auto _ : st) {
                l.module.launch(kKernels[k], s.in, s.out, options);
                benchmark::ClobberMemory();
              }
              st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * s.pixels()));
            });
      }
    }
  }
  // The map lookup at other multipliers, best path, one thread: full-size
  // maps (xMult 1, every pixel its own column) and maps twice the image's
  // size (xMult 2: the exact gather fallback).
  for (const float scale : {1.0f, 2.0f}) {
    const std::string size = sizeName(4096, 4096);
    const std::string maps = scale == 1.0f ? "maps 1:1" : "maps 2:1";
    add(std::string("kelto01/") + size + "/" + pathName(best) + "/" + maps + "/threads:1",
        {size, "kelto01", std::string(pathName(best)) + ", " + maps, 1},
        [scale, best](benchmark::State& st) {
          Scene& s = scene(4096, 4096, scale);
          for (auto _ : st) {
            expandDirect(0, best, s);
            benchmark::ClobberMemory();
          }
          st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * s.pixels()));
        });
  }
  // A launch's fixed cost: a 16x16 image (one span, on the calling thread),
  // and a 4096x15 image on all threads, one row per thread (a row's work,
  // about 6 us on one thread, is in the time).
  const auto launchOnly = [](uint32_t w, uint32_t h) {
    return [w, h](benchmark::State& st) {
      Scene& s = scene(w, h);
      Loaded& l = loaded();
      l.prepare(s);
      for (auto _ : st) {
        kx::LaunchOptions options;
        options.pool = &allPool();
        l.module.launch("kelto01", s.in, s.out, options);
      }
      st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * s.pixels()));
    };
  };
  add("launch/16x16/runtime/threads:" + std::to_string(all), {"16x16", "launch", "runtime", all},
      launchOnly(16, 16));
  // A preview launched now and then, its workers asleep: 10 ms between
  // launches (not timed), as between the frames of an interactive preview.
  add("launch/1280x720 after idle/runtime/threads:" + std::to_string(all),
      {"1280x720", "launch", "runtime", all}, [](benchmark::State& st) {
        Scene& s = scene(1280, 720);
        Loaded& l = loaded();
        l.prepare(s);
        kx::LaunchOptions options;
        options.pool = &allPool();
        for (auto _ : st) {
          st.PauseTiming();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          st.ResumeTiming();
          l.module.launch("kelto01", s.in, s.out, options);
        }
        st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * s.pixels()));
      });
  add("launch/4096x" + std::to_string(all) + "/runtime/threads:" + std::to_string(all),
      {"4096x" + std::to_string(all), "launch", "runtime", all}, launchOnly(4096, all));
  add("launch/4096x1/" + std::string(pathName(best)) + "/threads:1",
      {"4096x1", "launch", pathName(best), 1}, [best](benchmark::State& st) {
        Scene& s = scene(4096, 1);
        for (auto _ : st) {
          expandDirect(0, best, s);
          benchmark::ClobberMemory();
        }
        st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * s.pixels()));
      });
}

// Collects each benchmark's median rate and time for the summary.
class Collector : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.error_occurred || !median) {
        continue;
      }
      const auto items = run.counters.find("items_per_second");
      if (items != run.counters.end()) {
        rate[run.run_name.function_name] = items->second.value;
        msPerIteration[run.run_name.function_name] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rate;
  std::map<std::string, double> msPerIteration;
};

// The goals' ratios from paired passes: a pass of the reference (a copy,
// or the kernel on one thread) and a pass of the kernel back to back, in
// alternation, so that both see the same moment of a machine others may be
// using; the rounds' median ratio and their range. Google Benchmark's rows
// above run minutes apart, and on a shared host memory bandwidth and CPU
// time move between them.

double secondsOf(const std::function<void()>& pass) {
  const auto start = std::chrono::steady_clock::now();
  pass();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The rate of `measured` over the rate of `reference`, `scale` times that.
bench::Spread pairedRatio(const std::function<void()>& reference,
                          const std::function<void()>& measured, double scale = 1.0) {
  constexpr int kRounds = 21;
  reference();
  measured();
  std::vector<double> ratios;
  for (int i = 0; i < kRounds; ++i) {
    // Alternate which goes first, so neither always follows the other.
    double tr, tm;
    if (i % 2 == 0) {
      tr = secondsOf(reference);
      tm = secondsOf(measured);
    } else {
      tm = secondsOf(measured);
      tr = secondsOf(reference);
    }
    ratios.push_back(tr / tm * scale);
  }
  return bench::spreadOf(std::move(ratios));
}

// The goals at 4096x4096 on the best path: one thread against one-thread
// memcpy; on all threads kelto01 and kelto45 against the non-temporal copy
// on as many, kelto23 against its one-thread rate times the thread count.
void printGoals(const Collector& c) {
  struct Goal {
    double one, all;
  };
  // One thread on an AVX-512 machine, on one with AVX2 at best; all threads.
  const Goal avx512Goals[] = {{0.45, 0.9}, {0.26, 0.85}, {0.41, 0.9}};
  const Goal avx2Goals[] = {{0.30, 0.9}, {0.19, 0.85}, {0.26, 0.9}};
  const Path bestPath = dispatch::bestPath();
  const Goal* goals = bestPath == Path::Avx512 ? avx512Goals : avx2Goals;
  const std::string best = pathName(bestPath);
  const unsigned all = allThreads();
  const std::string allName = std::to_string(all);
  Scene& s = scene(4096, 4096);
  const size_t bytes = s.pixels() * 4;
  const auto find = [&](const std::string& name) {
    const auto it = c.rate.find(name);
    return it == c.rate.end() ? 0.0 : it->second;
  };
  // The table's ratio of medians beside, or "-" where a filter left a row out.
  const auto tableRatio = [](double a, double b) {
    char text[32] = "-";
    if (a > 0.0 && b > 0.0) {
      std::snprintf(text, sizeof text, "%.3f", a / b);
    }
    return std::string(text);
  };
  if (find(std::string("kelto01/4096x4096/") + best + "/threads:1") == 0.0) {
    std::printf("\nGoals: not measured (the filter left out the 4096x4096 rows of %s).\n",
                best.c_str());
    return;
  }
  std::printf("\nGoals at 4096x4096 on %s, in paired passes (21 rounds, each a pass of the "
              "reference and one of the kernel back to back; median of the rounds' ratios, "
              "their range in brackets, the goal, and the table's ratio of medians):\n",
              best.c_str());
  const auto mark = [](double value, double goal) { return value >= goal ? "met" : "not met"; };
  const auto copyOne = [&] { std::memcpy(s.out.bytes(), s.in.bytes(), bytes); };
  const auto streamAll = [&] { slicePool().copy(s.out.bytes(), s.in.bytes(), bytes, true); };
  for (int k = 0; k < static_cast<int>(std::size(kKernels)); ++k) {
    const std::string kernel = kKernels[k];
    const auto one = [&] { expandDirect(k, bestPath, s); };
    const auto many = [&] { expandDirectAll(k, bestPath, s); };
    const bench::Spread single = pairedRatio(copyOne, one);
    const double tableOne = find(kernel + "/4096x4096/" + best + "/threads:1");
    const double tableCopy = find("memcpy/4096x4096/threads:1");
    std::printf("  %s, one thread: %.3f of memcpy [%.3f-%.3f], goal %.2f: %s (table %s)\n",
                kernel.c_str(), single.median, single.low, single.high, goals[k].one,
                mark(single.median, goals[k].one), tableRatio(tableOne, tableCopy).c_str());
    const double tableMany = find(kernel + "/4096x4096/" + best + "/threads:" + allName);
    if (all == 1) {
      continue;
    }
    if (k == 1) {
      const bench::Spread scaling = pairedRatio(one, many, 1.0 / all);
      std::printf("  %s, %u threads: %.3f x %u times its one-thread rate [%.3f-%.3f], goal %.2f: "
                  "%s (table %s)\n",
                  kernel.c_str(), all, scaling.median, all, scaling.low, scaling.high, goals[k].all,
                  mark(scaling.median, goals[k].all),
                  tableRatio(tableMany, tableOne * all).c_str());
    } else {
      const bench::Spread stream = pairedRatio(streamAll, many);
      const double tableStream = find("ntcopy/4096x4096/threads:" + allName);
      std::printf("  %s, %u threads: %.3f of the nt copy [%.3f-%.3f], goal %.2f: %s (table "
                  "%s)\n",
                  kernel.c_str(), all, stream.median, stream.low, stream.high, goals[k].all,
                  mark(stream.median, goals[k].all), tableRatio(tableMany, tableStream).c_str());
    }
  }
}

void printSummary(const Collector& c) {
  const unsigned all = allThreads();
  std::printf("\nMachine: %s, %u hardware threads; all-thread rows on %u; best path %s\n",
              cpuModel().c_str(), std::thread::hardware_concurrency(), all,
              pathName(dispatch::bestPath()));
  std::printf("Paths measured: scalar");
  for (int p = static_cast<int>(Path::Sse2); p <= static_cast<int>(dispatch::bestPath()); ++p) {
    std::printf(", %s", pathName(static_cast<Path>(p)));
  }
  std::printf(" (a path this CPU lacks is not measured).\n");
  std::printf("A pixel is 4 bytes in and 4 out; memcpy copies the same image buffer in to out,\n"
              "nt copy does the same with non-temporal stores (as the vector paths store).\n");
  std::printf("\n| Image | Kernel | Path | Threads | Mpix/s | vs memcpy | vs nt copy | Scaling "
              "|\n|---|---|---|---|---|---|---|---|\n");
  const auto find = [&](const std::string& name) {
    const auto it = c.rate.find(name);
    return it == c.rate.end() ? 0.0 : it->second;
  };
  for (const auto& [name, row] : rows()) {
    const double rate = find(name);
    if (rate == 0.0 || row.kernel == "launch") {
      continue;
    }
    const std::string threads = "/threads:" + std::to_string(row.threads);
    const double copy = find("memcpy/" + row.size + threads);
    const double stream = find("ntcopy/" + row.size + threads);
    std::string scaling;
    if (row.threads > 1) {
      // Over the one-thread figure of the same row.
      const std::string one = name.substr(0, name.rfind("/threads:")) + "/threads:1";
      const double single = find(one);
      if (single > 0.0) {
        char text[64];
        std::snprintf(text, sizeof text, "%.2f x %u", rate / single / all, all);
        scaling = text;
      }
    }
    std::printf("| %s | %s | %s | %u | %.0f | %.3f | %.3f | %s |\n", row.size.c_str(),
                row.kernel.c_str(), row.path.c_str(), row.threads, rate / 1e6,
                copy > 0.0 ? rate / copy : 0.0, stream > 0.0 ? rate / stream : 0.0,
                scaling.c_str());
  }
  const auto ms = [&](const std::string& name) {
    const auto it = c.msPerIteration.find(name);
    return it == c.msPerIteration.end() ? 0.0 : it->second;
  };
  const std::string allName = std::to_string(all);
  // Each line only where its rows were measured (a filter may leave them out).
  const double small = ms("launch/16x16/runtime/threads:" + allName);
  if (small > 0.0) {
    std::printf("\nLaunch overhead: a 16x16 launch takes %.2f us (checks and one span, on the "
                "calling thread).\n",
                small * 1e3);
  }
  const double wide = ms("launch/4096x" + allName + "/runtime/threads:" + allName);
  const double row =
      ms(std::string("launch/4096x1/") + pathName(dispatch::bestPath()) + "/threads:1");
  if (wide > 0.0 && row > 0.0) {
    std::printf("A 4096x%u launch on %u threads, a row each, takes %.2f us; one row on one "
                "thread %.2f us: %.2f us of fixed cost to start and end a launch on every "
                "thread.\n",
                all, all, wide * 1e3, row * 1e3, (wide - row) * 1e3);
  }
  const double idle = ms("launch/1280x720 after idle/runtime/threads:" + allName);
  const double warm = ms("kelto01/1280x720/runtime/threads:" + allName);
  if (idle > 0.0 && warm > 0.0) {
    std::printf("kelto01 1280x720 on %u threads launched 10 ms after the last launch (workers "
                "asleep): %.3f ms, against %.3f ms back to back.\n",
                all, idle, warm);
  }
  for (const char* kernel : kKernels) {
    const double one =
        ms(std::string(kernel) + "/1280x720/" + pathName(dispatch::bestPath()) + "/threads:1");
    const double launched = ms(std::string(kernel) + "/1280x720/runtime/threads:" + allName);
    if (one > 0.0 && launched > 0.0) {
      std::printf("%s 1280x720 on %u threads: %.3f ms per launch; one thread's direct time / %u "
                  "= %.3f ms; the difference (overhead and imbalance) %.3f ms.\n",
                  kernel, all, launched, all, one / all, launched - one / all);
    }
  }
  printGoals(c);
}

} // namespace

int main(int argc, char** argv) {
  // --threads=N, ours; the rest is Google Benchmark's.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--threads=", 10) == 0) {
      const long n = std::strtol(argv[i] + 10, nullptr, 10);
      if (n < 1 || n > 1024) {
        std::fprintf(stderr, "kelto_bench: --threads takes a count from 1 to 1024, not %s\n",
                     argv[i] + 10);
        return 2;
      }
      allThreads() = static_cast<unsigned>(n);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  try {
    registerAll();
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    printSummary(collector);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelto_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
