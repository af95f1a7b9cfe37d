// TIFF: every layout read to the same pixels as the same samples written as
// PNG (the lossless reference), JPEG-compressed files to libtiff's own
// decode, palette and bilevel files through libtiff's RGBA reader; the first
// page of several, told; what is refused is told with advice; what the
// writer writes reads back as it was, with its metadata.
#include <gtest/gtest.h>
#include <string>
#include <tiffio.h>
#include <vector>

#include "png_writer.hpp"
#include "tiff_writer.hpp"
#include "tool/codec.hpp"
#include "tool/errors.hpp"
#include "tool/formats/format.hpp"

namespace kelto {
namespace {

using test::TiffLayout;
using test::writeTiff;

// A pattern that reaches both ends of the range, alpha 0 and full among it.
uint32_t patterned(uint32_t x, uint32_t y, uint16_t s, uint16_t bits) {
  // With bits at 8 or 16, top is 255 or 65535. The shift needs bits below 32, the width of the
  // unsigned 1.
  const uint32_t top = (1u << bits) - 1;
  // Unsigned products wrap, which keeps the result defined and the same on each run; the remainder
  // by top + 1 puts v within 0 to top.
  const uint32_t v = (x * 2654435761u + y * 40503u + s * 977u) % (top + 1);
  // The test for top comes first, so it wins where both hold: at x = y = s = 0 the sum is 0 and
  // the sample is top. For the alpha of an RGBA pixel (s = 3), x = 2, y = 0 gives the sum 5 and
  // full alpha, and x = 4, y = 0 gives 7 and alpha 0.
  return (x + y + s) % 5 == 0 ? top : (x + 2 * y + s) % 7 == 0 ? 0 : v;
}

// The same samples as a PNG (16 bits stored big-endian).
std::string asPng(const TiffLayout& l, bool gray, bool alpha) {
  // Samples are numbered as in the TIFF, colour first and alpha last, so gray with alpha asks
  // l.sample for 0 and 1, and RGBA for 0 to 3. The layout must have been made with matching
  // samples and extra values.
  const uint16_t channels = static_cast<uint16_t>((gray ? 1 : 3) + (alpha ? 1 : 0));
  std::vector<std::vector<uint8_t>> rows(l.height);
  for (uint32_t y = 0; y < l.height; ++y) {
    for (uint32_t x = 0; x < l.width; ++x) {
      for (uint16_t s = 0; s < channels; ++s) {
        const uint32_t v = l.sample(x, y, s);
        if (l.bits == 16) {
          // The high byte goes in before the low one: 0x1234 becomes 0x12, 0x34. The cast below
          // drops the upper bits, so it serves 8-bit samples and the low half of 16-bit ones
          // alike. Depths below 8 are not packed here and would give wrong rows.
          rows[y].push_back(static_cast<uint8_t>(v >> 8));
        }
        rows[y].push_back(static_cast<uint8_t>(v));
      }
    }
  }
  const int type = gray ? (alpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY)
                        : (alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB);
  return test::writePng(test::layout(l.width, l.height, l.bits, type, std::move(rows)));
}

// Gives the message of a refused image. The name passed to the decoder is fixed, so expected
// messages can quote 'test.tif'. Just ToolError is caught: another kind of exception leaves the
// helper and fails the test.
std::string errorOf(std::string_view bytes, uint64_t maxPixels = kMaxPixels) {
  try {
    decodeImage(bytes, "test.tif", maxPixels);
  } catch (const ToolError& e) {
    return e.what();
  }
  // No expected message contains this text, so an image that is read by mistake fails the search
  // for its message and shows up in the test's output.
  return "(accepted)";
}

TEST(ToolTiff, EveryLayoutReadsAsTheSamePixelsAsPng) {
  // The rows of the table fill these fields by position, so a new field or a changed order has to
  // be followed in each row.
  struct Case {
    const char* what;
    uint16_t bits, photometric, samples, extra, compression;
    bool tiled, planar;
  };
  // The compressions used are lossless, which is what lets the pixels be compared for equality.
  // samples counts the alpha too: 3 or 1 without it, 4 or 2 with it. Tiles, separate planes and
  // 16-bit samples are mixed with them, since the reader has to undo these together.
  const Case cases[] = {
      {"rgb 8 none", 8, PHOTOMETRIC_RGB, 3, 0, COMPRESSION_NONE, false, false},
      {"rgb 16 lzw", 16, PHOTOMETRIC_RGB, 3, 0, COMPRESSION_LZW, false, false},
      {"rgba 8 deflate", 8, PHOTOMETRIC_RGB, 4, EXTRASAMPLE_UNASSALPHA, COMPRESSION_ADOBE_DEFLATE,
       false, false},
      {"rgba 16 packbits tiled", 16, PHOTOMETRIC_RGB, 4, EXTRASAMPLE_UNASSALPHA,
       COMPRESSION_PACKBITS, true, false},
      {"rgb 8 lzw tiled planar", 8, PHOTOMETRIC_RGB, 3, 0, COMPRESSION_LZW, true, true},
      {"rgba 16 deflate planar", 16, PHOTOMETRIC_RGB, 4, EXTRASAMPLE_UNASSALPHA,
       COMPRESSION_ADOBE_DEFLATE, false, true},
      {"gray 8 packbits", 8, PHOTOMETRIC_MINISBLACK, 1, 0, COMPRESSION_PACKBITS, false, false},
      {"gray 16 none tiled", 16, PHOTOMETRIC_MINISBLACK, 1, 0, COMPRESSION_NONE, true, false},
      {"gray+alpha 8 lzw", 8, PHOTOMETRIC_MINISBLACK, 2, EXTRASAMPLE_UNASSALPHA, COMPRESSION_LZW,
       false, false},
      {"gray+alpha 16 deflate", 16, PHOTOMETRIC_MINISBLACK, 2, EXTRASAMPLE_UNASSALPHA,
       COMPRESSION_ADOBE_DEFLATE, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TiffLayout l;
    // Wider and taller than a tile, so that edge tiles are cut.
    l.width = 37;
    // With the writer's 16 x 16 tiles this makes 3 tiles across (16 + 16 + 5) and 2 down (16 + 5).
    l.height = 21;
    l.bits = c.bits;
    l.photometric = c.photometric;
    l.samples = c.samples;
    l.extra = c.extra;
    l.compression = c.compression;
    l.tiled = c.tiled;
    l.planar = c.planar;
    // 21 rows at 5 to a strip make 5 strips, the last with a single row. Tiled layouts do not use
    // the value.
    l.rowsPerStrip = 5;
    // The lambda refers to c, which lives as long as the loop's turn; both writeTiff and asPng
    // call it within that turn, so the two files hold equal samples.
    l.sample = [&](uint32_t x, uint32_t y, uint16_t s) { return patterned(x, y, s, c.bits); };
    const bool gray = c.photometric == PHOTOMETRIC_MINISBLACK;
    // In this table extra 0 means that there is no extra sample; the other value used is
    // unassociated alpha, which PNG stores in the same way.
    const bool alpha = c.extra != 0;
    const std::string tiff = writeTiff(l);
    // The bytes stand in a variable declared before the reader, so they outlive it. Opening and
    // reading are separate steps here so that the format and bit depth can be checked as well as
    // the pixels.
    const std::unique_ptr<ImageReader> reader = openImage(tiff, "test.tif");
    // Addresses are compared: the reader has to point at the very format object that formatNamed
    // returns, not at an equal one.
    EXPECT_EQ(reader->info().format, &formatNamed("tif"));
    // This is the depth stored in the file, 16 for the 16-bit cases, although the pixels are
    // handed out as 8-bit RGBA.
    EXPECT_EQ(reader->info().bits, c.bits);
    const RgbaImage fromTiff = readAll(*reader);
    const RgbaImage fromPng = decodeImage(asPng(l, gray, alpha), "test.png");
    EXPECT_EQ(fromTiff.width, 37u);
    EXPECT_EQ(fromTiff.height, 21u);
    EXPECT_EQ(fromTiff.hasAlpha, alpha);
    EXPECT_EQ(fromTiff.gray, gray);
    // 37 x 21 pixels of 4 bytes, 3108 in all. For 16-bit samples the equality also asks that both
    // readers reduce to 8 bits by the same rounding.
    EXPECT_TRUE(fromTiff.rgba == fromPng.rgba);
  }
}

TEST(ToolTiff, MinIsWhiteAndAssociatedAlphaAreUndone) {
  TiffLayout white;
  white.photometric = PHOTOMETRIC_MINISWHITE;
  white.samples = 1;
  // The default size of 8 x 6 keeps the values within 8 bits: the largest is 7 * 30 + 5 = 215.
  white.sample = [](uint32_t x, uint32_t y, uint16_t) { return x * 30 + y; };
  const RgbaImage w = decodeImage(writeTiff(white), "white.tif");
  // A stored 0 is white here, so the first pixel reads as 255. Pixel 3 of the top row stores 90
  // and reads as 165; its red is at byte 4 * 3.
  EXPECT_EQ(w.rgba[0], 255);
  EXPECT_EQ(w.rgba[4 * 3], 255 - 90);

  // Premultiplied 200, 100, 0 at alpha 128 and 255; alpha 0 is black.
  TiffLayout premultiplied;
  premultiplied.width = 3;
  premultiplied.height = 1;
  premultiplied.samples = 4;
  premultiplied.extra = EXTRASAMPLE_ASSOCALPHA;
  premultiplied.sample = [](uint32_t x, uint32_t, uint16_t s) -> uint32_t {
    const uint32_t alpha[] = {128, 255, 0};
    const uint32_t straight[] = {200, 100, 0};
    // Alpha (s = 3) is stored as it is, the colours multiplied by it. At alpha 128, 200 gives
    // (25600 + 127) / 255 = 100 and 100 gives 50. Undoing this cannot restore 200: 100 * 255 / 128
    // is 199.2, hence the 199 expected below, while 50 gives 99.6 and rounds to 100.
    return s == 3 ? alpha[x] : (straight[s] * alpha[x] + 127) / 255;
  };
  const RgbaImage p = decodeImage(writeTiff(premultiplied), "premultiplied.tif");
  EXPECT_EQ(std::vector<uint8_t>(p.rgba.begin(), p.rgba.end()),
            (std::vector<uint8_t>{199, 100, 0, 128, 200, 100, 0, 255, 0, 0, 0, 0}));
}

TEST(ToolTiff, JpegCompressedReadsAsLibtiffDecodesIt) {
  // One file is stored as YCbCr and one as RGB, so decoding is checked with and without a colour
  // conversion.
  for (const int photometric : {PHOTOMETRIC_YCBCR, PHOTOMETRIC_RGB}) {
    SCOPED_TRACE(photometric);
    TiffLayout l;
    l.width = 40;
    l.height = 24;
    l.photometric = static_cast<uint16_t>(photometric);
    l.compression = COMPRESSION_JPEG;
    // JPEG strips must be a multiple of the codec's block height, which is 16 rows when the colour
    // is halved in both directions. Of the 24 rows, the second strip holds the last 8.
    l.rowsPerStrip = 16;
    l.sample = [](uint32_t x, uint32_t y, uint16_t s) { return (x * 6 + y * 3 + s * 80) % 256; };
    const std::string bytes = writeTiff(l);
    const RgbaImage ours = decodeImage(bytes, "jpeg.tif");
    // libtiff's own decode, into RGBA, top row first.
    std::vector<uint32_t> raster(size_t{l.width} * l.height);
    const std::string path = testing::TempDir() + "/kelto-jpeg.tif";
    // TIFFOpen takes a file name, so the bytes that our decoder got from memory are written out
    // for libtiff.
    test::put(path, bytes);
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    if (photometric == PHOTOMETRIC_YCBCR) {
      // Asks the JPEG codec for RGB samples in place of the stored YCbCr. A file stored as RGB has
      // nothing to convert.
      TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    // The last argument makes libtiff stop at the first error, and 1 is its value for success. A
    // half-decoded raster is therefore not taken as the reference.
    ASSERT_EQ(
        TIFFReadRGBAImageOriented(tiff, l.width, l.height, raster.data(), ORIENTATION_TOPLEFT, 1),
        1);
    TIFFClose(tiff);
    std::remove(path.c_str());
    std::vector<uint8_t> reference;
    for (const uint32_t pixel : raster) {
      // libtiff packs a pixel into one 32-bit number, which its macros take apart whatever the
      // byte order of the machine. These images have no alpha, so the fourth byte is set to 255.
      reference.insert(reference.end(), {static_cast<uint8_t>(TIFFGetR(pixel)),
                                         static_cast<uint8_t>(TIFFGetG(pixel)),
                                         static_cast<uint8_t>(TIFFGetB(pixel)), 255});
    }
    EXPECT_TRUE(ours.rgba == reference);
  }
}

TEST(ToolTiff, PaletteAndBilevelThroughLibtiffsRgbaReader) {
  TiffLayout palette;
  palette.width = 4;
  palette.height = 2;
  palette.samples = 1;
  palette.photometric = PHOTOMETRIC_PALETTE;
  // The eight pixels use the palette entries 0 to 7 in reading order, so pixel i has entry i.
  palette.sample = [](uint32_t x, uint32_t y, uint16_t) { return x + 4 * y; };
  // 8-bit indexes call for 256 entries in each table, though the image uses the first 8.
  std::vector<uint16_t> red(256), green(256), blue(256);
  for (uint32_t i = 0; i < 256; ++i) {
    // Entries are 16-bit. Those used are multiples of 257, the factor that spreads 0 to 255 over 0
    // to 65535, so the division by 257 in the checks is exact: entry 3 gives red 90, green 252 and
    // blue 3. The remainder changes red from entry 9 on.
    red[i] = static_cast<uint16_t>(i * 257 * 30 % 65536);
    green[i] = static_cast<uint16_t>(65535 - i * 257);
    blue[i] = static_cast<uint16_t>(i * 257);
  }
  // libtiff takes the length of the tables from the bit depth. That works because writeTiff sets
  // the depth before it calls tags. The three tables are captured by reference and must live until
  // writeTiff has returned.
  palette.tags = [&](TIFF* t) {
    TIFFSetField(t, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
  };
  const RgbaImage p = decodeImage(writeTiff(palette), "palette.tif");
  // 4 x 2 pixels of 4 bytes; the test stops here on another size, since the loop below indexes the
  // bytes directly.
  ASSERT_EQ(p.rgba.size(), 32u);
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(p.rgba[4 * i], red[i] / 257);
    EXPECT_EQ(p.rgba[4 * i + 1], green[i] / 257);
    EXPECT_EQ(p.rgba[4 * i + 2], blue[i] / 257);
  }

  TiffLayout bilevel;
  // Ten 1-bit pixels take two bytes a row, the last 6 bits being padding, so a reader that runs
  // rows together would shift the second one.
  bilevel.width = 10;
  bilevel.height = 2;
  bilevel.bits = 1;
  bilevel.samples = 1;
  bilevel.photometric = PHOTOMETRIC_MINISBLACK;
  bilevel.sample = [](uint32_t x, uint32_t y, uint16_t) { return (x + y) % 2; };
  const RgbaImage b = decodeImage(writeTiff(bilevel), "bilevel.tif");
  for (uint32_t i = 0; i < 20; ++i) {
    // i % 10 is the column and i / 10 the row. A set bit is white, as 0 is black in this layout.
    EXPECT_EQ(b.rgba[4 * i], (i % 10 + i / 10) % 2 == 1 ? 255 : 0) << i;
  }
}

TEST(ToolTiff, TheFirstOfSeveralPagesIsReadAndTold) {
  TiffLayout l;
  l.pages = 3;
  l.sample = [](uint32_t x, uint32_t, uint16_t) { return x; };
  Metadata metadata;
  const RgbaImage image = decodeImage(writeTiff(l), "pages.tif", kMaxPixels, &metadata);
  // The further pages are 1 x 1, so a width of 8 shows that the pixels are those of the first.
  EXPECT_EQ(image.width, 8u);
  ASSERT_EQ(metadata.problems.size(), 1u);
  EXPECT_EQ(metadata.problems[0], "it holds 3 images (pages or previews); only the first is read");
}

TEST(ToolTiff, OrientationTurnsTheImageUpright) {
  TiffLayout l;
  l.width = 3;
  l.height = 2;
  l.samples = 1;
  l.photometric = PHOTOMETRIC_MINISBLACK;
  l.orientation = ORIENTATION_RIGHTTOP; // 6: turn 90 degrees clockwise
  // The tens give the stored row and the units the column: 0 1 2 above 10 11 12. Turned clockwise,
  // the left column read upwards becomes the top row, so the pixels run 10 0, 11 1, 12 2.
  l.sample = [](uint32_t x, uint32_t y, uint16_t) { return 10 * y + x; };
  const RgbaImage image = decodeImage(writeTiff(l), "turned.tif");
  ASSERT_EQ(image.width, 2u);
  ASSERT_EQ(image.height, 3u);
  std::vector<uint8_t> reds;
  // The image is gray, so the red byte of each pixel stands for its value.
  for (size_t i = 0; i < image.rgba.size(); i += 4) {
    reds.push_back(image.rgba[i]);
  }
  EXPECT_EQ(reds, (std::vector<uint8_t>{10, 0, 11, 1, 12, 2}));
}

TEST(ToolTiff, WhatIsNotReadIsRefusedWithAdvice) {
  // Builds a file from an 8 x 6 RGB layout after the given change. The samples reach 7 + 5 + 3 =
  // 15, so they also fit the 4-bit case.
  const auto with = [](auto change) {
    TiffLayout l;
    l.sample = [](uint32_t x, uint32_t y, uint16_t s) { return (x + y + s) % 200; };
    change(l);
    return writeTiff(l);
  };
  // The unchanged layout is a readable file. It is cut short in two cases below and also serves
  // for the pixel limit.
  const std::string rgb = with([](TiffLayout&) {});
  const struct {
    std::string bytes;
    const char* says;
  } cases[] = {
      {with([](TiffLayout& l) {
         l.photometric = PHOTOMETRIC_SEPARATED;
         l.samples = 4;
       }),
       "'test.tif' is a CMYK TIFF, which this tool does not read; convert it to RGB (8 or 16 "
       "bits) first."},
      {with([](TiffLayout& l) {
         l.bits = 32;
         l.sampleFormat = SAMPLEFORMAT_IEEEFP;
       }),
       "'test.tif' is a floating-point TIFF, which this tool does not read; convert it to a "
       "16-bit TIFF or PNG first."},
      {with([](TiffLayout& l) { l.sampleFormat = SAMPLEFORMAT_INT; }),
       "'test.tif' is a TIFF of signed samples"},
      {with([](TiffLayout& l) {
         l.bits = 4;
         l.samples = 2;
         l.photometric = PHOTOMETRIC_MINISBLACK;
         l.extra = EXTRASAMPLE_UNASSALPHA;
       }),
       "has a layout this tool does not read (4 bits per sample, 2 samples per pixel); convert "
       "it to an 8 or 16-bit RGB TIFF or PNG first."},
      {rgb.substr(0, rgb.size() / 2), "'test.tif' is a corrupt TIFF image ("},
      {rgb.substr(0, 12), "'test.tif' is a corrupt TIFF image ("},
      {std::string("II*\0", 4), "'test.tif' is a corrupt TIFF image ("},
  };
  // Some expected texts are just a part of the message, so they are searched for, and a mismatch
  // prints the whole message.
  for (const auto& c : cases) {
    const std::string message = errorOf(c.bytes);
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
  }
  // A size past the limit, and a few bytes that declare a huge image, are
  // refused before the pixels are allocated.
  EXPECT_NE(errorOf(rgb, 10).find("'test.tif' is too large"), std::string::npos);
  const std::string declared = test::tiffBytes([](TIFF* t) {
    // The tags promise 12000 x 12000 pixels, 432 million bytes of RGB, in a file with 3 bytes of
    // pixel data.
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 12000);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 12000);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    // The whole image is one strip, so strip 0 is the only one to be filled.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 12000);
    const uint8_t few[3] = {};
    // The raw call stores the bytes past the compressor, so the strip stays 3 bytes long.
    TIFFWriteRawStrip(t, 0, const_cast<uint8_t*>(few), 3);
  });
  EXPECT_NE(errorOf(declared).find("bytes of pixel data cannot hold a 12000 x 12000 image"),
            std::string::npos)
      << errorOf(declared);
}

TEST(ToolTiff, WrittenFilesReadBackAsTheyWere) {
  for (const bool gray : {false, true}) {
    for (const bool alpha : {false, true}) {
      SCOPED_TRACE(std::to_string(gray) + std::to_string(alpha));
      RgbaImage image;
      image.width = 300;
      image.height = 70; // several strips
      image.hasAlpha = alpha;
      image.gray = gray;
      for (uint32_t y = 0; y < image.height; ++y) {
        for (uint32_t x = 0; x < image.width; ++x) {
          // Gray repeats one value in red, green and blue; otherwise green and blue follow x and
          // y. The alpha is 0 where x + y is 0 or 256, over colours that are not black, such as
          // red 255 at the first pixel. Such colours must come back unchanged, so the writer may
          // not multiply them by the alpha or clear them.
          const auto v = static_cast<uint8_t>(patterned(x, y, 0, 8));
          image.rgba.insert(image.rgba.end(), {v, gray ? v : static_cast<uint8_t>(x),
                                               gray ? v : static_cast<uint8_t>(y),
                                               alpha ? static_cast<uint8_t>(x + y) : uint8_t{255}});
        }
      }
      EncodeOptions options;
      // The options repeat what the image says of itself. The checks on back then show that the
      // file carried both facts to the reader.
      options.withAlpha = alpha;
      options.gray = gray;
      const std::string bytes = encodeImage(image, formatNamed("tif"), options);
      const RgbaImage back = decodeImage(bytes, "back.tif");
      EXPECT_EQ(back.width, image.width);
      EXPECT_EQ(back.gray, gray);
      EXPECT_EQ(back.hasAlpha, alpha);
      EXPECT_TRUE(back.rgba == image.rgba);
      // The same bytes from the same pixels.
      EXPECT_EQ(encodeImage(image, formatNamed("tif"), options), bytes);
    }
  }
}

TEST(ToolTiff, MetadataWrittenIsReadBack) {
  // An EXIF block from a JPEG-style writer: big-endian, camera, date, GPS.
  const std::string exif = test::tiffBytes([](TIFF* t) {
    // exifFromTiffFile takes a whole TIFF file, so the camera tags are put in one with a single
    // pixel.
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 1);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_MAKE, "KeltoCam");
    TIFFSetField(t, TIFFTAG_MODEL, "Test 1");
    const uint8_t pixel = 0;
    TIFFWriteEncodedStrip(t, 0, const_cast<uint8_t*>(&pixel), 1);
  });
  Metadata metadata;
  metadata.exif = exifFromTiffFile(exif);
  // Without this, two empty blocks would compare equal further down and the test would pass with
  // no EXIF at all.
  ASSERT_FALSE(metadata.exif.empty());
  metadata.xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  // IPTC (city: Kiel) and another resource.
  const std::string records("\x1c\x02\x5a\x00\x04Kiel", 9);
  // The length is given because the bytes contain zeros, where a plain C string would end: 4 for
  // the signature, 2 for the id, 2 for the empty name, 4 for the size and 2 of data make 14.
  const std::string other("8BIM\x03\xed\0\0\0\0\0\x02xy", 14);
  metadata.photoshop = other + iptcResource(records);
  metadata.comments = {"first", "second"};
  metadata.resolution = {Resolution::PerInch, 300, 300};
  std::vector<std::string> warnings;
  // Fitting comes before encoding and adapts the metadata to the format: the two comments become
  // one, joined by a line break. What is read back is therefore compared with fitted.comments, not
  // with the two given.
  const Metadata fitted = fitMetadata(metadata, formatNamed("tif"), "in.png", warnings);
  EXPECT_EQ(fitted.comments, std::vector<std::string>{"first\nsecond"});
  RgbaImage image;
  image.width = image.height = 2;
  image.rgba.assign(16, 90);
  EncodeOptions options;
  options.withAlpha = false;
  // The options hold a pointer, so fitted has to live until encodeImage has returned.
  options.metadata = &fitted;
  Metadata back;
  decodeImage(encodeImage(image, formatNamed("tif"), options), "back.tif", kMaxPixels, &back);
  // The comparison is by the descriptive tags, not byte for byte, so the block may be laid out
  // anew on the way through the file.
  EXPECT_EQ(exifDescriptiveTags(back.exif), exifDescriptiveTags(metadata.exif));
  EXPECT_EQ(back.xmp, metadata.xmp);
  // IPTC in its tag, the rest in the Photoshop tag.
  std::string rest;
  // iptcRecords returns the IPTC records and leaves the other resources in rest, so both halves of
  // the block built above are checked for loss.
  EXPECT_EQ(iptcRecords(back.photoshop, rest), records);
  EXPECT_EQ(rest, other);
  EXPECT_EQ(back.comments, fitted.comments);
  EXPECT_EQ(back.resolution.x, 300u);
  EXPECT_EQ(back.resolution.unit, Resolution::PerInch);
}

} // namespace
} // namespace kelto
