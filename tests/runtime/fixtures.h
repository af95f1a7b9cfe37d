// Shared helpers of the runtime tests: where the modules are, images and
// maps with deterministic contents, and a configured kelto module.
#ifndef KELTO_TESTS_RUNTIME_FIXTURES_H
#define KELTO_TESTS_RUNTIME_FIXTURES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kx/support.hpp"

namespace fixtures {

inline std::string keltoPath() { return std::string(KELTO_MODULE_DIR) + "/libkx.kelto.so"; }
inline std::string probePath(const std::string& variant) {
  return std::string(KELTO_PROBE_DIR) + "/libkx.probe_" + variant + ".so";
}

// A small deterministic byte pattern; different seeds give different images.
inline uint8_t patternByte(uint32_t x, uint32_t y, uint32_t channel, uint32_t seed) {
  uint32_t h = (x * 0x9E3779B1u) ^ (y * 0x85EBCA77u) ^ (channel * 0xC2B2AE3Du) ^ seed;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return static_cast<uint8_t>(h);
}

inline kx::Image patternImage(uint32_t width, uint32_t height, uint32_t seed = 1,
                              size_t stride = 0) {
  kx::Image image = kx::Image::create(width, height, stride);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (uint32_t c = 0; c < 4; ++c) {
        image.row(y)[4 * x + c] = patternByte(x, y, c, seed);
      }
    }
  }
  return image;
}

// Every byte of the image, padding included, set to value.
inline kx::Image filledImage(uint32_t width, uint32_t height, uint8_t value, size_t stride = 0) {
  kx::Image image = kx::Image::create(width, height, stride);
  std::memset(image.bytes(), value, image.stride() * height);
  return image;
}

// Luminance values on the 0-255 scale.
inline kx::Map patternMap(uint32_t width, uint32_t height, uint32_t seed, size_t stride = 0) {
  kx::Map map = kx::Map::create(width, height, stride);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      map.at(x, y) = static_cast<float>(patternByte(x, y, 0, seed));
    }
  }
  return map;
}

// The pixel bytes of each row (padding left out).
inline std::vector<uint8_t> pixels(const kx::Image& image) {
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < image.height(); ++y) {
    out.insert(out.end(), image.row(y), image.row(y) + 4 * size_t{image.width()});
  }
  return out;
}

// All bytes of the allocation, padding included.
inline std::vector<uint8_t> allBytes(const kx::Image& image) {
  return {image.bytes(), image.bytes() + image.stride() * image.height()};
}

// The kelto module with both maps bound and its four floats set so that the
// image (width x height) covers the maps (mapWidth x mapHeight).
struct Kelto {
  kx::Module module;
  kx::Map upper;
  kx::Map lower;

  Kelto(uint32_t width, uint32_t height, uint32_t mapWidth, uint32_t mapHeight,
        size_t mapStride = 0)
      : module(kx::Module::load(keltoPath())), upper(patternMap(mapWidth, mapHeight, 7, mapStride)),
        lower(patternMap(mapWidth, mapHeight, 8, mapStride)) {
    module.bind("luminocityO", upper);
    module.bind("luminocityU", lower);
    module.setFloat("strength", 0.75f);
    module.setFloat("saturation", 1.25f);
    module.setFloat("xMult", static_cast<float>(mapWidth) / static_cast<float>(width));
    module.setFloat("yMult", static_cast<float>(mapHeight) / static_cast<float>(height));
  }
};

// Runs f, expecting Error(code) whose message contains every one of parts.
template <class F>
void expectError(F&& f, kx::ErrorCode code, const std::vector<std::string>& parts) {
  try {
    f();
    ADD_FAILURE() << "no error thrown; expected code " << static_cast<int>(code);
  } catch (const kx::Error& error) {
    EXPECT_EQ(static_cast<int>(error.code()), static_cast<int>(code)) << error.what();
    for (const std::string& part : parts) {
      EXPECT_NE(std::string(error.what()).find(part), std::string::npos)
          << "message: " << error.what() << "\nmissing: " << part;
    }
  }
}

} // namespace fixtures

#endif
