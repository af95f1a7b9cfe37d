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

void MeanReduction::add(const uint8_t* first, size_t strideBytes, uint32_t count) {
  for (uint32_t y = 0; y < count && row_ < height_; ++y, ++row_) {
    const uint8_t* pixel = first + size_t{y} * strideBytes;
    // All four bytes summed, alpha too: the loop then runs four wide.
    uint32_t* sum = sums_.data();
    for (uint32_t x = 0; x < width_; x += factor_, sum += 4) {
      for (const uint8_t* end = pixel + size_t{std::min(factor_, width_ - x)} * 4; pixel < end;
           pixel += 4) {
        for (int c = 0; c < 4; ++c) {
          sum[c] += pixel[c];
        }
      }
    }
    // A row of the reduced picture once its block's last row is in.
    const uint32_t inBlock = row_ % factor_ + 1;
    if (inBlock != factor_ && row_ + 1 != height_) {
      continue;
    }
    uint8_t* out = reduced_.row(row_ / factor_);
    for (uint32_t rx = 0; rx < reduced_.width(); ++rx, out += 4) {
      const uint32_t pixels = std::min(factor_, width_ - rx * factor_) * inBlock;
      for (int c = 0; c < 3; ++c) {
        out[c] = static_cast<uint8_t>((sums_[size_t{rx} * 4 + c] + pixels / 2) / pixels);
      }
      out[3] = 255;
    }
    std::fill(sums_.begin(), sums_.end(), 0);
  }
}

} // namespace kx
