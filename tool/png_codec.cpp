// PNG through libpng. libpng reports errors by longjmp; every jump lands in
// the function that set it, whose C++ objects were all made before the
// setjmp, so no destructor is skipped.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <png.h>
#include <utility>
#include <vector>

#include "tool/codec.hpp"
#include "tool/errors.hpp"

namespace kelto {
namespace {

// Ancillary chunks (text, profiles) may not make libpng allocate more.
constexpr png_alloc_size_t kMaxChunkBytes = png_alloc_size_t{64} << 20;

// The error callback and the read callback both reach this through raw pointers that libpng holds,
// so its address must stay fixed for the life of the png structure. position never passes size.
// message is a plain array, so filling it just before a jump allocates nothing.
struct PngState {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t position = 0;
  bool truncated = false;
  char message[256] = {};
};

extern "C" void pngFail(png_structp png, png_const_charp message) {
  // libpng requires an error callback not to return. The text is copied first, cut to 255
  // characters and a terminator if longer, and describe() turns it into an exception after the
  // jump.
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

// Warnings are about chunks libpng skips (a bad profile, a damaged text
// chunk); the pixels are still right.
extern "C" void pngWarn(png_structp, png_const_charp) {}

extern "C" void pngReadBytes(png_structp png, png_bytep out, size_t count) {
  auto* state = static_cast<PngState*>(png_get_io_ptr(png));
  // Comparing with the bytes left, not position + count with size, cannot overflow. With size 100
  // and position 90, a request for 20 fails because 20 > 10. truncated is set before png_error,
  // which does not return.
  if (count > state->size - state->position) {
    state->truncated = true;
    png_error(png, "the data ends early");
  }
  std::memcpy(out, state->data + state->position, count);
  state->position += count;
}

// Frees libpng's structures on every way out, including a throw from PngReader's constructor body,
// since the member is already complete by then. A null png is accepted by libpng, and info is
// passed only if it was made.
struct ReadGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~ReadGuard() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

// What went wrong, as the end of a sentence beginning with the file name.
std::string describe(const PngState& state) {
  // Tested first because a short read also leaves a message, and the plainer sentence is wanted
  // for it.
  if (state.truncated) {
    return " is truncated: its PNG data ends before the image is complete.";
  }
  // This is libpng's own text for a failed allocation, so it becomes bad_alloc and is not blamed
  // on the file.
  if (std::strcmp(state.message, "Insufficient memory") == 0) {
    throw std::bad_alloc();
  }
  return std::string(" is a corrupt PNG image (") + state.message + ").";
}

// Shared by the write and error callbacks in the same way as PngState. A C++ exception must not
// unwind through libpng's C frames, so pngWriteBytes stores it here and fail() throws it again.
struct WriteState {
  ByteSink sink;
  std::exception_ptr failure; // what the sink threw, rethrown outside libpng
  char message[256] = {};
};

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
    png_error(png, "the output failed");
  }
}

// Does nothing, as the sink has already been given the bytes. It still has to be passed: with a
// null flush function libpng would use its own, which treats the io pointer as a FILE.
extern "C" void pngFlush(png_structp) {}

struct WriteGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~WriteGuard() { png_destroy_write_struct(&png, info != nullptr ? &info : nullptr); }
};

// Delivers rows as 8-bit RGBA whatever the file's colour type and depth. Each method calls setjmp
// again, because a jump buffer is dead once the function that filled it has returned.
class PngReader final : public ImageReader {
public:
  PngReader(std::string_view bytes, std::string name, uint64_t maxPixels) : name_(std::move(name)) {
    state_.data = reinterpret_cast<const uint8_t*>(bytes.data());
    state_.size = bytes.size();
    guard_.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state_, pngFail, pngWarn);
    // The info structure is attempted only if the first call succeeded. On a throw here guard_
    // releases whichever of the two exists.
    if (guard_.png == nullptr || (guard_.info = png_create_info_struct(guard_.png)) == nullptr) {
      throw std::bad_alloc();
    }
    png_structp png = guard_.png;
    png_infop info = guard_.info;
    if (setjmp(png_jmpbuf(png)) != 0) {
      throw ToolError(quote(name_) + describe(state_));
    }
    png_set_read_fn(png, &state_, pngReadBytes);
    png_set_user_limits(png, kMaxDimension, kMaxDimension);
    png_set_chunk_malloc_max(png, kMaxChunkBytes);
    png_read_info(png, info);

    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colorType = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, &interlace, nullptr, nullptr);
    // Refused here, before the pixels are allocated; the throw leaves by the
    // ordinary path, so the guard frees libpng's structures.
    checkImageSize(name_, width, height, maxPixels);

    info_.hasAlpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0;
    // Palette images carry the colour bit in their type, so the gray conversion further down
    // passes them by; indices become RGB here.
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
      png_set_palette_to_rgb(png);
    }
    if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) {
      png_set_expand_gray_1_2_4_to_8(png);
    }
    // Transparency kept outside the pixels, per palette entry or as one key colour, becomes a real
    // alpha channel. hasAlpha must be set too, or the filler below would be requested as well.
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
    // Adds an opaque fourth byte where the file has no alpha, so that each pixel takes 4 bytes.
    if (!info_.hasAlpha) {
      png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // Callers' buffers are laid out for 4 bytes a pixel, so a longer row would overrun them: a
    // width of 100 must give 400. The jump goes to the setjmp above and ends as a ToolError.
    if (png_get_rowbytes(png, info) != size_t{width} * 4) {
      std::snprintf(state_.message, sizeof state_.message, "unexpected row layout");
      png_longjmp(png, 1);
    }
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
    // An interlaced image is read in one call, and count must then be the full height, because
    // png_read_image uses a pointer for every row of the image.
    if (!streams_) {
      // The pointers live in a member, not a local vector, so a jump out of png_read_image skips
      // no destructor.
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
    // Reads on to IEND, so damage or a cut after the last row is still reported. Every row must
    // have been read before this.
    png_read_end(guard_.png, nullptr);
  }

private:
  std::string name_;
  PngState state_;
  std::vector<png_bytep> rows_;
  ReadGuard guard_;
};

// Takes rows of 4 bytes a pixel, top to bottom and over as many write() calls as wanted, and
// passes the encoded bytes to the sink as libpng produces them. finish() must follow the last row.
class PngWriter final : public ImageWriter {
public:
  PngWriter(uint32_t width, uint32_t height, bool withAlpha, ByteSink sink) {
    state_.sink = std::move(sink);
    guard_.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state_, pngWriteFail, pngWarn);
    if (guard_.png == nullptr || (guard_.info = png_create_info_struct(guard_.png)) == nullptr) {
      throw std::bad_alloc();
    }
    png_structp png = guard_.png;
    png_infop info = guard_.info;
    if (setjmp(png_jmpbuf(png)) != 0) {
      fail();
    }
    png_set_write_fn(png, &state_, pngWriteBytes, pngFlush);
    // Level 3 keeps within a few percent of the default size at about half
    // the time on photographs.
    png_set_compression_level(png, 3);
    png_set_IHDR(png, info, width, height, 8,
                 withAlpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    if (!withAlpha) {
      png_set_filler(png, 0, PNG_FILLER_AFTER); // drops the fourth byte of each pixel
    }
  }

  void write(const uint8_t* first, size_t stride, uint32_t count) override {
    if (setjmp(png_jmpbuf(guard_.png)) != 0) {
      fail();
    }
    for (uint32_t y = 0; y < count; ++y) {
      png_write_row(guard_.png, first + size_t{y} * stride);
    }
  }

  void finish() override {
    if (setjmp(png_jmpbuf(guard_.png)) != 0) {
      fail();
    }
    png_write_end(guard_.png, nullptr);
  }

private:
  [[noreturn]] void fail() {
    // The sink's own exception comes first, so the caller sees the real cause and not the generic
    // message pngWriteBytes gave libpng.
    if (state_.failure) {
      std::rethrow_exception(state_.failure);
    }
    if (std::strcmp(state_.message, "Insufficient memory") == 0) {
      throw std::bad_alloc();
    }
    throw ToolError(std::string("cannot encode the PNG image: ") + state_.message + ".");
  }

  WriteState state_;
  WriteGuard guard_;
};

} // namespace

// The reader copies name but only points into bytes, which must therefore outlive it.
std::unique_ptr<ImageReader> openPng(std::string_view bytes, const std::string& name,
                                     uint64_t maxPixels) {
  return std::make_unique<PngReader>(bytes, name, maxPixels);
}

std::unique_ptr<ImageWriter> createPngWriter(uint32_t width, uint32_t height, bool withAlpha,
                                             ByteSink sink) {
  return std::make_unique<PngWriter>(width, height, withAlpha, std::move(sink));
}

RgbaImage decodePng(std::string_view bytes, const std::string& name, uint64_t maxPixels) {
  return readAll(*openPng(bytes, name, maxPixels));
}

std::string encodePng(const RgbaImage& image, bool withAlpha) {
  EncodeOptions options;
  options.withAlpha = withAlpha;
  return encodeImage(image, ImageFormat::Png, options);
}

} // namespace kelto
