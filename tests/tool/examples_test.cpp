// The README's library examples (docs/examples) give the bytes `kelto apply`
// writes with no options, from C++ and from C.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "kx/support.h"
#include "kx/support.hpp"
#include "run_tool.hpp"
#include "temp_folder.hpp"
#include "tool/formats/netpbm.hpp"

// Runs the tool once over a sample for reference pixels, then applies the C++ and the C example to
// fresh copies and compares colours. Parameter types tell the two overloads apart, and C linkage
// gives the second the unmangled symbol a C source defines.
void applyDefaultLook(kx::Image& image);
extern "C" kx_status applyDefaultLook(kx_image* image);

namespace kelto {
namespace {

// Drops every fourth byte, so alpha is not compared: {1,2,3,255, 4,5,6,255} gives {1,2,3,4,5,6}.
// The size must be a multiple of 4.
std::vector<uint8_t> rgbOf(const RgbaImage& image) {
  std::vector<uint8_t> rgb;
  for (size_t i = 0; i < image.rgba.size(); i += 4) {
    rgb.insert(rgb.end(), image.rgba.begin() + i, image.rgba.begin() + i + 3);
  }
  return rgb;
}

class ReadmeExamples : public test::TempFolderTest {};

TEST_F(ReadmeExamples, GiveTheToolsDefaultLook) {
  const std::string sample = std::string(KELTO_SOURCE_DIR) + "/samples/chelsea.pam";
  const std::string written = path("out.pam");
  const test::ToolRun run = test::runTool({"apply", sample, written});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<uint8_t> expected = rgbOf(readPamFile(written));

  RgbaImage cpp = readPamFile(sample);
  kx::Image image = wrapImage(cpp);
  applyDefaultLook(image);
  // Reads cpp, not image, so the wrapper must write through to cpp's pixels.
  EXPECT_EQ(rgbOf(cpp), expected) << "the C++ example";

  RgbaImage c = readPamFile(sample);
  kx_image* wrapped = nullptr;
  ASSERT_EQ(kxImageWrap(c.rgba.data(), c.width, c.height, 0, &wrapped), KX_OK) << kxLastError();
  // EXPECT, not ASSERT, so a failure still reaches the release below.
  EXPECT_EQ(applyDefaultLook(wrapped), KX_OK) << kxLastError();
  kxImageRelease(wrapped);
  EXPECT_EQ(rgbOf(c), expected) << "the C example";
}

} // namespace
} // namespace kelto
