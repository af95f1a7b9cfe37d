// Image files: every PNG layout and JPEG kind read to the right RGBA bytes,
// round trips, EXIF orientation, and damaged or oversized files refused with
// one sentence naming the file, before the pixels are allocated.
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "tool/codec.hpp"
#include "tool/errors.hpp"
#include "tool/formats/format.hpp"
#include "tool/input.hpp"

#include <optional>
#include <png.h>
#include <zlib.h>

#include "jpeg_writer.hpp"
#include "png_writer.hpp"
#include "temp_folder.hpp"
#include "tests/tool/file_bytes.hpp"

namespace kelto {
namespace {

const ImageFormat& kPng = formatNamed("png");
const ImageFormat& kJpeg = formatNamed("jpg");
const ImageFormat& kPam = formatNamed("pam");
const ImageFormat& kPpm = formatNamed("ppm");

using test::layout;
using test::PngLayout;
using test::writeJpeg;
using test::writePng;

// The bytes of a literal, NULs included.
template <size_t N> std::string bin(const char (&text)[N]) { return std::string(text, N - 1); }

std::string errorOf(std::string_view bytes, uint64_t maxPixels = kMaxPixels) {
  try {
    decodeImage(bytes, "test.img", maxPixels);
  } catch (const ToolError& e) {
    return e.what();
  }
  return "(accepted)";
}

[[maybe_unused]] RgbaImage photoLike(uint32_t width, uint32_t height) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      image.rgba.push_back(static_cast<uint8_t>(x * 255 / (width - 1)));
      image.rgba.push_back(static_cast<uint8_t>(y * 255 / (height - 1)));
      image.rgba.push_back(static_cast<uint8_t>(64 + x + y));
      image.rgba.push_back(255);
    }
  }
  return image;
}

TEST(ToolCodec, FormatsByExtension) {
  EXPECT_EQ(formatForPath("a/b.PNG"), &kPng);
  EXPECT_EQ(formatForPath("b.jpg"), &kJpeg);
  EXPECT_EQ(formatForPath("b.JPEG"), &kJpeg);
  EXPECT_EQ(formatForPath("x.y/b.pam"), &kPam);
  EXPECT_EQ(formatForPath("b.ppm"), &kPpm);
  EXPECT_EQ(formatForPath("b.TIFF"), &formatNamed("tif"));
  EXPECT_EQ(formatForPath("b.webp"), &formatNamed("webp"));
  EXPECT_FALSE(formatForPath("b.gif"));
  EXPECT_FALSE(formatForPath("x.png/b"));
  EXPECT_FALSE(formatForPath(".png"));
}

// Every row of the format table is found the ways the tool looks for it:
// by each of its extensions, by its word for --format, and by the magic of
// what its own writer writes, read back with what it holds (alpha, gray).
TEST(ToolCodec, EveryFormatRowIsFoundByItsNamesAndItsBytes) {
  ASSERT_FALSE(imageFormats().empty());
  RgbaImage image = photoLike(8, 4);
  image.rgba[3] = 0; // one pixel clear
  image.hasAlpha = true;
  for (const ImageFormat* format : imageFormats()) {
    SCOPED_TRACE(std::string(format->name));
    ASSERT_NE(format->detect, nullptr);
    ASSERT_NE(format->open, nullptr);
    if (!format->writable()) {
      EXPECT_EQ(format->createWriter, nullptr);
      continue;
    }
    ASSERT_NE(format->createWriter, nullptr);
    for (const std::string_view extension : format->extensions) {
      EXPECT_EQ(formatForPath("a/b" + std::string(extension)), format);
    }
    EXPECT_EQ(&formatNamed(format->word()), format);
    const std::string bytes = encodeImage(image, *format);
    EXPECT_EQ(detectFormat(std::string_view(bytes).substr(0, 16)), format);
    const std::unique_ptr<ImageReader> reader = openImage(bytes, "back");
    EXPECT_EQ(reader->info().format, format);
    EXPECT_EQ(reader->info().hasAlpha, format->alpha);
    const RgbaImage back = readAll(*reader);
    // A lossy format keeps the clear pixel clear but for a level or two.
    if (format->alpha && format->quality) {
      EXPECT_LE(back.rgba[3], 2);
    } else {
      EXPECT_EQ(back.rgba[3], format->alpha ? 0 : 255);
    }
  }
}

TEST(ToolCodec, PpmSamplesRescaled) {
  // MAXVAL 255 as it is; 16-bit and other MAXVALs to the nearest byte.
  RgbaImage image = decodeImage("P6\n# c\n2 1\n255\n\x01\x02\x03\xfd\xfe\xff", "a.ppm");
  EXPECT_EQ(image.rgba, (std::vector<uint8_t>{1, 2, 3, 255, 253, 254, 255, 255}));
  EXPECT_FALSE(image.hasAlpha);
  image = decodeImage(bin("P6 1 1 65535\n\x80\x80\x7f\x7f\xff\xff"), "b.ppm");
  EXPECT_EQ(image.rgba, (std::vector<uint8_t>{128, 127, 255, 255}));
  image = decodeImage(bin("P6 1 1 3\n\x00\x01\x02"), "c.ppm");
  EXPECT_EQ(image.rgba, (std::vector<uint8_t>{0, 85, 170, 255}));
  EXPECT_EQ(encodePpm(image), bin("P6\n1 1\n255\n\x00\x55\xaa"));
}

TEST(ToolCodec, NetpbmCommentTouchingANumber) {
  // A comment may begin right after a header number, the width, the height
  // or MAXVAL, binary or plain; its line end is the white space after it.
  const RgbaImage expected = decodeImage(bin("P6\n2 1\n255\n\x01\x02\x03\xfd\xfe\xff"), "a.ppm");
  for (const char* header : {"P6\n2#c3\n1\n255\n", "P6\n2 1#c\n255\n", "P6\n2\n1\n255#c\n",
                             "P6 2#a\n1#b\n255#c 9\n", "P6\n2#\r1 255\n"}) {
    const RgbaImage image =
        decodeImage(std::string(header) + bin("\x01\x02\x03\xfd\xfe\xff"), "a.ppm");
    EXPECT_EQ(image.width, 2u) << header;
    EXPECT_EQ(image.rgba, expected.rgba) << header;
  }
  EXPECT_EQ(decodeImage("P3\n2#c3\n1\n255#m\n1 2 3 253 254 255\n", "b.ppm").rgba, expected.rgba);
  EXPECT_EQ(decodeImage("P2 2#w\n1 3#x\n0 3\n", "c.pgm").width, 2u);
  // A number that something other than a comment touches is still refused.
  EXPECT_THROW(decodeImage(bin("P6\n2x 1\n255\n\x01\x02\x03\xfd\xfe\xff"), "d.ppm"), ToolError);
}

TEST(ToolCodec, PlainNetpbmRead) {
  // P3 as P6 reads it, comments and any white space between the numbers;
  // P2 gray to all three channels; P1 with 1 black, digits run together.
  const RgbaImage binary =
      decodeImage(bin("P6\n3 1\n255\n\x01\x02\x03\xfd\xfe\xff\x00\x80\x10"), "a.ppm");
  RgbaImage image =
      decodeImage("P3 # plain\n3 1\n255\n1 2 3\t253\n254 255 # pixel 2\n0 128 16\n", "a.ppm");
  EXPECT_EQ(image.width, 3u);
  EXPECT_EQ(image.rgba, binary.rgba);
  EXPECT_FALSE(image.hasAlpha);
  image = decodeImage("P3\n1 1\n65535\n32896 32639 65535\n", "b.ppm");
  EXPECT_EQ(image.rgba, (std::vector<uint8_t>{128, 127, 255, 255}));
  image = decodeImage("P2\n2 2\n3\n0 1\n2 3", "c.pgm");
  EXPECT_EQ(image.rgba, (std::vector<uint8_t>{0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255,
                                              255, 255, 255, 255}));
  image = decodeImage("P1\n3 2\n010\n1 1 0\n", "d.pbm");
  EXPECT_EQ(image.height, 2u);
  EXPECT_EQ(image.rgba,
            (std::vector<uint8_t>{255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255,
                                  0,   0,   0,   255, 0, 0, 0, 255, 255, 255, 255, 255}));
}

TEST(ToolCodec, BinaryPgmAndPbmReadAsTheirPlainForms) {
  // Each binary file gives the plain one's pixels, gray in all three
  // channels; a PBM's rows are whole bytes, the bits after the last pixel
  // padding whatever they hold.
  const struct {
    std::string binary, plain;
  } cases[] = {
      {bin("P5\n# gray\n3 1\n255\n\x00\x7f\xff"), "P2\n3 1\n255\n0 127 255\n"},
      {bin("P5 2 2 3\n\x00\x01\x02\x03"), "P2\n2 2\n3\n0 1\n2 3"},
      {bin("P5\n2 1\n65535\n\x80\x80\x7f\x7f"), "P2\n2 1\n65535\n32896 32639\n"},
      {bin("P5\n2 1\n1000\n\x03\xe8\x01\xf4"), "P2\n2 1\n1000\n1000 500\n"},
      {bin("P4\n3 2\n\x5f\xc0"), "P1\n3 2\n010\n1 1 0\n"},
      {bin("P4\n10 1\n\xa5\x7f"), "P1\n10 1\n1010010101\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    const RgbaImage binary = decodeImage(c.binary, "b.pgm");
    const RgbaImage plain = decodeImage(c.plain, "p.pgm");
    EXPECT_EQ(binary.width, plain.width);
    EXPECT_EQ(binary.height, plain.height);
    EXPECT_EQ(binary.rgba, plain.rgba);
    EXPECT_TRUE(binary.gray);
    EXPECT_TRUE(plain.gray);
    EXPECT_FALSE(binary.hasAlpha);
  }
  EXPECT_FALSE(decodeImage("P3\n1 1\n255\n1 1 1\n", "c.ppm").gray);
  EXPECT_FALSE(decodeImage(bin("P6 1 1 255\n\x01\x01\x01"), "c.ppm").gray);
}

// Rows whose pixels have R = G = B, at varied levels and alphas.
RgbaImage grayPicture(uint32_t width, uint32_t height) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.hasAlpha = true;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const auto v = static_cast<uint8_t>((x * 7 + y * 13) % 256);
      image.rgba.insert(image.rgba.end(), {v, v, v, static_cast<uint8_t>(255 - x * y % 200)});
    }
  }
  return image;
}

TEST(ToolCodec, GrayFilesHoldTheRedBytes) {
  const RgbaImage gray = grayPicture(40, 24);
  RgbaImage opaque = gray;
  opaque.hasAlpha = false;
  for (size_t i = 3; i < opaque.rgba.size(); i += 4) {
    opaque.rgba[i] = 255;
  }
  // PNG gray and gray + alpha: every byte back, told gray by the reader.
  for (const bool alpha : {false, true}) {
    SCOPED_TRACE(alpha ? "gray + alpha" : "gray");
    EncodeOptions options;
    options.gray = true;
    options.withAlpha = alpha;
    const std::string png = encodeImage(gray, kPng, options);
    EXPECT_EQ(png[25], alpha ? 4 : 0); // the colour type in IHDR
    const std::unique_ptr<ImageReader> reader = openImage(png, "g.png");
    EXPECT_TRUE(reader->info().gray);
    EXPECT_EQ(reader->info().hasAlpha, alpha);
    EXPECT_EQ(readAll(*reader).rgba, alpha ? gray.rgba : opaque.rgba);
  }
  // JPEG: one component, decoded to the pixels an RGB file of the same
  // rows decodes to (its luma is the gray byte, its chroma flat).
  EncodeOptions grayJpeg;
  grayJpeg.gray = true;
  const std::string jpeg = encodeImage(opaque, kJpeg, grayJpeg);
  const std::string colour = encodeImage(opaque, kJpeg);
  EXPECT_LT(jpeg.size(), colour.size());
  const std::unique_ptr<ImageReader> reader = openImage(jpeg, "g.jpg");
  EXPECT_TRUE(reader->info().gray);
  EXPECT_FALSE(openImage(colour, "c.jpg")->info().gray);
  EXPECT_EQ(readAll(*reader).rgba, decodeImage(colour, "c.jpg").rgba);
  // A pixel that is not gray cannot be written gray: refused, not written
  // as its red byte.
  RgbaImage tinted = opaque;
  tinted.rgba[4 * 500 + 2] ^= 1;
  for (const ImageFormat* format : {&kPng, &kJpeg}) {
    EncodeOptions options;
    options.gray = true;
    options.name = "t.png";
    try {
      encodeImage(tinted, *format, options);
      ADD_FAILURE() << formatName(*format) << " written gray";
    } catch (const ToolError& e) {
      EXPECT_EQ(std::string(e.what()),
                "cannot write 't.png' as a gray image: a pixel of the result is not gray; "
                "nothing was written. This is a fault in kelto; please report it.");
    }
  }
}

TEST(ToolCodec, TransparencyAFormatCannotHoldIsToldOnce) {
  const RgbaImage gray = grayPicture(16, 8); // most pixels not opaque
  RgbaImage oneClear = gray;
  for (size_t i = 3; i < oneClear.rgba.size(); i += 4) {
    oneClear.rgba[i] = i == oneClear.rgba.size() - 1 ? 0 : 255;
  }
  RgbaImage opaque = oneClear;
  opaque.rgba.back() = 255;
  const struct {
    const ImageFormat* format;
    const RgbaImage* image;
    bool withAlpha;
    bool told;
  } cases[] = {
      {&kJpeg, &gray, true, true},     {&kPpm, &gray, true, true},
      {&kJpeg, &oneClear, true, true}, {&kPpm, &oneClear, true, true},
      {&kJpeg, &opaque, true, false},  {&kPpm, &opaque, true, false},
      {&kJpeg, &gray, false, false},   {&kPpm, &gray, false, false},
      {&kPng, &gray, true, false},     {&kPam, &gray, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(formatName(*c.format)) + (c.withAlpha ? " with alpha" : "") +
                 (c.image == &opaque ? ", opaque" : ""));
    std::vector<std::string> warnings;
    EncodeOptions options;
    options.withAlpha = c.withAlpha;
    options.warnings = &warnings;
    options.name = "in.png";
    encodeImage(*c.image, *c.format, options);
    const std::string told =
        "'in.png': its transparency is not written: " + std::string(formatName(*c.format)) +
        " has no alpha channel; write PNG, TIFF, WebP, HEIF, AVIF or PAM to keep it, or give "
        "--opaque to drop it without this warning.";
    EXPECT_EQ(warnings, c.told ? std::vector<std::string>{told} : std::vector<std::string>{});
  }
}

TEST(ToolCodec, RefusesWhatIsNoImage) {
  const struct {
    std::string bytes;
    const char* says;
  } cases[] = {
      {"", "'test.img' is empty; it is not an image."},
      {"GIF89a", "'test.img' is a GIF image, which this tool does not read; convert it to PNG or "
                 "TIFF first."},
      {"BM\x36\0\0\0", "'test.img' is a BMP image, which this tool does not read;"},
      {bin("\0\0\0\x0cjP  \r\n\x87\n\0\0"), "'test.img' is a JPEG 2000 image"},
      {"RIFF\x10\0\0\0WAVEfmt ", "'test.img' is not an image this tool reads (PNG, JPEG, TIFF, "
                                 "WebP, HEIF, AVIF, PAM, or a PPM, PGM or PBM, binary or plain)."},
      {std::string(100, '\0'), "'test.img' is not an image this tool reads"},
      {"P3\n2 1\n255\n1 2 3 4 5", "'test.img' is truncated: its pixels need 6 samples but only 5"},
      {"P3\n1 1\n7\n1 8 2\n", "has a sample of 8 above its MAXVAL 7; the file is corrupt."},
      {"P2\n1 1\n255\n12x\n", "has a sample that is not a whole number of at most 5 digits"},
      {"P2\n1 1\n65535\n123456\n", "has a sample that is not a whole number of at most 5 digits"},
      {"P1\n2 1\n0 2\n", "(0 or 1 in a PBM); the file is corrupt."},
      {"P2\n1 1\n255\n0 0\n", "has data after the image"},
      {"P2\n1 1\n0\n0\n", "has MAXVAL 0; it must be from 1 to 65535."},
      {"P3\n99999 99999\n255\n", "is too large: 99999 x 99999 pixels is more than the limit"},
      {"P6\n2 1\n255\n\x01", "'test.img' is truncated: its pixels need 6 bytes but only 1"},
      {"P6\n2 1\n0\n", "has PPM MAXVAL 0; it must be from 1 to 65535."},
      {bin("P6\n1 1\n7\n\x08\x00\x00"),
       "has a sample of 8 above its MAXVAL 7; the file is corrupt."},
      {"P6\n99999 99999\n255\n", "is too large: 99999 x 99999 pixels is more than the limit"},
      {"P5\n2 1\n255\n\x01", "'test.img' is truncated: its pixels need 2 bytes but only 1"},
      {"P5\n2 1\n0\n", "has PGM MAXVAL 0; it must be from 1 to 65535."},
      {"P5\n2 1\n65536\n", "has PGM MAXVAL 65536; it must be from 1 to 65535."},
      {bin("P5\n1 1\n7\n\x08"), "has a sample of 8 above its MAXVAL 7; the file is corrupt."},
      {bin("P5\n1 1\n300\n\x01\x2d"),
       "has a sample of 301 above its MAXVAL 300; the file is corrupt."},
      {bin("P5\n1 1\n255\n\x01\x02"),
       "has data after the image; only single-image PGM files are read."},
      {"P5\n99999 99999\n255\n", "is too large: 99999 x 99999 pixels is more than the limit"},
      // A row of 9 pixels takes 2 bytes.
      {"P4\n9 2\n\xff\xff\xff", "'test.img' is truncated: its pixels need 4 bytes but only 3"},
      {bin("P4\n8 1\n\x00\x00"), "has data after the image; only single-image PBM files are read."},
      {"P4\n0 1\n", "has no pixels (width 0, height 1)."},
      {"P4\n99999 99999\n", "is too large: 99999 x 99999 pixels is more than the limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string message = errorOf(c.bytes);
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
  }
}

// A one-pixel gray PNG whose header declares width x height (the header's
// CRC written afresh): the size is all a decoder sees before the pixels.
std::string pngDeclaring(uint32_t width, uint32_t height, bool interlaced = false) {
  std::string bytes = writePng(layout(1, 1, 8, PNG_COLOR_TYPE_GRAY, {{0}}));
  bytes[28] = interlaced ? 1 : 0;
  const auto put32 = [&](size_t at, uint32_t value) {
    const char big[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                         static_cast<char>(value >> 8), static_cast<char>(value)};
    bytes.replace(at, 4, big, 4);
  };
  put32(16, width);
  put32(20, height);
  put32(29, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + 12), 17)));
  return bytes;
}

// 16-bit sample to 8 bits, to nearest.
uint8_t nearest8(uint32_t v) { return static_cast<uint8_t>((v * 255 + 32767) / 65535); }

TEST(ToolPng, EveryLayoutToRgba) {
  struct Case {
    const char* what;
    PngLayout layout;
    std::vector<uint8_t> rgba;
    bool hasAlpha;
  };
  const std::vector<Case> cases = {
      {"gray 8",
       layout(3, 1, 8, PNG_COLOR_TYPE_GRAY, {{0, 127, 255}}),
       {0, 0, 0, 255, 127, 127, 127, 255, 255, 255, 255, 255},
       false},
      {"gray 1",
       layout(3, 1, 1, PNG_COLOR_TYPE_GRAY, {{0xA0}}),
       {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255},
       false},
      {"gray 2",
       layout(2, 1, 2, PNG_COLOR_TYPE_GRAY, {{0x60}}),
       {85, 85, 85, 255, 170, 170, 170, 255},
       false},
      {"gray 4",
       layout(2, 1, 4, PNG_COLOR_TYPE_GRAY, {{0x1F}}),
       {17, 17, 17, 255, 255, 255, 255, 255},
       false},
      {"gray 16",
       layout(2, 1, 16, PNG_COLOR_TYPE_GRAY, {{0x80, 0x80, 0x00, 0x7F}}),
       {nearest8(0x8080), nearest8(0x8080), nearest8(0x8080), 255, 0, 0, 0, 255},
       false},
      {"gray + alpha",
       layout(1, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, {{90, 7}}),
       {90, 90, 90, 7},
       true},
      {"gray + transparent value",
       layout(2, 1, 8, PNG_COLOR_TYPE_GRAY, {{5, 6}}, {}, {}, png_color_16{0, 0, 0, 0, 6}),
       {5, 5, 5, 255, 6, 6, 6, 0},
       true},
      {"RGB 8", layout(1, 1, 8, PNG_COLOR_TYPE_RGB, {{1, 2, 3}}), {1, 2, 3, 255}, false},
      {"RGB 16",
       layout(1, 1, 16, PNG_COLOR_TYPE_RGB, {{0x00, 0x80, 0xFF, 0x7F, 0x12, 0x34}}),
       {nearest8(0x0080), nearest8(0xFF7F), nearest8(0x1234), 255},
       false},
      {"RGBA 8", layout(1, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, {{1, 2, 3, 4}}), {1, 2, 3, 4}, true},
      {"RGBA 16",
       layout(1, 1, 16, PNG_COLOR_TYPE_RGB_ALPHA, {{0, 0x80, 0, 0x7F, 1, 0, 0x80, 0x80}}),
       {nearest8(0x80), nearest8(0x7F), nearest8(0x100), nearest8(0x8080)},
       true},
      {"palette",
       layout(2, 1, 8, PNG_COLOR_TYPE_PALETTE, {{1, 0}}, {{10, 20, 30}, {40, 50, 60}}),
       {40, 50, 60, 255, 10, 20, 30, 255},
       false},
      {"palette 4-bit with alpha",
       layout(2, 1, 4, PNG_COLOR_TYPE_PALETTE, {{0x10}}, {{10, 20, 30}, {40, 50, 60}}, {128}),
       {40, 50, 60, 255, 10, 20, 30, 128},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RgbaImage image = decodeImage(writePng(c.layout), "test.png");
    EXPECT_EQ(image.width, c.layout.width);
    EXPECT_EQ(image.height, c.layout.height);
    EXPECT_EQ(image.rgba, c.rgba);
    EXPECT_EQ(image.hasAlpha, c.hasAlpha);
  }
}

TEST(ToolPng, SixteenBitRoundingIsExactForEverySample) {
  PngLayout spec16 = layout(256, 256, 16, PNG_COLOR_TYPE_GRAY, {});
  for (uint32_t y = 0; y < 256; ++y) {
    std::vector<uint8_t> row;
    for (uint32_t x = 0; x < 256; ++x) {
      row.push_back(static_cast<uint8_t>(y));
      row.push_back(static_cast<uint8_t>(x));
    }
    spec16.rows.push_back(row);
  }
  const RgbaImage image = decodeImage(writePng(spec16), "all.png");
  for (uint32_t v = 0; v < 65536; ++v) {
    ASSERT_EQ(image.rgba[size_t{v} * 4], nearest8(v)) << v;
  }
}

TEST(ToolPng, InterlacedAndRoundTrip) {
  const RgbaImage image = photoLike(13, 7);
  PngLayout interlaced = layout(13, 7, 8, PNG_COLOR_TYPE_RGB_ALPHA, {});
  for (uint32_t y = 0; y < 7; ++y) {
    interlaced.rows.emplace_back(image.rgba.begin() + y * 13 * 4,
                                 image.rgba.begin() + (y + 1) * 13 * 4);
  }
  interlaced.interlaced = true;
  EXPECT_EQ(decodeImage(writePng(interlaced), "i.png").rgba, image.rgba);

  RgbaImage withAlpha = image;
  withAlpha.rgba[3] = 0;
  withAlpha.hasAlpha = true;
  const RgbaImage back = decodeImage(encodeImage(withAlpha, kPng), "back.png");
  EXPECT_EQ(back.rgba, withAlpha.rgba);
  EXPECT_TRUE(back.hasAlpha);
  EncodeOptions opaque;
  opaque.withAlpha = false;
  const RgbaImage rgb = decodeImage(encodeImage(withAlpha, kPng, opaque), "rgb.png");
  EXPECT_EQ(rgb.rgba, image.rgba);
  EXPECT_FALSE(rgb.hasAlpha);
}

TEST(ToolPng, DamagedFilesRefused) {
  const std::string good = encodeImage(photoLike(32, 32), kPng);
  std::string badCrc = good;
  badCrc[29] = static_cast<char>(badCrc[29] ^ 1); // the IHDR chunk's CRC
  std::string badData = good;
  badData[good.size() / 2] = static_cast<char>(badData[good.size() / 2] ^ 0x55);
  // A text chunk after the pixels, and a profile before them, that claim
  // about 2 GB over a few bytes: refused as the truncation they are, before
  // libpng takes the memory they claim.
  const std::string claimsText =
      good.substr(0, good.size() - 12) + bin("\x74\x45\x58\x74iTXtkey\0\0\0\0\0");
  const std::string claimsProfile =
      good.substr(0, 33) + bin("\x7f\xff\xff\xf0iCCPsRGB\0\0") + good.substr(33);
  // IHDR declaring 100000 x 100000: refused from the header alone.
  const std::string limit = "more than the limit of " + std::to_string(kMaxPixels);
  const struct {
    const char* what;
    std::string bytes;
    std::string says;
  } cases[] = {
      {"cut in the header", good.substr(0, 20),
       "'test.img' is truncated: its PNG data ends before the image is complete."},
      {"cut in the pixels", good.substr(0, good.size() / 2), "'test.img' is truncated"},
      {"no IEND", good.substr(0, good.size() - 12), "'test.img' is truncated"},
      {"a text chunk longer than the file", claimsText, "'test.img' is truncated: its PNG data"},
      {"a profile longer than the file", claimsProfile, "'test.img' is truncated: its PNG data"},
      {"bad header CRC", badCrc, "'test.img' is a corrupt PNG image ("},
      {"damaged pixels", badData, "'test.img' is a corrupt PNG image ("},
      {"too large", pngDeclaring(100000, 100000),
       "'test.img' is too large: 100000 x 100000 pixels is " + limit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string message = errorOf(c.bytes);
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    EXPECT_EQ(message.back(), '.') << message;
  }
  {
    // A large image within the limit (30000 x 30000, on a 32-bit build
    // 14000 x 14000) declared over the data of one pixel: refused as soon
    // as the data runs out, touching only the rows read so far.
    const uint32_t side = kIs32Bit ? 14000 : 30000;
    const std::string message = errorOf(pngDeclaring(side, side));
    EXPECT_EQ(message.rfind("'test.img' is ", 0), 0u) << message;
    EXPECT_EQ(message.find("too large"), std::string::npos) << message;
  }
  for (const bool interlaced : {false, true}) {
    // An image within the limit declared over one pixel's data, also
    // interlaced, which needs all of the image's memory before its first
    // row: refused from the size of its compressed data, before any of that
    // memory is taken (it was 4 GB at 32000 x 32000).
    SCOPED_TRACE(interlaced);
    const uint32_t side = kIs32Bit ? 14000 : 32000;
    const std::string refusal = errorOf(pngDeclaring(side, side, interlaced));
    EXPECT_NE(refusal.find("'test.img' is truncated or corrupt: its "), std::string::npos)
        << refusal;
    EXPECT_NE(refusal.find(" bytes of compressed pixel data cannot hold a " + std::to_string(side) +
                           " x " + std::to_string(side) + " image."),
              std::string::npos)
        << refusal;
  }
  EXPECT_NE(errorOf(good, 1023)
                .find("is too large: 32 x 32 pixels is more than the limit of "
                      "1023; if this machine has the memory for it, raise the "
                      "limit with --max-pixels."),
            std::string::npos);
}

// A file whose read fails (this process's memory, whose first page is not
// mapped) is refused with the system's reason, and the failure, caught
// inside the PNG library's read callback, is not left behind as an exception
// still being handled; the same for a write.
TEST(ToolPng, ReadAndWriteErrorsAreToldAndLeaveNoExceptionBehind) {
  std::optional<Input> in;
  try {
    in.emplace(Input::openFile("/proc/self/mem"));
  } catch (const ToolError& e) {
    GTEST_SKIP() << "no /proc/self/mem here: " << e.what();
  }
  std::string message = "(accepted)";
  try {
    openPng(std::move(*in), kMaxPixels);
  } catch (const ToolError& e) {
    message = e.what();
  }
  EXPECT_NE(message.find("cannot read"), std::string::npos) << message;
  EXPECT_EQ(std::current_exception(), nullptr);
  // So is an output that fails while the PNG library writes to it.
  message = "(written)";
  try {
    const std::unique_ptr<ImageWriter> writer =
        createPngWriter(1, 1, EncodeOptions{}, [](const void*, size_t) {
          throw ToolError("cannot write 'out.png': the disk is full.");
        });
    const uint8_t pixel[4] = {1, 2, 3, 255};
    writer->write(pixel, sizeof pixel, 1);
    writer->finish();
  } catch (const ToolError& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "cannot write 'out.png': the disk is full.");
  EXPECT_EQ(std::current_exception(), nullptr);
}

int maxDifference(const RgbaImage& a, const RgbaImage& b) {
  int most = 0;
  for (size_t i = 0; i < a.rgba.size(); ++i) {
    most = std::max(most, std::abs(int{a.rgba[i]} - int{b.rgba[i]}));
  }
  return most;
}

// An 8 x 8 baseline JPEG whose frame header declares width x height.
std::string jpegDeclaring(uint16_t width, uint16_t height) {
  std::string bytes = writeJpeg(photoLike(8, 8), false);
  // SOF0: FFC0, length, precision, then height and width.
  const size_t sof = bytes.find("\xff\xc0");
  const char size[4] = {static_cast<char>(height >> 8), static_cast<char>(height),
                        static_cast<char>(width >> 8), static_cast<char>(width)};
  bytes.replace(sof + 5, 4, size, 4);
  return bytes;
}

TEST(ToolJpeg, BaselineProgressiveAndGray) {
  const RgbaImage image = photoLike(40, 24);
  for (const bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "baseline");
    const RgbaImage back = decodeImage(writeJpeg(image, progressive), "p.jpg");
    ASSERT_EQ(back.width, 40u);
    ASSERT_EQ(back.height, 24u);
    EXPECT_FALSE(back.hasAlpha);
    EXPECT_LE(maxDifference(back, image), 12); // quality 100, chroma halved
  }
  const RgbaImage gray = decodeImage(writeJpeg(image, false, 0, true), "g.jpg");
  for (size_t i = 0; i < gray.rgba.size(); i += 4) {
    ASSERT_EQ(gray.rgba[i], gray.rgba[i + 1]);
    ASSERT_EQ(gray.rgba[i], gray.rgba[i + 2]);
    ASSERT_EQ(gray.rgba[i + 3], 255);
  }
  // The tool's own encoder, at its default quality.
  const RgbaImage ours = decodeImage(encodeImage(image, kJpeg), "o.jpg");
  EXPECT_LE(maxDifference(ours, image), 24);
}

// How each layout's files are told, at every quality libjpeg writes: the
// quality exactly, the sampling where it is one the writer writes.
TEST(ToolJpeg, QualityAndSamplingReadFromTheHeader) {
  const RgbaImage image = photoLike(24, 16);
  const struct {
    const char* name;
    bool progressive, gray;
    int lumaH, lumaV;
    std::optional<Subsampling> sampling;
  } layouts[] = {
      {"4:4:4", false, false, 1, 1, Subsampling::S444},
      {"4:2:2", false, false, 2, 1, Subsampling::S422},
      {"4:2:0", false, false, 2, 2, Subsampling::S420},
      {"progressive 4:2:2", true, false, 2, 1, Subsampling::S422},
      {"4:4:0", false, false, 1, 2, std::nullopt},
      {"gray", false, true, 1, 1, std::nullopt},
  };
  for (const auto& layout : layouts) {
    for (int quality = 1; quality <= 100; ++quality) {
      SCOPED_TRACE(std::string(layout.name) + " at quality " + std::to_string(quality));
      const std::string bytes =
          writeJpeg(image, layout.progressive, 0, layout.gray, layout.lumaH, layout.lumaV, quality);
      const std::optional<JpegCharacter> told = openImage(bytes, "q.jpg")->info().jpeg;
      ASSERT_TRUE(told);
      EXPECT_EQ(told->quality, quality);
      EXPECT_TRUE(told->exact);
      EXPECT_EQ(told->subsampling, layout.sampling);
    }
  }
  // Other formats tell nothing.
  EXPECT_FALSE(openImage(encodeImage(image, kPng), "p.png")->info().jpeg);
}

// Tables that are not the standard ones scaled: the nearest quality, from
// 50 up.
TEST(ToolJpeg, QualityOfOtherTables) {
  const auto filled = [](uint16_t value) {
    QuantTable table;
    table.fill(value);
    return table;
  };
  QuantTable nearlyOnes = filled(1);
  nearlyOnes[63] = 2;
  const QuantTable ones = filled(1), twos = filled(2), coarse = filled(200);
  const QuantTable huge = filled(32767); // a 16-bit table, not baseline
  const struct {
    const char* name;
    const QuantTable* luma;
    const QuantTable* chroma;
    int quality;
    bool exact;
  } cases[] = {
      {"all ones: quality 100", &ones, &ones, 100, true},
      {"all ones, luma only", &ones, nullptr, 100, true},
      {"one entry off", &nearlyOnes, &ones, 100, false},
      {"all twos: quality 99's are ones and twos", &twos, &twos, 99, false},
      {"coarse, kept at 50", &coarse, &coarse, kInexactQualityMin, false},
      {"16-bit, kept at 50", &huge, &huge, kInexactQualityMin, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JpegCharacter told = estimateJpegQuality(*c.luma, c.chroma);
    EXPECT_EQ(told.quality, c.quality);
    EXPECT_EQ(told.exact, c.exact);
  }
}

// The writer writes the quality and sampling asked for: a file read back
// tells the same.
TEST(ToolJpeg, WriterTakesQualityAndSampling) {
  const RgbaImage image = photoLike(24, 16);
  for (const Subsampling sampling : {Subsampling::S444, Subsampling::S422, Subsampling::S420}) {
    for (const int quality : {1, 50, 75, 92, 100}) {
      SCOPED_TRACE(std::string(subsamplingName(sampling)) + " at " + std::to_string(quality));
      EncodeOptions options;
      options.quality = quality;
      options.subsampling = sampling;
      const std::string bytes = encodeImage(image, kJpeg, options);
      const std::optional<JpegCharacter> told = openImage(bytes, "w.jpg")->info().jpeg;
      ASSERT_TRUE(told);
      EXPECT_EQ(told->quality, quality);
      EXPECT_TRUE(told->exact);
      EXPECT_EQ(told->subsampling, sampling);
    }
  }
}

TEST(ToolJpeg, ExifOrientationTurnsTheImageUpright) {
  // A 3 x 2 image with far-apart colours, so that JPEG loss cannot blur
  // which pixel went where.
  RgbaImage image;
  image.width = 24;
  image.height = 16;
  const uint8_t colours[6][3] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},
                                 {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 24; ++x) {
      const uint8_t* c = colours[(y / 8) * 3 + x / 8];
      image.rgba.insert(image.rgba.end(), {c[0], c[1], c[2], 255});
    }
  }
  // The colour block (of the stored image) seen at each corner of the
  // upright picture: top-left, top-right, bottom-left.
  const struct {
    int orientation;
    uint32_t width;
    int topLeft, topRight, bottomLeft;
  } cases[] = {
      {1, 24, 0, 2, 3}, {2, 24, 2, 0, 5}, {3, 24, 5, 3, 2}, {4, 24, 3, 5, 0},
      {5, 16, 0, 3, 2}, {6, 16, 3, 0, 5}, {7, 16, 5, 2, 3}, {8, 16, 2, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    const RgbaImage back = decodeImage(writeJpeg(image, false, c.orientation), "o.jpg");
    ASSERT_EQ(back.width, c.width);
    ASSERT_EQ(back.height, 40 - c.width);
    auto colourAt = [&](uint32_t x, uint32_t y) {
      const uint8_t* p = back.rgba.data() + (size_t{y} * back.width + x) * 4;
      for (int i = 0; i < 6; ++i) {
        if (std::abs(p[0] - colours[i][0]) < 40 && std::abs(p[1] - colours[i][1]) < 40 &&
            std::abs(p[2] - colours[i][2]) < 40) {
          return i;
        }
      }
      return -1;
    };
    EXPECT_EQ(colourAt(2, 2), c.topLeft);
    EXPECT_EQ(colourAt(back.width - 3, 2), c.topRight);
    EXPECT_EQ(colourAt(2, back.height - 3), c.bottomLeft);
  }
}

TEST(ToolJpeg, DamagedFilesRefused) {
  const std::string good = writeJpeg(photoLike(64, 64), true);
  std::string badMarker = good;
  // A stray marker in the middle of the entropy-coded data.
  badMarker[good.size() / 2] = static_cast<char>(0xFF);
  badMarker[good.size() / 2 + 1] = static_cast<char>(0xC5);
  const struct {
    const char* what;
    std::string bytes;
    std::string says;
  } cases[] = {
      {"cut in the header", good.substr(0, 40), "'test.img' is"},
      {"cut in the scans", good.substr(0, good.size() * 2 / 3),
       "'test.img' is truncated: its JPEG data ends before the image is complete."},
      {"stray marker", badMarker, "'test.img' is a corrupt JPEG image ("},
      {"too large", jpegDeclaring(60000, 60000),
       "'test.img' is too large: 60000 x 60000 pixels is more than the limit of " +
           std::to_string(kMaxPixels)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string message = errorOf(c.bytes);
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    EXPECT_EQ(message.back(), '.') << message;
  }
  // CMYK is refused with what to do about it.
  EXPECT_EQ(errorOf(writeJpeg(photoLike(8, 8), false, 0, false, 1, 1, 100, true)),
            "'test.img' is a CMYK JPEG image; only grayscale and colour (RGB) JPEG images are "
            "read. Convert it to RGB first, with an image editor or with ImageMagick's convert "
            "IN -colorspace sRGB OUT.");
  // A large image within the limit (30000 x 30000, on a 32-bit build
  // 14000 x 14000) declared over the data of 8 x 8 pixels: the scan ends at
  // the end marker long before the image does, and only the rows read so
  // far are touched.
  const uint16_t side = kIs32Bit ? 14000 : 30000;
  EXPECT_EQ(errorOf(jpegDeclaring(side, side)),
            "'test.img' is a corrupt JPEG image (Corrupt JPEG data: premature "
            "end of data segment).");
}

TEST(ToolCodec, SizesThatWrapIn32BitsAreRefused) {
  // Headers whose RGBA byte count (width x height x 4) is 2^32 or more, read
  // with the pixel limit raised far past the default: in 32 bits the count
  // would wrap to a small buffer. A 32-bit build refuses them from the
  // header; a 64-bit build counts them exactly and runs out of data. The
  // 64-bit rows take only what the 64-bit build may reserve (4 GiB, untouched).
  constexpr uint64_t kRaised = uint64_t{1} << 40;
  const struct {
    const char* what;
    std::string bytes;
    const char* bytesNeeded; // on a 32-bit build
    bool on64;
  } cases[] = {
      {"PNG 32768 x 32768 (exactly 2^32 bytes)", pngDeclaring(32768, 32768), "4294967296", true},
      {"PNG 100000 x 100000 (even the pixel count wraps)", pngDeclaring(100000, 100000),
       "40000000000", false},
      {"JPEG 32768 x 32768", jpegDeclaring(32768, 32768), "4294967296", true},
      {"JPEG 65500 x 65500, the largest JPEG", jpegDeclaring(65500, 65500), "17161000000", false},
      {"PAM 32769 x 32768",
       "P7\nWIDTH 32769\nHEIGHT 32768\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
       "4295098368", true},
      {"PPM 65536 x 16384", "P6\n65536 16384\n255\n", "4294967296", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!kIs32Bit && !c.on64) {
      continue;
    }
    const std::string message = errorOf(c.bytes, kRaised);
    if (kIs32Bit) {
      EXPECT_NE(message.find(std::string(" pixels need ") + c.bytesNeeded +
                             " bytes, more than a 32-bit process can address; use a 64-bit "
                             "build of kelto for it."),
                std::string::npos)
          << message;
    } else {
      EXPECT_EQ(message.rfind("'test.img' is ", 0), 0u) << message;
      EXPECT_EQ(message.find("too large"), std::string::npos) << message;
    }
  }
}

TEST(ToolCodec, BufferSizesAreCountedWithoutWrapping) {
  const uint64_t most = std::numeric_limits<size_t>::max();
  const std::optional<uint64_t> refused;
  const struct {
    uint64_t width, height, each;
    std::optional<uint64_t> bytes;
  } cases[] = {
      {3, 5, 7, 105},
      {0, uint64_t{1} << 31, 4, 0},
      // 2^32 bytes: one past what 32 bits count.
      {65536, 16384, 4, kIs32Bit ? refused : uint64_t{1} << 32},
      {16384, 16384, 4 * sizeof(double), kIs32Bit ? refused : uint64_t{1} << 33},
      {most, 2, 1, refused},
      {uint64_t{1} << 32, uint64_t{1} << 32, 1, refused}, // past 64 bits too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " x " +
                 std::to_string(c.each));
    if (c.bytes) {
      EXPECT_EQ(bufferBytes(c.width, c.height, c.each), *c.bytes);
    } else {
      EXPECT_THROW(bufferBytes(c.width, c.height, c.each), std::bad_alloc);
    }
  }
}

TEST(ToolCodec, TheDefaultLimitFitsTheAddressSpace) {
  // With the default limit, a 32-bit build refuses what it cannot hold at
  // once and says why; the pixels allowed fit its 3 GiB at 16 bytes each.
  const std::string message = errorOf(pngDeclaring(16384, 16384));
  if (kIs32Bit) {
    EXPECT_EQ(message, "'test.img' is too large: 16384 x 16384 pixels is more than the limit of "
                       "201326592, about what a 32-bit process can hold in its 3 GiB at once; "
                       "use a 64-bit build of kelto for it.");
  } else {
    EXPECT_EQ(message.find("too large"), std::string::npos) << message;
  }
  // A limit given below the default names the option again.
  EXPECT_NE(errorOf(pngDeclaring(1000, 1000), 999999).find("raise the limit with --max-pixels."),
            std::string::npos);
}

// A PNG, PAM or PPM file read through its rows as they are asked for gives
// the bytes, alpha and metadata of the file read whole from memory, and can
// be read again; what cannot be read that way is left to the whole read.
class ToolFileReader : public test::TempFolderTest {};

TEST_F(ToolFileReader, RowsAsTheyAreAskedForGiveTheBytesReadWhole) {
  constexpr uint32_t kWidth = 37, kHeight = 41;
  // Samples of every layout from one pattern: `channels` per pixel, `bytes`
  // per sample.
  const auto rows = [&](uint32_t channels, uint32_t bytes, uint32_t bits = 8) {
    std::vector<std::vector<uint8_t>> result(kHeight);
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t i = 0; i < (kWidth * channels * bytes * bits + 7) / 8; ++i) {
        result[y].push_back(static_cast<uint8_t>((i * 31 + y * 17) ^ (i >> 3)));
      }
    }
    return result;
  };
  std::vector<png_color> palette;
  std::vector<uint8_t> paletteAlpha;
  for (int i = 0; i < 256; ++i) {
    palette.push_back(
        {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)});
    paletteAlpha.push_back(static_cast<uint8_t>(i * 3));
  }
  PngLayout late = layout(kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, rows(3, 1));
  std::string textAfterPixels = writePng(late);
  // A tEXt chunk between the image data and IEND (its CRC over type and data).
  const std::string text = bin("tEXtComment\0late");
  std::string chunk = bin("\0\0\0\x0c") + text;
  const uLong crc =
      crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  for (int shift = 24; shift >= 0; shift -= 8) {
    chunk += static_cast<char>((crc >> shift) & 0xFF);
  }
  textAfterPixels.insert(textAfterPixels.size() - 12, chunk);

  std::string ppm16 = "P6\n37 41\n1000\n";
  for (const auto& row : rows(3, 2)) {
    for (size_t i = 0; i < row.size(); i += 2) {
      const uint32_t v = (uint32_t{row[i]} << 8 | row[i + 1]) % 1001;
      ppm16 += static_cast<char>(v >> 8);
      ppm16 += static_cast<char>(v & 0xFF);
    }
  }
  std::string pgm16 = "P5\n37 41\n65535\n";
  for (const auto& row : rows(1, 2)) {
    pgm16.append(row.begin(), row.end());
  }
  std::string pbm = "P4\n37 41\n";
  for (const auto& row : rows(1, 1, 1)) {
    pbm.append(row.begin(), row.end());
  }
  RgbaImage rgba;
  rgba.width = kWidth;
  rgba.height = kHeight;
  for (const auto& row : rows(4, 1)) {
    rgba.rgba.insert(rgba.rgba.end(), row.begin(), row.end());
  }
  rgba.hasAlpha = true;
  RgbaImage opaque = rgba;
  opaque.hasAlpha = false;
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"PNG gray 8", writePng(layout(kWidth, kHeight, 8, PNG_COLOR_TYPE_GRAY, rows(1, 1)))},
      {"PNG gray 2", writePng(layout(kWidth, kHeight, 2, PNG_COLOR_TYPE_GRAY, rows(1, 1, 2)))},
      {"PNG gray + alpha 16",
       writePng(layout(kWidth, kHeight, 16, PNG_COLOR_TYPE_GRAY_ALPHA, rows(2, 2)))},
      {"PNG RGB 16", writePng(layout(kWidth, kHeight, 16, PNG_COLOR_TYPE_RGB, rows(3, 2)))},
      {"PNG RGBA 8", writePng(layout(kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB_ALPHA, rows(4, 1)))},
      {"PNG palette with alpha", writePng(layout(kWidth, kHeight, 8, PNG_COLOR_TYPE_PALETTE,
                                                 rows(1, 1), palette, paletteAlpha))},
      {"PNG text after the pixels", textAfterPixels},
      {"PAM RGB_ALPHA", encodeImage(rgba, kPam)},
      {"PPM 8", encodeImage(opaque, kPpm)},
      {"PPM 16", ppm16},
      {"PGM 16", pgm16},
      {"PBM", pbm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = path("in");
    test::put(file, c.bytes);
    Metadata expectedMetadata;
    const RgbaImage expected = decodeImage(c.bytes, file, kMaxPixels, &expectedMetadata);
    for (int pass = 0; pass < 2; ++pass) {
      const std::unique_ptr<ImageReader> reader = openImageFile(file);
      ASSERT_NE(reader, nullptr);
      ASSERT_TRUE(reader->streams());
      EXPECT_EQ(reader->info().width, kWidth);
      EXPECT_EQ(reader->info().hasAlpha, expected.hasAlpha);
      EXPECT_EQ(reader->info().gray, expected.gray);
      // Uneven bands, into rows further apart than the pixels.
      const size_t stride = kWidth * 4 + 12;
      std::vector<uint8_t> rowsRead(stride * kHeight);
      for (uint32_t y = 0, band = 1; y < kHeight; y += band, band = band % 7 + 2) {
        reader->read(rowsRead.data() + y * stride, stride, std::min(band, kHeight - y));
      }
      reader->finish();
      for (uint32_t y = 0; y < kHeight; ++y) {
        ASSERT_EQ(std::memcmp(rowsRead.data() + y * stride, expected.rgba.data() + y * kWidth * 4,
                              kWidth * 4),
                  0)
            << "row " << y;
      }
      EXPECT_EQ(reader->metadata().comments, expectedMetadata.comments);
      EXPECT_NE(reader->checksum(), 0u);
    }
  }
  // JPEG and the plain formats are read whole; so is what is no file.
  for (const std::string& bytes :
       {writeJpeg(opaque, false), std::string("P3\n1 1\n255\n1 2 3\n")}) {
    test::put(path("whole"), bytes);
    EXPECT_EQ(openImageFile(path("whole")), nullptr);
  }
  EXPECT_EQ(openImageFile("-"), nullptr);
  EXPECT_EQ(openImageFile("/dev/null"), nullptr);
}

} // namespace
} // namespace kelto
