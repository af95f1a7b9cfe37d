#include "tool/picture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace kelto {

RgbaImage resizeArea(const RgbaImage& image, uint32_t width, uint32_t height) {
  // Separable: columns first into doubles, then rows. Both buffers are
  // counted before anything is allocated.
  const size_t acrossValues = bufferBytes(width, image.height, 4 * sizeof(double)) / sizeof(double);
  const size_t resultBytes = bufferBytes(width, height, 4);
  struct Span {
    uint32_t first, last;
    std::vector<double> weights;
  };
  auto spans = [](uint32_t from, uint32_t to) {
    std::vector<Span> result(to);
    const double step = static_cast<double>(from) / to;
    for (uint32_t i = 0; i < to; ++i) {
      const double begin = i * step, end = (i + 1) * step;
      Span& span = result[i];
      span.first = static_cast<uint32_t>(begin);
      span.last = std::min(from - 1, static_cast<uint32_t>(std::ceil(end)) - 1);
      for (uint32_t s = span.first; s <= span.last; ++s) {
        const double cover = std::min(end, s + 1.0) - std::max(begin, static_cast<double>(s));
        span.weights.push_back(std::max(0.0, cover) / step);
      }
    }
    return result;
  };
  const std::vector<Span> columns = spans(image.width, width);
  const std::vector<Span> rows = spans(image.height, height);
  std::vector<double> across(acrossValues);
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.rgba.data() + size_t{y} * image.width * 4;
    for (uint32_t x = 0; x < width; ++x) {
      const Span& span = columns[x];
      for (int c = 0; c < 4; ++c) {
        double sum = 0;
        for (uint32_t s = span.first; s <= span.last; ++s) {
          sum += span.weights[s - span.first] * row[size_t{s} * 4 + c];
        }
        across[(size_t{y} * width + x) * 4 + c] = sum;
      }
    }
  }
  RgbaImage result;
  result.width = width;
  result.height = height;
  result.hasAlpha = image.hasAlpha;
  result.rgba.resize(resultBytes);
  for (uint32_t y = 0; y < height; ++y) {
    const Span& span = rows[y];
    for (uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 4; ++c) {
        double sum = 0;
        for (uint32_t s = span.first; s <= span.last; ++s) {
          sum += span.weights[s - span.first] * across[(size_t{s} * width + x) * 4 + c];
        }
        result.rgba[(size_t{y} * width + x) * 4 + c] =
            static_cast<uint8_t>(std::clamp(std::lround(sum), 0L, 255L));
      }
    }
  }
  return result;
}

RgbaImage sideBySide(const RgbaImage& before, const RgbaImage& after, uint32_t width) {
  const uint32_t gap = std::max<uint32_t>(2, before.width / 100);
  RgbaImage picture;
  picture.width = before.width * 2 + gap;
  picture.height = before.height;
  picture.rgba.assign(bufferBytes(picture.width, picture.height, 4), 32);
  for (uint32_t y = 0; y < before.height; ++y) {
    uint8_t* row = picture.rgba.data() + size_t{y} * picture.width * 4;
    const size_t bytes = size_t{before.width} * 4;
    std::memcpy(row, before.rgba.data() + y * bytes, bytes);
    std::memcpy(row + (size_t{before.width} + gap) * 4, after.rgba.data() + y * bytes, bytes);
  }
  for (size_t i = 3; i < picture.rgba.size(); i += 4) {
    picture.rgba[i] = 255;
  }
  picture.hasAlpha = false;
  if (width != 0 && width < picture.width) {
    const auto height = static_cast<uint32_t>(std::max<uint64_t>(
        1, (uint64_t{picture.height} * width + picture.width / 2) / picture.width));
    picture = resizeArea(picture, width, height);
  }
  return picture;
}

RgbaImage mapsPicture(const FloatMap& upper, const FloatMap& lower) {
  RgbaImage picture;
  const uint32_t gap = std::max<uint32_t>(2, upper.width / 100);
  picture.width = upper.width * 2 + gap;
  picture.height = upper.height;
  picture.rgba.assign(size_t{picture.width} * picture.height * 4, 255);
  for (uint32_t y = 0; y < picture.height; ++y) {
    for (uint32_t x = 0; x < picture.width; ++x) {
      uint8_t value = 32;
      if (x < upper.width) {
        value = static_cast<uint8_t>(std::lround(upper.at(x, y)));
      } else if (x >= upper.width + gap) {
        value = static_cast<uint8_t>(std::lround(lower.at(x - upper.width - gap, y)));
      }
      uint8_t* p = picture.rgba.data() + (size_t{y} * picture.width + x) * 4;
      p[0] = p[1] = p[2] = value;
    }
  }
  return picture;
}

} // namespace kelto
