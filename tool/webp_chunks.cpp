// WebP's carrier rules: the ICC profile, EXIF and XMP only.
#include "tool/metadata.hpp"

#include "tool/metadata_bytes.hpp"

namespace kelto {

using namespace metadata_bytes;

void fitWebpColour(Metadata& metadata, const Warn& warn) { dropPngColour(metadata, warn, "WebP"); }

void fitWebpBlocks(Metadata& metadata, const Warn& warn) { keepIccExifXmp(metadata, warn, "WebP"); }

} // namespace kelto
