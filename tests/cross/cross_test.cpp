// The same fixed cases on every target: every byte value in every channel,
// special parameters, maps of several sizes, strides and contents. Each
// case's output pixels are reduced to a 64-bit FNV-1a digest, and the digests
// must equal those in golden.txt, which both the native and the ARM test run
// read: so the two targets agree byte for byte. To write golden.txt afresh
// (only after a deliberate change of output, on one target, then checked on
// the other): KELTO_CROSS_WRITE=1.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "kx/support.hpp"

namespace {

uint64_t digest(const kx::Image& image) {
  uint64_t h = 0xcbf29ce484222325u;
  for (uint32_t y = 0; y < image.height(); ++y) {
    const uint8_t* row = image.row(y);
    for (size_t i = 0; i < size_t{4} * image.width(); ++i) {
      h = (h ^ row[i]) * 0x100000001b3u;
    }
  }
  return h;
}

std::string hex(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::string floatName(float v) {
  char text[32];
  std::snprintf(text, sizeof text, "%08x", std::bit_cast<uint32_t>(v));
  return text;
}

// Every byte value in each channel, the others varying with it.
kx::Image byteImage() {
  kx::Image image = kx::Image::create(256, 64, 4 * 260);
  for (uint32_t y = 0; y < 64; ++y) {
    for (uint32_t x = 0; x < 256; ++x) {
      uint8_t* p = image.row(y) + 4 * x;
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(x + 37 * y);
      p[2] = static_cast<uint8_t>(255 - x + 101 * y);
      p[3] = static_cast<uint8_t>(x * y);
    }
  }
  return image;
}

// Every pair of red and green values.
kx::Image pairImage() {
  kx::Image image = kx::Image::create(256, 256);
  for (uint32_t y = 0; y < 256; ++y) {
    for (uint32_t x = 0; x < 256; ++x) {
      uint8_t* p = image.row(y) + 4 * x;
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>(x ^ y);
      p[3] = 0;
    }
  }
  return image;
}

// A map whose values run over the 0-255 scale with a few special ones;
// `finite` leaves out NaN and infinities.
kx::Map levelMap(uint32_t width, uint32_t height, size_t stride, uint32_t seed, bool finite) {
  const float specials[] = {0.0f,
                            255.0f,
                            -0.0f,
                            std::numeric_limits<float>::denorm_min(),
                            254.99998f,
                            -20.0f,
                            1000.0f,
                            std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity()};
  kx::Map map = kx::Map::create(width, height, stride);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t i = x * 31 + y * 17 + seed;
      map.at(x, y) = i % 11 == 0 ? specials[(i / 11) % (finite ? 7 : 9)]
                                 : static_cast<float>((i * 2654435761u) >> 24) +
                                       static_cast<float>(i % 4) * 0.25f;
    }
  }
  return map;
}

struct MapShape {
  const char* name;
  uint32_t width, height;
  size_t stride;
};

const MapShape kShapes[] = {
    {"1x1", 1, 1, 0},       {"7x5", 7, 5, 0},         {"16x16s96", 16, 16, 96},
    {"256x64", 256, 64, 0}, {"3x200s64", 3, 200, 64},
};

struct Params {
  float strength, saturation;
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const float kTiny = std::numeric_limits<float>::denorm_min();

// For every kernel. kelto23 raises the stretched mean to a power whose value
// for a NaN depends on the NaN's bit pattern, so its cases keep the stretched
// mean a number.
const Params kFinite[] = {{0.0f, 0.0f},   {0.0f, 1.0f},  {1.0f, 1.0f},   {0.5f, 5.0f},
                          {-1.0f, 0.25f}, {2.0f, -3.0f}, {kTiny, kTiny}, {1e-38f, 1e30f},
                          {0.75f, kNaN},  {1.0f, kInf},  {0.3f, -kInf},  {100.0f, 1.5f}};
// For kelto01 and kelto45 only.
const Params kSpecial[] = {{kNaN, 1.0f}, {kInf, 1.0f}, {-kInf, 0.5f}, {3e38f, 2.0f}};

std::vector<std::string> runCases() {
  std::vector<std::string> lines;
  const kx::Image bytes = byteImage();
  lines.push_back("input bytes " + hex(digest(bytes)));
  const kx::Image pairs = pairImage();
  lines.push_back("input pairs " + hex(digest(pairs)));
  kx::ThreadPool pool(3);

  const std::string folder = KELTO_MODULE_DIR;
  kx::Module module = kx::Module::load(folder + "/libkx.kelto.so");
  for (const char* kernel : {"kelto01", "kelto23", "kelto45"}) {
    const bool k23 = std::string(kernel) == "kelto23";
    for (const MapShape& shape : kShapes) {
      for (const bool finite : {true, false}) {
        if (k23 && !finite) {
          continue;
        }
        const kx::Map upper = levelMap(shape.width, shape.height, shape.stride, 1, finite);
        const kx::Map lower = levelMap(shape.width, shape.height, shape.stride, 5, finite);
        module.bind("luminocityO", upper);
        module.bind("luminocityU", lower);
        module.setFloat("xMult", static_cast<float>(shape.width) / 256.0f);
        module.setFloat("yMult", static_cast<float>(shape.height) / 64.0f);
        std::vector<Params> params(std::begin(kFinite), std::end(kFinite));
        if (!k23) {
          params.insert(params.end(), std::begin(kSpecial), std::end(kSpecial));
        }
        for (const Params& p : params) {
          module.setFloat("strength", p.strength);
          module.setFloat("saturation", p.saturation);
          kx::Image out = kx::Image::create(256, 64, 4 * 300);
          module.launch(kernel, bytes, out, {&pool, 7});
          lines.push_back(std::string(kernel) + " map " + shape.name +
                          (finite ? "" : " nonfinite") + " strength " + floatName(p.strength) +
                          " saturation " + floatName(p.saturation) + " " + hex(digest(out)));
        }
      }
    }
    // Every red and green pair at a few plain settings; multipliers 0 and
    // a ratio that is not a power of two.
    const kx::Map upper = levelMap(20, 20, 0, 2, true);
    const kx::Map lower = levelMap(20, 20, 0, 3, true);
    module.bind("luminocityO", upper);
    module.bind("luminocityU", lower);
    for (const float mult : {0.0f, 20.0f / 256.0f, 0.0777f}) {
      module.setFloat("xMult", mult);
      module.setFloat("yMult", mult);
      for (const Params& p : {Params{1.0f, 1.0f}, Params{0.6f, 1.8f}}) {
        module.setFloat("strength", p.strength);
        module.setFloat("saturation", p.saturation);
        kx::Image out = kx::Image::create(256, 256);
        module.launch(kernel, pairs, out, {&pool, 0});
        lines.push_back(std::string(kernel) + " pairs mult " + floatName(mult) + " strength " +
                        floatName(p.strength) + " saturation " + floatName(p.saturation) + " " +
                        hex(digest(out)));
      }
    }
  }
  return lines;
}

TEST(Cross, OutputsMatchTheGoldenDigests) {
  const std::vector<std::string> lines = runCases();
  const char* write = std::getenv("KELTO_CROSS_WRITE");
  if (write != nullptr && std::string(write) == "1") {
    std::ofstream golden(KELTO_CROSS_GOLDEN);
    for (const std::string& line : lines) {
      golden << line << "\n";
    }
    ASSERT_TRUE(golden.good()) << "cannot write " << KELTO_CROSS_GOLDEN;
    GTEST_SKIP() << "wrote " << lines.size() << " digests to " << KELTO_CROSS_GOLDEN;
  }
  std::ifstream golden(KELTO_CROSS_GOLDEN);
  ASSERT_TRUE(golden.good()) << "cannot read " << KELTO_CROSS_GOLDEN;
  std::vector<std::string> expected;
  for (std::string line; std::getline(golden, line);) {
    expected.push_back(line);
  }
  ASSERT_EQ(lines.size(), expected.size()) << "the case set and golden.txt differ in length";
  size_t differences = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != expected[i] && ++differences <= 20) {
      ADD_FAILURE() << "case " << i << ": got\n  " << lines[i] << "\nexpected\n  " << expected[i];
    }
  }
  EXPECT_EQ(differences, 0u) << "of " << lines.size() << " cases";
}

} // namespace
