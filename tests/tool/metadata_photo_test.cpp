// A photograph's metadata through `kelto apply`, written into the inputs
// and read back from the outputs by exiftool, an independent reader: every
// pair of JPEG and PNG keeps the ICC profile, EXIF (camera, date, GPS),
// XMP, IPTC and the text; the orientation says 1 once the pixels are
// turned; --strip drops it all; PAM says once that it holds none; batches
// keep each file's own; the before/after picture carries only the ICC
// profile; a gray photograph stays gray with its profile; standard
// input and output work like files; the EXIF thumbnail shows the result,
// and is left out where only without it the EXIF fits a JPEG segment;
// what is left out (multi-picture data, unknown JPEG segments) is named,
// a PNG's tIME is not written.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <zlib.h>

#include "run_tool.hpp"
#include "temp_folder.hpp"
#include "tests/tool/file_bytes.hpp"
#include "tool/codec.hpp"
#include "tool/formats/format.hpp"

namespace kelto {
namespace {

// The tool's messages without its note that the look changed a picture
// next to nothing (these flat test pictures), which is no warning.
std::string withoutUnchangedNote(const std::string& err) {
  std::string kept;
  size_t at = 0;
  while (at < err.size()) {
    const size_t end = std::min(err.find('\n', at), err.size() - 1) + 1;
    const std::string line = err.substr(at, end - at);
    if (line.find(" is all but the same as ") == std::string::npos) {
      kept += line;
    }
    at = end;
  }
  return kept;
}

const ImageFormat& kPng = formatNamed("png");
const ImageFormat& kJpeg = formatNamed("jpg");

using test::put;
using test::slurp;

namespace fs = std::filesystem;
using test::runProgram;
using test::runTool;
using test::ToolRun;

const std::string kData = KELTO_TOOL_DATA;
const std::string kExiftool = KELTO_EXIFTOOL;

// What exiftool reads from a file: "Group:Tag" to its values (numbers as
// numbers), every copy of a tag kept.
using Tags = std::multimap<std::string, std::string>;

Tags readTags(const std::string& path) {
  const ToolRun run = runProgram({kExiftool, "-args", "-G1", "-n", "-a", path});
  EXPECT_EQ(run.status, 0) << run.err;
  Tags tags;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (line.rfind("-", 0) == 0 && equals != std::string::npos) {
      tags.emplace(line.substr(1, equals - 1), line.substr(equals + 1));
    }
  }
  return tags;
}

std::vector<std::string> valuesOf(const Tags& tags, const std::string& name) {
  std::vector<std::string> values;
  const auto [first, last] = tags.equal_range(name);
  for (auto it = first; it != last; ++it) {
    values.push_back(it->second);
  }
  return values;
}

// The groups that hold metadata (not the file's own structure).
bool holdsMetadata(const std::string& tag) {
  for (const char* group : {"IFD0:", "IFD1:", "ExifIFD:", "GPS:", "XMP-",
                            "IPTC:", "Photoshop:", "ICC_Profile:", "ICC-header:", "File:Comment",
                            "PNG:Title", "PNG:Comment", "PNG:Description"}) {
    if (tag.rfind(group, 0) == 0) {
      return true;
    }
  }
  return false;
}

// What every tagged input carries, as exiftool reads it from the output.
// The input says orientation 6 (turn 90 degrees clockwise) in EXIF and XMP,
// at 64 x 48 pixels.
const std::vector<std::pair<std::string, std::string>> kCarried = {
    {"IFD0:Make", "KeltoCam"},
    {"IFD0:Model", "Test 1"},
    {"ExifIFD:DateTimeOriginal", "2026:12:24 10:11:12"},
    {"GPS:GPSLatitude", "48.5"},
    {"GPS:GPSLongitude", "9.25"},
    {"XMP-dc:Title", "Harbour"},
    {"XMP-dc:Creator", "A. Photographer"},
    {"IPTC:Keywords", "boats"},
    {"IPTC:City", "Kiel"},
    {"ICC_Profile:ProfileDescription", "kelto test wide-gamut RGB"},
    // Turned upright: orientation 1, the sides swapped.
    {"IFD0:Orientation", "1"},
    {"XMP-tiff:Orientation", "1"},
    {"ExifIFD:ExifImageWidth", "48"},
    {"ExifIFD:ExifImageHeight", "64"},
    {"Composite:ImageSize", "48 64"},
};

class ToolMetadataPhoto : public test::TempFolderTest {
protected:
  void SetUp() override {
    test::TempFolderTest::SetUp();
    ASSERT_FALSE(kExiftool.empty())
        << "exiftool is needed for these tests (scripts/deps.sh installs it)";
  }

  // A copy of the fixture photo.jpg or photo.png with metadata written by
  // exiftool; `more` adds or changes tags.
  std::string tagged(const std::string& name, const std::vector<std::string>& more = {}) {
    const std::string file = path(name);
    const std::string extension = fs::path(name).extension().string();
    if (extension == ".tif" || extension == ".webp") {
      // The fixture photograph as a TIFF or WebP, through the tool's own
      // writers.
      EncodeOptions options;
      options.lossless = true;
      put(file, encodeImage(decodeImage(slurp(kData + "/photo.png"), "photo.png"),
                            *formatForPath(name), options));
    } else {
      fs::copy_file(kData + "/photo" + fs::path(name).extension().string(), file);
    }
    std::vector<std::string> args = {kExiftool,
                                     "-q",
                                     "-overwrite_original",
                                     "-EXIF:Make=KeltoCam",
                                     "-EXIF:Model=Test 1",
                                     "-EXIF:DateTimeOriginal=2026:12:24 10:11:12",
                                     "-GPSLatitude=48.5",
                                     "-GPSLatitudeRef=N",
                                     "-GPSLongitude=9.25",
                                     "-GPSLongitudeRef=E",
                                     "-EXIF:Orientation#=6",
                                     "-ExifIFD:ExifImageWidth=64",
                                     "-ExifIFD:ExifImageHeight=48",
                                     "-XMP-dc:Title=Harbour",
                                     "-XMP-dc:Creator=A. Photographer",
                                     "-XMP-tiff:Orientation#=6",
                                     "-IPTC:Keywords=boats",
                                     "-IPTC:City=Kiel",
                                     "-ICC_Profile<=" + kData + "/wide.icc"};
    if (extension == ".jpg") {
      args.emplace_back("-Comment=taken at dusk");
    } else if (extension == ".tif") {
      args.emplace_back("-IFD0:ImageDescription=taken at dusk");
    } else if (extension == ".webp") {
      // A WebP holds neither IPTC nor text.
      std::erase_if(args, [](const std::string& arg) { return arg.rfind("-IPTC:", 0) == 0; });
    } else {
      args.insert(args.end(), {"-PNG:Title=Evening", "-PNG:Comment=taken at dusk",
                               "-PNG:Description-de=Hafen am Abend"});
    }
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(file);
    const ToolRun run = runProgram(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return file;
  }

  // Every tag of kCarried, no exiftool warning, and `extra` too.
  static void expectCarried(const Tags& tags,
                            const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::map<std::string, std::string> expected(kCarried.begin(), kCarried.end());
    for (const auto& [tag, value] : extra) {
      expected[tag] = value;
    }
    for (const auto& [tag, value] : expected) {
      EXPECT_EQ(valuesOf(tags, tag), std::vector<std::string>{value}) << tag;
    }
    EXPECT_EQ(valuesOf(tags, "ExifTool:Warning"), std::vector<std::string>{});
  }
};

TEST_F(ToolMetadataPhoto, EveryPairKeepsItAll) {
  const std::string jpg = tagged("in.jpg");
  const std::string png = tagged("in.png");
  const std::string tif = tagged("in.tif");
  // The input's text goes where the output keeps text: JPEG comments as
  // PNG "Comment" and back, other PNG text as "keyword: text" comments, a
  // TIFF's description as a comment and back.
  const struct {
    std::string input, output;
    std::vector<std::pair<std::string, std::string>> text;
  } pairs[] = {
      {jpg, "out.jpg", {{"File:Comment", "taken at dusk"}}},
      {jpg, "out.png", {{"PNG:Comment", "taken at dusk"}}},
      {jpg, "jpg.tif", {{"IFD0:ImageDescription", "taken at dusk"}}},
      {tif, "tif.jpg", {{"File:Comment", "taken at dusk"}}},
      {tif, "tif.png", {{"PNG:Comment", "taken at dusk"}}},
      {tif, "out.tif", {{"IFD0:ImageDescription", "taken at dusk"}}},
      {png,
       "out.png",
       {{"PNG:Title", "Evening"},
        {"PNG:Comment", "taken at dusk"},
        {"PNG:Description-de", "Hafen am Abend"}}},
  };
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.input + " to " + pair.output);
    const ToolRun run = runTool({"apply", pair.input, path(pair.output)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    expectCarried(readTags(path(pair.output)), pair.text);
  }
  // PNG to JPEG: the three text chunks become three comments.
  const ToolRun run = runTool({"apply", png, path("png.jpg")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const Tags tags = readTags(path("png.jpg"));
  expectCarried(tags);
  std::vector<std::string> comments = valuesOf(tags, "File:Comment");
  std::sort(comments.begin(), comments.end());
  EXPECT_EQ(comments, (std::vector<std::string>{"Description: Hafen am Abend", "Title: Evening",
                                                "taken at dusk"}));
}

TEST_F(ToolMetadataPhoto, WebpHeifAndAvifKeepWhatTheirContainersHold) {
  const std::string jpg = tagged("in.jpg");
  const std::string webp = tagged("in.webp");
  const struct {
    std::string input, output;
    const char* container; // that leaves the JPEG's IPTC and comment out
  } pairs[] = {
      {jpg, "jpg.webp", "WebP"}, {jpg, "jpg.avif", "AVIF"}, {jpg, "jpg.heic", "HEIF"},
      {webp, "webp.jpg", ""},    {webp, "webp.png", ""},    {webp, "webp.tif", ""},
      {webp, "out.webp", ""},
  };
  for (const auto& [input, output, container] : pairs) {
    SCOPED_TRACE(input + " to " + output);
    const ToolRun run = runTool({"apply", input, path(output)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, *container != '\0'
                           ? "kelto: warning: '" + jpg + "': " + container +
                                 " files cannot hold IPTC and a comment, so they are not written "
                                 "(write PNG, JPEG or TIFF to keep them).\n"
                           : "");
    const Tags tags = readTags(path(output));
    // The ICC profile, EXIF and XMP, upright; no IPTC on the way.
    for (const auto& [tag, value] : kCarried) {
      EXPECT_EQ(valuesOf(tags, tag), tag.rfind("IPTC:", 0) == 0 ? std::vector<std::string>{}
                                                                : std::vector<std::string>{value})
          << tag;
    }
    EXPECT_EQ(valuesOf(tags, "ExifTool:Warning"), std::vector<std::string>{});
  }
}

TEST_F(ToolMetadataPhoto, StripDropsItAllAndTheImageStaysUpright) {
  const std::string jpg = tagged("in.jpg");
  const std::string png = tagged("in.png");
  for (const auto& [input, output] :
       {std::pair{jpg, "out.jpg"}, {jpg, "out.png"}, {png, "out.jpg"}, {png, "out.png"}}) {
    SCOPED_TRACE(input + " to " + output);
    const ToolRun run = runTool({"apply", "--strip", input, path(output)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const Tags tags = readTags(path(output));
    for (const auto& [tag, value] : tags) {
      EXPECT_FALSE(holdsMetadata(tag)) << tag << "=" << value;
    }
    EXPECT_EQ(valuesOf(tags, "Composite:ImageSize"), std::vector<std::string>{"48 64"});
  }
}

TEST_F(ToolMetadataPhoto, FormatsWithoutMetadataSaySoOnce) {
  const std::string jpg = tagged("in.jpg");
  const std::string png = tagged("other.png");
  ToolRun run = runTool({"apply", jpg, path("out.pam")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "kelto: warning: '" + jpg +
                         "': PAM files cannot hold EXIF, XMP, IPTC, the ICC profile and a "
                         "comment, so they are not written (write PNG, JPEG, TIFF, WebP, HEIF or "
                         "AVIF to keep them, or "
                         "give --strip).\n");
  // A batch says it once; --strip and --quiet not at all.
  run = runTool({"apply", "--out-dir", path("ppm"), "--format", "ppm", jpg, png});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find("PPM files cannot hold"), std::string::npos) << run.err;
  for (const char* option : {"--strip", "--quiet"}) {
    run = runTool({"apply", option, "--out-dir", path("pam"), "--format", "pam", jpg, png});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "") << option;
    fs::remove_all(path("pam"));
  }
}

TEST_F(ToolMetadataPhoto, BatchKeepsEachFilesOwnAndTheComparisonOnlyTheProfile) {
  const std::string a = tagged("a.jpg", {"-EXIF:Make=Alpha"});
  const std::string b = tagged("b.png", {"-EXIF:Make=Beta"});
  const std::string c = tagged("c.jpg", {"-EXIF:Make=Gamma", "-EXIF:Orientation#=1"});
  const ToolRun run =
      runTool({"apply", "--jobs", "3", "--out-dir", path("out"), "--format", "jpg", a, b, c});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(valuesOf(readTags(path("out/a.jpg")), "IFD0:Make"), std::vector<std::string>{"Alpha"});
  EXPECT_EQ(valuesOf(readTags(path("out/b.jpg")), "IFD0:Make"), std::vector<std::string>{"Beta"});
  const Tags upright = readTags(path("out/c.jpg"));
  EXPECT_EQ(valuesOf(upright, "IFD0:Make"), std::vector<std::string>{"Gamma"});
  // Not turned, so the sides stay as they were.
  EXPECT_EQ(valuesOf(upright, "ExifIFD:ExifImageWidth"), std::vector<std::string>{"64"});

  const ToolRun compared = runTool({"apply", a, path("r.png"), "--compare", path("c.png")});
  ASSERT_EQ(compared.status, 0) << compared.err;
  expectCarried(readTags(path("r.png")), {{"IFD0:Make", "Alpha"}});
  // Both halves are in the input's colour space: its profile, nothing else.
  const auto fromProfile = [](const std::string& tag) {
    return tag.rfind("ICC_Profile:", 0) == 0 || tag.rfind("ICC-header:", 0) == 0;
  };
  for (const char* picture : {"c.png", "c.jpg"}) {
    SCOPED_TRACE(picture);
    const ToolRun pictured = runTool({"apply", a, path("r.png"), "--compare", path(picture)});
    ASSERT_EQ(pictured.status, 0) << pictured.err;
    const Tags tags = readTags(path(picture));
    EXPECT_EQ(valuesOf(tags, "ICC_Profile:ProfileDescription"),
              std::vector<std::string>{"kelto test wide-gamut RGB"});
    for (const auto& [tag, value] : tags) {
      EXPECT_FALSE(holdsMetadata(tag) && !fromProfile(tag)) << tag << "=" << value;
    }
  }
  const ToolRun stripped =
      runTool({"apply", "--strip", a, path("r.png"), "--compare", path("c.png")});
  ASSERT_EQ(stripped.status, 0) << stripped.err;
  for (const auto& [tag, value] : readTags(path("c.png"))) {
    EXPECT_FALSE(holdsMetadata(tag)) << tag << "=" << value;
  }
}

TEST_F(ToolMetadataPhoto, ResolutionAndPngColourChunks) {
  // 300 dots per inch in JFIF; 11811 pixels per metre (300 dpi) and a
  // gamma in PNG.
  const std::string jpg = tagged(
      "dpi.jpg", {"-JFIF:ResolutionUnit=inches", "-JFIF:XResolution=300", "-JFIF:YResolution=300"});
  const std::string png = tagged("dpi.png", {"-PNG:PixelUnits=meters", "-PNG:PixelsPerUnitX=11811",
                                             "-PNG:PixelsPerUnitY=11811", "-PNG:Gamma=2.2"});
  const struct {
    std::string input, output;
    std::vector<std::pair<std::string, std::string>> tags;
  } cases[] = {
      {jpg, "a.jpg", {{"JFIF:ResolutionUnit", "1"}, {"JFIF:XResolution", "300"}}},
      {jpg, "a.png", {{"PNG-pHYs:PixelUnits", "1"}, {"PNG-pHYs:PixelsPerUnitX", "11811"}}},
      {png,
       "b.png",
       {{"PNG-pHYs:PixelUnits", "1"}, {"PNG-pHYs:PixelsPerUnitY", "11811"}, {"PNG:Gamma", "2.2"}}},
      // The gamma has the ICC profile to stand for it in JPEG.
      {png, "b.jpg", {{"JFIF:ResolutionUnit", "1"}, {"JFIF:YResolution", "300"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " to " + c.output);
    const ToolRun run = runTool({"apply", c.input, path(c.output)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const Tags tags = readTags(path(c.output));
    for (const auto& [tag, value] : c.tags) {
      EXPECT_EQ(valuesOf(tags, tag), std::vector<std::string>{value}) << tag;
    }
  }
  // Without a profile it has none, and that is told.
  fs::copy_file(kData + "/photo.png", path("plain.png"));
  ASSERT_EQ(
      runProgram({kExiftool, "-q", "-overwrite_original", "-PNG:Gamma=2.2", path("plain.png")})
          .status,
      0);
  const ToolRun run = runTool({"apply", path("plain.png"), path("plain.jpg")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "kelto: warning: '" + path("plain.png") +
                         "': its PNG gAMA and cHRM colour chunks are not written: JPEG has no "
                         "place for them (an ICC profile would hold them).\n");
}

// The PNG chunk CRC (ISO 3309), for a chunk the test adds.
uint32_t crc32(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    crc ^= static_cast<uint8_t>(c);
    for (int k = 0; k < 8; ++k) {
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

std::string bigEndian(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// The chunk of `type` holding `data`, length and CRC about it.
std::string pngChunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  return bigEndian(static_cast<uint32_t>(data.size())) + body + bigEndian(crc32(body));
}

// The colour chunks (iCCP, sRGB, gAMA, cHRM) of a PNG, in file order.
std::vector<std::string> colourChunks(const std::string& png) {
  std::vector<std::string> types;
  for (size_t at = 8; at + 8 <= png.size();) {
    uint32_t length = 0;
    for (size_t i = 0; i < 4; ++i) {
      length = length << 8 | static_cast<uint8_t>(png[at + i]);
    }
    const std::string type = png.substr(at + 4, 4);
    if (type == "iCCP" || type == "sRGB" || type == "gAMA" || type == "cHRM") {
      types.push_back(type);
    }
    at += size_t{length} + 12;
  }
  return types;
}

TEST_F(ToolMetadataPhoto, PngColourChunksAreOnlyThoseTheInputHas) {
  // libpng derives a gamma and chromaticities from an sRGB chunk (and an
  // sRGB chunk from a profile it recognises); only the file's own chunks
  // are written back, with their values, and nothing is told.
  const std::string srgb = pngChunk("sRGB", std::string(1, '\0'));
  const std::string gamma = pngChunk("gAMA", bigEndian(45455));
  std::string white;
  for (const uint32_t value : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u}) {
    white += bigEndian(value);
  }
  const std::string chromaticities = pngChunk("cHRM", white);
  const struct {
    std::string name, chunks;
    bool profile;
    std::vector<std::string> written;
    std::string says;
  } cases[] = {
      {"srgb.png", srgb, false, {"sRGB"}, ""},
      {"gamma.png", gamma, false, {"gAMA"}, ""},
      {"all.png", srgb + gamma + chromaticities, false, {"gAMA", "sRGB", "cHRM"}, ""},
      {"profile.png", "", true, {"iCCP"}, ""},
      {"profile-gamma.png", gamma, true, {"gAMA", "iCCP"}, ""},
      // A PNG holds one of the two.
      {"profile-srgb.png",
       srgb,
       true,
       {"iCCP"},
       "its sRGB chunk is not written: a PNG holds an ICC profile or an sRGB chunk, not both, and "
       "its ICC profile is written."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(kData + "/photo.png", path(c.name));
    if (c.profile) {
      ASSERT_EQ(runProgram({kExiftool, "-q", "-overwrite_original",
                            "-ICC_Profile<=" + kData + "/wide.icc", path(c.name)})
                    .status,
                0);
    }
    std::string png = slurp(path(c.name));
    png.insert(png.find("IDAT") - 4, c.chunks); // after the profile
    put(path(c.name), png);
    const ToolRun run = runTool({"apply", path(c.name), path("out.png")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err,
              c.says.empty() ? "" : "kelto: warning: '" + path(c.name) + "': " + c.says + "\n");
    const std::string out = slurp(path("out.png"));
    EXPECT_EQ(colourChunks(out), c.written);
    // Each chunk as it was.
    const std::string in = slurp(path(c.name));
    for (const std::string& chunk : {srgb, gamma, chromaticities}) {
      if (in.find(chunk) != std::string::npos && c.says.empty()) {
        EXPECT_NE(out.find(chunk), std::string::npos) << chunk.substr(4, 4);
      }
    }
  }
  // libpng reads no profile after an sRGB chunk; that is told, and the
  // sRGB chunk kept.
  fs::copy_file(kData + "/photo.png", path("srgb-first.png"));
  ASSERT_EQ(runProgram({kExiftool, "-q", "-overwrite_original",
                        "-ICC_Profile<=" + kData + "/wide.icc", path("srgb-first.png")})
                .status,
            0);
  std::string png = slurp(path("srgb-first.png"));
  png.insert(33, srgb); // after IHDR, before the profile
  put(path("srgb-first.png"), png);
  const ToolRun run = runTool({"apply", path("srgb-first.png"), path("out.png")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "kelto: warning: '" + path("srgb-first.png") +
                         "': its ICC profile (iCCP chunk) is not read: it follows an sRGB chunk, "
                         "and a PNG holds one or the other.\n");
  EXPECT_EQ(colourChunks(slurp(path("out.png"))), std::vector<std::string>{"sRGB"});
}

TEST_F(ToolMetadataPhoto, AJpegCommentEndingInAZeroByteKeepsItsText) {
  // A comment written as a C string ends in the zero byte that ends it; a
  // zero byte inside the text is another matter, which PNG text cannot hold.
  const struct {
    std::string comment, written, says;
  } cases[] = {
      {std::string("taken at dusk") + '\0', "taken at dusk", ""},
      {"taken at dusk", "taken at dusk", ""},
      {std::string("taken\0at dusk", 13), "",
       "a comment holding a zero byte is not written: PNG text cannot hold it."},
      {std::string("taken at dusk\0\0", 15), "",
       "a comment holding a zero byte is not written: PNG text cannot hold it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written + " / " + c.says);
    std::string jpg = slurp(kData + "/photo.jpg");
    const size_t length = c.comment.size() + 2;
    jpg.insert(2, std::string{'\xFF', '\xFE', static_cast<char>(length >> 8),
                              static_cast<char>(length & 0xFF)} +
                      c.comment); // after SOI
    put(path("c.jpg"), jpg);
    const ToolRun run = runTool({"apply", path("c.jpg"), path("c.png")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err,
              c.says.empty() ? "" : "kelto: warning: '" + path("c.jpg") + "': " + c.says + "\n");
    EXPECT_EQ(valuesOf(readTags(path("c.png")), "PNG:Comment"),
              c.written.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.written});
  }
}

TEST_F(ToolMetadataPhoto, TextAfterThePixelsIsKept) {
  // A PNG may keep text after its image data; the rows then do not stream
  // ahead of it. Here an upright PNG whose only text follows the pixels.
  std::string png = slurp(kData + "/photo.png");
  const std::string body = std::string("tEXt") + "Comment" + '\0' + "after the pixels";
  const std::string chunk =
      bigEndian(static_cast<uint32_t>(body.size() - 4)) + body + bigEndian(crc32(body));
  png.insert(png.size() - 12, chunk); // before IEND
  put(path("late.png"), png);
  for (const auto& [output, tag] :
       {std::pair{"late-out.png", "PNG:Comment"}, {"late-out.jpg", "File:Comment"}}) {
    const ToolRun run = runTool({"apply", path("late.png"), path(output)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(valuesOf(readTags(path(output)), tag), std::vector<std::string>{"after the pixels"});
  }
}

TEST_F(ToolMetadataPhoto, CompressedTextTooLargeIsToldFromTextCutShort) {
  // Compressed text past the 64 MiB one chunk may unpack to is left out as
  // too large; a stream cut short as damaged; text within the limit kept.
  const auto deflated = [](const std::string& text) {
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                        reinterpret_cast<const Bytef*>(text.data()),
                        static_cast<uLong>(text.size()), 9),
              Z_OK);
    out.resize(size);
    return out;
  };
  const std::string huge = deflated(std::string((size_t{64} << 20) + 1, 'a'));
  const std::string small = deflated(std::string(1000, 'b'));
  const std::string keyword = std::string("Comment") + '\0';
  const struct {
    const char* name;
    std::string chunk;
    std::string says; // "" for none
  } cases[] = {
      {"zTXt past the limit", pngChunk("zTXt", keyword + '\0' + huge),
       "its zTXt chunk is left out: its text would be over 64 MiB, more than kelto reads of one "
       "chunk"},
      {"iTXt past the limit", pngChunk("iTXt", keyword + '\1' + '\0' + '\0' + '\0' + huge),
       "its iTXt chunk is left out: its text would be over 64 MiB"},
      {"zTXt cut short", pngChunk("zTXt", keyword + '\0' + small.substr(0, small.size() - 6)),
       "its zTXt chunk is damaged, so it is left out"},
      {"zTXt within the limit", pngChunk("zTXt", keyword + '\0' + small), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string png = slurp(kData + "/photo.png");
    png.insert(33, c.chunk); // after IHDR
    put(path("text.png"), png);
    const ToolRun run = runTool({"apply", path("text.png"), path("text-out.png")});
    ASSERT_EQ(run.status, 0) << run.err;
    if (c.says.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
  }
}

TEST_F(ToolMetadataPhoto, AProfileTheOutputCannotTakeIsTold) {
  // A gray profile on a colour output, and a profile cut short: each left
  // out with a warning, the rest written.
  std::string gray = slurp(kData + "/wide.icc");
  gray.replace(16, 4, "GRAY");
  put(path("gray.icc"), gray);
  std::string cut = slurp(kData + "/wide.icc");
  cut.resize(200);
  put(path("cut.icc"), cut);
  const struct {
    std::string icc, says;
  } cases[] = {
      {path("gray.icc"), "its ICC profile is not written: it describes gray images, and the "
                         "output is RGB."},
      {path("cut.icc"), "its ICC profile is not written: the size it declares is not its size."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    fs::remove(path("in.jpg"));
    const std::string jpg = tagged("in.jpg", {"-ICC_Profile<=" + c.icc});
    for (const char* output : {"out.jpg", "out.png"}) {
      const ToolRun run = runTool({"apply", jpg, path(output)});
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "kelto: warning: '" + jpg + "': " + c.says + "\n");
      const Tags tags = readTags(path(output));
      EXPECT_EQ(valuesOf(tags, "ICC_Profile:ProfileDescription"), std::vector<std::string>{});
      EXPECT_EQ(valuesOf(tags, "IPTC:City"), std::vector<std::string>{"Kiel"});
    }
  }
}

TEST_F(ToolMetadataPhoto, AGrayPhotographStaysGrayWithItsProfile) {
  // The fixture's red bytes as a gray picture, some of it transparent.
  RgbaImage gray = readImageFile(kData + "/photo.png");
  for (size_t i = 0; i < gray.rgba.size(); i += 4) {
    gray.rgba[i + 1] = gray.rgba[i + 2] = gray.rgba[i];
    gray.rgba[i + 3] = i < gray.rgba.size() / 2 ? 255 : static_cast<uint8_t>(i / 4 % 256);
  }
  gray.hasAlpha = true;
  std::string grayIcc = slurp(kData + "/wide.icc");
  grayIcc.replace(16, 4, "GRAY");
  put(path("gray.icc"), grayIcc);
  // Each gray input beside an RGB twin of the same pixels: the gray output
  // gives the twin's pixels, in one channel (PNG 0 gray, 4 gray + alpha).
  const auto encoded = [&](const std::string& name, const ImageFormat& format, bool asGray,
                           bool alpha, const std::string& icc) {
    EncodeOptions options;
    options.gray = asGray;
    options.withAlpha = alpha;
    put(path(name), encodeImage(gray, format, options));
    if (!icc.empty()) {
      const ToolRun run =
          runProgram({kExiftool, "-q", "-overwrite_original", "-ICC_Profile<=" + icc, path(name)});
      EXPECT_EQ(run.status, 0) << run.err;
    }
    return path(name);
  };
  const std::string wide = kData + "/wide.icc", noIcc;
  std::string pgm = "P5\n64 48\n255\n", ppm = "P6\n64 48\n255\n";
  for (size_t i = 0; i < gray.rgba.size(); i += 4) {
    pgm += static_cast<char>(gray.rgba[i]);
    ppm.append(3, static_cast<char>(gray.rgba[i]));
  }
  put(path("gray.pgm"), pgm);
  put(path("twin.ppm"), ppm);
  const std::string grayJpg = encoded("gray.jpg", kJpeg, true, false, path("gray.icc"));
  const std::string twinJpg = encoded("twin.jpg", kJpeg, false, false, noIcc);
  const std::string grayPng = encoded("gray.png", kPng, true, false, path("gray.icc"));
  const std::string twinPng = encoded("twin.png", kPng, false, false, noIcc);
  const std::string alphaPng = encoded("ga.png", kPng, true, true, path("gray.icc"));
  const std::string twinAlpha = encoded("twin-a.png", kPng, false, true, noIcc);
  const std::string rgbIcc = encoded("rgb-icc.jpg", kJpeg, true, false, wide);
  const std::string transparency = "': its transparency is not written: JPEG has no alpha channel; "
                                   "write PNG, TIFF, WebP, HEIF, AVIF or PAM to keep "
                                   "it, or give --opaque to drop it without this warning.\n";
  const struct {
    std::string input, twin, output;
    std::vector<std::string> options;
    const char* tag; // what tells the channels
    const char* channels;
    const char* profile; // its colour space; "" none
    std::string warning;
  } cases[] = {
      {grayJpg, twinJpg, "out.jpg", {}, "File:ColorComponents", "1", "GRAY", ""},
      {grayJpg, twinJpg, "out.png", {}, "PNG:ColorType", "0", "GRAY", ""},
      {grayJpg,
       twinJpg,
       "out.ppm",
       {},
       "File:ColorComponents",
       "3",
       "",
       "kelto: warning: '" + grayJpg +
           "': PPM files cannot hold the ICC profile, so they are not written (write PNG, JPEG, "
           "TIFF, WebP, HEIF or AVIF to keep them, or give --strip).\n"},
      {grayPng, twinPng, "out.png", {}, "PNG:ColorType", "0", "GRAY", ""},
      {grayPng, twinPng, "out.jpg", {}, "File:ColorComponents", "1", "GRAY", ""},
      {alphaPng, twinAlpha, "out.png", {}, "PNG:ColorType", "4", "GRAY", ""},
      {alphaPng, twinAlpha, "out.png", {"--opaque"}, "PNG:ColorType", "0", "GRAY", ""},
      {alphaPng,
       twinAlpha,
       "out.jpg",
       {},
       "File:ColorComponents",
       "1",
       "GRAY",
       "kelto: warning: '" + alphaPng + transparency},
      {path("gray.pgm"), path("twin.ppm"), "out.png", {}, "PNG:ColorType", "0", "", ""},
      {grayPng, twinPng, "out.png", {"--strip"}, "PNG:ColorType", "0", "", ""},
      // An RGB profile on a gray file: written RGB, which keeps the profile.
      {rgbIcc, twinJpg, "out.jpg", {}, "File:ColorComponents", "3", "RGB", ""},
      // Read whole for a comparison picture, which is gray as well.
      {grayJpg,
       twinJpg,
       "out.png",
       {"--compare", path("cmp.png")},
       "PNG:ColorType",
       "0",
       "GRAY",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " to " + c.output + " " + testing::PrintToString(c.options));
    std::vector<std::string> args = {"apply", c.input, path(c.output)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ToolRun run = runTool(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, c.warning);
    std::vector<std::string> files = {path(c.output)};
    if (!c.options.empty() && c.options[0] == "--compare") {
      files.push_back(path("cmp.png"));
    }
    for (const std::string& file : files) {
      const Tags tags = readTags(file);
      if (fs::path(file).extension() != ".ppm") {
        EXPECT_EQ(valuesOf(tags, c.tag), std::vector<std::string>{c.channels}) << file;
        EXPECT_EQ(valuesOf(tags, "ICC-header:ColorSpaceData"),
                  *c.profile != '\0' ? std::vector<std::string>{c.profile}
                                     : std::vector<std::string>{})
            << file;
      }
    }
    const std::string written = slurp(path(c.output));
    args[1] = c.twin;
    args[2] = path("twin-out" + fs::path(c.output).extension().string());
    ASSERT_EQ(runTool(args).status, 0);
    EXPECT_EQ(readImageFile(path(c.output)).rgba, readImageFile(args[2]).rgba);
  }
}

// exiftool's check of a file's structure (its offsets and directories):
// errors, warnings and minor warnings.
std::string validation(const std::string& file) {
  const ToolRun run = runProgram({kExiftool, "-s3", "-n", "-validate", file});
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

// What exiftool takes out of a file: "-b -ThumbnailImage", "-b -EXIF".
std::string extracted(const std::string& tag, const std::string& file) {
  const ToolRun run = runProgram({kExiftool, "-b", tag, file});
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

// Four flat quadrants, red, green, blue and gray from the top left.
RgbaImage quadrants(uint32_t width, uint32_t height) {
  RgbaImage image{width, height, std::vector<uint8_t>(size_t{width} * height * 4, 255)};
  const uint8_t colours[4][3] = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {200, 200, 200}};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* colour = colours[(y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1)];
      std::copy(colour, colour + 3, &image.rgba[(size_t{y} * width + x) * 4]);
    }
  }
  return image;
}

TEST_F(ToolMetadataPhoto, TheExifThumbnailShowsTheResult) {
  // A 320 x 240 picture whose EXIF says turn it (orientation 6) and holds a
  // 160 x 120 thumbnail of something else (flat gray): written, the
  // thumbnail is made from the result, upright, in the same size class.
  RgbaImage gray{160, 120, std::vector<uint8_t>(160 * 120 * 4, 128)};
  put(path("old.jpg"), encodeImage(gray, kJpeg));
  for (const ImageFormat* in : {&kJpeg, &kPng}) {
    const std::string input = path(std::string("q") + formatExtension(*in));
    put(input, encodeImage(quadrants(320, 240), *in));
    ASSERT_EQ(runProgram({kExiftool, "-q", "-overwrite_original", "-EXIF:Orientation#=6",
                          "-EXIF:Make=KeltoCam", "-ThumbnailImage<=" + path("old.jpg"), input})
                  .status,
              0);
    for (const char* output : {"turned.jpg", "turned.png"}) {
      SCOPED_TRACE(input + " to " + output);
      const ToolRun run = runTool({"apply", input, path(output)});
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(withoutUnchangedNote(run.err), "");
      EXPECT_EQ(validation(path(output)), "0 0 0\n");
      const RgbaImage result = decodeImage(slurp(path(output)), output);
      const RgbaImage thumbnail = decodeImage(extracted("-ThumbnailImage", path(output)), "thumb");
      ASSERT_EQ(result.width, 240u);
      EXPECT_EQ(thumbnail.width, 120u);
      EXPECT_EQ(thumbnail.height, 160u);
      // Each quadrant's middle as the result shows it, within what JPEG
      // changes of a flat area.
      for (const auto& [fx, fy] : {std::pair{1, 1}, {3, 1}, {1, 3}, {3, 3}}) {
        const uint8_t* shown =
            &result
                 .rgba[(size_t{result.height * fy / 4} * result.width + result.width * fx / 4) * 4];
        const uint8_t* small =
            &thumbnail.rgba[(size_t{thumbnail.height * fy / 4} * thumbnail.width +
                             thumbnail.width * fx / 4) *
                            4];
        for (int c = 0; c < 3; ++c) {
          EXPECT_NEAR(small[c], shown[c], 12) << "quadrant " << fx << "," << fy << " channel " << c;
        }
      }
    }
  }
}

// Whether the first `count` bytes of two EXIF blocks differ, and only
// within one field of four bytes (an offset or a length).
bool oneFieldChanged(const std::string& before, const std::string& after, size_t count) {
  std::vector<size_t> changed;
  for (size_t i = 0; i < count; ++i) {
    if (before[i] != after[i]) {
      changed.push_back(i);
    }
  }
  return !changed.empty() && changed.back() - changed.front() < 4;
}

TEST_F(ToolMetadataPhoto, ANewThumbnailMovesNoOtherExifByte) {
  // Upright, so the rows stream while the thumbnail is made; the EXIF up
  // to the old thumbnail (where maker notes point) stays byte for byte but
  // for IFD1's length of it, and the new thumbnail takes the old one's place.
  const std::string input = path("upright.jpg");
  put(input, encodeImage(quadrants(320, 240), kJpeg));
  EncodeOptions low;
  low.quality = 50;
  put(path("old.jpg"), encodeImage(quadrants(160, 120), kJpeg, low));
  ASSERT_EQ(runProgram({kExiftool, "-q", "-overwrite_original", "-EXIF:Make=KeltoCam",
                        "-ExifIFD:ExifImageWidth=320", "-ExifIFD:ExifImageHeight=240",
                        "-ThumbnailImage<=" + path("old.jpg"), input})
                .status,
            0);
  const std::string before = extracted("-EXIF", input);
  // exiftool puts the thumbnail last.
  const std::string old = extracted("-ThumbnailImage", input);
  ASSERT_GT(before.size(), old.size());
  const size_t at = before.size() - old.size();
  ASSERT_TRUE(before.substr(at) == old);
  for (const char* output : {"upright-out.jpg", "upright-out.png"}) {
    SCOPED_TRACE(output);
    const ToolRun run = runTool({"apply", input, path(output)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(withoutUnchangedNote(run.err), "");
    EXPECT_EQ(validation(path(output)), "0 0 0\n");
    const std::string after = extracted("-EXIF", path(output));
    const std::string thumbnail = extracted("-ThumbnailImage", path(output));
    ASSERT_EQ(after.size(), at + thumbnail.size());
    EXPECT_TRUE(after.substr(at) == thumbnail);
    EXPECT_TRUE(oneFieldChanged(before, after, at)) << "more than the length changed";
    EXPECT_FALSE(thumbnail == old);
    EXPECT_EQ(decodeImage(thumbnail, "thumb").width, 160u);
    // The pixels are those written without metadata.
    const std::string stripped = path("strip" + fs::path(output).extension().string());
    ASSERT_EQ(runTool({"apply", "--strip", input, stripped}).status, 0);
    EXPECT_TRUE(decodeImage(slurp(path(output)), output).rgba ==
                decodeImage(slurp(stripped), "strip").rgba);
  }
}

TEST_F(ToolMetadataPhoto, AThumbnailAJpegSegmentCannotHoldIsUnlinkedAndTold) {
  // EXIF of nearly 64 KiB whose thumbnail is a token four bytes: no
  // thumbnail made anew fits beside it in a JPEG segment, so IFD1 is
  // unlinked (told); a PNG has the room.
  put(path("token.jpg"), std::string("\xFF\xD8\xFF\xD9", 4));
  const std::string input = path("full.jpg");
  fs::copy_file(kData + "/photo.jpg", input);
  ASSERT_EQ(
      runProgram({kExiftool, "-q", "-overwrite_original",
                  "-EXIF:UserComment=" + std::string(65000, 'x'), "-ExifIFD:ExifImageWidth=64",
                  "-ExifIFD:ExifImageHeight=48", "-ThumbnailImage<=" + path("token.jpg"), input})
          .status,
      0);
  ASSERT_EQ(valuesOf(readTags(input), "IFD1:ThumbnailLength"), std::vector<std::string>{"4"});
  ToolRun run = runTool({"apply", input, path("full-out.jpg")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "kelto: warning: '" + input +
                         "': its EXIF thumbnail is not written: with one made from the result its "
                         "EXIF block would pass the 65527 bytes a JPEG segment holds.\n");
  EXPECT_EQ(validation(path("full-out.jpg")), "0 0 0\n");
  Tags tags = readTags(path("full-out.jpg"));
  EXPECT_EQ(valuesOf(tags, "IFD1:ThumbnailLength"), std::vector<std::string>{});
  EXPECT_EQ(valuesOf(tags, "ExifIFD:UserComment"),
            std::vector<std::string>{std::string(65000, 'x')});
  run = runTool({"apply", input, path("full-out.png")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(decodeImage(extracted("-ThumbnailImage", path("full-out.png")), "thumb").width, 64u);
}

TEST_F(ToolMetadataPhoto, AnExifBlockAJpegSegmentHoldsOnlyWithoutItsThumbnailKeepsTheRest) {
  // A PNG's EXIF (no segment limits it) with a long comment and a
  // thumbnail, together past a JPEG segment: into JPEG the thumbnail is left
  // out (told) and the rest written as it was; with a comment that alone
  // passes a segment, the EXIF is left out whole (told); a PNG keeps it all.
  RgbaImage busy{160, 120, std::vector<uint8_t>(160 * 120 * 4, 255)};
  for (size_t i = 0; i < busy.rgba.size(); ++i) {
    if (i % 4 != 3) {
      busy.rgba[i] = static_cast<uint8_t>(i * 7919 % 251);
    }
  }
  put(path("busy.jpg"), encodeImage(busy, kJpeg));
  for (const size_t comment : {60000, 66000}) {
    SCOPED_TRACE(comment);
    const std::string input = path("long" + std::to_string(comment) + ".png");
    fs::copy_file(kData + "/photo.png", input);
    ASSERT_EQ(
        runProgram({kExiftool, "-q", "-overwrite_original", "-EXIF:Make=KeltoCam",
                    "-EXIF:UserComment=" + std::string(comment, 'x'), "-ExifIFD:ExifImageWidth=64",
                    "-ExifIFD:ExifImageHeight=48", "-ThumbnailImage<=" + path("busy.jpg"), input})
            .status,
        0);
    const std::string before = extracted("-EXIF", input);
    const std::string old = extracted("-ThumbnailImage", input);
    const size_t at = before.size() - old.size(); // exiftool puts the thumbnail last
    ASSERT_TRUE(before.substr(at) == old);
    ASSERT_GT(before.size(), 65527u);
    ASSERT_EQ(at <= 65527, comment < 65527);
    const std::string output = path("long" + std::to_string(comment) + "-out.jpg");
    ToolRun run = runTool({"apply", input, output});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string told = "kelto: warning: '" + input + "': ";
    const std::string after = extracted("-EXIF", output);
    const Tags tags = readTags(output);
    EXPECT_EQ(validation(output), "0 0 0\n");
    EXPECT_EQ(valuesOf(tags, "IFD1:ThumbnailLength"), std::vector<std::string>{});
    if (comment < 65527) {
      EXPECT_EQ(run.err, told + "its EXIF thumbnail is not written: with it its EXIF block of " +
                             std::to_string(before.size()) +
                             " bytes would pass the 65527 bytes a JPEG segment holds; the rest "
                             "of the EXIF is written.\n");
      EXPECT_EQ(valuesOf(tags, "IFD0:Make"), std::vector<std::string>{"KeltoCam"});
      EXPECT_EQ(valuesOf(tags, "ExifIFD:UserComment"),
                std::vector<std::string>{std::string(comment, 'x')});
      // Byte for byte up to where the thumbnail was, but for IFD0's link to IFD1.
      ASSERT_EQ(after.size(), at);
      EXPECT_TRUE(oneFieldChanged(before, after, at)) << "more than the link changed";
    } else {
      EXPECT_EQ(run.err, told + "its EXIF block of " + std::to_string(before.size()) + " bytes (" +
                             std::to_string(at) +
                             " without its thumbnail) is not written: a JPEG segment holds at "
                             "most 65527.\n");
      EXPECT_EQ(after, "");
      EXPECT_EQ(valuesOf(tags, "IFD0:Make"), std::vector<std::string>{});
    }
    run = runTool({"apply", input, path("kept.png")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(valuesOf(readTags(path("kept.png")), "ExifIFD:UserComment"),
              std::vector<std::string>{std::string(comment, 'x')});
    EXPECT_EQ(decodeImage(extracted("-ThumbnailImage", path("kept.png")), "thumb").width, 64u);
  }
}

TEST_F(ToolMetadataPhoto, JpegSegmentsLeftOutAreNamed) {
  // What the encoder writes itself (JFIF, Adobe) goes without a word;
  // multi-picture data, whose offsets would not hold, and segments the tool
  // does not know are named once each.
  auto segment = [](int marker, const std::string& data) {
    const size_t length = data.size() + 2;
    return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8),
                       static_cast<char>(length & 0xFF)} +
           data;
  };
  const std::string adobe = segment(0xEE, std::string("Adobe\0\x64\0\0\0\0\x01", 12));
  const std::string mpf = segment(0xE2, std::string("MPF\0MM\0*\0\0\0\x08", 12));
  const std::string ducky = segment(0xEC, std::string("Ducky\0\x01\0\x04\0\0\0\x50", 13));
  const std::string bare = segment(0xEF, std::string("\x01\x02\x03", 3));
  const std::string jpg = slurp(kData + "/photo.jpg");
  const std::string mpfLine =
      "its multi-picture data (the APP2 \"MPF\" segment: further images, such as a large "
      "preview, found by their offsets in the file) is not written: those offsets and images "
      "would not fit the new file.";
  const struct {
    std::string segments;
    std::vector<std::string> says;
  } cases[] = {
      {adobe, {}},
      {mpf + adobe, {mpfLine}},
      {ducky + bare + ducky + mpf,
       {mpfLine, "its JPEG segments APP12 \"Ducky\" and APP15 are not written: what they hold "
                 "is not known to the tool, and may describe the picture as it was before the "
                 "effect."}},
  };
  for (const auto& c : cases) {
    put(path("s.jpg"), jpg.substr(0, 20) + c.segments + jpg.substr(20)); // after JFIF
    for (const char* output : {"s-out.jpg", "s-out.png"}) {
      SCOPED_TRACE(output + std::string(" ") + std::to_string(c.says.size()));
      ToolRun run = runTool({"apply", path("s.jpg"), path(output)});
      ASSERT_EQ(run.status, 0) << run.err;
      std::string says;
      for (const std::string& line : c.says) {
        says += "kelto: warning: '" + path("s.jpg") + "': " + line + "\n";
      }
      EXPECT_EQ(run.err, says);
      run = runTool({"apply", "--quiet", path("s.jpg"), path(output)});
      EXPECT_EQ(run.err, "");
    }
  }
}

TEST_F(ToolMetadataPhoto, ThePngTimeOfTheLastChangeIsNotWritten) {
  // The old time would be false, the time of the run would make each run's
  // bytes differ: none is written, and nothing is said.
  const std::string png = tagged("timed.png", {"-PNG:ModifyDate=2026:12:24 10:11:12"});
  ASSERT_EQ(valuesOf(readTags(png), "PNG:ModifyDate").size(), 1u);
  for (const char* output : {"first.png", "second.png"}) {
    const ToolRun run = runTool({"apply", png, path(output)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
  }
  const Tags tags = readTags(path("first.png"));
  EXPECT_EQ(valuesOf(tags, "PNG:ModifyDate"), std::vector<std::string>{});
  EXPECT_EQ(valuesOf(tags, "PNG:Title"), std::vector<std::string>{"Evening"});
  EXPECT_TRUE(slurp(path("first.png")) == slurp(path("second.png")));
}

TEST_F(ToolMetadataPhoto, StandardInputAndOutputAreLikeFiles) {
  const std::string jpg = tagged("in.jpg");
  ToolRun run = runTool({"apply", jpg, path("file.png")});
  ASSERT_EQ(run.status, 0) << run.err;
  // Read from standard input (told by its bytes), written to standard
  // output: the same bytes as from and to files.
  run = runTool({"apply", "-", "-", "--format", "png"}, {}, jpg);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.out == slurp(path("file.png"))) << "standard output differs from the file";
  run = runTool({"apply", "-", path("stdin.png")}, {}, jpg);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(slurp(path("stdin.png")) == slurp(path("file.png")));
  put(path("piped.jpg"), runTool({"apply", jpg, "-", "--format", "jpg"}).out);
  expectCarried(readTags(path("piped.jpg")), {{"File:Comment", "taken at dusk"}});
  // What goes wrong names standard input.
  put(path("cut.jpg"), slurp(jpg).substr(0, 300));
  run = runTool({"apply", "-", path("x.png")}, {}, path("cut.jpg"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("kelto: 'standard input' is truncated", 0), 0u) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(fs::exists(path("x.png")));
}

} // namespace
} // namespace kelto
