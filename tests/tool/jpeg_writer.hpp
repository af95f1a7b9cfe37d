// JPEG test inputs written with libjpeg itself, in the layouts the decoder
// must read: baseline or progressive, colour or gray, any chroma sampling;
// and what a file's header says, read from its bytes.
#ifndef KELTO_TESTS_TOOL_JPEG_WRITER_HPP
#define KELTO_TESTS_TOOL_JPEG_WRITER_HPP

#include <cstdio>
#include <cstdlib>
#include <string>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "tool/formats/netpbm.hpp"

namespace kelto::test {

// `exif` is the orientation to record (0: no EXIF block); `lumaH` x `lumaV`
// the luma's sampling factors over the chroma's 1 x 1 (2 x 2 is 4:2:0,
// 2 x 1 is 4:2:2, 1 x 2 is 4:4:0, 1 x 1 is 4:4:4). `cmyk`: the RGBA bytes
// written as the four CMYK samples.
inline std::string writeJpeg(const RgbaImage& image, bool progressive, int exif = 0,
                             bool gray = false, int lumaH = 2, int lumaV = 2, int quality = 100,
                             bool cmyk = false) {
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
  info.in_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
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

// The payload of each header segment with `marker` before the first scan,
// one after the other (empty where there is none).
inline std::string jpegHeaderSegments(const std::string& bytes, int marker) {
  std::string found;
  for (size_t at = 2; at + 4 <= bytes.size() && static_cast<uint8_t>(bytes[at]) == 0xFF;) {
    const int kind = static_cast<uint8_t>(bytes[at + 1]);
    const size_t length =
        size_t{static_cast<uint8_t>(bytes[at + 2])} << 8 | static_cast<uint8_t>(bytes[at + 3]);
    if (kind == 0xDA || length < 2 || at + 2 + length > bytes.size()) {
      break;
    }
    if (kind == marker) {
      found += bytes.substr(at + 4, length - 2);
    }
    at += 2 + length;
  }
  return found;
}

// The quantization tables a file defines, as its DQT segments hold them.
inline std::string jpegTables(const std::string& bytes) { return jpegHeaderSegments(bytes, 0xDB); }

// Each component's sampling factors from the frame header (baseline or
// progressive): "2x2 1x1 1x1", "1x1" for gray.
inline std::string jpegSampling(const std::string& bytes) {
  const std::string frame = jpegHeaderSegments(bytes, 0xC0) + jpegHeaderSegments(bytes, 0xC2);
  std::string text;
  // Precision, height, width, the count, then 3 bytes a component.
  for (size_t at = 6; frame.size() >= 6 && at + 3 <= frame.size(); at += 3) {
    const int factors = static_cast<uint8_t>(frame[at + 1]);
    if (!text.empty()) {
      text.push_back(' ');
    }
    text.push_back(static_cast<char>('0' + (factors >> 4)));
    text.push_back('x');
    text.push_back(static_cast<char>('0' + (factors & 15)));
  }
  return text;
}

} // namespace kelto::test

#endif
