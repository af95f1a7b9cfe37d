/*
 * Carries a picture's metadata from one file format to another. Readers fill a Metadata value from
 * JPEG segments, PNG text or a TIFF file; fitMetadata then trims it to what the output format can
 * hold, warning of what is lost, and writers turn it back into segments or chunks. EXIF is held as
 * a raw TIFF block, which Tiff reads in the block's own byte order. The orientation and thumbnail
 * edits patch a copy in place, read the result back, and settle for a smaller change where
 * overlapping directories spoiled it.
 */
#include "tool/metadata.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <zlib.h>

#include "tool/codec.hpp"
#include "tool/errors.hpp"
#include "tool/formats/format.hpp"

namespace kelto {
namespace {

// The lengths are given because these signatures contain zero bytes: a string_view made from the
// bare literal would end before the first one, and the zero is part of what must match.
constexpr std::string_view kExifSignature("Exif\0", 5); // then a pad byte
constexpr std::string_view kXmpSignature("http://ns.adobe.com/xap/1.0/\0", 29);
constexpr std::string_view kExtendedXmpSignature("http://ns.adobe.com/xmp/extension/\0", 35);
constexpr std::string_view kIccSignature("ICC_PROFILE\0", 12);
constexpr std::string_view kPhotoshopSignature("Photoshop 3.0\0", 14);
constexpr std::string_view kXmpKeyword = "XML:com.adobe.xmp";
constexpr std::string_view kRawProfile = "Raw profile type ";
// An ICC profile in JPEG: up to 255 segments after a 14-byte header each.
constexpr size_t kIccPerSegment = kJpegSegmentBytes - kIccSignature.size() - 2;
// A segment's number and the count are one byte each, so 255 segments are the ceiling. The
// assertion below ties this product to the constant other code uses as the limit.
constexpr size_t kMaxJpegIcc = kIccPerSegment * 255;
static_assert(kMaxJpegIcc == kMostJpegIcc);

// substr stops at the end of the text, so a text shorter than the prefix compares unequal and
// nothing is read past its end.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

constexpr std::string_view kMpfSignature("MPF\0", 4);
constexpr std::string_view kJfifSignature("JFIF\0", 5);

// "APP12 \"Ducky\"": the segment's marker and the name it begins with, if
// it begins with one (printable ASCII up to a zero byte or the end).
std::string segmentName(const JpegSegment& segment) {
  // APP markers start at 0xE0, so marker 0xEC is written as APP12.
  std::string name = "APP" + std::to_string(segment.marker - 0xE0);
  const std::string_view data = segment.data;
  size_t end = 0;
  // A quotation mark ends the run too, since the name is put between quotation marks, and 32 bytes
  // are the most that is looked at.
  while (end < data.size() && end < 32 && data[end] >= 0x20 && data[end] < 0x7F &&
         data[end] != '"') {
    ++end;
  }
  // A run counts as a name only with two or more characters and a zero byte or the segment's end
  // right after it. Binary data that happens to start with a printable byte therefore gets the
  // bare APP number.
  if (end >= 2 && (end == data.size() || data[end] == '\0')) {
    name += " \"" + std::string(data.substr(0, end)) + "\"";
  }
  return name;
}

// Reads and writes the numbers of a TIFF block in its byte order; every
// access is checked against the block's size by the caller's `fits`.
class Tiff {
public:
  // The first two bytes give the byte order and the next two hold 42 in that order. When neither
  // header matches, ifd0() gives 0 and findEntry() finds nothing, so callers need no separate
  // check.
  explicit Tiff(std::string_view bytes) : bytes_(bytes) {
    little_ = startsWith(bytes, std::string_view("II*\0", 4));
    valid_ = little_ || startsWith(bytes, std::string_view("MM\0*", 4));
  }
  bool valid() const { return valid_; }
  // Written as a subtraction after the first test, so that a huge offset or size taken from the
  // file cannot wrap around and seem to fit.
  bool fits(uint64_t at, uint64_t size) const {
    return at <= bytes_.size() && size <= bytes_.size() - at;
  }
  // The bytes are made unsigned first, or a char above 0x7F would spread its sign into the upper
  // bits. The bytes 34 12 in a little-endian block and 12 34 in a big-endian one both give 0x1234.
  uint32_t u16(size_t at) const {
    const auto b0 = static_cast<uint8_t>(bytes_[at]), b1 = static_cast<uint8_t>(bytes_[at + 1]);
    return little_ ? b0 | uint32_t{b1} << 8 : uint32_t{b0} << 8 | b1;
  }
  // The two halves are read with u16, so only their order depends on the byte order here.
  uint32_t u32(size_t at) const {
    return little_ ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  }
  // Static, and working on a string passed in, because a Tiff only views its block: callers patch
  // a copy while the Tiff goes on reading the unchanged original.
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
      // The 12-byte entries follow a 2-byte count. The first one is at ifd + 2, so no entry can be
      // at offset 0, which leaves 0 free to mean not found.
      const uint64_t entry = ifd + 2 + uint64_t{i} * 12;
      // The count comes from the file and may promise more entries than there is room for; the
      // search ends at the first one that would cross the end of the block.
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
    // An entry is a 2-byte tag, a 2-byte type, a 4-byte count and 4 bytes of value or offset,
    // hence the +2, +4 and +8 here and below. Entry 0 is accepted, so the result of findEntry can
    // be passed in unchecked.
    if (entry == 0 || u32(entry + 4) != 1) {
      return -1;
    }
    const uint32_t type = u16(entry + 2);
    // A SHORT fills the first two of the four value bytes in both byte orders, so it must be read
    // as 16 bits: a big-endian 6 is stored as 00 06 00 00, which u32 would read as 393216.
    return type == 3 ? int64_t{u16(entry + 8)} : type == 4 ? int64_t{u32(entry + 8)} : -1;
  }
  // The offset of the first directory is stored at byte 4 of the header; 0 is returned when the
  // block is too short to hold it.
  size_t ifd0() const { return valid_ && fits(4, 4) ? u32(4) : 0; }

private:
  std::string_view bytes_;
  bool little_ = false;
  bool valid_ = false;
};

constexpr uint32_t kOrientationTag = 0x0112;
constexpr uint32_t kExifIfdTag = 0x8769;
constexpr uint32_t kPixelWidthTag = 0xA002, kPixelHeightTag = 0xA003;

// Writes `value` into a SHORT or LONG entry with one value, if it fits the
// type.
void putSingle(std::string& bytes, const Tiff& tiff, size_t entry, uint32_t value) {
  // The entry must not be 0, so callers test it with single() first. The type is read from the
  // original block, which has the same layout as the bytes being patched.
  const uint32_t type = tiff.u16(entry + 2);
  // A value over 65535 for a SHORT leaves the entry as it was; cutting it to its low 16 bits would
  // store a wrong number.
  if (type == 3 && value <= 0xFFFF) {
    Tiff::put16(bytes, tiff.little(), entry + 8, value);
  } else if (type == 4) {
    Tiff::put32(bytes, tiff.little(), entry + 8, value);
  }
}

// The XMP packet's tiff:Orientation (attribute or element) set to 1, in
// place: the value is one digit, so the packet keeps its size.
void xmpUpright(std::string& xmp) {
  constexpr std::string_view kName = "tiff:Orientation";
  // Each search starts one byte after the last hit, so every mention in the packet is looked at,
  // not just the first.
  for (size_t at = xmp.find(kName); at != std::string::npos; at = xmp.find(kName, at + 1)) {
    size_t value = at + kName.size();
    // The attribute form has an equals sign and a quotation mark between the name and the digit,
    // two bytes to step over; the element form has only the closing bracket of its start tag.
    if (value + 2 < xmp.size() && xmp[value] == '=' &&
        (xmp[value + 1] == '"' || xmp[value + 1] == '\'')) {
      value += 2;
    } else if (value + 1 < xmp.size() && xmp[value] == '>') {
      value += 1;
    } else {
      continue;
    }
    // The digit must be followed at once by a quotation mark or the next tag, so a longer number
    // such as 12 is left alone. The name in an element's end tag also gets this far, but is
    // changed only if such a digit follows it.
    if (value + 1 < xmp.size() && xmp[value] >= '1' && xmp[value] <= '8' &&
        (xmp[value + 1] == '"' || xmp[value + 1] == '\'' || xmp[value + 1] == '<')) {
      xmp[value] = '1';
    }
  }
}

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many continuation bytes follow. A byte that can't lead a sequence is
    // given the whole text's size, which is more than can remain, so the length test below rejects
    // it.
    const size_t extra = c < 0x80             ? 0
                         : (c & 0xE0) == 0xC0 ? 1
                         : (c & 0xF0) == 0xE0 ? 2
                         : (c & 0xF8) == 0xF0 ? 3
                                              : text.size();
    if (extra > text.size() - i - 1) {
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      // Continuation bytes have the form 10xxxxxx; the length test above makes sure that text[i +
      // k] exists.
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        return false;
      }
    }
    i += extra + 1;
  }
  return true;
}

// Latin-1 bytes equal the first 256 code points, so each one from 0x80 up becomes two bytes: 0xE9
// gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
std::string latin1ToUtf8(std::string_view text) {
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
bool isPngKeyword(std::string_view keyword) {
  if (keyword.empty() || keyword.size() > 79 || keyword.front() == ' ' || keyword.back() == ' ' ||
      keyword.find("  ") != std::string_view::npos) {
    return false;
  }
  // Bytes 127 to 160 are left out: the delete and control codes, and the no-break space at 160.
  return std::all_of(keyword.begin(), keyword.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 32 && byte <= 126) || byte >= 161;
  });
}

// Called once per item in order, with last set for the final one: A, B and C become "A, B and C".
// A single item gets no separator, since the list is still empty when it is added.
void append(std::string& list, const std::string& item, bool last) {
  if (!list.empty()) {
    list += last ? " and " : ", ";
  }
  list += item;
}

// The caller makes sure that four bytes are there; nothing is checked here.
uint32_t bigEndian32(std::string_view bytes, size_t at) {
  return uint32_t{static_cast<uint8_t>(bytes[at])} << 24 |
         uint32_t{static_cast<uint8_t>(bytes[at + 1])} << 16 |
         uint32_t{static_cast<uint8_t>(bytes[at + 2])} << 8 | static_cast<uint8_t>(bytes[at + 3]);
}

} // namespace

// The problems list doesn't count: it holds sentences for the user, not data to write, and
// fitMetadata reports it whether or not anything else is left.
bool Metadata::empty() const {
  return icc.empty() && exif.empty() && xmp.empty() && extendedXmp.empty() && photoshop.empty() &&
         comments.empty() && text.empty() && !resolution.given() && !pngColour.any();
}

// Names what is held for use inside a warning, for instance "EXIF, XMP and the ICC profile". The
// Photoshop block is called IPTC, and both forms of XMP give one name.
std::string Metadata::kinds() const {
  std::vector<std::string> names;
  if (!exif.empty()) {
    names.emplace_back("EXIF");
  }
  if (!xmp.empty() || !extendedXmp.empty()) {
    names.emplace_back("XMP");
  }
  if (!photoshop.empty()) {
    names.emplace_back("IPTC");
  }
  if (!icc.empty()) {
    names.emplace_back("the ICC profile");
  }
  if (!comments.empty()) {
    names.emplace_back(comments.size() == 1 ? "a comment" : "comments");
  }
  if (!text.empty()) {
    names.emplace_back("PNG text");
  }
  if (resolution.given()) {
    names.emplace_back("the resolution");
  }
  if (pngColour.any()) {
    names.emplace_back("PNG colour chunks");
  }
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    append(list, names[i], i + 1 == names.size());
  }
  return list;
}

// Sorts the segments by marker and signature. The first EXIF block and XMP packet are kept, ICC
// pieces are placed by their number and joined at the end, and what can't be carried goes into
// problems, for fitMetadata to report. The ICC pieces are views into the segments until they are
// joined.
Metadata metadataFromJpeg(const std::vector<JpegSegment>& segments) {
  Metadata metadata;
  // The ICC profile's segments: each names its number and the count.
  std::vector<std::string_view> icc;
  bool iccDamaged = false;
  // Segments that are not carried and are told: multi-picture data and
  // those the tool does not know.
  bool multiPicture = false;
  std::vector<std::string> unknown;
  // A second EXIF block or XMP packet: the first is the one kept.
  std::vector<std::string> repeated;
  for (const JpegSegment& segment : segments) {
    const std::string_view data = segment.data;
    if (segment.marker == kJpegApp1) {
      // The block starts after five signature bytes and one pad byte, so a segment of six bytes or
      // fewer has no block in it and doesn't take the place of a later, real one.
      if (startsWith(data, kExifSignature) && data.size() > 6 && metadata.exif.empty()) {
        metadata.exif = data.substr(6);
      } else if (startsWith(data, kXmpSignature) && metadata.xmp.empty()) {
        metadata.xmp = data.substr(kXmpSignature.size());
      } else if (startsWith(data, kExtendedXmpSignature)) {
        // The parts stay separate and in file order, with whatever follows the signature
        // untouched, so that jpegSegments can write each one back as it came.
        metadata.extendedXmp.emplace_back(data.substr(kExtendedXmpSignature.size()));
      } else if (!startsWith(data, kExifSignature) && !startsWith(data, kXmpSignature)) {
        unknown.push_back(segmentName(segment));
      } else if (data.size() > 6) { // an EXIF segment with no block loses nothing
        // What gets here has an EXIF or XMP signature. The XMP signature alone is 29 bytes long,
        // so the size test passes over nothing but EXIF segments without a block.
        repeated.push_back(segmentName(segment));
      }
    } else if (segment.marker == kJpegApp2 && startsWith(data, kMpfSignature)) {
      multiPicture = true;
    } else if (segment.marker == kJpegApp2 && startsWith(data, kIccSignature)) {
      // Without both the number and the count byte the piece can't be placed. The loop goes on,
      // since the other kinds of metadata can still be read.
      if (data.size() < kIccSignature.size() + 2) {
        iccDamaged = true;
        continue;
      }
      const auto number = static_cast<uint8_t>(data[kIccSignature.size()]);
      const auto count = static_cast<uint8_t>(data[kIccSignature.size() + 1]);
      // The first ICC segment sets how many slots there are, and the later ones must name the same
      // count.
      if (icc.empty()) {
        icc.resize(count);
      }
      // With a count of 3, the numbers 1 to 3 are accepted once each; 0, 4, a second 2 or a
      // segment that says 4 in all marks the profile as damaged. The number is checked before it
      // is used as an index.
      if (count == 0 || count != icc.size() || number == 0 || number > count ||
          !icc[number - 1].empty()) {
        iccDamaged = true;
        continue;
      }
      // Numbers start at 1 and slots at 0. Placing by number makes the order of the segments in
      // the file irrelevant.
      icc[number - 1] = data.substr(kIccSignature.size() + 2);
      iccDamaged = iccDamaged || icc[number - 1].empty();
    } else if (segment.marker == kJpegApp13 && startsWith(data, kPhotoshopSignature)) {
      // A long resource block is split over several segments.
      metadata.photoshop += data.substr(kPhotoshopSignature.size());
    } else if (segment.marker == kJpegCom) {
      metadata.comments.emplace_back(data);
    } else if (!(segment.marker == kJpegApp0 && startsWith(data, kJfifSignature)) &&
               !(segment.marker == kJpegApp14 && startsWith(data, "Adobe"))) {
      // JFIF and Adobe's colour transform are the encoder's own (each
      // encoder writes what its data needs; the resolution is carried).
      unknown.push_back(segmentName(segment));
    }
  }
  if (multiPicture) {
    metadata.problems.emplace_back(
        "its multi-picture data (the APP2 \"MPF\" segment: further images, such as a large "
        "preview, found by their offsets in the file) is not written: those offsets and images "
        "would not fit the new file");
  }
  // "its JPEG segments A and B are not written: " + why, each name once.
  const auto tell = [&](std::vector<std::string>& names, const char* why) {
    if (names.empty()) {
      return;
    }
    // unique removes only neighbours that are equal, so the names have to be sorted first.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
      append(list, names[i], i + 1 == names.size());
    }
    metadata.problems.push_back(
        std::string(names.size() == 1 ? "its JPEG segment " : "its JPEG segments ") + list +
        (names.size() == 1 ? " is" : " are") + " not written: " + why);
  };
  tell(unknown, "what they hold is not known to the tool, and may describe the picture as it "
                "was before the effect");
  tell(repeated, "a JPEG holds one EXIF block and one XMP packet, and the first of each is the "
                 "one kept");
  // A segment that never came leaves its slot empty: numbers 1 and 3 of 3 leave icc[1] empty.
  // Without this test the profile would be joined with a hole in it.
  for (const std::string_view part : icc) {
    iccDamaged = iccDamaged || part.empty();
  }
  if (iccDamaged) {
    metadata.problems.emplace_back("its ICC profile is damaged (its segments are missing, "
                                   "repeated or misnumbered), so it is not written");
  } else {
    for (const std::string_view part : icc) {
      metadata.icc += part;
    }
  }
  return metadata;
}

// The reverse of metadataFromJpeg. Only the ICC profile and the Photoshop block are split here;
// EXIF, XMP and comments go into one segment each whatever their size, so fitJpegBlocks has to run
// first to remove those that are too large.
std::vector<JpegSegment> jpegSegments(const Metadata& metadata) {
  std::vector<JpegSegment> segments;
  auto add = [&](int marker, std::string_view signature, std::string_view data) {
    JpegSegment segment{marker, std::string(signature)};
    segment.data += data;
    segments.push_back(std::move(segment));
  };
  if (!metadata.exif.empty()) {
    // The pad byte after the signature is written here, which is why the six bytes are spelled out
    // instead of using the five of kExifSignature.
    add(kJpegApp1, std::string_view("Exif\0\0", 6), metadata.exif);
  }
  if (!metadata.xmp.empty()) {
    add(kJpegApp1, kXmpSignature, metadata.xmp);
  }
  for (const std::string& part : metadata.extendedXmp) {
    add(kJpegApp1, kExtendedXmpSignature, part);
  }
  if (!metadata.icc.empty()) {
    // Rounded up: a profile one byte longer than kIccPerSegment takes two segments, the second
    // with a single byte of data.
    const size_t count = (metadata.icc.size() + kIccPerSegment - 1) / kIccPerSegment;
    for (size_t i = 0; i < count; ++i) {
      std::string head(kIccSignature);
      // The number, from 1, and the count are stored in one byte each, so the profile must not be
      // longer than kMaxJpegIcc; a count of 256 would be stored as 0.
      head += static_cast<char>(i + 1);
      head += static_cast<char>(count);
      add(kJpegApp2, head,
          std::string_view(metadata.icc).substr(i * kIccPerSegment, kIccPerSegment));
    }
  }
  // These pieces carry no numbers: a reader joins them in file order, so they must be added from
  // front to back.
  constexpr size_t kPhotoshopPerSegment = kJpegSegmentBytes - kPhotoshopSignature.size();
  for (size_t at = 0; at < metadata.photoshop.size(); at += kPhotoshopPerSegment) {
    add(kJpegApp13, kPhotoshopSignature,
        std::string_view(metadata.photoshop).substr(at, kPhotoshopPerSegment));
  }
  for (const std::string& comment : metadata.comments) {
    add(kJpegCom, {}, comment);
  }
  return segments;
}

// Writes the text form of a raw profile: the kind on a line, the byte count padded to eight
// columns, then hexadecimal digits. A profile of 5 bytes has seven spaces before the 5.
std::string rawProfileText(std::string_view kind, std::string_view bytes) {
  std::string length = std::to_string(bytes.size());
  std::string text = "\n" + std::string(kind) + "\n" +
                     std::string(8 - std::min<size_t>(8, length.size()), ' ') + length + "\n";
  constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<uint8_t>(bytes[i]);
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
    // A line ends after 36 bytes, which are 72 digits, and after the last byte, so an exact
    // multiple of 36 doesn't get an empty line.
    if (i % 36 == 35 || i + 1 == bytes.size()) {
      text += '\n';
    }
  }
  return text;
}

// The reverse of rawProfileText. An empty result means that the text is malformed or holds no
// bytes; addPngText treats both alike and keeps the entry as plain text.
std::string rawProfileBytes(std::string_view text) {
  // "\n" kind "\n" spaces length "\n" hex digits and white space.
  if (!startsWith(text, "\n")) {
    return {};
  }
  // The kind on this line is skipped without a look, as the caller takes it from the keyword.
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
  // At most twelve digits are read, so the 64-bit length can't overflow. A thirteenth digit then
  // fails the test for a line end below.
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - digits < 12) {
    length = length * 10 + static_cast<uint64_t>(text[at++] - '0');
  }
  // Each byte takes two digits, so a length over half the text can't be true. It is refused here,
  // before reserve would ask for that much memory.
  if (at == digits || at >= text.size() || text[at] != '\n' || length > text.size() / 2) {
    return {};
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(length));
  // The first digit of a pair while it waits for the second, or -1 between pairs. White space may
  // fall anywhere, even inside a pair.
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
  // A digit left without its partner, or a byte count other than the declared one, means that the
  // text was cut or changed, and then none of it is used.
  if (high >= 0 || bytes.size() != length) {
    return {};
  }
  return bytes;
}

// Wraps bare IPTC records in a Photoshop resource, the one form Metadata::photoshop holds, so the
// writers need to know only that form.
std::string iptcResource(std::string_view records) {
  // The one resource (0x0404) that holds them, with an empty name, padded
  // to an even size.
  std::string block("8BIM\x04\x04\0\0", 8);
  // The size is stored big-endian and leaves out the pad byte: 5 bytes of records are stored with
  // size 5 in a block of 8 + 4 + 5 + 1 = 18 bytes.
  for (int shift = 24; shift >= 0; shift -= 8) {
    block += static_cast<char>(records.size() >> shift & 0xFF);
  }
  block += records;
  if (records.size() % 2 != 0) {
    block += '\0';
  }
  return block;
}

// Walks the resources of a Photoshop block, returns the data of the first non-empty IPTC one and
// puts the others into rest as they stand, headers included. rest is cleared first, so what it
// held before is lost.
std::string iptcRecords(std::string_view photoshop, std::string& rest) {
  std::string records;
  rest.clear();
  size_t at = 0;
  while (at + 12 <= photoshop.size() && photoshop.substr(at, 4) == "8BIM") {
    // The name is a length byte and its characters, padded to an even size. An empty name counts
    // 1, is padded to 2, and puts the size field at at + 8.
    const size_t name = 1 + static_cast<uint8_t>(photoshop[at + 6]);
    const size_t sizeAt = at + 6 + name + name % 2;
    if (sizeAt + 4 > photoshop.size()) {
      break;
    }
    const uint64_t size = bigEndian32(photoshop, sizeAt);
    // Resources start at even offsets, so data of odd size is followed by a pad byte. The sum is
    // 64 bits wide, as the size from the file may be close to 4 GiB.
    const uint64_t end = sizeAt + 4 + size + size % 2;
    if (sizeAt + 4 + size > photoshop.size()) {
      break;
    }
    // Once records are found, a further IPTC resource goes to rest like any other instead of
    // replacing them.
    if (photoshop.substr(at + 4, 2) == std::string_view("\x04\x04", 2) && records.empty()) {
      records = photoshop.substr(sizeAt + 4, static_cast<size_t>(size));
    } else {
      rest +=
          photoshop.substr(at, static_cast<size_t>(std::min<uint64_t>(end, photoshop.size()) - at));
    }
    // The last resource may lack its pad byte, which would put end one past the block, so the step
    // is held to the block's size.
    at = static_cast<size_t>(std::min<uint64_t>(end, photoshop.size()));
  }
  // Where the walk stopped early, at a bad signature or a size that runs past the end, the
  // remaining bytes are kept in rest unread.
  if (at < photoshop.size()) {
    rest += photoshop.substr(at);
  }
  return records;
}

// Sorts one PNG text entry: an XMP packet or a raw profile goes to its own field, and anything
// else, including a second copy of a kind already there, stays in the text list. The order of
// calls therefore decides which copy is kept.
void addPngText(Metadata& metadata, TextEntry entry) {
  if (entry.keyword == kXmpKeyword && metadata.xmp.empty()) {
    metadata.xmp = std::move(entry.text);
    return;
  }
  if (startsWith(entry.keyword, kRawProfile)) {
    const std::string_view kind = std::string_view(entry.keyword).substr(kRawProfile.size());
    std::string bytes = rawProfileBytes(entry.text);
    std::string* into = nullptr;
    // The kind named APP1 may hold either EXIF or XMP, so the signature decides. It is removed
    // here because the fields hold the bare block, and jpegSegments puts it back.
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
      bytes = iptcResource(bytes);
      into = &metadata.photoshop;
    }
    // If the profile couldn't be decoded or the field is already filled, the entry falls through
    // to the text list with its text unchanged: bytes is a decoded copy.
    if (into != nullptr && !bytes.empty() && into->empty()) {
      *into = std::move(bytes);
      return;
    }
  }
  metadata.text.push_back(std::move(entry));
}

// Lists the text entries for a PNG. EXIF, the ICC profile and the resolution are not among them.
// Entries that came from PNG text go last and unchanged.
std::vector<TextEntry> pngTextChunks(const Metadata& metadata) {
  std::vector<TextEntry> chunks;
  if (!metadata.xmp.empty()) {
    // Marked international because XMP is UTF-8, which the plain text chunk, being Latin-1, can't
    // declare.
    TextEntry xmp;
    xmp.keyword = kXmpKeyword;
    xmp.text = metadata.xmp;
    xmp.international = true;
    chunks.push_back(std::move(xmp));
  }
  if (!metadata.photoshop.empty()) {
    TextEntry iptc;
    // The keyword is one that addPngText recognises, so a PNG written here gives the same
    // Photoshop block when it is read again.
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

// The value is a number from 1 to 8 whatever the block holds: a missing tag, a bad header and an
// unknown value all give 1, which means upright.
int exifOrientation(std::string_view exif) {
  const Tiff tiff(exif);
  const size_t entry = tiff.findEntry(tiff.ifd0(), kOrientationTag);
  // Only a SHORT from 1 to 8 is an orientation; anything else reads as 1.
  if (entry == 0 || tiff.u16(entry + 2) != 3) {
    return 1;
  }
  const int64_t value = tiff.single(entry);
  return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
}

// Called once the pixels have been turned as the given orientation says, so that a viewer doesn't
// turn them again. The block keeps its size, since only values inside entries are replaced. An
// orientation of 1 or less leaves everything alone.
void markUpright(Metadata& metadata, int orientation) {
  if (orientation <= 1) {
    return;
  }
  xmpUpright(metadata.xmp);
  // A full copy, because the Tiff below keeps a view of it while metadata.exif is changed, and
  // because it is what the block is restored from.
  const std::string original = metadata.exif;
  const Tiff tiff(original);
  const size_t entry = tiff.findEntry(tiff.ifd0(), kOrientationTag);
  // Without a usable orientation entry the EXIF is left untouched; the XMP was handled above on
  // its own.
  if (tiff.single(entry) < 0) {
    return;
  }
  std::string& bytes = metadata.exif;
  // Orientations 5 to 8 involve a quarter turn, so the picture's sides change places: 6000 x 4000
  // becomes 4000 x 6000. The others keep width and height.
  if (orientation >= 5) {
    const int64_t exifIfd = tiff.single(tiff.findEntry(tiff.ifd0(), kExifIfdTag));
    if (exifIfd > 0) {
      const size_t widthEntry = tiff.findEntry(static_cast<uint64_t>(exifIfd), kPixelWidthTag);
      const size_t heightEntry = tiff.findEntry(static_cast<uint64_t>(exifIfd), kPixelHeightTag);
      const int64_t width = tiff.single(widthEntry), height = tiff.single(heightEntry);
      // Both sizes must be readable: writing only one of them would give the picture two equal
      // sides.
      if (width >= 0 && height >= 0) {
        putSingle(bytes, tiff, widthEntry, static_cast<uint32_t>(height));
        putSingle(bytes, tiff, heightEntry, static_cast<uint32_t>(width));
      }
    }
  }
  putSingle(bytes, tiff, entry, 1);
  // A block whose directories overlap could have the swap reach the
  // orientation's entry: then only the orientation is rewritten.
  if (exifOrientation(bytes) != 1) {
    bytes = original;
    putSingle(bytes, tiff, entry, 1);
  }
}

namespace {

constexpr uint32_t kGpsIfdTag = 0x8825, kInteropIfdTag = 0xA005;
// The descriptive tags of a first directory that EXIF keeps (the image
// description apart, which is a TIFF file's comment).
constexpr uint32_t kDescriptiveTags[] = {0x010F, 0x0110, 0x0131, 0x0132, 0x013B, 0x8298};
// What one copy may hold: more entries or bytes than a camera writes is
// a crafted file.
constexpr uint32_t kMostEntries = 1024;
constexpr size_t kMostExifCopy = size_t{16} << 20;

bool isDescriptive(uint32_t tag) {
  return std::find(std::begin(kDescriptiveTags), std::end(kDescriptiveTags), tag) !=
         std::end(kDescriptiveTags);
}

// The values of these tags are offsets of further directories, so a copy has to move the directory
// and rewrite the offset instead of copying the value.
bool isSubIfd(uint32_t tag) {
  return tag == kExifIfdTag || tag == kGpsIfdTag || tag == kInteropIfdTag;
}

// The bytes of one value of a TIFF type; 0 for a type not known.
uint32_t typeBytes(uint32_t type) {
  switch (type) {
  case 1:
  case 2:
  case 6:
  case 7:
    return 1;
  case 3:
  case 8:
    return 2;
  case 4:
  case 9:
  case 11:
  case 13:
    return 4;
  case 5:
  case 10:
  case 12:
    return 8;
  // With 0 the size of the value can't be known, so copyIfd drops the entry and tiffTagBytes
  // returns nothing.
  default:
    return 0;
  }
}

// Copies the directory at `ifd` of `from` onto the end of `to`, whose byte
// 0 stands at `base` in the file it goes into, the entries `keep` takes,
// each value after the directory and the sub-directories after those.
// Returns its offset (from base's origin), or 0 when nothing was kept.
bool keepAll(uint32_t) { return true; }

uint64_t copyIfd(const Tiff& from, std::string_view bytes, uint64_t ifd, std::string& to,
                 uint64_t base, bool (*keep)(uint32_t), int depth) {
  // The first call passes depth 0 or 1. The limit allows a directory, its EXIF directory and the
  // interoperability directory below that, and it ends the recursion in a file whose directories
  // point at each other.
  if (depth > 2 || ifd == 0 || !from.fits(ifd, 2)) {
    return 0;
  }
  struct Entry {
    size_t at;
    uint32_t tag, type, count, size;
  };
  std::vector<Entry> kept;
  const uint32_t count = std::min(from.u16(static_cast<size_t>(ifd)), kMostEntries);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = ifd + 2 + uint64_t{i} * 12;
    if (!from.fits(at, 12)) {
      break;
    }
    const auto e = static_cast<size_t>(at);
    const uint32_t tag = from.u16(e), type = from.u16(e + 2), n = from.u32(e + 4);
    // Worked out in 64 bits, as the count may be close to 4 billion and a value up to 8 bytes
    // long. Entries over kMostExifCopy are skipped, so the size fits the 32-bit field of Entry.
    const uint64_t size = uint64_t{typeBytes(type)} * n;
    // An entry is dropped when its type is unknown, it is empty or too large, keep refuses its
    // tag, or its value lies outside the block. A directory link must also be a single LONG or IFD
    // offset. The remaining entries are still copied.
    if (typeBytes(type) == 0 || n == 0 || size > kMostExifCopy || !keep(tag) ||
        (isSubIfd(tag) && (n != 1 || (type != 4 && type != 13))) ||
        (size > 4 && !from.fits(from.u32(e + 8), size))) {
      continue;
    }
    kept.push_back({e, tag, type, n, static_cast<uint32_t>(size)});
  }
  if (kept.empty() || to.size() > kMostExifCopy) {
    return 0;
  }
  const bool little = from.little();
  const auto pad = [&] {
    if (to.size() % 2 != 0) {
      to.push_back('\0');
    }
  };
  // Directories and outside values start at even offsets within the string; a zero byte is added
  // where the last piece ended on an odd one.
  pad();
  const uint64_t place = base + to.size();
  const size_t start = to.size();
  // Room for the count, the entries and the link to a next directory. That link stays zero, so the
  // copy ends the chain and a thumbnail directory isn't brought along.
  to.append(2 + kept.size() * 12 + 4, '\0');
  Tiff::put16(to, little, start, static_cast<uint32_t>(kept.size()));
  std::vector<std::pair<size_t, uint32_t>> subs; // the entry's place in `to`, the source offset
  for (size_t i = 0; i < kept.size(); ++i) {
    const Entry& e = kept[i];
    const size_t out = start + 2 + i * 12;
    // Tag, type and count are copied as raw bytes, which works because the copy keeps the byte
    // order of its source.
    to.replace(out, 8, bytes.substr(e.at, 8));
    if (isSubIfd(e.tag)) {
      // Links are only noted here: the directories they lead to are copied after this one's
      // values, and the place in the string is stored because appending may move its memory.
      subs.emplace_back(out, from.u32(e.at + 8));
    } else if (e.size <= 4) {
      // Values of up to four bytes stand in the entry itself, so all four bytes are copied as they
      // are.
      to.replace(out + 8, 4, bytes.substr(e.at + 8, 4));
    } else {
      pad();
      // Offsets count from the start of the destination file, hence base. With base 0 and 100
      // bytes written so far, the value goes to offset 100.
      Tiff::put32(to, little, out + 8, static_cast<uint32_t>(base + to.size()));
      to.append(bytes.substr(from.u32(e.at + 8), e.size));
    }
  }
  for (const auto& [out, offset] : subs) {
    // A link back to the directory being copied is refused at once; longer loops are ended by the
    // depth limit.
    const uint64_t sub =
        offset == ifd ? 0 : copyIfd(from, bytes, offset, to, base, keepAll, depth + 1);
    // A sub-directory that could not be copied is pointed at by nothing:
    // its entry is given the tag of no directory, which readers skip.
    Tiff::put32(to, little, out + 8, static_cast<uint32_t>(sub));
    if (sub == 0) {
      Tiff::put16(to, little, out, 0xFFFF);
    }
  }
  // TIFF offsets have 32 bits, so a directory that starts beyond them counts as not copied.
  return place > 0xFFFFFFFF ? 0 : place;
}

} // namespace

bool exifLittleEndian(std::string_view exif) { return Tiff(exif).little(); }

// Builds a separate EXIF block from a TIFF file: the descriptive tags, the orientation, and the
// EXIF and GPS directories. Tags about the pixel data are left behind, since they describe how
// this file stores its image. Empty when there is nothing to keep.
std::string exifFromTiffFile(std::string_view file) {
  const Tiff tiff(file);
  if (!tiff.valid()) {
    return {};
  }
  const size_t ifd0 = tiff.ifd0();
  bool any = false;
  for (uint32_t tag : kDescriptiveTags) {
    // The orientation alone isn't counted here, so a file that has no other EXIF tag gives no
    // block.
    any = any || tiff.findEntry(ifd0, tag) != 0;
  }
  any = any || tiff.findEntry(ifd0, kExifIfdTag) != 0 || tiff.findEntry(ifd0, kGpsIfdTag) != 0;
  if (!any) {
    return {};
  }
  // The first four header bytes are taken over, and with them the byte order. The offset of the
  // directory is left at zero and filled in below, once copyIfd has told where it is.
  std::string exif(file.substr(0, 4));
  exif.append(4, '\0');
  const uint64_t at = copyIfd(
      tiff, file, ifd0, exif, 0,
      [](uint32_t tag) {
        return tag == kOrientationTag || tag == kExifIfdTag || tag == kGpsIfdTag ||
               isDescriptive(tag);
      },
      0);
  if (at == 0) {
    return {};
  }
  Tiff::put32(exif, tiff.little(), 4, static_cast<uint32_t>(at));
  return exif;
}

// The raw bytes of a tag in the first directory, in the file's own byte order, which the caller
// has to allow for. A missing tag, an unknown type and a value outside the file all give an empty
// string.
std::string tiffTagBytes(std::string_view file, uint32_t tag) {
  const Tiff tiff(file);
  const size_t entry = tiff.findEntry(tiff.ifd0(), tag);
  if (entry == 0) {
    return {};
  }
  // Up to four bytes stand in the entry itself at +8; with more, that field holds their offset.
  const uint64_t size = uint64_t{typeBytes(tiff.u16(entry + 2))} * tiff.u32(entry + 4);
  const uint64_t at = size <= 4 ? entry + 8 : tiff.u32(entry + 8);
  return tiff.fits(at, size)
             ? std::string(file.substr(static_cast<size_t>(at), static_cast<size_t>(size)))
             : std::string();
}

std::vector<std::pair<uint32_t, std::string>> exifDescriptiveTags(std::string_view exif) {
  std::vector<std::pair<uint32_t, std::string>> tags;
  const Tiff tiff(exif);
  for (uint32_t tag : kDescriptiveTags) {
    const size_t entry = tiff.findEntry(tiff.ifd0(), tag);
    // Type 2 is ASCII text; one of these tags stored as another type is passed over.
    if (entry == 0 || tiff.u16(entry + 2) != 2) {
      continue;
    }
    const uint32_t count = tiff.u32(entry + 4);
    const uint64_t at = count <= 4 ? entry + 8 : tiff.u32(entry + 8);
    if (!tiff.fits(at, count)) {
      continue;
    }
    std::string text(exif.substr(static_cast<size_t>(at), count));
    // Cut at the first zero byte. The string ends in one of its own, so strlen stops even where
    // the file's value has none.
    text.resize(std::strlen(text.c_str()));
    if (!text.empty()) {
      tags.emplace_back(tag, std::move(text));
    }
  }
  return tags;
}

// Copies the EXIF and GPS directories for a file in which the returned bytes will stand at offset
// base. Both offsets come back counted from that file's start, or as 0 where there is no such
// directory. Their links to each other stay correct only if the bytes are put exactly at base.
std::string exifDirectoriesAt(std::string_view exif, uint64_t base, uint32_t& exifIfd,
                              uint32_t& gpsIfd) {
  const Tiff tiff(exif);
  std::string out;
  const int64_t exifAt = tiff.single(tiff.findEntry(tiff.ifd0(), kExifIfdTag));
  // Started at depth 1, as this directory is already one level down, which still leaves room for
  // the interoperability directory.
  exifIfd = exifAt > 0 ? static_cast<uint32_t>(copyIfd(tiff, exif, static_cast<uint64_t>(exifAt),
                                                       out, base, keepAll, 1))
                       : 0;
  const int64_t gpsAt = tiff.single(tiff.findEntry(tiff.ifd0(), kGpsIfdTag));
  gpsIfd = gpsAt > 0 ? static_cast<uint32_t>(
                           copyIfd(tiff, exif, static_cast<uint64_t>(gpsAt), out, base, keepAll, 1))
                     : 0;
  return out;
}
namespace {

constexpr uint32_t kImageWidthTag = 0x0100, kImageLengthTag = 0x0101;
constexpr uint32_t kStripOffsetsTag = 0x0111;
constexpr uint32_t kThumbnailOffsetTag = 0x0201, kThumbnailLengthTag = 0x0202;
// The box of a thumbnail whose old one tells no size, and the largest side
// taken from an old one (a larger "thumbnail" is a preview).
constexpr uint32_t kThumbnailLong = 160, kThumbnailShort = 120, kThumbnailMost = 640;

// Where IFD1 is and what it says of its thumbnail.
struct ThumbnailPlace {
  size_t link = 0;                         // IFD0's link to IFD1; 0: none
  size_t ifd1 = 0;                         // 0: no IFD1 inside the block
  size_t offsetEntry = 0, lengthEntry = 0; // JPEGInterchangeFormat(Length)
  int64_t offset = -1, length = -1;        // their values
  bool strips = false;                     // an uncompressed thumbnail
};

ThumbnailPlace thumbnailPlace(const Tiff& tiff) {
  ThumbnailPlace place;
  const size_t ifd0 = tiff.ifd0();
  if (ifd0 == 0 || !tiff.fits(ifd0, 2)) {
    return place;
  }
  // The link to the next directory follows the last entry: with IFD0 at 8 and 10 entries it is at
  // 8 + 2 + 120 = 130.
  const uint64_t link = ifd0 + 2 + uint64_t{tiff.u16(ifd0)} * 12;
  if (!tiff.fits(link, 4)) {
    return place;
  }
  place.link = static_cast<size_t>(link);
  const uint32_t ifd1 = tiff.u32(place.link);
  // link is already set at this point, so a caller can tell a missing IFD1 from a block without
  // room for the link. A link back to IFD0 counts as no IFD1.
  if (ifd1 == 0 || ifd1 == ifd0 || !tiff.fits(ifd1, 2)) {
    return place;
  }
  place.ifd1 = ifd1;
  place.offsetEntry = tiff.findEntry(ifd1, kThumbnailOffsetTag);
  place.lengthEntry = tiff.findEntry(ifd1, kThumbnailLengthTag);
  place.offset = tiff.single(place.offsetEntry);
  place.length = tiff.single(place.lengthEntry);
  place.strips = tiff.findEntry(ifd1, kStripOffsetsTag) != 0;
  return place;
}

// The width and height in a JPEG's frame header, or 0 x 0.
std::pair<uint32_t, uint32_t> jpegFrameSize(std::string_view jpeg) {
  if (!startsWith(jpeg, "\xFF\xD8")) {
    return {0, 0};
  }
  // Steps from marker to marker; each pass needs the two marker bytes and the two length bytes.
  for (size_t at = 2; at + 4 <= jpeg.size();) {
    if (static_cast<uint8_t>(jpeg[at]) != 0xFF) {
      return {0, 0};
    }
    const auto marker = static_cast<uint8_t>(jpeg[at + 1]);
    if (marker == 0xFF) {
      ++at; // fill byte
      continue;
    }
    // The end of the image or the start of the compressed data: a frame header would have come
    // before either.
    if (marker == 0xD9 || marker == 0xDA) {
      break;
    }
    const size_t length =
        size_t{static_cast<uint8_t>(jpeg[at + 2])} << 8 | static_cast<uint8_t>(jpeg[at + 3]);
    // Frame headers have the markers 0xC0 to 0xCF except 0xC4, 0xC8 and 0xCC, which have other
    // uses in JPEG.
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame && length >= 7 && at + 9 <= jpeg.size()) {
      const auto byte = [&](size_t i) { return uint32_t{static_cast<uint8_t>(jpeg[at + i])}; };
      // After the marker, the length and one byte of sample precision come the height at 5 and the
      // width at 7, so the pair is returned in the opposite order to the file's.
      return {byte(7) << 8 | byte(8), byte(5) << 8 | byte(6)};
    }
    // The length counts its own two bytes but not the marker's. Even a length of 0 moves on by
    // two, so the loop ends.
    at += 2 + length;
  }
  return {0, 0};
}

// The bytes of an entry's values, when they lie outside the entry.
uint64_t valueBytes(const Tiff& tiff, size_t entry) {
  static constexpr uint8_t kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  const uint32_t type = tiff.u16(entry + 2);
  // A type beyond the table counts as 0 bytes. The result is also 0 for values of up to four
  // bytes, which stand inside the entry, so the caller only has to check offsets when it is
  // positive.
  const uint64_t bytes =
      type < std::size(kSizes) ? uint64_t{kSizes[type]} * tiff.u32(entry + 4) : 0;
  return bytes > 4 ? bytes : 0;
}

// Whether the old thumbnail's bytes may go: it ends the block, and nothing
// else lies in them, neither IFD0's link to IFD1 nor any of the directories
// (IFD0, IFD1, the EXIF, GPS and interoperability directories) nor any of
// their values (the maker notes among them). Only then can the
// block be cut back to where the thumbnail began without moving or losing
// another byte.
bool thumbnailEndsBlock(const Tiff& tiff, const ThumbnailPlace& place, size_t size) {
  // The offset and length must add up to exactly the size of the block, and the thumbnail must
  // start after the four bytes of the link, as that link may still be rewritten once the block is
  // cut.
  if (place.offset <= 0 || place.length <= 0 ||
      static_cast<uint64_t>(place.offset) + static_cast<uint64_t>(place.length) != size ||
      static_cast<uint64_t>(place.offset) < place.link + 4) {
    return false;
  }
  const auto from = static_cast<uint64_t>(place.offset);
  // Each directory before the thumbnail, and each value of its entries.
  const auto before = [&](uint64_t ifd) {
    if (!tiff.fits(ifd, 2)) {
      return false;
    }
    const uint64_t count = tiff.u16(static_cast<size_t>(ifd));
    // The end of the directory includes the four bytes of its link to the next one.
    const uint64_t end = ifd + 2 + count * 12 + 4;
    if (end > from || !tiff.fits(ifd, end - ifd)) {
      return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
      const auto entry = static_cast<size_t>(ifd + 2 + i * 12);
      const uint64_t bytes = valueBytes(tiff, entry);
      // Added in 64 bits, since bytes is that wide, so an offset near 4 GiB can't wrap around to a
      // small number.
      if (bytes > 0 && tiff.u32(entry + 8) + bytes > from) {
        return false;
      }
    }
    return true;
  };
  // A directory another one links to (by `tag`); 0 when there is none.
  const auto linked = [&](uint64_t ifd, uint32_t tag) {
    // A missing link reads as -1 and is turned into 0, which the loop below skips.
    return std::max<int64_t>(0, tiff.single(tiff.findEntry(ifd, tag)));
  };
  const uint64_t ifd0 = tiff.ifd0();
  const auto exif = static_cast<uint64_t>(linked(ifd0, kExifIfdTag));
  const uint64_t interop = exif == 0 ? 0 : static_cast<uint64_t>(linked(exif, kInteropIfdTag));
  for (const uint64_t ifd : {ifd0, uint64_t{place.ifd1}, exif,
                             static_cast<uint64_t>(linked(ifd0, kGpsIfdTag)), interop}) {
    if (ifd != 0 && !before(ifd)) {
      return false;
    }
  }
  return true;
}

} // namespace

// Tells what kind of thumbnail IFD1 describes. Jpeg means that its bytes lie inside the block;
// their content needn't be readable, and then the size simply stays unset.
ExifThumbnail exifThumbnail(std::string_view exif) {
  const Tiff tiff(exif);
  const ThumbnailPlace place = thumbnailPlace(tiff);
  ExifThumbnail thumbnail;
  if (place.ifd1 == 0) {
    return thumbnail;
  }
  if (place.offset > 0 && place.length > 0 &&
      tiff.fits(static_cast<uint64_t>(place.offset), static_cast<uint64_t>(place.length))) {
    thumbnail.kind = ExifThumbnail::Jpeg;
    const auto [width, height] = jpegFrameSize(
        exif.substr(static_cast<size_t>(place.offset), static_cast<size_t>(place.length)));
    // Without a size, or with a side over kThumbnailMost, width and height keep their defaults,
    // and thumbnailSize falls back to its own box.
    if (width > 0 && height > 0 && width <= kThumbnailMost && height <= kThumbnailMost) {
      thumbnail.width = width;
      thumbnail.height = height;
    }
  } else if (place.offsetEntry != 0 || place.lengthEntry != 0 || place.strips) {
    thumbnail.kind = ExifThumbnail::Other;
  }
  return thumbnail;
}

// A view into the caller's block, valid only as long as that block is. Empty when there is no JPEG
// thumbnail inside it.
std::string_view exifThumbnailBytes(std::string_view exif) {
  if (exifThumbnail(exif).kind != ExifThumbnail::Jpeg) {
    return {};
  }
  const ThumbnailPlace place = thumbnailPlace(Tiff(exif));
  return exif.substr(static_cast<size_t>(place.offset), static_cast<size_t>(place.length));
}

// Fits the picture into the old thumbnail's box, or one of 160 x 120, turned to match the picture.
// 6000 x 4000 gives 160 x 107 and 4000 x 6000 gives 107 x 160. A picture smaller than the box
// isn't enlarged.
std::pair<uint32_t, uint32_t> thumbnailSize(const ExifThumbnail& old, uint32_t width,
                                            uint32_t height) {
  uint32_t longSide = kThumbnailLong, shortSide = kThumbnailShort;
  if (old.width > 0 && old.height > 0) {
    longSide = std::max(old.width, old.height);
    shortSide = std::min(old.width, old.height);
  }
  const bool wide = width >= height;
  const uint64_t boxWidth = wide ? longSide : shortSide, boxHeight = wide ? shortSide : longSide;
  uint64_t w = width, h = height;
  // Compares the two shapes by cross-multiplying, which avoids fractions: for 6000 x 4000 in 160 x
  // 120, 720000 is at least 640000, so the width is the limit.
  if (w * boxHeight >= h * boxWidth) { // as wide as the box or wider: its width fills it
    if (w > boxWidth) {
      // Adding half the divisor rounds to the nearest: (4000 * 160 + 3000) / 6000 = 107. A very
      // long, thin picture keeps a side of at least 1.
      h = std::max<uint64_t>(1, (h * boxWidth + w / 2) / w);
      w = boxWidth;
    }
  } else if (h > boxHeight) {
    w = std::max<uint64_t>(1, (w * boxHeight + h / 2) / h);
    h = boxHeight;
  }
  return {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

// Returns a copy of the block with the given JPEG as its thumbnail. An empty jpeg removes the
// thumbnail instead, by cutting IFD0's link to IFD1. A block without an IFD1 comes back unchanged.
std::string replaceExifThumbnail(std::string_view exif, std::string_view jpeg, uint32_t width,
                                 uint32_t height) {
  std::string bytes(exif);
  const Tiff tiff(exif);
  const ThumbnailPlace place = thumbnailPlace(tiff);
  if (place.ifd1 == 0) {
    return bytes;
  }
  // The old thumbnail makes room when it ends the block and nothing else
  // lies in it (IFD0's link and IFD1's entries all lie before it).
  if (thumbnailEndsBlock(tiff, place, exif.size())) {
    bytes.resize(static_cast<size_t>(place.offset));
  }
  // Both entries are rewritten as 32-bit values below, so each must be a LONG; single() would
  // accept a SHORT too.
  const auto isLong = [&](size_t entry) { return entry != 0 && tiff.u16(entry + 2) == 4; };
  // The limit keeps the new offsets within 32 bits, with one byte spare for the padding added
  // below.
  if (jpeg.empty() || tiff.single(place.offsetEntry) < 0 || tiff.single(place.lengthEntry) < 0 ||
      !isLong(place.offsetEntry) || !isLong(place.lengthEntry) ||
      jpeg.size() > 0xFFFFFFFEu - exif.size()) {
    // With the link at zero a reader no longer finds IFD1. Its bytes stay where they are, so no
    // other offset in the block has to change.
    Tiff::put32(bytes, tiff.little(), place.link, 0);
    return bytes;
  }
  if (bytes.size() % 2 != 0) {
    bytes += '\0'; // TIFF data begins on a word boundary
  }
  const auto at = static_cast<uint32_t>(bytes.size());
  bytes += jpeg;
  // The entries are found through the original block; they are at the same place in the copy,
  // since only bytes after them were cut or added.
  Tiff::put32(bytes, tiff.little(), place.offsetEntry + 8, at);
  Tiff::put32(bytes, tiff.little(), place.lengthEntry + 8, static_cast<uint32_t>(jpeg.size()));
  // The size tags are updated where IFD1 has them, and none are added, as that would move the data
  // behind them.
  for (const auto& [tag, value] : {std::pair{kImageWidthTag, width}, {kImageLengthTag, height}}) {
    const size_t entry = tiff.findEntry(place.ifd1, tag);
    if (tiff.single(entry) >= 0) {
      putSingle(bytes, tiff, entry, value);
    }
  }
  // Directories that overlap could have that reach the orientation, or
  // IFD0's link to IFD1 itself: unless the orientation is as it was and the
  // new thumbnail is found where it was put, it is left out instead.
  if (exifOrientation(bytes) != exifOrientation(exif) || exifThumbnailBytes(bytes) != jpeg) {
    // Starts again from the untouched block. With an empty jpeg the call returns at the branch
    // that clears the link, so it can't recurse further.
    return replaceExifThumbnail(exif, {}, 0, 0);
  }
  return bytes;
}

namespace {

// The lowest bytes * 8 bits of the value, highest byte first; bits above that are lost, so the
// caller has to keep the value in range.
std::string bigEndian(uint32_t value, int bytes) {
  std::string out;
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out += static_cast<char>(value >> shift & 0xFF);
  }
  return out;
}

uint32_t fileByte(std::string_view file, size_t at) { return static_cast<uint8_t>(file[at]); }

} // namespace

// Returns where to insert the EXIF segment in a finished JPEG, and its bytes, without changing the
// file. The place is after the two-byte start marker, or after a JFIF segment that follows it
// directly, as JFIF's has to stay first.
std::pair<size_t, std::string> placeJpegExif(std::string_view file, const std::string& exif) {
  const auto byte = [&](size_t at) { return fileByte(file, at); };
  size_t at = 2;
  if (file.size() >= 6 && byte(2) == 0xFF && byte(3) == 0xE0) {
    at += 2 + (byte(4) << 8 | byte(5));
  }
  // The length field counts itself, the six signature bytes and the block: 100 bytes of EXIF give
  // 108. It has 16 bits, so the block may be at most 65527 bytes long.
  return {at, "\xFF\xE1" + bigEndian(static_cast<uint32_t>(exif.size() + 8), 2) +
                  std::string("Exif\0\0", 6) + exif};
}

// Returns where to insert the eXIf chunk and its bytes. It goes right before the first IDAT chunk,
// since PNG wants eXIf ahead of the image data.
std::pair<size_t, std::string> placePngExif(std::string_view file, const std::string& exif) {
  const auto byte = [&](size_t at) { return fileByte(file, at); };
  size_t at = 8;
  while (at + 12 <= file.size() && file.substr(at + 4, 4) != "IDAT") {
    const uint32_t length = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    // A chunk takes its data plus 12 bytes for length, type and checksum. The length is compared
    // with what remains before it is added; one that is too long moves to the file's end, which
    // gives the error below.
    at = length <= file.size() - at - 12 ? at + 12 + length : file.size();
  }
  if (at + 12 > file.size()) {
    throw ToolError("cannot place the EXIF in the PNG image: it has no image data.");
  }
  const std::string body = "eXIf" + exif;
  // PNG's checksum covers the type and the data but not the length, so body holds just those two.
  const auto crc =
      static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(body.data()),
                                  static_cast<uInt>(body.size())));
  return {at, bigEndian(static_cast<uint32_t>(exif.size()), 4) + body + bigEndian(crc, 4)};
}

namespace {

// Per metre as per centimetre where it divides by 100, else per inch; at
// most `most` per unit.
Resolution inchesOrCentimetres(const Resolution& resolution, uint32_t most) {
  Resolution result = resolution;
  if (resolution.unit == Resolution::PerMetre) {
    // 10000 per metre becomes exactly 100 per centimetre. 11811 doesn't divide by 100 and becomes
    // 11811 * 0.0254 = 299.9994, rounded to 300 per inch. Both sides must divide, because they
    // share one unit.
    const bool centimetres = resolution.x % 100 == 0 && resolution.y % 100 == 0;
    result.unit = centimetres ? Resolution::PerCentimetre : Resolution::PerInch;
    for (uint32_t Resolution::*side : {&Resolution::x, &Resolution::y}) {
      const uint32_t v = resolution.*side;
      result.*side = centimetres ? v / 100 : static_cast<uint32_t>(std::lround(v * 0.0254));
    }
  }
  // A resolution with one side missing or too large is of no use, so both sides end up as 0, which
  // fitMetadata takes to mean that it can't be written.
  if (result.x > most || result.y > most || result.x == 0 || result.y == 0) {
    result.x = 0;
  }
  if (result.x == 0) {
    result.y = 0;
  }
  return result;
}

// PNG's colour chunks where a container has no place for them: an ICC
// profile or an sRGB chunk says what they stand in for; alone, told.
void dropPngColour(Metadata& metadata, const Warn& warn, const char* container) {
  PngColour& colour = metadata.pngColour;
  if (colour.any()) {
    // With an ICC profile or an sRGB intent nothing is lost by leaving the chunks out, so there is
    // no warning.
    if (metadata.icc.empty() && colour.srgbIntent < 0) {
      warn(std::string("its PNG gAMA and cHRM colour chunks are not written: ") + container +
           " has no place for them (an ICC profile would hold them)");
    }
    colour = PngColour{};
  }
}

// PNG text as comments ("keyword: text"); ImageMagick's raw profiles left
// as text (a second copy of a kind) have no place there.
void textAsComments(Metadata& metadata, const Warn& warn, const char* container) {
  for (TextEntry& entry : metadata.text) {
    if (startsWith(entry.keyword, kRawProfile)) {
      warn("its PNG text \"" + entry.keyword + "\" is not written: " + container +
           " has no place for it");
      continue;
    }
    // Comments are written as UTF-8, the text of tEXt and zTXt is Latin-1.
    // A "Comment" (where a JPEG comment goes in PNG) goes back as it was.
    std::string text = entry.international ? entry.text : latin1ToUtf8(entry.text);
    // The keyword is converted in either case, as PNG keywords are Latin-1 even where the text
    // after them is UTF-8.
    metadata.comments.push_back(
        entry.keyword == "Comment" ? std::move(text) : latin1ToUtf8(entry.keyword) + ": " + text);
  }
  metadata.text.clear();
}

// What a container without a place for them leaves out: extended XMP and,
// where no thumbnail is made anew, the old EXIF thumbnail.
void dropExtendedXmpAndThumbnail(Metadata& metadata, const Warn& warn, const char* container) {
  if (!metadata.extendedXmp.empty()) {
    warn(std::string("its extended XMP (the part of a large XMP packet JPEG keeps apart) is not "
                     "written: ") +
         container + " files have no place for it");
    metadata.extendedXmp.clear();
  }
  // Removing it from a block without a thumbnail would change nothing, so this test is there for
  // the warning.
  if (exifThumbnail(metadata.exif).kind != ExifThumbnail::None) {
    warn(std::string("its EXIF thumbnail is not written: a ") + container +
         " file needs none, and only PNG and JPEG outputs get one made anew");
    metadata.exif = replaceExifThumbnail(metadata.exif, {}, 0, 0);
  }
}

} // namespace

// JPEG stores each density in 16 bits, hence the limit.
Resolution jpegResolution(const Resolution& resolution) {
  return inchesOrCentimetres(resolution, 0xFFFF);
}

Resolution tiffResolution(const Resolution& resolution) {
  return inchesOrCentimetres(resolution, 0xFFFFFFFF);
}

Resolution noResolution(const Resolution& resolution) { return {resolution.unit, 0, 0}; }

// PNG counts per metre only: 300 per inch becomes 300 / 0.0254 = 11811, which inchesOrCentimetres
// turns back into 300. A resolution in any other unit keeps its numbers and its unit.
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
  // PNG keeps its four-byte numbers below 2^31.
  if (result.x > 0x7FFFFFFF || result.y > 0x7FFFFFFF || result.x == 0 || result.y == 0) {
    result.x = 0;
  }
  if (result.x == 0) {
    result.y = 0;
  }
  return result;
}

// A format without a carrier can't hold metadata, so the resolution comes back as zeros with its
// unit kept.
Resolution resolutionFor(const Resolution& resolution, const ImageFormat& format) {
  if (format.carrier == nullptr) {
    return Resolution{resolution.unit, 0, 0};
  }
  return format.carrier->resolution(resolution);
}

void fitJpegColour(Metadata& metadata, const Warn& warn) { dropPngColour(metadata, warn, "JPEG"); }

void fitTiffColour(Metadata& metadata, const Warn& warn) { dropPngColour(metadata, warn, "TIFF"); }

void fitWebpColour(Metadata& metadata, const Warn& warn) { dropPngColour(metadata, warn, "WebP"); }

// Reduces the blocks to what TIFF tags hold. The PNG text has to become comments first, so that it
// is joined into the one description with the others.
void fitTiffBlocks(Metadata& metadata, const Warn& warn) {
  dropExtendedXmpAndThumbnail(metadata, warn, "TIFF");
  textAsComments(metadata, warn, "TIFF");
  // One description, a C string: the comments a line each.
  std::string description;
  for (std::string& comment : metadata.comments) {
    // One zero byte at the end is only the end of a C string and is removed; any zero left after
    // that would cut the description short.
    if (comment.ends_with('\0')) {
      comment.pop_back();
    }
    if (comment.find('\0') != std::string::npos) {
      warn("a comment holding a zero byte is not written: a TIFF description cannot hold it");
    } else if (!comment.empty()) {
      description += (description.empty() ? "" : "\n") + comment;
    }
  }
  metadata.comments.clear();
  if (!description.empty()) {
    metadata.comments.push_back(std::move(description));
  }
}

void fitWebpBlocks(Metadata& metadata, const Warn& warn) {
  dropExtendedXmpAndThumbnail(metadata, warn, "WebP");
  // What WebP can't hold is moved into a second Metadata, so that its empty() and kinds() can
  // decide on the warning and word it. EXIF, XMP and the ICC profile stay.
  Metadata dropped;
  dropped.photoshop = std::exchange(metadata.photoshop, {});
  dropped.comments = std::exchange(metadata.comments, {});
  dropped.text = std::exchange(metadata.text, {});
  if (!dropped.empty()) {
    warn("WebP files cannot hold " + dropped.kinds() +
         ", so they are not written (write PNG, JPEG or TIFF to keep them)");
  }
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

void fitJpegBlocks(Metadata& metadata, const Warn& warn) {
  auto tooLarge = [&](std::string& block, const char* what, size_t most) {
    if (block.size() > most) {
      warn(std::string("its ") + what + " of " + std::to_string(block.size()) +
           " bytes is not written: a JPEG segment holds at most " + std::to_string(most));
      block.clear();
    }
  };
  // An EXIF block that fits only without its thumbnail keeps the rest.
  if (metadata.exif.size() > kMostJpegExif &&
      exifThumbnail(metadata.exif).kind == ExifThumbnail::Jpeg) {
    std::string rest = replaceExifThumbnail(metadata.exif, {}, 0, 0);
    if (rest.size() <= kMostJpegExif) {
      warn("its EXIF thumbnail is not written: with it its EXIF block of " +
           std::to_string(metadata.exif.size()) + " bytes would pass the " +
           std::to_string(kMostJpegExif) +
           " bytes a JPEG segment holds; the rest of the EXIF is written");
      metadata.exif = std::move(rest);
    } else if (rest.size() < metadata.exif.size()) {
      warn("its EXIF block of " + std::to_string(metadata.exif.size()) + " bytes (" +
           std::to_string(rest.size()) +
           " without its thumbnail) is not written: a JPEG segment holds at most " +
           std::to_string(kMostJpegExif));
      metadata.exif.clear();
    }
  }
  // Still needed for a block without a JPEG thumbnail, or one whose size didn't shrink because the
  // thumbnail wasn't at its end.
  tooLarge(metadata.exif, "EXIF block", kMostJpegExif);
  tooLarge(metadata.xmp, "XMP packet", kJpegSegmentBytes - kXmpSignature.size());
  // Text turns into comments before the comments are measured, so that an entry made too long by
  // its keyword is caught too.
  textAsComments(metadata, warn, "JPEG");
  std::vector<std::string> comments;
  for (std::string& comment : metadata.comments) {
    if (comment.size() > kJpegSegmentBytes) {
      warn("a comment of " + std::to_string(comment.size()) +
           " bytes is not written: a JPEG comment holds at most " +
           std::to_string(kJpegSegmentBytes));
    } else {
      comments.push_back(std::move(comment));
    }
  }
  metadata.comments = std::move(comments);
}

// Removes what PNG text can't represent. EXIF, the XMP packet and the Photoshop block pass through
// here unchanged.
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

// Bytes 16 to 19 of an ICC profile name its colour space in four characters, so RGB is followed by
// a space.
bool iccForRgb(std::string_view icc) { return icc.size() >= 20 && icc.substr(16, 4) == "RGB "; }

// Returns the reason a profile can't be used, worded to follow a colon in a warning, or an empty
// string if it can. The first failing test decides.
std::string iccProblem(std::string_view icc, bool gray) {
  constexpr size_t kHeader = 128;
  // The header is followed by a four-byte tag count, so anything shorter has no tag table to read.
  if (icc.size() < kHeader + 4) {
    return "it is too short to be a profile";
  }
  if (bigEndian32(icc, 0) != icc.size()) {
    return "the size it declares is not its size";
  }
  if (icc.substr(36, 4) != "acsp") {
    return "it lacks the profile signature";
  }
  const std::string_view space = icc.substr(16, 4);
  if (space != (gray ? "GRAY" : "RGB ")) {
    if (space == "GRAY" || space == "RGB ") {
      return gray ? "it describes RGB images, and the output is gray"
                  : "it describes gray images, and the output is RGB";
    }
    return gray ? "it is not a profile for gray images" : "it is not a profile for RGB images";
  }
  const std::string_view deviceClass = icc.substr(12, 4);
  if (deviceClass != "mntr" && deviceClass != "scnr" && deviceClass != "prtr" &&
      deviceClass != "spac") {
    return "it is not an input, display, output or colour-space profile";
  }
  const std::string_view connection = icc.substr(20, 4);
  if (connection != "XYZ " && connection != "Lab ") {
    return "its connection space is neither XYZ nor Lab";
  }
  const uint64_t tags = bigEndian32(icc, kHeader);
  // Dividing the room left by the 12 bytes of a table entry gives the most tags that fit: a
  // profile of 156 bytes has room for (156 - 132) / 12 = 2.
  if (tags > (icc.size() - kHeader - 4) / 12) {
    return "its tag table runs past its end";
  }
  for (uint64_t i = 0; i < tags; ++i) {
    const size_t at = kHeader + 4 + static_cast<size_t>(i) * 12;
    const uint64_t offset = bigEndian32(icc, at + 4), size = bigEndian32(icc, at + 8);
    // The size is compared with what lies after the offset, so the two are never added.
    if (offset > icc.size() || size > icc.size() - offset) {
      return "one of its tags lies past its end";
    }
  }
  return {};
}

// Fits the metadata to the output format and returns what is to be written, adding a sentence to
// warnings for what is left out. The order matters: the profile is judged before the colour
// chunks, and the EXIF and its thumbnail before the carrier measures the blocks.
Metadata fitMetadata(Metadata metadata, const ImageFormat& format, const std::string& name,
                     std::vector<std::string>& warnings, bool gray) {
  const Warn warn = [&](const std::string& sentence) {
    warnings.push_back(quote(name) + ": " + sentence + ".");
  };
  // Told first and for any format, since these were lost on reading.
  for (const std::string& problem : metadata.problems) {
    warn(problem);
  }
  metadata.problems.clear();
  const MetadataCarrier* carrier = format.carrier;
  if (carrier == nullptr) {
    if (!metadata.empty()) {
      warn(std::string(formatName(format)) + " files cannot hold " + metadata.kinds() +
           ", so they are not written (write " +
           listFormats(Listing::Names, " or ",
                       [](const ImageFormat& f) { return f.carrier != nullptr; }) +
           " to keep them, or give --strip)");
    }
    return {};
  }
  if (!metadata.icc.empty()) {
    // A rejected profile must be gone before fitColour runs: that step drops the sRGB chunk, or
    // skips a warning, because a profile is there.
    const std::string problem = iccProblem(metadata.icc, gray);
    if (!problem.empty()) {
      warn("its ICC profile is not written: " + problem);
      metadata.icc.clear();
    } else if (metadata.icc.size() > carrier->mostIcc) {
      warn("its ICC profile of " + std::to_string(metadata.icc.size()) + " bytes is not written: " +
           std::string(carrier->iccHolder) + " holds at most " + std::to_string(carrier->mostIcc));
      metadata.icc.clear();
    }
  }
  if (metadata.resolution.given()) {
    const Resolution fitted = carrier->resolution(metadata.resolution);
    // The resolution functions set both sides to 0 together, so testing x is enough.
    if (fitted.x == 0) {
      warn("its resolution of " + std::to_string(metadata.resolution.x) + " x " +
           std::to_string(metadata.resolution.y) +
           " pixels per unit is not written: " + formatName(format) + " cannot hold it");
    }
    metadata.resolution = fitted;
  }
  // An ICC profile or an sRGB chunk says what gAMA and cHRM stand in for.
  carrier->fitColour(metadata, warn);
  if (!metadata.exif.empty() && !Tiff(metadata.exif).valid()) {
    warn("its EXIF block does not begin with a TIFF header, so it is not written");
    metadata.exif.clear();
  }
  // A JPEG thumbnail is made anew from the written pixels (thumbnail.hpp);
  // another kind would show the picture as it was.
  if (exifThumbnail(metadata.exif).kind == ExifThumbnail::Other) {
    warn("its EXIF thumbnail is not written: it is uncompressed or lies outside the EXIF block, "
         "and only a JPEG thumbnail is made anew from the result");
    // IFD1 is unlinked but the rest of the EXIF stays.
    metadata.exif = replaceExifThumbnail(metadata.exif, {}, 0, 0);
  }
  // Comes last, so that the size limits are applied to the EXIF as it will be written, without a
  // thumbnail removed above.
  carrier->fitBlocks(metadata, warn);
  return metadata;
}

} // namespace kelto
