// The tool's images: the pixels a file decodes to, the size limits checked
// before any pixel memory is allocated, and the buffer sizes counted
// without wrapping.
#ifndef KELTO_TOOL_IMAGE_HPP
#define KELTO_TOOL_IMAGE_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "kx/support.hpp"

namespace kelto {

// Applying the effect holds about 16 bytes per pixel at its peak (the
// decoded file, the image the kernel runs on, the encoded output).
inline constexpr uint64_t kPeakBytesPerPixel = 16;
// What a 32-bit process can map in all: about 3 GiB of its 4 GiB address
// space (the rest is the kernel's, the program's and its libraries').
inline constexpr uint64_t kAddressSpace32 = uint64_t{3} << 30;
inline constexpr bool kIs32Bit = sizeof(void*) < 8;
// The most pixels an image or a map may have by default, and the pixels a
// batch holds at once, checked before allocating: 2^30 pixels, which fits a
// machine with 24 GiB of memory; on a 32-bit build, what fits its address
// space at the peak (201326592 pixels).
inline constexpr uint64_t kMaxPixels =
    kIs32Bit ? kAddressSpace32 / kPeakBytesPerPixel : uint64_t{1} << 30;
// The most columns or rows an image may have: column and row numbers stay
// exact in single precision, as the map positions need.
inline constexpr uint32_t kMaxDimension = uint32_t{1} << 24;

// width x height x each bytes, for a buffer to be allocated. Throws
// std::bad_alloc ("not enough memory" to the user) when the count does not
// fit in a size_t: on a 32-bit build, above 4 GiB.
size_t bufferBytes(uint64_t width, uint64_t height, uint64_t each);

// Tightly packed red, green, blue, alpha bytes, row 0 first.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  bool hasAlpha = false; // the file had an alpha channel (or a transparent colour)
  bool gray = false;     // the file stored one gray channel (see ImageInfo::gray)
};

// The pixels as the runtime's image, not copied: `image` stays alive and its
// pixels in place while the result (or a copy of it) is used.
kx::Image wrapImage(RgbaImage& image);

// Throws ToolError naming `name` when an image of width x height has no
// pixels, a side longer than kMaxDimension or more than maxPixels pixels.
void checkImageSize(const std::string& name, uint64_t width, uint64_t height, uint64_t maxPixels);

// Called by checkImageSize, on the thread that set it, with the pixel count
// of each image it accepts, before the image's pixels are allocated: a batch
// uses it to wait until the images held at once fit the limit together.
using PixelHook = void (*)(void* context, uint64_t pixels);
void setPixelHook(PixelHook hook, void* context);

} // namespace kelto

#endif
