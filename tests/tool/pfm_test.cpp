// Grayscale PFM maps: both byte orders, the bottom-up row order, bit-exact
// values, and each fault refused with a sentence naming the file.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tool/errors.hpp"
#include "tool/formats/netpbm.hpp" // kMaxPixels
#include "tool/formats/pfm.hpp"

namespace kelto {
namespace {

// PFM bytes held in memory are read under the name test.pfm, so a test can state a file byte by
// byte and check the decoded values or the wording of a refusal. The helpers le() and be() spell
// one 32-bit value in either byte order, and the tests join such words to a typed header. Values
// are mostly compared as raw bits, and encodePfm is checked against the same bytes the reader
// takes. Only the last test goes to the disk, for a file that is not there.
FloatMap parse(const std::string& bytes) {
  Input in(bytes, "test.pfm");
  return readPfm(in);
}

// Each cast keeps the low eight bits of the shifted value: 0x3F800000 gives 00 00 80 3F. The
// braces build the string from four characters, so zero bytes are kept and the length is always 4.
std::string le(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}
// The same value with its highest byte first: 0x3F800000 gives 3F 80 00 00.
std::string be(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

TEST(ToolPfm, RowsAreStoredBottomFirst) {
  // Two rows of two: the file holds row 1 (3, 4), then row 0 (1, 2).
  const uint32_t one = 0x3F800000, two = 0x40000000, three = 0x40400000, four = 0x40800000;
  for (Endian endian : {Endian::Little, Endian::Big}) {
    SCOPED_TRACE(endian == Endian::Little ? "little-endian" : "big-endian");
    const auto word = endian == Endian::Little ? le : be;
    // The sign of the scale announces the byte order, negative for little-endian, so it has to
    // change together with word.
    const std::string bytes = std::string("Pf\n2 2\n") +
                              (endian == Endian::Little ? "-1.0\n" : "1.0\n") + word(three) +
                              word(four) + word(one) + word(two);
    const FloatMap map = parse(bytes);
    ASSERT_EQ(map.width, 2u);
    ASSERT_EQ(map.height, 2u);
    // at() takes the column first, then the row counted from the top. The four values differ, so
    // mirrored rows and swapped coordinates both fail here.
    EXPECT_EQ(map.at(0, 0), 1.0f);
    EXPECT_EQ(map.at(1, 0), 2.0f);
    EXPECT_EQ(map.at(0, 1), 3.0f);
    EXPECT_EQ(map.at(1, 1), 4.0f);
    // Writing the map again must give the same file, down to the spelling of the scale and the
    // bottom-up rows.
    EXPECT_EQ(encodePfm(map, endian), bytes);
  }
}

TEST(ToolPfm, RoundTripKeepsEveryBitPattern) {
  FloatMap map;
  map.width = 4;
  map.height = 3;
  // These are compared as integers because floats would hide errors: a NaN never equals itself,
  // and 0x80000000, which is -0, equals 0. A signalling NaN such as 0x7F800001 could also turn
  // quiet if it passed through float arithmetic.
  map.bits = {0x00000000, 0x80000000, 0x00000001, 0x807FFFFF, // zeros, subnormals
              0x7F800001, 0xFFC12345, 0x7FC00000, 0x7FBFFFFF, // NaN payloads, quiet and not
              0x7F800000, 0xFF800000, 0x437F0000, 0x3B808081};
  for (Endian endian : {Endian::Little, Endian::Big}) {
    const std::string bytes = encodePfm(map, endian);
    EXPECT_EQ(bytes.rfind(endian == Endian::Little ? "Pf\n4 3\n-1.0\n" : "Pf\n4 3\n1.0\n", 0), 0u);
    const FloatMap back = parse(bytes);
    EXPECT_EQ(back.width, 4u);
    EXPECT_EQ(back.height, 3u);
    EXPECT_EQ(back.bits, map.bits);
  }
}

TEST(ToolPfm, HeaderWhiteSpaceAndScale) {
  // Any white space between the fields, one white-space byte after the
  // scale, and only the scale's sign matters. The data here begins with a
  // space byte (0x20), which must not be taken as header white space.
  const std::string value = le(0x20202020);
  // The last scale, -1e-40, is below the smallest normal float but not zero, so it still has a
  // sign to go by.
  for (const std::string& header :
       {std::string("Pf\n1 1\n-1.0\n"), std::string("Pf 1\t1 -1 "),
        std::string("Pf\r\n 1\n\n1\n  -0.003921569\n"), std::string("Pf\n1 1\n-1e-40\n")}) {
    SCOPED_TRACE(header);
    const FloatMap map = parse(header + value);
    EXPECT_EQ(map.bits, (std::vector<uint32_t>{0x20202020}));
  }
  std::string bigEndian = "Pf\n1 1\n255\n";
  bigEndian += be(0x437F0000);
  const FloatMap big = parse(bigEndian);
  // 0x437F0000 is 255.0. Multiplying by the scale of 255 would give 65025, so this also shows that
  // the scale's size is not applied.
  EXPECT_EQ(big.at(0, 0), 255.0f);
}

TEST(ToolPfm, RefusesFaults) {
  struct Bad {
    const char* what;
    std::string bytes;
    std::string says;
  };
  // A scale must be finite and not zero: -1e39 is beyond the float range, and -0 is refused
  // despite its sign. The absurd size is 10000000000 values, which a 32-bit product would wrap to
  // 1410065408. For the values cut short, 2 x 2 x 4 bytes make 16, while two words and two bytes
  // make 10. Even a single line break after the values counts as data after the map.
  const Bad cases[] = {
      {"empty", "", "is not a grayscale PFM map: it does not begin with Pf."},
      {"colour", "PF\n1 1\n-1.0\n" + le(0) + le(0) + le(0),
       "is a colour PFM (PF); only grayscale maps (Pf) are read."},
      {"PAM", "P7\nWIDTH 1\n", "it does not begin with Pf"},
      {"no gap after Pf", "Pf1 1\n-1.0\n" + le(0), "Pf is not followed by white space"},
      {"ends after Pf", "Pf\n", "is truncated: its PFM header ends before the width."},
      {"ends after the width", "Pf\n1", "is truncated"},
      {"ends before the scale", "Pf\n1 1\n", "is truncated: its PFM header ends before the scale."},
      {"ends after the scale", "Pf\n1 1\n-1.0", "is truncated: it ends after its PFM header."},
      {"width not a number", "Pf\nx 1\n-1.0\n", "has an invalid PFM width 'x'; it needs a whole"},
      {"negative height", "Pf\n1 -1\n-1.0\n", "has an invalid PFM height '-1'"},
      {"width too long", "Pf\n12345678901 1\n-1.0\n", "has an invalid PFM width"},
      {"zero scale", "Pf\n1 1\n0.0\n" + le(0), "has an invalid PFM scale '0.0'"},
      {"negative zero scale", "Pf\n1 1\n-0\n" + le(0), "has an invalid PFM scale '-0'"},
      {"NaN scale", "Pf\n1 1\nnan\n" + le(0), "has an invalid PFM scale 'nan'"},
      {"infinite scale", "Pf\n1 1\n-1e39\n" + le(0), "has an invalid PFM scale '-1e39'"},
      {"scale not a number", "Pf\n1 1\n-1.0x\n" + le(0), "has an invalid PFM scale '-1.0x'"},
      {"zero width", "Pf\n0 1\n-1.0\n", "has no values (width 0, height 1)."},
      {"absurd size", "Pf\n100000 100000\n-1.0\n",
       "is too large: 100000 x 100000 values is more than the limit of " +
           std::to_string(kMaxPixels) + " (--max-pixels)."},
      {"no values", "Pf\n2 1\n-1.0\n",
       "is truncated: its values need 8 bytes but only 0 are there."},
      {"values cut short", "Pf\n2 2\n-1.0\n" + le(1) + le(2) + "\x01\x02",
       "is truncated: its values need 16 bytes but only 10 are there."},
      {"data after the map", "Pf\n1 1\n-1.0\n" + le(1) + "\n",
       "has data after the map; only single-map PFM files are read."},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      parse(c.bytes);
      // Runs only when the broken file was read without an error; the loop then goes on with the
      // next case.
      ADD_FAILURE() << "accepted";
    } catch (const ToolError& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("'test.pfm' ", 0), 0u) << message;
      // Most entries hold just part of the sentence, so the checks around this one cover its start
      // and its final full stop.
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
      EXPECT_EQ(message.back(), '.') << message;
    }
  }
}

TEST(ToolPfm, MissingFileIsNamed) {
  try {
    readPfmFile("/nonexistent-folder/map.pfm");
    ADD_FAILURE() << "accepted";
  } catch (const ToolError& e) {
    // Here the full sentence is fixed, with the path as it was given and the system's reason.
    EXPECT_STREQ(e.what(), "cannot open '/nonexistent-folder/map.pfm': No such file or directory.");
  }
}

} // namespace
} // namespace kelto
