// What the photo metadata's readers and writers share (exif.cpp,
// jpeg_segments.cpp, png_chunks.cpp, fit.cpp): the blocks' signatures, the
// TIFF reader, byte order and text encodings. Not for other files.
#ifndef KELTO_TOOL_METADATA_BYTES_HPP
#define KELTO_TOOL_METADATA_BYTES_HPP

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "tool/metadata.hpp"

namespace kelto::metadata_bytes {

constexpr std::string_view kExifSignature("Exif\0", 5); // then a pad byte
constexpr std::string_view kXmpSignature("http://ns.adobe.com/xap/1.0/\0", 29);
constexpr std::string_view kExtendedXmpSignature("http://ns.adobe.com/xmp/extension/\0", 35);
constexpr std::string_view kIccSignature("ICC_PROFILE\0", 12);
constexpr std::string_view kPhotoshopSignature("Photoshop 3.0\0", 14);
constexpr std::string_view kXmpKeyword = "XML:com.adobe.xmp";
constexpr std::string_view kRawProfile = "Raw profile type ";
// An ICC profile in JPEG: up to 255 segments after a 14-byte header each.
constexpr size_t kIccPerSegment = kJpegSegmentBytes - kIccSignature.size() - 2;
constexpr size_t kMaxJpegIcc = kIccPerSegment * 255;
static_assert(kMaxJpegIcc == kMostJpegIcc);

inline bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Reads and writes the numbers of a TIFF block in its byte order; every
// access is checked against the block's size by the caller's `fits`.
class Tiff {
public:
  explicit Tiff(std::string_view bytes) : bytes_(bytes) {
    little_ = startsWith(bytes, std::string_view("II*\0", 4));
    valid_ = little_ || startsWith(bytes, std::string_view("MM\0*", 4));
  }
  bool valid() const { return valid_; }
  bool fits(uint64_t at, uint64_t size) const {
    return at <= bytes_.size() && size <= bytes_.size() - at;
  }
  uint32_t u16(size_t at) const {
    const auto b0 = static_cast<uint8_t>(bytes_[at]), b1 = static_cast<uint8_t>(bytes_[at + 1]);
    return little_ ? b0 | uint32_t{b1} << 8 : uint32_t{b0} << 8 | b1;
  }
  uint32_t u32(size_t at) const {
    return little_ ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  }
  static void put16(std::string& bytes, bool little, size_t at, uint32_t value) {
    bytes[at + (little ? 0 : 1)] = static_cast<char>(value & 0xFF);
    bytes[at + (little ? 1 : 0)] = static_cast<char>(value >> 8 & 0xFF);
  }
  static void put32(std::string& bytes, bool little, size_t at, uint32_t value) {
    put16(bytes, little, at + (little ? 0 : 2), value & 0xFFFF);
    put16(bytes, little, at + (little ? 2 : 0), value >> 16);
  }
  bool little() const { return little_; }

  // The offset of the 12-byte entry of `tag` in the IFD at `ifd`, or 0.
  size_t findEntry(uint64_t ifd, uint32_t tag) const {
    if (!valid_ || !fits(ifd, 2)) {
      return 0;
    }
    const uint32_t count = u16(static_cast<size_t>(ifd));
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t entry = ifd + 2 + uint64_t{i} * 12;
      if (!fits(entry, 12)) {
        return 0;
      }
      if (u16(static_cast<size_t>(entry)) == tag) {
        return static_cast<size_t>(entry);
      }
    }
    return 0;
  }
  // The value of a SHORT or LONG entry with one value, or -1.
  int64_t single(size_t entry) const {
    if (entry == 0 || u32(entry + 4) != 1) {
      return -1;
    }
    const uint32_t type = u16(entry + 2);
    return type == 3 ? int64_t{u16(entry + 8)} : type == 4 ? int64_t{u32(entry + 8)} : -1;
  }
  size_t ifd0() const { return valid_ && fits(4, 4) ? u32(4) : 0; }

private:
  std::string_view bytes_;
  bool little_ = false;
  bool valid_ = false;
};

constexpr uint32_t kOrientationTag = 0x0112;
constexpr uint32_t kExifIfdTag = 0x8769;
constexpr uint32_t kPixelWidthTag = 0xA002, kPixelHeightTag = 0xA003;

inline bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

inline bool isUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t extra = c < 0x80             ? 0
                         : (c & 0xE0) == 0xC0 ? 1
                         : (c & 0xF0) == 0xE0 ? 2
                         : (c & 0xF8) == 0xF0 ? 3
                                              : text.size();
    if (extra > text.size() - i - 1) {
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        return false;
      }
    }
    i += extra + 1;
  }
  return true;
}

inline std::string latin1ToUtf8(std::string_view text) {
  std::string result;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      result += c;
    } else {
      result += static_cast<char>(0xC0 | byte >> 6);
      result += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return result;
}

// 1 to 79 printable Latin-1 bytes, no space at either end or two in a row.
inline bool isPngKeyword(std::string_view keyword) {
  if (keyword.empty() || keyword.size() > 79 || keyword.front() == ' ' || keyword.back() == ' ' ||
      keyword.find("  ") != std::string_view::npos) {
    return false;
  }
  return std::all_of(keyword.begin(), keyword.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 32 && byte <= 126) || byte >= 161;
  });
}

inline uint32_t bigEndian32(std::string_view bytes, size_t at) {
  return uint32_t{static_cast<uint8_t>(bytes[at])} << 24 |
         uint32_t{static_cast<uint8_t>(bytes[at + 1])} << 16 |
         uint32_t{static_cast<uint8_t>(bytes[at + 2])} << 8 | static_cast<uint8_t>(bytes[at + 3]);
}

inline std::string bigEndian(uint32_t value, int bytes) {
  std::string out;
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out += static_cast<char>(value >> shift & 0xFF);
  }
  return out;
}

// Rules more than one container shares, for their carriers (fit.cpp):
// Per metre as per centimetre where it divides by 100, else per inch; at
// most `most` per unit (x == 0 where it cannot be written).
Resolution inchesOrCentimetres(const Resolution& resolution, uint32_t most);
// PNG's colour chunks where a container has no place for them: an ICC
// profile or an sRGB chunk says what they stand in for; alone, told.
void dropPngColour(Metadata& metadata, const Warn& warn, const char* container);
// PNG text as comments ("keyword: text"); ImageMagick's raw profiles left
// as text (a second copy of a kind) have no place there.
void textAsComments(Metadata& metadata, const Warn& warn, const char* container);
// What a container without a place for them leaves out: extended XMP and,
// where no thumbnail is made anew, the old EXIF thumbnail.
void dropExtendedXmpAndThumbnail(Metadata& metadata, const Warn& warn, const char* container);
// A container of the ICC profile, EXIF and XMP only (WebP, HEIF, AVIF):
// the rest left out, told once.
void keepIccExifXmp(Metadata& metadata, const Warn& warn, const char* container);

// `item` added to a list in a message: "a, b and c".
inline void append(std::string& list, const std::string& item, bool last) {
  if (!list.empty()) {
    list += last ? " and " : ", ";
  }
  list += item;
}

// A byte of a file, as a number.
inline uint32_t fileByte(std::string_view file, size_t at) {
  return static_cast<uint8_t>(file[at]);
}

} // namespace kelto::metadata_bytes

#endif
