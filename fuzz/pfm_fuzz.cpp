// The PFM reader on arbitrary bytes, as the tool reads a level map. A file
// is either refused with ToolError or read; a map read is whole, and written
// out in either byte order and read again it has the same bits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_checks.h"
#include "tool/errors.hpp"
#include "tool/formats/netpbm.hpp" // kMaxPixels
#include "tool/formats/pfm.hpp"
#include "tool/input.hpp"

using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelto::FloatMap map;
  try {
    kelto::Input in(std::string_view(reinterpret_cast<const char*>(data), size), "map.pfm");
    map = kelto::readPfm(in);
  } catch (const kelto::ToolError& error) {
    require(error.what()[0] != '\0');
    return 0;
  }
  require(map.width > 0 && map.height > 0);
  require(uint64_t{map.width} * map.height <= kelto::kMaxPixels);
  require(map.bits.size() == size_t{map.width} * map.height);
  for (const kelto::Endian endian : {kelto::Endian::Little, kelto::Endian::Big}) {
    const std::string encoded = kelto::encodePfm(map, endian);
    kelto::Input again(encoded, "again.pfm");
    const kelto::FloatMap reread = kelto::readPfm(again);
    require(reread.width == map.width && reread.height == map.height && reread.bits == map.bits);
  }
  return 0;
}
