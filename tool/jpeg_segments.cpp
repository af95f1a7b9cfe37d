// JPEG's carrier: metadata in marker segments (APPn, COM), the JFIF density, and what a JPEG can
// hold.
#include "tool/metadata.hpp"

#include "tool/errors.hpp"
#include "tool/metadata_bytes.hpp"
#include <algorithm>
#include <cmath>
#include <utility>

namespace kelto {

using namespace metadata_bytes;

namespace {

// The length is given because the name contains a zero byte, where a view made from a plain C
// string would end.
constexpr std::string_view kMpfSignature("MPF\0", 4);
constexpr std::string_view kJfifSignature("JFIF\0", 5);

// "APP12 \"Ducky\"": the segment's marker and the name it begins with, if
// it begins with one (printable ASCII up to a zero byte or the end).
std::string segmentName(const JpegSegment& segment) {
  // APP0 is marker 0xE0, so 0xEC gives APP12. Meant for APPn markers only; a lower one would give
  // a negative number.
  std::string name = "APP" + std::to_string(segment.marker - 0xE0);
  const std::string_view data = segment.data;
  size_t end = 0;
  // A quote ends the name as well, since the name is put between quotes in the message.
  while (end < data.size() && end < 32 && data[end] >= 0x20 && data[end] < 0x7F &&
         data[end] != '"') {
    ++end;
  }
  // Fewer than two characters, or a run that ends in anything but a zero byte or the end of the
  // data, is taken as binary data, and the marker alone is named.
  if (end >= 2 && (end == data.size() || data[end] == '\0')) {
    name += " \"" + std::string(data.substr(0, end)) + "\"";
  }
  return name;
}

} // namespace

// Sorts the segments into the fields of Metadata with their signatures removed; jpegSegments()
// puts them back. What is not carried over ends up as a sentence in `problems`. The ICC parts are
// views into `segments` until they are joined at the end.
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
      // Six bytes, "Exif" and two zeros, stand before the block. Only the first block that is not
      // empty is kept: a later one fails the empty() test and falls through to `repeated`.
      if (startsWith(data, kExifSignature) && data.size() > 6 && metadata.exif.empty()) {
        metadata.exif = data.substr(6);
      } else if (startsWith(data, kXmpSignature) && metadata.xmp.empty()) {
        metadata.xmp = data.substr(kXmpSignature.size());
      } else if (startsWith(data, kExtendedXmpSignature)) {
        // Each part stays separate and in file order, with what follows the signature untouched,
        // so that it can be written back as it was.
        metadata.extendedXmp.emplace_back(data.substr(kExtendedXmpSignature.size()));
      } else if (!startsWith(data, kExifSignature) && !startsWith(data, kXmpSignature)) {
        unknown.push_back(segmentName(segment));
      } else if (data.size() > 6) { // an EXIF segment with no block loses nothing
        repeated.push_back(segmentName(segment));
      }
    } else if (segment.marker == kJpegApp2 && startsWith(data, kMpfSignature)) {
      multiPicture = true;
    } else if (segment.marker == kJpegApp2 && startsWith(data, kIccSignature)) {
      // Two bytes must follow the signature: the part's number, counted from 1, and the number of
      // parts.
      if (data.size() < kIccSignature.size() + 2) {
        iccDamaged = true;
        continue;
      }
      // Through uint8_t because char may be signed, and a number from 128 up would turn negative.
      const auto number = static_cast<uint8_t>(data[kIccSignature.size()]);
      const auto count = static_cast<uint8_t>(data[kIccSignature.size() + 1]);
      // The first part fixes the count, and all later ones have to state the same.
      if (icc.empty()) {
        icc.resize(count);
      }
      // Refuses a zero count, a count that differs, a number outside 1 to count, and a part
      // already filled. With a count of 3, part 2 goes to icc[1], and a second part 2 marks the
      // profile as damaged. The range tests come first, as they guard the index in the last one.
      if (count == 0 || count != icc.size() || number == 0 || number > count ||
          !icc[number - 1].empty()) {
        iccDamaged = true;
        continue;
      }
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
    // unique() removes only neighbouring duplicates, so the names are sorted first. The singular
    // or plural wording below depends on the count left after this.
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
  // A slot still empty belongs to a part that never came. A file without ICC segments has no slots
  // and so is not damaged.
  for (const std::string_view part : icc) {
    iccDamaged = iccDamaged || part.empty();
  }
  if (iccDamaged) {
    metadata.problems.emplace_back("its ICC profile is damaged (its segments are missing, "
                                   "repeated or misnumbered), so it is not written");
  } else {
    // The slots are in order of part number, so parts stored out of order in the file are still
    // joined correctly.
    for (const std::string_view part : icc) {
      metadata.icc += part;
    }
  }
  return metadata;
}

// The reverse of metadataFromJpeg(). EXIF, XMP and comments each go into a single segment without
// being split, so they must already fit; fitJpegBlocks() drops those that do not. An empty field
// gives no segment.
std::vector<JpegSegment> jpegSegments(const Metadata& metadata) {
  std::vector<JpegSegment> segments;
  auto add = [&](int marker, std::string_view signature, std::string_view data) {
    JpegSegment segment{marker, std::string(signature)};
    segment.data += data;
    segments.push_back(std::move(segment));
  };
  if (!metadata.exif.empty()) {
    add(kJpegApp1, std::string_view("Exif\0\0", 6), metadata.exif);
  }
  if (!metadata.xmp.empty()) {
    add(kJpegApp1, kXmpSignature, metadata.xmp);
  }
  for (const std::string& part : metadata.extendedXmp) {
    add(kJpegApp1, kExtendedXmpSignature, part);
  }
  if (!metadata.icc.empty()) {
    // Rounds up: a profile one byte longer than kIccPerSegment takes two segments, the second with
    // a single byte.
    const size_t count = (metadata.icc.size() + kIccPerSegment - 1) / kIccPerSegment;
    for (size_t i = 0; i < count; ++i) {
      std::string head(kIccSignature);
      // Number from 1, then the count, one byte each, as metadataFromJpeg() reads them.
      head += static_cast<char>(i + 1);
      head += static_cast<char>(count);
      add(kJpegApp2, head,
          std::string_view(metadata.icc).substr(i * kIccPerSegment, kIccPerSegment));
    }
  }
  // Every piece repeats the signature, so its length comes off the room in each segment. The
  // reader strips it and joins the pieces again.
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

// Gives the offset in `file` at which to insert an EXIF segment, and the bytes of that segment.
// The file itself is not changed.
std::pair<size_t, std::string> placeJpegExif(std::string_view file, const std::string& exif) {
  const auto byte = [&](size_t at) { return fileByte(file, at); };
  // Past the two bytes of the start-of-image marker, with which a JPEG begins.
  size_t at = 2;
  if (file.size() >= 6 && byte(2) == 0xFF && byte(3) == 0xE0) {
    // A JFIF segment has to come first, so EXIF goes after it. Its length field counts itself but
    // not the marker, hence the extra 2: a length of 16 gives 2 + 2 + 16 = 20.
    at += 2 + (byte(4) << 8 | byte(5));
  }
  // The 8 is the length field's own 2 bytes plus the 6 of the signature: a block of 100 bytes
  // states 108. The field has 16 bits, so the block can be at most 65527 bytes.
  return {at, "\xFF\xE1" + bigEndian(static_cast<uint32_t>(exif.size() + 8), 2) +
                  std::string("Exif\0\0", 6) + exif};
}

Resolution jpegResolution(const Resolution& resolution) {
  // JFIF stores density in 16-bit fields, per inch or per centimetre, which sets the limit of
  // 0xFFFF.
  return inchesOrCentimetres(resolution, 0xFFFF);
}

void fitJpegColour(Metadata& metadata, const Warn& warn) { dropPngColour(metadata, warn, "JPEG"); }

// Drops what does not fit a single segment and warns about each loss. The ICC profile and the
// Photoshop data are not measured, because jpegSegments() spreads them over several.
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
  tooLarge(metadata.exif, "EXIF block", kMostJpegExif);
  // The signature shares the segment with the packet, so its length is taken off.
  tooLarge(metadata.xmp, "XMP packet", kJpegSegmentBytes - kXmpSignature.size());
  // Has to run before the comments are measured, so that any it adds are held to the same limit.
  textAsComments(metadata, warn, "JPEG");
  std::vector<std::string> comments;
  for (std::string& comment : metadata.comments) {
    // A comment has no signature, so it may use all the bytes of a segment. Those that fit keep
    // their order.
    if (comment.size() > kJpegSegmentBytes) {
      warn("a " + std::to_string(comment.size()) +
           "-byte comment is not written: a JPEG comment holds at most " +
           std::to_string(kJpegSegmentBytes));
    } else {
      comments.push_back(std::move(comment));
    }
  }
  metadata.comments = std::move(comments);
}

} // namespace kelto
