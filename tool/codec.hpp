// Image files in every format the tool reads and writes: PNG (libpng), JPEG
// (libjpeg-turbo), PAM and PPM. Readers take the file's bytes, so that they
// can be driven from memory; the format is told by the bytes, not the name.
#ifndef KELTO_TOOL_CODEC_HPP
#define KELTO_TOOL_CODEC_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tool/pam.hpp"

namespace kelto {

enum class ImageFormat { Pam, Ppm, Png, Jpeg };

// "PNG", "JPEG", "PAM", "PPM".
const char* formatName(ImageFormat format);
// The format an output path asks for by its extension (.png, .jpg, .jpeg,
// .pam, .ppm, any case), or nothing.
std::optional<ImageFormat> formatForPath(std::string_view path);
// The extension written for a format (".png", ".jpg", ".pam", ".ppm").
const char* formatExtension(ImageFormat format);

// Decodes one image of any format the tool reads, to RGBA with alpha 255
// where the file has none (RgbaImage::hasAlpha tells which). PNG: gray,
// gray+alpha, RGB, RGBA and palette, any bit depth; 16-bit samples are
// reduced to the nearest 8-bit value. JPEG: baseline and progressive, gray
// or colour, turned upright by its EXIF orientation. The size is checked
// with checkImageSize before any pixel memory is allocated. Throws ToolError,
// one sentence naming `name`, for a truncated, corrupt or unsupported file.
RgbaImage decodeImage(std::string_view bytes, const std::string& name,
                      uint64_t maxPixels = kMaxPixels);
// Reads the file and decodes it. Throws ToolError.
RgbaImage readImageFile(const std::string& path, uint64_t maxPixels = kMaxPixels);

struct EncodeOptions {
  int quality = 92;      // JPEG quality, 1 to 100
  bool withAlpha = true; // PNG: keep the alpha channel (false: write RGB)
};

// Encodes in one of the formats. PAM is always RGB_ALPHA, PPM and JPEG drop
// alpha.
std::string encodeImage(const RgbaImage& image, ImageFormat format,
                        const EncodeOptions& options = {});
// Writes encodeImage(...) through a temporary file and a rename.
void writeImageFile(const std::string& path, const RgbaImage& image, ImageFormat format,
                    const EncodeOptions& options = {});

// The libraries behind PNG and JPEG (in png_codec.cpp and jpeg_codec.cpp).
RgbaImage decodePng(std::string_view bytes, const std::string& name, uint64_t maxPixels);
std::string encodePng(const RgbaImage& image, bool withAlpha);
RgbaImage decodeJpeg(std::string_view bytes, const std::string& name, uint64_t maxPixels);
std::string encodeJpeg(const RgbaImage& image, int quality);

} // namespace kelto

#endif
