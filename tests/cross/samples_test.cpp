// The ARM tool (under the emulator) and the native tool give the same bytes
// on real photographs: the bundled samples and the tool's photo fixtures,
// plus JPEG layouts written here from a sample (progressive, 4:2:2, 4:4:0,
// gray, at an odd size; and a larger picture). For each input, with the
// default settings and with every preset, both tools write OUT (JPEG for a
// JPEG input, PNG for a PNG one) and a lossless --compare picture, whose
// left half is the decoded input and whose right half the result; both files
// must be equal byte for byte. Where they are not, the test says whether the
// decoders, the effect or the encoder differ. A JPEG's level maps come from
// a decode at 1/2, 1/4 or 1/8 of its size when the statistics blocks stay
// large enough, a decoder path of its own (the reduced IDCTs): fewer
// --map-blocks take the JPEG inputs through each of them.
//
// libjpeg-turbo picks its SIMD code at run time: AVX2 or SSE2 on x86-64;
// under the emulator none (qemu-arm shows the host's /proc/cpuinfo, which
// names no NEON), on ARM hardware NEON. Its default integer IDCT (islow),
// colour conversion and fancy upsampling are exact in every one of them, so
// the JPEG inputs are also run with the plain C code and SSE2 forced on the
// native tool and NEON forced on the ARM one (JSIMD_FORCE*), all against the
// same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kx/look.hpp"
#include "tests/tool/file_bytes.hpp"
#include "tests/tool/jpeg_writer.hpp"
#include "tests/tool/run_tool.hpp"
#include "tests/tool/temp_folder.hpp"
#include "tool/apply.hpp"
#include "tool/codec.hpp"

namespace kelto {
namespace {

using test::slurp;

namespace fs = std::filesystem;

const std::string kSource = KELTO_SOURCE_DIR;
const std::string kArmTree = KELTO_ARM_TREE;

// The ARM tree's emulator command, a word a line (written when it was
// configured), then its tool.
std::vector<std::string> armTool() {
  std::vector<std::string> words;
  std::ifstream in(kArmTree + "/emulator.txt");
  for (std::string word; std::getline(in, word);) {
    words.push_back(word);
  }
  words.push_back(kArmTree + "/bin/kelto");
  return words;
}

struct Sample {
  const char* name;
  std::string path;         // a file in the tree, or
  int lumaH = 0, lumaV = 0; // a JPEG written from chelsea.png: a crop, or
  bool progressive = false, gray = false;
  bool tiled = false;     // the picture and its mirror images, 2 x 2
  bool thumbnail = false; // with EXIF holding a thumbnail, which the tool makes anew
};

std::ostream& operator<<(std::ostream& out, const Sample& sample) { return out << sample.name; }

const Sample kSamples[] = {
    {"rocket_jpg", kSource + "/samples/rocket.jpg"},       // 640 x 427, 4:4:4
    {"chelsea_png", kSource + "/samples/chelsea.png"},     // 451 x 300 RGB
    {"photo_jpg", kSource + "/tests/tool/data/photo.jpg"}, // 64 x 48, 4:2:0
    {"photo_alpha_png", kSource + "/tests/tool/data/photo-alpha.png"},
    {"crop_progressive_420", "", 2, 2, true},
    {"crop_422", "", 2, 1},
    {"crop_440_exif_thumbnail", "", 1, 2, false, false, false, true},
    {"crop_gray", "", 2, 2, false, true},
    {"tiled_902x600_420", "", 2, 2, false, false, true},
};

// 203 x 141 pixels of chelsea.png from (117, 61): no side a multiple of a
// JPEG block or of a SIMD register's pixels.
RgbaImage crop() {
  const RgbaImage whole = readImageFile(kSource + "/samples/chelsea.png");
  RgbaImage part;
  part.width = 203;
  part.height = 141;
  for (uint32_t y = 0; y < part.height; ++y) {
    const uint8_t* from = whole.rgba.data() + (size_t{y + 61} * whole.width + 117) * 4;
    part.rgba.insert(part.rgba.end(), from, from + size_t{part.width} * 4);
  }
  return part;
}

// An APP1 segment of EXIF whose IFD0 is empty and whose IFD1 holds a token
// JPEG thumbnail (little-endian TIFF).
std::string exifWithThumbnail() {
  const std::string tiff = std::string("II*\0\x08\0\0\0", 8) +
                           std::string("\0\0\x0e\0\0\0", 6) + // IFD0: no entries, IFD1 at 14
                           std::string("\x02\0", 2) +
                           std::string("\x01\x02\x04\0\x01\0\0\0\x2c\0\0\0", 12) + // offset 44
                           std::string("\x02\x02\x04\0\x01\0\0\0\x04\0\0\0", 12) + // length 4
                           std::string("\0\0\0\0", 4) + std::string("\xFF\xD8\xFF\xD9", 4);
  const size_t length = 2 + 6 + tiff.size();
  return std::string{'\xFF', '\xE1', static_cast<char>(length >> 8),
                     static_cast<char>(length & 0xFF)} +
         std::string("Exif\0\0", 6) + tiff;
}

// chelsea.png beside its mirror image, over both upside down: 902 x 600.
RgbaImage tiled() {
  const RgbaImage whole = readImageFile(kSource + "/samples/chelsea.png");
  RgbaImage result;
  result.width = whole.width * 2;
  result.height = whole.height * 2;
  result.rgba.resize(size_t{result.width} * result.height * 4);
  for (uint32_t y = 0; y < result.height; ++y) {
    const uint32_t sy = y < whole.height ? y : result.height - 1 - y;
    for (uint32_t x = 0; x < result.width; ++x) {
      const uint32_t sx = x < whole.width ? x : result.width - 1 - x;
      std::memcpy(&result.rgba[(size_t{y} * result.width + x) * 4],
                  &whole.rgba[(size_t{sy} * whole.width + sx) * 4], 4);
    }
  }
  return result;
}

// Where two --compare pictures first differ: in the decoded input (left)
// or in the result (right).
std::string whereDiffers(const std::string& native, const std::string& arm, uint32_t inputWidth) {
  const RgbaImage a = decodeImage(native, "native"), b = decodeImage(arm, "arm");
  if (a.width != b.width || a.height != b.height) {
    return "the pictures' sizes differ";
  }
  for (size_t i = 0; i < a.rgba.size(); ++i) {
    if (a.rgba[i] != b.rgba[i]) {
      const size_t pixel = i / 4;
      const auto x = static_cast<uint32_t>(pixel % a.width);
      const auto y = static_cast<uint32_t>(pixel / a.width);
      return std::string(x < inputWidth ? "the decoders differ" : "the effect differs") +
             " first at picture pixel (" + std::to_string(x) + ", " + std::to_string(y) +
             "): native " + std::to_string(a.rgba[i]) + ", ARM " + std::to_string(b.rgba[i]);
    }
  }
  return "the encoders differ (same pixels, other bytes)";
}

class CrossSamples : public test::TempFolderTest, public testing::WithParamInterface<Sample> {};

TEST_P(CrossSamples, ArmAndNativeToolsWriteTheSameBytes) {
  const Sample& sample = GetParam();
  std::string input = sample.path;
  if (input.empty()) {
    input = path(std::string(sample.name) + ".jpg");
    std::string jpeg = test::writeJpeg(sample.tiled ? tiled() : crop(), sample.progressive, 0,
                                       sample.gray, sample.lumaH, sample.lumaV, 90);
    if (sample.thumbnail) {
      const bool jfif = jpeg.compare(2, 2, "\xFF\xE0") == 0;
      jpeg.insert(
          jfif ? 4 + (size_t{static_cast<uint8_t>(jpeg[4])} << 8 | static_cast<uint8_t>(jpeg[5]))
               : 2,
          exifWithThumbnail());
    }
    std::ofstream(input, std::ios::binary) << jpeg;
  }
  ASSERT_TRUE(fs::exists(kArmTree + "/bin/kelto"))
      << "no ARM tool in " << kArmTree << "; build it first (scripts/build.sh armv7)";
  const bool jpeg = slurp(input).rfind("\xff\xd8", 0) == 0;
  const RgbaImage decoded = readImageFile(input);
  const uint32_t inputWidth = decoded.width;
  const std::vector<std::string> native = {KELTO_TOOL};
  const std::vector<std::string> arm = armTool();

  // Writes OUT and the --compare picture with `tool` and returns both.
  const auto run = [&](const std::vector<std::string>& tool, const std::string& tag,
                       const std::vector<std::string>& settings,
                       const std::vector<std::string>& environment = {}) {
    const std::string out = path(tag + (jpeg ? ".jpg" : ".png"));
    const std::string picture = path(tag + "-compare.png");
    std::vector<std::string> words = tool;
    words.insert(words.end(), {"apply", input, out, "--compare", picture});
    words.insert(words.end(), settings.begin(), settings.end());
    const test::ToolRun result = test::runProgram(words, "", environment);
    EXPECT_EQ(result.status, 0) << tag << ": " << result.err;
    return std::pair{slurp(out), slurp(picture)};
  };

  std::vector<std::vector<std::string>> settings = {{}};
  for (const kx::Preset& preset : kx::presets()) {
    settings.push_back({"--preset", preset.name});
  }
  std::vector<std::vector<std::string>> simdSettings = {{}};
  if (jpeg) {
    for (const char* blocks : {"1", "2", "3"}) {
      settings.push_back({"--map-blocks", blocks});
      simdSettings.push_back(settings.back());
    }
  }
  for (const std::vector<std::string>& setting : settings) {
    const std::string name = setting.empty() ? "defaults" : setting[0].substr(2) + "-" + setting[1];
    kx::MapSettings map;
    if (!setting.empty() && setting[0] == "--map-blocks") {
      map.blocks = static_cast<uint32_t>(std::stoul(setting[1]));
    }
    const uint32_t reduce = jpeg ? mapReduction(decoded.width, decoded.height, map) : 1;
    SCOPED_TRACE(name + (reduce > 1 ? ", maps from a 1/" + std::to_string(reduce) + " decode"
                                    : std::string()));
    const auto [nativeOut, nativePicture] = run(native, "native-" + name, setting);
    const auto [armOut, armPicture] = run(arm, "arm-" + name, setting);
    ASSERT_FALSE(nativeOut.empty() || nativePicture.empty());
    EXPECT_TRUE(nativePicture == armPicture) << whereDiffers(nativePicture, armPicture, inputWidth);
    EXPECT_TRUE(nativeOut == armOut)
        << "OUT differs: "
        << (nativePicture == armPicture ? "the encoders differ"
                                        : whereDiffers(nativePicture, armPicture, inputWidth));
    if (std::find(simdSettings.begin(), simdSettings.end(), setting) != simdSettings.end()) {
      // Every SIMD choice of libjpeg-turbo, decoding (reduced too) and
      // encoding.
      for (const auto& [tool, variable] : {std::pair{&native, "JSIMD_FORCENONE"},
                                           {&native, "JSIMD_FORCESSE2"},
                                           {&arm, "JSIMD_FORCENEON"}}) {
        SCOPED_TRACE(variable);
        const auto [out, picture] =
            run(*tool, std::string("simd-") + variable, setting, {std::string(variable) + "=1"});
        EXPECT_TRUE(picture == nativePicture) << whereDiffers(nativePicture, picture, inputWidth);
        EXPECT_TRUE(out == nativeOut) << "OUT differs";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, CrossSamples, testing::ValuesIn(kSamples),
                         [](const testing::TestParamInfo<Sample>& param) {
                           return std::string(param.param.name);
                         });

} // namespace
} // namespace kelto
