// WebP's carrier rules: the ICC profile, EXIF and XMP only.
#include "tool/metadata.hpp"

#include <string>
#include <utility>

#include "tool/metadata_bytes.hpp"

namespace kelto {

using namespace metadata_bytes;

void fitWebpColour(Metadata& metadata, const Warn& warn) { dropPngColour(metadata, warn, "WebP"); }

void fitWebpBlocks(Metadata& metadata, const Warn& warn) {
  dropExtendedXmpAndThumbnail(metadata, warn, "WebP");
  Metadata dropped;
  dropped.photoshop = std::exchange(metadata.photoshop, {});
  dropped.comments = std::exchange(metadata.comments, {});
  dropped.text = std::exchange(metadata.text, {});
  if (!dropped.empty()) {
    warn("WebP files cannot hold " + dropped.kinds() +
         ", so they are not written (write PNG, JPEG or TIFF to keep them)");
  }
}

} // namespace kelto
