// The TIFF reader on arbitrary bytes, as the tool decodes an input photograph
// (as with --max-pixels 4194304). A file is either refused with ToolError or
// decoded; an image decoded is whole and within the limit, and encoded again
// as TIFF (with its metadata, fitted to TIFF) it decodes to the same pixels
// and the same ICC profile, XMP, Photoshop resources (IPTC) and EXIF
// descriptive tags.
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
  kelto::RgbaImage image;
  kelto::Metadata metadata;
  try {
    if (!kelto::formatNamed("tif").detect(bytes.substr(0, 16))) {
      return 0;
    }
    image = kelto::decodeImage(bytes, "input.tif", kFuzzMaxPixels, &metadata);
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
      kelto::fitMetadata(metadata, kelto::formatNamed("tif"), "input.tif", warnings, image.gray);
  kelto::EncodeOptions options;
  options.withAlpha = image.hasAlpha;
  options.gray = image.gray;
  options.metadata = &fitted;
  const std::string encoded = kelto::encodeImage(image, kelto::formatNamed("tif"), options);
  kelto::Metadata back;
  const kelto::RgbaImage again = kelto::decodeImage(encoded, "again.tif", kFuzzMaxPixels, &back);
  require(again.width == image.width && again.height == image.height && again.rgba == image.rgba &&
          again.gray == image.gray && again.hasAlpha == image.hasAlpha);
  require(back.icc == fitted.icc && back.xmp == fitted.xmp);
  // IPTC is written in its own tag, the other Photoshop resources in theirs.
  std::string rest, backRest;
  const std::string records = kelto::iptcRecords(fitted.photoshop, rest);
  require(kelto::iptcRecords(back.photoshop, backRest) == records && backRest == rest);
  require(kelto::exifDescriptiveTags(back.exif) == kelto::exifDescriptiveTags(fitted.exif));
  return 0;
}
