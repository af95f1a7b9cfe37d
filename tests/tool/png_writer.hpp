// PNG test inputs written with libpng itself, in any layout the reader
// must read.
#ifndef KELTO_TESTS_TOOL_PNG_WRITER_HPP
#define KELTO_TESTS_TOOL_PNG_WRITER_HPP

#include <cstdint>
#include <optional>
#include <png.h>
#include <string>
#include <utility>
#include <vector>

namespace kelto::test {

// A PNG written with libpng itself: `rows` hold the samples as the file
// stores them (big-endian for 16 bits).
struct PngLayout {
  uint32_t width = 0, height = 0;
  int bitDepth = 8, colorType = 0;
  // Nothing checks these sizes: writePng needs `height` rows, each holding the full packed width
  // even when interlaced. For example, 5 pixels of 4-bit gray take (5 * 4 + 7) / 8 = 3 bytes.
  std::vector<std::vector<uint8_t>> rows;
  std::vector<png_color> palette;
  std::vector<uint8_t> paletteAlpha;       // tRNS for a palette
  std::optional<png_color_16> transparent; // tRNS for gray or RGB
  bool interlaced = false;
};

// Leaves `interlaced` false; a caller that wants Adam7 sets it on the result.
inline PngLayout layout(uint32_t width, uint32_t height, int bitDepth, int colorType,
                        std::vector<std::vector<uint8_t>> rows, std::vector<png_color> palette = {},
                        std::vector<uint8_t> paletteAlpha = {},
                        std::optional<png_color_16> transparent = std::nullopt) {
  PngLayout result;
  result.width = width;
  result.height = height;
  result.bitDepth = bitDepth;
  result.colorType = colorType;
  result.rows = std::move(rows);
  result.palette = std::move(palette);
  result.paletteAlpha = std::move(paletteAlpha);
  result.transparent = transparent;
  return result;
}

// libpng calls this through a C function pointer for each run of output bytes; the io pointer is
// the string writePng registered, which must outlive the writing.
extern "C" inline void appendBytes(png_structp png, png_bytep data, size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), size);
}
// Given instead of null, because libpng would then fall back to its own flush, which takes the io
// pointer for a FILE*.
extern "C" inline void noFlush(png_structp) {}

inline std::string writePng(const PngLayout& layout) {
  std::string bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &bytes, appendBytes, noFlush);
  png_set_IHDR(png, info, layout.width, layout.height, layout.bitDepth, layout.colorType,
               layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!layout.palette.empty()) {
    png_set_PLTE(png, info, layout.palette.data(), static_cast<int>(layout.palette.size()));
  }
  // May be shorter than the palette: the entries past its end are opaque.
  if (!layout.paletteAlpha.empty()) {
    png_set_tRNS(png, info, layout.paletteAlpha.data(),
                 static_cast<int>(layout.paletteAlpha.size()), nullptr);
  }
  if (layout.transparent) {
    png_color_16 colour = *layout.transparent;
    png_set_tRNS(png, info, nullptr, 0, &colour);
  }
  // Writes the chunks that precede the pixels, so the palette and transparency have to be set by
  // now.
  png_write_info(png, info);
  std::vector<png_bytep> rows;
  for (const auto& row : layout.rows) {
    // The cast only fits libpng's signature; the pointers borrow from `layout`, with no copy of
    // the samples.
    rows.push_back(const_cast<png_bytep>(row.data()));
  }
  // Makes all seven passes itself when interlaced, picking each pass's pixels from the full rows.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return bytes;
}

} // namespace kelto::test

#endif
