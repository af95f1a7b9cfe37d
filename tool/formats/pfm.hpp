// Grayscale PFM ("Pf") level maps: 32-bit floats, little-endian when the
// scale is negative and big-endian when it is positive, rows stored bottom
// row first. Values are copied bit for bit (NaN payloads included).
#ifndef KELTO_TOOL_PFM_HPP
#define KELTO_TOOL_PFM_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "kx/support.hpp"
#include "tool/image.hpp"
#include "tool/input.hpp"

namespace kelto {

// Row 0 is the top row: the last row of the file.
struct FloatMap {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> bits; // width * height float bit patterns, row 0 first

  float at(uint32_t x, uint32_t y) const;
  void set(uint32_t x, uint32_t y, float value);
};

// The same elements in the runtime's map and back, bit for bit.
kx::Map toRuntimeMap(const FloatMap& map);
FloatMap toFloatMap(const kx::Map& map);

enum class Endian { Little, Big };

// Reads one map: "Pf", white space, width, white space, height, white space,
// the scale, one white-space byte, then the floats. Refuses, with ToolError
// naming the input: colour PFM ("PF"), another magic, a missing or invalid
// number, a zero, infinite or NaN scale, a zero size or more than
// maxValues values (from the header, before the values are read), data cut
// short, and bytes after the map.
FloatMap readPfm(Input& in, uint64_t maxValues = kMaxPixels);
FloatMap readPfmFile(const std::string& path, uint64_t maxValues = kMaxPixels);

// Header "Pf\n<w> <h>\n-1.0\n" (or "1.0" for big-endian) and the floats.
std::string encodePfm(const FloatMap& map, Endian endian = Endian::Little);
// Writes encodePfm(map, endian) through a temporary file and a rename.
void writePfmFile(const std::string& path, const FloatMap& map, Endian endian = Endian::Little);

} // namespace kelto

#endif
