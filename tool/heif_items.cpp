// HEIF's and AVIF's carrier rules: the ICC profile (colr), the Exif and
// XMP items, nothing else.
#include "tool/metadata.hpp"

#include "tool/metadata_bytes.hpp"

namespace kelto {

using namespace metadata_bytes;

void fitHeifColour(Metadata& metadata, const Warn& warn) { dropPngColour(metadata, warn, "HEIF"); }

void fitHeifBlocks(Metadata& metadata, const Warn& warn) { keepIccExifXmp(metadata, warn, "HEIF"); }

void fitAvifColour(Metadata& metadata, const Warn& warn) { dropPngColour(metadata, warn, "AVIF"); }

void fitAvifBlocks(Metadata& metadata, const Warn& warn) { keepIccExifXmp(metadata, warn, "AVIF"); }

} // namespace kelto
