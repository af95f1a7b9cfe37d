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

RgbaImage decodeImage(std::string_view bytes, const std::string& name, uint64_t maxPixels) {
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
    return decodePng(bytes, name, maxPixels);
  case ImageFormat::Jpeg:
    return decodeJpeg(bytes, name, maxPixels);
  }
  throw ToolError(quote(name) + " is not an image this tool reads (PNG, JPEG, PAM or PPM).");
}

RgbaImage readImageFile(const std::string& path, uint64_t maxPixels) {
  Input in = Input::openFile(path);
  std::string bytes;
  uint8_t buffer[1 << 16];
  for (size_t got; (got = in.read(buffer, sizeof buffer)) > 0;) {
    bytes.append(reinterpret_cast<const char*>(buffer), got);
  }
  return decodeImage(bytes, path, maxPixels);
}

std::string encodeImage(const RgbaImage& image, ImageFormat format, const EncodeOptions& options) {
  switch (format) {
  case ImageFormat::Pam:
    return encodePam(image);
  case ImageFormat::Ppm:
    return encodePpm(image);
  case ImageFormat::Png:
    return encodePng(image, options.withAlpha);
  case ImageFormat::Jpeg:
    return encodeJpeg(image, options.quality);
  }
  throw ToolError("cannot encode an unknown image format.");
}

void writeImageFile(const std::string& path, const RgbaImage& image, ImageFormat format,
                    const EncodeOptions& options) {
  const std::string bytes = encodeImage(image, format, options);
  OutputFile file(path);
  file.write(bytes.data(), bytes.size());
  file.commit();
}

} // namespace kelto
