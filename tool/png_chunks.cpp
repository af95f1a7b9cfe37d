// PNG's carrier: metadata in chunks (iCCP, eXIf, text chunks, pHYs, the colour chunks), and what a
// PNG can hold.
#include "tool/metadata.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tool/errors.hpp"
#include "tool/metadata_bytes.hpp"
#include <zlib.h>

namespace kelto {

using namespace metadata_bytes;

// Writes bytes as the text form rawProfileBytes reads: a newline, the kind, the byte count
// right-aligned to 8 characters, then lowercase hex. Five bytes give seven spaces and "5" on the
// count line.
std::string rawProfileText(std::string_view kind, std::string_view bytes) {
  std::string length = std::to_string(bytes.size());
  std::string text(1, '\n');
  text.append(kind).append(1, '\n');
  text.append(8 - std::min<size_t>(8, length.size()), ' ').append(length).append(1, '\n');
  constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<uint8_t>(bytes[i]);
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
    // A line holds 36 bytes, 72 digits; the second test ends a shorter last line.
    if (i % 36 == 35 || i + 1 == bytes.size()) {
      text += '\n';
    }
  }
  return text;
}

// Undoes rawProfileText, but skips the kind without checking it and takes hex of either case. Any
// malformed input gives an empty string, which a caller can't tell from a valid profile of length
// zero.
std::string rawProfileBytes(std::string_view text) {
  // "\n" kind "\n" spaces length "\n" hex digits and white space.
  if (!startsWith(text, "\n")) {
    return {};
  }
  size_t at = text.find('\n', 1);
  if (at == std::string_view::npos) {
    return {};
  }
  ++at;
  while (at < text.size() && text[at] == ' ') {
    ++at;
  }
  uint64_t length = 0;
  const size_t digits = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - digits < 12) {
    length = length * 10 + static_cast<uint64_t>(text[at++] - '0');
  }
  // Two digits make a byte, so a count above half the text cannot be true; refusing it here also
  // bounds the reserve below. The 12-digit limit keeps the count from overflowing, and a
  // thirteenth digit fails the newline test.
  if (at == digits || at >= text.size() || text[at] != '\n' || length > text.size() / 2) {
    return {};
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(length));
  int high = -1;
  for (++at; at < text.size(); ++at) {
    const char c = text[at];
    int nibble = -1;
    if (c >= '0' && c <= '9') {
      nibble = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      nibble = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      nibble = c - 'A' + 10;
    } else if (c == '\n' || c == ' ' || c == '\r' || c == '\t') {
      continue;
    } else {
      return {};
    }
    if (high < 0) {
      high = nibble;
    } else {
      bytes += static_cast<char>(high << 4 | nibble);
      high = -1;
    }
  }
  // A digit left without its pair, or a byte count other than the stated one, refuses the whole
  // profile.
  if (high >= 0 || bytes.size() != length) {
    return {};
  }
  return bytes;
}

std::string iptcResource(std::string_view records) {
  // The one resource (0x0404) that holds them, with an empty name, padded
  // to an even size.
  std::string block("8BIM\x04\x04\0\0", 8);
  // The big-endian size counts the records without the padding byte: 5 bytes are stored as 0, 0,
  // 0, 5 and followed by one zero.
  for (int shift = 24; shift >= 0; shift -= 8) {
    block += static_cast<char>(records.size() >> shift & 0xFF);
  }
  block += records;
  if (records.size() % 2 != 0) {
    block += '\0';
  }
  return block;
}

// Splits a block of resources into the IPTC records, which are returned, and everything else,
// which goes to rest in its old order. rest is cleared first, so photoshop must not be a view into
// it. Where a resource is cut short, the walk stops and the remaining bytes go to rest unchanged.
std::string iptcRecords(std::string_view photoshop, std::string& rest) {
  std::string records;
  rest.clear();
  size_t at = 0;
  while (at + 12 <= photoshop.size() && photoshop.substr(at, 4) == "8BIM") {
    // The name is a length byte and its characters, padded to an even total: an empty name takes 2
    // bytes, one of 3 characters takes 4.
    const size_t name = 1 + static_cast<uint8_t>(photoshop[at + 6]);
    const size_t sizeAt = at + 6 + name + name % 2;
    if (sizeAt + 4 > photoshop.size()) {
      break;
    }
    const uint64_t size = bigEndian32(photoshop, sizeAt);
    const uint64_t end = sizeAt + 4 + size + size % 2;
    if (sizeAt + 4 + size > photoshop.size()) {
      break;
    }
    // Once records have been found, a later 0x0404 resource stays in rest, so it is not lost.
    if (photoshop.substr(at + 4, 2) == std::string_view("\x04\x04", 2) && records.empty()) {
      records = photoshop.substr(sizeAt + 4, static_cast<size_t>(size));
    } else {
      // The last resource may lack its padding byte, so end is held to the size of the block.
      rest +=
          photoshop.substr(at, static_cast<size_t>(std::min<uint64_t>(end, photoshop.size()) - at));
    }
    at = static_cast<size_t>(std::min<uint64_t>(end, photoshop.size()));
  }
  if (at < photoshop.size()) {
    rest += photoshop.substr(at);
  }
  return records;
}

// Moves metadata that was stored as text into its own field. The first to fill a field wins; a
// duplicate, an unknown kind or a profile that does not decode stays an ordinary text entry with
// its original text.
void addPngText(Metadata& metadata, TextEntry entry) {
  if (entry.keyword == kXmpKeyword && metadata.xmp.empty()) {
    metadata.xmp = std::move(entry.text);
    return;
  }
  if (startsWith(entry.keyword, kRawProfile)) {
    const std::string_view kind = std::string_view(entry.keyword).substr(kRawProfile.size());
    std::string bytes = rawProfileBytes(entry.text);
    std::string* into = nullptr;
    // APP1 is used for both EXIF and XMP, so the signature at the start of the bytes decides
    // between them.
    if ((kind == "exif" || kind == "APP1") && startsWith(bytes, kExifSignature)) {
      bytes.erase(0, 6);
      into = &metadata.exif;
    } else if (kind == "exif" && Tiff(bytes).valid()) {
      into = &metadata.exif;
    } else if ((kind == "xmp" || kind == "APP1") && startsWith(bytes, kXmpSignature)) {
      bytes.erase(0, kXmpSignature.size());
      into = &metadata.xmp;
    } else if (kind == "xmp") {
      into = &metadata.xmp;
    } else if (kind == "icc" || kind == "icm") {
      into = &metadata.icc;
    } else if ((kind == "iptc" || kind == "8bim") && startsWith(bytes, "8BIM")) {
      into = &metadata.photoshop;
    } else if (kind == "iptc" && startsWith(bytes, "\x1c")) {
      // Bare records are wrapped as a resource because the photoshop field holds resource blocks.
      bytes = iptcResource(bytes);
      into = &metadata.photoshop;
    }
    if (into != nullptr && !bytes.empty() && into->empty()) {
      *into = std::move(bytes);
      return;
    }
  }
  metadata.text.push_back(std::move(entry));
}

// Copies the metadata into text entries in the forms addPngText recognises and leaves the source
// unchanged. Comments and text are not checked here; fitPngBlocks removes those PNG cannot hold.
std::vector<TextEntry> pngTextChunks(const Metadata& metadata) {
  std::vector<TextEntry> chunks;
  if (!metadata.xmp.empty()) {
    TextEntry xmp;
    xmp.keyword = kXmpKeyword;
    xmp.text = metadata.xmp;
    xmp.international = true;
    chunks.push_back(std::move(xmp));
  }
  if (!metadata.photoshop.empty()) {
    TextEntry iptc;
    iptc.keyword = std::string(kRawProfile) + "iptc";
    iptc.text = rawProfileText("iptc", metadata.photoshop);
    iptc.compressed = true;
    chunks.push_back(std::move(iptc));
  }
  for (const std::string& comment : metadata.comments) {
    TextEntry entry;
    entry.keyword = "Comment";
    entry.text = comment;
    // Plain ASCII as tEXt; UTF-8 as iTXt; anything else is taken as Latin-1.
    entry.international = !isAscii(comment) && isUtf8(comment);
    chunks.push_back(std::move(entry));
  }
  chunks.insert(chunks.end(), metadata.text.begin(), metadata.text.end());
  return chunks;
}

// Returns the offset of the first IDAT chunk and a complete eXIf chunk to insert there; the file
// itself is not changed.
std::pair<size_t, std::string> placePngExif(std::string_view file, const std::string& exif) {
  const auto byte = [&](size_t at) { return fileByte(file, at); };
  size_t at = 8;
  while (at + 12 <= file.size() && file.substr(at + 4, 4) != "IDAT") {
    const uint32_t length = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    // A chunk is 12 bytes plus its data, so an IHDR of 13 bytes at offset 8 leads to 33. Comparing
    // against what remains avoids overflow, and a length that is too large moves to the end, where
    // the check below throws.
    at = length <= file.size() - at - 12 ? at + 12 + length : file.size();
  }
  if (at + 12 > file.size()) {
    throw ToolError("cannot place the EXIF in the PNG image: it has no image data.");
  }
  // The CRC covers the type and the data, while the length field counts the data alone.
  const std::string body = "eXIf" + exif;
  const auto crc =
      static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(body.data()),
                                  static_cast<uInt>(body.size())));
  return {at, bigEndian(static_cast<uint32_t>(exif.size()), 4) + body + bigEndian(crc, 4)};
}

// Converts to pixels per metre: 300 per inch becomes 11811, 118 per centimetre becomes 11800.
// Other units pass through.
Resolution pngResolution(const Resolution& resolution) {
  Resolution result = resolution;
  if (resolution.unit == Resolution::PerInch || resolution.unit == Resolution::PerCentimetre) {
    const bool inches = resolution.unit == Resolution::PerInch;
    result.unit = Resolution::PerMetre;
    for (uint32_t Resolution::*side : {&Resolution::x, &Resolution::y}) {
      const uint32_t v = resolution.*side;
      result.*side = inches ? static_cast<uint32_t>(std::lround(v / 0.0254)) : v * 100;
    }
  }
  // PNG integers stop at 2^31 - 1. If either side is zero or too large, both become zero, so half
  // a resolution is never returned.
  if (result.x > 0x7FFFFFFF || result.y > 0x7FFFFFFF || result.x == 0 || result.y == 0) {
    result.x = 0;
  }
  if (result.x == 0) {
    result.y = 0;
  }
  return result;
}

void fitPngColour(Metadata& metadata, const Warn& warn) {
  // A PNG holds an ICC profile or an sRGB chunk, not both.
  PngColour& colour = metadata.pngColour;
  if (!metadata.icc.empty() && colour.srgbIntent >= 0) {
    warn("its sRGB chunk is not written: a PNG holds an ICC profile or an sRGB chunk, not both, "
         "and its ICC profile is written");
    colour.srgbIntent = -1;
  }
}

void fitPngBlocks(Metadata& metadata, const Warn& warn) {
  if (!metadata.extendedXmp.empty()) {
    warn("its extended XMP (the part of a large XMP packet JPEG keeps apart) is not written: "
         "PNG files have no place for it");
    metadata.extendedXmp.clear();
  }
  std::vector<std::string> comments;
  for (std::string& comment : metadata.comments) {
    // A comment written as a C string ends in the zero byte that ends it.
    if (comment.ends_with('\0')) {
      // Only one zero is dropped: "hi" with one trailing zero is kept as "hi", with two it is
      // refused below.
      comment.pop_back();
    }
    if (comment.find('\0') != std::string::npos) {
      warn("a comment holding a zero byte is not written: PNG text cannot hold it");
    } else {
      comments.push_back(std::move(comment));
    }
  }
  metadata.comments = std::move(comments);
  std::vector<TextEntry> text;
  for (TextEntry& entry : metadata.text) {
    if (isPngKeyword(entry.keyword)) {
      text.push_back(std::move(entry));
    } else {
      warn("its text chunk " + quote(entry.keyword) +
           " is not written: that is not a keyword PNG allows");
    }
  }
  metadata.text = std::move(text);
}

} // namespace kelto
