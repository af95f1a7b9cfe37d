// What a PNG or JPEG written with EXIF holds: the EXIF as it was given, or,
// where it held a JPEG thumbnail, the same block with a thumbnail made anew
// in its place (or IFD1 unlinked where none could be held).
#ifndef KELTO_FUZZ_EXIF_CHECKS_H
#define KELTO_FUZZ_EXIF_CHECKS_H

#include <string>

#include "fuzz/fuzz_checks.h"
#include "tool/metadata.hpp"

namespace fuzz {

inline void requireExifWritten(const std::string& given, const std::string& written) {
  if (written == given) {
    return;
  }
  require(kelto::exifThumbnail(given).kind == kelto::ExifThumbnail::Jpeg);
  const kelto::ExifThumbnail made = kelto::exifThumbnail(written);
  require(written == kelto::replaceExifThumbnail(given, {}, 0, 0) ||
          (made.kind == kelto::ExifThumbnail::Jpeg &&
           written == kelto::replaceExifThumbnail(given, kelto::exifThumbnailBytes(written),
                                                  made.width, made.height)));
}

} // namespace fuzz

#endif
