// What goes where: a photograph's metadata fitted to the output format's carrier, which its row in
// the format table names; no format is named here.
#include "tool/metadata.hpp"

#include <cmath>
#include <utility>

#include "tool/codec.hpp"
#include "tool/errors.hpp"
#include "tool/formats/format.hpp"

#include "tool/metadata_bytes.hpp"

namespace kelto {

using namespace metadata_bytes;

// Pending problems are not counted, so metadata that holds nothing but problems is empty.
bool Metadata::empty() const {
  return icc.empty() && exif.empty() && xmp.empty() && extendedXmp.empty() && photoshop.empty() &&
         comments.empty() && text.empty() && !resolution.given() && !pngColour.any();
}

// Builds the list that the warnings put into their sentences. Main and extended XMP are named once
// between them, and the third argument of append marks the last name.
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

// The rules containers share (metadata_bytes.hpp).
namespace metadata_bytes {

// Converts a per-metre resolution to centimetres when that is exact and to inches otherwise; other
// units pass through. 3000 per metre gives 30 per centimetre, while 11811 gives 299.9994, rounded
// to 300 per inch. Both sides share one unit, so both must divide by 100.
Resolution inchesOrCentimetres(const Resolution& resolution, uint32_t most) {
  Resolution result = resolution;
  if (resolution.unit == Resolution::PerMetre) {
    const bool centimetres = resolution.x % 100 == 0 && resolution.y % 100 == 0;
    result.unit = centimetres ? Resolution::PerCentimetre : Resolution::PerInch;
    for (uint32_t Resolution::*side : {&Resolution::x, &Resolution::y}) {
      const uint32_t v = resolution.*side;
      result.*side = centimetres ? v / 100 : static_cast<uint32_t>(std::lround(v * 0.0254));
    }
  }
  // A side that is 0 or above the limit drops the whole resolution, as half of one would be
  // meaningless. Rounding can cause this: 19 per metre is 0.48 per inch, which becomes 0. Callers
  // read x == 0 as "cannot be held".
  if (result.x > most || result.y > most || result.x == 0 || result.y == 0) {
    result.x = 0;
  }
  if (result.x == 0) {
    result.y = 0;
  }
  return result;
}

void dropPngColour(Metadata& metadata, const Warn& warn, const char* container) {
  PngColour& colour = metadata.pngColour;
  if (colour.any()) {
    // The loss is worth a warning only when neither a profile nor an sRGB intent (0 or more)
    // describes the colours; the chunks are cleared in both cases.
    if (metadata.icc.empty() && colour.srgbIntent < 0) {
      warn(std::string("its PNG gAMA and cHRM colour chunks are not written: ") + container +
           " has no place for them (an ICC profile would hold them)");
    }
    colour = PngColour{};
  }
}

void textAsComments(Metadata& metadata, const Warn& warn, const char* container) {
  for (TextEntry& entry : metadata.text) {
    // Raw profile entries get a warning instead of becoming a comment.
    if (startsWith(entry.keyword, kRawProfile)) {
      warn("its PNG text \"" + entry.keyword + "\" is not written: " + container +
           " has no place for it");
      continue;
    }
    // Comments are written as UTF-8, the text of tEXt and zTXt is Latin-1.
    // A "Comment" (where a JPEG comment goes in PNG) goes back as it was.
    std::string text = entry.international ? entry.text : latin1ToUtf8(entry.text);
    // The keyword is kept as a prefix, so a Title of "Dunes" becomes "Title: Dunes".
    metadata.comments.push_back(
        entry.keyword == "Comment" ? std::move(text) : latin1ToUtf8(entry.keyword) + ": " + text);
  }
  // Emptied because the entries now live in comments or have been reported; otherwise empty() and
  // kinds() would still count them.
  metadata.text.clear();
}

// The main XMP packet and the rest of the metadata are left alone; each loss gets its own warning.
void dropExtendedXmpAndThumbnail(Metadata& metadata, const Warn& warn, const char* container) {
  if (!metadata.extendedXmp.empty()) {
    warn(std::string("its extended XMP (the part of a large XMP packet JPEG keeps apart) is not "
                     "written: ") +
         container + " files have no place for it");
    metadata.extendedXmp.clear();
  }
  if (exifThumbnail(metadata.exif).kind != ExifThumbnail::None) {
    warn(std::string("its EXIF thumbnail is not written: a ") + container +
         " file needs none, and only PNG and JPEG outputs get one made anew");
    metadata.exif = replaceExifThumbnail(metadata.exif, {}, 0, 0);
  }
}

void keepIccExifXmp(Metadata& metadata, const Warn& warn, const char* container) {
  dropExtendedXmpAndThumbnail(metadata, warn, container);
  // The items move into a second Metadata so that its empty() and kinds() word the warning, and
  // std::exchange leaves the original fields empty. Resolution and PNG colour are not touched
  // here.
  Metadata dropped;
  dropped.photoshop = std::exchange(metadata.photoshop, {});
  dropped.comments = std::exchange(metadata.comments, {});
  dropped.text = std::exchange(metadata.text, {});
  if (!dropped.empty()) {
    warn(std::string(container) + " files cannot hold " + dropped.kinds() +
         ", so they are not written (write PNG, JPEG or TIFF to keep them)");
  }
}

} // namespace metadata_bytes

Resolution noResolution(const Resolution& resolution) { return {resolution.unit, 0, 0}; }

// Gives the same fitted value as fitMetadata but without a warning; a format with no carrier gets
// 0 x 0 in the same unit.
Resolution resolutionFor(const Resolution& resolution, const ImageFormat& format) {
  if (format.carrier == nullptr) {
    return Resolution{resolution.unit, 0, 0};
  }
  return format.carrier->resolution(resolution);
}

// The colour space is the 4 bytes at offset 16, hence the minimum of 20; the rest of the profile
// is not checked.
bool iccForRgb(std::string_view icc) { return icc.size() >= 20 && icc.substr(16, 4) == "RGB "; }

// Returns the first problem found, worded to follow "not written: ", or an empty string when the
// checks pass. The length check comes first because later ones read fixed header offsets and the
// tag count at 128.
std::string iccProblem(std::string_view icc, bool gray) {
  constexpr size_t kHeader = 128;
  if (icc.size() < kHeader + 4) {
    return "it is too short to be a profile";
  }
  // The match must be exact, so a profile with padding after its end is refused too.
  if (bigEndian32(icc, 0) != icc.size()) {
    return "the size it declares is not its size";
  }
  if (icc.substr(36, 4) != "acsp") {
    return "it lacks the profile signature";
  }
  const std::string_view space = icc.substr(16, 4);
  // The profile has to suit the written pixels: an RGB profile fails for a gray output. The
  // opposite kind gets a specific sentence, and others, such as CMYK, the general one.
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
  // Dividing the room left avoids an overflowing product and keeps the loop's reads in bounds: a
  // 156-byte profile has 24 bytes after the count, room for 2 entries of 12.
  if (tags > (icc.size() - kHeader - 4) / 12) {
    return "its tag table runs past its end";
  }
  for (uint64_t i = 0; i < tags; ++i) {
    const size_t at = kHeader + 4 + static_cast<size_t>(i) * 12;
    const uint64_t offset = bigEndian32(icc, at + 4), size = bigEndian32(icc, at + 8);
    // The offset is tested first, so the subtraction cannot wrap below zero.
    if (offset > icc.size() || size > icc.size() - offset) {
      return "one of its tags lies past its end";
    }
  }
  return {};
}

Metadata fitMetadata(Metadata metadata, const ImageFormat& format, const std::string& name,
                     std::vector<std::string>& warnings, bool gray) {
  // Adds the file name and the full stop, so the sentences passed in carry neither.
  const Warn warn = [&](const std::string& sentence) {
    warnings.push_back(quote(name) + ": " + sentence + ".");
  };
  for (const std::string& problem : metadata.problems) {
    warn(problem);
  }
  // Cleared once told, so the returned metadata does not carry them to be reported again.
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
  // The profile is settled before fitColour runs, since dropPngColour judges the colour chunks by
  // whether a profile remains. A profile of exactly mostIcc bytes is kept.
  if (!metadata.icc.empty()) {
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
    if (fitted.x == 0) {
      warn("its resolution of " + std::to_string(metadata.resolution.x) + " x " +
           std::to_string(metadata.resolution.y) +
           " pixels per unit is not written: " + formatName(format) + " cannot hold it");
    }
    metadata.resolution = fitted;
  }
  // An ICC profile or an sRGB chunk says what gAMA and cHRM stand in for.
  carrier->fitColour(metadata, warn);
  // Checked before the thumbnail steps, so they work on an EXIF block that is either empty or
  // starts with a TIFF header.
  if (!metadata.exif.empty() && !Tiff(metadata.exif).valid()) {
    warn("its EXIF block does not begin with a TIFF header, so it is not written");
    metadata.exif.clear();
  }
  // A JPEG thumbnail is made anew from the written pixels (thumbnail.hpp);
  // another kind would show the picture as it was.
  if (exifThumbnail(metadata.exif).kind == ExifThumbnail::Other) {
    warn("its EXIF thumbnail is not written: it is uncompressed or lies outside the EXIF block, "
         "and only a JPEG thumbnail is made anew from the result");
    metadata.exif = replaceExifThumbnail(metadata.exif, {}, 0, 0);
  }
  // Comes last, so the carrier works on blocks that have already passed the checks above.
  carrier->fitBlocks(metadata, warn);
  return metadata;
}

} // namespace kelto
