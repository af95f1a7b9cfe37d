// Gray and RGB pixels as RGBA and back (pixel_formats.h). Both targets are
// little-endian: an RGBA pixel read as a 32-bit word is r | g << 8 | b << 16
// | a << 24, and four RGB pixels are three words, so the conversions move
// whole words rather than bytes (the compiler vectorises the loops further
// where the target allows).
#include "pixel_formats.h"

#include <cstring>
#include <limits>

#include "errors.h"

namespace kx::detail {

// load and store keep the machine's byte order, and the shifts below take the first byte in memory
// as the lowest. On a big-endian target the channels would be mixed up.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the conversions assume little-endian");

namespace {

constexpr uint32_t kOpaque = 0xFF000000u;

// Gray and RGB rows may start at any address, so words go through memcpy, which has no alignment
// requirement, unlike reading through a cast pointer.
uint32_t load(const uint8_t* p) noexcept {
  uint32_t word;
  std::memcpy(&word, p, 4);
  return word;
}

void store(uint8_t* p, uint32_t word) noexcept { std::memcpy(p, &word, 4); }

} // namespace

uint32_t pixelBytes(PixelFormat format, const std::string& what) {
  switch (format) {
  case PixelFormat::Gray:
    return 1;
  case PixelFormat::RGB:
    return 3;
  case PixelFormat::RGBA:
    return 4;
  }
  // Reached when the enum holds a value outside its enumerators, such as one cast from an integer.
  throw Error(ErrorCode::InvalidArgument, what + " has pixel format " +
                                              std::to_string(static_cast<uint32_t>(format)) +
                                              ", which is none of Gray (1), RGB (3) and RGBA (4)");
}

size_t checkedPixelStride(const Pixels& pixels, const std::string& what) {
  const uint32_t bytes = pixelBytes(pixels.format, what);
  if (pixels.data == nullptr) {
    throw Error(ErrorCode::InvalidArgument, what + " has no pixels (a null pointer)");
  }
  // A zero height must be refused before the span is computed, where height - 1 would wrap.
  if (pixels.width == 0 || pixels.height == 0) {
    throw Error(ErrorCode::InvalidArgument, what + " is " + sizeText(pixels.width, pixels.height) +
                                                "; it must have at least one pixel");
  }
  // Widened before multiplying, since a large width times 4 can exceed 32 bits.
  const uint64_t row = uint64_t{pixels.width} * bytes;
  const uint64_t stride = pixels.strideBytes == 0 ? row : pixels.strideBytes;
  if (stride < row) {
    throw Error(ErrorCode::InvalidArgument, what + " has rows " + std::to_string(stride) +
                                                " bytes apart, fewer than the " +
                                                std::to_string(row) + " bytes of a row of " +
                                                std::to_string(pixels.width) + " pixels");
  }
  const auto begin = reinterpret_cast<uintptr_t>(pixels.data);
  // The distance from the first byte to the end of the last row, which needs no padding after it:
  // 10 by 3 RGB pixels with stride 32 span 2 * 32 + 30 = 94 bytes.
  uint64_t span = 0;
  if (__builtin_mul_overflow(stride, uint64_t{pixels.height - 1}, &span) ||
      __builtin_add_overflow(span, row, &span) ||
      span > std::numeric_limits<uintptr_t>::max() - begin) {
    throw Error(ErrorCode::InvalidArgument, what + " of " + sizeText(pixels.width, pixels.height) +
                                                " with rows " + std::to_string(stride) +
                                                " bytes apart runs past the address space");
  }
  // A packed RGBA stride is a multiple of 4 by itself, so only the pointer or a stride given by
  // the caller can fail here.
  if (pixels.format == PixelFormat::RGBA && (begin % 4 != 0 || stride % 4 != 0)) {
    throw Error(ErrorCode::InvalidArgument,
                what + " holds RGBA pixels that are not 4-byte aligned (pointer and stride "
                       "must be multiples of 4); copy them into aligned memory");
  }
  return static_cast<size_t>(stride);
}

void widenToRGBA(const uint8_t* in, PixelFormat format, uint8_t* rgba, uint32_t count) noexcept {
  // Shared by both RGB loops, so the second one finishes what the first leaves: of 7 pixels, 4 go
  // as words and 3 byte by byte.
  uint32_t i = 0;
  if (format == PixelFormat::RGB) {
    // Four pixels from three words: r0 g0 b0 r1 | g1 b1 r2 g2 | b2 r3 g3 b3.
    for (; i + 4 <= count; i += 4, in += 12, rgba += 16) {
      const uint32_t w0 = load(in), w1 = load(in + 4), w2 = load(in + 8);
      store(rgba, (w0 & 0x00FFFFFFu) | kOpaque);
      // The top byte of w0 is r1; the low half of w1, g1 and b1, moves up one byte to sit above
      // it.
      store(rgba + 4, (w0 >> 24) | ((w1 & 0x0000FFFFu) << 8) | kOpaque);
      store(rgba + 8, (w1 >> 16) | ((w2 & 0x000000FFu) << 16) | kOpaque);
      store(rgba + 12, (w2 >> 8) | kOpaque);
    }
    for (; i < count; ++i, in += 3, rgba += 4) {
      rgba[0] = in[0];
      rgba[1] = in[1];
      rgba[2] = in[2];
      rgba[3] = 255;
    }
  } else if (format == PixelFormat::Gray) {
    for (; i < count; ++i, rgba += 4) {
      // The multiplication copies the gray value into three bytes without carries: 0x80 becomes
      // 0x00808080, then 0xFF808080 with the alpha.
      store(rgba, uint32_t{in[i]} * 0x00010101u | kOpaque);
    }
  } else {
    std::memcpy(rgba, in, size_t{count} * 4);
  }
}

void narrowFromRGBA(const uint8_t* rgba, PixelFormat format, uint8_t* out,
                    uint32_t count) noexcept {
  uint32_t i = 0;
  if (format == PixelFormat::RGB) {
    for (; i + 4 <= count; i += 4, rgba += 16, out += 12) {
      const uint32_t p0 = load(rgba), p1 = load(rgba + 4), p2 = load(rgba + 8),
                     p3 = load(rgba + 12);
      // Shifting p1 by 24 keeps only r1, which takes the place of the first pixel's alpha.
      store(out, (p0 & 0x00FFFFFFu) | (p1 << 24));
      // The mask removes a1, which the shift has brought down to the third byte, where r2 belongs.
      store(out + 4, ((p1 >> 8) & 0x0000FFFFu) | (p2 << 16));
      store(out + 8, ((p2 >> 16) & 0x000000FFu) | (p3 << 8));
    }
    for (; i < count; ++i, rgba += 4, out += 3) {
      out[0] = rgba[0];
      out[1] = rgba[1];
      out[2] = rgba[2];
    }
  } else if (format == PixelFormat::Gray) {
    for (; i < count; ++i, rgba += 4) {
      // Takes the first channel without averaging, which exactly undoes the widening of a gray
      // pixel.
      out[i] = rgba[0];
    }
  } else {
    std::memcpy(out, rgba, size_t{count} * 4);
  }
}

} // namespace kx::detail
