// A photograph's metadata parsers on arbitrary bytes. The input is read
// three ways: as JPEG marker segments (a marker byte, a 2-byte length, the
// data), as an EXIF block, and as ImageMagick's raw profile text. Beyond
// "nothing is read outside the bytes" (the sanitizers), what is accepted
// must hold together: the orientation is 1 to 8 and says 1 once rewritten,
// with every block keeping its size; an EXIF thumbnail unlinked or replaced
// leaves the orientation as it was; the segments written for JPEG read
// back as the same metadata, none longer than a segment holds; a raw
// profile written again reads back as the same bytes; PNG text keywords
// are ones PNG allows.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "tool/codec.hpp"
#include "tool/formats/format.hpp"
#include "tool/metadata.hpp"

using fuzz::require;

namespace {

std::vector<kelto::JpegSegment> segmentsOf(std::string_view bytes) {
  constexpr int kMarkers[] = {kelto::kJpegApp1,     kelto::kJpegApp2, kelto::kJpegApp13,
                              kelto::kJpegCom,      kelto::kJpegApp0, kelto::kJpegApp14,
                              kelto::kJpegApp0 + 12};
  std::vector<kelto::JpegSegment> segments;
  size_t at = 0;
  while (bytes.size() - at >= 3) {
    const int marker = kMarkers[static_cast<uint8_t>(bytes[at]) % std::size(kMarkers)];
    const size_t length =
        size_t{static_cast<uint8_t>(bytes[at + 1])} << 8 | static_cast<uint8_t>(bytes[at + 2]);
    at += 3;
    const std::string_view data = bytes.substr(at, length);
    segments.push_back({marker, std::string(data)});
    at += data.size();
  }
  return segments;
}

void requireSameBlocks(const kelto::Metadata& a, const kelto::Metadata& b) {
  require(a.icc == b.icc && a.exif == b.exif && a.xmp == b.xmp && a.extendedXmp == b.extendedXmp &&
          a.photoshop == b.photoshop && a.comments == b.comments);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // EXIF: orientation read and rewritten in place.
  const int orientation = kelto::exifOrientation(bytes);
  require(orientation >= 1 && orientation <= 8);
  kelto::Metadata turned;
  turned.exif = std::string(bytes);
  turned.xmp = std::string(bytes);
  kelto::markUpright(turned, orientation);
  require(turned.exif.size() == size && turned.xmp.size() == size);
  require(kelto::exifOrientation(turned.exif) == 1);

  // EXIF thumbnail: left out (IFD1 unlinked, a JPEG thumbnail that ended
  // the block cut off) or replaced by another, nothing else moved and the
  // orientation as it was.
  const std::string unlinked = kelto::replaceExifThumbnail(bytes, {}, 0, 0);
  require(unlinked.size() == size ||
          (unlinked.size() < size &&
           kelto::exifThumbnail(bytes).kind == kelto::ExifThumbnail::Jpeg &&
           unlinked.size() + kelto::exifThumbnailBytes(bytes).size() == size));
  size_t first = unlinked.size(), last = 0; // the bytes that changed: the link alone
  for (size_t i = 0; i < unlinked.size(); ++i) {
    if (unlinked[i] != bytes[i]) {
      require(unlinked[i] == '\0');
      first = std::min(first, i);
      last = i;
    }
  }
  require(first == unlinked.size() || last - first < 4);
  require(kelto::exifThumbnail(unlinked).kind == kelto::ExifThumbnail::None);
  require(kelto::exifOrientation(unlinked) == orientation);
  if (kelto::exifThumbnail(bytes).kind == kelto::ExifThumbnail::Jpeg) {
    const std::string replaced =
        kelto::replaceExifThumbnail(bytes, std::string_view("\xFF\xD8\xFF\xD9", 4), 1, 1);
    require(replaced == unlinked ||
            (replaced.size() <= size + 5 &&
             kelto::exifThumbnail(replaced).kind == kelto::ExifThumbnail::Jpeg));
    require(kelto::exifOrientation(replaced) == orientation);
  }

  // JPEG segments: read, fitted, written and read again.
  const kelto::Metadata read = kelto::metadataFromJpeg(segmentsOf(bytes));
  std::vector<std::string> warnings;
  const kelto::Metadata jpeg = kelto::fitMetadata(read, kelto::formatNamed("jpg"), "in", warnings);
  const std::vector<kelto::JpegSegment> written = kelto::jpegSegments(jpeg);
  for (const kelto::JpegSegment& segment : written) {
    require(segment.data.size() <= kelto::kJpegSegmentBytes);
  }
  const kelto::Metadata again = kelto::metadataFromJpeg(written);
  requireSameBlocks(again, jpeg);
  require(again.problems.empty());
  for (const std::string& warning : warnings) {
    require(warning.rfind("'in': ", 0) == 0 && warning.back() == '.');
  }

  // Raw profiles, and the PNG text written for what was read.
  const std::string profile = kelto::rawProfileBytes(bytes);
  if (!profile.empty()) {
    require(kelto::rawProfileBytes(kelto::rawProfileText("exif", profile)) == profile);
  }
  kelto::Metadata fromText;
  kelto::TextEntry entry;
  entry.keyword = "Raw profile type iptc";
  entry.text = std::string(bytes);
  kelto::addPngText(fromText, entry);
  entry.keyword = std::string(bytes.substr(0, 79));
  kelto::addPngText(fromText, entry);
  warnings.clear();
  const kelto::Metadata png = kelto::fitMetadata(read, kelto::formatNamed("png"), "in", warnings);
  for (const kelto::TextEntry& chunk : kelto::pngTextChunks(png)) {
    require(!chunk.keyword.empty() && chunk.keyword.size() <= 79);
    if (chunk.keyword == "Raw profile type iptc") {
      require(kelto::rawProfileBytes(chunk.text) == png.photoshop);
    }
  }
  (void)kelto::iccProblem(bytes);
  return 0;
}
