// The PNG reader on arbitrary bytes, as the tool decodes an input photograph
// (as with --max-pixels 4194304: the decoders take the memory of the whole
// declared image before the first row, so the tool's default limit would
// spend each run on allocating). A file is either refused with
// ToolError or decoded; an image decoded is whole and within the limit,
// and encoded again as PNG and decoded it is the same image with the same
// metadata (what the writer took of it: a profile libpng refuses is left
// out with a warning; an EXIF thumbnail made anew); a gray file's pixels
// are gray, and it is written gray again. Before decoding,
// the harness writes each chunk's CRC afresh, so that mutated chunks reach
// the decoder's parsers instead of all failing the CRC check.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "fuzz/exif_checks.h"
#include "fuzz/fuzz_checks.h"
#include "tool/codec.hpp"
#include "tool/errors.hpp"
#include "tool/formats/format.hpp"

using fuzz::require;

namespace {

constexpr uint64_t kFuzzMaxPixels = uint64_t{1} << 22;

// The chunks after the 8-byte signature: length, type, data, CRC.
void fixCrcs(std::string& png) {
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(png[i])); };
    const uint32_t length = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    if (length > png.size() - at - 12) {
      return;
    }
    const auto* typed = reinterpret_cast<const Bytef*>(png.data() + at + 4);
    const auto crc = static_cast<uint32_t>(crc32(0, typed, static_cast<uInt>(length + 4)));
    const size_t end = at + 8 + length;
    png[end] = static_cast<char>(crc >> 24);
    png[end + 1] = static_cast<char>(crc >> 16);
    png[end + 2] = static_cast<char>(crc >> 8);
    png[end + 3] = static_cast<char>(crc);
    at = end + 4;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  fixCrcs(bytes);
  kelto::RgbaImage image;
  kelto::Metadata metadata;
  try {
    image = kelto::decodePng(bytes, "input.png", kFuzzMaxPixels, &metadata);
  } catch (const kelto::ToolError& error) {
    require(error.what()[0] != '\0');
    return 0;
  }
  fuzz::requireWholeImage(image, kFuzzMaxPixels);
  if (!image.hasAlpha) {
    fuzz::requireOpaque(image);
  }
  require(!image.gray ||
          kelto::allGray(image.rgba.data(), size_t{image.width} * 4, image.width, image.height));
  std::vector<std::string> warnings;
  const kelto::Metadata fitted =
      kelto::fitMetadata(metadata, kelto::formatNamed("png"), "input.png", warnings, image.gray);
  kelto::EncodeOptions options;
  options.withAlpha = image.hasAlpha;
  options.gray = image.gray;
  options.metadata = &fitted;
  options.warnings = &warnings;
  const std::string encoded = kelto::encodePng(image, options);
  kelto::Metadata back;
  const kelto::RgbaImage again = kelto::decodePng(encoded, "again.png", kFuzzMaxPixels, &back);
  require(again.width == image.width && again.height == image.height && again.rgba == image.rgba &&
          again.gray == image.gray);
  fuzz::requireExifWritten(fitted.exif, back.exif);
  require(back.photoshop == fitted.photoshop);
  require(back.icc == fitted.icc || !warnings.empty());
  // libpng writes text up to a zero byte.
  require(back.xmp == fitted.xmp || fitted.xmp.find('\0') != std::string::npos);
  return 0;
}
