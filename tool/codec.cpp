#include "tool/codec.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <utility>

#include "tool/errors.hpp"
#include "tool/input.hpp"
#include "tool/output.hpp"
#include "tool/thumbnail.hpp"

namespace kelto {
namespace {

bool startsWith(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return result;
}

} // namespace

const char* formatName(ImageFormat format) {
  switch (format) {
  case ImageFormat::Pam:
    return "PAM";
  case ImageFormat::Ppm:
    return "PPM";
  case ImageFormat::Png:
    return "PNG";
  case ImageFormat::Jpeg:
    return "JPEG";
  case ImageFormat::Tiff:
    return "TIFF";
  case ImageFormat::WebP:
    return "WebP";
  }
  return "?";
}

const char* formatExtension(ImageFormat format) {
  switch (format) {
  case ImageFormat::Pam:
    return ".pam";
  case ImageFormat::Ppm:
    return ".ppm";
  case ImageFormat::Png:
    return ".png";
  case ImageFormat::Jpeg:
    return ".jpg";
  case ImageFormat::Tiff:
    return ".tif";
  case ImageFormat::WebP:
    return ".webp";
  }
  return "";
}

std::optional<ImageFormat> formatForPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return std::nullopt;
  }
  const std::string extension = lower(name.substr(dot));
  if (extension == ".png") {
    return ImageFormat::Png;
  }
  if (extension == ".jpg" || extension == ".jpeg") {
    return ImageFormat::Jpeg;
  }
  if (extension == ".tif" || extension == ".tiff") {
    return ImageFormat::Tiff;
  }
  if (extension == ".webp") {
    return ImageFormat::WebP;
  }
  if (extension == ".pam") {
    return ImageFormat::Pam;
  }
  if (extension == ".ppm") {
    return ImageFormat::Ppm;
  }
  return std::nullopt;
}

namespace {

// PAM and PPM are read whole (they are the simple formats, for tests and
// pipes) and handed out row by row.
class DecodedReader final : public ImageReader {
public:
  explicit DecodedReader(RgbaImage image) : image_(std::move(image)) {
    info_.width = info_.fullWidth = image_.width;
    info_.height = info_.fullHeight = image_.height;
    info_.hasAlpha = image_.hasAlpha;
    info_.gray = image_.gray;
  }
  void read(uint8_t* first, size_t stride, uint32_t count) override {
    const size_t rowBytes = size_t{image_.width} * 4;
    for (uint32_t y = 0; y < count; ++y, ++next_) {
      std::memcpy(first + size_t{y} * stride, image_.rgba.data() + next_ * rowBytes, rowBytes);
    }
  }
  void finish() override {}

private:
  RgbaImage image_;
  size_t next_ = 0;
};

// A PAM or binary PPM, PGM or PBM read row by row as asked, from a file.
class NetpbmReader final : public ImageReader {
public:
  NetpbmReader(Input in, uint64_t maxPixels, bool pam) : in_(std::move(in)) {
    layout_ = pam ? readPamHeader(in_, maxPixels) : readPpmHeader(in_, maxPixels);
    info_.format = pam ? ImageFormat::Pam : ImageFormat::Ppm;
    info_.width = info_.fullWidth = layout_.width;
    info_.height = info_.fullHeight = layout_.height;
    info_.hasAlpha = layout_.channels == 4;
    info_.gray = layout_.channels == 1;
  }
  void read(uint8_t* first, size_t stride, uint32_t count) override {
    for (uint32_t y = 0; y < count; ++y, ++next_) {
      readNetpbmRow(in_, layout_, next_, first + size_t{y} * stride, scratch_);
    }
  }
  void finish() override { checkNetpbmEnd(in_, layout_); }
  uint32_t checksum() const override { return in_.checksum(); }

private:
  Input in_;
  NetpbmLayout layout_;
  std::vector<uint8_t> scratch_;
  uint32_t next_ = 0;
};

} // namespace

namespace {

bool isPlainNetpbm(std::string_view bytes) {
  return startsWith(bytes, "P1") || startsWith(bytes, "P2") || startsWith(bytes, "P3");
}

// The name, with its article, of an image format this tool does not read,
// told by its first bytes (at most 16); null for what is none of them.
const char* refusedFormat(std::string_view bytes) {
  const auto brand = [&](std::string_view b) {
    return bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp" && bytes.substr(8, 4) == b;
  };
  if (startsWith(bytes, "GIF87a") || startsWith(bytes, "GIF89a")) {
    return "a GIF";
  }
  if (startsWith(bytes, "BM")) {
    return "a BMP";
  }
  if (startsWith(bytes, std::string_view("\0\0\0\x0cjP  \r\n\x87\n", 12)) ||
      startsWith(bytes, "\xff\x4f\xff\x51")) {
    return "a JPEG 2000";
  }
  if (brand("heic") || brand("heix") || brand("mif1") || brand("msf1") || brand("hevc")) {
    return "a HEIF";
  }
  if (brand("avif") || brand("avis")) {
    return "an AVIF";
  }
  if (startsWith(bytes, "\xff\x0a") ||
      startsWith(bytes, std::string_view("\0\0\0\x0cJXL \r\n\x87\n", 12))) {
    return "a JPEG XL";
  }
  if (startsWith(bytes, "8BPS")) {
    return "a Photoshop (PSD)";
  }
  if (startsWith(bytes, std::string_view("\0\0\1\0", 4))) {
    return "an icon (ICO)";
  }
  return nullptr;
}

// The format of a file from its first bytes (at most 16 are looked at);
// refused, naming the file, when it is none this tool reads.
ImageFormat formatOf(std::string_view bytes, const std::string& name) {
  if (startsWith(bytes, "\x89PNG\r\n\x1a\n")) {
    return ImageFormat::Png;
  }
  if (readsReduced(bytes)) {
    return ImageFormat::Jpeg;
  }
  if (isTiff(bytes)) {
    return ImageFormat::Tiff;
  }
  if (isWebp(bytes)) {
    return ImageFormat::WebP;
  }
  if (startsWith(bytes, "P7")) {
    return ImageFormat::Pam;
  }
  if (startsWith(bytes, "P6") || startsWith(bytes, "P5") || startsWith(bytes, "P4") ||
      isPlainNetpbm(bytes)) {
    return ImageFormat::Ppm;
  }
  if (bytes.empty()) {
    throw ToolError(quote(name) + " is empty; it is not an image.");
  }
  if (const char* found = refusedFormat(bytes); found != nullptr) {
    throw ToolError(quote(name) + " is " + found +
                    " image, which this tool does not read; convert it to PNG or TIFF first.");
  }
  throw ToolError(quote(name) + " is not an image this tool reads (PNG, JPEG, TIFF, WebP, PAM, " +
                  "or a PPM, PGM or PBM, binary or plain).");
}

} // namespace

std::unique_ptr<ImageReader> openImage(std::string_view bytes, const std::string& name,
                                       uint64_t maxPixels, uint32_t reduce) {
  switch (formatOf(bytes, name)) {
  case ImageFormat::Pam: {
    Input in(bytes, name);
    return std::make_unique<DecodedReader>(readPam(in, maxPixels));
  }
  case ImageFormat::Ppm: {
    Input in(bytes, name);
    return std::make_unique<DecodedReader>(isPlainNetpbm(bytes) ? readPlainNetpbm(in, maxPixels)
                                                                : readPpm(in, maxPixels));
  }
  case ImageFormat::Png:
    return openPng(bytes, name, maxPixels);
  case ImageFormat::Jpeg:
    return openJpeg(bytes, name, maxPixels, reduce);
  case ImageFormat::Tiff:
    return openTiff(bytes, name, maxPixels);
  case ImageFormat::WebP:
    return openWebp(bytes, name, maxPixels);
  }
  throw ToolError(quote(name) + " is not an image this tool reads.");
}

std::unique_ptr<ImageReader> openImageFile(const std::string& path, uint64_t maxPixels) {
  // Not even opened unless it is a regular file: a named pipe opened and
  // closed unread would lose its writer.
  struct stat status {};
  if (path == "-" || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return nullptr;
  }
  Input in = Input::openFile(path);
  if (!in.size()) {
    return nullptr;
  }
  char first[16] = {};
  const size_t got = in.read(reinterpret_cast<uint8_t*>(first), sizeof first);
  const std::string_view start(first, got);
  const ImageFormat format = formatOf(start, path);
  if (format == ImageFormat::Jpeg || format == ImageFormat::Tiff || format == ImageFormat::WebP ||
      isPlainNetpbm(start)) {
    return nullptr;
  }
  in.rewind();
  if (format == ImageFormat::Png) {
    return openPng(std::move(in), maxPixels);
  }
  return std::make_unique<NetpbmReader>(std::move(in), maxPixels, format == ImageFormat::Pam);
}

bool readsReduced(std::string_view bytes) { return startsWith(bytes, "\xff\xd8\xff"); }

void orient(const uint8_t* from, size_t fromStride, uint32_t width, uint32_t height,
            int orientation, uint8_t* to, size_t toStride) {
  const bool swaps = orientation >= 5 && orientation <= 8;
  const uint32_t w = swaps ? height : width, h = swaps ? width : height;
  for (uint32_t y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(to + size_t{y} * toStride);
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t sx = x, sy = y; // the stored pixel shown at (x, y)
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
      case 8:
        sx = h - 1 - y, sy = x;
        break;
      default:
        break;
      }
      std::memcpy(&row[x], from + size_t{sy} * fromStride + size_t{sx} * 4, 4);
    }
  }
}

RgbaImage readAll(ImageReader& reader, Metadata* metadata) {
  const ImageInfo& info = reader.info();
  RgbaImage image;
  image.width = info.width;
  image.height = info.height;
  image.hasAlpha = info.hasAlpha;
  image.gray = info.gray;
  const size_t rowBytes = size_t{info.width} * 4;
  if (!reader.streams()) {
    image.rgba.resize(bufferBytes(info.width, info.height, 4));
    reader.read(image.rgba.data(), rowBytes, info.height);
  } else {
    // Grown a band at a time: a short file that declares a huge image ends
    // (as truncated) having touched only the rows it had data for.
    image.rgba.reserve(bufferBytes(info.width, info.height, 4));
    for (uint32_t y = 0; y < info.height;) {
      const uint32_t band = std::min<uint32_t>(16, info.height - y);
      image.rgba.resize(image.rgba.size() + rowBytes * band);
      reader.read(image.rgba.data() + size_t{y} * rowBytes, rowBytes, band);
      y += band;
    }
  }
  reader.finish();
  if (metadata != nullptr) {
    *metadata = reader.metadata();
    markUpright(*metadata, info.orientation);
  }
  if (info.orientation > 1 && info.orientation <= 8) {
    RgbaImage upright;
    const bool swaps = info.orientation >= 5;
    upright.width = swaps ? image.height : image.width;
    upright.height = swaps ? image.width : image.height;
    upright.hasAlpha = image.hasAlpha;
    upright.gray = image.gray;
    upright.rgba.resize(image.rgba.size());
    orient(image.rgba.data(), rowBytes, image.width, image.height, info.orientation,
           upright.rgba.data(), size_t{upright.width} * 4);
    return upright;
  }
  return image;
}

RgbaImage decodeImage(std::string_view bytes, const std::string& name, uint64_t maxPixels,
                      Metadata* metadata) {
  return readAll(*openImage(bytes, name, maxPixels), metadata);
}

std::string displayName(const std::string& path) { return path == "-" ? "standard input" : path; }

std::string readFileBytes(const std::string& path) {
  Input in = path == "-" ? Input::standardInput() : Input::openFile(path);
  std::string bytes;
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(path, error);
  if (!error && size <= bytes.max_size()) {
    bytes.reserve(static_cast<size_t>(size)); // a file that grows still reads whole
  }
  uint8_t buffer[1 << 16];
  for (size_t got; (got = in.read(buffer, sizeof buffer)) > 0;) {
    // The format is checked from the first bytes, so that a large file that
    // is no image (or /dev/zero) is refused without being read.
    if (bytes.empty()) {
      formatOf(std::string_view(reinterpret_cast<const char*>(buffer), got), displayName(path));
    }
    bytes.append(reinterpret_cast<const char*>(buffer), got);
  }
  return bytes;
}

RgbaImage readImageFile(const std::string& path, uint64_t maxPixels, Metadata* metadata) {
  return decodeImage(readFileBytes(path), displayName(path), maxPixels, metadata);
}

bool packGray(const uint8_t* rgba, uint32_t width, bool alpha, uint8_t* out) {
  const size_t step = alpha ? 2 : 1;
  for (uint32_t x = 0; x < width; ++x, rgba += 4, out += step) {
    if (rgba[0] != rgba[1] || rgba[0] != rgba[2]) {
      return false;
    }
    out[0] = rgba[0];
    if (alpha) {
      out[1] = rgba[3];
    }
  }
  return true;
}

DroppedAlpha::DroppedAlpha(ImageFormat format, const EncodeOptions& options)
    : format_(format), warnings_(options.withAlpha ? options.warnings : nullptr),
      name_(options.name) {}

void DroppedAlpha::look(const uint8_t* first, size_t stride, uint32_t width, uint32_t count) {
  for (uint32_t y = 0; y < count && warnings_ != nullptr; ++y) {
    const uint8_t* row = first + size_t{y} * stride;
    for (uint32_t x = 0; x < width; ++x) {
      if (row[4 * x + 3] != 255) {
        warnings_->push_back((name_.empty() ? "" : quote(name_) + ": ") +
                             "its transparency is not written: " + formatName(format_) +
                             " has no alpha channel; write PNG or PAM to keep it, or give "
                             "--opaque to drop it without this warning.");
        warnings_ = nullptr;
        break;
      }
    }
  }
}

void throwNotGray(const std::string& name) {
  throw ToolError("cannot write " + (name.empty() ? std::string("the image") : quote(name)) +
                  " as a gray image: a pixel of the result is not gray; nothing was written. " +
                  "This is a fault in kelto; please report it.");
}

bool allGray(const uint8_t* first, size_t stride, uint32_t width, uint32_t height) {
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* p = first + size_t{y} * stride;
    for (const uint8_t* end = p + size_t{width} * 4; p != end; p += 4) {
      if (p[0] != p[1] || p[0] != p[2]) {
        return false;
      }
    }
  }
  return true;
}

std::unique_ptr<ImageWriter> createWriter(ImageFormat format, uint32_t width, uint32_t height,
                                          const EncodeOptions& options, ByteSink sink) {
  switch (format) {
  case ImageFormat::Pam:
  case ImageFormat::Ppm:
    return createNetpbmWriter(width, height, format == ImageFormat::Pam, options, std::move(sink));
  case ImageFormat::Tiff:
    return createTiffWriter(width, height, options, std::move(sink));
  case ImageFormat::WebP:
    return createWebpWriter(width, height, options, std::move(sink));
  case ImageFormat::Png:
  case ImageFormat::Jpeg:
    if (remakesThumbnail(format, options)) {
      return createThumbnailWriter(format, width, height, options, std::move(sink));
    }
    return format == ImageFormat::Png ? createPngWriter(width, height, options, std::move(sink))
                                      : createJpegWriter(width, height, options, std::move(sink));
  }
  throw ToolError("cannot encode an unknown image format.");
}

std::string encodeImage(const RgbaImage& image, ImageFormat format, const EncodeOptions& options) {
  std::string bytes;
  const std::unique_ptr<ImageWriter> writer =
      createWriter(format, image.width, image.height, options, [&](const void* data, size_t size) {
        bytes.append(static_cast<const char*>(data), size);
      });
  writer->write(image.rgba.data(), size_t{image.width} * 4, image.height);
  writer->finish();
  return bytes;
}

void writeImageFile(const std::string& path, const RgbaImage& image, ImageFormat format,
                    const EncodeOptions& options) {
  OutputFile file(path);
  const std::unique_ptr<ImageWriter> writer =
      createWriter(format, image.width, image.height, options,
                   [&](const void* data, size_t size) { file.write(data, size); });
  writer->write(image.rgba.data(), size_t{image.width} * 4, image.height);
  writer->finish();
  file.commit();
}

} // namespace kelto
