// Netpbm PAM (P7) images, 8 bits per sample: RGB_ALPHA (depth 4) and RGB
// (depth 3, read with alpha 255). Written as RGB_ALPHA.
#ifndef KELTO_TOOL_PAM_HPP
#define KELTO_TOOL_PAM_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "tool/input.hpp"

namespace kelto {

// The most pixels an image or a map may have; checked before allocating.
inline constexpr uint64_t kMaxPixels = uint64_t{1} << 28;

// Tightly packed red, green, blue, alpha bytes, row 0 first.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// Reads one image. Refuses, with ToolError naming the input: a magic other
// than P7, an unknown, repeated or missing header field, MAXVAL other than
// 255, a tuple type other than RGB or RGB_ALPHA or a DEPTH that does not
// match it, a zero size or more than kMaxPixels pixels, pixel data cut
// short, and bytes after the image.
RgbaImage readPam(Input& in);
RgbaImage readPamFile(const std::string& path);

// The header of an RGB_ALPHA image, up to and including "ENDHDR\n".
std::string pamHeader(uint32_t width, uint32_t height);
// Header and pixels.
std::string encodePam(const RgbaImage& image);
// Writes encodePam(image) through a temporary file and a rename.
void writePamFile(const std::string& path, const RgbaImage& image);

} // namespace kelto

#endif
