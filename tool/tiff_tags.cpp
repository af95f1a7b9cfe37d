// TIFF's carrier rules: the resolution in its own units, one description for
// the comments and the PNG text (its tags and directories are exif.cpp's).
#include "tool/metadata.hpp"

#include <string>
#include <utility>

#include "tool/metadata_bytes.hpp"

namespace kelto {

using namespace metadata_bytes;

Resolution tiffResolution(const Resolution& resolution) {
  return inchesOrCentimetres(resolution, 0xFFFFFFFF);
}

void fitTiffColour(Metadata& metadata, const Warn& warn) { dropPngColour(metadata, warn, "TIFF"); }

void fitTiffBlocks(Metadata& metadata, const Warn& warn) {
  dropExtendedXmpAndThumbnail(metadata, warn, "TIFF");
  textAsComments(metadata, warn, "TIFF");
  // One description, a C string: the comments a line each.
  std::string description;
  for (std::string& comment : metadata.comments) {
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

} // namespace kelto
