// PNG through libpng. libpng reports errors by longjmp; every jump lands in
// the function that set it, whose C++ objects were all made before the
// setjmp, so no destructor is skipped.
#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <png.h>
#include <utility>
#include <vector>
#include <zlib.h>

#include "tool/codec.hpp"
#include "tool/errors.hpp"
#include "tool/formats/format.hpp"
#include "tool/input.hpp"
#include "tool/png_deflate.hpp"

namespace kelto {

extern const ImageFormat kPngFormat;

namespace {

// Ancillary chunks (text, profiles) may not make libpng allocate more.
constexpr png_alloc_size_t kMaxChunkBytes = png_alloc_size_t{64} << 20;

struct PngState {
  Input* in = nullptr;
  bool truncated = false;
  std::string readFailure; // why the file could not be read, a sentence
  char message[256] = {};
  // What libpng said about the chunks metadata lives in.
  std::vector<std::string> warnings;
  // The compressed text chunks ("zTXt", "iTXt") whose text is past
  // kMaxChunkBytes, in the file's order: libpng tells them "truncated", as
  // it does a stream that is cut short.
  std::vector<std::string> oversizedText;
};

bool isMetadataChunk(png_const_charp message) {
  for (const char* chunk : {"iCCP", "eXIf", "tEXt", "zTXt", "iTXt"}) {
    if (std::strncmp(message, chunk, 4) == 0) {
      return true;
    }
  }
  return false;
}

// Kept as long as memory lasts; a warning is no reason to fail the image.
void keepWarning(std::vector<std::string>& warnings, png_const_charp message) {
  try {
    warnings.emplace_back(message);
  } catch (const std::bad_alloc&) {
  }
}

extern "C" void pngFail(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

// Warnings are about chunks libpng skips (a bad profile, a damaged text
// chunk); the pixels are still right, and those about metadata are told.
extern "C" void pngWarn(png_structp png, png_const_charp message) {
  if (isMetadataChunk(message)) {
    keepWarning(static_cast<PngState*>(png_get_error_ptr(png))->warnings, message);
  }
}

extern "C" void pngReadBytes(png_structp png, png_bytep out, size_t count) {
  auto* state = static_cast<PngState*>(png_get_io_ptr(png));
  size_t got = 0;
  // The jump is taken outside the handler: a jump out of a catch block would
  // leave the exception caught for ever.
  bool failed = false;
  try {
    got = state->in->read(out, count);
  } catch (const std::exception& e) {
    state->readFailure = e.what();
    failed = true;
  }
  if (failed) {
    png_error(png, "the file cannot be read");
  }
  if (got != count) {
    state->truncated = true;
    png_error(png, "the data ends early");
  }
}

struct ReadGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_infop end = nullptr; // the chunks after the image data
  ~ReadGuard() {
    png_destroy_read_struct(&png, info != nullptr ? &info : nullptr,
                            end != nullptr ? &end : nullptr);
  }
};

// The colour chunks the file holds. libpng's own answers (png_get_sRGB,
// png_get_gAMA, png_get_valid) also give what it derives from an sRGB chunk
// or a profile it recognises, which the file never had.
struct ColourChunks {
  bool srgb = false;
  int srgbIntent = -1; // as the chunk says (libpng forgets it when a profile follows)
  bool gamma = false;
  bool chromaticities = false;
};

// The ICC profile, EXIF and text chunks of `info` (before or after the
// image data), and the colour chunks in `present`. libpng only reads here:
// nothing jumps.
void collect(png_structp png, png_infop info, const ColourChunks& present, Metadata& metadata) {
  png_charp name = nullptr;
  png_bytep profile = nullptr;
  png_uint_32 profileSize = 0;
  int compression = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profileSize) != 0 &&
      metadata.icc.empty()) {
    metadata.icc.assign(reinterpret_cast<const char*>(profile), profileSize);
  }
  png_bytep exif = nullptr;
  png_uint_32 exifSize = 0;
  if (png_get_eXIf_1(png, info, &exifSize, &exif) != 0 && metadata.exif.empty()) {
    metadata.exif.assign(reinterpret_cast<const char*>(exif), exifSize);
  }
  png_uint_32 x = 0, y = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &x, &y, &unit) != 0) {
    metadata.resolution = {unit == PNG_RESOLUTION_METER ? Resolution::PerMetre : Resolution::Aspect,
                           x, y};
  }
  PngColour& colour = metadata.pngColour;
  int intent = 0;
  if (present.srgbIntent >= 0) {
    colour.srgbIntent = present.srgbIntent;
  } else if (present.srgb && png_get_sRGB(png, info, &intent) != 0) {
    colour.srgbIntent = intent;
  }
  png_fixed_point gamma = 0;
  if (present.gamma && png_get_gAMA_fixed(png, info, &gamma) != 0 && gamma > 0) {
    colour.gamma = static_cast<uint32_t>(gamma);
  }
  std::array<png_fixed_point, 8> c{};
  if (present.chromaticities &&
      png_get_cHRM_fixed(png, info, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]) != 0) {
    colour.hasChromaticities = true;
    std::copy(c.begin(), c.end(), colour.chromaticities.begin());
  }
  png_textp text = nullptr;
  int count = 0;
  png_get_text(png, info, &text, &count);
  for (int i = 0; i < count; ++i) {
    const png_text& chunk = text[i];
    TextEntry entry;
    entry.keyword = chunk.key;
    entry.international = chunk.compression >= PNG_ITXT_COMPRESSION_NONE;
    entry.compressed = chunk.compression == PNG_TEXT_COMPRESSION_zTXt ||
                       chunk.compression == PNG_ITXT_COMPRESSION_zTXt;
    const size_t length = entry.international ? chunk.itxt_length : chunk.text_length;
    entry.text.assign(chunk.text != nullptr ? chunk.text : "", chunk.text != nullptr ? length : 0);
    if (entry.international) {
      entry.language = chunk.lang != nullptr ? chunk.lang : "";
      entry.translated = chunk.lang_key != nullptr ? chunk.lang_key : "";
    }
    addPngText(metadata, std::move(entry));
  }
}

// What the chunk list says, read before libpng: each length is checked
// against the bytes there are.
struct ChunkList {
  std::vector<std::string> oversizedText; // see PngState
  bool cut = false;                       // a chunk runs past the end of the file
  bool metadataAfterPixels = false;       // text or EXIF follows the image data
  uint64_t pixelDataBytes = 0;            // in all IDAT chunks
  ColourChunks colour;                    // before the image data, where they belong
};

// Deflate's largest ratio of output to input bytes.
constexpr uint64_t kMaxInflateRatio = 1032;

// Whether the compressed text of a zTXt or iTXt chunk of `length` bytes,
// read next from `in`, inflates to more than kMaxChunkBytes (counted in a
// small buffer, not kept). Returns the bytes of the chunk read.
uint64_t textPastLimit(Input& in, std::string_view type, uint32_t length, bool& past) {
  past = false;
  std::vector<uint8_t> block(std::min<size_t>(length, size_t{1} << 16));
  uint64_t got = in.read(block.data(), block.size());
  // The fields before the text, in the first block: the keyword, then for
  // iTXt the compression flag and method, the language and the translated
  // keyword (NUL-ended), for zTXt the method.
  size_t at = 0;
  const auto skipField = [&] {
    while (at < got && block[at] != 0) {
      ++at;
    }
    ++at;
  };
  skipField();
  if (type == "iTXt") {
    if (at + 2 > got || block[at] != 1) {
      return got; // not compressed
    }
    at += 2;
    skipField();
    skipField();
  } else {
    ++at;
  }
  if (at >= got) {
    return got;
  }
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) {
    throw std::bad_alloc();
  }
  std::array<uint8_t, 1 << 16> scratch{};
  stream.next_in = block.data() + at;
  stream.avail_in = static_cast<uInt>(got - at);
  uint64_t out = 0;
  int status = Z_OK;
  while (status == Z_OK && out <= kMaxChunkBytes) {
    if (stream.avail_in == 0) {
      const size_t more = in.read(
          block.data(), static_cast<size_t>(std::min<uint64_t>(block.size(), length - got)));
      if (more == 0) {
        break;
      }
      got += more;
      stream.next_in = block.data();
      stream.avail_in = static_cast<uInt>(more);
    }
    stream.next_out = scratch.data();
    stream.avail_out = scratch.size();
    status = inflate(&stream, Z_NO_FLUSH);
    out += scratch.size() - stream.avail_out;
  }
  inflateEnd(&stream);
  past = out > kMaxChunkBytes;
  return got;
}

// Read from the start of `in` (whose size is known), which is left at its
// start again.
ChunkList scanChunks(Input& in) {
  ChunkList list;
  bool pixelsSeen = false;
  const uint64_t size = in.size().value_or(0);
  in.skip(8);
  for (uint64_t at = 8; at < size;) {
    uint8_t head[9];
    if (size - at < 12 || in.read(head, 8) != 8) {
      list.cut = true;
      break;
    }
    const auto byte = [&](size_t i) { return uint32_t{head[i]}; };
    const uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    const std::string_view type(reinterpret_cast<const char*>(head) + 4, 4);
    if (length > size - at - 12) {
      list.cut = true;
      break;
    }
    uint64_t rest = uint64_t{length} + 4; // the data and the CRC
    if (!pixelsSeen && (type == "sRGB" || type == "gAMA" || type == "cHRM")) {
      (type == "sRGB"   ? list.colour.srgb
       : type == "gAMA" ? list.colour.gamma
                        : list.colour.chromaticities) = true;
      if (type == "sRGB" && length == 1 && in.read(head + 8, 1) == 1) {
        --rest;
        if (byte(8) <= PNG_sRGB_INTENT_ABSOLUTE) {
          list.colour.srgbIntent = static_cast<int>(byte(8));
        }
      }
    } else if (type == "IDAT") {
      pixelsSeen = true;
      list.pixelDataBytes += length;
    }
    if (pixelsSeen && (type == "tEXt" || type == "zTXt" || type == "iTXt" || type == "eXIf")) {
      list.metadataAfterPixels = true;
    }
    // Only a chunk that could inflate past the limit is inflated here.
    if ((type == "zTXt" || type == "iTXt") &&
        uint64_t{length} * kMaxInflateRatio > kMaxChunkBytes) {
      bool past = false;
      rest -= textPastLimit(in, type, length, past);
      if (past) {
        list.oversizedText.emplace_back(type);
      }
    }
    if (type == "IEND") {
      break;
    }
    in.skip(rest);
    at += uint64_t{length} + 12;
  }
  in.rewind();
  return list;
}

// libpng's warnings about metadata chunks, as sentences; told once.
void tellSkipped(PngState& state, Metadata& metadata) {
  std::vector<std::string>& warnings = state.warnings;
  for (const std::string& warning : warnings) {
    const std::string type = warning.substr(0, 4);
    const auto oversized = std::find(state.oversizedText.begin(), state.oversizedText.end(), type);
    if (warning.substr(std::min<size_t>(warning.size(), 4)) == ": truncated" &&
        oversized != state.oversizedText.end()) {
      state.oversizedText.erase(oversized);
      metadata.problems.push_back("its " + type + " chunk is left out: its text would be over " +
                                  std::to_string(kMaxChunkBytes >> 20) +
                                  " MiB, more than kelto reads of one chunk");
      continue;
    }
    if (warning == "iCCP: too many profiles") {
      metadata.problems.push_back("its ICC profile (iCCP chunk) is not read: it follows an sRGB "
                                  "chunk, and a PNG holds one or the other");
      continue;
    }
    metadata.problems.push_back("its " + warning.substr(0, 4) +
                                " chunk is damaged, so it is left out (" +
                                warning.substr(std::min<size_t>(warning.size(), 6)) + ")");
  }
  warnings.clear();
}

// What went wrong, as the end of a sentence beginning with the file name.
std::string describe(const PngState& state) {
  if (!state.readFailure.empty()) {
    throw ToolError(state.readFailure);
  }
  if (state.truncated) {
    return " is truncated: its PNG data ends before the image is complete.";
  }
  if (std::strcmp(state.message, "Insufficient memory") == 0) {
    throw std::bad_alloc();
  }
  return std::string(" is a corrupt PNG image (") + state.message + ").";
}

struct WriteState {
  ByteSink sink;
  std::exception_ptr failure; // what the sink threw, rethrown outside libpng
  char message[256] = {};
  std::vector<std::string> warnings;
};

extern "C" void pngWriteWarn(png_structp png, png_const_charp message) {
  keepWarning(static_cast<WriteState*>(png_get_error_ptr(png))->warnings, message);
}

extern "C" void pngWriteFail(png_structp png, png_const_charp message) {
  auto* state = static_cast<WriteState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

extern "C" void pngWriteBytes(png_structp png, png_bytep data, size_t count) {
  auto* state = static_cast<WriteState*>(png_get_io_ptr(png));
  try {
    state->sink(data, count);
  } catch (...) {
    state->failure = std::current_exception();
  }
  if (state->failure) { // the jump taken after the handler, as for a read
    png_error(png, "the output failed");
  }
}

extern "C" void pngFlush(png_structp) {}

// The text chunks to write, in the form libpng takes (pointing into
// `entries`).
struct PngTextChunks {
  std::vector<TextEntry> entries;
  std::vector<png_text> text;

  explicit PngTextChunks(const Metadata* metadata) {
    if (metadata == nullptr) {
      return;
    }
    entries = pngTextChunks(*metadata);
    text.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const TextEntry& entry = entries[i];
      png_text& chunk = text[i];
      chunk.compression =
          entry.international
              ? (entry.compressed ? PNG_ITXT_COMPRESSION_zTXt : PNG_ITXT_COMPRESSION_NONE)
              : (entry.compressed ? PNG_TEXT_COMPRESSION_zTXt : PNG_TEXT_COMPRESSION_NONE);
      chunk.key = const_cast<png_charp>(entry.keyword.c_str());
      chunk.text = const_cast<png_charp>(entry.text.c_str());
      chunk.lang = entry.international ? const_cast<png_charp>(entry.language.c_str()) : nullptr;
      chunk.lang_key =
          entry.international ? const_cast<png_charp>(entry.translated.c_str()) : nullptr;
    }
  }
};

// The ICC profile, EXIF and text handed to libpng, written with the header.
void setMetadata(png_structp png, png_infop info, const Metadata& metadata,
                 const PngTextChunks& chunks) {
  if (!metadata.icc.empty()) {
    png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE,
                 reinterpret_cast<png_const_bytep>(metadata.icc.data()),
                 static_cast<png_uint_32>(metadata.icc.size()));
  }
  const Resolution& resolution = metadata.resolution;
  if (resolution.given()) {
    png_set_pHYs(png, info, resolution.x, resolution.y,
                 resolution.unit == Resolution::PerMetre ? PNG_RESOLUTION_METER
                                                         : PNG_RESOLUTION_UNKNOWN);
  }
  // fitMetadata leaves no sRGB chunk beside a profile.
  const PngColour& colour = metadata.pngColour;
  if (colour.srgbIntent >= 0) {
    png_set_sRGB(png, info, colour.srgbIntent);
  }
  if (colour.gamma != 0) {
    png_set_gAMA_fixed(png, info, static_cast<png_fixed_point>(colour.gamma));
  }
  if (colour.hasChromaticities) {
    const auto& c = colour.chromaticities;
    png_set_cHRM_fixed(png, info, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
  }
  if (!metadata.exif.empty()) {
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(metadata.exif.size()),
                   reinterpret_cast<png_bytep>(const_cast<char*>(metadata.exif.data())));
  }
  if (!chunks.text.empty()) {
    png_set_text(png, info, chunks.text.data(), static_cast<int>(chunks.text.size()));
  }
}

struct WriteGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~WriteGuard() { png_destroy_write_struct(&png, info != nullptr ? &info : nullptr); }
};

class PngReader final : public ImageReader {
public:
  PngReader(Input in, uint64_t maxPixels) : in_(std::move(in)), name_(in_.name()) {
    state_.in = &in_;
    guard_.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state_, pngFail, pngWarn);
    if (guard_.png == nullptr || (guard_.info = png_create_info_struct(guard_.png)) == nullptr ||
        (guard_.end = png_create_info_struct(guard_.png)) == nullptr) {
      throw std::bad_alloc();
    }
    png_structp png = guard_.png;
    png_infop info = guard_.info;
    if (setjmp(png_jmpbuf(png)) != 0) {
      throw ToolError(quote(name_) + describe(state_));
    }
    // A chunk that declares more bytes than the file has is refused before
    // libpng allocates them.
    ChunkList chunks = scanChunks(in_);
    state_.oversizedText = std::move(chunks.oversizedText);
    if (chunks.cut) {
      state_.truncated = true;
      png_longjmp(png, 1);
    }
    png_set_read_fn(png, &state_, pngReadBytes);
    // A profile is carried as its bytes; libpng need not match it against
    // the sRGB profiles it knows (and warn of one it finds wrong).
    png_set_option(png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
    png_set_user_limits(png, kMaxDimension, kMaxDimension);
    png_set_chunk_malloc_max(png, kMaxChunkBytes);
    png_read_info(png, info);
    metadataFirst_ = !chunks.metadataAfterPixels;
    // What precedes the pixels; the pixels stand as its EXIF says.
    collect(png, info, chunks.colour, metadata_);
    // Told now: the metadata before the pixels may be written before they
    // are read.
    tellSkipped(state_, metadata_);
    info_.orientation = exifOrientation(metadata_.exif);

    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colorType = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, &interlace, nullptr, nullptr);
    // Refused here, before the pixels are allocated; the throw leaves by the
    // ordinary path, so the guard frees libpng's structures.
    checkImageSize(name_, width, height, maxPixels);
    // The image's samples cannot inflate from fewer compressed bytes than
    // this, so a small file that declares a huge image (an interlaced one
    // needs all of its memory before the first row) is refused here, not
    // after the memory is touched.
    const uint64_t channels = colorType == PNG_COLOR_TYPE_RGB          ? 3
                              : colorType == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                              : colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                       : 1;
    const uint64_t sampleBytes = uint64_t{width} * height * channels * bitDepth / 8;
    if (chunks.pixelDataBytes * kMaxInflateRatio + 1024 < sampleBytes) {
      throw ToolError(quote(name_) + " is truncated or corrupt: its " +
                      std::to_string(chunks.pixelDataBytes) +
                      " bytes of compressed pixel data cannot hold a " + std::to_string(width) +
                      " x " + std::to_string(height) + " image.");
    }

    info_.hasAlpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0;
    info_.gray = (colorType & PNG_COLOR_MASK_COLOR) == 0;
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
      png_set_palette_to_rgb(png);
    }
    if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) {
      png_set_expand_gray_1_2_4_to_8(png);
    }
    if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) {
      png_set_tRNS_to_alpha(png);
      info_.hasAlpha = true;
    }
    if (bitDepth == 16) {
      png_set_scale_16(png); // v * 255 / 65535, rounded to nearest
    }
    if ((colorType & PNG_COLOR_MASK_COLOR) == 0) {
      png_set_gray_to_rgb(png);
    }
    if (!info_.hasAlpha) {
      png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    }
    info_.bits = bitDepth == 16 ? 16 : 8;
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t{width} * 4) {
      std::snprintf(state_.message, sizeof state_.message, "unexpected row layout");
      png_longjmp(png, 1);
    }
    info_.format = &kPngFormat;
    info_.width = info_.fullWidth = width;
    info_.height = info_.fullHeight = height;
    // Every pass of an interlaced file writes into every row.
    streams_ = interlace == PNG_INTERLACE_NONE;
  }

  void read(uint8_t* first, size_t stride, uint32_t count) override {
    png_structp png = guard_.png;
    if (setjmp(png_jmpbuf(png)) != 0) {
      throw ToolError(quote(name_) + describe(state_));
    }
    if (!streams_) {
      rows_.resize(count);
      for (uint32_t y = 0; y < count; ++y) {
        rows_[y] = first + size_t{y} * stride;
      }
      png_read_image(png, rows_.data());
      return;
    }
    for (uint32_t y = 0; y < count; ++y) {
      png_read_row(png, first + size_t{y} * stride, nullptr);
    }
  }

  void finish() override {
    if (setjmp(png_jmpbuf(guard_.png)) != 0) {
      throw ToolError(quote(name_) + describe(state_));
    }
    png_read_end(guard_.png, guard_.end);
    collect(guard_.png, guard_.end, ColourChunks{}, metadata_);
    tellSkipped(state_, metadata_);
  }

  uint32_t checksum() const override { return in_.checksum(); }

private:
  Input in_;
  std::string name_;
  PngState state_;
  std::vector<png_bytep> rows_;
  ReadGuard guard_;
};

class PngWriter final : public ImageWriter {
public:
  PngWriter(uint32_t width, uint32_t height, const EncodeOptions& options, ByteSink sink)
      : chunks_(options.metadata), warnings_(options.warnings), name_(options.name), width_(width) {
    const bool withAlpha = options.withAlpha;
    state_.sink = std::move(sink);
    guard_.png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &state_, pngWriteFail, pngWriteWarn);
    if (guard_.png == nullptr || (guard_.info = png_create_info_struct(guard_.png)) == nullptr) {
      throw std::bad_alloc();
    }
    png_structp png = guard_.png;
    png_infop info = guard_.info;
    if (setjmp(png_jmpbuf(png)) != 0) {
      fail();
    }
    png_set_write_fn(png, &state_, pngWriteBytes, pngFlush);
    png_set_compression_level(png, kLevel);
    const int colour = options.gray ? PNG_COLOR_MASK_ALPHA * withAlpha | PNG_COLOR_TYPE_GRAY
                       : withAlpha  ? PNG_COLOR_TYPE_RGB_ALPHA
                                    : PNG_COLOR_TYPE_RGB;
    png_set_IHDR(png, info, width, height, 8, colour, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // A profile libpng finds wrong is left out with a warning, not an error.
    png_set_benign_errors(png, 1);
    // Not matched against libpng's sRGB profiles: one it recognises would
    // stand for an sRGB chunk and draw warnings about the profile written
    // in its place.
    png_set_option(png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
    if (options.metadata != nullptr) {
      setMetadata(png, info, *options.metadata, chunks_);
    }
    png_write_info(png, info);
    // The image data is filtered and deflated on many threads, not by libpng
    // (tool/png_deflate.cpp), at the same level.
    channels_ = options.gray ? 1u + withAlpha : 3u + withAlpha;
    data_.emplace(size_t{width} * channels_, channels_, kLevel, options.pool,
                  [&sink = state_.sink](const void* data, size_t size) { sink(data, size); });
  }

  void write(const uint8_t* first, size_t stride, uint32_t count) override {
    for (uint32_t y = 0; y < count; ++y) {
      const uint8_t* row = first + size_t{y} * stride;
      uint8_t* to = data_->nextRow();
      if (channels_ <= 2) {
        if (!packGray(row, width_, channels_ == 2, to)) {
          throwNotGray(name_);
        }
      } else if (channels_ == 4) {
        std::memcpy(to, row, size_t{width_} * 4);
      } else {
        for (uint32_t x = 0; x < width_; ++x, to += 3, row += 4) {
          std::memcpy(to, row, 3); // the fourth byte of each pixel dropped
        }
      }
    }
  }

  void finish() override {
    data_->finish(); // IEND after the image data; nothing else follows it
    if (warnings_ != nullptr) {
      for (const std::string& warning : state_.warnings) {
        warnings_->push_back((name_.empty() ? "" : quote(name_) + ": ") +
                             "the PNG library warned while writing its metadata: " + warning + ".");
      }
    }
  }

private:
  [[noreturn]] void fail() {
    if (state_.failure) {
      std::rethrow_exception(state_.failure);
    }
    if (std::strcmp(state_.message, "Insufficient memory") == 0) {
      throw std::bad_alloc();
    }
    throw ToolError(std::string("cannot encode the PNG image: ") + state_.message + ".");
  }

  PngTextChunks chunks_;
  std::vector<std::string>* warnings_;
  std::string name_;
  uint32_t width_;
  // Level 3 keeps within a few percent of the default size at about half
  // the time on photographs.
  static constexpr int kLevel = 3;
  unsigned channels_ = 4; // samples a pixel in the file
  WriteState state_;
  WriteGuard guard_;
  std::optional<PngImageData> data_;
};

} // namespace

std::unique_ptr<ImageReader> openPng(std::string_view bytes, const std::string& name,
                                     uint64_t maxPixels) {
  return openPng(Input(bytes, name), maxPixels);
}

std::unique_ptr<ImageReader> openPng(Input in, uint64_t maxPixels) {
  return std::make_unique<PngReader>(std::move(in), maxPixels);
}

std::unique_ptr<ImageWriter> createPngWriter(uint32_t width, uint32_t height,
                                             const EncodeOptions& options, ByteSink sink) {
  return std::make_unique<PngWriter>(width, height, options, std::move(sink));
}

RgbaImage decodePng(std::string_view bytes, const std::string& name, uint64_t maxPixels,
                    Metadata* metadata) {
  return readAll(*openPng(bytes, name, maxPixels), metadata);
}

std::string encodePng(const RgbaImage& image, const EncodeOptions& options) {
  return encodeImage(image, kPngFormat, options);
}

namespace {

bool isPng(std::string_view first) { return first.substr(0, 8) == "\x89PNG\r\n\x1a\n"; }

std::unique_ptr<ImageReader> openPngBytes(std::string_view bytes, const std::string& name,
                                          uint64_t maxPixels, uint32_t /*reduce*/) {
  return openPng(bytes, name, maxPixels);
}

std::unique_ptr<ImageReader> openPngFile(Input in, uint64_t maxPixels) {
  return openPng(std::move(in), maxPixels);
}

constexpr std::string_view kPngExtensions[] = {".png"};

// iCCP, eXIf, iTXt "XML:com.adobe.xmp", zTXt "Raw profile type iptc", text
// chunks for comments and text, sRGB, gAMA and cHRM, pHYs for the
// resolution (png_chunks: addPngText, pngTextChunks).
constexpr MetadataCarrier kPngCarrier{
    .resolution = pngResolution,
    .mostIcc = SIZE_MAX,
    .iccHolder = "a PNG file",
    .mostExif = SIZE_MAX,
    .exifHolder = "a PNG chunk",
    .fitColour = fitPngColour,
    .fitBlocks = fitPngBlocks,
    .placeExif = placePngExif,
};

// The largest PNG held whole rather than read twice when the output is not
// a PNG: 32 megapixels (128 MiB of pixels). Its decode is slow, and a
// second one is hidden only behind a PNG output's slower encoding.
constexpr uint64_t kWholePngPixels = uint64_t{1} << 25;

} // namespace

const ImageFormat kPngFormat{
    .name = "PNG",
    .extensions = kPngExtensions,
    .reads = "PNG",
    .readsHelp = "PNG (16-bit samples go to the nearest 8 bits)",
    .detect = isPng,
    .open = openPngBytes,
    .openFile = openPngFile,
    .createWriter = createPngWriter,
    .alpha = true,
    .gray = true,
    .depth = 8,
    .reducedReads = false,
    .qualityOptions = false,
    .quality = false,
    .lossless = false,
    .holdWholeUpTo = kWholePngPixels,
    .carrier = &kPngCarrier,
    .writesHelp = "",
};

KELTO_FORMAT_ROWS(png, &kPngFormat)

} // namespace kelto
