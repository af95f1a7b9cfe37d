/*
 * Reads a grayscale PFM stream into a FloatMap, writes one back as bytes or a file, and copies
 * maps to and from the runtime's own type. Values travel as 32-bit patterns from end to end, so no
 * step does arithmetic on them. The reader takes the header token by token, then the floats in
 * blocks, and flips the rows at the end, while the encoder walks the rows backwards to undo that
 * flip. Reading depends on strict order, since each step consumes the input up to where the next
 * begins.
 */
#include "tool/formats/pfm.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tool/errors.hpp"
#include "tool/formats/netpbm.hpp" // kMaxPixels
#include "tool/output.hpp"

namespace kelto {
namespace {

bool isSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The next header token after any white space; the byte after it (white
// space or -1) is consumed and returned in `after`.
std::string token(Input& in, int& after) {
  int c = in.get();
  while (c != -1 && isSpace(c)) {
    c = in.get();
  }
  std::string text;
  while (c != -1 && !isSpace(c)) {
    if (text.size() == 64) {
      break; // longer than any number; reported as invalid
    }
    text += static_cast<char>(c);
    c = in.get();
  }
  after = c;
  return text;
}

// Nine digits at most, so the largest value, 999999999, fits in 32 bits. Longer or non-numeric
// text may wrap `value`, which is harmless because `ok` is already false and the value is never
// returned.
uint32_t sizeToken(Input& in, const std::string& file, const char* what) {
  int after = 0;
  const std::string text = token(in, after);
  bool ok = !text.empty() && text.size() <= 9;
  uint32_t value = 0;
  for (char c : text) {
    ok = ok && c >= '0' && c <= '9';
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  // Tested before `ok`, so a header that stops inside a number is told as truncated, not as a bad
  // number.
  if (after == -1) {
    throw ToolError(file + " is truncated: its PFM header ends " +
                    (text.empty() ? "before" : "in") + " the " + what + ".");
  }
  if (!ok) {
    throw ToolError(file + " has an invalid PFM " + what + " " + quote(text) +
                    "; it needs a whole number.");
  }
  return value;
}

} // namespace

// Needs x < width and y < height, as nothing is checked here. With width 5, (2, 1) is element 7;
// the index is computed in size_t so that large maps do not wrap at 32 bits.
float FloatMap::at(uint32_t x, uint32_t y) const {
  float value;
  std::memcpy(&value, &bits[size_t{y} * width + x], sizeof value);
  return value;
}

void FloatMap::set(uint32_t x, uint32_t y, float value) {
  std::memcpy(&bits[size_t{y} * width + x], &value, sizeof value);
}

FloatMap readPfm(Input& in, uint64_t maxValues) {
  const std::string file = quote(in.name());
  const int p = in.get();
  const int f = in.get();
  if (p == 'P' && f == 'F') {
    throw ToolError(file + " is a colour PFM (PF); only grayscale maps (Pf) are read.");
  }
  if (p != 'P' || f != 'f') {
    throw ToolError(file + " is not a grayscale PFM map: it does not begin with Pf.");
  }
  const int gap = in.get();
  if (!isSpace(gap)) {
    throw ToolError(file + " is not a grayscale PFM map: Pf is not followed by white space.");
  }
  const uint32_t width = sizeToken(in, file, "width");
  const uint32_t height = sizeToken(in, file, "height");

  int after = 0;
  // token() also consumes the one white-space byte that ends the scale, so the input now stands at
  // the first float. Skipping more white space here would eat data, since a float may begin with a
  // byte such as 0x20.
  const std::string scaleText = token(in, after);
  if (scaleText.empty() && after == -1) {
    throw ToolError(file + " is truncated: its PFM header ends before the scale.");
  }
  char* end = nullptr;
  const float scale = std::strtof(scaleText.c_str(), &end);
  // The whole token must be a number: "1.0x" stops at the x. Empty text needs its own test,
  // because strtof then leaves `end` on the terminator.
  const bool parsed = !scaleText.empty() && *end == '\0';
  if (!parsed || scale == 0.0f || !std::isfinite(scale)) {
    throw ToolError(file + " has an invalid PFM scale " + quote(scaleText) +
                    "; it needs a non-zero number (negative for little-endian data).");
  }
  if (after == -1) {
    throw ToolError(file + " is truncated: it ends after its PFM header.");
  }
  // Only the sign of the scale counts; its size is dropped, so -2.0 reads the same as -1.0.
  const Endian endian = scale < 0.0f ? Endian::Little : Endian::Big;

  if (width == 0 || height == 0) {
    throw ToolError(file + " has no values (width " + std::to_string(width) + ", height " +
                    std::to_string(height) + ").");
  }
  const uint64_t count = uint64_t{width} * height;
  if (count > maxValues) {
    throw ToolError(file + " is too large: " + std::to_string(width) + " x " +
                    std::to_string(height) + " values is more than the limit of " +
                    std::to_string(maxValues) + " (--max-pixels).");
  }

  FloatMap map;
  map.width = width;
  map.height = height;
  // The values are read in blocks and the map grows as they arrive, so a
  // short file that declares a huge map is refused as truncated without the
  // whole map being allocated first. Each block lands in the map's own
  // storage and is turned into bit patterns in place; the rows are put top
  // first at the end (the file holds the bottom row first).
  constexpr uint64_t kBlockValues = uint64_t{1} << 18;
  // 300000 values arrive as blocks of 262144 and 37856.
  while (map.bits.size() < count) {
    const size_t at = map.bits.size();
    const auto values = static_cast<size_t>(std::min<uint64_t>(kBlockValues, count - at));
    map.bits.resize(at + values);
    // Taken after the resize, which may move the storage.
    auto* bytes = reinterpret_cast<uint8_t*>(map.bits.data() + at);
    const size_t got = in.read(bytes, values * 4);
    if (got != values * 4) {
      throw ToolError(file + " is truncated: its values need " + std::to_string(count * 4) +
                      " bytes but only " + std::to_string(uint64_t{at} * 4 + got) + " are there.");
    }
    // All four bytes are read before the element over them is assigned. The shifts give the same
    // result on any host: little-endian 00 00 80 3F becomes 0x3F800000, which is 1.0.
    for (size_t i = 0; i < values; ++i) {
      const uint8_t* b = bytes + 4 * i;
      map.bits[at + i] =
          endian == Endian::Little
              ? uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24
              : uint32_t{b[3]} | uint32_t{b[2]} << 8 | uint32_t{b[1]} << 16 | uint32_t{b[0]} << 24;
    }
  }
  // With 5 rows, 0 and 4 then 1 and 3 change places and row 2 stays. A zero height was refused
  // above, so height - 1 cannot wrap.
  for (uint32_t top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
    std::swap_ranges(map.bits.begin() + static_cast<ptrdiff_t>(size_t{top} * width),
                     map.bits.begin() + static_cast<ptrdiff_t>(size_t{top + 1} * width),
                     map.bits.begin() + static_cast<ptrdiff_t>(size_t{bottom} * width));
  }
  if (!in.atEnd()) {
    throw ToolError(file + " has data after the map; only single-map PFM files are read.");
  }
  return map;
}

kx::Map toRuntimeMap(const FloatMap& map) {
  kx::Map result = kx::Map::create(map.width, map.height);
  // Copied row by row through row(y), so nothing relies on the runtime's rows being adjacent in
  // memory.
  for (uint32_t y = 0; y < map.height; ++y) {
    std::memcpy(result.row(y), map.bits.data() + size_t{y} * map.width, size_t{map.width} * 4);
  }
  return result;
}

FloatMap toFloatMap(const kx::Map& map) {
  FloatMap result;
  result.width = map.width();
  result.height = map.height();
  result.bits.resize(size_t{result.width} * result.height);
  for (uint32_t y = 0; y < result.height; ++y) {
    std::memcpy(result.bits.data() + size_t{y} * result.width, map.row(y),
                size_t{result.width} * 4);
  }
  return result;
}

FloatMap readPfmFile(const std::string& path, uint64_t maxValues) {
  Input in = Input::openFile(path);
  return readPfm(in, maxValues);
}

std::string encodePfm(const FloatMap& map, Endian endian) {
  std::string bytes = "Pf\n" + std::to_string(map.width) + " " + std::to_string(map.height) +
                      (endian == Endian::Little ? "\n-1.0\n" : "\n1.0\n");
  bytes.reserve(bytes.size() + map.bits.size() * 4);
  for (uint32_t fileRow = 0; fileRow < map.height; ++fileRow) {
    // The bottom row goes first: of 3 rows, file row 0 is map row 2.
    const uint32_t* row = map.bits.data() + size_t{map.height - 1 - fileRow} * map.width;
    for (uint32_t x = 0; x < map.width; ++x) {
      const uint32_t v = row[x];
      const char le[4] = {static_cast<char>(v), static_cast<char>(v >> 8),
                          static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
      if (endian == Endian::Little) {
        bytes.append(le, 4);
      } else {
        const char be[4] = {le[3], le[2], le[1], le[0]};
        bytes.append(be, 4);
      }
    }
  }
  return bytes;
}

void writePfmFile(const std::string& path, const FloatMap& map, Endian endian) {
  // Encoded in full before the output is opened, and commit() comes last, so a write that throws
  // never reaches it.
  const std::string bytes = encodePfm(map, endian);
  OutputFile file(path);
  file.write(bytes.data(), bytes.size());
  file.commit();
}

} // namespace kelto
