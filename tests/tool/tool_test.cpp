// kelto run as a program on the committed fixtures: its output equals the
// module's own output byte for byte, failures leave no file behind, and
// the command line and `info` say what they should.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "built_maps.hpp"
#include "kx/support.hpp"
#include "run_tool.hpp"
#include "temp_folder.hpp"
#include "tool/apply.hpp"
#include "tool/formats/netpbm.hpp"
#include "tool/formats/pfm.hpp"
#include "tool/help.hpp"
#include "tool/options.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using test::runTool;
using test::ToolRun;

// Runs the built program through runTool and checks its exit status, its two output streams and
// the files it leaves. What apply should write is worked out by expectedPam, which launches the
// module in this process with the maps and parameters that the command line should lead to. In
// these tests status 1 means that a file failed and 2 that the command line was refused. The
// folder tests begin with an empty folder, so a listing of it also shows leftovers; fixtures are
// read where they are, or copied there first.
const std::string kData = KELTO_TOOL_DATA;
const std::string kImage = kData + "/image.pam";
const std::string kUpper = kData + "/upper.pfm";
const std::string kLower = kData + "/lower.pfm";
// The module that expectedPam loads and the path that the info tests expect. The comparison of
// outputs relies on the program finding this same module by default.
const std::string kModule = std::string(KELTO_MODULE_DIR) + "/libkx.kelto.so";

// A file that cannot be opened gives an empty string, so a test that needs to know whether the
// file exists asks for that separately.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const std::string& path, const std::string& bytes) {
  // The stream is a temporary that closes at the end of this statement, so the bytes are in the
  // file before the program is started on it. An existing file is replaced.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Makes a map with one value throughout. The storage must have its full size before set is called,
// as set fills in places that exist.
FloatMap flat(uint32_t width, uint32_t height, float value) {
  FloatMap map;
  map.width = width;
  map.height = height;
  map.bits.resize(size_t{width} * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      map.set(x, y, value);
    }
  }
  return map;
}

// The values that a command line should come down to. The tables fill the fields by position, and
// multiple has an effect just where saturation is unset.
struct Params {
  std::string kernel = "kelto01";
  float strength = 1.0f;
  std::optional<float> saturation; // unset: `multiple` of the maps' neutral saturation
  float xMult = 0.0f;
  float yMult = 0.0f;
  float multiple = 1.0f;
};

// The PAM file the tool should write: the module launched directly, from
// a separate input image into a separate output image, with the input's
// alpha put back unless `opaque`.
std::string expectedPam(const RgbaImage& input, const FloatMap& upper, const FloatMap& lower,
                        const Params& p, bool opaque = false) {
  // The module is loaded anew for each call, so no value set for one case can carry over to the
  // next.
  kx::Module module = kx::Module::load(kModule);
  module.setFloat("strength", p.strength);
  // The argument of value_or is computed even when saturation is set, so neutralSaturation runs
  // for each case, the one with infinite strength included. Its result depends on the maps, the
  // kernel and the strength, which is why the tool's output must be compared with the same four.
  module.setFloat("saturation",
                  p.saturation.value_or(p.multiple * kx::neutralSaturation(toRuntimeMap(upper),
                                                                           toRuntimeMap(lower),
                                                                           p.kernel, p.strength)));
  module.setFloat("xMult", p.xMult);
  module.setFloat("yMult", p.yMult);
  module.bind("luminocityO", toRuntimeMap(upper));
  module.bind("luminocityU", toRuntimeMap(lower));
  kx::Image in = kx::Image::create(input.width, input.height);
  kx::Image out = kx::Image::create(input.width, input.height);
  // Rows are copied one at a time through row(y), so nothing is assumed about how the runtime
  // spaces them in memory.
  for (uint32_t y = 0; y < input.height; ++y) {
    std::memcpy(in.row(y), input.rgba.data() + size_t{y} * input.width * 4,
                size_t{input.width} * 4);
  }
  module.launch(p.kernel, in, out);
  std::string bytes = pamHeader(input.width, input.height);
  for (uint32_t y = 0; y < input.height; ++y) {
    std::string row(reinterpret_cast<const char*>(out.row(y)), size_t{input.width} * 4);
    // With opaque the loop does not run and the alpha stays as the kernel wrote it. Otherwise the
    // fourth byte of each pixel is taken from the input at the same place.
    for (uint32_t x = 0; x < input.width && !opaque; ++x) {
      row[4 * x + 3] = static_cast<char>(input.rgba[(size_t{y} * input.width + x) * 4 + 3]);
    }
    bytes += row;
  }
  return bytes;
}

// Pixel (x, y) of a PAM file the tool wrote, as "r g b a".
std::string pixel(const std::string& pam, uint32_t x, uint32_t y) {
  // The bytes go through the tool's own PAM reader, so a malformed output fails here and is not
  // misread.
  Input in(pam, "output");
  const RgbaImage image = readPam(in);
  // The index is computed in size_t, so the product cannot wrap at 32 bits; each pixel takes 4
  // bytes.
  const uint8_t* p = image.rgba.data() + (size_t{y} * image.width + x) * 4;
  return std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]) + " " +
         std::to_string(p[3]);
}

using ToolTest = test::TempFolderTest;

using ToolApply = ToolTest;

TEST_F(ToolApply, MatchesTheModuleByteForByte) {
  const RgbaImage image = readPamFile(kImage);
  const FloatMap upper = readPfmFile(kUpper);
  const FloatMap lower = readPfmFile(kLower);
  // These stand in for the map that is not given when just one is: 255 throughout for the upper
  // and 0 for the lower, in the size of the other map, 8 x 4.
  const FloatMap sizedUpper = flat(8, 4, 255.0f), sizedLower = flat(8, 4, 0.0f);
  // Without --upper and --lower the maps come from the image.
  const test::BuiltMaps built = test::builtMaps(image);
  MapSettings fine;
  // The settings that --map-scale 0.5 and --map-blocks 2 should lead to.
  fine.scale = 0.5f;
  fine.blocks = 2;
  const test::BuiltMaps builtFine = test::builtMaps(image, fine);
  // The maps are held by pointer, so many cases share one map; they are variables of this test and
  // outlive the table. opaque and warns may be left out of a row.
  struct Case {
    std::vector<std::string> options;
    const FloatMap* upper;
    const FloatMap* lower;
    Params params;
    bool opaque = false;
    const char* warns = "";
  };
  // The fixture's maps are 8 x 4 for a 16 x 8 image: default scales 0.5.
  // The default look is the first preset's kernel and strength, at its
  // multiple of the neutral saturation.
  const kx::Preset& look = kx::presets()[0];
  // The pointer is followed without a check, so the test needs a preset of this name to exist.
  const kx::Preset& strong = *kx::findPreset("strong");
  const float s = look.strength, m = look.colour;
  // Left empty on purpose: in the table it makes expectedPam use the multiple of the neutral
  // saturation.
  const std::optional<float> neutral;
  // Numbers may be hexadecimal: -0x1p-3 is -0.125, 0x1.8p-2 is 0.375 and 0x1.8p0 is 1.5. Others
  // lie at the edges of float: 1e-40 is below the normal range, 1.0000001 is the next float above
  // 1 and already warns, and -0 counts as within range. NaN and infinity reach the module
  // unchanged, and --quiet silences the warning for the latter. --colour given ahead of --preset
  // still replaces the preset's multiple.
  const std::vector<Case> cases = {
      {{"--upper", kUpper, "--lower", kLower},
       &upper,
       &lower,
       {look.kernel, s, neutral, 0.5f, 0.5f, m}},
      {{"--upper", kUpper, "--lower", kLower, "--opaque"},
       &upper,
       &lower,
       {look.kernel, s, neutral, 0.5f, 0.5f, m},
       true},
      {{"--kernel", "kelto23", "--upper=" + kUpper, "--lower=" + kLower, "--strength", "0.75",
        "--saturation", "1.25", "--threads", "1"},
       &upper,
       &lower,
       {"kelto23", 0.75f, 1.25f, 0.5f, 0.5f}},
      {{"--kernel=kelto45", "--upper", kUpper, "--lower", kLower, "--strength", "-0x1p-3",
        "--saturation=2", "--threads=3"},
       &upper,
       &lower,
       {"kelto45", -0.125f, 2.0f, 0.5f, 0.5f},
       false,
       "kelto: warning: --strength -0.125 is outside the documented range 0 to 1; it is applied "
       "as given.\n"},
      {{"--upper", kUpper, "--lower", kLower, "--x-mult", "0.25", "--y-mult=0x1.8p-2"},
       &upper,
       &lower,
       {look.kernel, s, neutral, 0.25f, 0.375f, m}},
      {{}, &built.upper, &built.lower, {look.kernel, s, neutral, built.xMult, built.yMult, m}},
      {{"--kernel", "kelto23", "--strength", "1", "--saturation", "0x1.8p0", "--map-scale", "0.5",
        "--map-blocks", "2"},
       &builtFine.upper,
       &builtFine.lower,
       {"kelto23", 1, 1.5f, builtFine.xMult, builtFine.yMult}},
      {{"--preset", "strong", "--x-mult", "0", "--y-mult", "0"},
       &built.upper,
       &built.lower,
       {strong.kernel, strong.strength, neutral, 0, 0, strong.colour}},
      {{"--colour", "1.25", "--preset", "strong"},
       &built.upper,
       &built.lower,
       {strong.kernel, strong.strength, neutral, built.xMult, built.yMult, 1.25f}},
      {{"--kernel", "kelto45", "--upper", kUpper},
       &upper,
       &sizedLower,
       {"kelto45", s, neutral, 0.5f, 0.5f, m}},
      {{"--lower", kLower, "--saturation", "nan", "--strength", "1e-40"},
       &sizedUpper,
       &lower,
       {look.kernel, 1e-40f, std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.5f},
       false,
       "kelto: warning: --saturation nan is outside the documented range 0 to 2; it is applied "
       "as given.\n"},
      {{"--upper", kUpper, "--lower", kLower, "--strength", "inf", "--saturation", "-0", "--quiet"},
       &upper,
       &lower,
       {look.kernel, std::numeric_limits<float>::infinity(), -0.0f, 0.5f, 0.5f},
       false,
       ""},
      {{"--upper", kUpper, "--lower", kLower, "--strength", "1.0000001", "--saturation", "2.5"},
       &upper,
       &lower,
       {look.kernel, 1.0000001f, 2.5f, 0.5f, 0.5f},
       false,
       "kelto: warning: --strength 1.0000001 is outside the documented range 0 to 1; it is "
       "applied as given.\nkelto: warning: --saturation 2.5 is outside the documented range 0 "
       "to 2; it is applied as given.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    const std::string out = path("out.pam");
    // The options go between the command and the two file names, so the last two arguments are the
    // input and the output in each case.
    std::vector<std::string> args = {"apply"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {kImage, out});
    const ToolRun run = runTool(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    // A value outside the documented ranges is applied as given, with a
    // warning line of its own.
    EXPECT_EQ(run.err, c.warns);
    // Read before the file is removed below. Whole files are compared, so the header has to agree
    // as well as the pixels.
    const std::string written = slurp(out);
    EXPECT_TRUE(written == expectedPam(image, *c.upper, *c.lower, c.params, c.opaque))
        << "the tool's output differs from the module's";
    // The output stands alone in the folder, so a temporary file left by the program would fail
    // the test.
    EXPECT_EQ(entries(), std::vector<std::string>{"out.pam"});
    // Without this, a later case that wrote nothing could pass on the output of an earlier one.
    fs::remove(out);
  }
}

TEST_F(ToolApply, KnownPixels) {
  // Fixture pixel (0, 0) is (200, 100, 50) over map values 230 and 20;
  // (2, 0) and (3, 0) are mid-grey over 128 and 128; (1, 0) is pure red.
  struct Known {
    const char* kernel;
    const char* first;
    const char* grey;
    const char* red; // strength 0, saturation 0
  };
  const Known cases[] = {
      {"kelto01", "189 103 60 255", "0 0 0 255", "85 85 85 255"},
      {"kelto23", "240 136 85 255", "255 255 255 255", "118 118 118 255"},
      {"kelto45", "85 49 31 255", "0 0 0 255", "31 31 31 255"},
  };
  const std::string out = path("out.pam");
  for (const Known& c : cases) {
    SCOPED_TRACE(c.kernel);
    // The options that matter are given in full, so the expected numbers do not change with the
    // default preset.
    ToolRun run = runTool({"apply", "--kernel", c.kernel, "--strength", "1", "--saturation", "1",
                           "--opaque", "--upper", kUpper, "--lower", kLower, kImage, out});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string written = slurp(out);
    EXPECT_EQ(pixel(written, 0, 0), c.first);
    // Mid-grey goes to one end of the range at full strength: black with kelto01 and kelto45,
    // white with kelto23.
    EXPECT_EQ(pixel(written, 2, 0), c.grey);
    EXPECT_EQ(pixel(written, 3, 0), c.grey);
    Input in(written, "output");
    const RgbaImage image = readPam(in);
    // Starts at the alpha of the first pixel and goes on by whole pixels; i / 4 is the pixel
    // number in the message. The test stops at the first wrong one.
    for (size_t i = 3; i < image.rgba.size(); i += 4) {
      ASSERT_EQ(image.rgba[i], 255) << "alpha of pixel " << i / 4;
    }

    // Writes over the result of the first run, which is why that one has been read and checked
    // before.
    run = runTool({"apply", "--kernel", c.kernel, "--strength", "0", "--saturation", "0",
                   "--opaque", "--upper", kUpper, "--lower", kLower, kImage, out});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(pixel(slurp(out), 1, 0), c.red);
  }
}

TEST_F(ToolApply, RgbInputGivesTheSameOutput) {
  // The input alpha takes no part in the colours, so with --opaque the
  // fixture without its alpha channel gives the same bytes.
  const RgbaImage image = readPamFile(kImage);
  // Three bytes a pixel make 16 * 8 * 3 = 384 bytes after the header.
  std::string rgb = "P7\nWIDTH 16\nHEIGHT 8\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n";
  for (size_t i = 0; i < image.rgba.size(); ++i) {
    // Drops the byte at positions 3, 7, 11 and so on, which is the alpha.
    if (i % 4 != 3) {
      rgb += static_cast<char>(image.rgba[i]);
    }
  }
  put(path("rgb.pam"), rgb);
  // The maps are given in both runs, so the two differ in nothing but the input file and the name
  // of the output.
  for (const auto& [in, out] :
       {std::pair{kImage, path("a.pam")}, {path("rgb.pam"), path("b.pam")}}) {
    const ToolRun run = runTool({"apply", "--kernel", "kelto23", "--opaque", "--upper", kUpper,
                                 "--lower", kLower, in, out});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  EXPECT_EQ(slurp(path("a.pam")), slurp(path("b.pam")));
}

TEST_F(ToolApply, ReplacesAnExistingOutput) {
  put(path("out.pam"), "old");
  const ToolRun run = runTool({"apply", kImage, path("out.pam")});
  ASSERT_EQ(run.status, 0) << run.err;
  // rfind from position 0 asks whether the file begins with the PAM mark, so the old text is gone
  // from its start.
  EXPECT_EQ(slurp(path("out.pam")).rfind("P7\n", 0), 0u);
  EXPECT_EQ(entries(), std::vector<std::string>{"out.pam"});
}

TEST_F(ToolApply, FailuresLeaveNoOutput) {
  const std::string image = slurp(kImage);
  // The 16 x 8 RGBA pixels take 512 bytes, so a file 5 bytes short has the 507 that the message
  // gives.
  put(path("truncated.pam"), image.substr(0, image.size() - 5));
  // One colour pixel is three floats, 12 bytes. The file is complete, so what is refused is its
  // kind and not its length.
  put(path("colour.pfm"), "PF\n1 1\n-1.0\n" + std::string(12, '\0'));
  // A readable map, but 2 columns are too few for --x-mult 0.5, which takes the 16 columns of the
  // image up to map column 7.
  put(path("small.pfm"), encodePfm(flat(2, 2, 100.0f)));
  fs::create_directory(path("folder"));
  struct Case {
    const char* what;
    std::vector<std::string> args; // the output is appended
    std::string says;
  };
  // A case gives a whole message or a telling part of it. In the one with --y-mult 1, the maps
  // made from the 16 x 8 image are 4 x 2, so their last row is 1, and image row 2 already asks for
  // map row 2.
  const std::vector<Case> cases = {
      {"missing input",
       {"apply", path("none.pam")},
       "kelto: cannot open '" + path("none.pam") + "': No such file or directory.\n"},
      {"input is a folder",
       {"apply", path("folder")},
       "kelto: '" + path("folder") + "' is a folder, not a file.\n"},
      {"truncated input",
       {"apply", path("truncated.pam")},
       "kelto: '" + path("truncated.pam") +
           "' is truncated: its pixels need 512 bytes but only 507 are there.\n"},
      {"colour map",
       {"apply", "--upper", path("colour.pfm"), kImage},
       "kelto: '" + path("colour.pfm") +
           "' is a colour PFM (PF); only grayscale maps (Pf) are read.\n"},
      {"missing map", {"apply", "--lower", path("none.pfm"), kImage}, "No such file or directory"},
      {"map too small for the scale",
       {"apply", "--upper", kUpper, "--lower", path("small.pfm"), "--x-mult", "0.5", kImage},
       "outside the lower map (--lower) of 2 x 2; lower --x-mult or give a map with more "
       "columns.\n"},
      {"scale beyond the map",
       {"apply", "--y-mult", "1", kImage},
       "kelto: cannot launch kelto01: row 2 of the 16 x 8 image scales to map row 2 (2 * --y-mult "
       "1), outside the upper map (--upper) of 4 x 2; lower --y-mult or give a map with more "
       "rows.\n"},
      {"missing module",
       {"apply", "--module", path("none.so"), kImage},
       "kelto: cannot open the module '" + path("none.so") + "': No such file or directory.\n"},
      {"not a module",
       {"apply", "--module", kImage, kImage},
       "kelto: cannot load the module '" + std::string(kImage) +
           "': it is not an ELF shared library (the file does not start with an ELF header); "
           "give the path of a kelto module (libkx.kelto.so) instead.\n"},
  };
  // The second round puts a file at the output's name first, to show that a failed run neither
  // removes nor shortens it.
  for (const bool existing : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (existing ? ", over an existing file" : ""));
      const std::string out = path("out.pam");
      if (existing) {
        put(out, "keep me");
      }
      std::vector<std::string> args = c.args;
      args.push_back(out);
      const ToolRun run = runTool(args);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
      // The message begins with the program's name and, as the next check asks, takes a single
      // line.
      EXPECT_EQ(run.err.rfind("kelto: ", 0), 0u) << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      if (existing) {
        EXPECT_EQ(slurp(out), "keep me");
        // Removed so that the listing below can be the same for both rounds.
        fs::remove(out);
      } else {
        EXPECT_FALSE(fs::exists(out));
      }
      // Just the four inputs made above may remain; a temporary file from the failed run would be
      // listed too.
      EXPECT_EQ(entries(),
                (std::vector<std::string>{"colour.pfm", "folder", "small.pfm", "truncated.pam"}));
    }
  }
}

TEST_F(ToolApply, NoFolderForTheOutput) {
  const ToolRun run = runTool({"apply", kImage, path("missing/out.pam")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kelto: cannot write '" + path("missing/out.pam") + "': there is no folder '" +
                         path("missing") +
                         "'; create it first (a batch's --out-dir is created when missing).\n");
  // The missing folder was not created, and nothing was written elsewhere in the temporary folder.
  EXPECT_TRUE(entries().empty());
}

TEST_F(ToolApply, NeverWritesOverAnInput) {
  const std::string image = path("in.pam"), map = path("map.pfm");
  fs::copy_file(kImage, image);
  fs::copy_file(kUpper, map);
  // A hard link is a second name for the same file, with no path in common to show it. Writing to
  // linked.pam would change in.pam.
  ASSERT_EQ(::link(image.c_str(), path("linked.pam").c_str()), 0);
  const std::string imageBytes = slurp(image), mapBytes = slurp(map);
  struct Case {
    std::string out;
    std::string input;
  };
  // The output is named as the image itself, as the image by another path, as its hard link, and
  // as a map, since the maps are inputs too.
  const Case cases[] = {
      {image, image},
      {dir_.string() + "/./in.pam", image},
      {path("linked.pam"), image},
      {map, map},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const ToolRun run = runTool({"apply", "--upper", map, image, c.out});
    EXPECT_EQ(run.status, 1);
    // The message gives the output as it was typed and the input it coincides with, so the two
    // names differ in the second and third cases.
    EXPECT_EQ(run.err, "kelto: will not write '" + c.out + "': it is the same file as the input '" +
                           c.input + "'; choose another output file.\n");
  }
  // The input has to be intact after the four runs, not just reported. The link needs no check of
  // its own, as it shares these bytes.
  EXPECT_EQ(slurp(image), imageBytes);
  EXPECT_EQ(slurp(map), mapBytes);
  EXPECT_EQ(entries(), (std::vector<std::string>{"in.pam", "linked.pam", "map.pfm"}));
}

TEST_F(ToolApply, TwoOutputsThatAreOneFileAreRefused) {
  // Compared as files, not as names: the same folder entry spelled another
  // way (./, a folder's .., a linked folder), or an existing file linked.
  fs::create_directory(path("sub"));
  // A link to the temporary folder inside itself, so here/out.pam and out.pam are one entry.
  fs::create_directory_symlink(dir_, path("here"));
  for (const char* extension : {".pam", ".pfm"}) {
    std::ofstream(path("old") + extension) << "old";
    // One linked pair is made for each extension, as apply is tried with .pam names and maps with
    // .pfm names.
    ASSERT_EQ(::link((path("old") + extension).c_str(), (path("hard") + extension).c_str()), 0);
  }
  struct Case {
    std::string first, second;
  };
  const Case cases[] = {
      {path("out.pam"), dir_.string() + "/./out.pam"},
      {path("out.pam"), path("sub/../out.pam")},
      {path("out.pam"), path("here/out.pam")},
      {path("old.pam"), path("hard.pam")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    // The second name goes to --compare. The refusal is a usage error, with status 2, and comes
    // before a file is written.
    ToolRun run = runTool({"apply", kImage, c.first, "--compare", c.second});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("kelto: --compare needs a file of its own, not OUT."), std::string::npos)
        << run.err;
    // Changes the extension and nothing else, so the spelling under test stays: here/out.pam
    // becomes here/out.pfm. The same pairs then serve for the two maps.
    const std::string second = fs::path(c.second).replace_extension(".pfm").string();
    run = runTool({"maps", kImage, "--upper", fs::path(c.first).replace_extension(".pfm").string(),
                   "--lower", second});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("kelto: --upper, --lower and --preview need three different files."),
              std::string::npos)
        << run.err;
  }
  // No out.pam or out.pfm appears, so neither command wrote its first output before it noticed the
  // second.
  EXPECT_EQ(entries(), (std::vector<std::string>{"hard.pam", "hard.pfm", "here", "old.pam",
                                                 "old.pfm", "sub"}));
  EXPECT_EQ(slurp(path("old.pam")), "old");
  EXPECT_EQ(slurp(path("old.pfm")), "old");
}

TEST_F(ToolApply, NoClobberKeepsExistingOutputs) {
  std::ofstream(path("kept.pam")) << "old";
  ToolRun run = runTool({"apply", "--no-clobber", kImage, path("kept.pam")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kelto: will not write '" + path("kept.pam") +
                         "': it exists, and --no-clobber keeps it.\n");
  EXPECT_EQ(slurp(path("kept.pam")), "old");
  // In a batch the existing one fails and the others are written.
  fs::create_directory(path("out"));
  fs::copy_file(kImage, path("a.pam"));
  fs::copy_file(kImage, path("b.pam"));
  // Takes the name that the second input would be written to; outputs in --out-dir keep the names
  // of their inputs.
  std::ofstream(path("out/b.pam")) << "old";
  run = runTool({"apply", "--no-clobber", path("a.pam"), path("b.pam"), "--out-dir", path("out")});
  // One failed file is enough for status 1, although the other was written.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("it exists, and --no-clobber keeps it."), std::string::npos) << run.err;
  EXPECT_EQ(slurp(path("out/b.pam")), "old");
  // Reading the file back shows that it is a complete image and not just a name in the folder.
  EXPECT_EQ(readPamFile(path("out/a.pam")).width, 16u);
  EXPECT_EQ(entries(path("out")), (std::vector<std::string>{"a.pam", "b.pam"}));
}

TEST_F(ToolApply, SkipExistingFinishesABatch) {
  fs::create_directory(path("out"));
  for (const char* name : {"a.pam", "b.pam", "c.pam"}) {
    fs::copy_file(kImage, path(name));
  }
  std::ofstream(path("out/b.pam")) << "old";
  const ToolRun run = runTool({"apply", "--skip-existing", "--verbose", path("a.pam"),
                               path("b.pam"), path("c.pam"), "--out-dir", path("out")});
  EXPECT_EQ(run.status, 0) << run.err;
  // The text must match to the end of the line, so the path and the option that caused the skip
  // are both told.
  EXPECT_NE(run.err.find("kelto: kept '" + path("out/b.pam") + "' as it was (--skip-existing).\n"),
            std::string::npos)
      << run.err;
  // A kept file counts as done, hence 3 of 3. The time between this piece and the next varies, so
  // the line is checked in two parts.
  EXPECT_NE(run.err.find("kelto: 3 of 3 files done in "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" s (1 of them kept as they were).\n"), std::string::npos) << run.err;
  EXPECT_EQ(slurp(path("out/b.pam")), "old");
  EXPECT_EQ(readPamFile(path("out/a.pam")).width, 16u);
  EXPECT_EQ(readPamFile(path("out/c.pam")).width, 16u);
}

// A picture the look leaves as it was (or nearly: under one level on
// average) is written as usual and told, with what would move it; a batch
// counts such files. A flat picture has no contrast to raise: its pivot is
// its level.
TEST_F(ToolApply, TellsWhenTheLookChangesNothing) {
  std::string grey = "P7\nWIDTH 16\nHEIGHT 8\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n";
  for (int i = 0; i < 16 * 8; ++i) {
    // Three equal bytes of level 100 for each of the 128 pixels.
    grey += std::string(3, static_cast<char>(100));
  }
  put(path("grey.pam"), grey);
  fs::create_directory(path("out"));
  // The last argument is the output. told says whether the message about an unchanged picture
  // should appear.
  struct Case {
    std::vector<std::string> args;
    bool told;
  };
  // The same grey picture is told without --quiet and not with it. The fixture under the strong
  // preset moves enough to pass without the message.
  const std::vector<Case> cases = {
      {{path("grey.pam"), path("one.pam")}, true},
      {{"--quiet", path("grey.pam"), path("quiet.pam")}, false},
      {{"--preset", "strong", kImage, path("moved.pam")}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"apply"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = runTool(args);
    SCOPED_TRACE(run.err);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(fs::exists(c.args.back()));
    // Both sides are truth values, so a message that should not be there fails the test as well as
    // one that is missing.
    EXPECT_EQ(run.err.find("is all but the same as") != std::string::npos, c.told);
    if (c.told) {
      EXPECT_NE(run.err.find("(its pixels moved by 0.00 levels on average); --preset strong or a "
                             "higher --strength moves it more.\n"),
                std::string::npos);
    }
  }
  // One grey picture and one that changes: the count of 1 shows that the second is not included.
  const ToolRun batch =
      runTool({"apply", "--verbose", path("grey.pam"), kImage, "--out-dir", path("out")});
  EXPECT_EQ(batch.status, 0) << batch.err;
  EXPECT_NE(batch.err.find("; 1 was all but unchanged by the look.\n"), std::string::npos)
      << batch.err;
}

TEST_F(ToolApply, SkipExistingDoesNotCountALinkToNothingAsDone) {
  // A link whose file is gone is no finished output: its input fails, told
  // why, and the link is left as it was; a link to a file is kept.
  fs::create_directory(path("out"));
  for (const char* name : {"a.pam", "b.pam", "c.pam"}) {
    fs::copy_file(kImage, path(name));
  }
  // The link's target is not created, so the name exists as a link while following it finds
  // nothing.
  fs::create_symlink(path("gone.pam"), path("out/a.pam"));
  std::ofstream(path("there.pam")) << "old";
  // This link leads to a file, so b.pam counts as finished.
  fs::create_symlink(path("there.pam"), path("out/b.pam"));
  const ToolRun run = runTool({"apply", "--skip-existing", path("a.pam"), path("b.pam"),
                               path("c.pam"), "--out-dir", path("out")});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("kelto: will not write '" + path("out/a.pam") +
                         "': a link to a file that is not there stands at its name, and "
                         "--skip-existing keeps it; remove the link to write the file.\n"),
            std::string::npos)
      << run.err;
  // Of the three, b was kept and c written; a is the one that failed. The failure did not stop the
  // batch, as c comes after it.
  EXPECT_NE(run.err.find("kelto: 2 of 3 files done in "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("(1 of them kept as they were); 1 failed"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::is_symlink(path("out/a.pam")));
  // Writing through the link would have created its target, so the absence of this file shows that
  // it was not done.
  EXPECT_FALSE(fs::exists(path("gone.pam")));
  EXPECT_EQ(slurp(path("there.pam")), "old");
  EXPECT_EQ(readPamFile(path("out/c.pam")).width, 16u);
}

TEST_F(ToolApply, ABatchShortOfFileDescriptorsDoesFewerFilesAtOnce) {
  // The macro holds the emulator's command, so a length other than 0 means that the program runs
  // under one.
  if (std::string(KELTO_TOOL_EMULATOR).size() != 0) {
    GTEST_SKIP() << "the emulator takes descriptors of its own";
  }
  // Far more files at once than the descriptors allow: the batch does
  // fewer at a time and finishes every one, for limits from barely one
  // file's worth up.
  std::vector<std::string> inputs;
  for (int i = 0; i < 48; ++i) {
    inputs.push_back(path(("in" + std::to_string(i) + ".pam").c_str()));
    fs::copy_file(kImage, inputs.back());
  }
  // The inputs are copies of one image, so this single run without a limit gives the bytes
  // expected from each of the 48.
  ASSERT_EQ(runTool({"apply", kImage, path("ref.pam")}).status, 0);
  const std::string reference = slurp(path("ref.pam"));
  for (const char* limit : {"12", "16", "20", "32"}) {
    const std::string out = path((std::string("out") + limit).c_str());
    // The shell lowers the limit for itself, then exec puts the tool in its place, so the limit
    // holds for the tool and not for this test. The sh after the script is the script's $0; the
    // words from the tool's path on become "$@".
    std::vector<std::string> words{
        "sh",     "-c",       std::string("ulimit -n ") + limit + " && exec \"$@\"",
        "sh",     KELTO_TOOL, "apply",
        "--jobs", "64",       "--out-dir",
        out};
    words.insert(words.end(), inputs.begin(), inputs.end());
    const ToolRun run = test::runProgram(words);
    EXPECT_EQ(run.status, 0) << "ulimit -n " << limit << ": " << run.err.substr(0, 600);
    size_t written = 0;
    for (const std::string& input : inputs) {
      const std::string output = out + "/" + fs::path(input).filename().string();
      // An output counts if it is there and is complete, so a file cut short for want of
      // descriptors is not taken for a success.
      written += fs::exists(output) && slurp(output) == reference ? 1 : 0;
    }
    EXPECT_EQ(written, inputs.size()) << "ulimit -n " << limit;
  }
}

TEST_F(ToolApply, WantOfMemoryNamesTheFile) {
  if (std::string(KELTO_TOOL_EMULATOR).size() != 0) {
    GTEST_SKIP() << "the emulator maps memory of its own";
  }
  // A 3000 x 2000 photograph under address-space limits from too small to
  // start with up to enough: wherever the memory runs out (the decoder, the
  // runtime's images, the encoder), the failure names the file, and no
  // output is left.
  RgbaImage big;
  big.width = 3000;
  big.height = 2000;
  // 3000 x 2000 pixels of 4 bytes are 24 million bytes, more than the smallest limit of 20000 KiB,
  // about 20.5 million, leaves for the whole program.
  big.rgba.resize(size_t{big.width} * big.height * 4);
  for (size_t i = 0; i < big.rgba.size(); ++i) {
    // The top byte of a 32-bit part of the product looks like noise, so the picture has little for
    // an encoder to compress.
    big.rgba[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  }
  std::ofstream(path("big.pam"), std::ios::binary) << encodePam(big);
  size_t refused = 0;
  for (const char* limit : {"20000", "30000", "40000", "50000", "80000", "160000"}) {
    const std::string out = path((std::string("out-") + limit + ".png").c_str());
    // The limit is in KiB. It is set in a shell that then becomes the tool, as in the test on
    // descriptors, and leaves this process as it was.
    const ToolRun run =
        test::runProgram({"sh", "-c", std::string("ulimit -v ") + limit + " && exec \"$@\"", "sh",
                          KELTO_TOOL, "apply", path("big.pam"), out});
    // At this limit the memory was enough, which is not a failure; how much the tool needs may
    // vary with the system.
    if (run.status == 0) {
      continue;
    }
    if (run.err.find("there is not enough memory") == std::string::npos) {
      continue; // too little to start the program at all
    }
    ++refused;
    EXPECT_NE(run.err.find("there is not enough memory for '" + path("big.pam") + "'"),
              std::string::npos)
        << "ulimit -v " << limit << ": " << run.err;
    EXPECT_FALSE(fs::exists(out)) << limit;
  }
  // The loop passes over limits that were enough or far too small. Without this check it could end
  // having tested no message at all.
  EXPECT_GT(refused, 0u) << "no limit ran the program short of memory";
}

TEST_F(ToolApply, SkipExistingWritesNoResultWithoutItsComparison) {
  // OUT is missing but the --compare file is there: the input fails, told
  // with the option given, before the result is written (it used to be left
  // behind, the failure blamed on --no-clobber).
  std::ofstream(path("cmp.png")) << "old";
  const ToolRun run =
      runTool({"apply", "--skip-existing", kImage, path("one.pam"), "--compare", path("cmp.png")});
  EXPECT_EQ(run.status, 1);
  // The whole of the error output is compared, so a further line about the result or about
  // --no-clobber would fail.
  EXPECT_EQ(run.err, "kelto: will not write '" + path("cmp.png") +
                         "': it exists, and --skip-existing keeps it.\n");
  EXPECT_EQ(slurp(path("cmp.png")), "old");
  // The comparison's name has to be checked before the result is written for this to hold.
  EXPECT_FALSE(fs::exists(path("one.pam")));
}

TEST_F(ToolApply, MaxPixelsCoversGivenMaps) {
  // A 40 x 40 map is 1600 values: over a limit of 1000 that the 16 x 8
  // image is within, refused from its header.
  FloatMap map;
  map.width = map.height = 40;
  map.bits.assign(1600, 0x43000000u); // 128.0f
  const std::string mapPath = path("big.pfm");
  std::ofstream(mapPath, std::ios::binary) << encodePfm(map, Endian::Little);
  for (const char* option : {"--upper", "--lower"}) {
    SCOPED_TRACE(option);
    const ToolRun run =
        runTool({"apply", "--max-pixels", "1000", option, mapPath, kImage, path("out.pam")});
    // The image has 16 * 8 = 128 pixels and passes the limit, so the failure comes from the map
    // alone. Both options are tried, as each map is read for itself.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("'" + mapPath +
                           "' is too large: 40 x 40 values is more than the "
                           "limit of 1000 (--max-pixels)."),
              std::string::npos)
        << run.err;
  }
  // The limit is included in what is allowed: 1600 values pass at a limit of 1600.
  EXPECT_EQ(runTool({"apply", "--max-pixels", "1600", "--upper", mapPath, kImage, path("out.pam")})
                .status,
            0);
}

using ToolCommandLineRun = ToolTest;

TEST_F(ToolCommandLineRun, UsageErrorsExitWithTwoAndAHint) {
  // The hint names the command's own help once the command is known.
  const std::string apply = "\nTry 'kelto apply --help'.\n";
  const std::string general = "\nTry 'kelto --help'.\n";
  // Each case has the arguments and the end of the error output. Without a known command, as in
  // the first and last cases, the general help is named.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, general},
      {{"apply"}, apply},
      {{"apply", kImage}, apply},
      {{"apply", kImage, path("out.pam"), "extra"}, apply},
      {{"apply", "--strength", kImage, path("out.pam")}, apply},
      {{"apply", "--strength=2x", kImage, path("out.pam")}, apply},
      {{"apply", "--bogus", kImage, path("out.pam")}, apply},
      {{"apply", kImage, path("out.pam"), "--threads"}, apply},
      {{"apply", kImage, path("out.pam"), "--quality", "50"}, apply},
      {{"sheet", kImage}, "\nTry 'kelto sheet --help'.\n"},
      {{"paint"}, general},
  };
  for (const auto& [args, hint] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const ToolRun run = runTool(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("kelto: ", 0), 0u) << run.err;
    // The test stops here if the output is no longer than the hint, because the subtraction below
    // is unsigned and would wrap.
    ASSERT_GT(run.err.size(), hint.size());
    EXPECT_EQ(run.err.substr(run.err.size() - hint.size()), hint) << run.err;
    // One line for the error and one for the hint. The hint's leading line break is what ends the
    // first.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
  }
  // The output name appears in several cases, so this shows that the arguments are checked before
  // a file is made.
  EXPECT_TRUE(entries().empty());
}

TEST_F(ToolCommandLineRun, HelpAndVersionGoToStandardOutput) {
  // The expected texts come from usageText and commandHelp, so what is checked is which text goes
  // where and not its wording. The case with in.png has no such file and no output name: --help is
  // answered before these are missed.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--help"}, usageText()},
      {{"-h"}, usageText()},
      {{"apply", "-h"}, commandHelp("apply")},
      {{"apply", "in.png", "--strength", "2", "--help"}, commandHelp("apply")},
      {{"maps", "--help"}, commandHelp("maps")},
      {{"info", "--help"}, commandHelp("info")},
      {{"--version"}, std::string("kelto ") + kx::version() + "\n"},
  };
  for (const auto& [args, out] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const ToolRun run = runTool(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, "");
  }
  // Guards against commandHelp giving one text for each name, which the comparisons above could
  // not tell.
  EXPECT_NE(commandHelp("apply"), commandHelp("maps"));
  // --threads is told in each command's own terms: only apply has batches.
  for (const char* command : {"maps", "sheet"}) {
    EXPECT_EQ(commandHelp(command).find("a share of the cores"), std::string::npos) << command;
    EXPECT_NE(commandHelp(command).find("(default 0: one"), std::string::npos) << command;
  }
}

// What info prints after the line with the path. It is compared exactly, so the text starts right
// after the opening bracket and ends with a line break. A change to the module's globals or
// kernels has to be followed here.
const char* const kDeclared = R"(globals: 6
  0 luminocityO (object)
  1 luminocityU (object)
  2 strength
  3 saturation
  4 xMult
  5 yMult
invokables: 0
kernels: 4
  0 root: signature 0 (none), no entry
  1 kelto01: signature 59 (reads input, writes output, x, y, kernel form)
  2 kelto23: signature 59 (reads input, writes output, x, y, kernel form)
  3 kelto45: signature 59 (reads input, writes output, x, y, kernel form)
object slots: 2
  0 luminocityO
  1 luminocityU
)";

TEST(ToolProgress, TimeLeft) {
  // A time of 0 or less gives no text. Below one second it is not given as a number, and from
  // there on it is rounded up: 1.2 becomes 2 and 59.5 becomes 60, so the time left is not
  // understated.
  const std::pair<double, const char*> cases[] = {
      {0.0, ""},           {-1.0, ""},          {0.001, ", <1 s left"}, {0.999, ", <1 s left"},
      {1.0, ", 1 s left"}, {1.2, ", 2 s left"}, {59.5, ", 60 s left"},
  };
  for (const auto& [seconds, says] : cases) {
    EXPECT_EQ(timeLeft(seconds), says) << seconds;
  }
}

TEST(ToolInfo, DefaultModuleBesideTheRuntime) {
  // Found from the runtime's folder: lib/../modules/libkx.kelto.so.
  const ToolRun run = runTool({"info"});
  ASSERT_EQ(run.status, 0) << run.err;
  // A module found by default is shown by its resolved path, without the step up from the lib
  // folder, hence canonical here. One given by the user is shown as typed.
  EXPECT_EQ(run.out, "module: " + fs::canonical(kModule).string() + "\n" + kDeclared);
  EXPECT_EQ(run.err, "");
}

TEST(ToolInfo, GivenModule) {
  ToolRun run = runTool({"info", kModule});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "module: " + kModule + "\n" + kDeclared);
  // A bare file name is a file in the current folder.
  run = runTool({"info", "--module=libkx.kelto.so"}, KELTO_MODULE_DIR);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "module: ./libkx.kelto.so\n" + std::string(kDeclared));
  // Run from a folder without a module, the bare name fails; the tool does not fall back on the
  // default module, which has the same file name.
  run = runTool({"info", "libkx.kelto.so"}, KELTO_TOOL_DATA);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kelto: cannot open the module './libkx.kelto.so': No such file or "
                     "directory.\n");
  // An image is a file that exists but is no module, so the message is about its content and not
  // about a missing file.
  run = runTool({"info", kImage});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "kelto: cannot load the module '" + std::string(kImage) +
                "': it is not an ELF shared library (the file does not start with an "
                "ELF header); give the path of a kelto module (libkx.kelto.so) instead.\n");
}

} // namespace
} // namespace kelto
