// The preview's looks as apply's command line: the words it shows read back
// as the very settings it renders with, and the size a photo is shown at.
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool/options.hpp"
#include "tool/preview/look_job.hpp"

namespace kelto::preview {
namespace {

uint32_t bits(float value) { return std::bit_cast<uint32_t>(value); }

TEST(PreviewLook, WordsReadBackAsTheSameSettings) {
  std::vector<Look> looks;
  for (const kx::Preset& preset : kx::presets()) {
    looks.push_back(presetLook(preset));
    Look changed = presetLook(preset);
    changed.kernel = "kelto45";
    changed.strength = 0.51f; // not a short binary fraction
    changed.colour = 1.37f;
    changed.blocks = 63;
    looks.push_back(changed);
    Look tiny = presetLook(preset);
    tiny.strength = 1e-38f; // a subnormal, written in full
    tiny.colour = 0;
    looks.push_back(tiny);
  }
  const PreviewArgs preview;
  for (const Look& look : looks) {
    SCOPED_TRACE(commandLine(look, "in.png", "out.png"));
    const ApplyArgs args = applyArgs(look, "in.png", "out.png", preview, false);
    EXPECT_EQ(args.preset, look.preset);
    EXPECT_EQ(args.kernel, look.kernel);
    EXPECT_EQ(bits(args.strength), bits(look.strength));
    EXPECT_EQ(bits(args.neutralMultiple), bits(look.colour));
    EXPECT_FALSE(args.saturation);
    EXPECT_EQ(args.map.blocks, look.blocks);
    EXPECT_FALSE(args.noClobber);
    EXPECT_EQ(args.input, "in.png");
    EXPECT_EQ(args.output, "out.png");
  }
  // A preset's own values are not repeated.
  EXPECT_EQ(lookWords(presetLook(kx::presets()[0])),
            (std::vector<std::string>{"--preset", kx::presets()[0].name}));
}

TEST(PreviewLook, FileNamesAreQuotedForTheShell) {
  const Look look = presetLook(kx::presets()[0]);
  const std::string base = std::string("kelto apply --preset ") + look.preset + " ";
  const struct {
    std::string input, output, line;
  } cases[] = {
      {"a.png", "b/a-kelto.png", "a.png b/a-kelto.png"},
      {"my photo.jpg", "it's.jpg", "'my photo.jpg' 'it'\\''s.jpg'"},
      {"-x.png", "$(rm).png", "./-x.png '$(rm).png'"},
      {"a;b.png", "`c`.png", "'a;b.png' '`c`.png'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commandLine(look, c.input, c.output), base + c.line);
  }
  // A name that begins with '-' is a file for apply too.
  EXPECT_EQ(applyArgs(look, "-x.png", "-y.png", PreviewArgs{}, true).input, "-x.png");
  EXPECT_TRUE(applyArgs(look, "-x.png", "-y.png", PreviewArgs{}, true).noClobber);
}

TEST(PreviewLook, FitInBoxScalesDownOnlyAndKeepsTheAspect) {
  const struct {
    uint32_t width, height, boxWidth, boxHeight, shownWidth, shownHeight;
  } cases[] = {
      {6000, 4000, 1500, 1500, 1500, 1000}, // the width decides
      {4000, 6000, 1500, 1500, 1000, 1500}, // the height decides
      {640, 427, 1600, 900, 640, 427},      // smaller than the box: as it is
      {100000, 1, 800, 600, 800, 1},        // at least a pixel high
      {1, 100000, 800, 600, 1, 600},        {3, 2, 1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitInBox(c.width, c.height, c.boxWidth, c.boxHeight),
              std::pair(c.shownWidth, c.shownHeight))
        << c.width << "x" << c.height << " in " << c.boxWidth << "x" << c.boxHeight;
  }
}

} // namespace
} // namespace kelto::preview
