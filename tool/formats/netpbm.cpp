/*
 * Reads the Netpbm family (PAM, and PPM, PGM and PBM in binary or plain text) into 8-bit RGBA
 * rows, and writes RGBA rows as PAM or binary PPM. For PAM and the binary kinds a header parser
 * fills a NetpbmLayout and leaves the Input at the first pixel byte; readNetpbmRow then converts
 * one stored row per call, and checkNetpbmEnd runs after the last one. The Input's position is the
 * shared state, so these steps have to run in that order and the rows from top to bottom. Plain
 * text images take a separate path, one sample at a time through PlainSamples. The two ImageFormat
 * tables at the end tie detection, opening and writing together.
 */
#include "tool/formats/netpbm.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "tool/codec.hpp"
#include "tool/errors.hpp"
#include "tool/formats/format.hpp"
#include "tool/output.hpp"

namespace kelto {

// A const at namespace scope is private to its source file unless declared extern. The declaration
// also lets NetpbmWriter refer to the tables before they are defined at the end.
extern const ImageFormat kPamFormat, kPpmFormat;

namespace {

// Counted over the header as a whole, comment lines included, not line by line.
constexpr size_t kMaxHeaderBytes = 1 << 16;

// The pixel memory first taken for an image; beyond it, the image grows as
// its rows arrive (doubling, up to the declared size), so that a short file
// declaring a huge image is refused as truncated without the whole image
// being allocated first.
constexpr size_t kFirstReserve = size_t{64} << 20;

// Makes room for one more row of rowBytes, of total bytes in all.
uint8_t* growRow(std::vector<uint8_t>& rgba, size_t total, size_t rowBytes) {
  // Callers ask once per row and pass the size of the whole image as total, so the size never
  // passes it. The returned pointer holds only until the next call, since reserve may move the
  // pixels.
  const size_t at = rgba.size();
  if (at + rowBytes > rgba.capacity()) {
    // Doubling stops at the total, before it could wrap a 32-bit size_t.
    const size_t doubled = rgba.capacity() > total / 2 ? total : 2 * rgba.capacity();
    // An image of up to 64 MiB gets its full size on the first call. One of 400 MiB asks for 64,
    // 128 and 256 MiB in turn, then 400, because 256 is more than half the total. The at +
    // rowBytes term covers a single row larger than the other two amounts.
    rgba.reserve(std::min(total, std::max({at + rowBytes, doubled, kFirstReserve})));
  }
  rgba.resize(at + rowBytes);
  return rgba.data() + at;
}

// Takes an int so that the -1 for end of file can be passed too. That is not white space, so a
// loop that skips to the next space has to test for it separately. The set is fixed and does not
// depend on the locale.
bool isSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The views point into the caller's text, which has to outlive them. Runs of white space make no
// empty words, so a blank line gives an empty result.
std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> result;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) {
      ++i;
    }
    const size_t start = i;
    while (i < line.size() && !isSpace(line[i])) {
      ++i;
    }
    if (i > start) {
      result.push_back(line.substr(start, i - start));
    }
  }
  return result;
}

// A header number: 1 to 9 decimal digits.
std::optional<uint32_t> headerNumber(std::string_view text) {
  // Nine digits give at most 999999999, which fits in 32 bits, so the sum below cannot overflow.
  // Leading zeros count towards the nine.
  if (text.empty() || text.size() > 9) {
    return std::nullopt;
  }
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value;
}

// Optional fields tell a line that is absent from one that says 0, and let readHeader notice a
// repeated line.
struct Header {
  std::optional<uint32_t> width, height, depth, maxval;
  std::optional<std::string> tupleType;
};

// Reads byte by byte and stops right after the line break of ENDHDR, so the next byte of the Input
// is the first pixel byte. It checks the form of each line; whether the values are present and
// make sense is left to readPamHeader.
Header readHeader(Input& in) {
  const std::string file = quote(in.name());
  const int p = in.get();
  const int seven = in.get();
  if (p != 'P' || seven != '7') {
    throw ToolError(file + " is not a PAM image: it does not begin with P7.");
  }
  if (in.get() != '\n') {
    throw ToolError(file + " is not a PAM image: P7 is not followed by a line break.");
  }
  Header header;
  // The three bytes already read: P, 7 and the line break.
  size_t used = 3;
  for (;;) {
    std::string line;
    int c = in.get();
    while (c != '\n' && c != -1) {
      if (++used > kMaxHeaderBytes) {
        throw ToolError(file + " has a PAM header longer than " + std::to_string(kMaxHeaderBytes) +
                        " bytes; it is not a usable image.");
      }
      line += static_cast<char>(c);
      c = in.get();
    }
    ++used;
    // This also catches a file that ends directly after the word ENDHDR, since the line break is
    // part of the header.
    if (c == -1) {
      throw ToolError(file + " is truncated: its PAM header ends before ENDHDR.");
    }
    const std::vector<std::string_view> words = tokens(line);
    // Blank lines and comments are skipped, and a comment may be indented. A # later in a line is
    // no comment here, so "WIDTH 4 # x" is refused for having too many words.
    if (words.empty() || words[0].front() == '#') {
      continue;
    }
    const std::string_view key = words[0];
    if (key == "ENDHDR") {
      if (words.size() != 1) {
        throw ToolError(file + " has text after ENDHDR on its line.");
      }
      return header;
    }
    if (key == "TUPLTYPE") {
      if (header.tupleType) {
        throw ToolError(file + " has more than one TUPLTYPE line; only RGB and RGB_ALPHA images "
                               "are read.");
      }
      // The value is the rest of the line, not just the second word, so inner spaces stay and only
      // the ends are trimmed. The first match is the key itself, because only white space can
      // stand before it; 8 is its length.
      const size_t start = line.find("TUPLTYPE") + 8;
      std::string_view rest = std::string_view(line).substr(start);
      while (!rest.empty() && isSpace(rest.front())) {
        rest.remove_prefix(1);
      }
      while (!rest.empty() && isSpace(rest.back())) {
        rest.remove_suffix(1);
      }
      header.tupleType = std::string(rest);
      continue;
    }
    // The four numeric fields differ only in where the value goes, so the checks for repeats and
    // for a valid number are done once, through this pointer.
    std::optional<uint32_t>* field = nullptr;
    if (key == "WIDTH") {
      field = &header.width;
    } else if (key == "HEIGHT") {
      field = &header.height;
    } else if (key == "DEPTH") {
      field = &header.depth;
    } else if (key == "MAXVAL") {
      field = &header.maxval;
    } else {
      throw ToolError(file + " has an unknown PAM header field " + quote(key) + ".");
    }
    if (field->has_value()) {
      throw ToolError(file + " has more than one " + std::string(key) + " line in its header.");
    }
    // Exactly one value is allowed: "WIDTH 640 480" ends up as an empty optional, just like a
    // value that is no number.
    const std::optional<uint32_t> value =
        words.size() == 2 ? headerNumber(words[1]) : std::optional<uint32_t>();
    if (!value) {
      throw ToolError(file + " has an invalid " + std::string(key) + " line " + quote(line) +
                      "; it needs one whole number.");
    }
    *field = value;
  }
}

} // namespace

// Sets only the width, height and channels of the layout. The other fields stay as NetpbmLayout
// starts them, which is why a MAXVAL other than 255 has to be refused here.
NetpbmLayout readPamHeader(Input& in, uint64_t maxPixels) {
  const std::string file = quote(in.name());
  const Header header = readHeader(in);
  // Once this loop is through, all four numbers are known to be there and can be dereferenced
  // without further tests.
  for (const auto& [name, field] :
       {std::pair{"WIDTH", &header.width}, std::pair{"HEIGHT", &header.height},
        std::pair{"DEPTH", &header.depth}, std::pair{"MAXVAL", &header.maxval}}) {
    if (!field->has_value()) {
      throw ToolError(file + " has no " + name + " line in its PAM header.");
    }
  }
  if (*header.maxval != 255) {
    throw ToolError(file + " has MAXVAL " + std::to_string(*header.maxval) +
                    "; only 8-bit images with MAXVAL 255 are read.");
  }
  if (!header.tupleType) {
    throw ToolError(file + " has no TUPLTYPE line; only RGB and RGB_ALPHA images are read.");
  }
  uint32_t expectedDepth = 0;
  if (*header.tupleType == "RGB") {
    expectedDepth = 3;
  } else if (*header.tupleType == "RGB_ALPHA") {
    expectedDepth = 4;
  } else {
    throw ToolError(file + " has TUPLTYPE " + quote(*header.tupleType) +
                    "; only RGB and RGB_ALPHA images are read.");
  }
  // The row reader steps through the samples by the channel count taken from TUPLTYPE. With a
  // different DEPTH in the file, each pixel after the first would be read from the wrong place.
  if (*header.depth != expectedDepth) {
    throw ToolError(file + " has DEPTH " + std::to_string(*header.depth) +
                    ", which does not match TUPLTYPE " + *header.tupleType + " (DEPTH " +
                    std::to_string(expectedDepth) + ").");
  }
  NetpbmLayout layout;
  layout.width = *header.width;
  layout.height = *header.height;
  if (layout.width == 0 || layout.height == 0) {
    throw ToolError(file + " has no pixels (WIDTH " + std::to_string(layout.width) + ", HEIGHT " +
                    std::to_string(layout.height) + ").");
  }
  checkImageSize(in.name(), layout.width, layout.height, maxPixels);
  layout.channels = expectedDepth;
  return layout;
}

// Reads the next row from wherever the Input stands; y does not seek and serves only the error
// message. `out` needs room for width * 4 bytes. `scratch` belongs to the caller so that its
// memory is reused from row to row.
void readNetpbmRow(Input& in, const NetpbmLayout& layout, uint32_t y, uint8_t* out,
                   std::vector<uint8_t>& scratch) {
  const size_t sampleBytes = layout.maxval > 255 ? 2 : 1;
  // Bit rows are padded to whole bytes, so 10 pixels take (10 + 7) / 8 = 2 bytes. Otherwise 10
  // pixels of 16-bit RGB take 10 * 3 * 2 = 60. Widening to size_t first keeps the product from
  // being computed in 32 bits where size_t is larger.
  const size_t rowBytes = layout.bits ? (size_t{layout.width} + 7) / 8
                                      : size_t{layout.width} * layout.channels * sampleBytes;
  // Four one-byte channels are already laid out as RGBA, so the row is read straight into `out`
  // and needs no conversion.
  const bool direct = layout.channels == 4 && sampleBytes == 1;
  scratch.resize(direct ? 0 : rowBytes);
  uint8_t* target = direct ? out : scratch.data();
  const size_t got = in.read(target, rowBytes);
  // The message counts whole rows plus the partial one. For a 2 x 3 RGB image with 8 pixel bytes,
  // row 1 gets 2 of its 6 bytes, and the message says 18 needed and 1 * 6 + 2 = 8 there.
  if (got != rowBytes) {
    throw ToolError(quote(in.name()) + " is truncated: its pixels need " +
                    std::to_string(uint64_t{rowBytes} * layout.height) + " bytes but only " +
                    std::to_string(uint64_t{y} * rowBytes + got) + " are there.");
  }
  if (direct) {
    return;
  }
  if (layout.bits) {
    // The bits after the last pixel of a row are padding, whatever they hold.
    for (uint32_t x = 0; x < layout.width; ++x) {
      // The leftmost pixel is the highest bit of its byte: x = 10 is in byte 1, shifted down by 7
      // - 2 = 5. A set bit is black, hence 0 for 1 and 255 for 0.
      const uint8_t v = (target[x / 8] >> (7 - x % 8) & 1) != 0 ? 0 : 255;
      out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = v;
      out[4 * x + 3] = 255;
    }
    return;
  }
  const uint32_t maxval = layout.maxval;
  // Alpha is left out of the colour loop and is set after it.
  const uint32_t colours = std::min<uint32_t>(layout.channels, 3);
  for (uint32_t x = 0; x < layout.width; ++x) {
    const uint8_t* from = target + size_t{x} * layout.channels * sampleBytes;
    for (uint32_t c = 0; c < colours; ++c) {
      // Two-byte samples have the high byte first: the bytes 1 and 2 make 258.
      uint32_t v = sampleBytes == 2 ? (uint32_t{from[2 * c]} << 8) | from[2 * c + 1] : from[c];
      // Tested before scaling, because a larger sample would come out above 255 and be cut to a
      // wrong byte by the cast below.
      if (v > maxval) {
        throw ToolError(quote(in.name()) + " has a sample of " + std::to_string(v) +
                        " above its MAXVAL " + std::to_string(maxval) + "; the file is corrupt.");
      }
      // Nearest 8-bit value: v * 255 / maxval, rounded half up.
      if (maxval != 255) {
        // With maxval 1023, a sample of 512 gives (130560 + 511) / 1023 = 128. The largest case,
        // 65535 * 255 + 32767, still fits in 32 bits.
        v = (v * 255 + maxval / 2) / maxval;
      }
      out[4 * x + c] = static_cast<uint8_t>(v);
    }
    // A gray image stores one sample per pixel, which is repeated for green and blue.
    if (colours == 1) {
      out[4 * x + 1] = out[4 * x + 2] = out[4 * x];
    }
    out[4 * x + 3] = layout.channels == 4 ? from[3] : 255;
  }
}

// Meaningful only after the last row has been read, since unread pixels would count as extra data.
// Even a single trailing line break is refused here, unlike in the plain text formats.
void checkNetpbmEnd(Input& in, const NetpbmLayout& layout) {
  if (!in.atEnd()) {
    throw ToolError(quote(in.name()) + " has data after the image; only single-image " +
                    layout.kind() + " files are read.");
  }
}

namespace {

// Every row of an image whose header has been read, and the end checked.
RgbaImage readNetpbmRows(Input& in, const NetpbmLayout& layout) {
  RgbaImage image;
  image.width = layout.width;
  image.height = layout.height;
  // Says that the file has an alpha channel, not that some pixel is transparent.
  image.hasAlpha = layout.channels == 4;
  image.gray = layout.channels == 1;
  const size_t total = bufferBytes(layout.width, layout.height, 4);
  std::vector<uint8_t> scratch;
  for (uint32_t y = 0; y < layout.height; ++y) {
    // The buffer grows just before each row is read, so a short file throws at the row where its
    // data ends, before room is made for the later ones.
    readNetpbmRow(in, layout, y, growRow(image.rgba, total, size_t{layout.width} * 4), scratch);
  }
  checkNetpbmEnd(in, layout);
  return image;
}

} // namespace

RgbaImage readPam(Input& in, uint64_t maxPixels) {
  // The header is parsed while the arguments are evaluated, so it is finished before the first row
  // is read from the same Input.
  return readNetpbmRows(in, readPamHeader(in, maxPixels));
}

RgbaImage readPamFile(const std::string& path, uint64_t maxPixels) {
  Input in = Input::openFile(path);
  return readPam(in, maxPixels);
}

namespace {

// From byte `c` on, past white space and # comments (to the end of the
// line), as Netpbm headers and plain samples allow them: the first byte
// that is neither, or -1 at the end of the file.
int skipSpaceAndComments(Input& in, int c) {
  for (;;) {
    // The line break that ends a comment is not consumed here; the next round takes it as ordinary
    // white space. Several comments in a row are skipped the same way.
    if (c == '#') {
      while (c != '\n' && c != '\r' && c != -1) {
        c = in.get();
      }
    } else if (c != -1 && isSpace(c)) {
      c = in.get();
    } else {
      return c;
    }
  }
}

// A PPM header number, after white space and # comments, ended by white
// space or a comment (which Netpbm lets touch it: "4#c"); a comment that
// ends it is read through its line end, which then stands as the white
// space after it.
uint32_t ppmNumber(Input& in, const std::string& file, const char* what) {
  // Consumes exactly one white space byte after the number, or a comment up to its line end. That
  // matters for the last number of a binary header: the next byte is pixel data, even if its value
  // happens to be that of a space.
  int c = skipSpaceAndComments(in, in.get());
  if (c == -1) {
    throw ToolError(file + " is truncated: its PPM header ends before the " + what + ".");
  }
  uint64_t value = 0;
  int digits = 0;
  while (c >= '0' && c <= '9') {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Stops at the tenth digit, which the 64-bit value still holds; the count above 9 then makes
    // the test below refuse the number.
    if (++digits > 9) {
      break;
    }
    c = in.get();
  }
  if (c == '#') {
    while (c != '\n' && c != '\r' && c != -1) {
      c = in.get();
    }
  }
  // A file ending right after a valid number passes this test and is reported as truncated below,
  // not as having an invalid number.
  if (digits == 0 || digits > 9 || (c != -1 && !isSpace(c))) {
    throw ToolError(file + " has an invalid PPM " + what + "; it needs a whole number.");
  }
  if (c == -1) {
    throw ToolError(file + " is truncated: it ends after its PPM header.");
  }
  return static_cast<uint32_t>(value);
}

// The samples of a plain (text) Netpbm image: decimal numbers (single 0 or
// 1 digits in a PBM) separated by white space, # comments to the end of a
// line allowed between them.
class PlainSamples {
public:
  // Reads one byte ahead, so it has to be created after the header has been parsed. c_ holds the
  // byte not yet used, or -1 at the end, because a number is known to be over only once the byte
  // after it has been read. Both references have to outlive the object.
  PlainSamples(Input& in, const std::string& file) : in_(in), file_(file), c_(in.get()) {}

  // Skips white space and comments; false at the end of the file.
  bool skip() {
    c_ = skipSpaceAndComments(in_, c_);
    return c_ != -1;
  }

  // The next sample; `bit`: a single 0 or 1 digit. Returns -1 at the end.
  int64_t next(bool bit) {
    if (!skip()) {
      return -1;
    }
    if (bit) {
      // PBM digits may touch, so "0110" is four samples; just one byte is taken per call.
      if (c_ != '0' && c_ != '1') {
        fail();
      }
      const int value = c_ - '0';
      c_ = in_.get();
      return value;
    }
    int64_t value = 0;
    int digits = 0;
    while (c_ >= '0' && c_ <= '9') {
      value = value * 10 + (c_ - '0');
      // Five digits are enough for the highest MAXVAL, 65535. Values up to 99999 get through here
      // and are compared with the actual MAXVAL by the caller.
      if (++digits > 5) {
        fail();
      }
      c_ = in_.get();
    }
    // A comment may touch the number, as in "12#c". The # stays in c_ for the next skip.
    if (digits == 0 || (c_ != -1 && !isSpace(c_) && c_ != '#')) {
      fail();
    }
    return value;
  }

private:
  [[noreturn]] void fail() const {
    throw ToolError(file_ + " has a sample that is not a whole number of at most 5 digits" +
                    " (0 or 1 in a PBM); the file is corrupt.");
  }

  Input& in_;
  const std::string& file_;
  int c_;
};

} // namespace

RgbaImage readPlainNetpbm(Input& in, uint64_t maxPixels) {
  const std::string file = quote(in.name());
  const int p = in.get();
  const int kind = in.get();
  if (p != 'P' || kind < '1' || kind > '3') {
    throw ToolError(file + " is not a plain PBM, PGM or PPM image: it does not begin with P1, " +
                    "P2 or P3.");
  }
  const uint32_t width = ppmNumber(in, file, "width");
  const uint32_t height = ppmNumber(in, file, "height");
  // A P1 header has no MAXVAL, so asking for one would eat the first pixels. Its samples are 0 or
  // 1, which makes 1 the fitting limit.
  const uint32_t maxval = kind == '1' ? 1 : ppmNumber(in, file, "MAXVAL");
  // Zero has to be refused before the scaling below divides by it.
  if (maxval == 0 || maxval > 65535) {
    throw ToolError(file + " has MAXVAL " + std::to_string(maxval) +
                    "; it must be from 1 to 65535.");
  }
  // The size is checked before growRow takes memory for the pixels.
  checkImageSize(in.name(), width, height, maxPixels);
  const uint32_t channels = kind == '3' ? 3 : 1;
  const uint64_t total = uint64_t{width} * height * channels;
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.gray = channels == 1;
  PlainSamples samples(in, file);
  uint64_t read = 0;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* out = growRow(image.rgba, size_t{width} * height * 4, size_t{width} * 4);
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* pixel = out + size_t{x} * 4;
      for (uint32_t c = 0; c < channels; ++c) {
        const int64_t sample = samples.next(kind == '1');
        // Only the end of the file gives -1; a malformed sample throws inside next.
        if (sample < 0) {
          throw ToolError(file + " is truncated: its pixels need " + std::to_string(total) +
                          " samples but only " + std::to_string(read) + " are there.");
        }
        ++read;
        auto v = static_cast<uint32_t>(sample);
        if (v > maxval) {
          throw ToolError(file + " has a sample of " + std::to_string(v) + " above its MAXVAL " +
                          std::to_string(maxval) + "; the file is corrupt.");
        }
        // A PBM's 1 is black; other samples go to the nearest 8-bit value.
        v = kind == '1' ? (v == 1 ? 0 : 255) : (v * 255 + maxval / 2) / maxval;
        pixel[c] = static_cast<uint8_t>(v);
      }
      if (channels == 1) {
        pixel[1] = pixel[2] = pixel[0];
      }
      pixel[3] = 255;
    }
  }
  // Uses skip, so white space and comments after the last sample are accepted, and anything else
  // counts as extra data.
  if (samples.skip()) {
    throw ToolError(file + " has data after the image; only single-image files are read.");
  }
  return image;
}

NetpbmLayout readPpmHeader(Input& in, uint64_t maxPixels) {
  const std::string file = quote(in.name());
  const int p = in.get();
  const int kind = in.get();
  if (p != 'P' || kind < '4' || kind > '6') {
    throw ToolError(file + " is not a binary PPM, PGM or PBM image: it does not begin with P6, " +
                    "P5 or P4.");
  }
  NetpbmLayout layout;
  layout.pam = false;
  layout.channels = kind == '6' ? 3 : 1;
  layout.bits = kind == '4';
  layout.width = ppmNumber(in, file, "width");
  layout.height = ppmNumber(in, file, "height");
  // A P4 header has no MAXVAL either. With 1 the samples count as one byte wide, but readNetpbmRow
  // goes by the bits flag for both row size and conversion.
  layout.maxval = layout.bits ? 1 : ppmNumber(in, file, "MAXVAL");
  // Zero would be a divisor in readNetpbmRow, and a value above 65535 could not be held by a
  // two-byte sample.
  if (layout.maxval == 0 || layout.maxval > 65535) {
    throw ToolError(file + " has " + layout.kind() + " MAXVAL " + std::to_string(layout.maxval) +
                    "; it must be from 1 to 65535.");
  }
  checkImageSize(in.name(), layout.width, layout.height, maxPixels);
  return layout;
}

RgbaImage readPpm(Input& in, uint64_t maxPixels) {
  return readNetpbmRows(in, readPpmHeader(in, maxPixels));
}

namespace {

// The single line break after 255 belongs to the header; the next byte is already the first red
// value, so nothing more may be added.
std::string ppmHeader(uint32_t width, uint32_t height) {
  return "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
}

// The red, green and blue bytes of `count` RGBA pixels.
void dropAlpha(const uint8_t* rgba, size_t count, uint8_t* rgb) {
  // Alpha is simply left out, with no blending against a background. `rgb` needs room for 3 *
  // count bytes.
  for (size_t i = 0; i < count; ++i) {
    rgb[3 * i + 0] = rgba[4 * i + 0];
    rgb[3 * i + 1] = rgba[4 * i + 1];
    rgb[3 * i + 2] = rgba[4 * i + 2];
  }
}

} // namespace

std::string encodePpm(const RgbaImage& image) {
  std::string bytes = ppmHeader(image.width, image.height);
  const size_t header = bytes.size();
  // Four bytes become three, so 8 bytes of RGBA need 6 here. The resize has to come before the
  // data pointer is taken below, as it may move the string.
  bytes.resize(header + image.rgba.size() / 4 * 3);
  dropAlpha(image.rgba.data(), image.rgba.size() / 4,
            reinterpret_cast<uint8_t*>(bytes.data()) + header);
  return bytes;
}

std::string pamHeader(uint32_t width, uint32_t height) {
  return "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
         "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
}

std::string encodePam(const RgbaImage& image) {
  std::string bytes = pamHeader(image.width, image.height);
  // The pixels are stored in memory in the same order as in the file, so they are copied
  // unchanged.
  bytes.append(reinterpret_cast<const char*>(image.rgba.data()), image.rgba.size());
  return bytes;
}

namespace {

// Sends the header to the sink on construction and the rows as they come, holding back at most one
// converted row. Rows have to be given from top to bottom, and their number is not compared with
// the height in the header.
class NetpbmWriter final : public ImageWriter {
public:
  NetpbmWriter(uint32_t width, uint32_t height, bool pam, const EncodeOptions& options,
               ByteSink sink)
      : width_(width), pam_(pam), sink_(std::move(sink)),
        dropped_(pam ? kPamFormat : kPpmFormat, options) {
    const std::string header = pam ? pamHeader(width, height) : ppmHeader(width, height);
    sink_(header.data(), header.size());
    // PAM rows go to the sink directly from the caller's memory, so only PPM needs a row buffer.
    if (!pam) {
      row_.resize(size_t{width} * 3);
    }
  }
  void write(const uint8_t* first, size_t stride, uint32_t count) override {
    for (uint32_t y = 0; y < count; ++y) {
      // The stride is the distance in bytes between row starts and may be larger than width * 4;
      // only the pixels themselves are written.
      const uint8_t* row = first + size_t{y} * stride;
      if (pam_) {
        sink_(row, size_t{width_} * 4);
      } else {
        // Has to see the RGBA row, because the converted one no longer has its alpha. PAM keeps
        // alpha and skips this.
        dropped_.look(row, stride, width_, 1);
        dropAlpha(row, width_, row_.data());
        sink_(row_.data(), row_.size());
      }
    }
  }
  // Nothing is buffered between calls and the formats have no trailer.
  void finish() override {}

private:
  uint32_t width_;
  bool pam_;
  ByteSink sink_;
  DroppedAlpha dropped_;
  std::vector<uint8_t> row_;
};

} // namespace

std::unique_ptr<ImageWriter> createNetpbmWriter(uint32_t width, uint32_t height, bool pam,
                                                const EncodeOptions& options, ByteSink sink) {
  return std::make_unique<NetpbmWriter>(width, height, pam, options, std::move(sink));
}

void writePamFile(const std::string& path, const RgbaImage& image) {
  const std::string bytes = encodePam(image);
  OutputFile file(path);
  file.write(bytes.data(), bytes.size());
  // Reached only when the write did not throw.
  file.commit();
}

namespace {

// PAM and PPM are read whole (they are the simple formats, for tests and
// pipes) and handed out row by row.
class DecodedReader final : public ImageReader {
public:
  // The details are taken from image_, since the parameter has been moved from by then.
  explicit DecodedReader(RgbaImage image) : image_(std::move(image)) {
    info_.width = info_.fullWidth = image_.width;
    info_.height = info_.fullHeight = image_.height;
    info_.hasAlpha = image_.hasAlpha;
    info_.gray = image_.gray;
  }
  void read(uint8_t* first, size_t stride, uint32_t count) override {
    const size_t rowBytes = size_t{image_.width} * 4;
    // next_ carries the position from one call to the next. The rows asked for over all calls must
    // not exceed the image height, or the copy would run past the pixels.
    for (uint32_t y = 0; y < count; ++y, ++next_) {
      std::memcpy(first + size_t{y} * stride, image_.rgba.data() + next_ * rowBytes, rowBytes);
    }
  }
  // The end of the data was already checked when the image was decoded.
  void finish() override {}

private:
  RgbaImage image_;
  size_t next_ = 0;
};

// A PAM or binary PPM, PGM or PBM read row by row as asked, from a file.
class NetpbmReader final : public ImageReader {
public:
  // The header is parsed here, so a bad one throws before a reader exists. From the move on, in_
  // is used and not the parameter.
  NetpbmReader(Input in, uint64_t maxPixels, bool pam) : in_(std::move(in)) {
    layout_ = pam ? readPamHeader(in_, maxPixels) : readPpmHeader(in_, maxPixels);
    info_.width = info_.fullWidth = layout_.width;
    info_.height = info_.fullHeight = layout_.height;
    info_.hasAlpha = layout_.channels == 4;
    info_.gray = layout_.channels == 1;
  }
  void read(uint8_t* first, size_t stride, uint32_t count) override {
    for (uint32_t y = 0; y < count; ++y, ++next_) {
      readNetpbmRow(in_, layout_, next_, first + size_t{y} * stride, scratch_);
    }
  }
  // To be called after the last row, when the Input stands at the end of the pixels.
  void finish() override { checkNetpbmEnd(in_, layout_); }
  uint32_t checksum() const override { return in_.checksum(); }

private:
  Input in_;
  NetpbmLayout layout_;
  std::vector<uint8_t> scratch_;
  uint32_t next_ = 0;
};

// substr stops at the end of the text, so input shorter than the prefix compares as different.
bool startsWith(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

bool isPlainNetpbm(std::string_view bytes) {
  return startsWith(bytes, "P1") || startsWith(bytes, "P2") || startsWith(bytes, "P3");
}

bool isPam(std::string_view first) { return startsWith(first, "P7"); }

bool isPpm(std::string_view first) {
  return startsWith(first, "P6") || startsWith(first, "P5") || startsWith(first, "P4") ||
         isPlainNetpbm(first);
}

std::unique_ptr<ImageReader> openPam(std::string_view bytes, const std::string& name,
                                     uint64_t maxPixels, uint32_t /*reduce*/) {
  // The whole image is decoded before this returns and the reader owns its pixels, so the local
  // Input is not needed afterwards.
  Input in(bytes, name);
  return std::make_unique<DecodedReader>(readPam(in, maxPixels));
}

std::unique_ptr<ImageReader> openPpm(std::string_view bytes, const std::string& name,
                                     uint64_t maxPixels, uint32_t /*reduce*/) {
  Input in(bytes, name);
  return std::make_unique<DecodedReader>(isPlainNetpbm(bytes) ? readPlainNetpbm(in, maxPixels)
                                                              : readPpm(in, maxPixels));
}

std::unique_ptr<ImageReader> openPamFile(Input in, uint64_t maxPixels) {
  return std::make_unique<NetpbmReader>(std::move(in), maxPixels, true);
}

// The plain (text) files are read whole.
std::unique_ptr<ImageReader> openPpmFile(Input in, uint64_t maxPixels) {
  uint8_t magic[2] = {};
  // Looks at the first two bytes and goes back, because the header reader expects to start at the
  // P.
  const size_t got = in.read(magic, sizeof magic);
  in.rewind();
  // The view covers just the bytes actually read, so a file of fewer than two matches nothing.
  // Plain text gets no reader here, as its samples have no fixed size that readNetpbmRow could
  // read by rows.
  if (isPlainNetpbm(std::string_view(reinterpret_cast<const char*>(magic), got))) {
    return nullptr;
  }
  return std::make_unique<NetpbmReader>(std::move(in), maxPixels, false);
}

std::unique_ptr<ImageWriter> createPamWriter(uint32_t width, uint32_t height,
                                             const EncodeOptions& options, ByteSink sink) {
  return createNetpbmWriter(width, height, true, options, std::move(sink));
}

std::unique_ptr<ImageWriter> createPpmWriter(uint32_t width, uint32_t height,
                                             const EncodeOptions& options, ByteSink sink) {
  return createNetpbmWriter(width, height, false, options, std::move(sink));
}

constexpr std::string_view kPamExtensions[] = {".pam"};
// Only .ppm is listed, although PGM and PBM are read as well; isPpm recognises those by their
// first two bytes.
constexpr std::string_view kPpmExtensions[] = {".ppm"};

} // namespace

// PAM: written RGB_ALPHA, whatever the input; read RGB or RGB_ALPHA.
const ImageFormat kPamFormat{
    .name = "PAM",
    .extensions = kPamExtensions,
    .reads = "PAM",
    .readsHelp = "PAM",
    .detect = isPam,
    .open = openPam,
    .openFile = openPamFile,
    .createWriter = createPamWriter,
    .alpha = true,
    .gray = false,
    .depth = 8,
    .reducedReads = false,
    .qualityOptions = false,
    .quality = false,
    .lossless = false,
    .holdWholeUpTo = 0,
    .carrier = nullptr,
    .writesHelp = "",
};

// PPM: written binary RGB; PGM and PBM, binary or plain, are read as PPM.
const ImageFormat kPpmFormat{
    .name = "PPM",
    .extensions = kPpmExtensions,
    .reads = "a PPM, PGM or PBM, binary or plain",
    .readsHelp = "PPM, PGM or PBM (binary or plain)",
    .detect = isPpm,
    .open = openPpm,
    .openFile = openPpmFile,
    .createWriter = createPpmWriter,
    .alpha = false,
    .gray = false,
    .depth = 8,
    .reducedReads = false,
    .qualityOptions = false,
    .quality = false,
    .lossless = false,
    .holdWholeUpTo = 0,
    .carrier = nullptr,
    .writesHelp = "",
};

KELTO_FORMAT_ROWS(netpbm, &kPamFormat, &kPpmFormat)

} // namespace kelto
