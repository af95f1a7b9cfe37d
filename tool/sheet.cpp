/*
 * Renders one photo under several looks and lays the results out as labelled pairs of tiles in a
 * single picture. runSheet drives it: it settles the looks, decodes the photo, gets its level
 * maps, sizes the sheet with sheetLayout, then runs the looks twice. The first pass fills the
 * scaled tiles and labels and feeds CropFinder; the second cuts the crops, since their corner is
 * known only once every look has been added. Both passes share the module, the maps and one result
 * buffer, so the renders go one after another.
 */
#include "tool/sheet.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "kx/look.hpp"
#include "kx/support.hpp"
#include "tool/apply.hpp"
#include "tool/codec.hpp"
#include "tool/commands.hpp"
#include "tool/errors.hpp"
#include "tool/formats/format.hpp"
#include "tool/look.hpp"
#include "tool/output.hpp"

namespace kelto {
namespace {

// 5 x 7 dots per glyph, a row a byte, the leftmost dot bit 4.
struct Glyph {
  char c;
  uint8_t rows[kGlyphHeight];
};
// glyph() searches this from the top, so entries may stand in any order. Lower case letters need
// none, being turned into capitals before the search.
constexpr Glyph kGlyphs[] = {
    {' ', {0, 0, 0, 0, 0, 0, 0}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {',', {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'=', {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'+', {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}},
    {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}},
    {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}},
    {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}},
    {'%', {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03}},
};
constexpr uint8_t kBox[kGlyphHeight] = {0x1F, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1F};

constexpr uint8_t kBackground = kSheetBackground;
constexpr uint8_t kInk = kSheetInk;

// One look on the sheet, and its label.
struct Tile {
  std::string label;
  Look look;
};

// to_chars writes the shortest text that reads back as the same float, so 0.8f gives "0.8" and not
// a long tail of digits. It adds no terminating null, hence the string built up to `end`.
std::string shortNumber(float value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// A tile's worth of `image` at (x, y) of `sheet`.
void place(RgbaImage& sheet, const RgbaImage& tile, uint32_t x, uint32_t y) {
  // Copied row by row because the two images differ in width. Nothing is clipped: the tile must
  // lie wholly inside the sheet, as the corners from sheetLayout ensure for tiles of its size.
  for (uint32_t row = 0; row < tile.height; ++row) {
    std::memcpy(sheet.rgba.data() + (size_t{y + row} * sheet.width + x) * 4,
                tile.rgba.data() + size_t{row} * tile.width * 4, size_t{tile.width} * 4);
  }
}

// Sets the alpha bytes (3, 7, 11 and so on) and leaves the colours alone, with no blending: a
// transparent pixel shows the colour stored under it.
RgbaImage opaque(RgbaImage image) {
  for (size_t i = 3; i < image.rgba.size(); i += 4) {
    image.rgba[i] = 255;
  }
  image.hasAlpha = false;
  return image;
}

// The width x height pixels of `image` from (x, y).
RgbaImage crop(const RgbaImage& image, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  RgbaImage part;
  part.width = width;
  part.height = height;
  part.rgba.resize(size_t{width} * height * 4);
  for (uint32_t row = 0; row < height; ++row) {
    std::memcpy(part.rgba.data() + size_t{row} * width * 4,
                image.rgba.data() + (size_t{y + row} * image.width + x) * 4, size_t{width} * 4);
  }
  return part;
}

// Figures of the grid of a crop's corners: an eighth of the tile.
constexpr uint32_t kCropSteps = 8;

std::string figureText(double value, const char* format) {
  if (std::isnan(value)) {
    return "-";
  }
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

} // namespace

// Keeps a reference to `original`, which must outlive the finder. A 1000 x 600 picture with 400 x
// 240 tiles gets cells of 50 x 30, so 20 across and 20 down. Pixels at the right and bottom that
// fill no whole cell are not counted. The tile is first capped at the picture's size, which keeps
// the subtractions in corner() from wrapping.
CropFinder::CropFinder(const RgbaImage& original, uint32_t tileWidth, uint32_t tileHeight)
    : original_(original), tileWidth_(std::min(tileWidth, original.width)),
      tileHeight_(std::min(tileHeight, original.height)),
      cellWidth_(std::max<uint32_t>(1, tileWidth_ / kCropSteps)),
      cellHeight_(std::max<uint32_t>(1, tileHeight_ / kCropSteps)),
      across_(original.width / cellWidth_), down_(original.height / cellHeight_),
      cells_(size_t{across_} * down_, 0) {}

void CropFinder::add(const RgbaImage& result) {
  // `result` must be as large as the original, since the loop bounds come from the original's
  // grid. Sums build up over calls, so the order of the looks does not matter.
  for (uint32_t y = 0; y < down_ * cellHeight_; ++y) {
    const uint8_t* a = original_.rgba.data() + size_t{y} * original_.width * 4;
    const uint8_t* b = result.rgba.data() + size_t{y} * result.width * 4;
    uint64_t* cells = cells_.data() + size_t{y / cellHeight_} * across_;
    for (uint32_t x = 0; x < across_ * cellWidth_; ++x, a += 4, b += 4) {
      // The bytes widen to int before the subtraction, so a darker result gives a negative number
      // for abs and does not wrap. A pixel adds at most 3 * 255 = 765; alpha is left out.
      cells[x / cellWidth_] += static_cast<uint64_t>(std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) +
                                                     std::abs(a[2] - b[2]));
    }
  }
}

// Tries each window by plain summing, at most 15 x 15 cells. The final clamp matters because a
// window can be narrower than the tile: in a picture 1000 wide with tiles of 300, cells are 37
// wide and a window of 8 covers 296. The last window starts at 19 * 37 = 703, where a tile would
// end at 1003, so the corner becomes 700.
std::pair<uint32_t, uint32_t> CropFinder::corner() const {
  // Windows of the cells a tile holds whole, at every cell.
  const uint32_t wide = std::max<uint32_t>(1, std::min(across_, tileWidth_ / cellWidth_));
  const uint32_t high = std::max<uint32_t>(1, std::min(down_, tileHeight_ / cellHeight_));
  uint64_t best = 0;
  std::pair<uint32_t, uint32_t> at{0, 0};
  bool found = false;
  for (uint32_t cy = 0; cy + high <= down_; ++cy) {
    for (uint32_t cx = 0; cx + wide <= across_; ++cx) {
      uint64_t sum = 0;
      for (uint32_t y = cy; y < cy + high; ++y) {
        for (uint32_t x = cx; x < cx + wide; ++x) {
          sum += cells_[size_t{y} * across_ + x];
        }
      }
      // The strict comparison keeps the earlier window on a tie. Where no look changes a pixel
      // every sum is 0 and the corner stays (0, 0).
      if (!found || sum > best) {
        found = true;
        best = sum;
        at = {cx * cellWidth_, cy * cellHeight_};
      }
    }
  }
  // The crop stays inside the picture.
  return {std::min(at.first, original_.width - tileWidth_),
          std::min(at.second, original_.height - tileHeight_)};
}

std::string fitLabel(const std::string& text, uint32_t width, uint32_t scale) {
  // The last letter needs no space after it, so one dot is added to the width before dividing. At
  // scale 1 a width of 11 holds two letters (5 + 1 + 5): 12 / 6 = 2, where 11 / 6 would give 1.
  const size_t fits = (width + scale) / ((kGlyphWidth + 1) * scale);
  return text.substr(0, std::min(text.size(), fits));
}

std::string sheetLabel(const std::string& name, const kx::LookFigures& figures) {
  return name + "  detail " + figureText(figures.detail, "%.2f") + "  clip " +
         figureText(figures.clip, "%+.1f") + "  shadow " + figureText(figures.shadow, "%+.1f");
}

const uint8_t* glyph(char c) {
  const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  for (const Glyph& g : kGlyphs) {
    if (g.c == upper) {
      return g.rows;
    }
  }
  return kBox;
}

void drawText(RgbaImage& image, uint32_t x, uint32_t y, const std::string& text, uint32_t scale,
              uint8_t level) {
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t* rows = glyph(text[i]);
    // Worked out in 64 bits so that a long text runs off the right edge and is clipped, where 32
    // bits could wrap back into the image.
    const uint64_t left = x + uint64_t{i} * (kGlyphWidth + 1) * scale;
    for (uint32_t row = 0; row < kGlyphHeight * scale; ++row) {
      for (uint32_t column = 0; column < kGlyphWidth * scale; ++column) {
        const uint64_t px = left + column, py = uint64_t{y} + row;
        // Dividing by `scale` repeats each dot over a square of pixels. At scale 2, columns 0 and
        // 1 both read bit 4 and columns 8 and 9 read bit 0. Pixels without a dot keep what was
        // there.
        const bool dot = ((rows[row / scale] >> (kGlyphWidth - 1 - column / scale)) & 1) != 0;
        if (dot && px < image.width && py < image.height) {
          uint8_t* p = image.rgba.data() + (py * image.width + px) * 4;
          p[0] = p[1] = p[2] = level;
          p[3] = 255;
        }
      }
    }
  }
}

// `tiles` and `imageWidth` must not be 0, as both end up as divisors.
SheetLayout sheetLayout(uint32_t imageWidth, uint32_t imageHeight, uint32_t tiles,
                        uint32_t tileWidth) {
  SheetLayout layout;
  // Never larger than the photo itself.
  layout.tileWidth = std::max<uint32_t>(1, std::min(tileWidth, imageWidth));
  // Keeps the photo's proportions, rounded to the nearest pixel: 1000 x 750 at a tile width of 330
  // gives 247.5, so 248. A very wide photo still gets a height of 1.
  layout.tileHeight = static_cast<uint32_t>(std::max<uint64_t>(
      1, (uint64_t{imageHeight} * layout.tileWidth + imageWidth / 2) / imageWidth));
  // Text, gaps and label strips grow together with the tile: a width of 320 gives scale 2, a gap
  // of 8 and a strip of 22.
  layout.textScale = std::max<uint32_t>(1, layout.tileWidth / 160);
  layout.gap = 4 * layout.textScale;
  layout.labelHeight = (kGlyphHeight + 4) * layout.textScale;
  const uint32_t columns = std::min(tiles, kSheetColumns);
  // Rounds up, so 6 tiles take 2 rows. With fewer tiles than a full row the sheet is only as wide
  // as they need.
  const uint32_t rows = (tiles + columns - 1) / columns;
  layout.width = columns * layout.tileWidth + (columns + 1) * layout.gap;
  layout.height = rows * (layout.tileHeight + layout.labelHeight) + (rows + 1) * layout.gap;
  for (uint32_t i = 0; i < tiles; ++i) {
    // With tiles of 320 x 240, tile 5 is in column 1 of row 1: x = 8 + 328 = 336 and y = 8 + 270 =
    // 278.
    layout.tiles.emplace_back(
        layout.gap + (i % columns) * (layout.tileWidth + layout.gap),
        layout.gap + (i / columns) * (layout.tileHeight + layout.labelHeight + layout.gap));
  }
  return layout;
}

int runSheet(const SheetArgs& args) {
  const ImageFormat* format = &formatToWrite(args.output);
  refuseOverwrite(args.output, {args.input});

  std::vector<Tile> looks;
  const kx::Preset& standard = kx::presets()[0];
  if (!args.strengths.empty()) {
    // Strengths win over presets when both are given. Each is the first preset with only its
    // strength replaced, so the tiles differ in nothing else.
    for (const float strength : args.strengths) {
      LookOverrides overrides;
      overrides.strength = strength;
      looks.push_back({"strength " + shortNumber(strength), resolveLook(standard, overrides)});
    }
  } else {
    for (const std::string& name : args.presets) {
      looks.push_back({name, resolveLook(*kx::findPreset(name))});
    }
  }

  // The maps and the picture as apply gets them.
  const std::string bytes =
      sequentialJpeg(readFileBytes(args.input), displayName(args.input), args.maxPixels);
  const std::unique_ptr<ImageReader> reader = openImage(bytes, args.input, args.maxPixels);
  kx::ThreadPool pool(args.threads);
  std::optional<kx::LevelMaps> maps =
      reducedLevelMaps(bytes, args.input, reader->info(), args.maxPixels, args.map, pool);
  RgbaImage picture = readAll(*reader);
  // The maps are built from the full picture only where the reduced ones could not be had.
  if (!maps) {
    maps = kx::buildLevelMaps(wrapImage(picture), args.map, &pool);
  }

  // Two tiles a look, the original's first: the whole picture scaled
  // down, and a crop at full size of where the looks differ most.
  const SheetLayout layout = sheetLayout(
      picture.width, picture.height, static_cast<uint32_t>(2 * (looks.size() + 1)), args.tileWidth);
  RgbaImage sheet;
  sheet.width = layout.width;
  sheet.height = layout.height;
  sheet.rgba.assign(size_t{sheet.width} * sheet.height * 4, kBackground);
  for (size_t i = 3; i < sheet.rgba.size(); i += 4) {
    sheet.rgba[i] = 255;
  }
  // A look's label may run under both its tiles and the gap between them, so its crop gets no
  // label of its own.
  const uint32_t pairWidth = 2 * layout.tileWidth + layout.gap;
  auto label = [&](size_t tile, const std::string& text, uint32_t width) {
    const auto [x, y] = layout.tiles[tile];
    // The strip is 11 dots high and a letter 7, which leaves 2 dots above the text and 2 below.
    drawText(sheet, x, y + layout.tileHeight + 2 * layout.textScale,
             fitLabel(text, width, layout.textScale), layout.textScale, kInk);
  };
  // An opaque copy for showing and comparing, to match the opaque results. `picture` keeps its own
  // alpha, as each render starts from it.
  RgbaImage original = opaque(picture);
  place(sheet, resizeArea(original, layout.tileWidth, layout.tileHeight), layout.tiles[0].first,
        layout.tiles[0].second);

  kx::Module module = loadModule(resolveModulePath(args.module));
  module.setFloat("xMult", maps->xMult);
  module.setFloat("yMult", maps->yMult);
  module.bind("luminocityO", maps->upper);
  module.bind("luminocityU", maps->lower);
  // A look's result, opaque (the sheet has none).
  RgbaImage result;
  // Starts from a fresh copy each time because the kernel reads and writes the same image; without
  // it the looks would pile up. The result stands only until the next call, so it must be used
  // before that.
  auto render = [&](const Tile& tile) {
    const Look& look = tile.look;
    result = picture;
    kx::Image image = wrapImage(result);
    module.setFloat("strength", look.strength);
    module.setFloat("saturation", kernelSaturation(look, maps->upper, maps->lower));
    kx::LaunchOptions options;
    options.pool = &pool;
    module.launch(look.kernel, image, image, options);
    result = opaque(std::move(result));
  };
  // First the whole pictures, their figures and their differences; then,
  // with the region known, the crops (each look run again, rather than
  // every result held at once).
  CropFinder finder(original, layout.tileWidth, layout.tileHeight);
  const kx::Image before = wrapImage(original);
  for (size_t i = 0; i < looks.size(); ++i) {
    render(looks[i]);
    // Tiles 0 and 1 belong to the original, so look 0 has its whole picture at tile 2 and its crop
    // at tile 3.
    const auto [x, y] = layout.tiles[2 * (i + 1)];
    place(sheet, resizeArea(result, layout.tileWidth, layout.tileHeight), x, y);
    const kx::LookFigures figures = kx::lookFigures(before, wrapImage(result), &pool);
    label(2 * (i + 1), sheetLabel(looks[i].label, figures), pairWidth);
    finder.add(result);
  }
  // Read only after the loop has added every look, so that all the crops show the same region and
  // can be compared.
  const std::pair<uint32_t, uint32_t> corner = finder.corner();
  const uint32_t cropX = corner.first, cropY = corner.second;
  auto placeCrop = [&](size_t tile, const RgbaImage& from) {
    const auto [x, y] = layout.tiles[tile];
    place(sheet, crop(from, cropX, cropY, layout.tileWidth, layout.tileHeight), x, y);
  };
  placeCrop(1, original);
  label(0, "original", layout.tileWidth);
  label(1, "100% from " + std::to_string(cropX) + "," + std::to_string(cropY), layout.tileWidth);
  for (size_t i = 0; i < looks.size(); ++i) {
    render(looks[i]);
    placeCrop(2 * (i + 1) + 1, result);
  }
  // Only after the last launch: a render past this point would run without the photo's maps.
  module.bind("luminocityO", kx::Map());
  module.bind("luminocityU", kx::Map());
  writeImageFile(args.output, sheet, *format, {});
  return 0;
}

} // namespace kelto
