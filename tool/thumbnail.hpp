// The EXIF thumbnail of a written photograph, made anew from the pixels as
// they are written, so that it shows the result the way it stands (turned
// upright, with the effect), not the picture the EXIF came with. The EXIF
// block precedes the pixels in a PNG or JPEG file, so such a file is held
// encoded until its last row and its EXIF, with the new thumbnail, put in
// its place then.
#ifndef KELTO_TOOL_THUMBNAIL_HPP
#define KELTO_TOOL_THUMBNAIL_HPP

#include <cstdint>
#include <memory>

#include "tool/codec.hpp"

namespace kelto {

// Whether a writer of a format whose carrier places EXIF (PNG, JPEG) with `options` makes its EXIF
// thumbnail anew: the EXIF it writes holds a JPEG thumbnail.
bool remakesThumbnail(const ImageFormat& format, const EncodeOptions& options);

// A writer of `format` (one remakesThumbnail is true for) whose EXIF thumbnail is made from the
// rows written: fitting the old one's size class, a baseline JPEG at
// quality 90 (lower where a JPEG's EXIF segment would not hold it; where
// none fits, IFD1 is unlinked and that is told in options.warnings).
std::unique_ptr<ImageWriter> createThumbnailWriter(const ImageFormat& format, uint32_t width,
                                                   uint32_t height, const EncodeOptions& options,
                                                   ByteSink sink);

} // namespace kelto

#endif
