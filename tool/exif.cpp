// EXIF: the TIFF block's orientation and thumbnail, read and rewritten in place.
#include "tool/metadata.hpp"

#include "tool/errors.hpp"
#include "tool/metadata_bytes.hpp"
#include <algorithm>
#include <cstring>
#include <utility>

namespace kelto {

using namespace metadata_bytes;

namespace {

// Writes `value` into a SHORT or LONG entry with one value, if it fits the
// type.
void putSingle(std::string& bytes, const Tiff& tiff, size_t entry, uint32_t value) {
  const uint32_t type = tiff.u16(entry + 2);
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
  for (size_t at = xmp.find(kName); at != std::string::npos; at = xmp.find(kName, at + 1)) {
    size_t value = at + kName.size();
    if (value + 2 < xmp.size() && xmp[value] == '=' &&
        (xmp[value + 1] == '"' || xmp[value + 1] == '\'')) {
      value += 2;
    } else if (value + 1 < xmp.size() && xmp[value] == '>') {
      value += 1;
    } else {
      continue;
    }
    if (value + 1 < xmp.size() && xmp[value] >= '1' && xmp[value] <= '8' &&
        (xmp[value + 1] == '"' || xmp[value + 1] == '\'' || xmp[value + 1] == '<')) {
      xmp[value] = '1';
    }
  }
}

} // namespace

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

void markShownUpright(Metadata& metadata) {
  // As after a mirror image (2), which swaps no sides.
  markUpright(metadata, 2);
}

void markUpright(Metadata& metadata, int orientation) {
  if (orientation <= 1) {
    return;
  }
  xmpUpright(metadata.xmp);
  const std::string original = metadata.exif;
  const Tiff tiff(original);
  const size_t entry = tiff.findEntry(tiff.ifd0(), kOrientationTag);
  if (tiff.single(entry) < 0) {
    return;
  }
  std::string& bytes = metadata.exif;
  if (orientation >= 5) {
    const int64_t exifIfd = tiff.single(tiff.findEntry(tiff.ifd0(), kExifIfdTag));
    if (exifIfd > 0) {
      const size_t widthEntry = tiff.findEntry(static_cast<uint64_t>(exifIfd), kPixelWidthTag);
      const size_t heightEntry = tiff.findEntry(static_cast<uint64_t>(exifIfd), kPixelHeightTag);
      const int64_t width = tiff.single(widthEntry), height = tiff.single(heightEntry);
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
    const uint64_t size = uint64_t{typeBytes(type)} * n;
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
  pad();
  const uint64_t place = base + to.size();
  const size_t start = to.size();
  to.append(2 + kept.size() * 12 + 4, '\0');
  Tiff::put16(to, little, start, static_cast<uint32_t>(kept.size()));
  std::vector<std::pair<size_t, uint32_t>> subs; // the entry's place in `to`, the source offset
  for (size_t i = 0; i < kept.size(); ++i) {
    const Entry& e = kept[i];
    const size_t out = start + 2 + i * 12;
    to.replace(out, 8, bytes.substr(e.at, 8));
    if (isSubIfd(e.tag)) {
      subs.emplace_back(out, from.u32(e.at + 8));
    } else if (e.size <= 4) {
      to.replace(out + 8, 4, bytes.substr(e.at + 8, 4));
    } else {
      pad();
      Tiff::put32(to, little, out + 8, static_cast<uint32_t>(base + to.size()));
      to.append(bytes.substr(from.u32(e.at + 8), e.size));
    }
  }
  for (const auto& [out, offset] : subs) {
    const uint64_t sub =
        offset == ifd ? 0 : copyIfd(from, bytes, offset, to, base, keepAll, depth + 1);
    // A sub-directory that could not be copied is pointed at by nothing:
    // its entry is given the tag of no directory, which readers skip.
    Tiff::put32(to, little, out + 8, static_cast<uint32_t>(sub));
    if (sub == 0) {
      Tiff::put16(to, little, out, 0xFFFF);
    }
  }
  return place > 0xFFFFFFFF ? 0 : place;
}

} // namespace

bool exifLittleEndian(std::string_view exif) { return Tiff(exif).little(); }

std::string exifFromTiffFile(std::string_view file) {
  const Tiff tiff(file);
  if (!tiff.valid()) {
    return {};
  }
  const size_t ifd0 = tiff.ifd0();
  bool any = false;
  for (uint32_t tag : kDescriptiveTags) {
    any = any || tiff.findEntry(ifd0, tag) != 0;
  }
  any = any || tiff.findEntry(ifd0, kExifIfdTag) != 0 || tiff.findEntry(ifd0, kGpsIfdTag) != 0;
  if (!any) {
    return {};
  }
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

std::string tiffTagBytes(std::string_view file, uint32_t tag) {
  const Tiff tiff(file);
  const size_t entry = tiff.findEntry(tiff.ifd0(), tag);
  if (entry == 0) {
    return {};
  }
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
    if (entry == 0 || tiff.u16(entry + 2) != 2) {
      continue;
    }
    const uint32_t count = tiff.u32(entry + 4);
    const uint64_t at = count <= 4 ? entry + 8 : tiff.u32(entry + 8);
    if (!tiff.fits(at, count)) {
      continue;
    }
    std::string text(exif.substr(static_cast<size_t>(at), count));
    text.resize(std::strlen(text.c_str()));
    if (!text.empty()) {
      tags.emplace_back(tag, std::move(text));
    }
  }
  return tags;
}

std::string exifDirectoriesAt(std::string_view exif, uint64_t base, uint32_t& exifIfd,
                              uint32_t& gpsIfd) {
  const Tiff tiff(exif);
  std::string out;
  const int64_t exifAt = tiff.single(tiff.findEntry(tiff.ifd0(), kExifIfdTag));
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
  const uint64_t link = ifd0 + 2 + uint64_t{tiff.u16(ifd0)} * 12;
  if (!tiff.fits(link, 4)) {
    return place;
  }
  place.link = static_cast<size_t>(link);
  const uint32_t ifd1 = tiff.u32(place.link);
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
  for (size_t at = 2; at + 4 <= jpeg.size();) {
    if (static_cast<uint8_t>(jpeg[at]) != 0xFF) {
      return {0, 0};
    }
    const auto marker = static_cast<uint8_t>(jpeg[at + 1]);
    if (marker == 0xFF) {
      ++at; // fill byte
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) {
      break;
    }
    const size_t length =
        size_t{static_cast<uint8_t>(jpeg[at + 2])} << 8 | static_cast<uint8_t>(jpeg[at + 3]);
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame && length >= 7 && at + 9 <= jpeg.size()) {
      const auto byte = [&](size_t i) { return uint32_t{static_cast<uint8_t>(jpeg[at + i])}; };
      return {byte(7) << 8 | byte(8), byte(5) << 8 | byte(6)};
    }
    at += 2 + length;
  }
  return {0, 0};
}

// The bytes of an entry's values, when they lie outside the entry.
uint64_t valueBytes(const Tiff& tiff, size_t entry) {
  static constexpr uint8_t kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  const uint32_t type = tiff.u16(entry + 2);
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
    const uint64_t end = ifd + 2 + count * 12 + 4;
    if (end > from || !tiff.fits(ifd, end - ifd)) {
      return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
      const auto entry = static_cast<size_t>(ifd + 2 + i * 12);
      const uint64_t bytes = valueBytes(tiff, entry);
      if (bytes > 0 && tiff.u32(entry + 8) + bytes > from) {
        return false;
      }
    }
    return true;
  };
  // A directory another one links to (by `tag`); 0 when there is none.
  const auto linked = [&](uint64_t ifd, uint32_t tag) {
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
    if (width > 0 && height > 0 && width <= kThumbnailMost && height <= kThumbnailMost) {
      thumbnail.width = width;
      thumbnail.height = height;
    }
  } else if (place.offsetEntry != 0 || place.lengthEntry != 0 || place.strips) {
    thumbnail.kind = ExifThumbnail::Other;
  }
  return thumbnail;
}

std::string_view exifThumbnailBytes(std::string_view exif) {
  if (exifThumbnail(exif).kind != ExifThumbnail::Jpeg) {
    return {};
  }
  const ThumbnailPlace place = thumbnailPlace(Tiff(exif));
  return exif.substr(static_cast<size_t>(place.offset), static_cast<size_t>(place.length));
}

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
  if (w * boxHeight >= h * boxWidth) { // as wide as the box or wider: its width fills it
    if (w > boxWidth) {
      h = std::max<uint64_t>(1, (h * boxWidth + w / 2) / w);
      w = boxWidth;
    }
  } else if (h > boxHeight) {
    w = std::max<uint64_t>(1, (w * boxHeight + h / 2) / h);
    h = boxHeight;
  }
  return {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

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
  const auto isLong = [&](size_t entry) { return entry != 0 && tiff.u16(entry + 2) == 4; };
  if (jpeg.empty() || tiff.single(place.offsetEntry) < 0 || tiff.single(place.lengthEntry) < 0 ||
      !isLong(place.offsetEntry) || !isLong(place.lengthEntry) ||
      jpeg.size() > 0xFFFFFFFEu - exif.size()) {
    Tiff::put32(bytes, tiff.little(), place.link, 0);
    return bytes;
  }
  if (bytes.size() % 2 != 0) {
    bytes += '\0'; // TIFF data begins on a word boundary
  }
  const auto at = static_cast<uint32_t>(bytes.size());
  bytes += jpeg;
  Tiff::put32(bytes, tiff.little(), place.offsetEntry + 8, at);
  Tiff::put32(bytes, tiff.little(), place.lengthEntry + 8, static_cast<uint32_t>(jpeg.size()));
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
    return replaceExifThumbnail(exif, {}, 0, 0);
  }
  return bytes;
}

} // namespace kelto
