// The contact sheet: each tile is what `kelto apply` writes for its look,
// scaled the same way; the tiles lie in rows inside the sheet without
// overlapping, each with a label under it.
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "kx/look.hpp"
#include "run_tool.hpp"
#include "temp_folder.hpp"
#include "tool/apply.hpp"
#include "tool/codec.hpp"
#include "tool/sheet.hpp"

namespace kelto {
namespace {

using test::runTool;
using test::ToolRun;
using ToolSheet = test::TempFolderTest;

const std::string kData = KELTO_TOOL_DATA;

RgbaImage opaqueCopy(RgbaImage image) {
  for (size_t i = 3; i < image.rgba.size(); i += 4) {
    image.rgba[i] = 255;
  }
  image.hasAlpha = false;
  return image;
}

// The bytes of the sheet in the tile at (x, y) of `width` x `height`.
RgbaImage region(const RgbaImage& sheet, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  RgbaImage part;
  part.width = width;
  part.height = height;
  for (uint32_t row = 0; row < height; ++row) {
    const uint8_t* from = sheet.rgba.data() + (size_t{y + row} * sheet.width + x) * 4;
    part.rgba.insert(part.rgba.end(), from, from + size_t{width} * 4);
  }
  return part;
}

TEST_F(ToolSheet, TilesAreApplysResultsScaled) {
  struct Case {
    std::string input;
    std::vector<std::string> options;
    std::vector<std::vector<std::string>> looks; // apply's options for each tile after the first
    uint32_t requested, tileWidth;               // --tile-width, and what the tiles come out as
  };
  const std::string photo = kData + "/photo.png", alpha = kData + "/photo-alpha.png";
  const std::vector<Case> cases = {
      {photo,
       {"--presets", "natural,strong", "--tile-width", "40"},
       {{"--preset", "natural"}, {"--preset", "strong"}},
       40,
       40},
      {alpha,
       {"--strengths", "0.3,0.8,1,0", "--tile-width", "24"},
       {{"--strength", "0.3"}, {"--strength", "0.8"}, {"--strength", "1"}, {"--strength", "0"}},
       24,
       24},
      // Never wider than the photo (64 pixels).
      {photo, {"--presets=bright", "--tile-width=400"}, {{"--preset", "bright"}}, 400, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    std::vector<std::string> args = {"sheet"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {c.input, path("sheet.png")});
    const ToolRun run = runTool(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const RgbaImage sheet = readImageFile(path("sheet.png"));
    const RgbaImage input = readImageFile(c.input);

    const auto tiles = static_cast<uint32_t>(c.looks.size() + 1);
    const SheetLayout used = sheetLayout(input.width, input.height, tiles, c.requested);
    ASSERT_EQ(sheet.width, used.width);
    ASSERT_EQ(sheet.height, used.height);
    EXPECT_EQ(used.tileWidth, c.tileWidth);
    // The photo's shape, to the nearest pixel.
    EXPECT_NEAR(static_cast<double>(used.tileHeight),
                static_cast<double>(input.height) * c.tileWidth / input.width, 0.5);
    ASSERT_EQ(used.tiles.size(), tiles);

    // In reading order, inside the sheet, apart, with room for the label.
    std::set<uint32_t> rows;
    for (size_t i = 0; i < tiles; ++i) {
      const auto [x, y] = used.tiles[i];
      EXPECT_LE(x + used.tileWidth, sheet.width);
      EXPECT_LE(y + used.tileHeight + used.labelHeight, sheet.height);
      rows.insert(y);
      if (i > 0) {
        const auto [px, py] = used.tiles[i - 1];
        EXPECT_TRUE(y > py + used.tileHeight + used.labelHeight ||
                    (y == py && x > px + used.tileWidth));
      }
    }
    EXPECT_EQ(rows.size(), (tiles + kSheetColumns - 1) / kSheetColumns);

    // Each tile: the original, then apply's result for each look (opaque:
    // the sheet has no alpha), scaled by the same area averaging.
    std::vector<RgbaImage> expected = {input};
    for (const auto& look : c.looks) {
      std::vector<std::string> apply = {"apply", "--opaque"};
      apply.insert(apply.end(), look.begin(), look.end());
      apply.insert(apply.end(), {c.input, path("look.png")});
      const ToolRun applied = runTool(apply);
      ASSERT_EQ(applied.status, 0) << applied.err;
      expected.push_back(readImageFile(path("look.png")));
    }
    for (size_t i = 0; i < tiles; ++i) {
      SCOPED_TRACE(i);
      const auto [x, y] = used.tiles[i];
      const RgbaImage scaled = resizeArea(opaqueCopy(expected[i]), used.tileWidth, used.tileHeight);
      EXPECT_TRUE(region(sheet, x, y, used.tileWidth, used.tileHeight).rgba == scaled.rgba);
      // A label under it: ink on the background, in the strip.
      const RgbaImage label =
          region(sheet, x, y + used.tileHeight, used.tileWidth, used.labelHeight);
      std::set<uint8_t> levels;
      for (size_t p = 0; p < label.rgba.size(); p += 4) {
        levels.insert(label.rgba[p]);
      }
      EXPECT_EQ(levels.size(), 2u);
    }
  }
}

TEST(ToolSheetFont, GlyphsAndText) {
  // Letters are drawn as capitals; unknown characters as a box; every glyph
  // fits in 5 dots across.
  EXPECT_EQ(glyph('a'), glyph('A'));
  EXPECT_EQ(glyph('~'), glyph('\x01'));
  EXPECT_NE(glyph('~'), glyph(' '));
  for (const char c : std::string("abcdefghijklmnopqrstuvwxyz0123456789 .,-=:+()/~")) {
    for (uint32_t row = 0; row < kGlyphHeight; ++row) {
      EXPECT_LT(glyph(c)[row], 1u << kGlyphWidth) << c;
    }
  }
  // "I" at scale 2 from (1, 1): its top bar is dots 1-3 of the first row,
  // 2 x 2 pixels each; a dot between letters; text past the edge is cut.
  RgbaImage image;
  image.width = 14;
  image.height = 16;
  image.rgba.assign(size_t{14} * 16 * 4, 0);
  drawText(image, 1, 1, "II", 2, 200);
  auto at = [&](uint32_t x, uint32_t y) { return image.rgba[(size_t{y} * 14 + x) * 4]; };
  EXPECT_EQ(at(1, 1), 0);
  EXPECT_EQ(at(3, 1), 200);
  EXPECT_EQ(at(8, 2), 200);
  EXPECT_EQ(at(9, 1), 0);
  EXPECT_EQ(at(5, 5), 200); // the stem
  EXPECT_EQ(at(13, 1), 0);  // the second I starts at 1 + 12
  EXPECT_EQ(at(13, 5), 0);
}

} // namespace
} // namespace kelto
