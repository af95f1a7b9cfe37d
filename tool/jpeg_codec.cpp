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

// The marker segments metadata lives in, as the decoder saved them.
std::vector<JpegSegment> savedSegments(j_decompress_ptr info) {
  std::vector<JpegSegment> segments;
  for (jpeg_saved_marker_ptr marker = info->marker_list; marker != nullptr; marker = marker->next) {
    segments.push_back(
        JpegSegment{marker->marker,
                    std::string(reinterpret_cast<const char*>(marker->data), marker->data_length)});
  }
  return segments;
}

} // namespace

RgbaImage decodeJpeg(std::string_view bytes, const std::string& name, uint64_t maxPixels,
                     Metadata* metadata) {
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
  if (metadata != nullptr) {
    for (const int marker : {kJpegApp1, kJpegApp2, kJpegApp13, kJpegCom}) {
      jpeg_save_markers(&info, marker, 0xFFFF);
    }
  }
  jpeg_read_header(&info, TRUE);
  // Refused before the decoder allocates its buffers; the throw leaves by
  // the ordinary path, so the guard tears the decoder down.
  checkImageSize(name, info.image_width, info.image_height, maxPixels);
  if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
    throw ToolError(quote(name) + " is a CMYK JPEG image; only grayscale and colour (RGB) JPEG "
                                  "images are read.");
  }
  if (metadata != nullptr) {
    *metadata = metadataFromJpeg(savedSegments(&info));
  }
  info.out_color_space = JCS_EXT_RGBA;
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
  return image;
}

std::string encodeJpeg(const RgbaImage& image, const EncodeOptions& options) {
  // Made before the setjmp, so that a jump skips no destructor.
  const std::vector<JpegSegment> segments =
      options.metadata != nullptr ? jpegSegments(*options.metadata) : std::vector<JpegSegment>{};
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
  jpeg_set_quality(&info, options.quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  for (const JpegSegment& segment : segments) {
    jpeg_write_marker(&info, segment.marker, reinterpret_cast<const JOCTET*>(segment.data.data()),
                      static_cast<unsigned>(segment.data.size()));
  }
  while (info.next_scanline < info.image_height) {
    JSAMPROW row =
        const_cast<JSAMPROW>(image.rgba.data() + size_t{info.next_scanline} * image.width * 4);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  return std::string(reinterpret_cast<const char*>(guard.buffer), size);
}

} // namespace kelto
