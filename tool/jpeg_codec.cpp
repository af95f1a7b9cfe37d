// JPEG through libjpeg-turbo. Its errors end in a longjmp back to the
// function that set it, whose C++ objects were all made before the setjmp.
// Any warning (corrupt data, a premature end) fails the read: a damaged file
// is reported, not shown with grey blocks.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>
// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>
#ifndef JCS_EXTENSIONS
#error "the JPEG library must be libjpeg-turbo (for its RGBA colour spaces)"
#endif

#include "tool/codec.hpp"
#include "tool/errors.hpp"

namespace kelto {
namespace {

// A progressive file may hold any number of scans, each a pass over the
// whole image; real encoders write about ten.
constexpr int kMaxScans = 500;

struct JpegError {
  jpeg_error_mgr manager{};
  std::jmp_buf jump{};
  bool truncated = false;
  bool outOfMemory = false;
  char message[JMSG_LENGTH_MAX] = {};
};

extern "C" void jpegFail(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  error->outOfMemory = info->err->msg_code == JERR_OUT_OF_MEMORY;
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->jump, 1);
}

extern "C" void jpegMessage(j_common_ptr info, int level) {
  if (level >= 0) {
    return; // trace messages
  }
  auto* error = reinterpret_cast<JpegError*>(info->err);
  error->truncated = info->err->msg_code == JWRN_JPEG_EOF;
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->jump, 1);
}

extern "C" void jpegProgress(j_common_ptr info) {
  if (info->is_decompressor) {
    const auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    if (decompress->input_scan_number > kMaxScans) {
      auto* error = reinterpret_cast<JpegError*>(info->err);
      std::snprintf(error->message, sizeof error->message,
                    "it has more than %d scans, more than any real encoder writes", kMaxScans);
      std::longjmp(error->jump, 1);
    }
  }
}

struct DecompressGuard {
  jpeg_decompress_struct info{};
  bool created = false;
  ~DecompressGuard() {
    if (created) {
      jpeg_destroy_decompress(&info);
    }
  }
};

struct CompressGuard {
  jpeg_compress_struct info{};
  bool created = false;
  unsigned char* buffer = nullptr;
  ~CompressGuard() {
    if (created) {
      jpeg_destroy_compress(&info);
    }
    std::free(buffer);
  }
};

// The EXIF orientation (1 to 8) in an APP1 marker, or 1.
int exifOrientation(j_decompress_ptr info) {
  for (jpeg_saved_marker_ptr marker = info->marker_list; marker != nullptr; marker = marker->next) {
    const uint8_t* data = marker->data;
    const size_t size = marker->data_length;
    if (marker->marker != JPEG_APP0 + 1 || size < 14 || std::memcmp(data, "Exif\0\0", 6) != 0) {
      continue;
    }
    const uint8_t* tiff = data + 6;
    const size_t length = size - 6;
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) {
      continue;
    }
    auto u16 = [&](size_t at) -> uint32_t {
      return little ? tiff[at] | (uint32_t{tiff[at + 1]} << 8)
                    : (uint32_t{tiff[at]} << 8) | tiff[at + 1];
    };
    auto u32 = [&](size_t at) -> uint32_t {
      return little ? u16(at) | (u16(at + 2) << 16) : (u16(at) << 16) | u16(at + 2);
    };
    const uint32_t ifd = u32(4);
    if (ifd > length || length - ifd < 2) {
      continue;
    }
    const uint32_t entries = u16(ifd);
    for (uint32_t i = 0; i < entries; ++i) {
      const size_t entry = size_t{ifd} + 2 + size_t{i} * 12;
      if (entry + 12 > length) {
        break;
      }
      // Tag 0x0112, type SHORT, one value.
      if (u16(entry) == 0x0112 && u16(entry + 2) == 3 && u32(entry + 4) == 1) {
        const uint32_t value = u16(entry + 8);
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
      }
    }
  }
  return 1;
}

// The image turned as orientation asks (2 to 8: mirrored, rotated or
// both), so that it stands upright.
RgbaImage orient(RgbaImage source, int orientation) {
  if (orientation <= 1) {
    return source;
  }
  const bool swaps = orientation >= 5;
  RgbaImage result;
  result.width = swaps ? source.height : source.width;
  result.height = swaps ? source.width : source.height;
  result.hasAlpha = source.hasAlpha;
  result.rgba.resize(source.rgba.size());
  const uint32_t w = result.width, h = result.height;
  const auto* from = reinterpret_cast<const uint32_t*>(source.rgba.data());
  auto* to = reinterpret_cast<uint32_t*>(result.rgba.data());
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t sx = 0, sy = 0; // the source pixel shown at (x, y)
      switch (orientation) {
      case 2:
        sx = w - 1 - x, sy = y;
        break;
      case 3:
        sx = w - 1 - x, sy = h - 1 - y;
        break;
      case 4:
        sx = x, sy = h - 1 - y;
        break;
      case 5:
        sx = y, sy = x;
        break;
      case 6:
        sx = y, sy = w - 1 - x;
        break;
      case 7:
        sx = h - 1 - y, sy = w - 1 - x;
        break;
      default:
        sx = h - 1 - y, sy = x;
        break; // 8
      }
      to[size_t{y} * w + x] = from[size_t{sy} * source.width + sx];
    }
  }
  return result;
}

} // namespace

RgbaImage decodeJpeg(std::string_view bytes, const std::string& name, uint64_t maxPixels) {
  JpegError error;
  jpeg_progress_mgr progress{};
  progress.progress_monitor = jpegProgress;
  RgbaImage image;
  DecompressGuard guard;
  jpeg_decompress_struct& info = guard.info;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpegFail;
  error.manager.emit_message = jpegMessage;
  if (setjmp(error.jump) != 0) {
    if (error.outOfMemory) {
      throw std::bad_alloc();
    }
    if (error.truncated) {
      throw ToolError(quote(name) + " is truncated: its JPEG data ends before the image is "
                                    "complete.");
    }
    throw ToolError(quote(name) + " is a corrupt JPEG image (" + error.message + ").");
  }
  jpeg_create_decompress(&info);
  guard.created = true;
  info.progress = &progress;
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&info, TRUE);
  // Refused before the decoder allocates its buffers; the throw leaves by
  // the ordinary path, so the guard tears the decoder down.
  checkImageSize(name, info.image_width, info.image_height, maxPixels);
  if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
    throw ToolError(quote(name) + " is a CMYK JPEG image; only grayscale and colour (RGB) JPEG "
                                  "images are read.");
  }
  const int orientation = exifOrientation(&info);
  info.out_color_space = JCS_EXT_RGBA;
  // The exact integer IDCT and the smooth chroma upsampling, libjpeg-turbo's
  // defaults, named because the same pixels on every target and with each
  // of its SIMD paths rest on them (tests/cross/samples_test.cpp).
  info.dct_method = JDCT_ISLOW;
  info.do_fancy_upsampling = TRUE;
  jpeg_start_decompress(&info);
  if (info.output_components != 4) {
    std::snprintf(error.message, sizeof error.message, "unexpected output layout");
    std::longjmp(error.jump, 1);
  }
  image.width = info.output_width;
  image.height = info.output_height;
  // Reserved, and filled row by row: a short file that declares a huge image
  // ends (as truncated) having touched only the rows it had data for.
  const size_t rowBytes = size_t{image.width} * 4;
  image.rgba.reserve(rowBytes * image.height);
  while (info.output_scanline < info.output_height) {
    image.rgba.resize(image.rgba.size() + rowBytes);
    JSAMPROW row = image.rgba.data() + size_t{info.output_scanline} * rowBytes;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  return orient(std::move(image), orientation);
}

std::string encodeJpeg(const RgbaImage& image, int quality) {
  JpegError error;
  CompressGuard guard;
  unsigned long size = 0;
  jpeg_compress_struct& info = guard.info;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpegFail;
  error.manager.emit_message = jpegMessage;
  if (setjmp(error.jump) != 0) {
    if (error.outOfMemory) {
      throw std::bad_alloc();
    }
    throw ToolError(std::string("cannot encode the JPEG image: ") + error.message + ".");
  }
  jpeg_create_compress(&info);
  guard.created = true;
  jpeg_mem_dest(&info, &guard.buffer, &size);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 4;
  info.in_color_space = JCS_EXT_RGBA; // the alpha byte is skipped
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  info.dct_method = JDCT_ISLOW; // exact, as in decoding
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row =
        const_cast<JSAMPROW>(image.rgba.data() + size_t{info.next_scanline} * image.width * 4);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  return std::string(reinterpret_cast<const char*>(guard.buffer), size);
}

} // namespace kelto
