// PAM images: round trips, the header forms read, and each fault refused
// with a sentence naming the file.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tool/errors.hpp"
#include "tool/formats/netpbm.hpp"

namespace kelto {
namespace {

// Bytes held in memory are read as if they were a PAM file named test.pam, so the tests can check
// both the decoded pixels and the exact wording of a refusal without touching the disk. Pictures
// from sample() go through encodePam and back, which ties writer and reader together. Headers
// typed by hand cover the forms the encoder does not write, and a table of broken files pairs each
// fault with words its message must hold. The last two tests use readPamFile on real paths, where
// opening or reading itself fails.
RgbaImage parse(const std::string& bytes) {
  Input in(bytes, "test.pam");
  return readPam(in);
}

// Byte i is (i * 37 + 11) mod 256, so the first pixel is 11, 48, 85, 122. As 37 is odd, any 256
// bytes in a row are all different, and a shifted, swapped or dropped byte shows in the
// comparison. The alpha bytes vary too, so a reader that forced them to 255 would fail.
RgbaImage sample(uint32_t width, uint32_t height) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  for (uint32_t i = 0; i < width * height * 4; ++i) {
    image.rgba.push_back(static_cast<uint8_t>(i * 37 + 11));
  }
  return image;
}

TEST(ToolPam, RoundTrip) {
  // 3 x 2 tells width from height if the two are swapped; 16 x 8 is 512 bytes, so each byte value
  // occurs exactly twice.
  for (const auto& [w, h] : {std::pair{1u, 1u}, std::pair{3u, 2u}, std::pair{16u, 8u}}) {
    const RgbaImage image = sample(w, h);
    const std::string bytes = encodePam(image);
    // rfind with position 0 can match only at the start, so a result of 0 means the file begins
    // with exactly this header.
    EXPECT_EQ(bytes.rfind("P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
                              "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
                          0),
              0u);
    const RgbaImage back = parse(bytes);
    EXPECT_EQ(back.width, w);
    EXPECT_EQ(back.height, h);
    EXPECT_EQ(back.rgba, image.rgba);
  }
}

TEST(ToolPam, RgbGetsOpaqueAlpha) {
  // Pixel bytes written in such a literal must not be zero, because the string is built from a C
  // string and would end there.
  const std::string bytes = "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n"
                            "\x01\x02\x03\xfd\xfe\xff";
  const RgbaImage image = parse(bytes);
  // Each three-byte pixel gains a fourth byte of 255: 01 02 03 becomes 1, 2, 3, 255. In the second
  // pixel the first 255 is its blue value 0xff and the last one the added alpha.
  EXPECT_EQ(image.rgba, (std::vector<uint8_t>{1, 2, 3, 255, 253, 254, 255, 255}));
}

TEST(ToolPam, HeaderWithCommentsBlankLinesAndAnyOrder) {
  // The commented-out WIDTH 9 must not count, or it would clash with the real WIDTH 1. The first
  // pixel byte is 0x0a, itself a line feed: the reader has to stop right after the line break of
  // ENDHDR, since skipping one more blank line would eat a pixel byte.
  const std::string bytes = "P7\n# made by hand\n\n  TUPLTYPE   RGB_ALPHA  \nMAXVAL\t255\n"
                            "#WIDTH 9\nHEIGHT 1\r\nDEPTH 4\nWIDTH 1\nENDHDR\n"
                            "\x0a\x0b\x0c\x0d";
  const RgbaImage image = parse(bytes);
  EXPECT_EQ(image.width, 1u);
  EXPECT_EQ(image.height, 1u);
  EXPECT_EQ(image.rgba, (std::vector<uint8_t>{10, 11, 12, 13}));
}

// Several cases have more than one fault, so the expected words also fix the order of the checks.
// A bad WIDTH line is told although the other fields are missing, and a wrong MAXVAL, a zero width
// or an excessive size is told although no pixels follow.
TEST(ToolPam, RefusesFaults) {
  // The five field lines of a valid 1 x 1 image, without P7 and ENDHDR, so that a case can put a
  // fault before, between or after them. Such an image needs four pixel bytes.
  const std::string rgba1 = "WIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\n";
  struct Bad {
    const char* what;
    std::string bytes;
    std::string says;
  };
  // The sizes sit just past their limits: 16777217 is one more than the longest side allowed,
  // though as a single row it has far fewer pixels than 32769 x 32768, so side and pixel count are
  // separate rules.
  const Bad cases[] = {
      {"empty", "", "is not a PAM image: it does not begin with P7."},
      {"binary PPM", "P6\n1 1\n255\nabc", "it does not begin with P7"},
      {"P7 without a line break", "P7 332\n", "P7 is not followed by a line break"},
      {"no ENDHDR", "P7\n" + rgba1, "is truncated: its PAM header ends before ENDHDR."},
      {"cut in the header", "P7\nWIDTH 1\nHEI", "is truncated"},
      {"no pixels at all", "P7\n" + rgba1 + "ENDHDR\n",
       "is truncated: its pixels need 4 bytes but only 0 are there."},
      {"pixels cut short",
       "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n0123456789",
       "is truncated: its pixels need 12 bytes but only 10 are there."},
      {"data after the image", "P7\n" + rgba1 + "ENDHDR\nabcde",
       "has data after the image; only single-image PAM files are read."},
      {"missing WIDTH", "P7\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\nabcd",
       "has no WIDTH line in its PAM header."},
      {"missing MAXVAL", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nTUPLTYPE RGB_ALPHA\nENDHDR\nabcd",
       "has no MAXVAL line"},
      {"missing TUPLTYPE", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nENDHDR\nabcd",
       "has no TUPLTYPE line; only RGB and RGB_ALPHA images are read."},
      {"WIDTH twice", "P7\nWIDTH 1\n" + rgba1 + "ENDHDR\nabcd", "has more than one WIDTH line"},
      {"TUPLTYPE twice", "P7\nTUPLTYPE RGB\n" + rgba1 + "ENDHDR\nabcd",
       "has more than one TUPLTYPE line"},
      {"WIDTH not a number", "P7\nWIDTH one\nENDHDR\n", "has an invalid WIDTH line 'WIDTH one'"},
      {"WIDTH negative", "P7\nWIDTH -1\nENDHDR\n", "has an invalid WIDTH line"},
      {"WIDTH with two values", "P7\nWIDTH 1 2\nENDHDR\n", "has an invalid WIDTH line"},
      {"WIDTH without value", "P7\nWIDTH\nENDHDR\n", "has an invalid WIDTH line"},
      {"WIDTH too long", "P7\nWIDTH 99999999999\nENDHDR\n", "has an invalid WIDTH line"},
      {"unknown field", "P7\nCOLORS 3\nENDHDR\n", "has an unknown PAM header field 'COLORS'."},
      {"text after ENDHDR", "P7\n" + rgba1 + "ENDHDR now\nabcd", "has text after ENDHDR"},
      {"MAXVAL 65535", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
       "has MAXVAL 65535; only 8-bit images with MAXVAL 255 are read."},
      {"MAXVAL 15", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 15\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
       "has MAXVAL 15"},
      {"grayscale", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\na",
       "has TUPLTYPE 'GRAYSCALE'; only RGB and RGB_ALPHA images are read."},
      {"RGB_ALPHA with DEPTH 3",
       "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\nabc",
       "has DEPTH 3, which does not match TUPLTYPE RGB_ALPHA (DEPTH 4)."},
      {"RGB with DEPTH 4", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\nabcd",
       "has DEPTH 4, which does not match TUPLTYPE RGB (DEPTH 3)."},
      {"WIDTH 0", "P7\nWIDTH 0\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
       "has no pixels (WIDTH 0, HEIGHT 1)."},
      {"absurd size",
       "P7\nWIDTH 999999999\nHEIGHT 999999999\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
       "is too large: 999999999 x 999999999 pixels has a side longer than 16777216 pixels, the "
       "most this tool handles."},
      {"just over the limit",
       "P7\nWIDTH 32769\nHEIGHT 32768\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
       "is too large: 32769 x 32768 pixels is more than the limit of " +
           std::to_string(kMaxPixels)},
      {"one row too long",
       "P7\nWIDTH 16777217\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
       "has a side longer than 16777216 pixels"},
      {"endless header line", "P7\n" + std::string(70000, 'W'), "has a PAM header longer than"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      parse(c.bytes);
      // Reached only if parse() returned. The failure is recorded without leaving the loop, so the
      // remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const ToolError& e) {
      const std::string message = e.what();
      // The name in quotes and one space must open the message; the fragment in says may then
      // stand anywhere after it.
      EXPECT_EQ(message.rfind("'test.pam' ", 0), 0u) << message;
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
      EXPECT_EQ(message.back(), '.') << message;
      // Messages quote header text, such as 'WIDTH one', and must stay on one line even so.
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
}

TEST(ToolPam, MissingFileIsNamed) {
  try {
    readPamFile("/nonexistent-folder/in.pam");
    ADD_FAILURE() << "accepted";
  } catch (const ToolError& e) {
    // The whole text is compared, including the system's reason for the failed open.
    EXPECT_STREQ(e.what(), "cannot open '/nonexistent-folder/in.pam': No such file or directory.");
  }
}

// On Linux a folder can be opened for reading and fails only when it is read, so this is another
// path than the missing file. Only the type of the error is checked.
TEST(ToolPam, FolderIsRefused) { EXPECT_THROW(readPamFile("/"), ToolError); }

} // namespace
} // namespace kelto
