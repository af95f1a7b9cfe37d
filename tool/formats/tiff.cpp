// TIFF through libtiff. Read: 8 and 16 bits per sample, gray, RGB and
// either with alpha (associated alpha is undone), strips or tiles, chunky
// or planar, every compression libtiff decodes (none, LZW, Deflate, JPEG,
// PackBits); palette and 1, 2 or 4-bit images through libtiff's RGBA
// reader. A file of several images gives its first and says so. CMYK,
// floating-point and other colour models are refused with advice. Written:
// 8 bits, Deflate with the horizontal predictor, lossless.
//
// Metadata: the ICC profile, XMP and Photoshop resources (IPTC) are tags of
// their own; the EXIF lives in the file's own directories (the descriptive
// tags of the first and the EXIF and GPS directories), moved to and from
// an EXIF block by exifFromTiffFile and exifDirectoriesAt; the image
// description is the file's comment. The files are read from memory and
// written to memory (libtiff seeks back to write its directory), then
// handed to the sink whole.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <tiffio.h>
#include <vector>

#include "tool/codec.hpp"
#include "tool/errors.hpp"
#include "tool/formats/format.hpp"

namespace kelto {
namespace {

// The largest ratio of decoded to compressed bytes a TIFF codec reaches
// (LZW's, the highest, stays below it): a small file that declares a huge
// image is refused before its pixels are allocated.
constexpr uint64_t kMaxExpansion = 4096;

// A file in memory, read or written through libtiff's client procedures.
struct Memory {
  std::string_view in;        // a file read
  std::string* out = nullptr; // a file written
  uint64_t position = 0;
  std::string error; // libtiff's first error, for the message
  size_t size() const { return out != nullptr ? out->size() : in.size(); }
};

extern "C" tmsize_t tiffRead(thandle_t handle, void* data, tmsize_t size) {
  auto* m = static_cast<Memory*>(handle);
  if (m->position >= m->size() || size <= 0) {
    return 0;
  }
  const auto n =
      static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(size), m->size() - m->position));
  const char* from = m->out != nullptr ? m->out->data() : m->in.data();
  std::memcpy(data, from + static_cast<size_t>(m->position), n);
  m->position += n;
  return static_cast<tmsize_t>(n);
}

extern "C" tmsize_t tiffWrite(thandle_t handle, void* data, tmsize_t size) {
  auto* m = static_cast<Memory*>(handle);
  if (m->out == nullptr || size < 0) {
    return -1;
  }
  try {
    const auto n = static_cast<size_t>(size);
    const auto at = static_cast<size_t>(m->position);
    if (m->position + n > m->out->size()) {
      m->out->resize(at + n);
    }
    std::memcpy(m->out->data() + at, data, n);
  } catch (const std::exception&) { // out of memory, or past what size_t counts
    return -1;
  }
  m->position += static_cast<uint64_t>(size);
  return size;
}

extern "C" toff_t tiffSeek(thandle_t handle, toff_t offset, int whence) {
  auto* m = static_cast<Memory*>(handle);
  const uint64_t base = whence == SEEK_CUR ? m->position : whence == SEEK_END ? m->size() : 0;
  m->position = base + offset;
  return m->position;
}

extern "C" int tiffClose(thandle_t) { return 0; }
extern "C" toff_t tiffSize(thandle_t handle) { return static_cast<Memory*>(handle)->size(); }
extern "C" int tiffMap(thandle_t, void**, toff_t*) { return 0; }
extern "C" void tiffUnmap(thandle_t, void*, toff_t) {}

extern "C" int tiffKeepError(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* m = static_cast<Memory*>(user);
  if (m->error.empty()) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    m->error = text;
  }
  return 1;
}

extern "C" int tiffDropWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

TiffHandle openMemory(Memory& memory, const char* mode, tmsize_t mostAlloc) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) {
    throw std::bad_alloc();
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiffKeepError, &memory);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiffDropWarning, nullptr);
  if (mostAlloc > 0) {
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, mostAlloc);
  }
  TIFF* tiff = TIFFClientOpenExt("memory", mode, &memory, tiffRead, tiffWrite, tiffSeek, tiffClose,
                                 tiffSize, tiffMap, tiffUnmap, options);
  TIFFOpenOptionsFree(options);
  return TiffHandle(tiff);
}

uint16_t field16(TIFF* tiff, uint32_t tag, uint16_t otherwise) {
  uint16_t value = 0;
  return TIFFGetFieldDefaulted(tiff, tag, &value) == 1 ? value : otherwise;
}

// A tag that holds bytes (count, then data): the ICC profile, XMP, Photoshop.
std::string bytesField(TIFF* tiff, uint32_t tag) {
  uint32_t count = 0;
  const void* data = nullptr;
  if (TIFFGetField(tiff, tag, &count, &data) != 1 || data == nullptr) {
    return {};
  }
  return std::string(static_cast<const char*>(data), count);
}

// 16 bits to 8, rounded to nearest (as the PNG reader reduces them).
uint8_t to8(uint32_t v) { return static_cast<uint8_t>((v * 255 + 32767) / 65535); }

const char* photometricName(uint16_t photometric) {
  switch (photometric) {
  case PHOTOMETRIC_SEPARATED:
    return "CMYK";
  case PHOTOMETRIC_CIELAB:
  case PHOTOMETRIC_ICCLAB:
  case PHOTOMETRIC_ITULAB:
    return "Lab";
  case PHOTOMETRIC_LOGL:
  case PHOTOMETRIC_LOGLUV:
    return "LogLuv";
  case PHOTOMETRIC_MASK:
    return "transparency-mask";
  default:
    return "unusual-colour";
  }
}

class TiffReader final : public ImageReader {
public:
  TiffReader(std::string_view bytes, const std::string& name, uint64_t maxPixels) : name_(name) {
    memory_.in = bytes;
    // libtiff allocates a strip or tile at a time: never more than the
    // largest image the limit lets through could need for one.
    const uint64_t most = std::min<uint64_t>(maxPixels * 8 + (uint64_t{1} << 20),
                                             std::numeric_limits<tmsize_t>::max());
    tiff_ = openMemory(memory_, "rm", static_cast<tmsize_t>(most));
    if (!tiff_) {
      fail("it is not a TIFF file libtiff can open");
    }
    TIFF* t = tiff_.get();
    uint32_t width = 0, height = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
    checkImageSize(name_, width, height, maxPixels);
    bits_ = field16(t, TIFFTAG_BITSPERSAMPLE, 1);
    samples_ = field16(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    photometric_ = field16(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    const uint16_t sampleFormat = field16(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    const uint16_t compression = field16(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    planar_ = field16(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == PLANARCONFIG_SEPARATE;
    if (sampleFormat == SAMPLEFORMAT_IEEEFP) {
      refuse("is a floating-point TIFF, which this tool does not read; convert it to a 16-bit "
             "TIFF or PNG first");
    }
    if (sampleFormat != SAMPLEFORMAT_UINT && sampleFormat != SAMPLEFORMAT_VOID) {
      refuse("is a TIFF of signed samples, which this tool does not read; convert it to an "
             "8 or 16-bit TIFF or PNG first");
    }
    if (photometric_ == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
      // The JPEG codec hands the pixels over as RGB.
      TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      photometric_ = PHOTOMETRIC_RGB;
    }
    const bool gray =
        photometric_ == PHOTOMETRIC_MINISBLACK || photometric_ == PHOTOMETRIC_MINISWHITE;
    const bool known = gray || photometric_ == PHOTOMETRIC_RGB ||
                       photometric_ == PHOTOMETRIC_PALETTE || photometric_ == PHOTOMETRIC_YCBCR;
    if (!known) {
      refuse(std::string("is a ") + photometricName(photometric_) +
             " TIFF, which this tool does not read; convert it to RGB (8 or 16 bits) first");
    }
    const uint16_t colours = gray || photometric_ == PHOTOMETRIC_PALETTE ? 1 : 3;
    uint16_t extraCount = 0;
    uint16_t* extra = nullptr;
    TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    if (samples_ > colours && extraCount > 0 && extra != nullptr &&
        (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA)) {
      alpha_ = true;
      associated_ = extra[0] == EXTRASAMPLE_ASSOCALPHA;
    }
    direct_ = (gray || photometric_ == PHOTOMETRIC_RGB) && (bits_ == 8 || bits_ == 16) &&
              samples_ >= colours;
    if (!direct_) {
      char why[1024] = {};
      if (alpha_ || TIFFRGBAImageOK(t, why) != 1) {
        refuse("has a layout this tool does not read (" + std::to_string(bits_) +
               " bits per sample, " + std::to_string(samples_) +
               " samples per pixel); convert it to an 8 or 16-bit RGB TIFF or PNG first");
      }
    }
    // The compressed pixel data must be able to hold the image.
    const uint32_t chunks = TIFFNumberOfStrips(t) + (TIFFIsTiled(t) ? TIFFNumberOfTiles(t) : 0);
    uint64_t stored = 0;
    for (uint32_t i = 0; i < chunks; ++i) {
      stored += TIFFGetStrileByteCount(t, i);
    }
    const uint64_t sampleBytes =
        uint64_t{width} * height * samples_ * std::max<uint16_t>(bits_, 1) / 8;
    if (stored * kMaxExpansion + 4096 < sampleBytes) {
      throw ToolError(quote(name_) + " is truncated or corrupt: its " + std::to_string(stored) +
                      " bytes of pixel data cannot hold a " + std::to_string(width) + " x " +
                      std::to_string(height) + " image.");
    }

    info_.width = info_.fullWidth = width;
    info_.height = info_.fullHeight = height;
    info_.hasAlpha = alpha_;
    info_.gray = gray;
    info_.bits = bits_;
    const uint16_t orientation = field16(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    info_.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
    streams_ = false;
    collectMetadata(bytes);
  }

  void read(uint8_t* first, size_t stride, uint32_t count) override {
    if (count != info_.height) {
      throw ToolError(quote(name_) + ": a TIFF is read whole.");
    }
    if (direct_) {
      readDirect(first, stride);
    } else {
      readRgba(first, stride);
    }
  }

  void finish() override {}

private:
  [[noreturn]] void fail(const std::string& what) {
    throw ToolError(quote(name_) + " is a corrupt TIFF image (" +
                    (memory_.error.empty() ? what : memory_.error) + ").");
  }
  [[noreturn]] void refuse(const std::string& sentence) {
    throw ToolError(quote(name_) + " " + sentence + ".");
  }

  void collectMetadata(std::string_view bytes) {
    TIFF* t = tiff_.get();
    metadata_.icc = bytesField(t, TIFFTAG_ICCPROFILE);
    metadata_.xmp = bytesField(t, TIFFTAG_XMLPACKET);
    metadata_.photoshop = bytesField(t, TIFFTAG_PHOTOSHOP);
    // IPTC in its own tag, where TIFF writers keep it, joins the Photoshop
    // resources, where the other formats keep it.
    const std::string iptc = tiffTagBytes(bytes, TIFFTAG_RICHTIFFIPTC);
    std::string rest;
    if (!iptc.empty() && iptcRecords(metadata_.photoshop, rest).empty()) {
      metadata_.photoshop = iptcResource(iptc) + metadata_.photoshop;
    }
    metadata_.exif = exifFromTiffFile(bytes);
    char* description = nullptr;
    if (TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &description) == 1 && description != nullptr &&
        *description != '\0') {
      metadata_.comments.emplace_back(description);
    }
    float x = 0, y = 0;
    if (TIFFGetField(t, TIFFTAG_XRESOLUTION, &x) == 1 &&
        TIFFGetField(t, TIFFTAG_YRESOLUTION, &y) == 1 && x >= 0.5f && y >= 0.5f && x < 4e9f &&
        y < 4e9f) {
      const uint16_t unit = field16(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
      metadata_.resolution = {unit == RESUNIT_INCH         ? Resolution::PerInch
                              : unit == RESUNIT_CENTIMETER ? Resolution::PerCentimetre
                                                           : Resolution::Aspect,
                              static_cast<uint32_t>(std::llround(x)),
                              static_cast<uint32_t>(std::llround(y))};
    }
    const tdir_t images = TIFFNumberOfDirectories(t);
    if (images > 1) {
      metadata_.problems.push_back("it holds " + std::to_string(images) +
                                   " images (pages or previews); only the first is read");
    }
  }

  // Where sample `s` of a pixel goes in RGBA: gray fills R, G and B.
  void place(uint8_t* pixel, uint16_t s, uint8_t value) const {
    const uint16_t colours = info_.gray ? 1 : 3;
    if (s < colours) {
      if (photometric_ == PHOTOMETRIC_MINISWHITE) {
        value = static_cast<uint8_t>(255 - value);
      }
      if (info_.gray) {
        pixel[0] = pixel[1] = pixel[2] = value;
      } else {
        pixel[s] = value;
      }
    } else if (s == colours && alpha_) {
      pixel[3] = value;
    }
  }

  // Strips or tiles decoded one by one into the image.
  void readDirect(uint8_t* first, size_t stride) {
    TIFF* t = tiff_.get();
    const uint32_t width = info_.width, height = info_.height;
    if (!alpha_) {
      for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = first + size_t{y} * stride;
        for (uint32_t x = 0; x < width; ++x) {
          row[4 * x + 3] = 255;
        }
      }
    }
    const bool tiled = TIFFIsTiled(t) != 0;
    uint32_t chunkWidth = width, chunkHeight = 0;
    if (tiled) {
      TIFFGetField(t, TIFFTAG_TILEWIDTH, &chunkWidth);
      TIFFGetField(t, TIFFTAG_TILELENGTH, &chunkHeight);
    } else {
      chunkHeight = height;
      TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &chunkHeight);
      chunkHeight = std::min(std::max<uint32_t>(chunkHeight, 1), height);
    }
    if (chunkWidth == 0 || chunkHeight == 0) {
      fail("its tiles have no size");
    }
    const tmsize_t chunkBytes = tiled ? TIFFTileSize(t) : TIFFStripSize(t);
    if (chunkBytes <= 0) {
      fail("its strips have no size");
    }
    buffer_.resize(static_cast<size_t>(chunkBytes));
    const uint32_t across = (width + chunkWidth - 1) / chunkWidth;
    const uint32_t down = (height + chunkHeight - 1) / chunkHeight;
    const uint16_t planes = planar_ ? samples_ : 1;
    const uint16_t perPixel = planar_ ? 1 : samples_;
    const size_t sampleBytes = bits_ / 8;
    for (uint16_t plane = 0; plane < planes; ++plane) {
      for (uint32_t cy = 0; cy < down; ++cy) {
        for (uint32_t cx = 0; cx < across; ++cx) {
          const uint32_t index = (uint32_t{plane} * down + cy) * across + cx;
          const tmsize_t got = tiled ? TIFFReadEncodedTile(t, index, buffer_.data(), chunkBytes)
                                     : TIFFReadEncodedStrip(t, index, buffer_.data(), chunkBytes);
          if (got < 0) {
            fail("a strip or tile cannot be decoded");
          }
          const uint32_t x0 = cx * chunkWidth, y0 = cy * chunkHeight;
          const uint32_t w = std::min(chunkWidth, width - x0),
                         h = std::min(chunkHeight, height - y0);
          const size_t rowBytes = size_t{chunkWidth} * perPixel * sampleBytes;
          for (uint32_t y = 0; y < h; ++y) {
            // A strip cut short leaves its last rows as decoded so far:
            // libtiff has refused those already (got < 0).
            const uint8_t* in = buffer_.data() + size_t{y} * rowBytes;
            uint8_t* out = first + size_t{y0 + y} * stride + size_t{x0} * 4;
            for (uint32_t x = 0; x < w; ++x, out += 4) {
              for (uint16_t s = 0; s < perPixel; ++s, in += sampleBytes) {
                uint8_t value = in[0];
                if (sampleBytes == 2) {
                  uint16_t v16 = 0;
                  std::memcpy(&v16, in, 2);
                  value = to8(v16);
                }
                place(out, static_cast<uint16_t>(planar_ ? plane : s), value);
              }
            }
          }
        }
      }
    }
    if (associated_) {
      for (uint32_t y = 0; y < height; ++y) {
        uint8_t* p = first + size_t{y} * stride;
        for (uint32_t x = 0; x < width; ++x, p += 4) {
          const uint32_t a = p[3];
          for (int c = 0; c < 3; ++c) {
            p[c] = a == 0 ? 0
                          : static_cast<uint8_t>(std::min<uint32_t>(255, (p[c] * 255 + a / 2) / a));
          }
        }
      }
    }
  }

  // Palette and fewer than 8 bits, through libtiff's RGBA reader, in the
  // order the file stores the rows.
  void readRgba(uint8_t* first, size_t stride) {
    TIFF* t = tiff_.get();
    char why[1024] = {};
    TIFFRGBAImage image{};
    if (TIFFRGBAImageBegin(&image, t, 1, why) != 1) {
      fail(why);
    }
    image.req_orientation = image.orientation;
    const uint32_t width = info_.width, height = info_.height;
    std::vector<uint32_t> raster(bufferBytes(width, height, 1));
    const int ok = TIFFRGBAImageGet(&image, raster.data(), width, height);
    TIFFRGBAImageEnd(&image);
    if (ok != 1) {
      fail("its pixels cannot be decoded");
    }
    for (uint32_t y = 0; y < height; ++y) {
      uint8_t* out = first + size_t{y} * stride;
      const uint32_t* in = raster.data() + size_t{y} * width;
      for (uint32_t x = 0; x < width; ++x, out += 4) {
        out[0] = static_cast<uint8_t>(TIFFGetR(in[x]));
        out[1] = static_cast<uint8_t>(TIFFGetG(in[x]));
        out[2] = static_cast<uint8_t>(TIFFGetB(in[x]));
        out[3] = 255;
      }
    }
  }

  std::string name_;
  Memory memory_;
  TiffHandle tiff_;
  uint16_t bits_ = 8, samples_ = 1, photometric_ = PHOTOMETRIC_MINISBLACK;
  bool planar_ = false, alpha_ = false, associated_ = false, direct_ = true;
  std::vector<uint8_t> buffer_;
};

// The value of the one-value entry of `tag` in the first directory of a
// file this writer wrote, rewritten.
void patchEntry(std::string& file, bool little, uint32_t tag, uint32_t value) {
  const auto u16 = [&](size_t at) {
    const auto b0 = static_cast<uint8_t>(file[at]), b1 = static_cast<uint8_t>(file[at + 1]);
    return little ? uint32_t{b0} | uint32_t{b1} << 8 : uint32_t{b0} << 8 | b1;
  };
  const auto u32 = [&](size_t at) {
    return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  };
  const size_t ifd = u32(4);
  const uint32_t count = u16(ifd);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t entry = ifd + 2 + size_t{i} * 12;
    if (u16(entry) == tag) {
      for (int b = 0; b < 4; ++b) {
        const int shift = little ? 8 * b : 8 * (3 - b);
        file[entry + 8 + static_cast<size_t>(b)] = static_cast<char>(value >> shift & 0xFF);
      }
      return;
    }
  }
}

class TiffWriter final : public ImageWriter {
public:
  TiffWriter(uint32_t width, uint32_t height, const EncodeOptions& options, ByteSink sink)
      : sink_(std::move(sink)), width_(width), gray_(options.gray), alpha_(options.withAlpha),
        name_(options.name) {
    if (options.metadata != nullptr) {
      metadata_ = *options.metadata;
    }
    // The file takes the EXIF block's byte order, so that its directories
    // are copied as they are.
    little_ = metadata_.exif.empty() || exifLittleEndian(metadata_.exif);
    memory_.out = &file_;
    tiff_ = openMemory(memory_, little_ ? "wl" : "wb", 0);
    if (!tiff_) {
      fail();
    }
    TIFF* t = tiff_.get();
    samples_ = static_cast<uint16_t>((gray_ ? 1 : 3) + (alpha_ ? 1 : 0));
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples_);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, gray_ ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    if (alpha_) {
      const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    // zlib, as for PNG: the same bytes on every target.
    TIFFSetField(t, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_ZLIB);
    TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    setMetadata();
    row_.resize(size_t{width} * samples_);
  }

  void write(const uint8_t* first, size_t stride, uint32_t count) override {
    for (uint32_t y = 0; y < count; ++y, ++next_) {
      const uint8_t* in = first + size_t{y} * stride;
      uint8_t* out = row_.data();
      if (gray_) {
        if (!packGray(in, width_, alpha_, out)) {
          throwNotGray(name_);
        }
      } else {
        for (uint32_t x = 0; x < width_; ++x, in += 4) {
          for (uint16_t s = 0; s < samples_; ++s) {
            *out++ = in[s];
          }
        }
      }
      if (TIFFWriteScanline(tiff_.get(), row_.data(), next_, 0) != 1) {
        fail();
      }
    }
  }

  void finish() override {
    if (TIFFFlush(tiff_.get()) != 1) {
      fail();
    }
    tiff_.reset();
    if (!metadata_.exif.empty()) {
      if (file_.size() % 2 != 0) {
        file_.push_back('\0');
      }
      uint32_t exifIfd = 0, gpsIfd = 0;
      file_ += exifDirectoriesAt(metadata_.exif, file_.size(), exifIfd, gpsIfd);
      if (exifIfd != 0) {
        patchEntry(file_, little_, TIFFTAG_EXIFIFD, exifIfd);
      }
      if (gpsIfd != 0) {
        patchEntry(file_, little_, TIFFTAG_GPSIFD, gpsIfd);
      }
    }
    sink_(file_.data(), file_.size());
  }

private:
  [[noreturn]] void fail() {
    throw ToolError("cannot encode the TIFF image" +
                    (memory_.error.empty() ? std::string() : ": " + memory_.error) + ".");
  }

  void setMetadata() {
    TIFF* t = tiff_.get();
    const Metadata& m = metadata_;
    if (!m.icc.empty()) {
      TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(m.icc.size()), m.icc.data());
    }
    if (!m.xmp.empty()) {
      TIFFSetField(t, TIFFTAG_XMLPACKET, static_cast<uint32_t>(m.xmp.size()), m.xmp.data());
    }
    // IPTC goes in its own tag, the other Photoshop resources in theirs.
    iptc_ = iptcRecords(m.photoshop, photoshopRest_);
    if (!iptc_.empty()) {
      TIFFSetField(t, TIFFTAG_RICHTIFFIPTC, static_cast<uint32_t>(iptc_.size()), iptc_.data());
    }
    if (!photoshopRest_.empty()) {
      TIFFSetField(t, TIFFTAG_PHOTOSHOP, static_cast<uint32_t>(photoshopRest_.size()),
                   photoshopRest_.data());
    }
    if (m.resolution.given()) {
      TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(m.resolution.x));
      TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(m.resolution.y));
      TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT,
                   m.resolution.unit == Resolution::PerInch         ? RESUNIT_INCH
                   : m.resolution.unit == Resolution::PerCentimetre ? RESUNIT_CENTIMETER
                                                                    : RESUNIT_NONE);
    }
    // fitMetadata leaves at most one comment: the image description.
    if (!m.comments.empty()) {
      TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, m.comments.front().c_str());
    }
    if (!m.exif.empty()) {
      for (const auto& [tag, text] : exifDescriptiveTags(m.exif)) {
        TIFFSetField(t, tag, text.c_str());
      }
      uint32_t exifIfd = 0, gpsIfd = 0;
      exifDirectoriesAt(m.exif, 8, exifIfd, gpsIfd);
      // Placeholders, pointed at the directories once they are appended.
      if (exifIfd != 0) {
        TIFFSetField(t, TIFFTAG_EXIFIFD, uint64_t{8});
      }
      if (gpsIfd != 0) {
        TIFFSetField(t, TIFFTAG_GPSIFD, uint64_t{8});
      }
    }
  }

  ByteSink sink_;
  uint32_t width_;
  bool gray_, alpha_;
  std::string name_;
  Metadata metadata_;
  std::string iptc_, photoshopRest_;
  bool little_ = true;
  std::string file_;
  Memory memory_;
  TiffHandle tiff_;
  uint16_t samples_ = 3;
  uint32_t next_ = 0;
  std::vector<uint8_t> row_;
};

bool isTiff(std::string_view first) {
  return first.substr(0, 4) == std::string_view("II*\0", 4) ||
         first.substr(0, 4) == std::string_view("MM\0*", 4) ||
         first.substr(0, 4) == std::string_view("II+\0", 4) ||
         first.substr(0, 4) == std::string_view("MM\0+", 4);
}

std::unique_ptr<ImageReader> openTiff(std::string_view bytes, const std::string& name,
                                      uint64_t maxPixels, uint32_t /*reduce*/) {
  return std::make_unique<TiffReader>(bytes, name, maxPixels);
}

std::unique_ptr<ImageWriter> createTiffWriter(uint32_t width, uint32_t height,
                                              const EncodeOptions& options, ByteSink sink) {
  return std::make_unique<TiffWriter>(width, height, options, std::move(sink));
}

constexpr std::string_view kTiffExtensions[] = {".tif", ".tiff"};

// Tags of their own for the ICC profile, XMP, IPTC and the other Photoshop
// resources, the resolution and the description (the comments); the EXIF
// in the file's own directories.
constexpr MetadataCarrier kTiffCarrier{
    .resolution = tiffResolution,
    .mostIcc = SIZE_MAX,
    .iccHolder = "a TIFF file",
    .mostExif = SIZE_MAX,
    .exifHolder = "a TIFF file",
    .fitColour = fitTiffColour,
    .fitBlocks = fitTiffBlocks,
    .placeExif = nullptr,
};

} // namespace

const ImageFormat kTiffFormat{
    .name = "TIFF",
    .extensions = kTiffExtensions,
    .reads = "TIFF",
    .readsHelp = "TIFF (8 or 16 bits, gray or colour, strips or tiles, the first page; 16-bit "
                 "samples go to the nearest 8 bits; CMYK and floating point are refused)",
    .detect = isTiff,
    .open = openTiff,
    .openFile = nullptr,
    .createWriter = createTiffWriter,
    .alpha = true,
    .gray = true,
    .depth = 8,
    .reducedReads = false,
    .qualityOptions = false,
    .quality = false,
    .lossless = false,
    .holdWholeUpTo = 0,
    .carrier = &kTiffCarrier,
    .writesHelp = " (lossless, Deflate)",
};

KELTO_FORMAT_ROWS(tiff, &kTiffFormat)

} // namespace kelto
