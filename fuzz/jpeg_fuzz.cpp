// The JPEG reader on arbitrary bytes, as the tool decodes an input photograph
// (as with --max-pixels 4194304: the decoders take the memory of the whole
// declared image before the first row, so the tool's default limit would
// spend each run on allocating). A file is either refused with
// ToolError or decoded; an image decoded is whole and within the limit,
// and encoded again as JPEG it decodes to the same size.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_checks.h"
#include "tool/codec.hpp"
#include "tool/errors.hpp"

using fuzz::require;

namespace {

constexpr uint64_t kFuzzMaxPixels = uint64_t{1} << 22;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelto::RgbaImage image;
  try {
    image = kelto::decodeJpeg(std::string_view(reinterpret_cast<const char*>(data), size),
                              "input.jpeg", kFuzzMaxPixels);
  } catch (const kelto::ToolError& error) {
    require(error.what()[0] != '\0');
    return 0;
  }
  fuzz::requireWholeImage(image, kFuzzMaxPixels);
  fuzz::requireOpaque(image);
  const std::string encoded = kelto::encodeJpeg(image, 90);
  const kelto::RgbaImage again = kelto::decodeJpeg(encoded, "again.jpg", kFuzzMaxPixels);
  require(again.width == image.width && again.height == image.height);
  return 0;
}
