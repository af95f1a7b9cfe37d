// The HEIF and AVIF reader on arbitrary bytes, as the tool decodes an input photograph
// (as with --max-pixels 4194304). A file is either refused with ToolError or
// decoded; an image decoded is whole and within the limit, and encoded again
// as AVIF (with its metadata, fitted to AVIF) it decodes to the same size,
// the same ICC profile and XMP.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "tool/codec.hpp"
#include "tool/errors.hpp"
#include "tool/formats/format.hpp"

using fuzz::require;

namespace {

constexpr uint64_t kFuzzMaxPixels = uint64_t{1} << 22;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!kelto::formatNamed("heic").detect(bytes.substr(0, 16)) &&
      !kelto::formatNamed("avif").detect(bytes.substr(0, 16))) {
    return 0;
  }
  kelto::RgbaImage image;
  kelto::Metadata metadata;
  try {
    image = kelto::decodeImage(bytes, "input.heic", kFuzzMaxPixels, &metadata);
  } catch (const kelto::ToolError& error) {
    require(error.what()[0] != '\0');
    return 0;
  }
  fuzz::requireWholeImage(image, kFuzzMaxPixels);
  if (!image.hasAlpha) {
    fuzz::requireOpaque(image);
  }
  std::vector<std::string> warnings;
  const kelto::Metadata fitted =
      kelto::fitMetadata(metadata, kelto::formatNamed("avif"), "input.heic", warnings);
  kelto::EncodeOptions options;
  options.quality = 30;
  options.withAlpha = image.hasAlpha;
  options.metadata = &fitted;
  const std::string encoded = kelto::encodeImage(image, kelto::formatNamed("avif"), options);
  kelto::Metadata back;
  const kelto::RgbaImage again = kelto::decodeImage(encoded, "again.avif", kFuzzMaxPixels, &back);
  require(again.width == image.width && again.height == image.height &&
          again.hasAlpha == image.hasAlpha);
  require(back.icc == fitted.icc && back.xmp == fitted.xmp);
  return 0;
}
