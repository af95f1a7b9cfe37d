// Netpbm PAM (P7) images, 8 bits per sample: RGB_ALPHA (depth 4) and RGB
// (depth 3, read with alpha 255). Written as RGB_ALPHA.
#ifndef KELTO_TOOL_FORMATS_NETPBM_HPP
#define KELTO_TOOL_FORMATS_NETPBM_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "tool/image.hpp"
#include "tool/input.hpp"

namespace kelto {

// Reads one image. Refuses, with ToolError naming the input: a magic other
// than P7, an unknown, repeated or missing header field, MAXVAL other than
// 255, a tuple type other than RGB or RGB_ALPHA or a DEPTH that does not
// match it, a size checkImageSize refuses, pixel data cut short, and bytes
// after the image.
RgbaImage readPam(Input& in, uint64_t maxPixels = kMaxPixels);
RgbaImage readPamFile(const std::string& path, uint64_t maxPixels = kMaxPixels);

// Reads a binary PPM (P6) or PGM (P5) image: width, height and MAXVAL (1
// to 65535; samples of 16 bits are big-endian) as decimal numbers separated
// by white space and # comments, one white-space byte, then the samples; or
// a binary PBM (P4): width and height, one white-space byte, then each row
// in whole bytes, 8 pixels to a byte from its high bit, 1 black, 0 white.
// Samples are rescaled to 0-255 with rounding when MAXVAL is not 255; PGM
// and PBM gray goes to all three channels. Refuses as readPam does.
RgbaImage readPpm(Input& in, uint64_t maxPixels = kMaxPixels);

// How a PAM's or a binary PPM's samples lie, read from its header.
struct NetpbmLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 3; // per pixel: 3 (RGB), 4 (RGB_ALPHA, a PAM's) or 1 (gray)
  uint32_t maxval = 255; // samples above 255 take two bytes, big-endian
  bool pam = true;
  bool bits = false; // a PBM's rows: a bit a pixel, 1 black
  // "PAM", "PPM", "PGM" or "PBM", for messages.
  const char* kind() const { return pam ? "PAM" : bits ? "PBM" : channels == 1 ? "PGM" : "PPM"; }
};
// The headers readPam and readPpm read (and refuse as they do), the size
// checked; the Input is left at the first sample.
NetpbmLayout readPamHeader(Input& in, uint64_t maxPixels = kMaxPixels);
NetpbmLayout readPpmHeader(Input& in, uint64_t maxPixels = kMaxPixels);
// Row y (the next one in the file) as 4 * width RGBA bytes at `out`, alpha
// 255 where the file has none; `scratch` is the row as stored where it
// differs. Refuses a row cut short or a sample above MAXVAL.
void readNetpbmRow(Input& in, const NetpbmLayout& layout, uint32_t y, uint8_t* out,
                   std::vector<uint8_t>& scratch);
// After the last row: refuses bytes after the image.
void checkNetpbmEnd(Input& in, const NetpbmLayout& layout);

// Reads a plain (text) PBM, PGM or PPM image (P1, P2, P3): width, height
// and (but for PBM) MAXVAL, then the samples as decimal numbers, all
// separated by white space and # comments. PGM gray goes to all three
// channels; a PBM 1 is black, 0 white. Samples are rescaled to 0-255 with
// rounding when MAXVAL is not 255. Refuses as readPpm does.
RgbaImage readPlainNetpbm(Input& in, uint64_t maxPixels = kMaxPixels);

// The header of an RGB_ALPHA image, up to and including "ENDHDR\n".
std::string pamHeader(uint32_t width, uint32_t height);
// Header and pixels.
std::string encodePam(const RgbaImage& image);
// A binary PPM (P6, MAXVAL 255) of the red, green and blue bytes.
std::string encodePpm(const RgbaImage& image);
// Writes encodePam(image) through a temporary file and a rename.
void writePamFile(const std::string& path, const RgbaImage& image);

} // namespace kelto

#endif
