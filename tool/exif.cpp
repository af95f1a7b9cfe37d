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
  constexpr uint32_t kGpsIfdTag = 0x8825, kInteropIfdTag = 0xA005;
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
