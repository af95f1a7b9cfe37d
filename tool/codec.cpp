/*
 * Turns encoded image bytes or files into RGBA pixels and RGBA pixels back into files, leaving the
 * work on each format to the row of the format table that the first bytes or the caller select.
 * Reading goes from detection through a format's reader to readAll, which collects the rows,
 * finishes the reader and turns the picture upright. Writing goes through createWriter, whose
 * writer hands its bytes to a sink that fills a string or an output file. On both sides the order
 * is fixed: rows first, then finish, and only then the metadata is taken or the file committed.
 */
#include "tool/codec.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <utility>

#include "tool/errors.hpp"
#include "tool/formats/format.hpp"
#include "tool/input.hpp"
#include "tool/output.hpp"
#include "tool/thumbnail.hpp"

namespace kelto {
namespace {

// The most first bytes of a file a row's detect is given.
constexpr size_t kMagicBytes = 16;

// substr stops at the end of the bytes, so input shorter than the prefix compares unequal and is
// not read past its end.
bool startsWith(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

// The name, with its article, of an image format this tool does not read,
// told by its first bytes; null for what is none of them.
const char* refusedFormat(std::string_view bytes) {
  if (startsWith(bytes, "GIF87a") || startsWith(bytes, "GIF89a")) {
    return "a GIF";
  }
  if (startsWith(bytes, "BM")) {
    return "a BMP";
  }
  // The length is given because the signature begins with zero bytes: taken as a plain C string it
  // would be empty, and an empty prefix matches everything.
  if (startsWith(bytes, std::string_view("\0\0\0\x0cjP  \r\n\x87\n", 12)) ||
      startsWith(bytes, "\xff\x4f\xff\x51")) {
    return "a JPEG 2000";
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

// The format of a file from its first bytes (at most kMagicBytes are
// looked at); refused, naming the file, when it is none this tool reads.
const ImageFormat& formatOf(std::string_view bytes, const std::string& name) {
  // The table is asked first, so the checks below only choose the wording of a refusal and cannot
  // turn away a file that some row reads.
  if (const ImageFormat* format = detectFormat(bytes.substr(0, kMagicBytes))) {
    return *format;
  }
  if (bytes.empty()) {
    throw ToolError(quote(name) + " is empty; it is not an image.");
  }
  if (const char* found = refusedFormat(bytes.substr(0, kMagicBytes)); found != nullptr) {
    throw ToolError(quote(name) + " is " + found +
                    " image, which this tool does not read; convert it to PNG or TIFF first.");
  }
  throw ToolError(quote(name) + " is not an image this tool reads (" +
                  listFormats(Listing::Reads, ", or ") + ").");
}

} // namespace

std::unique_ptr<ImageReader> openImage(std::string_view bytes, const std::string& name,
                                       uint64_t maxPixels, uint32_t reduce) {
  // Throws before any reader exists when no row matches, so the format's own open is called only
  // for bytes its row has recognised.
  const ImageFormat& format = formatOf(bytes, name);
  std::unique_ptr<ImageReader> reader = format.open(bytes, name, maxPixels, reduce);
  reader->setFormat(format);
  return reader;
}

// Null means that the caller should read the file whole instead. A regular file with unrecognised
// first bytes is not such a case: formatOf throws for it.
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
  char first[kMagicBytes] = {};
  // A file shorter than the buffer gives fewer bytes; only those that were read are looked at, not
  // the zeros after them.
  const size_t got = in.read(reinterpret_cast<uint8_t*>(first), sizeof first);
  const ImageFormat& format = formatOf(std::string_view(first, got), path);
  if (format.openFile == nullptr) {
    return nullptr;
  }
  // Detection has consumed the first bytes, and the format's reader needs them again for its
  // header.
  in.rewind();
  std::unique_ptr<ImageReader> reader = format.openFile(std::move(in), maxPixels);
  if (reader != nullptr) {
    reader->setFormat(format);
  }
  return reader;
}

bool readsAtReducedSize(std::string_view bytes) {
  // Unlike formatOf, this answers false for bytes of no known format and leaves the refusal to
  // openImage.
  const ImageFormat* format = detectFormat(bytes.substr(0, kMagicBytes));
  return format != nullptr && format->reducedReads;
}

// Walks the upright picture and fetches the stored pixel for each place, so the two buffers must
// not overlap. Orientation 6 with 3 x 2 stored pixels gives w = 2, h = 3: place (0, 0) takes
// stored (0, 1), the bottom left pixel, and place (1, 0) takes stored (0, 0), which is a quarter
// turn clockwise.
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
      // From here on the axes are exchanged: sx follows y and sy follows x. As w is then the
      // stored height and h the stored width, both stay within the stored picture.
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
    // Rows stored out of order cannot be delivered in bands, so this one call must ask for all of
    // them.
    reader.read(image.rgba.data(), rowBytes, info.height);
  } else {
    // Grown a band at a time: a short file that declares a huge image ends
    // (as truncated) having touched only the rows it had data for.
    image.rgba.reserve(bufferBytes(info.width, info.height, 4));
    // A height of 40 is read as bands of 16, 16 and 8 rows. The reserve above covers the whole
    // image, so growing the vector does not move the rows already decoded.
    for (uint32_t y = 0; y < info.height;) {
      const uint32_t band = std::min<uint32_t>(16, info.height - y);
      image.rgba.resize(image.rgba.size() + rowBytes * band);
      reader.read(image.rgba.data() + size_t{y} * rowBytes, rowBytes, band);
      y += band;
    }
  }
  // Must come before the metadata is copied, since a file may keep some of it after its pixels.
  reader.finish();
  if (metadata != nullptr) {
    *metadata = reader.metadata();
    markUpright(*metadata, info.orientation);
  }
  // Orientation 1 and values outside 1 to 8 return the rows as stored, without a second buffer.
  // For a turn, both buffers are held at once, each of the full image's size.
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
  // The temporary reader lives until the end of this statement, so it outlasts readAll, and the
  // image returned does not depend on it.
  return readAll(*openImage(bytes, name, maxPixels), metadata);
}

std::string displayName(const std::string& path) { return path == "-" ? "standard input" : path; }

std::string readFileBytes(const std::string& path) {
  Input in = path == "-" ? Input::standardInput() : Input::openFile(path);
  std::string bytes;
  std::error_code error;
  // Serves only to reserve space. Where no size can be had, the error code keeps this from
  // throwing and the string grows as the bytes arrive.
  const uintmax_t size = std::filesystem::file_size(path, error);
  if (!error && size <= bytes.max_size()) {
    bytes.reserve(static_cast<size_t>(size)); // a file that grows still reads whole
  }
  uint8_t buffer[1 << 16];
  for (size_t got; (got = in.read(buffer, sizeof buffer)) > 0;) {
    // The format is checked from the first bytes, so that a large file that
    // is no image (or /dev/zero) is refused without being read.
    if (bytes.empty()) {
      // Called for its exception alone; the result is dropped. An empty file never gets here and
      // comes back as an empty string, which openImage then refuses.
      formatOf(std::string_view(reinterpret_cast<const char*>(buffer), got), displayName(path));
    }
    bytes.append(reinterpret_cast<const char*>(buffer), got);
  }
  return bytes;
}

RgbaImage readImageFile(const std::string& path, uint64_t maxPixels, Metadata* metadata) {
  return decodeImage(readFileBytes(path), displayName(path), maxPixels, metadata);
}

// Two pixels 7 7 7 255 and 9 9 9 0 become 7 255 9 0 with alpha, and 7 9 without, so `out` needs
// width * 2 or width bytes.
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

// Without withAlpha the pointer starts out null, which makes every look return at once without
// reading a pixel.
DroppedAlpha::DroppedAlpha(const ImageFormat& format, const EncodeOptions& options)
    : format_(&format), warnings_(options.withAlpha ? options.warnings : nullptr),
      name_(options.name) {}

void DroppedAlpha::look(const uint8_t* first, size_t stride, uint32_t width, uint32_t count) {
  for (uint32_t y = 0; y < count && warnings_ != nullptr; ++y) {
    const uint8_t* row = first + size_t{y} * stride;
    for (uint32_t x = 0; x < width; ++x) {
      if (row[4 * x + 3] != 255) {
        warnings_->push_back(
            (name_.empty() ? "" : quote(name_) + ": ") + "its transparency is not written: " +
            formatName(*format_) + " has no alpha channel; write " +
            listFormats(Listing::Names, " or ", [](const ImageFormat& f) { return f.alpha; }) +
            " to keep it, or give --opaque to drop it without this warning.");
        // Ends the outer loop as well and silences later calls, so an image written in many bands
        // warns once.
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

std::unique_ptr<ImageWriter> createWriter(const ImageFormat& format, uint32_t width,
                                          uint32_t height, const EncodeOptions& options,
                                          ByteSink sink) {
  // The sink is moved into whichever writer is made, so just one of the two branches may run.
  if (remakesThumbnail(format, options)) {
    return createThumbnailWriter(format, width, height, options, std::move(sink));
  }
  return format.createWriter(width, height, options, std::move(sink));
}

std::string encodeImage(const RgbaImage& image, const ImageFormat& format,
                        const EncodeOptions& options) {
  std::string bytes;
  // The sink refers to `bytes`, which is declared before the writer and so outlives it.
  const std::unique_ptr<ImageWriter> writer =
      createWriter(format, image.width, image.height, options, [&](const void* data, size_t size) {
        bytes.append(static_cast<const char*>(data), size);
      });
  writer->write(image.rgba.data(), size_t{image.width} * 4, image.height);
  writer->finish();
  return bytes;
}

void writeImageFile(const std::string& path, const RgbaImage& image, const ImageFormat& format,
                    const EncodeOptions& options) {
  OutputFile file(path);
  const std::unique_ptr<ImageWriter> writer =
      createWriter(format, image.width, image.height, options,
                   [&](const void* data, size_t size) { file.write(data, size); });
  writer->write(image.rgba.data(), size_t{image.width} * 4, image.height);
  // An encoder may still hand over bytes here, so the commit has to follow. If write or finish
  // throws, the commit is not reached.
  writer->finish();
  file.commit();
}

} // namespace kelto
