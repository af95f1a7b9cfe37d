/*
 * Builds pictures as packed RGBA bytes by weighting source pixels into new ones or copying rows
 * beside each other. Scaling works out for each output column and row which source pixels it
 * covers and with what weights, then sums across into doubles and down into bytes, rounding once
 * at the end. The two side-by-side makers take their size from the first argument and index the
 * second with it, so both arguments must have the same dimensions. The before/after picture is
 * composed at full size first and goes through the scaler only when it has to shrink.
 */
#include "tool/picture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace kelto {

RgbaImage resizeArea(const RgbaImage& image, uint32_t width, uint32_t height,
                     kx::ThreadPool* pool) {
  // Separable: columns first into doubles, then rows. Both buffers are
  // counted before anything is allocated.
  const size_t acrossValues = bufferBytes(width, image.height, 4 * sizeof(double)) / sizeof(double);
  const size_t resultBytes = bufferBytes(width, height, 4);
  struct Span {
    uint32_t first, last;
    std::vector<double> weights;
  };
  // For each output index, the source pixels it touches and the share each contributes. Going from
  // 5 to 2, step is 2.5: output 0 takes pixels 0 to 2 with weights 0.4, 0.4, 0.2, and output 1
  // takes pixels 2 to 4 with 0.2, 0.4, 0.4.
  auto spans = [](uint32_t from, uint32_t to) {
    std::vector<Span> result(to);
    const double step = static_cast<double>(from) / to;
    for (uint32_t i = 0; i < to; ++i) {
      const double begin = i * step, end = (i + 1) * step;
      Span& span = result[i];
      span.first = static_cast<uint32_t>(begin);
      // Rounding can put end slightly above the source size, and ceil would then name a pixel past
      // the edge; the min keeps the index inside.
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
  // Each output value is the same sum in the same order (0, then weight
  // times value for each source pixel in turn), the four channels side by
  // side and, down, a whole row at a time, so that the compiler can keep
  // them in registers; in bands of rows, on the pool where one is given.
  const auto inBands = [pool](uint32_t count, uint32_t band, const auto& work) {
    // Rounded up so that a short last band is run too: 70 rows in bands of 32 make 3 bands, the
    // last covering rows 64 to 69.
    const uint32_t bands = (count + band - 1) / band;
    const auto run = [&](uint64_t i) {
      const auto first = static_cast<uint32_t>(i) * band;
      work(static_cast<uint32_t>(i), first, std::min(count, first + band));
    };
    if (pool != nullptr) {
      pool->forEach(bands, run);
    } else {
      for (uint32_t i = 0; i < bands; ++i) {
        run(i);
      }
    }
  };
  // Every value is written before it is read: not zeroed first.
  const std::unique_ptr<double[]> across(new double[acrossValues]);
  inBands(image.height, 32, [&](uint32_t, uint32_t firstRow, uint32_t endRow) {
    for (uint32_t y = firstRow; y < endRow; ++y) {
      const uint8_t* row = image.rgba.data() + size_t{y} * image.width * 4;
      double* to = across.get() + size_t{y} * width * 4;
      for (uint32_t x = 0; x < width; ++x) {
        const Span& span = columns[x];
        double sum[4] = {0, 0, 0, 0};
        const uint8_t* from = row + size_t{span.first} * 4;
        for (const double weight : span.weights) {
          for (int c = 0; c < 4; ++c) {
            sum[c] += weight * from[c];
          }
          from += 4;
        }
        for (int c = 0; c < 4; ++c) {
          to[size_t{x} * 4 + c] = sum[c];
        }
      }
    }
  });
  RgbaImage result;
  result.width = width;
  result.height = height;
  result.hasAlpha = image.hasAlpha;
  result.rgba.resize(resultBytes);
  // A row of sums for each band, made before the bands run (which must not
  // throw).
  constexpr uint32_t kDownBand = 8;
  const size_t values = size_t{width} * 4;
  std::vector<double> sums(bufferBytes((height + kDownBand - 1) / kDownBand, values, 1));
  // A row here may draw on rows that several bands of the first pass wrote, so that pass must be
  // complete before this one starts. Bands share no sums: each clears and refills its own row.
  inBands(height, kDownBand, [&](uint32_t band, uint32_t firstRow, uint32_t endRow) {
    double* const sum = sums.data() + size_t{band} * values;
    for (uint32_t y = firstRow; y < endRow; ++y) {
      const Span& span = rows[y];
      std::fill(sum, sum + values, 0.0);
      for (uint32_t s = span.first; s <= span.last; ++s) {
        const double weight = span.weights[s - span.first];
        const double* from = across.get() + size_t{s} * values;
        for (size_t i = 0; i < values; ++i) {
          sum[i] += weight * from[i];
        }
      }
      uint8_t* to = result.rgba.data() + size_t{y} * values;
      for (size_t i = 0; i < values; ++i) {
        // The weights add up to 1 only within rounding, so the sum is clamped before it is
        // narrowed to a byte.
        to[i] = static_cast<uint8_t>(std::clamp(std::lround(sum[i]), 0L, 255L));
      }
    }
  });
  return result;
}

RgbaImage sideBySide(const RgbaImage& before, const RgbaImage& after, uint32_t width) {
  const uint32_t gap = std::max<uint32_t>(2, before.width / 100);
  RgbaImage picture;
  picture.width = before.width * 2 + gap;
  picture.height = before.height;
  // The 32 stays visible only in the gap; the copies below cover the rest, and alpha is set
  // afterwards.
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
    // Keeps the proportions, rounding to the nearest row and never to zero: 1005 x 400 at width
    // 200 gives (80000 + 502) / 1005 = 80.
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
  // Filling with 255 makes the picture opaque, since the loop sets only the three colour bytes.
  picture.rgba.assign(size_t{picture.width} * picture.height * 4, 255);
  for (uint32_t y = 0; y < picture.height; ++y) {
    for (uint32_t x = 0; x < picture.width; ++x) {
      uint8_t value = 32;
      if (x < upper.width) {
        // Nothing clamps here, so map values have to round to 0 to 255.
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
