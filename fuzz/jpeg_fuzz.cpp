// The JPEG reader on arbitrary bytes, as the tool decodes an input photograph
// (as with --max-pixels 4194304: the decoders take the memory of the whole
// declared image before the first row, so the tool's default limit would
// spend each run on allocating). A file is either refused with
// ToolError or decoded; an image decoded is whole and within the limit,
// and encoded again as JPEG (with its metadata, fitted to JPEG) it decodes
// to the same size and the same metadata (an EXIF thumbnail made anew). Its
// sequential rewrite, where the tool makes one, decodes to the same pixels
// and metadata.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/exif_checks.h"
#include "fuzz/fuzz_checks.h"
#include "tool/codec.hpp"
#include "tool/errors.hpp"
#include "tool/formats/format.hpp"

using fuzz::require;

namespace {

constexpr uint64_t kFuzzMaxPixels = uint64_t{1} << 22;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelto::RgbaImage image;
  kelto::Metadata metadata;
  try {
    image = kelto::decodeJpeg(std::string_view(reinterpret_cast<const char*>(data), size),
                              "input.jpeg", kFuzzMaxPixels, &metadata);
  } catch (const kelto::ToolError& error) {
    require(error.what()[0] != '\0');
    return 0;
  }
  fuzz::requireWholeImage(image, kFuzzMaxPixels);
  fuzz::requireOpaque(image);
  const std::string_view given(reinterpret_cast<const char*>(data), size);
  kelto::Metadata rewrittenMetadata;
  const kelto::RgbaImage rewritten =
      kelto::decodeJpeg(kelto::sequentialJpeg(std::string(given), "input.jpeg", kFuzzMaxPixels),
                        "input.jpeg", kFuzzMaxPixels, &rewrittenMetadata);
  require(rewritten.rgba == image.rgba && rewrittenMetadata.exif == metadata.exif &&
          rewrittenMetadata.icc == metadata.icc && rewrittenMetadata.xmp == metadata.xmp);
  std::vector<std::string> warnings;
  const kelto::Metadata fitted =
      kelto::fitMetadata(metadata, kelto::formatNamed("jpg"), "input.jpeg", warnings);
  kelto::EncodeOptions options;
  options.quality = 90;
  options.metadata = &fitted;
  const std::string encoded = kelto::encodeJpeg(image, options);
  kelto::Metadata back;
  const kelto::RgbaImage again = kelto::decodeJpeg(encoded, "again.jpg", kFuzzMaxPixels, &back);
  require(again.width == image.width && again.height == image.height);
  fuzz::requireExifWritten(fitted.exif, back.exif);
  require(back.xmp == fitted.xmp && back.icc == fitted.icc && back.photoshop == fitted.photoshop &&
          back.comments == fitted.comments && back.extendedXmp == fitted.extendedXmp &&
          back.problems.empty());
  return 0;
}
