// The reduced picture the level maps of a picture held whole are counted on
// (kx/look.hpp).
#include <algorithm>
#include <string>

#include "errors.h"
#include "kx/look.hpp"

namespace kx {

MeanReduction::MeanReduction(uint32_t width, uint32_t height, uint32_t factor)
    : width_(width), height_(height), factor_(factor) {
  if (width == 0 || height == 0 || factor == 0) {
    throw Error(ErrorCode::InvalidArgument, "cannot reduce a picture of " +
                                                detail::sizeText(width, height) + " by " +
                                                std::to_string(factor));
  }
  reduced_ = Image::create((width - 1) / factor + 1, (height - 1) / factor + 1);
  sums_.assign(size_t{reduced_.width()} * 4, 0);
}

namespace {

// Sums a row's pixels into the reduced row's RGBA sums, each pixel as its
// RGBA widening: an RGB pixel's alpha and a gray pixel's green, blue and
// alpha are not added (alpha is never read, and a gray pixel's three sums
// are the same), and the unused sums are filled in by the caller.
template <uint32_t kBytes>
void sumRow(const uint8_t* pixel, uint32_t width, uint32_t factor, uint32_t* sum) {
  constexpr uint32_t kChannels = kBytes == 1 ? 1 : kBytes;
  for (uint32_t x = 0; x < width; x += factor, sum += 4) {
    for (const uint8_t* end = pixel + size_t{std::min(factor, width - x)} * kBytes; pixel < end;
         pixel += kBytes) {
      // All four bytes of an RGBA pixel summed, alpha too: the loop then runs
      // four wide.
      for (uint32_t c = 0; c < kChannels; ++c) {
        sum[c] += pixel[c];
      }
    }
  }
}

} // namespace

void MeanReduction::add(const uint8_t* first, size_t strideBytes, uint32_t count) {
  add(first, strideBytes, count, PixelFormat::RGBA);
}

void MeanReduction::add(const uint8_t* first, size_t strideBytes, uint32_t count,
                        PixelFormat format) {
  for (uint32_t y = 0; y < count && row_ < height_; ++y, ++row_) {
    const uint8_t* pixel = first + size_t{y} * strideBytes;
    switch (format) {
    case PixelFormat::Gray:
      sumRow<1>(pixel, width_, factor_, sums_.data());
      break;
    case PixelFormat::RGB:
      sumRow<3>(pixel, width_, factor_, sums_.data());
      break;
    case PixelFormat::RGBA:
      sumRow<4>(pixel, width_, factor_, sums_.data());
      break;
    default:
      throw Error(ErrorCode::InvalidArgument, "cannot reduce pixels of format " +
                                                  std::to_string(static_cast<uint32_t>(format)) +
                                                  " (Gray, RGB or RGBA)");
    }
    // A row of the reduced picture once its block's last row is in.
    const uint32_t inBlock = row_ % factor_ + 1;
    if (inBlock != factor_ && row_ + 1 != height_) {
      continue;
    }
    const bool gray = format == PixelFormat::Gray;
    uint8_t* out = reduced_.row(row_ / factor_);
    for (uint32_t rx = 0; rx < reduced_.width(); ++rx, out += 4) {
      const uint32_t pixels = std::min(factor_, width_ - rx * factor_) * inBlock;
      for (int c = 0; c < 3; ++c) {
        const uint32_t sum = sums_[size_t{rx} * 4 + (gray ? 0 : c)];
        out[c] = static_cast<uint8_t>((sum + pixels / 2) / pixels);
      }
      out[3] = 255;
    }
    std::fill(sums_.begin(), sums_.end(), 0);
  }
}

} // namespace kx
