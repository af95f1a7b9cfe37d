// The caller's Gray and RGB pixels beside Image's RGBA: their checks, and
// the widening to RGBA and the narrowing back that launches and the map
// builder do piece by piece inside their threads.
#ifndef KX_RUNTIME_PIXEL_FORMATS_H
#define KX_RUNTIME_PIXEL_FORMATS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "kx/support.hpp"

namespace kx::detail {

// The bytes of a pixel of the format; throws Error(InvalidArgument) for a
// value that is none of them. `what` begins the message ("cannot launch
// kelto01: the input").
uint32_t pixelBytes(PixelFormat format, const std::string& what);

// The checked stride of the pixels (strideBytes, or the packed one for 0):
// throws Error(InvalidArgument) for no data, an empty size, a stride below a
// row, rows past the address space, or RGBA pixels out of alignment.
size_t checkedPixelStride(const Pixels& pixels, const std::string& what);

// count pixels of the format as RGBA (gray g as g, g, g, 255; RGB with
// alpha 255), and RGBA back (the first three bytes; gray: the first).
void widenToRGBA(const uint8_t* in, PixelFormat format, uint8_t* rgba, uint32_t count) noexcept;
void narrowFromRGBA(const uint8_t* rgba, PixelFormat format, uint8_t* out, uint32_t count) noexcept;

} // namespace kx::detail

#endif
