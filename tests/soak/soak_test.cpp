// Soak under load: several application threads launch, many times over, on
// several copies of the module (each a library of its own, with its own
// globals), sharing pools of several sizes. Between launches they change
// everything a caller may change: kernel, image size and strides, in place or
// not, span width, pool, maps (size, stride, contents), strength,
// saturation and the multipliers, now and then leaving a map unbound or a
// multiplier out of bounds. Every launch is checked: a refusal must come with
// the right code and write nothing; an accepted launch must give, byte for
// byte, what the scalar reference below computes, and leave the rows'
// padding alone.
//
// Bounded: KELTO_SOAK_LAUNCHES launches in all (default 100000) or
// KELTO_SOAK_SECONDS seconds (default 30), whichever comes first.
// KELTO_SOAK_SEED repeats a run's choices.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kx/support.hpp"
#include "tone/fastpow.h"

namespace {

// --- The scalar reference, step by step ---------------------------------------

enum class Kernel { K01, K23, K45 };
// In the order of Kernel's enumerators, since once() indexes it with the enumerator's value:
// reordering one alone would launch one kernel and check it against another's formula.
const char* const kKernelNames[] = {"kelto01", "kelto23", "kelto45"};

// Constants are given by bit pattern so that no decimal literal is rounded on the way: results are
// compared byte for byte, and one last bit can move a byte.
constexpr float bits(uint32_t pattern) { return std::bit_cast<float>(pattern); }
const float kInv255 = bits(0x3B808081u);
const float kThird = bits(0x3EAAAAABu);
const float kMinDivisor = bits(0x3DCCCCCDu);
const float kGainHeight = bits(0x3E8CCCCDu);
const float kRangePad = bits(0x3EAE147Bu);
const float kTwoSevenths = bits(0x3E924925u);
const float kSquare = bits(0x3F4CCCCDu);
const float kLinear = bits(0x3DCCCCCDu);
const float kMeanMix = bits(0x3F333333u);
const float kMixScale = bits(0x3F169696u);

// The map index of a product: truncated; negative or NaN gives 0.
uint32_t mapIndex(float product) { return product >= 1.0f ? static_cast<uint32_t>(product) : 0u; }

// Turns a channel into a byte, rounding to nearest: 0.5 gives 0.5 + 127.5 = 128. The clamp lets a
// NaN through, as both of its comparisons are false for it.
uint8_t packed(float c) {
  c = c < 0.0f ? 0.0f : (c > 1.0f ? 1.0f : c);
  const float v = 0.5f + c * 255.0f;
  // Only a NaN gets here, since the clamp leaves v from 0.5 to 255.5. It must become 0 before the
  // cast, which is undefined for a NaN.
  if (!(v >= 0.0f)) {
    return 0;
  }
  return v > 255.0f ? 255 : static_cast<uint8_t>(v);
}

// upper and lower are the raw map values for this pixel, not yet scaled. The order and grouping of
// the float operations are part of the reference: regrouping a sum or product may round
// differently and break the byte comparison. The input's fourth byte is not read, and the output's
// is set to 255.
void referencePixel(Kernel kernel, const uint8_t* in, float upper, float lower, float strength,
                    float saturation, uint8_t* out) {
  const float r = static_cast<float>(in[0]) * kInv255;
  const float g = static_cast<float>(in[1]) * kInv255;
  const float b = static_cast<float>(in[2]) * kInv255;
  const float m = ((r + g) + b) * kThird;
  // strength blends between no stretch and the maps' levels. At strength 0, hi is 1 and lo is 0,
  // so range is 1 and t is just m; at strength 1, hi and lo are the scaled map values, except that
  // kelto23 takes half of lo.
  const float hi = 1.0f - strength * (1.0f - upper * kInv255);
  const float lo = (lower * kInv255) * (kernel == Kernel::K23 ? strength * 0.5f : strength);
  const float range = hi - lo;
  const float num = m - lo;
  // The floor also catches a negative range, where lo lies above hi. A NaN range fails the
  // comparison and is divided by as it is. Only this division uses the floored value; bottom below
  // takes range itself.
  const float t = num / (range < kMinDivisor ? kMinDivisor : range);
  float f = t;
  if (kernel == Kernel::K23) {
    f = tone::approxPow(t);
  } else if (kernel == Kernel::K45) {
    f = (t * t) * kSquare + t * kLinear;
  }
  // Largest where f is 0.5 and falling with the square of the distance from it; bottom has the
  // same shape around the unstretched mean m.
  const float top = kGainHeight - (f - 0.5f) * (f - 0.5f);
  const float bottom = (kGainHeight - (m - 0.5f) * (m - 0.5f)) * (range + kRangePad);
  const float scaled = (top / bottom) * saturation;
  // The order of this comparison matters: a NaN fails it and gives 5, whereas std::min(scaled,
  // 5.0f) would pass the NaN on. There is no lower bound, so a negative gain stays.
  const float k = scaled < 5.0f ? scaled : 5.0f;
  const float mm = m * kMeanMix;
  // Each channel is the curve's value f plus its own distance from the mean, times the gain k; the
  // kernels differ here only in how that distance is formed.
  const auto channel = [&](float c) {
    float offset = c - m;
    if (kernel == Kernel::K23) {
      offset = (c + (c - m) * kTwoSevenths) - m;
    } else if (kernel == Kernel::K45) {
      offset = (c + mm) * kMixScale - m;
    }
    return packed(f + offset * k);
  };
  const uint8_t red = channel(r);
  const uint8_t green = channel(g);
  const uint8_t blue = channel(b);
  out[0] = red;
  out[1] = green;
  out[2] = blue;
  out[3] = 255;
}

// --- One soak -----------------------------------------------------------------

long envNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  // Unset and empty both give the fallback. Text that does not start with a number gives 0, which
  // as a launch limit means no launches, and the test's last expectation then fails.
  return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

// One copy of the module and a record of what is bound to it. Bindings and multipliers stay in the
// module between launches, so the mutex is held from the first change to the last check; otherwise
// another thread could change them between set-up and launch.
struct Slot {
  std::mutex mutex;
  std::unique_ptr<kx::Module> module;
  std::string name;
  // The maps stay here even after an unbind, because once() still needs their sizes to draw
  // multipliers and their contents to compute the reference.
  kx::Map upper;
  kx::Map lower;
  bool upperBound = false;
  bool lowerBound = false;
};

// The state common to the threads. The lists, limit and deadline are filled before the threads
// start and not changed while they run; the counters are atomic, reports has its own mutex, and
// each slot guards its contents with its own.
struct Shared {
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<kx::ThreadPool*> pools; // null: the shared pool
  std::atomic<long> launches{0};
  std::atomic<long> refused{0};
  std::atomic<long> failures{0};
  long limit = 0;
  std::chrono::steady_clock::time_point deadline;
  std::mutex reportMutex;
  std::vector<std::string> reports;

  // Counts each failure but keeps the text of the first ten only. The count is also the stop
  // signal: run() looks at it before each launch, so one failure ends the soak on all threads.
  void fail(const std::string& what) {
    ++failures;
    std::lock_guard lock(reportMutex);
    if (reports.size() < 10) {
      reports.push_back(what);
    }
  }
};

// One thread's worker. Its generator belongs to it alone and needs no lock. Each draw moves the
// generator on, so adding or removing one changes the later choices a given seed makes.
class Soaker {
public:
  Soaker(Shared& shared, uint64_t seed) : shared_(shared), random_(seed) {}

  void run() {
    while (shared_.failures == 0 && std::chrono::steady_clock::now() < shared_.deadline) {
      // Takes a ticket before launching. With a limit of 3, the tickets 0, 1 and 2 go ahead; a
      // thread that draws 3 or more gives it back, so the count ends as the number of launches
      // made.
      if (shared_.launches.fetch_add(1) >= shared_.limit) {
        --shared_.launches;
        return;
      }
      Slot& slot = *shared_.slots[below(shared_.slots.size())];
      // Threads that draw the same module take turns, while those on different modules launch at
      // the same time, possibly on the same pool.
      std::lock_guard lock(slot.mutex);
      once(slot);
    }
  }

private:
  // n must be at least 1: the range includes both ends, and n - 1 would wrap at 0.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
  float uniform(float a, float b) { return std::uniform_real_distribution<float>(a, b)(random_); }
  template <class T> T pick(std::initializer_list<T> values) {
    return *(values.begin() + below(values.size()));
  }

  // Five draws in eight are whole levels from 0 to 255; the rest add fractions, values outside
  // that range and special ones. None is NaN or infinite, which strengthFor() relies on to keep
  // kelto23's stretched mean from being NaN.
  float mapValue() {
    switch (below(8)) {
    case 0:
      return pick({0.0f, 255.0f, -0.0f, 128.0f, std::numeric_limits<float>::denorm_min()});
    case 1:
      return uniform(-300.0f, 600.0f);
    case 2:
      return uniform(0.0f, 255.0f);
    default:
      return static_cast<float>(below(256));
    }
  }

  kx::Map newMap(uint32_t width, uint32_t height) {
    // Strides are in bytes, four to a float: a width of 10 gives 40 to 56, so rows come both with
    // and without padding.
    const size_t stride = chance(0.5) ? 0 : 4 * (width + below(5));
    kx::Map map = kx::Map::create(width, height, stride);
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        map.at(x, y) = mapValue();
      }
    }
    return map;
  }

  // A multiplier for an image side of n over a map side of limit: mostly
  // ones that fit, some at the edge, some past it, some special.
  float multiplier(uint32_t n, uint32_t limit) {
    // The largest multiplier that fits, before rounding. For 64 pixels over 16 columns it is 0.25,
    // and the last pixel reads column 63 * 0.25 = 15.75, truncated to 15. Drawing up to 1.3 times
    // as much, 0.325, reaches 16.25 at pixel 50, which is out of bounds.
    const float ratio = static_cast<float>(limit) / static_cast<float>(n);
    switch (below(10)) {
    case 0:
      return 0.0f;
    case 1:
      // None of these is out of bounds: negative, NaN and tiny products all map to index 0, so
      // such launches must be accepted.
      return pick({-1.5f, std::numeric_limits<float>::quiet_NaN(),
                   std::numeric_limits<float>::denorm_min(), -0.0f});
    case 2:
      return std::nextafter(ratio, 1e9f); // sometimes just past the edge
    case 3:
      return uniform(0.0f, ratio * 1.3f);
    default:
      return uniform(0.0f, ratio);
    }
  }

  float strengthFor(Kernel kernel) {
    // kelto23 raises a NaN stretched mean to a power whose value depends on
    // the NaN's bit pattern, which the arithmetic leaves open: its strength
    // stays finite and moderate so the stretched mean is never NaN.
    if (kernel == Kernel::K23 || chance(0.8)) {
      return below(3) == 0 ? pick({0.0f, 1.0f, 0.5f, -1.0f, 2.0f, 1e-40f, 1e6f})
                           : uniform(-2.0f, 3.0f);
    }
    return pick({std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                 -std::numeric_limits<float>::infinity(), 3e38f});
  }

  float saturationValue() {
    // NaN is allowed for all three kernels here, unlike for strength: saturation enters only the
    // gain, where a NaN becomes 5, so the expected bytes stay defined.
    return below(3) == 0 ? pick({0.0f, 1.0f, 5.0f, -3.0f, 1e-40f, 1e30f,
                                 std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity()})
                         : uniform(-2.0f, 6.0f);
  }

  // One launch from set-up to check; the caller holds slot.mutex. What it binds stays for the
  // slot's next launch, whichever thread makes that.
  void once(Slot& slot) {
    kx::Module& module = *slot.module;
    const auto kernel = static_cast<Kernel>(below(3));
    const char* kernelName = kKernelNames[static_cast<int>(kernel)];

    // Replaces both maps if either is unbound, so a missing map lasts for one launch. The two
    // share one size, so a multiplier drawn from the upper map's size suits the lower one too,
    // though their strides may differ.
    if (!slot.upperBound || !slot.lowerBound || chance(0.15)) {
      const auto width = static_cast<uint32_t>(1 + below(48));
      const auto height = static_cast<uint32_t>(1 + below(32));
      slot.upper = newMap(width, height);
      slot.lower = chance(0.2) ? slot.upper : newMap(width, height);
      module.bind("luminocityO", slot.upper);
      module.bind("luminocityU", slot.lower);
      slot.upperBound = slot.lowerBound = true;
    }
    // Comes after the rebinding above, which would otherwise undo it before the launch could meet
    // the missing map.
    if (chance(0.02)) {
      const bool upper = chance(0.5);
      module.bind(upper ? "luminocityO" : "luminocityU", {});
      (upper ? slot.upperBound : slot.lowerBound) = false;
    }

    const auto width = static_cast<uint32_t>(1 + below(64));
    const auto height = static_cast<uint32_t>(1 + below(40));
    const float strength = strengthFor(kernel);
    const float saturation = saturationValue();
    const float xMult = multiplier(width, slot.upper.width());
    const float yMult = multiplier(height, slot.upper.height());
    const float values[] = {strength, saturation, xMult, yMult};
    const char* names[] = {"strength", "saturation", "xMult", "yMult"};
    for (int i = 0; i < 4; ++i) {
      module.setFloat(names[i], values[i]);
      // Compared as bits because values may be NaN, which never equals itself, or -0.0, which
      // equals 0.0 though its bits differ.
      if (std::bit_cast<uint32_t>(module.getFloat(names[i])) !=
          std::bit_cast<uint32_t>(values[i])) {
        shared_.fail(slot.name + ": " + names[i] + " did not read back as set");
      }
    }

    kx::Image in = kx::Image::create(width, height, chance(0.5) ? 0 : 4 * (width + below(4)));
    for (uint32_t y = 0; y < height; ++y) {
      // Runs over the whole stride, not just the pixels, so that padding holds varied bytes and an
      // in-place launch that writes there is likely to show.
      for (uint32_t i = 0; i < in.stride(); ++i) {
        in.row(y)[i] = static_cast<uint8_t>(below(256));
      }
    }
    const bool inPlace = chance(0.15);
    kx::Image separate;
    if (!inPlace) {
      separate = kx::Image::create(width, height, chance(0.5) ? 0 : 4 * (width + below(4)));
      std::memset(separate.bytes(), static_cast<int>(below(256)), separate.stride() * height);
    }
    kx::Image& out = inPlace ? in : separate;
    // Both copies must be taken before the launch: in place, the output overwrites the pixels the
    // reference still has to read, and the padding and refusal checks need the bytes as they were.
    const std::vector<uint8_t> inBefore(in.bytes(), in.bytes() + in.stride() * height);
    const std::vector<uint8_t> outBefore(out.bytes(), out.bytes() + out.stride() * height);

    // What the launch must do.
    kx::ErrorCode expected{};
    bool refuse = false;
    // A missing map is looked for first, so a launch that also has a multiplier out of bounds is
    // expected to report NotBound.
    if (!slot.upperBound || !slot.lowerBound) {
      refuse = true;
      expected = kx::ErrorCode::NotBound;
    } else {
      const auto outside = [](uint32_t n, float mult, const kx::Map& a, const kx::Map& b,
                              bool columns) {
        for (uint32_t i = 0; i < n; ++i) {
          // The product is rounded to float first, the same value mapIndex() later truncates, then
          // widened so that comparing it with a whole size is exact. A negative or NaN product is
          // never outside.
          const double p = static_cast<double>(static_cast<float>(i) * mult);
          if (p >= (columns ? a.width() : a.height()) || p >= (columns ? b.width() : b.height())) {
            return true;
          }
        }
        return false;
      };
      if (outside(width, xMult, slot.upper, slot.lower, true) ||
          outside(height, yMult, slot.upper, slot.lower, false)) {
        refuse = true;
        expected = kx::ErrorCode::OutOfBounds;
      }
    }

    kx::LaunchOptions options;
    options.pool = shared_.pools[below(shared_.pools.size())];
    // Besides 0, tries very narrow spans and widths up to five past the image's own. The type is
    // spelled out because the list mixes int and size_t, from which it could not be deduced.
    options.maxSpanWidth =
        chance(0.3) ? 0 : static_cast<uint32_t>(pick<size_t>({1, 2, 3, 7, 1 + below(width + 5)}));
    const std::string what = slot.name + " " + kernelName + " " + std::to_string(width) + " x " +
                             std::to_string(height) + (inPlace ? " in place" : "") + ", span " +
                             std::to_string(options.maxSpanWidth);
    try {
      module.launch(kernelName, in, out, options);
      if (refuse) {
        shared_.fail(what + ": launched, but should have been refused with code " +
                     std::to_string(static_cast<int>(expected)));
        return;
      }
    } catch (const kx::Error& error) {
      // Counts each refusal, before it is known whether it was the expected one.
      ++shared_.refused;
      if (!refuse || error.code() != expected) {
        shared_.fail(what + ": refused unexpectedly: " + error.what());
      }
      // Compares whole buffers, padding included. In place, both comparisons look at the same
      // memory.
      if (std::memcmp(out.bytes(), outBefore.data(), outBefore.size()) != 0 ||
          std::memcmp(in.bytes(), inBefore.data(), inBefore.size()) != 0) {
        shared_.fail(what + ": a refused launch wrote to an image");
      }
      return;
    }

    for (uint32_t y = 0; y < height; ++y) {
      // Both indexes are within the maps here: a launch with a product at or past a map's side was
      // expected to be refused and has already returned.
      const uint32_t my = mapIndex(static_cast<float>(y) * yMult);
      const uint8_t* source = inBefore.data() + y * in.stride();
      const uint8_t* row = out.row(y);
      for (uint32_t x = 0; x < width; ++x) {
        const uint32_t mx = mapIndex(static_cast<float>(x) * xMult);
        uint8_t pixel[4];
        referencePixel(kernel, source + 4 * x, slot.upper.at(mx, my), slot.lower.at(mx, my),
                       strength, saturation, pixel);
        if (std::memcmp(pixel, row + 4 * x, 4) != 0) {
          char detail[160];
          // The floats are printed in hexadecimal, which is exact, so a failing launch can be set
          // up again with the same bits.
          std::snprintf(detail, sizeof detail,
                        ": pixel (%u, %u) is %u %u %u %u, expected %u %u %u %u "
                        "(strength %a, saturation %a, xMult %a, yMult %a)",
                        x, y, row[4 * x], row[4 * x + 1], row[4 * x + 2], row[4 * x + 3], pixel[0],
                        pixel[1], pixel[2], pixel[3], static_cast<double>(strength),
                        static_cast<double>(saturation), static_cast<double>(xMult),
                        static_cast<double>(yMult));
          shared_.fail(what + detail);
          // Stops at the first wrong pixel, so that a bad launch gives one report rather than
          // thousands.
          return;
        }
      }
      const size_t rowBytes = size_t{4} * width;
      // When the stride equals the row's bytes, the length is 0 and the check passes.
      if (std::memcmp(row + rowBytes, outBefore.data() + y * out.stride() + rowBytes,
                      out.stride() - rowBytes) != 0) {
        shared_.fail(what + ": the padding of row " + std::to_string(y) + " was written");
        return;
      }
    }
  }

  Shared& shared_;
  std::mt19937_64 random_;
};

TEST(Soak, ThousandsOfLaunchesAllMatchTheReference) {
  const long launches = envNumber("KELTO_SOAK_LAUNCHES", 100000);
  const long seconds = envNumber("KELTO_SOAK_SECONDS", 30);
  const auto seed = static_cast<uint64_t>(envNumber("KELTO_SOAK_SEED", std::random_device{}()));
  constexpr int kModules = 3;
  constexpr int kThreads = 4;

  // Copies of the module in folders of their own: each loads as a library of
  // its own, with its own globals.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("kelto-soak-" + std::to_string(getpid()));
  // A run killed before its end leaves its folder, which a later process of
  // the same number would otherwise trip over.
  std::filesystem::remove_all(folder);
  Shared shared;
  for (int i = 0; i < kModules; ++i) {
    // The module finds the libraries it names through $ORIGIN/../lib.
    const std::filesystem::path copy = folder / std::to_string(i) / "modules" / "libkx.kelto.so";
    // Also creates the numbered folder that the symlink below is placed in, so it has to come
    // first.
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::create_directory_symlink(std::string(KELTO_BINARY_DIR) + "/lib",
                                              folder / std::to_string(i) / "lib");
    std::filesystem::copy_file(std::string(KELTO_MODULE_DIR) + "/libkx.kelto.so", copy);
    auto slot = std::make_unique<Slot>();
    slot->module = std::make_unique<kx::Module>(kx::Module::load(copy.string()));
    slot->name = "module " + std::to_string(i);
    shared.slots.push_back(std::move(slot));
  }
  // Shared holds bare pointers to these pools, so they must outlive the threads; they last until
  // the test returns, after the joins.
  kx::ThreadPool one(1);
  kx::ThreadPool two(2);
  kx::ThreadPool three(3);
  kx::ThreadPool five(5);
  shared.pools = {nullptr, &one, &two, &three, &five};
  shared.limit = launches;
  const auto start = std::chrono::steady_clock::now();
  // Set once the modules are loaded, so loading takes none of the time allowed.
  shared.deadline = start + std::chrono::seconds(seconds);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread gets a seed of its own, the first one the seed itself, so that they do not all
    // make the same choices. seed and t are captured by value, as the loop goes on changing t.
    threads.emplace_back([&shared, seed, t] { Soaker(shared, seed + 7919 * t).run(); });
  }
  // The reports are read and the slots cleared below without locks, which is sound only once no
  // thread is running.
  for (std::thread& thread : threads) {
    thread.join();
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  shared.slots.clear(); // tears the modules down before their files go
  std::filesystem::remove_all(folder);

  std::printf("soak: %ld launches (%ld refused as they should be) on %d modules from %d threads "
              "in %.1f s, seed %llu\n",
              shared.launches.load(), shared.refused.load(), kModules, kThreads, elapsed,
              static_cast<unsigned long long>(seed));
  RecordProperty("launches", std::to_string(shared.launches.load()));
  for (const std::string& report : shared.reports) {
    ADD_FAILURE() << report;
  }
  EXPECT_EQ(shared.failures.load(), 0) << "seed " << seed;
  // Without this, a run that made no launch, such as one with a limit of 0, would pass having
  // checked nothing.
  EXPECT_GT(shared.launches.load(), 0);
}

} // namespace
