// JPEG through libjpeg-turbo. Its errors end in a longjmp back to the
// function that set it, whose C++ objects were all made before the setjmp.
// Any warning (corrupt data, a premature end) fails the read: a damaged file
// is reported, not shown with grey blocks.
#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <utility>
// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>
#ifndef JCS_EXTENSIONS
#error "the JPEG library must be libjpeg-turbo (for its RGBA colour spaces)"
#endif

#include "tool/codec.hpp"
#include "tool/errors.hpp"
#include "tool/formats/format.hpp"

namespace kelto {

extern const ImageFormat kJpegFormat;

namespace {

bool isJpeg(std::string_view first) { return first.substr(0, 3) == "\xff\xd8\xff"; }

// A progressive file may hold any number of scans, each a pass over the
// whole image; real encoders write about ten.
constexpr int kMaxScans = 500;
// What is kept of a segment that is only named.
constexpr unsigned kSegmentHead = 64;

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
  ~CompressGuard() {
    if (created) {
      jpeg_destroy_compress(&info);
    }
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

// The standard tables scaled for each quality, 1 to 100, as the encoder
// scales them (without its clamp to 255 for baseline files), made once by
// the library itself: index quality - 1, then luminance 0 and chrominance 1.
using ScaledTables = std::array<std::array<QuantTable, 2>, 100>;

const ScaledTables& scaledTables() {
  static const ScaledTables tables = [] {
    ScaledTables made{};
    CompressGuard guard;
    JpegError error;
    jpeg_compress_struct& info = guard.info;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegFail;
    error.manager.emit_message = jpegMessage;
    if (setjmp(error.jump) != 0) {
      throw std::bad_alloc(); // the library fails here only for want of memory
    }
    jpeg_create_compress(&info);
    guard.created = true;
    info.in_color_space = JCS_RGB;
    info.input_components = 3;
    jpeg_set_defaults(&info);
    for (int quality = 1; quality <= 100; ++quality) {
      jpeg_set_quality(&info, quality, FALSE);
      for (int table = 0; table < 2; ++table) {
        std::copy_n(info.quant_tbl_ptrs[table]->quantval, 64, made[quality - 1][table].begin());
      }
    }
    return made;
  }();
  return tables;
}

// How far a file's table is from a scaled standard one, entry by entry.
uint32_t tableDistance(const QuantTable& file, const QuantTable& scaled, bool baseline) {
  uint32_t sum = 0;
  for (size_t i = 0; i < 64; ++i) {
    const int expected = baseline ? std::min<int>(scaled[i], 255) : scaled[i];
    sum += static_cast<uint32_t>(std::abs(int{file[i]} - expected));
  }
  return sum;
}

// The chroma sampling of a colour file's components: the two chroma
// components alike, the luma's factors a multiple of theirs.
std::optional<Subsampling> subsamplingOf(const jpeg_decompress_struct& info) {
  if (info.num_components != 3) {
    return std::nullopt;
  }
  const jpeg_component_info* c = info.comp_info;
  if (c[1].h_samp_factor != c[2].h_samp_factor || c[1].v_samp_factor != c[2].v_samp_factor ||
      c[0].h_samp_factor % c[1].h_samp_factor != 0 ||
      c[0].v_samp_factor % c[1].v_samp_factor != 0) {
    return std::nullopt;
  }
  const int across = c[0].h_samp_factor / c[1].h_samp_factor;
  const int down = c[0].v_samp_factor / c[1].v_samp_factor;
  if (across == 1 && down == 1) {
    return Subsampling::S444;
  }
  if (across == 2 && down == 1) {
    return Subsampling::S422;
  }
  if (across == 2 && down == 2) {
    return Subsampling::S420;
  }
  return std::nullopt;
}

// What the header tells of how the file was encoded.
JpegCharacter characterOf(const jpeg_decompress_struct& info) {
  JpegCharacter character;
  const auto table = [&](int component) -> const JQUANT_TBL* {
    const int slot = info.comp_info[component].quant_tbl_no;
    return slot >= 0 && slot < NUM_QUANT_TBLS ? info.quant_tbl_ptrs[slot] : nullptr;
  };
  const JQUANT_TBL* lumaTable = table(0);
  if (lumaTable != nullptr) {
    QuantTable luma;
    QuantTable chroma;
    std::copy_n(lumaTable->quantval, 64, luma.begin());
    // A colour file's chroma table, where it has one of its own.
    const JQUANT_TBL* chromaTable = info.num_components == 3 ? table(1) : nullptr;
    const bool ownChroma = chromaTable != nullptr && chromaTable != lumaTable;
    if (ownChroma) {
      std::copy_n(chromaTable->quantval, 64, chroma.begin());
    }
    character = estimateJpegQuality(luma, ownChroma ? &chroma : nullptr);
  }
  character.subsampling = subsamplingOf(info);
  return character;
}

// Any libjpeg failure, as a sentence about the file.
[[noreturn]] void throwReadError(const JpegError& error, const std::string& name) {
  if (error.outOfMemory) {
    throw std::bad_alloc();
  }
  if (error.truncated) {
    throw ToolError(quote(name) + " is truncated: its JPEG data ends before the image is "
                                  "complete.");
  }
  throw ToolError(quote(name) + " is a corrupt JPEG image (" + error.message + ").");
}

// Every call into libjpeg sets the jump first, in a frame that makes no
// C++ object after it, and turns a jump into a ToolError.
class JpegReader final : public ImageReader {
public:
  JpegReader(std::string_view bytes, std::string name, uint64_t maxPixels, uint32_t reduce)
      : name_(std::move(name)) {
    progress_.progress_monitor = jpegProgress;
    jpeg_decompress_struct& info = guard_.info;
    info.err = jpeg_std_error(&error_.manager);
    error_.manager.error_exit = jpegFail;
    error_.manager.emit_message = jpegMessage;
    if (setjmp(error_.jump) != 0) {
      throwReadError(error_, name_);
    }
    jpeg_create_decompress(&info);
    guard_.created = true;
    info.progress = &progress_;
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    for (const int marker : {kJpegApp1, kJpegApp2, kJpegApp13, kJpegCom}) {
      jpeg_save_markers(&info, marker, 0xFFFF);
    }
    // Of the other APPn only the head, to tell what is left out; libjpeg
    // still reads JFIF (APP0) and Adobe (APP14) itself.
    for (int marker = kJpegApp0; marker <= kJpegApp0 + 15; ++marker) {
      if (marker != kJpegApp1 && marker != kJpegApp2 && marker != kJpegApp13) {
        jpeg_save_markers(&info, marker, kSegmentHead);
      }
    }
    jpeg_read_header(&info, TRUE);
    // Refused before the decoder allocates its buffers; the throw leaves by
    // the ordinary path, so the guard tears the decoder down.
    checkImageSize(name_, info.image_width, info.image_height, maxPixels);
    if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
      throw ToolError(quote(name_) + " is a CMYK JPEG image; only grayscale and colour (RGB) "
                                     "JPEG images are read. Convert it to RGB first, with an "
                                     "image editor or with ImageMagick's convert IN -colorspace "
                                     "sRGB OUT.");
    }
    info_.jpeg = characterOf(info);
    metadata_ = metadataFromJpeg(savedSegments(&info));
    if (info.saw_JFIF_marker) {
      metadata_.resolution = {info.density_unit, info.X_density, info.Y_density};
    }
    info_.orientation = exifOrientation(metadata_.exif);
    info_.gray = info.jpeg_color_space == JCS_GRAYSCALE;
    info_.format = &kJpegFormat;
    info_.fullWidth = info.image_width;
    info_.fullHeight = info.image_height;
    info.out_color_space = JCS_EXT_RGBA;
    // The exact integer IDCT and the smooth chroma upsampling, libjpeg-turbo's
    // defaults, named because the same pixels on every target and with each
    // of its SIMD paths rest on them (tests/cross/samples_test.cpp).
    info.dct_method = JDCT_ISLOW;
    info.do_fancy_upsampling = TRUE;
    if (reduce == 2 || reduce == 4 || reduce == 8) {
      info.scale_num = 1;
      info.scale_denom = reduce;
    }
    jpeg_start_decompress(&info);
    if (info.output_components != 4) {
      std::snprintf(error_.message, sizeof error_.message, "unexpected output layout");
      std::longjmp(error_.jump, 1);
    }
    info_.width = info.output_width;
    info_.height = info.output_height;
  }

  void read(uint8_t* first, size_t stride, uint32_t count) override {
    jpeg_decompress_struct& info = guard_.info;
    if (setjmp(error_.jump) != 0) {
      throwReadError(error_, name_);
    }
    for (uint32_t done = 0; done < count;) {
      JSAMPROW rows[16];
      const uint32_t asked = std::min<uint32_t>(count - done, 16);
      for (uint32_t i = 0; i < asked; ++i) {
        rows[i] = first + (size_t{done} + i) * stride;
      }
      done += jpeg_read_scanlines(&info, rows, asked);
    }
  }

  void finish() override {
    if (setjmp(error_.jump) != 0) {
      throwReadError(error_, name_);
    }
    jpeg_finish_decompress(&guard_.info);
  }

private:
  std::string name_;
  JpegError error_;
  jpeg_progress_mgr progress_{};
  DecompressGuard guard_;
};

struct Transcoder {
  JpegError error;
  jpeg_progress_mgr progress{};
  DecompressGuard in;
  CompressGuard out;
  unsigned char* written = nullptr; // jpeg_mem_dest's buffer
  unsigned long writtenSize = 0;
  ~Transcoder() { std::free(written); }
};

// Whether a decoder would smooth the blocks of this fully read progressive
// image: it does where a component's DC or one of its first nine AC
// coefficients has bits the scans never sent.
bool wouldSmooth(const jpeg_decompress_struct& info) {
  for (int c = 0; c < info.num_components; ++c) {
    for (int k = 0; k < 10; ++k) {
      if (info.coef_bits[c][k] != 0) {
        return true;
      }
    }
  }
  return false;
}

// Whether every coefficient lies in the range of an 8-bit picture (DC from
// -1024 to 1023, AC from -1023 to 1023), which the sequential encoder's
// standard tables can code; a damaged file can decode to others.
bool codableSequentially(j_decompress_ptr info, jvirt_barray_ptr* coefficients) {
  for (int c = 0; c < info->num_components; ++c) {
    const jpeg_component_info& component = info->comp_info[c];
    for (JDIMENSION row = 0; row < component.height_in_blocks; ++row) {
      const JBLOCKARRAY blocks = (*info->mem->access_virt_barray)(
          reinterpret_cast<j_common_ptr>(info), coefficients[c], row, 1, FALSE);
      for (JDIMENSION b = 0; b < component.width_in_blocks; ++b) {
        const JCOEF* block = blocks[0][b];
        if (block[0] < -1024 || block[0] > 1023) {
          return false;
        }
        for (int k = 1; k < DCTSIZE2; ++k) {
          if (block[k] < -1023 || block[k] > 1023) {
            return false;
          }
        }
      }
    }
  }
  return true;
}

bool isMarker(const jpeg_saved_marker_ptr marker, int code, std::string_view signature) {
  return marker->marker == code && marker->data_length >= signature.size() &&
         std::memcmp(marker->data, signature.data(), signature.size()) == 0;
}

// Compressed bytes go to the sink in blocks of this size.
constexpr size_t kOutputBlock = size_t{1} << 16;

struct JpegDestination {
  jpeg_destination_mgr manager{};
  ByteSink sink;
  std::exception_ptr failure; // what the sink threw, rethrown outside libjpeg
  JOCTET block[kOutputBlock];
};

bool deliver(j_compress_ptr info, size_t size) {
  auto* destination = reinterpret_cast<JpegDestination*>(info->dest);
  try {
    destination->sink(destination->block, size);
  } catch (...) {
    destination->failure = std::current_exception();
    return false;
  }
  destination->manager.next_output_byte = destination->block;
  destination->manager.free_in_buffer = kOutputBlock;
  return true;
}

extern "C" void jpegStartDestination(j_compress_ptr info) {
  auto* destination = reinterpret_cast<JpegDestination*>(info->dest);
  destination->manager.next_output_byte = destination->block;
  destination->manager.free_in_buffer = kOutputBlock;
}

extern "C" boolean jpegEmptyBlock(j_compress_ptr info) {
  if (!deliver(info, kOutputBlock)) {
    ERREXIT(info, JERR_FILE_WRITE);
  }
  return TRUE;
}

extern "C" void jpegEndDestination(j_compress_ptr info) {
  auto* destination = reinterpret_cast<JpegDestination*>(info->dest);
  if (!deliver(info, kOutputBlock - destination->manager.free_in_buffer)) {
    ERREXIT(info, JERR_FILE_WRITE);
  }
}

class JpegWriter final : public ImageWriter {
public:
  JpegWriter(uint32_t width, uint32_t height, const EncodeOptions& options, ByteSink sink)
      : segments_(options.metadata != nullptr ? jpegSegments(*options.metadata)
                                              : std::vector<JpegSegment>{}),
        destination_(std::make_unique<JpegDestination>()), name_(options.name),
        dropped_(kJpegFormat, options) {
    destination_->sink = std::move(sink);
    destination_->manager.init_destination = jpegStartDestination;
    destination_->manager.empty_output_buffer = jpegEmptyBlock;
    destination_->manager.term_destination = jpegEndDestination;
    jpeg_compress_struct& info = guard_.info;
    info.err = jpeg_std_error(&error_.manager);
    error_.manager.error_exit = jpegFail;
    error_.manager.emit_message = jpegMessage;
    if (setjmp(error_.jump) != 0) {
      fail();
    }
    jpeg_create_compress(&info);
    guard_.created = true;
    info.dest = &destination_->manager;
    info.image_width = width;
    info.image_height = height;
    if (options.gray) {
      // One component: the R bytes as they are, so the gray bytes are the
      // luma an RGB file of the same rows would hold.
      gray_.resize(width);
      info.input_components = 1;
      info.in_color_space = JCS_GRAYSCALE;
    } else {
      info.input_components = 4;
      info.in_color_space = JCS_EXT_RGBA; // the alpha byte is skipped
    }
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, options.quality, TRUE);
    // The chroma components stay 1 x 1, the luma's factors set the sampling;
    // a gray file has no chroma to sample.
    if (!options.gray) {
      info.comp_info[0].h_samp_factor = options.subsampling == Subsampling::S444 ? 1 : 2;
      info.comp_info[0].v_samp_factor = options.subsampling == Subsampling::S420 ? 2 : 1;
    }
    if (options.bare) {
      info.write_JFIF_header = FALSE;
    }
    info.dct_method = JDCT_ISLOW; // exact, as in decoding
    if (options.metadata != nullptr && options.metadata->resolution.given()) {
      const Resolution& resolution = options.metadata->resolution;
      info.density_unit = static_cast<UINT8>(resolution.unit);
      info.X_density = static_cast<UINT16>(resolution.x);
      info.Y_density = static_cast<UINT16>(resolution.y);
    }
    jpeg_start_compress(&info, TRUE);
    for (const JpegSegment& segment : segments_) {
      jpeg_write_marker(&info, segment.marker, reinterpret_cast<const JOCTET*>(segment.data.data()),
                        static_cast<unsigned>(segment.data.size()));
    }
  }

  void write(const uint8_t* first, size_t stride, uint32_t count) override {
    const uint32_t width = guard_.info.image_width;
    dropped_.look(first, stride, width, count);
    if (!gray_.empty()) {
      for (uint32_t y = 0; y < count; ++y) {
        if (!packGray(first + size_t{y} * stride, width, false, gray_.data())) {
          throwNotGray(name_);
        }
        writeRows(gray_.data(), 0, 1);
      }
      return;
    }
    writeRows(first, stride, count);
  }

  void finish() override {
    if (setjmp(error_.jump) != 0) {
      fail();
    }
    jpeg_finish_compress(&guard_.info);
  }

private:
  void writeRows(const uint8_t* first, size_t stride, uint32_t count) {
    if (setjmp(error_.jump) != 0) {
      fail();
    }
    for (uint32_t done = 0; done < count;) {
      JSAMPROW rows[16];
      const uint32_t given = std::min<uint32_t>(count - done, 16);
      for (uint32_t i = 0; i < given; ++i) {
        rows[i] = const_cast<JSAMPROW>(first + (size_t{done} + i) * stride);
      }
      done += jpeg_write_scanlines(&guard_.info, rows, given);
    }
  }

  [[noreturn]] void fail() {
    if (destination_->failure) {
      std::rethrow_exception(destination_->failure);
    }
    if (error_.outOfMemory) {
      throw std::bad_alloc();
    }
    throw ToolError(std::string("cannot encode the JPEG image: ") + error_.message + ".");
  }

  std::vector<JpegSegment> segments_; // the metadata, written after the header
  JpegError error_;
  std::unique_ptr<JpegDestination> destination_;
  std::string name_;
  DroppedAlpha dropped_;
  std::vector<uint8_t> gray_; // a gray row, for a gray file
  CompressGuard guard_;
};

} // namespace

const char* subsamplingName(Subsampling subsampling) {
  switch (subsampling) {
  case Subsampling::S444:
    return "4:4:4";
  case Subsampling::S422:
    return "4:2:2";
  case Subsampling::S420:
    return "4:2:0";
  }
  return "4:2:0";
}

JpegCharacter estimateJpegQuality(const QuantTable& luma, const QuantTable* chroma) {
  // A baseline file's entries are at most 255, where the encoder clamps the
  // scaled ones.
  const auto fits = [](const QuantTable& table) {
    return std::all_of(table.begin(), table.end(), [](uint16_t entry) { return entry <= 255; });
  };
  const bool baseline = fits(luma) && (chroma == nullptr || fits(*chroma));
  const ScaledTables& tables = scaledTables();
  JpegCharacter best;
  uint32_t nearest = UINT32_MAX;
  for (int quality = 100; quality >= 1; --quality) {
    const auto& scaled = tables[quality - 1];
    uint32_t distance = tableDistance(luma, scaled[0], baseline);
    if (chroma != nullptr) {
      distance += tableDistance(*chroma, scaled[1], baseline);
    }
    if (distance < nearest) {
      nearest = distance;
      best.quality = quality;
    }
  }
  best.exact = nearest == 0;
  if (!best.exact) {
    // Tables of another encoder: no lower than 50, where a re-encode would
    // lose more than such an encoder is ever asked to.
    best.quality = std::clamp(best.quality, kInexactQualityMin, 100);
  }
  return best;
}

std::unique_ptr<ImageReader> openJpeg(std::string_view bytes, const std::string& name,
                                      uint64_t maxPixels, uint32_t reduce) {
  return std::make_unique<JpegReader>(bytes, name, maxPixels, reduce);
}

std::unique_ptr<ImageWriter> createJpegWriter(uint32_t width, uint32_t height,
                                              const EncodeOptions& options, ByteSink sink) {
  return std::make_unique<JpegWriter>(width, height, options, std::move(sink));
}

RgbaImage decodeJpeg(std::string_view bytes, const std::string& name, uint64_t maxPixels,
                     Metadata* metadata) {
  return readAll(*openJpeg(bytes, name, maxPixels), metadata);
}

std::string encodeJpeg(const RgbaImage& image, const EncodeOptions& options) {
  return encodeImage(image, kJpegFormat, options);
}

std::string sequentialJpeg(std::string bytes, const std::string& name, uint64_t maxPixels) {
  if (!isJpeg(bytes)) {
    return bytes;
  }
  const auto work = std::make_unique<Transcoder>();
  std::string sequential;
  jpeg_decompress_struct& in = work->in.info;
  jpeg_compress_struct& out = work->out.info;
  in.err = jpeg_std_error(&work->error.manager);
  work->error.manager.error_exit = jpegFail;
  work->error.manager.emit_message = jpegMessage;
  out.err = &work->error.manager;
  work->progress.progress_monitor = jpegProgress;
  volatile bool writing = false; // a failure while writing leaves the file as it is
  if (setjmp(work->error.jump) != 0) {
    if (writing) {
      return bytes;
    }
    throwReadError(work->error, name);
  }
  jpeg_create_decompress(&in);
  work->in.created = true;
  in.progress = &work->progress;
  jpeg_mem_src(&in, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&in, JPEG_COM, 0xFFFF);
  for (int marker = kJpegApp0; marker <= kJpegApp0 + 15; ++marker) {
    jpeg_save_markers(&in, marker, 0xFFFF);
  }
  jpeg_read_header(&in, TRUE);
  if (!in.progressive_mode || in.data_precision != 8 || in.jpeg_color_space == JCS_CMYK ||
      in.jpeg_color_space == JCS_YCCK) {
    return bytes; // read as it is (or refused by the reader)
  }
  checkImageSize(name, in.image_width, in.image_height, maxPixels);
  jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&in);
  if (wouldSmooth(in) || !codableSequentially(&in, coefficients)) {
    return bytes;
  }
  writing = true;
  jpeg_create_compress(&out);
  work->out.created = true;
  jpeg_mem_dest(&out, &work->written, &work->writtenSize);
  jpeg_copy_critical_parameters(&in, &out);
  jpeg_write_coefficients(&out, coefficients);
  // Every segment in its order; the JFIF and Adobe ones the encoder writes
  // itself from the copied parameters.
  for (jpeg_saved_marker_ptr marker = in.marker_list; marker != nullptr; marker = marker->next) {
    if ((out.write_JFIF_header && isMarker(marker, kJpegApp0, std::string_view("JFIF\0", 5))) ||
        (out.write_Adobe_marker && isMarker(marker, kJpegApp0 + 14, "Adobe"))) {
      continue;
    }
    jpeg_write_marker(&out, marker->marker, marker->data, marker->data_length);
  }
  jpeg_finish_compress(&out);
  jpeg_finish_decompress(&in);
  sequential.assign(reinterpret_cast<const char*>(work->written), work->writtenSize);
  return sequential;
}

namespace {

std::unique_ptr<ImageReader> openJpegBytes(std::string_view bytes, const std::string& name,
                                           uint64_t maxPixels, uint32_t reduce) {
  return openJpeg(bytes, name, maxPixels, reduce);
}

constexpr std::string_view kJpegExtensions[] = {".jpg", ".jpeg"};

// APP2 "ICC_PROFILE" segments, APP1 "Exif" and XMP (with extended XMP),
// APP13 "Photoshop 3.0" for IPTC, COM for comments and PNG text, JFIF's
// density for the resolution (jpeg_segments: metadataFromJpeg,
// jpegSegments).
constexpr MetadataCarrier kJpegCarrier{
    .resolution = jpegResolution,
    .mostIcc = kMostJpegIcc,
    .iccHolder = "a JPEG file",
    .mostExif = kMostJpegExif,
    .exifHolder = "a JPEG segment",
    .fitColour = fitJpegColour,
    .fitBlocks = fitJpegBlocks,
    .placeExif = placeJpegExif,
};

} // namespace

// Read whole (at a reduced size for the maps), never by rows from a file.
const ImageFormat kJpegFormat{
    .name = "JPEG",
    .extensions = kJpegExtensions,
    .reads = "JPEG",
    .readsHelp = "JPEG (grayscale or colour; CMYK is refused)",
    .detect = isJpeg,
    .open = openJpegBytes,
    .openFile = nullptr,
    .createWriter = createJpegWriter,
    .alpha = false,
    .gray = true,
    .depth = 8,
    .reducedReads = true,
    .qualityOptions = true,
    .quality = true,
    .lossless = false,
    .holdWholeUpTo = 0,
    .carrier = &kJpegCarrier,
    .writesHelp = " (--quality, --subsampling)",
};

KELTO_FORMAT_ROWS(jpeg, &kJpegFormat)

} // namespace kelto
