// The PAM reader (and, for bytes that begin with P1, P2 or P3, the plain
// PBM, PGM and PPM reader; with P4, P5 or P6 the binary PBM, PGM and PPM
// reader) on arbitrary bytes, as the tool reads an input
// image. A file is either refused with ToolError or read; an image read is
// whole, and written out and read again it is the same image.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_checks.h"
#include "tool/errors.hpp"
#include "tool/formats/netpbm.hpp"
#include "tool/input.hpp"

using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelto::RgbaImage image;
  try {
    kelto::Input in(std::string_view(reinterpret_cast<const char*>(data), size), "input.pam");
    const bool plain = size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '3';
    const bool binary = size >= 2 && data[0] == 'P' && data[1] >= '4' && data[1] <= '6';
    image = plain ? kelto::readPlainNetpbm(in) : binary ? kelto::readPpm(in) : kelto::readPam(in);
  } catch (const kelto::ToolError& error) {
    require(error.what()[0] != '\0');
    return 0;
  }
  fuzz::requireWholeImage(image, kelto::kMaxPixels);
  const std::string encoded = kelto::encodePam(image);
  kelto::Input again(encoded, "again.pam");
  const kelto::RgbaImage reread = kelto::readPam(again);
  require(reread.width == image.width && reread.height == image.height &&
          reread.rgba == image.rgba);
  return 0;
}
