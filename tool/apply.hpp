// The apply and maps commands: photographs through the module, one file or
// a batch, with the level maps built from each photograph unless given.
#ifndef KELTO_TOOL_APPLY_HPP
#define KELTO_TOOL_APPLY_HPP

#include <cstdint>
#include <ostream>

#include "tool/options.hpp"
#include "tool/pam.hpp"

namespace kelto {

// Runs apply. Failures of single files are reported on `err` as one line
// each ("kelto: ..."); a failure that stops everything (the module, a map,
// the output folder) is thrown as ToolError or UsageError. Returns 0 if
// every file was done, 1 if any failed. `isTerminal`: err is a terminal, so
// a batch shows a progress bar.
int runApply(const ApplyArgs& args, std::ostream& err, bool isTerminal);

// Runs maps. Throws ToolError.
int runMaps(const MapsArgs& args);

// The before/after picture: `before` and `after` side by side with a thin
// dark gap, opaque, scaled down (by area averaging) to `width` pixels
// across when width is not 0 and smaller than the full picture.
RgbaImage sideBySide(const RgbaImage& before, const RgbaImage& after, uint32_t width);

// `image` scaled to width x height by area averaging (each output pixel the
// mean of the input area it covers).
RgbaImage resizeArea(const RgbaImage& image, uint32_t width, uint32_t height);

} // namespace kelto

#endif
