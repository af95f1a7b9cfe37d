// The contact sheet: each look's pair of tiles is what `kelto apply` writes
// for it, scaled the same way, and a full-size crop of it where the looks
// differ most; the tiles lie in rows inside the sheet without overlapping,
// each pair labelled with its look and its figures.
#include <gtest/gtest.h>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kx/look.hpp"
#include "run_tool.hpp"
#include "temp_folder.hpp"
#include "tool/apply.hpp"
#include "tool/codec.hpp"
#include "tool/image.hpp"
#include "tool/picture.hpp"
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

    const auto tiles = static_cast<uint32_t>(2 * (c.looks.size() + 1));
    const SheetLayout used = sheetLayout(input.width, input.height, tiles, c.requested);
    ASSERT_EQ(sheet.width, used.width);
    ASSERT_EQ(sheet.height, used.height);
    EXPECT_EQ(used.tileWidth, c.tileWidth);
    // The photo's shape, to the nearest pixel.
    EXPECT_NEAR(static_cast<double>(used.tileHeight),
                static_cast<double>(input.height) * c.tileWidth / input.width, 0.5);
    ASSERT_EQ(used.tiles.size(), tiles);

    // In reading order, inside the sheet, apart, with room for the label;
    // a look's two tiles on one row.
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
        if (i % 2 == 1) {
          EXPECT_EQ(y, py);
        }
      }
    }
    EXPECT_EQ(rows.size(), (tiles + kSheetColumns - 1) / kSheetColumns);

    // Each pair: the original, then apply's result for each look (opaque:
    // the sheet has no alpha), scaled by the same area averaging, and the
    // crop at full size of the region the finder picks from those results.
    std::vector<RgbaImage> expected = {opaqueCopy(input)};
    for (const auto& look : c.looks) {
      std::vector<std::string> apply = {"apply", "--opaque"};
      apply.insert(apply.end(), look.begin(), look.end());
      apply.insert(apply.end(), {c.input, path("look.png")});
      const ToolRun applied = runTool(apply);
      ASSERT_EQ(applied.status, 0) << applied.err;
      expected.push_back(opaqueCopy(readImageFile(path("look.png"))));
    }
    CropFinder finder(expected[0], used.tileWidth, used.tileHeight);
    for (size_t i = 1; i < expected.size(); ++i) {
      finder.add(expected[i]);
    }
    const auto [cropX, cropY] = finder.corner();
    const uint32_t pairWidth = 2 * used.tileWidth + used.gap;
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      const auto [x, y] = used.tiles[2 * i];
      const RgbaImage scaled = resizeArea(expected[i], used.tileWidth, used.tileHeight);
      EXPECT_TRUE(region(sheet, x, y, used.tileWidth, used.tileHeight).rgba == scaled.rgba);
      const auto [cx, cy] = used.tiles[2 * i + 1];
      EXPECT_TRUE(region(sheet, cx, cy, used.tileWidth, used.tileHeight).rgba ==
                  region(expected[i], cropX, cropY, used.tileWidth, used.tileHeight).rgba);
      // The label under the pair: the look's name and its figures (the
      // original's name, and where its crop is from).
      RgbaImage strip;
      strip.width = pairWidth;
      strip.height = used.labelHeight;
      strip.rgba.assign(size_t{pairWidth} * used.labelHeight * 4, kSheetBackground);
      for (size_t p = 3; p < strip.rgba.size(); p += 4) {
        strip.rgba[p] = 255;
      }
      const uint32_t textY = 2 * used.textScale;
      if (i == 0) {
        drawText(strip, 0, textY, fitLabel("original", used.tileWidth, used.textScale),
                 used.textScale, kSheetInk);
        drawText(strip, used.tileWidth + used.gap, textY,
                 fitLabel("100% from " + std::to_string(cropX) + "," + std::to_string(cropY),
                          used.tileWidth, used.textScale),
                 used.textScale, kSheetInk);
      } else {
        RgbaImage before = expected[0], after = expected[i];
        const std::string name = c.looks[i - 1].back();
        const std::string text =
            sheetLabel(c.looks[i - 1][0] == "--preset" ? name : "strength " + name,
                       kx::lookFigures(wrapImage(before), wrapImage(after)));
        drawText(strip, 0, textY, fitLabel(text, pairWidth, used.textScale), used.textScale,
                 kSheetInk);
      }
      EXPECT_TRUE(region(sheet, x, y + used.tileHeight, pairWidth, used.labelHeight).rgba ==
                  strip.rgba);
    }
  }
}

TEST(ToolSheetLabel, NamesTheLookAndItsFigures) {
  const double none = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(sheetLabel("natural", {1.02, 0.6, 0.3, 1.1, 1.14, 1.0}),
            "natural  detail 1.14  clip +0.3  shadow +0.6");
  EXPECT_EQ(sheetLabel("strength 0.5", {1.0, none, -2.25, 1.0, none, 1.0}),
            "strength 0.5  detail -  clip -2.2  shadow -");
  // Cut to the letters that fit: 6 pixels a letter at scale 1 (the last
  // needs no space after it), 12 at scale 2.
  EXPECT_EQ(fitLabel("natural", 41, 1), "natural");
  EXPECT_EQ(fitLabel("natural", 40, 1), "natura");
  EXPECT_EQ(fitLabel("natural", 24, 2), "na");
}

// The crop's region is where the looks change the picture most: a look
// that changes one patch puts it there (the first window in reading order
// that holds it all); a larger change of another look wins; at the edge the
// crop stays inside.
TEST(ToolSheetCrop, TheRegionIsWhereTheLooksDifferMost) {
  const auto grey = [](uint32_t width, uint32_t height) {
    RgbaImage image;
    image.width = width;
    image.height = height;
    image.rgba.assign(size_t{width} * height * 4, 100);
    return image;
  };
  const auto changed = [](RgbaImage image, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h,
                          uint8_t level) {
    for (uint32_t y = y0; y < y0 + h; ++y) {
      for (uint32_t x = x0; x < x0 + w; ++x) {
        image.rgba[(size_t{y} * image.width + x) * 4 + 1] = level;
      }
    }
    return image;
  };
  const RgbaImage original = grey(200, 150);
  {
    // Cells of 8 x 6 for a 64 x 48 tile.
    CropFinder finder(original, 64, 48);
    finder.add(original);
    finder.add(changed(original, 130, 90, 30, 20, 140));
    EXPECT_EQ(finder.corner(), (std::pair<uint32_t, uint32_t>{96, 66}));
    finder.add(changed(original, 10, 20, 30, 20, 250));
    EXPECT_EQ(finder.corner(), (std::pair<uint32_t, uint32_t>{0, 0}));
  }
  {
    CropFinder finder(original, 64, 48);
    finder.add(changed(original, 180, 140, 20, 10, 0));
    EXPECT_EQ(finder.corner(), (std::pair<uint32_t, uint32_t>{136, 102}));
  }
  {
    // Nothing changed: the top-left corner; a tile as large as the picture.
    CropFinder finder(original, 64, 48);
    finder.add(original);
    EXPECT_EQ(finder.corner(), (std::pair<uint32_t, uint32_t>{0, 0}));
    CropFinder whole(original, 200, 150);
    whole.add(changed(original, 50, 50, 10, 10, 0));
    EXPECT_EQ(whole.corner(), (std::pair<uint32_t, uint32_t>{0, 0}));
  }
}

TEST(ToolSheetFont, GlyphsAndText) {
  // Letters are drawn as capitals; unknown characters as a box; every glyph
  // fits in 5 dots across.
  EXPECT_EQ(glyph('a'), glyph('A'));
  EXPECT_EQ(glyph('~'), glyph('\x01'));
  EXPECT_NE(glyph('~'), glyph(' '));
  for (const char c : std::string("abcdefghijklmnopqrstuvwxyz0123456789 .,-=:+()/%~")) {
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
