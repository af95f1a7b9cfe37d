// The ARM tool (under the emulator) and the native tool on inputs in every
// format the tool reads besides PNG and JPEG, written here from a crop of a
// sample with the formats' own libraries, and into every format it writes:
// the --compare picture (the decoded input beside the result, PNG) is the
// same bytes on both, so the decoders and the effect agree; a lossless OUT
// is the same bytes too. A lossy encoder need not make the same bitstream on
// both (the libraries pick SIMD code by CPU): there the two OUTs decode to
// pixels at most the tolerance below apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tool/file_bytes.hpp"
#include "tests/tool/run_tool.hpp"
#include "tests/tool/temp_folder.hpp"
#include "tests/tool/tiff_writer.hpp"
#include "tool/codec.hpp"
#include "tool/formats/format.hpp"

namespace kelto {
namespace {

using test::slurp;

namespace fs = std::filesystem;

const std::string kSource = KELTO_SOURCE_DIR;
const std::string kArmTree = KELTO_ARM_TREE;

// The most two decodes of a lossy output of the same pixels may differ by,
// in any sample: the encoders' SIMD and plain paths round a few values
// differently in their transforms.
constexpr int kLossyTolerance = 2;

std::vector<std::string> armTool() {
  std::vector<std::string> words;
  std::ifstream in(kArmTree + "/emulator.txt");
  for (std::string word; std::getline(in, word);) {
    words.push_back(word);
  }
  words.push_back(kArmTree + "/bin/kelto");
  return words;
}

// 203 x 141 pixels of chelsea.png, with an alpha ramp where `alpha`.
RgbaImage crop(bool alpha = false) {
  const RgbaImage whole = readImageFile(kSource + "/samples/chelsea.png");
  RgbaImage part;
  part.width = 203;
  part.height = 141;
  part.hasAlpha = alpha;
  for (uint32_t y = 0; y < part.height; ++y) {
    const uint8_t* from = whole.rgba.data() + (size_t{y + 61} * whole.width + 117) * 4;
    part.rgba.insert(part.rgba.end(), from, from + size_t{part.width} * 4);
    if (alpha) {
      for (uint32_t x = 0; x < part.width; ++x) {
        part.rgba[(size_t{y} * part.width + x) * 4 + 3] = static_cast<uint8_t>(x + y);
      }
    }
  }
  return part;
}

// The crop's samples in a TIFF of `bits` (16: each 8-bit value v as v * 257
// plus a low byte that the read rounds away).
std::string cropTiff(uint16_t bits, uint16_t compression, bool tiled) {
  const RgbaImage image = crop();
  test::TiffLayout l;
  l.width = image.width;
  l.height = image.height;
  l.bits = bits;
  l.compression = compression;
  l.tiled = tiled;
  l.rowsPerStrip = 16;
  if (compression == COMPRESSION_JPEG) {
    l.photometric = PHOTOMETRIC_YCBCR;
  }
  l.sample = [&image, bits](uint32_t x, uint32_t y, uint16_t s) -> uint32_t {
    const uint32_t v = image.rgba[(size_t{y} * image.width + x) * 4 + s];
    return bits == 16 ? v * 257 + (x * 31 + y) % 120 : v;
  };
  return test::writeTiff(l);
}

// An output: its extension, and whether it is written --lossless.
struct Output {
  const char* extension;
  bool lossless = false;
};

struct Case {
  const char* name;
  std::string (*input)(); // the input file's bytes
  const char* extension;  // of the input
  std::vector<Output> outputs;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

const Case kCases[] = {
    {"tiff8_deflate",
     [] { return encodeImage(crop(), formatNamed("tif")); },
     ".tif",
     {{".tif"}, {".png"}, {".webp"}, {".webp", true}}},
    {"tiff16_lzw_tiled", [] { return cropTiff(16, COMPRESSION_LZW, true); }, ".tif", {{".tif"}}},
    {"tiff_jpeg", [] { return cropTiff(8, COMPRESSION_JPEG, false); }, ".tif", {{".tif"}}},
    {"png_alpha",
     [] { return encodeImage(crop(true), formatNamed("png")); },
     ".png",
     {{".tif"}, {".webp"}, {".webp", true}}},
    {"webp_lossy",
     [] {
       EncodeOptions options;
       options.quality = 80;
       return encodeImage(crop(true), formatNamed("webp"), options);
     },
     ".webp",
     {{".png"}}},
    {"webp_lossless",
     [] {
       EncodeOptions options;
       options.lossless = true;
       return encodeImage(crop(true), formatNamed("webp"), options);
     },
     ".webp",
     {{".webp", true}}},
    {"avif",
     [] {
       EncodeOptions options;
       options.quality = 80;
       return encodeImage(crop(true), formatNamed("avif"), options);
     },
     ".avif",
     {{".png"}, {".avif"}}},
    {"heic",
     [] {
       EncodeOptions options;
       options.quality = 80;
       options.withAlpha = false;
       return encodeImage(crop(), formatNamed("heic"), options);
     },
     ".heic",
     {{".png"}, {".heic"}}},
};

// Whether an output is written losslessly.
bool lossless(const Output& output) {
  const std::string extension = output.extension;
  return extension == ".tif" || extension == ".png" || output.lossless;
}

int maxDifference(const RgbaImage& a, const RgbaImage& b) {
  if (a.rgba.size() != b.rgba.size()) {
    return 256;
  }
  int most = 0;
  for (size_t i = 0; i < a.rgba.size(); ++i) {
    most = std::max(most, std::abs(int{a.rgba[i]} - int{b.rgba[i]}));
  }
  return most;
}

class CrossFormats : public test::TempFolderTest, public testing::WithParamInterface<Case> {};

TEST_P(CrossFormats, ArmAndNativeDecodeAlikeAndWriteAlike) {
  const Case& c = GetParam();
  ASSERT_TRUE(fs::exists(kArmTree + "/bin/kelto"))
      << "no ARM tool in " << kArmTree << "; build it first (scripts/build.sh armv7)";
  const std::string input = path(std::string("in") + c.extension);
  test::put(input, c.input());
  const std::vector<std::string> native = {KELTO_TOOL};
  const std::vector<std::string> arm = armTool();
  for (const Output& output : c.outputs) {
    SCOPED_TRACE(output.extension + std::string(output.lossless ? " --lossless" : ""));
    const auto run = [&](const std::vector<std::string>& tool, const std::string& tag) {
      const std::string out = path(tag + output.extension), picture = path(tag + "-compare.png");
      std::vector<std::string> words = tool;
      words.insert(words.end(), {"apply", "--quiet", input, out, "--compare", picture});
      if (output.lossless) {
        words.emplace_back("--lossless");
      }
      const test::ToolRun result = test::runProgram(words);
      EXPECT_EQ(result.status, 0) << tag << ": " << result.err;
      return std::pair{slurp(out), slurp(picture)};
    };
    const auto [nativeOut, nativePicture] = run(native, "native");
    const auto [armOut, armPicture] = run(arm, "arm");
    ASSERT_FALSE(nativeOut.empty() || nativePicture.empty());
    EXPECT_TRUE(nativePicture == armPicture) << "the decoders or the effect differ";
    if (lossless(output)) {
      EXPECT_TRUE(nativeOut == armOut) << "the encoders differ";
    } else {
      EXPECT_LE(maxDifference(decodeImage(nativeOut, "native"), decodeImage(armOut, "arm")),
                kLossyTolerance);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, CrossFormats, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

} // namespace
} // namespace kelto
