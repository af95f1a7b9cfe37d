// Launching kernels: each refusal leaves the output untouched, spans cover
// every pixel once, and any pool size and span width give the same bytes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "kx/support.h"
#include "kx/support.hpp"

namespace {

using fixtures::expectError;
using fixtures::Kelto;
using kx::ErrorCode;

// Tests that compare output bytes loop over these three names, and the "unknown kernel" case
// expects the refusal to list the same names in this order.
const char* const kKernels[] = {"kelto01", "kelto23", "kelto45"};

// Runs one launch into a fresh packed image and returns its pixel bytes, so two launches can be
// compared with ==. A maxSpanWidth of 0 means no limit: a span is then a whole row.
std::vector<uint8_t> launched(kx::Module& module, const char* kernel, const kx::Image& in,
                              kx::ThreadPool& pool, uint32_t maxSpanWidth) {
  // Prefilling with a fixed byte gives each launch the same starting point. 0xA5 also differs from
  // the alpha of 255 a kelto kernel writes, so the alpha check in
  // MultipliersAtAndBelowTheEdgeAreAccepted notices a pixel that was skipped.
  kx::Image out = fixtures::filledImage(in.width(), in.height(), 0xA5);
  module.launch(kernel, in, out, {&pool, maxSpanWidth});
  return fixtures::pixels(out);
}

TEST(Launch, ComputesTheDocumentedPixel) {
  kx::Module module = kx::Module::load(fixtures::keltoPath());
  kx::Map upper = kx::Map::create(1, 1);
  kx::Map lower = kx::Map::create(1, 1);
  // The image is a single pixel, and column 0 and row 0 scale to map element (0, 0) under any
  // finite multiplier, so xMult and yMult are left unset here.
  upper.at(0, 0) = 230.0f;
  lower.at(0, 0) = 20.0f;
  module.bind("luminocityO", upper);
  module.bind("luminocityU", lower);
  module.setFloat("strength", 1.0f);
  module.setFloat("saturation", 1.0f);
  kx::Image in = kx::Image::create(1, 1);
  // The input alpha is 9 while the expected output alpha is 255, so the test also pins that the
  // kernel sets alpha instead of copying it.
  const uint8_t pixel[] = {200, 100, 50, 9};
  std::memcpy(in.row(0), pixel, 4);
  kx::Image out = kx::Image::create(1, 1);
  module.launch("kelto01", in, out);
  EXPECT_EQ(fixtures::pixels(out), (std::vector<uint8_t>{189, 103, 60, 255}));
}

TEST(Launch, RefusalsWriteNothing) {
  // One way to make a launch fail. setUp breaks a single thing in a working module or swaps the
  // output, code and parts describe the expected error, and kernel comes last with a default so
  // that most rows can leave it out.
  struct Case {
    const char* name;
    std::function<void(Kelto&, kx::Image& out)> setUp;
    ErrorCode code;
    std::vector<std::string> parts;
    const char* kernel = "kelto23";
  };
  // The two cases below capture this by reference, which holds because the loop runs inside the
  // same function. 1.0f is the first float above the largest accepted multiplier: 10 * 1 is column
  // 10 of a map whose columns end at 9, and 6 * 1 is row 6 of a map whose rows end at 5.
  const float one = 1.0f;
  // The bounds cases name the first column or row that falls outside, not the last one of the
  // image. With yMult at 2^32, row 1 already scales to a value that a 32-bit row index cannot
  // hold, so this row checks that such a product is refused and not wrapped to 0.
  const Case cases[] = {
      {"unknown kernel",
       [](Kelto&, kx::Image&) {},
       ErrorCode::InvalidArgument,
       {"cannot launch kelto99: module ", "has no kernel named \"kelto99\"",
        "its kernels are kelto01, kelto23, kelto45"},
       "kelto99"},
      {"root",
       [](Kelto&, kx::Image&) {},
       ErrorCode::Unsupported,
       {"cannot launch root: it is a placeholder without an entry (signature 0)"},
       "root"},
      {"upper map unbound",
       [](Kelto& k, kx::Image&) { k.module.bind("luminocityO", {}); },
       ErrorCode::NotBound,
       {"cannot launch kelto23: global luminocityO is not bound"}},
      {"lower map unbound",
       [](Kelto& k, kx::Image&) { k.module.bind("luminocityU", {}); },
       ErrorCode::NotBound,
       {"global luminocityU is not bound; bind a map to it first"}},
      {"output narrower",
       [](Kelto&, kx::Image& out) { out = fixtures::filledImage(10, 7, 0xA5); },
       ErrorCode::SizeMismatch,
       {"the input image is 11 x 7 but the output image is 10 x 7; they must be the same size"}},
      {"output shorter",
       [](Kelto&, kx::Image& out) { out = fixtures::filledImage(11, 8, 0xA5); },
       ErrorCode::SizeMismatch,
       {"output image is 11 x 8"}},
      {"output empty",
       [](Kelto&, kx::Image& out) { out = kx::Image(); },
       ErrorCode::InvalidArgument,
       {"the output image is empty"}},
      // Image 11 x 7, maps 10 x 6: column 10 at xMult 1 samples column 10.
      {"xMult one ulp too large",
       [&](Kelto& k, kx::Image&) { k.module.setFloat("xMult", one); },
       ErrorCode::OutOfBounds,
       {"cannot launch kelto23: column 10 of the 11 x 7 image scales to map column 10 (10 * "
        "xMult 1), outside map luminocityO of 10 x 6; lower xMult or bind a map with more "
        "columns"}},
      {"yMult one ulp too large",
       [&](Kelto& k, kx::Image&) { k.module.setFloat("yMult", one); },
       ErrorCode::OutOfBounds,
       {"row 6 of the 11 x 7 image scales to map row 6 (6 * yMult 1), outside map luminocityO"}},
      {"only the lower map too small",
       [](Kelto& k, kx::Image&) {
         // Only this map shrinks, so the upper one must pass. As a float, 10 * 0.9f rounds to
         // exactly 9, which is the last column of the 10-wide upper map and the first one outside
         // the 9-wide lower map.
         k.module.bind("luminocityU", kx::Map::create(9, 6));
         k.module.setFloat("xMult", 0.9f);
       },
       ErrorCode::OutOfBounds,
       {"column 10 of", "(10 * xMult 0.9), outside map luminocityU of 9 x 6"}},
      {"infinite xMult",
       [](Kelto& k, kx::Image&) {
         // The error names column 1 because column 0 gives 0 * inf, which is NaN, and NaN samples
         // map column 0. Column 1 is the first to reach infinity.
         k.module.setFloat("xMult", std::numeric_limits<float>::infinity());
       },
       ErrorCode::OutOfBounds,
       {"column 1 of", "map column inf (1 * xMult inf)"}},
      {"product of 2^32",
       [](Kelto& k, kx::Image&) { k.module.setFloat("yMult", 4294967296.0f); },
       ErrorCode::OutOfBounds,
       {"row 1 of", "(1 * yMult 4294967296)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps an unbound map or a changed multiplier from leaking into
    // the next one.
    Kelto kelto(11, 7, 10, 6);
    const kx::Image in = fixtures::patternImage(11, 7);
    // The stride of 48 leaves 4 bytes after the 44 bytes of each 11-pixel row, so the comparison
    // of the whole buffer below also covers padding.
    kx::Image out = fixtures::filledImage(11, 7, 0xA5, 48);
    c.setUp(kelto, out);
    const std::vector<uint8_t> inBefore = fixtures::allBytes(in);
    // The snapshot has to follow setUp, which may have replaced the image. The "output empty" case
    // leaves nothing to read, hence the test for an empty image here and after the launch.
    const std::vector<uint8_t> outBefore = out ? fixtures::allBytes(out) : std::vector<uint8_t>{};
    expectError([&] { kelto.module.launch(c.kernel, in, out); }, c.code, c.parts);
    EXPECT_EQ(fixtures::allBytes(in), inBefore);
    if (out) {
      EXPECT_EQ(fixtures::allBytes(out), outBefore);
    }
  }
}

TEST(Launch, MultipliersAtAndBelowTheEdgeAreAccepted) {
  Kelto kelto(11, 7, 10, 6);
  const kx::Image in = fixtures::patternImage(11, 7);
  kx::ThreadPool pool(2);

  // The largest multipliers whose last column and row stay inside.
  const float below = std::nextafter(1.0f, 0.0f);
  // Just under 1, the float product 10 * below rounds to the float before 10 and 6 * below to the
  // float before 6. They truncate to column 9 and row 5, the last ones of the 10 x 6 maps.
  kelto.module.setFloat("xMult", below);
  kelto.module.setFloat("yMult", below);
  const std::vector<uint8_t> edge = launched(kelto.module, "kelto01", in, pool, 0);
  // Byte 3 of each pixel is alpha. The output began as 0xA5, so 255 throughout shows that the
  // launch was accepted and reached each pixel.
  for (size_t i = 3; i < edge.size(); i += 4) {
    ASSERT_EQ(edge[i], 255) << i;
  }

  // Negative, NaN and sub-unit products all sample map element (0, 0).
  kelto.module.setFloat("xMult", 0.0f);
  // With both multipliers at 0, each pixel samples element (0, 0). The result is the reference for
  // the pairs below.
  kelto.module.setFloat("yMult", 0.0f);
  const std::vector<uint8_t> origin = launched(kelto.module, "kelto01", in, pool, 0);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The sub-unit pair stays below 1 even at the far corner: 10 * 0.099 is 0.99 and 6 * 0.166 is
  // 0.996, which both truncate to 0. With -inf, column 0 gives NaN and the later columns give
  // -inf, so one pair covers both kinds of value.
  const std::pair<float, float> samplesOrigin[] = {
      {-1.0f, -3.5f}, {nan, nan}, {-inf, -inf}, {0.099f, 0.166f}, {-0.0f, nan}};
  for (const auto& [x, y] : samplesOrigin) {
    SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(y));
    kelto.module.setFloat("xMult", x);
    kelto.module.setFloat("yMult", y);
    EXPECT_EQ(launched(kelto.module, "kelto01", in, pool, 0), origin);
  }
  // Without this the equalities above could hold simply because the multipliers had no effect on
  // the output.
  EXPECT_NE(edge, origin);
}

// The probe's copy kernel writes each input byte plus one and reports its
// spans here.
struct SpanRecord {
  // The pixels run from xStart up to but not including xEnd.
  uint32_t y, xStart, xEnd;
};
// Pool threads call the hook at the same time, so the push needs this lock. The test reads and
// clears the list without it, which is sound because it does so only when no launch is running.
std::mutex spansMutex;
std::vector<SpanRecord> spans;
void recordSpan(uint32_t y, uint32_t xStart, uint32_t xEnd) {
  std::lock_guard lock(spansMutex);
  spans.push_back({y, xStart, xEnd});
}

using SpanHook = void (*)(uint32_t, uint32_t, uint32_t);

// Finds the hook variable inside a probe library that a module has already loaded. RTLD_NOLOAD
// never loads anything and yields null for a library that is not resident, so call this after
// Module::load on the same path.
SpanHook* probeHook(const std::string& path) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  // EXPECT is used because the ASSERT macros return without a value and do not compile in a
  // function that returns one. The null checks that follow keep a failure here from crashing in
  // dlsym or dlclose.
  EXPECT_NE(library, nullptr);
  auto* hook =
      library != nullptr ? static_cast<SpanHook*>(dlsym(library, "probeSpanHook")) : nullptr;
  if (library != nullptr) {
    // dlopen added a reference even with RTLD_NOLOAD, and this gives it back. The returned pointer
    // stays valid only while the module keeps the library loaded.
    dlclose(library);
  }
  EXPECT_NE(hook, nullptr);
  return hook;
}

// A loaded probe module that is ready to launch. Member order matters: hook is looked up in the
// library that initializing module loads, so module must stay declared before it.
struct Probe {
  kx::Module module = kx::Module::load(fixtures::probePath("good"));
  kx::Map map = kx::Map::create(1, 1);
  SpanHook* hook = probeHook(fixtures::probePath("good"));
  Probe() {
    // A launch needs both globals bound. The copy kernel's result is the input plus one whatever
    // the maps hold, so one 1 x 1 map can serve for both.
    module.bind("luminocityO", map);
    module.bind("luminocityU", map);
  }
};

TEST(Launch, SpansCoverEveryPixelOnceWithTheRightPointers) {
  Probe probe;
  *probe.hook = &recordSpan;
  const uint32_t width = 23;
  const uint32_t height = 5;
  // Input rows are 104 bytes apart and output rows 96, so a launch that used one stride for both
  // images would produce wrong bytes.
  const kx::Image in = fixtures::patternImage(width, height, 3, 4 * width + 12);
  // Each pair is a thread count and a span limit. For a row of 23 they cover no limit, single
  // pixels, a limit that leaves a remainder (7, 7, 7, 2), a limit equal to the width, and one
  // beyond it.
  const std::pair<unsigned, uint32_t> runs[] = {{1, 0}, {3, 0}, {3, 1}, {4, 7}, {2, 23}, {2, 100}};
  for (const auto& [threads, maxSpanWidth] : runs) {
    SCOPED_TRACE(std::to_string(threads) + " threads, spans of " + std::to_string(maxSpanWidth));
    // The list is global, so records of the previous run would otherwise count as pixels covered
    // twice.
    spans.clear();
    kx::ThreadPool pool(threads);
    kx::Image out = fixtures::filledImage(width, height, 0xA5, 4 * width + 4);
    probe.module.launch("copy", in, out, {&pool, maxSpanWidth});

    const uint32_t widest = maxSpanWidth == 0 ? width : std::min(maxSpanWidth, width);
    std::vector<int> covered(width * height, 0);
    for (const SpanRecord& span : spans) {
      // These three are ASSERTs because the loop below indexes covered with the recorded values. A
      // bad span must end the test before it writes outside the vector.
      ASSERT_LT(span.y, height);
      ASSERT_LT(span.xStart, span.xEnd);
      ASSERT_LE(span.xEnd, width);
      // Only the span that ends a row may be narrower than the limit, and spans start at multiples
      // of it. At a limit of 7 the starts are 0, 7, 14 and 21, and the last span holds 2 pixels.
      EXPECT_TRUE(span.xEnd - span.xStart == widest || span.xEnd == width);
      EXPECT_EQ(span.xStart % widest, 0u);
      for (uint32_t x = span.xStart; x < span.xEnd; ++x) {
        ++covered[span.y * width + x];
      }
    }
    // Exactly 1 everywhere rules out both gaps and overlaps, including overlaps that the output
    // bytes could not show.
    EXPECT_EQ(covered, std::vector<int>(width * height, 1));
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t i = 0; i < 4 * width; ++i) {
        // The cast matches the kernel's byte arithmetic, where 255 plus one becomes 0. Without it
        // the comparison would be with the int 256.
        ASSERT_EQ(out.row(y)[i], static_cast<uint8_t>(in.row(y)[i] + 1)) << y << " " << i;
      }
      for (uint32_t i = 4 * width; i < 4 * width + 4; ++i) {
        ASSERT_EQ(out.row(y)[i], 0xA5) << "padding of row " << y;
      }
    }
  }
  *probe.hook = nullptr;
}

TEST(Launch, AnyPoolAndSpanWidthGiveTheSameBytes) {
  // A width of 29 is not divisible by any span width from 2 to 7, so those runs end each row with
  // a short span. The 13 rows are fewer than the 16 threads of the largest pool.
  Kelto kelto(29, 13, 8, 5);
  const kx::Image in = fixtures::patternImage(29, 13);
  kx::ThreadPool single(1);
  for (const char* kernel : kKernels) {
    SCOPED_TRACE(kernel);
    // One thread with whole-row spans is the plainest way to run the kernel, so it serves as the
    // reference for the other combinations.
    const std::vector<uint8_t> reference = launched(kelto.module, kernel, in, single, 0);
    for (const unsigned threads : {1u, 2u, 3u, 5u, 8u, 16u}) {
      kx::ThreadPool pool(threads);
      for (uint32_t span = 1; span <= 7; ++span) {
        ASSERT_EQ(launched(kelto.module, kernel, in, pool, span), reference)
            << threads << " threads, spans of " << span;
      }
    }
  }
}

TEST(Launch, PaddedStridesGiveTheSameBytes) {
  Kelto kelto(19, 6, 7, 4);
  kx::ThreadPool pool(3);
  const kx::Image packedIn = fixtures::patternImage(19, 6);
  const kx::Image paddedIn = fixtures::patternImage(19, 6, 1, 4 * 19 + 36);
  // The same map contents with padded rows.
  const kx::Map upper = fixtures::patternMap(7, 4, 7, 4 * 7 + 20);
  // The map strides are 48 and 32 bytes for 28 bytes of data, so neither can be taken for the
  // other or for a packed row.
  const kx::Map lower = fixtures::patternMap(7, 4, 8, 4 * 7 + 4);
  for (const char* kernel : kKernels) {
    SCOPED_TRACE(kernel);
    // The previous pass left the padded maps bound, so the packed ones must go back before the
    // reference is computed.
    kelto.module.bind("luminocityO", kelto.upper);
    kelto.module.bind("luminocityU", kelto.lower);
    const std::vector<uint8_t> reference = launched(kelto.module, kernel, packedIn, pool, 4);

    kelto.module.bind("luminocityO", upper);
    kelto.module.bind("luminocityU", lower);
    // This stride of 88 differs from the input's 112, and bytes 76 to 87 of each row are padding
    // that must keep the fill.
    kx::Image out = fixtures::filledImage(19, 6, 0xA5, 4 * 19 + 12);
    kelto.module.launch(kernel, paddedIn, out, {&pool, 4});
    EXPECT_EQ(fixtures::pixels(out), reference);
    for (uint32_t y = 0; y < 6; ++y) {
      for (uint32_t i = 4 * 19; i < out.stride(); ++i) {
        ASSERT_EQ(out.row(y)[i], 0xA5) << "padding of row " << y;
      }
    }
  }
}

TEST(Launch, InPlaceEqualsSeparateBuffers) {
  Kelto kelto(31, 9, 6, 4);
  kx::ThreadPool pool(4);
  for (const char* kernel : kKernels) {
    SCOPED_TRACE(kernel);
    const kx::Image in = fixtures::patternImage(31, 9, 5);
    const std::vector<uint8_t> separate = launched(kelto.module, kernel, in, pool, 5);
    // Same size and seed as in, hence the same pixels, but with 8 bytes of padding per row. The
    // equality below therefore compares pixels and not buffer layout.
    kx::Image same = fixtures::patternImage(31, 9, 5, 4 * 31 + 8);
    kelto.module.launch(kernel, same, same, {&pool, 5});
    EXPECT_EQ(fixtures::pixels(same), separate);
    // A kernel that left the pixels alone would pass the in-place comparison without proving
    // anything, so the result must differ from the input.
    EXPECT_NE(fixtures::pixels(same), fixtures::pixels(in));
  }
}

// The caller's pixels and levels, wrapped where they are, give the bytes of
// the runtime's own images and maps, in place or into another buffer; the
// padding between rows is left alone.
TEST(Launch, WrappedMemoryGivesTheSameBytes) {
  Kelto kelto(23, 7, 6, 4);
  kx::ThreadPool pool(3);
  const kx::Image reference = fixtures::patternImage(23, 7, 3);
  const size_t stride = 4 * 23 + 8;
  // Each map row takes 8 floats, of which the first 6 are map data. That is the 32-byte stride
  // given to Map::wrap below.
  std::vector<float> upper(8 * 4), lower(8 * 4);
  for (uint32_t y = 0; y < 4; ++y) {
    std::memcpy(&upper[y * 8], kelto.upper.row(y), 4 * 6);
    std::memcpy(&lower[y * 8], kelto.lower.row(y), 4 * 6);
  }
  for (const char* kernel : kKernels) {
    SCOPED_TRACE(kernel);
    kelto.module.bind("luminocityO", kelto.upper);
    kelto.module.bind("luminocityU", kelto.lower);
    const std::vector<uint8_t> expected = launched(kelto.module, kernel, reference, pool, 0);

    kelto.module.bind("luminocityO", kx::Map::wrap(upper.data(), 6, 4, 32));
    kelto.module.bind("luminocityU", kx::Map::wrap(lower.data(), 6, 4, 32));
    // Both buffers start with the same filler, so the later comparison of the two whole vectors
    // covers the padding as well as the pixels.
    std::vector<uint8_t> in(stride * 7, 0xC3), out(stride * 7, 0xC3);
    for (uint32_t y = 0; y < 7; ++y) {
      std::memcpy(&in[y * stride], reference.row(y), 4 * 23);
    }
    const kx::Image wrappedIn = kx::Image::wrap(in.data(), 23, 7, stride);
    kx::Image wrappedOut = kx::Image::wrap(out.data(), 23, 7, stride);
    kelto.module.launch(kernel, wrappedIn, wrappedOut, {&pool, 0});
    EXPECT_EQ(fixtures::pixels(wrappedOut), expected);
    // The first launch wrote to the other buffer, so in still holds the source pixels here. It is
    // overwritten only now and must end up identical to out.
    kx::Image inPlace = kx::Image::wrap(in.data(), 23, 7, stride);
    kelto.module.launch(kernel, inPlace, inPlace, {&pool, 0});
    EXPECT_EQ(in, out);
    for (uint32_t y = 0; y < 7; ++y) {
      for (size_t i = 4 * 23; i < stride; ++i) {
        ASSERT_EQ(out[y * stride + i], 0xC3) << "padding of row " << y;
      }
    }
  }
}

// Shared memory that threads would read after others wrote it is refused
// before anything is written: an output overlapping the input at another
// place, or overlapping a map.
TEST(Launch, OverlappingWrappedMemoryIsRefused) {
  Kelto kelto(8, 4, 4, 2);
  // Five rows of 32 bytes: one more than the 8 x 4 image needs, which leaves room for an image of
  // the same size that starts one row later.
  std::vector<uint8_t> pixels(4 * 8 * 5, 0x5A);
  const std::vector<uint8_t> before = pixels;
  const kx::Image in = kx::Image::wrap(pixels.data(), 8, 4);
  // Row y of this output is row y + 1 of the input, so one thread could write a row that another
  // has yet to read.
  kx::Image shifted = kx::Image::wrap(pixels.data() + 32, 8, 4);
  expectError([&] { kelto.module.launch("kelto01", in, shifted); }, ErrorCode::InvalidArgument,
              {"the output image overlaps the input image without being the same pixels"});
  // Starting at the same pixel is not enough to count as in place. With strides of 64 and 32,
  // output row 1 lies at byte 64, which is row 2 of the input.
  kx::Image restrided = kx::Image::wrap(pixels.data(), 4, 4, 64);
  const kx::Image narrow = kx::Image::wrap(pixels.data(), 4, 4, 32);
  expectError([&] { kelto.module.launch("kelto01", narrow, restrided); },
              ErrorCode::InvalidArgument, {"overlaps the input image"});
  // The map takes bytes 64 to 95, which is row 2 of the image below. The launch itself is a valid
  // in-place one, so the map is the sole reason for refusing it.
  kelto.module.bind("luminocityU",
                    kx::Map::wrap(reinterpret_cast<float*>(pixels.data() + 64), 4, 2));
  kx::Image out = kx::Image::wrap(pixels.data(), 8, 4);
  expectError([&] { kelto.module.launch("kelto01", out, out); }, ErrorCode::InvalidArgument,
              {"the output image overlaps map luminocityU"});
  EXPECT_EQ(pixels, before);
  // Beside each other, not overlapping: accepted.
  kelto.module.bind("luminocityU", kelto.lower);
  // Top ends at byte 64, exactly where bottom begins, so the two touch without sharing a byte.
  const kx::Image top = kx::Image::wrap(pixels.data(), 8, 2);
  kx::Image bottom = kx::Image::wrap(pixels.data() + 64, 8, 2);
  // Row 1 scales to 0.5 and samples map row 0, which keeps the launch inside the two-row maps.
  kelto.module.setFloat("yMult", 0.5f);
  kelto.module.launch("kelto01", top, bottom);
}

TEST(Launch, BandsFromTheirFirstRowGiveTheBytesOfOneLaunch) {
  Kelto kelto(23, 17, 6, 5);
  kx::ThreadPool pool(3);
  const kx::Image in = fixtures::patternImage(23, 17, 3);
  for (const char* kernel : kKernels) {
    SCOPED_TRACE(kernel);
    const std::vector<uint8_t> whole = launched(kelto.module, kernel, in, pool, 0);
    // With 17 rows, bands of 4 and of 16 both leave a last band of one row, and bands of 1 launch
    // each row by itself.
    for (const uint32_t band : {1u, 4u, 16u}) {
      std::vector<uint8_t> joined;
      for (uint32_t first = 0; first < 17; first += band) {
        const uint32_t rows = std::min(band, 17 - first);
        kx::Image part = kx::Image::create(23, rows);
        for (uint32_t y = 0; y < rows; ++y) {
          std::memcpy(part.row(y), in.row(first + y), 4 * 23);
        }
        // The third option is the picture row at which the band begins. The kernel scales first +
        // y instead of y, and without it each band would sample the maps from row 0 again and the
        // joined bytes would differ from the whole.
        kelto.module.launch(kernel, part, part, {&pool, 0, first});
        const std::vector<uint8_t> bytes = fixtures::pixels(part);
        joined.insert(joined.end(), bytes.begin(), bytes.end());
      }
      EXPECT_EQ(joined, whole) << "bands of " << band << " rows";
    }
  }
  // Rows 16 and 17 of a 17-row picture: row 17 samples map row 5 of 5.
  kx::Image past = fixtures::filledImage(23, 2, 0xA5);
  const std::vector<uint8_t> before = fixtures::allBytes(past);
  expectError(
      [&] {
        kelto.module.launch("kelto01", past, past, {&pool, 0, 16});
      },
      ErrorCode::OutOfBounds,
      {"row 17 of the 23 x 2 band from row 16 scales to map row 5", "outside map luminocityO"});
  EXPECT_EQ(fixtures::allBytes(past), before);
  expectError(
      [&] {
        // Row 4294967295 plus a second row passes the end of 32-bit row numbers. The launch must
        // refuse this as a bad argument and not wrap around to row 0, which would lie inside the
        // map.
        kelto.module.launch("kelto01", past, past, {&pool, 0, 4294967295u});
      },
      ErrorCode::InvalidArgument, {"a band of 2 rows from row 4294967295 ends past"});
}

TEST(Launch, OtherSignaturesAreUnsupported) {
  Probe probe;
  // One image serves as input and output, so the check for unchanged sevens covers both.
  kx::Image image = fixtures::filledImage(2, 2, 7);
  expectError([&] { probe.module.launch("partial", image, image); }, ErrorCode::Unsupported,
              {"cannot launch partial: its signature is 27, and this runtime launches only "
               "kernels of signature 59"});
  EXPECT_EQ(fixtures::pixels(image), std::vector<uint8_t>(16, 7));
}

// Holds the probe's first span until released.
std::atomic<bool> spanEntered{false};
// The pair forms a handshake: the worker sets spanEntered to show that the launch is inside the
// kernel, and the test sets spanReleased to let it go on. Both are global and must be reset before
// each use.
std::atomic<bool> spanReleased{false};
// Blocks just the span that starts at pixel (0, 0), while other spans run through. Since that span
// cannot finish, the launch cannot return until the test releases it.
void holdFirstSpan(uint32_t y, uint32_t xStart, uint32_t) {
  if (y == 0 && xStart == 0) {
    spanEntered = true;
    spanEntered.notify_all();
    // wait(false) returns at once if the flag is already true, so a release that comes before the
    // wait is not lost.
    spanReleased.wait(false);
  }
}

TEST(Launch, NothingChangesWhileALaunchRuns) {
  Probe probe;
  *probe.hook = &holdFirstSpan;
  spanEntered = false;
  spanReleased = false;
  const kx::Image in = fixtures::patternImage(6, 4);
  kx::Image out = fixtures::filledImage(6, 4, 0xA5);
  kx::ThreadPool pool(2);
  // The launch blocks its caller until the held span is released, so it needs a thread of its own.
  std::thread running([&] { probe.module.launch("copy", in, out, {&pool, 0}); });
  // From here on a launch is known to be in progress, so the refusals below do not depend on
  // timing.
  spanEntered.wait(false);

  kx::Image other = fixtures::filledImage(6, 4, 0x5A);
  kx::Map map = kx::Map::create(1, 1);
  // Reads such as getFloat and bound are refused along with the writes, a second launch and
  // destroy.
  const std::function<void()> refused[] = {
      [&] { probe.module.launch("copy", in, other); },
      [&] { probe.module.setFloat("xMult", 0.5f); },
      [&] { probe.module.getFloat("xMult"); },
      [&] { probe.module.bind("luminocityO", map); },
      [&] { probe.module.bound("luminocityO"); },
      [&] { probe.module.destroy(); },
  };
  for (const auto& call : refused) {
    expectError(call, ErrorCode::Busy, {"a launch is running on module"});
  }
  EXPECT_EQ(fixtures::pixels(other), std::vector<uint8_t>(6 * 4 * 4, 0x5A));
  // The refused bind must not have taken a reference, so the test's own handle is still the single
  // one.
  EXPECT_EQ(map.useCount(), 1);

  // The value has to change before notify_all, because a woken waiter checks it again and would go
  // back to sleep on false.
  spanReleased = true;
  spanReleased.notify_all();
  // Joining comes before the hook is cleared, since workers may still call through it until the
  // launch returns.
  running.join();
  *probe.hook = nullptr;
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t i = 0; i < 24; ++i) {
      ASSERT_EQ(out.row(y)[i], static_cast<uint8_t>(in.row(y)[i] + 1));
    }
  }
  // Idle again: the same calls now go through.
  probe.module.setFloat("xMult", -1.0f);
  probe.module.launch("copy", in, other);
  EXPECT_EQ(fixtures::pixels(other), fixtures::pixels(out));
}

TEST(Launch, FreeingTheModuleWaitsForTheRunningLaunch) {
  // The destructor and kxModuleFree cannot refuse, so they wait for the
  // launch to return before the module is torn down; tearing it down under
  // the launch would unmap the code the workers are running.
  const kx::Image in = fixtures::patternImage(6, 4);
  // Starts launch, waits until its first span is held, calls release on a second thread, and
  // checks that release returns only after the span is let go. The C++ and C interfaces share it.
  const std::function<void(std::function<void()>, std::function<void()>)> check =
      [&](std::function<void()> launch, std::function<void()> release) {
        spanEntered = false;
        spanReleased = false;
        std::thread running(launch);
        spanEntered.wait(false);
        std::atomic<bool> freed{false};
        std::thread freeing([&] {
          release();
          freed = true;
        });
        // Gives a release that does not wait enough time to finish and set freed. A slow machine
        // cannot cause a false failure, because a thread that has not yet run leaves freed false
        // as well.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(freed.load());
        spanReleased = true;
        spanReleased.notify_all();
        running.join();
        freeing.join();
        EXPECT_TRUE(freed.load());
      };

  kx::Image out = fixtures::filledImage(6, 4, 0xA5);
  {
    // The optional lets the test destroy the module at a chosen moment, from another thread,
    // through reset().
    std::optional<Probe> probe(std::in_place);
    *probe->hook = &holdFirstSpan;
    kx::ThreadPool pool(2);
    check([&] { probe->module.launch("copy", in, out, {&pool, 0}); }, [&] { probe.reset(); });
  }
  // The output must be complete even though the module was being freed while the launch ran.
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t i = 0; i < 24; ++i) {
      ASSERT_EQ(out.row(y)[i], static_cast<uint8_t>(in.row(y)[i] + 1));
    }
  }

  kx_module* module = nullptr;
  ASSERT_EQ(kxModuleLoad(fixtures::probePath("good").c_str(), nullptr, &module), KX_OK);
  kx_map* map = nullptr;
  ASSERT_EQ(kxMapCreate(1, 1, 0, &map), KX_OK);
  ASSERT_EQ(kxModuleBindMap(module, "luminocityO", map), KX_OK);
  ASSERT_EQ(kxModuleBindMap(module, "luminocityU", map), KX_OK);
  // The module's binding holds its own reference, so the map outlives the caller's handle and the
  // launch below can still use it.
  kxMapRelease(map);
  *probeHook(fixtures::probePath("good")) = &holdFirstSpan;
  kx_image* cIn = nullptr;
  kx_image* cOut = nullptr;
  ASSERT_EQ(kxImageCreate(6, 4, 0, &cIn), KX_OK);
  ASSERT_EQ(kxImageCreate(6, 4, 0, &cOut), KX_OK);
  // Written by the launching thread and read after check has joined it, so it needs no atomic. The
  // name hides the helper function launched for the rest of this test.
  kx_status launched = KX_OK;
  check([&] { launched = kxModuleLaunch(module, "copy", cIn, cOut, 2, 0); },
        [&] { kxModuleFree(module); });
  EXPECT_EQ(launched, KX_OK);
  // The input was never filled, so this relies on kxImageCreate handing out zeroed pixels: 0 plus
  // one gives 1.
  EXPECT_EQ(kxImageData(cOut)[0], 1);
  kxImageRelease(cIn);
  kxImageRelease(cOut);
}

TEST(Launch, ModulesSharingAPoolLaunchAtOnce) {
  Kelto kelto(17, 11, 5, 5);
  Probe probe;
  const kx::Image in = fixtures::patternImage(17, 11);
  kx::ThreadPool single(1);
  // Both references are made before any sharing, on one thread, so they cannot be affected by the
  // interference the test looks for.
  const std::vector<uint8_t> keltoReference = launched(kelto.module, "kelto45", in, single, 0);
  const std::vector<uint8_t> probeReference = launched(probe.module, "copy", in, single, 0);

  kx::ThreadPool shared(4);
  std::atomic<int> mismatches{0};
  // Two modules are needed because a second launch on the same module would be refused as busy.
  // Each call to launched writes to its own output, so the pool is what the two loops share.
  const auto loop = [&](kx::Module& module, const char* kernel,
                        const std::vector<uint8_t>& reference) {
    for (int i = 0; i < 25; ++i) {
      if (launched(module, kernel, in, shared, 3) != reference) {
        // Mismatches are counted from two threads, hence the atomic, and checked once after both
        // have joined.
        ++mismatches;
      }
    }
  };
  std::thread a([&] { loop(kelto.module, "kelto45", keltoReference); });
  std::thread b([&] { loop(probe.module, "copy", probeReference); });
  a.join();
  b.join();
  EXPECT_EQ(mismatches, 0);
}

TEST(ThreadPool, SizesAndTheSharedPool) {
  // hardware_concurrency may return 0 when the count is unknown, and a pool then still has to have
  // one thread.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(kx::ThreadPool().size(), cores);
  EXPECT_EQ(kx::ThreadPool(5).size(), 5u);
  EXPECT_EQ(&kx::ThreadPool::shared(), &kx::ThreadPool::shared());
  EXPECT_EQ(kx::ThreadPool::shared().size(), cores);
}

} // namespace

namespace {

using kx::PixelFormat;

constexpr PixelFormat kFormats[] = {PixelFormat::Gray, PixelFormat::RGB, PixelFormat::RGBA};

// The enum values double as bytes per pixel: Gray is 1, RGB is 3 and RGBA is 4.
uint32_t bytesOf(PixelFormat format) { return static_cast<uint32_t>(format); }

// The caller's pixels of a format, rows `stride` bytes apart, padding 0x5C.
struct Held {
  // Owns the memory that pixels.data points into. Moving a Held keeps the pointer valid because
  // the vector's buffer moves along, but a copy's pixels would still point into the original.
  std::vector<uint8_t> bytes;
  kx::Pixels pixels;
};

Held pattern(uint32_t width, uint32_t height, PixelFormat format, size_t pad, uint32_t seed) {
  const size_t stride = size_t{width} * bytesOf(format) + pad;
  // The 4 extra bytes leave room for the one-byte offset below, so the shifted last row stays
  // inside the vector.
  Held held{std::vector<uint8_t>(stride * height + 4, 0x5C), {}};
  // Offset by a byte for Gray and RGB, which need no alignment.
  uint8_t* data = held.bytes.data() + (format == PixelFormat::RGBA ? 0 : 1);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t i = 0; i < width * bytesOf(format); ++i) {
      data[y * stride + i] = fixtures::patternByte(i, y, 0, seed);
    }
  }
  // A stride of 0 stands for packed rows, so calls without padding exercise that form too.
  held.pixels = {data, width, height, pad == 0 ? 0 : stride, format};
  return held;
}

// What the conversion must equal, byte by byte: the pixels widened to an
// RGBA image by hand (gray g as g, g, g, 255; RGB with alpha 255).
kx::Image widened(const kx::Pixels& p) {
  kx::Image image = kx::Image::create(p.width, p.height);
  const size_t stride = p.strideBytes == 0 ? size_t{p.width} * bytesOf(p.format) : p.strideBytes;
  for (uint32_t y = 0; y < p.height; ++y) {
    for (uint32_t x = 0; x < p.width; ++x) {
      const uint8_t* in = p.data + y * stride + size_t{x} * bytesOf(p.format);
      uint8_t* out = image.row(y) + 4 * x;
      for (uint32_t c = 0; c < 4; ++c) {
        // Gray 7 becomes 7, 7, 7, 255 and RGB 1, 2, 3 becomes 1, 2, 3, 255. RGBA keeps its own
        // alpha, since c never reaches 4.
        out[c] = p.format == PixelFormat::Gray ? (c == 3 ? 255 : in[0])
                 : c < bytesOf(p.format)       ? in[c]
                                               : 255;
      }
    }
  }
  return image;
}

// The bytes of the output pixels, row by row without their padding.
std::vector<uint8_t> rows(const kx::Pixels& p) {
  const size_t row = size_t{p.width} * bytesOf(p.format);
  const size_t stride = p.strideBytes == 0 ? row : p.strideBytes;
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < p.height; ++y) {
    out.insert(out.end(), p.data + y * stride, p.data + y * stride + row);
  }
  return out;
}

// An RGBA image narrowed by hand: the first bytes of each pixel.
std::vector<uint8_t> narrowed(const kx::Image& image, PixelFormat format) {
  // Gray output is the first channel as it stands, not a mix of the three: 10, 20, 30, 255 narrows
  // to 10. For colour input this is what the launch must produce as well.
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < image.height(); ++y) {
    for (uint32_t x = 0; x < image.width(); ++x) {
      out.insert(out.end(), image.row(y) + 4 * x, image.row(y) + 4 * x + bytesOf(format));
    }
  }
  return out;
}

// Every pair of formats, padded or packed rows, spans shorter and longer
// than a converted piece (1024 pixels) and several pools: the bytes of the
// launch on the widened image, narrowed; the rows' padding untouched. A
// gray input comes out with three equal channels, which is what lets a gray
// output keep one of them.
TEST(LaunchPixels, EveryFormatGivesTheBytesOfTheWidenedLaunch) {
  // 2111 is 2 * 1024 + 63, so a whole-row span takes two full pieces and a short one. A limit of
  // 1500 gives spans of 1500 and 611, on either side of the piece size, and a limit of 7 leaves a
  // last span of 4.
  const uint32_t width = 2111, height = 5;
  Kelto kelto(width, height, 9, 3);
  for (const char* kernel : kKernels) {
    for (const PixelFormat from : kFormats) {
      // RGBA rows need a stride divisible by 4, so their padding is 12. The 7 bytes for Gray and
      // RGB make rows start at varying alignments.
      const Held in = pattern(width, height, from, from == PixelFormat::RGBA ? 12 : 7, 3);
      kx::ThreadPool single(1);
      const kx::Image rgba = widened(in.pixels);
      kx::Image reference = kx::Image::create(width, height);
      kelto.module.launch(kernel, rgba, reference, {&single, 0});
      if (from == PixelFormat::Gray) {
        for (uint32_t y = 0; y < height; ++y) {
          for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = reference.row(y) + 4 * x;
            ASSERT_TRUE(p[0] == p[1] && p[1] == p[2]) << kernel << " at " << x << "," << y;
          }
        }
      }
      for (const PixelFormat to : kFormats) {
        for (const auto& [threads, span] : {std::pair{1u, 0u}, {4u, 0u}, {3u, 1500u}, {5u, 7u}}) {
          SCOPED_TRACE(std::string(kernel) + " from " + std::to_string(bytesOf(from)) + " to " +
                       std::to_string(bytesOf(to)) + ", " + std::to_string(threads) +
                       " threads, spans of " + std::to_string(span));
          // Seed 9 prefills the output with other data than the input's seed 3. Padding of five
          // whole pixels keeps RGBA rows aligned.
          Held out = pattern(width, height, to, 5 * bytesOf(to), 9);
          const std::vector<uint8_t> padding = out.bytes;
          kx::ThreadPool pool(threads);
          kelto.module.launch(kernel, in.pixels, out.pixels, {&pool, span});
          ASSERT_EQ(rows(out.pixels), narrowed(reference, to));
          const size_t stride = out.pixels.strideBytes;
          const size_t offset = static_cast<size_t>(out.pixels.data - out.bytes.data());
          for (uint32_t y = 0; y < height; ++y) {
            // Checks from the end of row y up to the start of row y + 1. For RGB the stride is
            // 6333 + 15 = 6348 and the offset 1, so the padding of row 0 is bytes 6334 to 6348.
            const size_t end = offset + y * stride + size_t{width} * bytesOf(to);
            for (size_t i = end; i < offset + (y + 1) * stride; ++i) {
              ASSERT_EQ(out.bytes[i], padding[i]) << "padding of row " << y;
            }
          }
        }
      }
      // In place, the same bytes.
      Held same = pattern(width, height, from, 3 * bytesOf(from), 3);
      kelto.module.launch(kernel, same.pixels, same.pixels);
      EXPECT_EQ(rows(same.pixels), narrowed(reference, from)) << kernel << " in place";
    }
  }
}

TEST(LaunchPixels, RefusalsWriteNothing) {
  Kelto kelto(8, 4, 4, 2);
  Held in = pattern(8, 4, PixelFormat::RGB, 0, 1);
  Held out = pattern(8, 4, PixelFormat::Gray, 0, 2);
  const std::vector<uint8_t> before = out.bytes;
  // Compares the whole output buffer after each refusal, so a partial write is pinned to the call
  // that made it.
  const auto refused = [&](const kx::Pixels& from, const kx::Pixels& to, ErrorCode code,
                           const std::vector<std::string>& parts) {
    expectError([&] { kelto.module.launch("kelto01", from, to); }, code, parts);
    EXPECT_EQ(out.bytes, before);
  };
  // Copying a Pixels copies the view, not the memory. Each variant below changes one field and
  // still points at the same buffer.
  kx::Pixels p = out.pixels;
  p.format = static_cast<PixelFormat>(2);
  refused(in.pixels, p, ErrorCode::InvalidArgument,
          {"cannot launch kelto01: the output has pixel format 2",
           "none of Gray (1), RGB (3) and RGBA (4)"});
  p = out.pixels;
  p.strideBytes = 7;
  refused(in.pixels, p, ErrorCode::InvalidArgument,
          {"the output has rows 7 bytes apart, fewer than the 8 bytes of a row of 8 pixels"});
  p = out.pixels;
  p.height = 3;
  refused(in.pixels, p, ErrorCode::SizeMismatch,
          {"the input pixels are 8 x 4 but the output pixels are 8 x 3"});
  p = in.pixels;
  p.data = nullptr;
  refused(p, out.pixels, ErrorCode::InvalidArgument, {"the input has no pixels"});
  p = in.pixels;
  p.width = 0;
  refused(p, out.pixels, ErrorCode::InvalidArgument, {"the input is 0 x 4"});
  // The 4 spare bytes keep the image that starts one byte in within the vector: it ends at byte
  // 129 of 132.
  std::vector<uint8_t> rgba(4 * 8 * 4 + 4);
  const kx::Pixels unaligned{rgba.data() + 1, 8, 4, 0, PixelFormat::RGBA};
  refused(unaligned, out.pixels, ErrorCode::InvalidArgument,
          {"holds RGBA pixels that are not 4-byte aligned"});
  // The same memory read as RGB and written as gray: threads would read
  // what others wrote.
  const kx::Pixels asRgb{out.pixels.data, 2, 4, 8, PixelFormat::RGB};
  refused(asRgb, kx::Pixels{out.pixels.data, 2, 4, 8, PixelFormat::Gray},
          ErrorCode::InvalidArgument,
          {"the output pixels overlap the input pixels without being the same pixels"});
  kx_pixels cIn{in.pixels.data, 8, 4, 0, KX_PIXELS_RGB8};
  kx_pixels cOut{out.pixels.data, 8, 3, 0, KX_PIXELS_GRAY8};
  kelto.module.destroy(); // one live load of a module file at a time
  kx_module* module = nullptr;
  ASSERT_EQ(kxModuleLoad(fixtures::keltoPath().c_str(), nullptr, &module), KX_OK);
  EXPECT_EQ(kxModuleLaunchPixels(module, "kelto01", &cIn, nullptr, 0, 0), KX_ERR_INVALID_ARGUMENT);
  // The output is also one row short, but the freshly loaded module has no maps bound, and that is
  // the error reported first.
  EXPECT_EQ(kxModuleLaunchPixels(module, "kelto01", &cIn, &cOut, 0, 0), KX_ERR_NOT_BOUND);
  kxModuleFree(module);
  EXPECT_EQ(out.bytes, before);
}

} // namespace

// forEach hands out every task once, whatever the pool's size against the
// count, and returns only once the slowest has finished.
TEST(ThreadPoolTasks, EveryTaskRunsOnceAndAllAreDoneOnReturn) {
  for (const unsigned threads : {1u, 2u, 5u}) {
    kx::ThreadPool pool(threads);
    // The counts cover no tasks at all, fewer tasks than threads, and many more than any of the
    // pools has threads.
    for (const uint64_t count : {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{40}}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(count) + " tasks");
      // Atomics cannot be moved, so the vector gets its final size here and never grows. Each
      // counter starts at 0.
      std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
      std::atomic<uint64_t> finished{0};
      pool.forEach(count, [&](uint64_t i) {
        if (i == 0) {
          // Task 0 is made the slowest, so a forEach that returned once the tasks were merely
          // handed out would leave finished below count.
          std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the last to end
        }
        ++runs[static_cast<size_t>(i)];
        // Counted as the task's last step, so finished reaches count only when each body has run
        // to its end.
        ++finished;
      });
      EXPECT_EQ(finished.load(), count);
      for (uint64_t i = 0; i < count; ++i) {
        EXPECT_EQ(runs[static_cast<size_t>(i)].load(), 1) << i;
      }
    }
  }
}
