#include "tool/codec.hpp"

#include "tool/errors.hpp"
#include "tool/input.hpp"
#include "tool/output.hpp"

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

[[noreturn]] void notInThisBuild(const std::string& name, ImageFormat format, bool reading) {
  const char* library = format == ImageFormat::Png ? "libpng" : "libjpeg";
  throw ToolError(quote(name) + (reading ? " is a " : " asks for a ") + formatName(format) +
                  (reading ? " image" : " file") +
                  ", but this build reads PAM, PPM and PFM only (it was built without " + library +
                  "); use PAM or PPM files with it.");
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
  }
  return "";
}

bool formatAvailable(ImageFormat format) {
  switch (format) {
  case ImageFormat::Png:
#ifdef KELTO_HAVE_PNG
    return true;
#else
    return false;
#endif
  case ImageFormat::Jpeg:
#ifdef KELTO_HAVE_JPEG
    return true;
#else
    return false;
#endif
  default:
    return true;
  }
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
  if (extension == ".pam") {
    return ImageFormat::Pam;
  }
  if (extension == ".ppm") {
    return ImageFormat::Ppm;
  }
  return std::nullopt;
}

RgbaImage turnUpright(RgbaImage source, int orientation) {
  if (orientation <= 1 || orientation > 8) {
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

RgbaImage decodeImage(std::string_view bytes, const std::string& name, uint64_t maxPixels,
                      Metadata* metadata) {
  std::optional<ImageFormat> format;
  if (startsWith(bytes, "\x89PNG\r\n\x1a\n")) {
    format = ImageFormat::Png;
  } else if (startsWith(bytes, "\xff\xd8\xff")) {
    format = ImageFormat::Jpeg;
  } else if (startsWith(bytes, "P7")) {
    format = ImageFormat::Pam;
  } else if (startsWith(bytes, "P6")) {
    format = ImageFormat::Ppm;
  }
  if (!format) {
    if (bytes.empty()) {
      throw ToolError(quote(name) + " is empty; it is not an image.");
    }
    throw ToolError(quote(name) + " is not an image this tool reads (PNG, JPEG, PAM or PPM).");
  }
  if (!formatAvailable(*format)) {
    notInThisBuild(name, *format, true);
  }
  switch (*format) {
  case ImageFormat::Pam: {
    Input in(bytes, name);
    return readPam(in, maxPixels);
  }
  case ImageFormat::Ppm: {
    Input in(bytes, name);
    return readPpm(in, maxPixels);
  }
  case ImageFormat::Png:
  case ImageFormat::Jpeg: {
    // The pixels stand as EXIF's orientation says, and then it says 1.
    Metadata found;
    RgbaImage image;
#if defined(KELTO_HAVE_PNG) && defined(KELTO_HAVE_JPEG)
    image = *format == ImageFormat::Png ? decodePng(bytes, name, maxPixels, &found)
                                        : decodeJpeg(bytes, name, maxPixels, &found);
#elif defined(KELTO_HAVE_PNG)
    image = decodePng(bytes, name, maxPixels, &found);
#elif defined(KELTO_HAVE_JPEG)
    image = decodeJpeg(bytes, name, maxPixels, &found);
#endif
    const int orientation = exifOrientation(found.exif);
    image = turnUpright(std::move(image), orientation);
    if (metadata != nullptr) {
      markUpright(found, orientation);
      *metadata = std::move(found);
    }
    return image;
  }
  }
  notInThisBuild(name, *format, true);
}

std::string displayName(const std::string& path) { return path == "-" ? "standard input" : path; }

std::string readWholeFile(const std::string& path) {
  Input in = path == "-" ? Input::standardInput() : Input::openFile(path);
  std::string bytes;
  uint8_t buffer[1 << 16];
  for (size_t got; (got = in.read(buffer, sizeof buffer)) > 0;) {
    bytes.append(reinterpret_cast<const char*>(buffer), got);
  }
  return bytes;
}

RgbaImage readImageFile(const std::string& path, uint64_t maxPixels, Metadata* metadata) {
  return decodeImage(readWholeFile(path), displayName(path), maxPixels, metadata);
}

std::string encodeImage(const RgbaImage& image, ImageFormat format, const EncodeOptions& options) {
  switch (format) {
  case ImageFormat::Pam:
    return encodePam(image);
  case ImageFormat::Ppm:
    return encodePpm(image);
  case ImageFormat::Png:
#ifdef KELTO_HAVE_PNG
    return encodePng(image, options);
#else
    break;
#endif
  case ImageFormat::Jpeg:
#ifdef KELTO_HAVE_JPEG
    return encodeJpeg(image, options);
#else
    break;
#endif
  }
  (void)options;
  notInThisBuild("the output", format, false);
}

void writeImageFile(const std::string& path, const RgbaImage& image, ImageFormat format,
                    const EncodeOptions& options) {
  if (!formatAvailable(format)) {
    notInThisBuild(path, format, false);
  }
  const std::string bytes = encodeImage(image, format, options);
  OutputFile file(path);
  file.write(bytes.data(), bytes.size());
  file.commit();
}

} // namespace kelto
