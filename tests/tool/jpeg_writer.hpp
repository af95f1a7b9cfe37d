// JPEG test inputs written with libjpeg itself, in the layouts the decoder
// must read: baseline or progressive, colour or gray, any chroma sampling.
#ifndef KELTO_TESTS_TOOL_JPEG_WRITER_HPP
#define KELTO_TESTS_TOOL_JPEG_WRITER_HPP

#include <cstdio>
#include <cstdlib>
#include <string>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "tool/pam.hpp"

namespace kelto::test {

// `exif` is the orientation to record (0: no EXIF block); `lumaH` x `lumaV`
// the luma's sampling factors over the chroma's 1 x 1 (2 x 2 is 4:2:0,
// 2 x 1 is 4:2:2, 1 x 2 is 4:4:0, 1 x 1 is 4:4:4).
inline std::string writeJpeg(const RgbaImage& image, bool progressive, int exif = 0,
                             bool gray = false, int lumaH = 2, int lumaV = 2, int quality = 100) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 4;
  info.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&info);
  if (gray) {
    jpeg_set_colorspace(&info, JCS_GRAYSCALE);
  } else {
    info.comp_info[0].h_samp_factor = lumaH;
    info.comp_info[0].v_samp_factor = lumaV;
  }
  jpeg_set_quality(&info, quality, TRUE);
  if (progressive) {
    jpeg_simple_progression(&info);
  }
  jpeg_start_compress(&info, TRUE);
  if (exif != 0) {
    // Big-endian TIFF, one IFD entry: orientation, SHORT, 1 value.
    const uint8_t block[] = {
        'E', 'x', 'i', 'f',  0,    0, 'M', 'M', 0, 42, 0, 0, 0,
        8,   0,   1,   0x01, 0x12, 0, 3,   0,   0, 0,  1, 0, static_cast<uint8_t>(exif),
        0,   0,   0,   0,    0,    0};
    jpeg_write_marker(&info, JPEG_APP0 + 1, block, sizeof block);
  }
  for (uint32_t y = 0; y < image.height; ++y) {
    JSAMPROW row = const_cast<JSAMPROW>(image.rgba.data() + size_t{y} * image.width * 4);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string bytes(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return bytes;
}

} // namespace kelto::test

#endif
