#include "tool/image.hpp"

#include <limits>
#include <new>

#include "tool/errors.hpp"

namespace kelto {

namespace {
thread_local PixelHook tPixelHook = nullptr;
thread_local void* tPixelHookContext = nullptr;
} // namespace

void setPixelHook(PixelHook hook, void* context) {
  tPixelHook = hook;
  tPixelHookContext = context;
}

size_t bufferBytes(uint64_t width, uint64_t height, uint64_t each) {
  constexpr uint64_t kMax = std::numeric_limits<size_t>::max();
  if (width != 0 && height > kMax / width) {
    throw std::bad_alloc();
  }
  const uint64_t count = width * height;
  if (each != 0 && count > kMax / each) {
    throw std::bad_alloc();
  }
  return static_cast<size_t>(count * each);
}

void checkImageSize(const std::string& name, uint64_t width, uint64_t height, uint64_t maxPixels) {
  const std::string file = quote(name);
  if (width == 0 || height == 0) {
    throw ToolError(file + " has no pixels (width " + std::to_string(width) + ", height " +
                    std::to_string(height) + ").");
  }
  if (width > kMaxDimension || height > kMaxDimension) {
    throw ToolError(file + " is too large: " + std::to_string(width) + " x " +
                    std::to_string(height) + " pixels has a side longer than " +
                    std::to_string(kMaxDimension) + " pixels, the most this tool handles.");
  }
  const std::string size = std::to_string(width) + " x " + std::to_string(height) + " pixels";
  if (width * height > maxPixels) {
    // On a 32-bit build the default is all the address space allows.
    throw ToolError(file + " is too large: " + size + " is more than the limit of " +
                    std::to_string(maxPixels) +
                    (kIs32Bit && maxPixels >= kMaxPixels
                         ? ", about what a 32-bit process can hold in its 3 GiB at "
                           "once; use a 64-bit build of kelto for it."
                         : "; if this machine has the memory for it, raise the limit with "
                           "--max-pixels."));
  }
  // The RGBA bytes must be countable here (a limit raised past the default
  // on a 32-bit build): a 32-bit size_t ends below 4 GiB, and a count that
  // wrapped would give a buffer smaller than the image.
  if (width * height > std::numeric_limits<size_t>::max() / 4) {
    throw ToolError(file + " is too large: " + size + " need " +
                    std::to_string(width * height * 4) +
                    " bytes, more than a 32-bit process can address; use a 64-bit build of "
                    "kelto for it.");
  }
  if (tPixelHook != nullptr) {
    tPixelHook(tPixelHookContext, width * height);
  }
}

kx::Image wrapImage(RgbaImage& image) {
  return kx::Image::wrap(image.rgba.data(), image.width, image.height);
}

} // namespace kelto
