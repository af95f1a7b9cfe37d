// The sheet command: a contact sheet of a photograph beside several looks
// (presets or strengths), each tile labelled, to choose by eye.
#ifndef KELTO_TOOL_SHEET_HPP
#define KELTO_TOOL_SHEET_HPP

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kx/look.hpp"
#include "tool/image.hpp"
#include "tool/options.hpp"

namespace kelto {

// Where each tile of a sheet lies: tiles in rows of up to kSheetColumns,
// each tile's label in a strip below it. A look takes two tiles side by
// side: its whole picture scaled down, and a crop of it at full size (the
// original's pair first).
inline constexpr uint32_t kSheetColumns = 4;
struct SheetLayout {
  uint32_t width = 0, height = 0;                   // the sheet
  uint32_t tileWidth = 0, tileHeight = 0;           // every tile, the photo scaled to it
  uint32_t gap = 0;                                 // around and between tiles
  uint32_t labelHeight = 0;                         // the strip under each tile
  uint32_t textScale = 1;                           // pixels per dot of the label font
  std::vector<std::pair<uint32_t, uint32_t>> tiles; // top-left corner of each tile
};
SheetLayout sheetLayout(uint32_t imageWidth, uint32_t imageHeight, uint32_t tiles,
                        uint32_t tileWidth);

// The region of the crops, tileWidth x tileHeight of the picture: of the
// windows whose corners lie on a grid of an eighth of the tile, the one where
// the looks differ most from the original (the largest sum over the looks
// and channels of the absolute differences; the first in reading order of
// equal ones). Accumulate each look's result, then take the corner.
class CropFinder {
public:
  CropFinder(const RgbaImage& original, uint32_t tileWidth, uint32_t tileHeight);
  void add(const RgbaImage& result);
  std::pair<uint32_t, uint32_t> corner() const;

private:
  const RgbaImage& original_;
  uint32_t tileWidth_, tileHeight_;
  uint32_t cellWidth_, cellHeight_, across_, down_;
  std::vector<uint64_t> cells_; // differences summed over each grid cell
};

// The label of a look's pair: its name and figures (detail, clip, shadow),
// as "natural  detail 1.14  clip +0.3  shadow +0.6", a figure without
// pixels to look at as "-".
std::string sheetLabel(const std::string& name, const kx::LookFigures& figures);

// `text` cut to the letters that fit in `width` pixels at `scale`.
std::string fitLabel(const std::string& text, uint32_t width, uint32_t scale);
inline constexpr uint8_t kSheetBackground = 32, kSheetInk = 230;

// The label font: 5 x 7 dots for a letter (drawn as a capital), digit, or
// one of " .,-=:+()/%"; anything else is a box. Returns the 7 rows of dots,
// the leftmost dot the highest of 5 bits.
const uint8_t* glyph(char c);
inline constexpr uint32_t kGlyphWidth = 5, kGlyphHeight = 7;

// Draws `text` with its top-left corner at (x, y), `scale` pixels a dot, one
// dot between letters, clipped to the image.
void drawText(RgbaImage& image, uint32_t x, uint32_t y, const std::string& text, uint32_t scale,
              uint8_t level);

// Runs sheet. Throws ToolError or UsageError.
int runSheet(const SheetArgs& args);

} // namespace kelto

#endif
