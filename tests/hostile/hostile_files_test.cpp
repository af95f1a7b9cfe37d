// Hostile image and map files: a file that declares far more data than it
// holds is refused as truncated with the sizes in the message (and is not
// given the memory it declares first); rows of a map still come out top
// first for every shape.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tool/errors.hpp"
#include "tool/formats/netpbm.hpp"
#include "tool/formats/pfm.hpp"
#include "tool/input.hpp"

namespace {

template <class Read> std::string refusal(const std::string& bytes, Read read) {
  kelto::Input in(bytes, "hostile");
  try {
    read(in);
  } catch (const kelto::ToolError& error) {
    return error.what();
  }
  return "accepted";
}

TEST(HostileFiles, HugeDeclaredSizesWithLittleDataAreTruncated) {
  struct Case {
    const char* name;
    std::string bytes;
    bool pfm;
    const char* expected;
  };
  const Case cases[] = {
      // Sizes within the default limit of both targets (2^27 values).
      {"large map, one value", std::string("Pf\n8192 16384\n-1\n") + "\1\2\3\4", true,
       "'hostile' is truncated: its values need 536870912 bytes but only 4 are there."},
      {"one huge row, nothing", "Pf\n134217728 1\n-1\n", true,
       "is truncated: its values need 536870912 bytes but only 0 are there."},
      {"large image, a few bytes",
       "P7\nWIDTH 8192\nHEIGHT 16384\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\nabc", false,
       "'hostile' is truncated: its pixels need 536870912 bytes but only 3 are there."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message =
        c.pfm ? refusal(c.bytes, [](kelto::Input& in) { kelto::readPfm(in); })
              : refusal(c.bytes, [](kelto::Input& in) { kelto::readPam(in); });
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
  }
}

TEST(HostileFiles, ImagesBeyondTheAddressSpaceAreRefused) {
  // 32768 x 32768 pixels are 4 GiB of RGBA bytes: one more than a 32-bit
  // size_t counts. A 64-bit build finds the file truncated after its first
  // row; a 32-bit build refuses the size (past its default limit) before
  // reading any pixel.
  const std::string row(4 * 32768, '\x7f');
  const std::string pam =
      "P7\nWIDTH 32768\nHEIGHT 32768\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" + row;
  const std::string ppm = "P6\n32768 32768\n255\n" + row;
  const char* expected =
      sizeof(size_t) == 8
          ? "is truncated: its pixels need 4294967296 bytes but only 131072 are there."
          : "'hostile' is too large: 32768 x 32768 pixels is more than the limit of 201326592, "
            "about what a 32-bit process can hold in its 3 GiB at once;";
  EXPECT_NE(refusal(pam, [](kelto::Input& in) { kelto::readPam(in); }).find(expected),
            std::string::npos)
      << refusal(pam, [](kelto::Input& in) { kelto::readPam(in); });
  const std::string ppmExpected =
      sizeof(size_t) == 8
          ? "is truncated: its pixels need 3221225472 bytes but only 131072 are there."
          : expected;
  EXPECT_NE(refusal(ppm, [](kelto::Input& in) { kelto::readPpm(in); }).find(ppmExpected),
            std::string::npos)
      << refusal(ppm, [](kelto::Input& in) { kelto::readPpm(in); });
}

TEST(HostileFiles, MapRowsComeOutTopFirstForEveryShape) {
  const uint32_t shapes[][2] = {{1, 1}, {3, 1}, {1, 2}, {2, 3}, {3, 4}, {300000, 2}};
  for (const auto& shape : shapes) {
    const uint32_t width = shape[0];
    const uint32_t height = shape[1];
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    std::string bytes = "Pf\n" + std::to_string(width) + " " + std::to_string(height) + "\n1\n";
    // Big-endian values: file row r, column x holds r * 1000003 + x.
    for (uint32_t r = 0; r < height; ++r) {
      for (uint32_t x = 0; x < width; ++x) {
        const uint32_t v = r * 1000003u + x;
        const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
        bytes.append(b, 4);
      }
    }
    kelto::Input in(bytes, "shape");
    const kelto::FloatMap map = kelto::readPfm(in);
    ASSERT_EQ(map.bits.size(), size_t{width} * height);
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        ASSERT_EQ(map.bits[size_t{y} * width + x], (height - 1 - y) * 1000003u + x)
            << "x " << x << ", y " << y;
      }
    }
  }
}

} // namespace
