// The pictures the tool makes besides its results: resized copies, the
// before/after picture of --compare, and the picture of two level maps.
#ifndef KELTO_TOOL_PICTURE_HPP
#define KELTO_TOOL_PICTURE_HPP

#include <cstdint>

#include "tool/formats/pfm.hpp"
#include "tool/image.hpp"

namespace kelto {

// The before/after picture: `before` and `after` side by side with a thin
// dark gap, opaque, scaled down (by area averaging) to `width` pixels
// across when width is not 0 and smaller than the full picture.
RgbaImage sideBySide(const RgbaImage& before, const RgbaImage& after, uint32_t width);

// `image` scaled to width x height by area averaging (each output pixel the
// mean of the input area it covers), in bands of rows on `pool` where one
// is given: the same bytes on any pool.
RgbaImage resizeArea(const RgbaImage& image, uint32_t width, uint32_t height,
                     kx::ThreadPool* pool = nullptr);

// The two maps side by side as a gray picture, the upper on the left, each
// value rounded to a byte, with a thin dark gap.
RgbaImage mapsPicture(const FloatMap& upper, const FloatMap& lower);

} // namespace kelto

#endif
