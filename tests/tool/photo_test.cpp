// kelto run as a program on real photographs (small crops of the sample
// photographs): each format in and out, alpha kept, maps written and passed
// back, batches with a damaged file, the before/after picture and the
// refusals of hostile files.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "built_maps.hpp"
#include "jpeg_writer.hpp"
#include "kx/support.hpp"
#include "run_tool.hpp"
#include "temp_folder.hpp"
#include "tests/tool/file_bytes.hpp"
#include "tool/apply.hpp"
#include "tool/codec.hpp"
#include "tool/errors.hpp"
#include "tool/formats/format.hpp"
#include "tool/formats/pfm.hpp"
#include "tool/picture.hpp"

namespace kelto {
namespace {

const ImageFormat& kPng = formatNamed("png");
const ImageFormat& kJpeg = formatNamed("jpg");
const ImageFormat& kPam = formatNamed("pam");
const ImageFormat& kPpm = formatNamed("ppm");

using test::put;
using test::slurp;

namespace fs = std::filesystem;
using test::runTool;
using test::ToolRun;

const std::string kData = KELTO_TOOL_DATA;
const std::string kModule = std::string(KELTO_MODULE_DIR) + "/libkx.kelto.so";

// What `kelto apply` with default settings makes of `input`: maps built
// from it, kelto01 at strength 0.5 and saturation 1, its alpha put back.
RgbaImage expectedDefault(const RgbaImage& input, bool keepAlpha = true) {
  const test::BuiltMaps maps = test::builtMaps(input);
  const kx::Preset& look = kx::presets()[0];
  kx::Module module = kx::Module::load(kModule);
  module.setFloat("strength", look.strength);
  module.setFloat("saturation", look.colour * kx::neutralSaturation(toRuntimeMap(maps.upper),
                                                                    toRuntimeMap(maps.lower),
                                                                    look.kernel, look.strength));
  module.setFloat("xMult", maps.xMult);
  module.setFloat("yMult", maps.yMult);
  module.bind("luminocityO", toRuntimeMap(maps.upper));
  module.bind("luminocityU", toRuntimeMap(maps.lower));
  kx::Image in = kx::Image::create(input.width, input.height);
  kx::Image out = kx::Image::create(input.width, input.height);
  for (uint32_t y = 0; y < input.height; ++y) {
    std::memcpy(in.row(y), input.rgba.data() + size_t{y} * input.width * 4,
                size_t{input.width} * 4);
  }
  module.launch(look.kernel, in, out);
  RgbaImage result = input;
  for (uint32_t y = 0; y < input.height; ++y) {
    for (uint32_t x = 0; x < input.width; ++x) {
      uint8_t* to = result.rgba.data() + (size_t{y} * input.width + x) * 4;
      std::memcpy(to, out.row(y) + size_t{x} * 4, 3);
      to[3] = keepAlpha && input.hasAlpha ? to[3] : 255;
    }
  }
  return result;
}

using PhotoTest = test::TempFolderTest;

using ToolPhoto = PhotoTest;

TEST_F(ToolPhoto, EachFormatInAndOut) {
  // Lossless outputs are the module's bytes exactly; JPEG is checked for
  // its size and closeness.
  const char* inputs[] = {"photo.png", "photo-alpha.png", "photo.jpg", "photo.pam"};
  const char* outputs[] = {"out.png", "out.pam", "out.ppm", "out.jpg"};
  for (const char* name : inputs) {
    const std::string input = kData + "/" + name;
    const RgbaImage decoded = readImageFile(input);
    const RgbaImage expected = expectedDefault(decoded);
    for (const char* outName : outputs) {
      SCOPED_TRACE(std::string(name) + " to " + outName);
      const std::string out = path(outName);
      const ToolRun run = runTool({"apply", input, out});
      ASSERT_EQ(run.status, 0) << run.err;
      // Transparency a format cannot hold is told.
      const std::string format = fs::path(out).extension().string();
      const std::string dropped = format == ".jpg" ? "JPEG" : "PPM";
      const bool clear = decoded.hasAlpha && [&] {
        for (size_t i = 3; i < decoded.rgba.size(); i += 4) {
          if (decoded.rgba[i] != 255) {
            return true;
          }
        }
        return false;
      }();
      EXPECT_EQ(run.out + run.err, clear && (format == ".jpg" || format == ".ppm")
                                       ? "kelto: warning: '" + input +
                                             "': its transparency is not written: " + dropped +
                                             " has no alpha channel; write PNG, TIFF, WebP, HEIF, "
                                             "AVIF or PAM to keep it, or give " +
                                             "--opaque to drop it without this warning.\n"
                                       : "");
      const RgbaImage written = readImageFile(out);
      ASSERT_EQ(written.width, 64u);
      ASSERT_EQ(written.height, 48u);
      if (format == ".jpg") {
        int most = 0;
        for (size_t i = 0; i < written.rgba.size(); ++i) {
          most = std::max(most, std::abs(int{written.rgba[i]} - int{expected.rgba[i]}) *
                                    (i % 4 == 3 ? 0 : 1));
        }
        EXPECT_LE(most, 48);
      } else if (format == ".ppm") {
        EXPECT_TRUE(written.rgba == expectedDefault(decoded, false).rgba);
      } else {
        EXPECT_TRUE(written.rgba == expected.rgba) << "differs from the module's output";
      }
      EXPECT_EQ(entries(), std::vector<std::string>{outName});
      fs::remove(out);
    }
  }
}

// A JPEG written from a JPEG keeps its quality and chroma sampling: the
// same quantization tables and sampling factors as the input's, unless
// --quality or --subsampling says otherwise; from other inputs, and for
// samplings the writer does not write, quality 92 and 4:2:0.
TEST_F(ToolPhoto, JpegKeepsTheInputsQualityAndSampling) {
  const RgbaImage photo = readImageFile(kData + "/photo.png");
  // The file libjpeg writes for these settings, whose tables and factors
  // the output must have.
  const auto libjpeg = [&](int quality, int lumaH, int lumaV, bool gray = false) {
    return test::writeJpeg(photo, false, 0, gray, lumaH, lumaV, quality);
  };
  const std::string png = path("in.png");
  put(png, encodeImage(photo, kPng));
  const struct {
    std::string name;
    std::string input; // bytes; empty: the PNG
    std::vector<std::string> options;
    std::string expected; // what libjpeg writes with the settings the output should have
    std::string told;     // --verbose
  } cases[] = {
      {"q50 4:4:4",
       libjpeg(50, 1, 1),
       {},
       libjpeg(50, 1, 1),
       "JPEG quality 50 (the input's), 4:4:4 (the input's)"},
      {"q75 4:2:2",
       libjpeg(75, 2, 1),
       {},
       libjpeg(75, 2, 1),
       "JPEG quality 75 (the input's), 4:2:2 (the input's)"},
      {"q92 4:2:0",
       libjpeg(92, 2, 2),
       {},
       libjpeg(92, 2, 2),
       "JPEG quality 92 (the input's), 4:2:0 (the input's)"},
      {"q100 4:4:4",
       libjpeg(100, 1, 1),
       {},
       libjpeg(100, 1, 1),
       "JPEG quality 100 (the input's), 4:4:4 (the input's)"},
      {"q30 4:4:0",
       libjpeg(30, 1, 2),
       {},
       libjpeg(30, 2, 2),
       "JPEG quality 30 (the input's), 4:2:0 (the default)"},
      // Gray stays gray: one channel, no chroma to sample.
      {"gray q80",
       libjpeg(80, 1, 1, true),
       {},
       libjpeg(80, 1, 1, true),
       "JPEG quality 80 (the input's), gray"},
      {"PNG", "", {}, libjpeg(92, 2, 2), "JPEG quality 92 (the default), 4:2:0 (the default)"},
      {"overridden",
       libjpeg(75, 1, 1),
       {"--quality", "60", "--subsampling", "422"},
       libjpeg(60, 2, 1),
       "JPEG quality 60 (--quality), 4:2:2 (--subsampling)"},
      {"PNG overridden",
       "",
       {"--subsampling=444", "--quality=98"},
       libjpeg(98, 1, 1),
       "JPEG quality 98 (--quality), 4:4:4 (--subsampling)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input = png;
    if (!c.input.empty()) {
      input = path("in.jpg");
      put(input, c.input);
    }
    const std::string out = path("out.jpg");
    std::vector<std::string> words = {"apply", "--verbose", input, out};
    words.insert(words.end(), c.options.begin(), c.options.end());
    const ToolRun run = runTool(words);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("kelto: wrote '" + out + "' from '" + input + "' as " + c.told + ": "),
              0u)
        << run.err;
    const std::string written = slurp(out);
    EXPECT_EQ(test::jpegSampling(written), test::jpegSampling(c.expected));
    EXPECT_TRUE(test::jpegTables(written) == test::jpegTables(c.expected))
        << "the quantization tables differ";
    EXPECT_FALSE(test::jpegTables(written).empty());
  }
}

TEST_F(ToolPhoto, AlphaKeptUnlessOpaque) {
  const std::string input = kData + "/photo-alpha.png";
  const RgbaImage decoded = readImageFile(input);
  ASSERT_TRUE(decoded.hasAlpha);
  ASSERT_EQ(decoded.rgba[3], 0); // a transparent corner
  for (const bool opaque : {false, true}) {
    SCOPED_TRACE(opaque ? "--opaque" : "alpha kept");
    std::vector<std::string> args = {"apply", input, path("out.png")};
    if (opaque) {
      args.push_back("--opaque");
    }
    ASSERT_EQ(runTool(args).status, 0);
    const RgbaImage written = readImageFile(path("out.png"));
    EXPECT_EQ(written.hasAlpha, !opaque);
    for (size_t i = 3; i < written.rgba.size(); i += 4) {
      ASSERT_EQ(written.rgba[i], opaque ? 255 : decoded.rgba[i]) << i / 4;
    }
  }
}

TEST_F(ToolPhoto, MapsWrittenAndPassedBack) {
  const std::string input = kData + "/photo.pam";
  ToolRun run = runTool({"maps", input, "--upper", path("u.pfm"), "--lower", path("l.pfm"),
                         "--preview", path("maps.pam")});
  ASSERT_EQ(run.status, 0) << run.err;
  const test::BuiltMaps built = test::builtMaps(readImageFile(input));
  EXPECT_EQ(readPfmFile(path("u.pfm")).bits, built.upper.bits);
  EXPECT_EQ(readPfmFile(path("l.pfm")).bits, built.lower.bits);
  const RgbaImage preview = readImageFile(path("maps.pam"));
  EXPECT_EQ(preview.width, built.upper.width * 2 + 2);
  EXPECT_EQ(preview.height, built.upper.height);
  // The maps given back give the same picture as the maps built inside.
  ASSERT_EQ(runTool({"apply", input, path("a.pam")}).status, 0);
  run =
      runTool({"apply", "--upper", path("u.pfm"), "--lower", path("l.pfm"), input, path("b.pam")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(slurp(path("a.pam")) == slurp(path("b.pam")));
}

// A JPEG large enough that its maps come from a read at half its size, and
// taller than a band of rows (464 rows at this width), with a last band
// that ends inside a JPEG block row.
// The photograph enlarged to 832 x 843, with some fine detail.
RgbaImage largePhoto() {
  const RgbaImage photo = readImageFile(kData + "/photo.png");
  RgbaImage large;
  large.width = 1100;
  large.height = 1043;
  large.rgba.resize(size_t{large.width} * large.height * 4);
  for (uint32_t y = 0; y < large.height; ++y) {
    for (uint32_t x = 0; x < large.width; ++x) {
      const uint32_t sx = x * photo.width / large.width, sy = y * photo.height / large.height;
      std::memcpy(&large.rgba[(size_t{y} * large.width + x) * 4],
                  &photo.rgba[(size_t{sy} * photo.width + sx) * 4], 4);
      large.rgba[(size_t{y} * large.width + x) * 4] ^= static_cast<uint8_t>((x ^ y) & 15);
    }
  }
  return large;
}

TEST_F(ToolPhoto, LargeJpegStreamsInBandsWithMapsFromAReducedRead) {
  const RgbaImage large = largePhoto();
  const std::string input = path("large.jpg");
  put(input, encodeImage(large, kJpeg));
  const std::string bytes = slurp(input);
  const std::unique_ptr<ImageReader> header = openImage(bytes, input);
  ASSERT_EQ(mapReduction(large.width, large.height, kx::MapSettings{}), 2u);

  // Streamed (the default) and whole (as --compare needs): the same bytes.
  ToolRun run = runTool({"apply", input, path("streamed.png")});
  ASSERT_EQ(run.status, 0) << run.err;
  run = runTool({"apply", input, path("whole.png"), "--compare", path("cmp.png")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(slurp(path("streamed.png")) == slurp(path("whole.png")));

  // The maps are those of the half-size read, for the full size; written
  // by `maps` and given back, they give the same bytes.
  kx::ThreadPool pool(2);
  const std::optional<kx::LevelMaps> reduced =
      reducedLevelMaps(bytes, input, header->info(), kMaxPixels, kx::MapSettings{}, pool);
  ASSERT_TRUE(reduced.has_value());
  const RgbaImage half = readAll(*openImage(bytes, input, kMaxPixels, 2));
  EXPECT_EQ(half.width, 550u);
  EXPECT_EQ(half.height, 522u);
  RgbaImage halfCopy = half;
  const test::BuiltMaps expected = test::plainMaps(
      kx::buildLevelMaps(wrapImage(halfCopy), large.width, large.height, kx::MapSettings{}));
  run = runTool({"maps", input, "--upper", path("u.pfm"), "--lower", path("l.pfm")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readPfmFile(path("u.pfm")).bits, expected.upper.bits);
  EXPECT_EQ(readPfmFile(path("l.pfm")).bits, expected.lower.bits);
  EXPECT_EQ(test::plainMaps(*reduced).upper.bits, expected.upper.bits);
  run = runTool(
      {"apply", "--upper", path("u.pfm"), "--lower", path("l.pfm"), input, path("given.png")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(slurp(path("given.png")) == slurp(path("streamed.png")));
}

// A progressive JPEG is read through a sequential rewrite of its
// coefficients: the same pixels and segments as the file written
// sequentially from the same picture and tables, so the same bytes out.
TEST_F(ToolPhoto, ProgressiveJpegGivesTheBytesOfItsSequentialTwin) {
  const RgbaImage large = largePhoto();
  const std::string progressive = test::writeJpeg(large, true, 1);
  const std::string sequential = test::writeJpeg(large, false, 1);
  put(path("p.jpg"), progressive);
  put(path("s.jpg"), sequential);
  for (const char* out : {"out.jpg", "out.png"}) {
    SCOPED_TRACE(out);
    ToolRun run = runTool({"apply", path("p.jpg"), path(std::string("p-") + out)});
    ASSERT_EQ(run.status, 0) << run.err;
    run = runTool({"apply", path("s.jpg"), path(std::string("s-") + out)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(slurp(path(std::string("p-") + out)) == slurp(path(std::string("s-") + out)));
  }
  const std::string rewritten = sequentialJpeg(progressive, "p.jpg", kMaxPixels);
  EXPECT_LT(rewritten.size(), progressive.size() * 2);
  EXPECT_TRUE(decodeImage(rewritten, "p.jpg").rgba == decodeImage(progressive, "p.jpg").rgba);
  EXPECT_EQ(sequentialJpeg(sequential, "s.jpg", kMaxPixels), sequential); // as it is
}

// A PNG, PAM or PPM file large enough for block-mean maps streams: read
// through once for its maps, then again in bands (three at this size). Its
// bytes are those of the module given the maps of the picture held whole
// (kx::buildLevelMaps), which standard input, read whole, gives too.
TEST_F(ToolPhoto, LargePngPamAndPpmFilesStreamWithTheBytesOfTheWholePicture) {
  RgbaImage withAlpha = largePhoto();
  for (size_t i = 3; i < withAlpha.rgba.size(); i += 4) {
    withAlpha.rgba[i] = static_cast<uint8_t>(i * 7 / 4);
  }
  withAlpha.hasAlpha = true;
  const struct {
    const char* name;
    RgbaImage image;
    const ImageFormat& format;
  } cases[] = {
      {"large.png", largePhoto(), kPng},
      {"alpha.png", withAlpha, kPng},
      {"large.pam", withAlpha, kPam},
      {"large.ppm", largePhoto(), kPpm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = path(c.name);
    put(input, encodeImage(c.image, c.format));
    ToolRun run = runTool({"apply", input, path("streamed.png")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(readImageFile(path("streamed.png")).rgba == expectedDefault(c.image).rgba);
    run = runTool({"apply", "-", path("whole.png")}, {}, input);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(slurp(path("whole.png")) == slurp(path("streamed.png")));
  }
  // `maps` reads the file through once; its maps given back give the same
  // bytes.
  ToolRun run =
      runTool({"maps", path("large.png"), "--upper", path("u.pfm"), "--lower", path("l.pfm")});
  ASSERT_EQ(run.status, 0) << run.err;
  const test::BuiltMaps expected = test::builtMaps(largePhoto());
  EXPECT_EQ(readPfmFile(path("u.pfm")).bits, expected.upper.bits);
  EXPECT_EQ(readPfmFile(path("l.pfm")).bits, expected.lower.bits);
  run = runTool({"apply", "--upper", path("u.pfm"), "--lower", path("l.pfm"), path("large.png"),
                 path("given.png")});
  ASSERT_EQ(run.status, 0) << run.err;
  run = runTool({"apply", path("large.png"), path("built.png")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(slurp(path("given.png")) == slurp(path("built.png")));
}

// A file that changes between its two reads is refused, and nothing of the
// output is left: cut short, or rewritten with other pixels of the same
// size.
TEST_F(ToolPhoto, AFileChangedBetweenItsTwoReadsIsRefused) {
  static std::string changedTo; // what the file becomes after its first read
  // Five bands, two of them decoded only after the first read has ended.
  const RgbaImage half = largePhoto();
  RgbaImage large = half;
  large.height *= 2;
  large.rgba.insert(large.rgba.end(), half.rgba.begin(), half.rgba.end());
  const std::string original = encodeImage(large, kPng);
  RgbaImage other = large;
  for (uint8_t& byte : other.rgba) {
    byte = static_cast<uint8_t>(255 - byte);
  }
  const std::string rewritten = encodeImage(other, kPam);
  const std::string pam = encodeImage(large, kPam);
  const struct {
    const char* what;
    std::string before, after;
  } cases[] = {
      {"PNG cut short", original, original.substr(0, original.size() / 2)},
      {"PAM cut short", pam, pam.substr(0, pam.size() / 3)},
      {"PAM rewritten", pam, rewritten},
  };
  ApplyArgs args;
  args.module = kModule;
  std::optional<ApplySession> session(std::in_place, args);
  setFirstReadHook([](const std::string& file) { put(file, changedTo); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string input = path("in");
    put(input, c.before);
    changedTo = c.after;
    try {
      session->applyFile(input, path("out.png"));
      ADD_FAILURE() << "accepted";
    } catch (const ToolError& e) {
      EXPECT_NE(std::string(e.what()).find(" changed while it was read"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"in"});
  }
  setFirstReadHook(nullptr);
  // Unchanged, the same session writes it.
  put(path("in"), original);
  session->applyFile(path("in"), path("out.png"));
  session.reset(); // the module, loaded once a process
  EXPECT_TRUE(readImageFile(path("out.png")).rgba == expectedDefault(large).rgba);
}

// A turned JPEG is read whole; its maps come from the reduced read turned
// too, for the upright size, by `maps` and `apply` alike.
TEST_F(ToolPhoto, TurnedLargeJpegHasTheMapsOfItsUprightPicture) {
  std::string bytes = encodeImage(largePhoto(), kJpeg);
  // An APP1 marker after SOI: EXIF, little-endian, one entry: orientation 6
  // (turned a quarter clockwise to stand upright).
  const std::string exif = std::string("\xff\xe1\x00\x22"
                                       "Exif\0\0II*\0\x08\0\0\0"
                                       "\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0"
                                       "\0\0\0\0",
                                       36);
  bytes.insert(2, exif);
  const std::string input = path("turned.jpg");
  put(input, bytes);
  const std::unique_ptr<ImageReader> header = openImage(bytes, input);
  ASSERT_EQ(header->info().orientation, 6);

  ToolRun run = runTool({"apply", input, path("built.png")});
  ASSERT_EQ(run.status, 0) << run.err;
  const RgbaImage built = readImageFile(path("built.png"));
  EXPECT_EQ(built.width, 1043u);
  EXPECT_EQ(built.height, 1100u);
  RgbaImage half = readAll(*openImage(bytes, input, kMaxPixels, 2));
  ASSERT_EQ(half.width, 522u);
  const test::BuiltMaps expected =
      test::plainMaps(kx::buildLevelMaps(wrapImage(half), 1043, 1100, kx::MapSettings{}));
  run = runTool({"maps", input, "--upper", path("u.pfm"), "--lower", path("l.pfm")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readPfmFile(path("u.pfm")).width, expected.upper.width);
  EXPECT_EQ(readPfmFile(path("u.pfm")).bits, expected.upper.bits);
  EXPECT_EQ(readPfmFile(path("l.pfm")).bits, expected.lower.bits);
  run = runTool(
      {"apply", "--upper", path("u.pfm"), "--lower", path("l.pfm"), input, path("given.png")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(slurp(path("given.png")) == slurp(path("built.png")));
}

TEST_F(ToolPhoto, ComparePicture) {
  const std::string input = kData + "/photo.pam";
  ToolRun run = runTool({"apply", input, path("out.pam"), "--compare", path("cmp.pam")});
  ASSERT_EQ(run.status, 0) << run.err;
  const RgbaImage before = readImageFile(input), after = readImageFile(path("out.pam"));
  RgbaImage picture = readImageFile(path("cmp.pam"));
  ASSERT_EQ(picture.width, 64u * 2 + 2);
  ASSERT_EQ(picture.height, 48u);
  for (uint32_t y = 0; y < 48; y += 7) {
    const uint8_t* row = picture.rgba.data() + size_t{y} * picture.width * 4;
    EXPECT_EQ(std::memcmp(row, before.rgba.data() + y * 64 * 4, 64 * 4), 0);
    EXPECT_EQ(std::memcmp(row + 66 * 4, after.rgba.data() + y * 64 * 4, 64 * 4), 0);
  }
  run = runTool(
      {"apply", input, path("out.pam"), "--compare", path("small.pam"), "--compare-width", "65"});
  ASSERT_EQ(run.status, 0) << run.err;
  picture = readImageFile(path("small.pam"));
  EXPECT_EQ(picture.width, 65u);
  EXPECT_EQ(picture.height, 24u);
}

// The area resize as first written, a value at a time: each output value
// the sum, from 0 and in source order, of weight times value.
RgbaImage resizeOneValueAtATime(const RgbaImage& image, uint32_t width, uint32_t height) {
  const auto spans = [](uint32_t from, uint32_t to) {
    std::vector<std::pair<uint32_t, std::vector<double>>> result(to);
    const double step = static_cast<double>(from) / to;
    for (uint32_t i = 0; i < to; ++i) {
      const double begin = i * step, end = (i + 1) * step;
      result[i].first = static_cast<uint32_t>(begin);
      const uint32_t last = std::min(from - 1, static_cast<uint32_t>(std::ceil(end)) - 1);
      for (uint32_t s = result[i].first; s <= last; ++s) {
        const double cover = std::min(end, s + 1.0) - std::max(begin, static_cast<double>(s));
        result[i].second.push_back(std::max(0.0, cover) / step);
      }
    }
    return result;
  };
  const auto columns = spans(image.width, width), rows = spans(image.height, height);
  std::vector<double> across(size_t{width} * image.height * 4);
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 4; ++c) {
        double sum = 0;
        for (size_t k = 0; k < columns[x].second.size(); ++k) {
          sum += columns[x].second[k] *
                 image.rgba[(size_t{y} * image.width + columns[x].first + k) * 4 + c];
        }
        across[(size_t{y} * width + x) * 4 + c] = sum;
      }
    }
  }
  RgbaImage result;
  result.width = width;
  result.height = height;
  result.rgba.resize(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 4; ++c) {
        double sum = 0;
        for (size_t k = 0; k < rows[y].second.size(); ++k) {
          sum += rows[y].second[k] * across[((rows[y].first + k) * width + x) * 4 + c];
        }
        result.rgba[(size_t{y} * width + x) * 4 + c] =
            static_cast<uint8_t>(std::clamp(std::lround(sum), 0L, 255L));
      }
    }
  }
  return result;
}

TEST(ToolResize, TheSameBytesOnAnyPoolAsAValueAtATime) {
  const char* given = std::getenv("KELTO_RESIZE_SEED");
  const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                         : std::random_device{}();
  std::printf("resize seed %u (KELTO_RESIZE_SEED=%u replays it)\n", seed, seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  RgbaImage image;
  image.width = 301;
  image.height = 203;
  image.rgba.resize(size_t{image.width} * image.height * 4);
  for (uint8_t& value : image.rgba) {
    value = static_cast<uint8_t>(random());
  }
  kx::ThreadPool one(1), three(3), eight(8);
  const struct {
    uint32_t width, height;
  } sizes[] = {{100, 67}, {301, 1}, {1, 203}, {7, 5}, {300, 202}, {150, 203}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const RgbaImage want = resizeOneValueAtATime(image, size.width, size.height);
    EXPECT_EQ(resizeArea(image, size.width, size.height).rgba, want.rgba);
    for (kx::ThreadPool* pool : {&one, &three, &eight}) {
      EXPECT_EQ(resizeArea(image, size.width, size.height, pool).rgba, want.rgba);
    }
  }
}

TEST(ToolCompare, PicturesPastTheAddressSpaceAreRefusedBeforeAllocating) {
  // The picture of two 40000 x 30000 images side by side holds 9.6e9 bytes,
  // and an area resize of a 2^24 x 1024 picture to half its width needs
  // 2^38 bytes of sums: counts a 32-bit size_t would wrap to small buffers
  // that the rows then overrun. Neither image has pixels here: the sizes are
  // refused before any is read. (A 64-bit build would allocate them.)
  if (!kIs32Bit) {
    GTEST_SKIP() << "a 64-bit size_t counts these sizes";
  }
  RgbaImage huge;
  huge.width = 40000;
  huge.height = 30000;
  EXPECT_THROW(sideBySide(huge, huge, 0), std::bad_alloc);
  RgbaImage wide;
  wide.width = uint32_t{1} << 24;
  wide.height = 1024;
  EXPECT_THROW(resizeArea(wide, uint32_t{1} << 23, 512), std::bad_alloc);
}

TEST_F(ToolPhoto, BatchSkipsTheDamagedFile) {
  fs::create_directory(path("in"));
  fs::create_directory(path("out"));
  std::vector<std::string> good;
  for (const char* name : {"photo.png", "photo.jpg", "photo.pam", "photo-alpha.png"}) {
    fs::copy_file(kData + "/" + name, path(std::string("in/") + name));
    good.push_back(name);
  }
  const std::string pam = slurp(kData + "/photo.pam");
  put(path("in/cut.pam"), pam.substr(0, pam.size() / 2));
  std::vector<std::string> args = {"apply", "--out-dir", path("out")};
  for (const std::string& name : good) {
    args.push_back(path("in/" + name));
  }
  args.insert(args.begin() + 3, path("in/cut.pam")); // not last: the rest still run
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    std::vector<std::string> withJobs = args;
    withJobs.insert(withJobs.begin() + 1, {"--jobs", jobs});
    const ToolRun run = runTool(withJobs);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // One line for the bad file and the summary; no progress bar off a
    // terminal.
    EXPECT_NE(run.err.find("kelto: '" + path("in/cut.pam") + "' is truncated: its pixels need "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("kelto: " + std::to_string(good.size()) + " of " +
                           std::to_string(good.size() + 1) + " files done in "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("; 1 failed (see above).\n"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
    EXPECT_EQ(run.err.find('\r'), std::string::npos);
    std::vector<std::string> sorted = good;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(entries(path("out")), sorted); // and no temporary file left
    for (const std::string& name : good) {
      if (fs::path(name).extension() == ".jpg") {
        continue; // written lossily
      }
      EXPECT_TRUE(readImageFile(path("out/" + name)).rgba ==
                  expectedDefault(readImageFile(path("in/" + name))).rgba)
          << name;
    }
    fs::remove_all(path("out"));
    fs::create_directory(path("out"));
  }
}

TEST_F(ToolPhoto, BatchQuietUnlessVerboseAndFormatChosen) {
  fs::create_directory(path("out"));
  const std::string a = kData + "/photo.pam", b = kData + "/image.pam";
  ToolRun run = runTool({"apply", "--out-dir", path("out"), a, b});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(entries(path("out")), (std::vector<std::string>{"image.pam", "photo.pam"}));

  run = runTool({"apply", "--verbose", "--format", "ppm", "--out-dir", path("out"), a, b});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("kelto: wrote '" + path("out/photo.ppm") + "' from '" + a + "': decode "),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(", maps "), std::string::npos);
  EXPECT_NE(run.err.find(", kernel "), std::string::npos);
  EXPECT_NE(run.err.find("kelto: 2 of 2 files done in "), std::string::npos) << run.err;
  EXPECT_EQ(entries(path("out")),
            (std::vector<std::string>{"image.pam", "image.ppm", "photo.pam", "photo.ppm"}));

  // --quality in a batch: the files not written as JPEG are told once.
  run = runTool({"apply", "--quality", "80", "--out-dir", path("out"), a, b});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(
      run.err,
      "kelto: warning: --quality is for JPEG, WebP, HEIF or AVIF outputs; 2 of the 2 files are "
      "written in other formats, without it.\n");
  run = runTool({"apply", "--subsampling", "444", "--out-dir", path("out"), a, b});
  EXPECT_EQ(run.err, "kelto: warning: --subsampling is for JPEG outputs; 2 of the 2 files are "
                     "written in other formats, without it.\n");
  run = runTool({"apply", "--quality", "80", "--format", "jpg", "--out-dir", path("jpegs"), a, b});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(
      run.err,
      "kelto: warning: '" + b +
          "': its transparency is not written: JPEG has no alpha channel; write "
          "PNG, TIFF, WebP, HEIF, AVIF or PAM to keep it, or give --opaque to drop it without this "
          "warning.\n");

  // Two inputs of one name would write one file: refused before starting.
  fs::create_directory(path("other"));
  fs::copy_file(a, path("other/photo.pam"));
  run = runTool({"apply", "--out-dir", path("out"), a, path("other/photo.pam")});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("two inputs would both be written to '" + path("out/photo.pam") + "'"),
            std::string::npos)
      << run.err;
  // Writing into the inputs' own folder would replace them: each refused.
  run = runTool({"apply", "--out-dir", path("other"), path("other/photo.pam")});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("will not write '" + path("other/photo.pam") +
                         "': it is the same file as the input"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(slurp(path("other/photo.pam")) == slurp(a));
  // A missing folder is made, with its missing parents; a file is no folder.
  run = runTool({"apply", "--out-dir", path("missing/deeper"), a});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(entries(path("missing/deeper")), std::vector<std::string>{"photo.pam"});
  put(path("plain"), "a file");
  run = runTool({"apply", "--out-dir", path("plain"), a});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "kelto: cannot write into '" + path("plain") + "': it is a file, not a folder.\n");
  run = runTool({"apply", "--out-dir", path("plain/below"), a});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "kelto: cannot create the folder '" + path("plain/below") + "': Not a directory.\n");
  // A bad command line makes no folder.
  run = runTool({"apply", "--out-dir", path("never"), "--jobs", "99", a});
  EXPECT_EQ(run.status, 2);
  EXPECT_FALSE(fs::exists(path("never")));
}

TEST_F(ToolPhoto, HostileFilesRefusedAndNamed) {
  const std::string pam = slurp(kData + "/photo.pam");
  put(path("cut.pam"), pam.substr(0, 200));
  put(path("garbage.png"), "not a picture at all");
  std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"apply", "--max-pixels", "3071", kData + "/photo.pam", path("out.pam")},
       "kelto: '" + kData +
           "/photo.pam' is too large: 64 x 48 pixels is more than the limit of 3071; if this "
           "machine has the memory for it, raise the limit with --max-pixels.\n"},
      {{"apply", path("cut.pam"), path("out.pam")},
       "kelto: '" + path("cut.pam") + "' is truncated: its pixels need 12288 bytes but only "},
      {{"apply", path("garbage.png"), path("out.pam")},
       "kelto: '" + path("garbage.png") +
           "' is not an image this tool reads (PNG, JPEG, TIFF, WebP, HEIF, AVIF, PAM, or a PPM, "
           "PGM or PBM, "
           "binary or plain).\n"},
      // Refused from its first bytes, not read whole (it never ends).
      {{"apply", "/dev/zero", path("out.pam")},
       "kelto: '/dev/zero' is not an image this tool reads (PNG, JPEG, TIFF, WebP, HEIF, AVIF, "
       "PAM, or a "
       "PPM, PGM or PBM, binary or plain).\n"},
      {{"maps", "/dev/zero", "--upper", path("u.pfm")},
       "kelto: '/dev/zero' is not an image this tool reads"},
      {{"maps", "--max-pixels", "100", kData + "/photo.pam", "--upper", path("u.pfm")},
       "kelto: '" + kData +
           "/photo.pam' is too large: 64 x 48 pixels is more than the limit of 100;"},
  };
  const std::string png = slurp(kData + "/photo.png");
  put(path("cut.png"), png.substr(0, png.size() - 100));
  cases.push_back({{"apply", path("cut.png"), path("out.pam")},
                   "kelto: '" + path("cut.png") +
                       "' is truncated: its PNG data ends before the image is complete.\n"});
  const std::string jpeg = slurp(kData + "/photo.jpg");
  put(path("cut.jpg"), jpeg.substr(0, jpeg.size() - 300));
  cases.push_back({{"apply", path("cut.jpg"), path("out.pam")},
                   "kelto: '" + path("cut.jpg") +
                       "' is truncated: its JPEG data ends before the image is complete.\n"});
  for (const auto& [args, says] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const ToolRun run = runTool(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind(says, 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(fs::exists(path("out.png")) || fs::exists(path("out.pam")) ||
                 fs::exists(path("u.pfm")));
  }
  // Unknown output extensions are a command-line mistake.
  const ToolRun run = runTool({"apply", kData + "/photo.pam", path("out.gif")});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("cannot tell the format to write from the name '" + path("out.gif") +
                         "'; end it in .png, .jpg, .jpeg, .tif, .tiff, .webp, .heic, .heif, .avif, "
                         ".pam or .ppm."),
            std::string::npos)
      << run.err;
}

} // namespace
} // namespace kelto
