// Image files in every format the tool reads and writes: PNG (libpng), JPEG
// (libjpeg-turbo), PAM and PPM. Readers take the file's bytes, so that they
// can be driven from memory; the format is told by the bytes, not the name.
#ifndef KELTO_TOOL_CODEC_HPP
#define KELTO_TOOL_CODEC_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "tool/metadata.hpp"
#include "tool/pam.hpp"

namespace kelto {

enum class ImageFormat { Pam, Ppm, Png, Jpeg };

// "PNG", "JPEG", "PAM", "PPM".
const char* formatName(ImageFormat format);
// Whether this build reads and writes the format (PNG and JPEG need their
// libraries when the tool is built).
bool formatAvailable(ImageFormat format);
// The format an output path asks for by its extension (.png, .jpg, .jpeg,
// .pam, .ppm, any case), or nothing.
std::optional<ImageFormat> formatForPath(std::string_view path);
// The extension written for a format (".png", ".jpg", ".pam", ".ppm").
const char* formatExtension(ImageFormat format);

// Decodes one image of any format this build reads, to RGBA with alpha 255
// where the file has none (RgbaImage::hasAlpha tells which). PNG: gray,
// gray+alpha, RGB, RGBA and palette, any bit depth; 16-bit samples are
// reduced to the nearest 8-bit value. JPEG: baseline and progressive, gray
// or colour. PNG and JPEG images are turned upright by their EXIF
// orientation. The size is checked with checkImageSize before any pixel
// memory is allocated. Throws ToolError, one sentence naming `name`, for a
// truncated, corrupt or unsupported file. `metadata`, if given, receives
// what the file carries, with its orientation made 1 when the pixels were
// turned.
RgbaImage decodeImage(std::string_view bytes, const std::string& name,
                      uint64_t maxPixels = kMaxPixels, Metadata* metadata = nullptr);
// Reads the file ("-": standard input) and decodes it. Throws ToolError.
RgbaImage readImageFile(const std::string& path, uint64_t maxPixels = kMaxPixels,
                        Metadata* metadata = nullptr);
// The bytes of the file ("-": standard input). Throws ToolError.
std::string readWholeFile(const std::string& path);
// How a file is named in messages: "standard input" for "-".
std::string displayName(const std::string& path);

// The image turned as EXIF orientation 1 to 8 asks (2 to 8: mirrored,
// rotated or both), so that it stands upright.
RgbaImage turnUpright(RgbaImage image, int orientation);

struct EncodeOptions {
  int quality = 92;      // JPEG quality, 1 to 100
  bool withAlpha = true; // PNG: keep the alpha channel (false: write RGB)
  // Written into PNG and JPEG files; made fit for the format by
  // fitMetadata first.
  const Metadata* metadata = nullptr;
  // Receives what the PNG library refused to write (a profile it rejects).
  std::vector<std::string>* warnings = nullptr;
};

// Encodes in a format this build writes. PAM is always RGB_ALPHA, PPM and
// JPEG drop alpha. Throws ToolError if the format is not in this build.
std::string encodeImage(const RgbaImage& image, ImageFormat format,
                        const EncodeOptions& options = {});
// Writes encodeImage(...) through a temporary file and a rename.
void writeImageFile(const std::string& path, const RgbaImage& image, ImageFormat format,
                    const EncodeOptions& options = {});

// The libraries behind PNG and JPEG (in png_codec.cpp and jpeg_codec.cpp,
// built when the libraries are found).
// The decoders leave the pixels as stored (decodeImage turns them upright)
// and fill `metadata` if it is not null.
RgbaImage decodePng(std::string_view bytes, const std::string& name, uint64_t maxPixels,
                    Metadata* metadata = nullptr);
std::string encodePng(const RgbaImage& image, const EncodeOptions& options);
RgbaImage decodeJpeg(std::string_view bytes, const std::string& name, uint64_t maxPixels,
                     Metadata* metadata = nullptr);
std::string encodeJpeg(const RgbaImage& image, const EncodeOptions& options);

} // namespace kelto

#endif
