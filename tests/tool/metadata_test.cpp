// A photograph's metadata apart from its pixels: EXIF orientation read and
// rewritten in both byte orders (and nothing read past a damaged block), the
// XMP orientation, JPEG segments split and joined, ImageMagick's raw
// profiles, PNG text sorted into its kinds, and what each output format is
// given or told it cannot hold.
#include <array>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

#include "tests/tool/file_bytes.hpp"
#include "tool/codec.hpp"
#include "tool/formats/format.hpp"
#include "tool/metadata.hpp"

namespace kelto {
namespace {

const ImageFormat& kPng = formatNamed("png");
const ImageFormat& kJpeg = formatNamed("jpg");
const ImageFormat& kPam = formatNamed("pam");
const ImageFormat& kPpm = formatNamed("ppm");

using test::slurp;

const std::string kData = KELTO_SOURCE_DIR "/tests/tool/data";

// A TIFF block as cameras write it: IFD0 with Make (ASCII, stored past the
// IFD), Orientation (SHORT) and the EXIF IFD pointer, and the EXIF IFD with
// the pixel width (LONG) and height (SHORT).
std::string exifBlock(bool little, uint32_t orientation, uint32_t width = 6000,
                      uint32_t height = 4000) {
  std::string bytes;
  auto u16 = [&](uint32_t v) {
    const char lo = static_cast<char>(v & 0xFF), hi = static_cast<char>(v >> 8 & 0xFF);
    bytes += little ? std::string{lo, hi} : std::string{hi, lo};
  };
  auto u32 = [&](uint32_t v) {
    if (little) {
      u16(v & 0xFFFF), u16(v >> 16);
    } else {
      u16(v >> 16), u16(v & 0xFFFF);
    }
  };
  auto entry = [&](uint32_t tag, uint32_t type, uint32_t count, uint32_t value) {
    u16(tag), u16(type), u32(count);
    if (type == 3) {
      u16(value), u16(0);
    } else {
      u32(value);
    }
  };
  bytes += little ? "II" : "MM";
  u16(42), u32(8);
  // IFD0 at 8: 3 entries, then the next-IFD offset (none), then "Camera\0" at 50.
  u16(3);
  entry(0x010F, 2, 7, 50);
  entry(0x0112, 3, 1, orientation);
  entry(0x8769, 4, 1, 58);
  u32(0);
  bytes += std::string("Camera\0", 7) + '\0';
  // EXIF IFD at 58.
  u16(2);
  entry(0xA002, 4, 1, width);
  entry(0xA003, 3, 1, height);
  u32(0);
  return bytes;
}

TEST(ToolMetadata, OrientationRewrittenInBothByteOrders) {
  for (const bool little : {true, false}) {
    for (uint32_t orientation = 1; orientation <= 8; ++orientation) {
      SCOPED_TRACE(std::string(little ? "II " : "MM ") + std::to_string(orientation));
      Metadata metadata;
      metadata.exif = exifBlock(little, orientation);
      ASSERT_EQ(exifOrientation(metadata.exif), static_cast<int>(orientation));
      markUpright(metadata, static_cast<int>(orientation));
      // Only the orientation changes, and the sides swap with the axes.
      const bool swaps = orientation >= 5;
      EXPECT_EQ(metadata.exif, exifBlock(little, 1, swaps ? 4000 : 6000, swaps ? 6000 : 4000));
      EXPECT_EQ(exifOrientation(metadata.exif), 1);
    }
  }
  // Values that are no orientation, or not a SHORT, read as 1 and are kept.
  std::string odd = exifBlock(true, 9);
  EXPECT_EQ(exifOrientation(odd), 1);
  odd = exifBlock(true, 6);
  odd[10 + 12 + 2] = 4; // Orientation's type: LONG
  EXPECT_EQ(exifOrientation(odd), 1);
}

TEST(ToolMetadata, DamagedExifIsReadNoFurtherThanItGoes) {
  // Every cut of the block, and blocks whose offsets point past the end:
  // nothing is read outside (the sanitizer runs check it), the orientation
  // is found only when its entry is whole, and nothing changes size.
  const std::string whole = exifBlock(false, 6);
  for (size_t size = 0; size <= whole.size(); ++size) {
    Metadata metadata;
    metadata.exif = whole.substr(0, size);
    const int orientation = exifOrientation(metadata.exif);
    EXPECT_EQ(orientation, size >= 10 + 2 * 12 ? 6 : 1) << size;
    markUpright(metadata, 6);
    EXPECT_EQ(metadata.exif.size(), size);
  }
  const struct {
    const char* what;
    size_t at;
    std::string bytes;
  } damage[] = {
      {"IFD0 past the end", 4, std::string("\xFF\xFF\xFF\xF0", 4)},
      {"IFD0 in the last two bytes", 4, std::string("\0\0\0\x56", 4)},
      {"65535 entries", 8, "\xFF\xFF"},
      {"EXIF IFD past the end", 10 + 24 + 8, std::string("\x7F\xFF\xFF\xFF", 4)},
      {"no TIFF header", 0, "XX"},
  };
  for (const auto& d : damage) {
    SCOPED_TRACE(d.what);
    Metadata metadata;
    metadata.exif = whole;
    metadata.exif.replace(d.at, d.bytes.size(), d.bytes);
    const std::string before = metadata.exif;
    markUpright(metadata, exifOrientation(metadata.exif));
    EXPECT_EQ(metadata.exif.size(), before.size());
  }
}

// exifBlock with IFD1 after it: the JPEG thumbnail's offset and length
// (LONG), and `more` entries (tag, type SHORT or LONG, value); the thumbnail
// bytes follow the IFD, `padding` bytes after them; `gap` bytes lie between
// the EXIF directory and IFD1.
std::string word32(bool little, uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out += static_cast<char>(v >> (little ? 8 * i : 8 * (3 - i)) & 0xFF);
  }
  return out;
}

std::string withThumbnail(bool little, const std::string& thumbnail,
                          std::vector<std::array<uint32_t, 3>> more = {}, size_t padding = 0,
                          size_t gap = 0) {
  std::string bytes = exifBlock(little, 1) + std::string(gap, 'g'); // `gap` bytes before IFD1
  auto put32 = [&](std::string& out, uint32_t v) { out += word32(little, v); };
  auto put16 = [&](std::string& out, uint32_t v) {
    out += little ? std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}
                  : std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
  };
  std::string link;
  put32(link, static_cast<uint32_t>(bytes.size()));
  bytes.replace(46, 4, link); // IFD0's next-IFD offset
  const size_t entries = 2 + more.size();
  const auto at = static_cast<uint32_t>(bytes.size() + 2 + entries * 12 + 4);
  more.insert(more.begin(),
              {{0x0201, 4, at}, {0x0202, 4, static_cast<uint32_t>(thumbnail.size())}});
  put16(bytes, static_cast<uint32_t>(entries));
  for (const auto& [tag, type, value] : more) {
    put16(bytes, tag), put16(bytes, type), put32(bytes, 1);
    if (type == 3) {
      put16(bytes, value), put16(bytes, 0);
    } else {
      put32(bytes, value);
    }
  }
  put32(bytes, 0);
  return bytes + thumbnail + std::string(padding, '\0');
}

TEST(ToolMetadata, ExifThumbnailReplacedInPlaceOfTheOld) {
  // A JPEG of 160 x 120 as far as its frame header goes.
  const std::string old = std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x00\x78\x00\xA0", 11) + "rest";
  const std::string made = "\xFF\xD8 new thumbnail"; // odd length
  for (const bool little : {true, false}) {
    SCOPED_TRACE(little ? "II" : "MM");
    const std::string exif = withThumbnail(little, old, {{0x0100, 3, 160}, {0x0101, 4, 120}});
    const ExifThumbnail thumbnail = exifThumbnail(exif);
    EXPECT_EQ(thumbnail.kind, ExifThumbnail::Jpeg);
    EXPECT_EQ(thumbnail.width, 160u);
    EXPECT_EQ(thumbnail.height, 120u);
    // The old one ended the block: the new one takes its place, and only
    // IFD1's length and size say otherwise.
    EXPECT_EQ(replaceExifThumbnail(exif, made, 107, 160),
              withThumbnail(little, made, {{0x0100, 3, 107}, {0x0101, 4, 160}}));
    // Not at the end (bytes after it): the old stays where it was, the new
    // is appended on a word boundary, and IFD1 (at 88) points there.
    const std::string padded = withThumbnail(little, old, {}, 3);
    const size_t at = padded.size() + padded.size() % 2;
    std::string expected = padded + std::string(at - padded.size(), '\0') + made;
    expected.replace(98, 4, word32(little, static_cast<uint32_t>(at)));
    expected.replace(110, 4, word32(little, static_cast<uint32_t>(made.size())));
    EXPECT_EQ(replaceExifThumbnail(padded, made, 1, 1), expected);
    EXPECT_EQ(exifThumbnail(expected).kind, ExifThumbnail::Jpeg);
    // No thumbnail given: IFD1 is unlinked, and the old one's bytes go
    // where they ended the block; nothing else changes.
    std::string unlinked = exif.substr(0, exif.size() - old.size());
    unlinked.replace(46, 4, std::string(4, '\0'));
    EXPECT_EQ(replaceExifThumbnail(exif, {}, 0, 0), unlinked);
    EXPECT_EQ(exifThumbnail(unlinked).kind, ExifThumbnail::None);
    std::string kept = padded;
    kept.replace(46, 4, std::string(4, '\0'));
    EXPECT_EQ(replaceExifThumbnail(padded, {}, 0, 0), kept);
  }
  // A block without IFD1 has none and stays as it is.
  EXPECT_EQ(exifThumbnail(exifBlock(true, 1)).kind, ExifThumbnail::None);
  EXPECT_EQ(replaceExifThumbnail(exifBlock(true, 1), made, 1, 1), exifBlock(true, 1));
}

TEST(ToolMetadata, AThumbnailsBytesStayWhereAnythingElseLiesInThem) {
  // IFD0's camera name (7 bytes, its offset at 18) or the EXIF directory
  // (linked from 42) said to lie in the thumbnail, as overlapping values
  // could: cutting the thumbnail would cut them too, so leaving it out only
  // unlinks IFD1, and a new one goes after it.
  const std::string old = "\xFF\xD8 old thumbnail";
  const std::string made = "\xFF\xD8 new";
  for (const size_t pointer : {18, 42}) {
    SCOPED_TRACE(pointer);
    std::string exif = withThumbnail(true, old);
    exif.replace(pointer, 4, word32(true, static_cast<uint32_t>(exif.size() - old.size())));
    std::string unlinked = exif;
    unlinked.replace(46, 4, std::string(4, '\0'));
    EXPECT_EQ(replaceExifThumbnail(exif, {}, 0, 0), unlinked);
    const std::string replaced = replaceExifThumbnail(exif, made, 1, 1);
    EXPECT_EQ(replaced.substr(0, 98), exif.substr(0, 98));
    EXPECT_EQ(replaced.size(), exif.size() + exif.size() % 2 + made.size());
    EXPECT_EQ(exifThumbnailBytes(replaced), made);
  }
}

TEST(ToolMetadata, AnExifBlockTooLargeForJpegLeavesOutItsThumbnailFirst) {
  const std::string large = "\xFF\xD8" + std::string(66000, 't'); // past a segment alone
  const std::string small = "\xFF\xD8" + std::string(8000, 't');
  const struct {
    const char* what;
    std::string exif;
    bool kept;        // the rest written, without the thumbnail
    std::string told; // after "'in.png': "
  } cases[] = {
      {"the thumbnail makes it too large", withThumbnail(true, large), true,
       "its EXIF thumbnail is not written: with it its EXIF block of 66120 bytes would pass the "
       "65527 bytes a JPEG segment holds; the rest of the EXIF is written."},
      {"too large without its thumbnail as well", withThumbnail(false, small, {}, 0, 66000), false,
       "its EXIF block of 74120 bytes (66118 without its thumbnail) is not written: a JPEG "
       "segment holds at most 65527."},
      {"the thumbnail not at the end: leaving it out frees nothing",
       withThumbnail(true, small, {}, 60000), false,
       "its EXIF block of 68120 bytes is not written: a JPEG segment holds at most 65527."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Metadata metadata;
    metadata.exif = c.exif;
    metadata.xmp = "<kept/>";
    std::vector<std::string> warnings;
    const Metadata jpeg = fitMetadata(metadata, kJpeg, "in.png", warnings);
    EXPECT_EQ(warnings, std::vector<std::string>{"'in.png': " + c.told});
    EXPECT_EQ(jpeg.xmp, "<kept/>");
    if (c.kept) {
      // Every byte before the thumbnail where it was, but for IFD0's link to IFD1.
      std::string rest = c.exif.substr(0, c.exif.size() - large.size());
      rest.replace(46, 4, std::string(4, '\0'));
      EXPECT_EQ(jpeg.exif, rest);
      EXPECT_EQ(exifThumbnail(jpeg.exif).kind, ExifThumbnail::None);
      EXPECT_EQ(exifOrientation(jpeg.exif), 1);
    } else {
      EXPECT_TRUE(jpeg.exif.empty());
    }
    // A PNG holds it whole.
    warnings.clear();
    EXPECT_EQ(fitMetadata(metadata, kPng, "in.png", warnings).exif, c.exif);
    EXPECT_TRUE(warnings.empty());
  }
}

TEST(ToolMetadata, ThumbnailsThatCannotBeMadeAnewAreUnlinkedAndTold) {
  // Uncompressed (strips), and a JPEG said to lie past the block's end.
  std::string past = withThumbnail(true, "\xFF\xD8");
  past.resize(past.size() - 2);
  const std::string cases[] = {withThumbnail(true, "", {{0x0111, 4, 8}}), past};
  for (const std::string& exif : cases) {
    EXPECT_EQ(exifThumbnail(exif).kind, ExifThumbnail::Other);
    Metadata metadata;
    metadata.exif = exif;
    std::vector<std::string> warnings;
    const Metadata fitted = fitMetadata(metadata, kJpeg, "in.jpg", warnings);
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "'in.jpg': its EXIF thumbnail is not written: it is uncompressed or "
                            "lies outside the EXIF block, and only a JPEG thumbnail is made anew "
                            "from the result."});
    EXPECT_EQ(exifThumbnail(fitted.exif).kind, ExifThumbnail::None);
    EXPECT_EQ(fitted.exif.size(), exif.size());
  }
}

TEST(ToolMetadata, ThumbnailSizeFollowsTheOldOnesClass) {
  const ExifThumbnail none, dcf{ExifThumbnail::Jpeg, 160, 120}, wide{ExifThumbnail::Jpeg, 320, 240};
  const struct {
    ExifThumbnail old;
    uint32_t width, height, thumbnailWidth, thumbnailHeight;
  } cases[] = {
      {dcf, 6000, 4000, 160, 107}, // the long side along the long side
      {dcf, 4000, 6000, 107, 160},  {dcf, 4000, 3000, 160, 120}, {none, 4000, 3000, 160, 120},
      {wide, 6000, 4000, 320, 213}, {dcf, 48, 64, 48, 64}, // never larger than the picture
      {dcf, 10000, 1, 160, 1},                             // never thinner than a pixel
      {dcf, 1, 65535, 1, 160},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    EXPECT_EQ(thumbnailSize(c.old, c.width, c.height),
              std::pair(c.thumbnailWidth, c.thumbnailHeight));
  }
}

TEST(ToolMetadata, XmpOrientationSaysOneAfterTurning) {
  Metadata metadata;
  metadata.xmp = "<rdf:Description tiff:Orientation=\"6\" exif:PixelXDimension=\"6\"/>"
                 "<tiff:Orientation>8</tiff:Orientation><x tiff:Orientation='3'/>"
                 "<tiff:OrientationNote>5</tiff:OrientationNote>";
  markUpright(metadata, 6);
  EXPECT_EQ(metadata.xmp, "<rdf:Description tiff:Orientation=\"1\" exif:PixelXDimension=\"6\"/>"
                          "<tiff:Orientation>1</tiff:Orientation><x tiff:Orientation='1'/>"
                          "<tiff:OrientationNote>5</tiff:OrientationNote>");
  // Upright already: nothing is touched.
  Metadata upright;
  upright.xmp = "<tiff:Orientation>6</tiff:Orientation>";
  markUpright(upright, 1);
  EXPECT_EQ(upright.xmp, "<tiff:Orientation>6</tiff:Orientation>");
}

std::string iccHead(size_t count, size_t number) {
  return std::string("ICC_PROFILE\0", 12) + static_cast<char>(number) + static_cast<char>(count);
}

TEST(ToolMetadata, JpegSegmentsSplitAndJoined) {
  Metadata metadata;
  // A profile over three segments, IPTC resources over two, every kind.
  metadata.icc = slurp(kData + "/wide.icc");
  metadata.icc.resize(150000, 'p');
  metadata.exif = exifBlock(true, 1);
  metadata.xmp = "<x:xmpmeta/>";
  metadata.extendedXmp = {"GUID and a piece"};
  metadata.photoshop = "8BIM" + std::string(70000, 'i');
  metadata.comments = {"first", ""};
  const std::vector<JpegSegment> segments = jpegSegments(metadata);
  size_t icc = 0, photoshop = 0;
  for (const JpegSegment& segment : segments) {
    EXPECT_LE(segment.data.size(), kJpegSegmentBytes);
    icc += segment.marker == kJpegApp2 ? 1 : 0;
    photoshop += segment.marker == kJpegApp13 ? 1 : 0;
  }
  EXPECT_EQ(icc, 3u);
  EXPECT_EQ(photoshop, 2u);
  Metadata back = metadataFromJpeg(segments);
  EXPECT_EQ(back.icc, metadata.icc);
  EXPECT_EQ(back.exif, metadata.exif);
  EXPECT_EQ(back.xmp, metadata.xmp);
  EXPECT_EQ(back.extendedXmp, metadata.extendedXmp);
  EXPECT_EQ(back.photoshop, metadata.photoshop);
  EXPECT_EQ(back.comments, metadata.comments);
  EXPECT_TRUE(back.problems.empty());

  // Profile segments in any order are joined by their numbers; a missing,
  // repeated or misnumbered one leaves the profile out, told.
  std::vector<JpegSegment> reordered;
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    reordered.push_back(*it);
  }
  EXPECT_EQ(metadataFromJpeg(reordered).icc, metadata.icc);
  const std::vector<std::vector<JpegSegment>> broken = {
      {{kJpegApp2, iccHead(2, 1) + "a"}},
      {{kJpegApp2, iccHead(2, 1) + "a"}, {kJpegApp2, iccHead(2, 1) + "b"}},
      {{kJpegApp2, iccHead(2, 1) + "a"}, {kJpegApp2, iccHead(3, 2) + "b"}},
      {{kJpegApp2, iccHead(1, 0) + "a"}},
      {{kJpegApp2, iccHead(0, 0)}},
      {{kJpegApp2, std::string("ICC_PROFILE\0\1", 13)}},
  };
  for (size_t i = 0; i < broken.size(); ++i) {
    SCOPED_TRACE(i);
    const Metadata damaged = metadataFromJpeg(broken[i]);
    EXPECT_TRUE(damaged.icc.empty());
    ASSERT_EQ(damaged.problems.size(), 1u);
    EXPECT_NE(damaged.problems[0].find("ICC profile is damaged"), std::string::npos);
  }
}

TEST(ToolMetadata, ASecondExifOrXmpSegmentIsToldNotDroppedSilently) {
  const std::string exif("Exif\0\0", 6), xmp("http://ns.adobe.com/xap/1.0/\0", 29);
  const Metadata read = metadataFromJpeg({{kJpegApp1, exif + "MM first"},
                                          {kJpegApp1, xmp + "<first/>"},
                                          {kJpegApp1, exif},
                                          {kJpegApp1, exif + "MM second"},
                                          {kJpegApp1, xmp + "<second/>"}});
  EXPECT_EQ(read.exif, "MM first");
  EXPECT_EQ(read.xmp, "<first/>");
  EXPECT_EQ(read.problems,
            std::vector<std::string>{
                "its JPEG segments APP1 \"Exif\" and APP1 \"http://ns.adobe.com/xap/1.0/\" are "
                "not written: a JPEG holds one EXIF block and one XMP packet, and the first of "
                "each is the one kept"});
  // One of each, and an EXIF segment with no block, lose nothing.
  EXPECT_EQ(
      metadataFromJpeg({{kJpegApp1, exif}, {kJpegApp1, exif + "MM"}, {kJpegApp1, xmp}}).problems,
      std::vector<std::string>{});
}

TEST(ToolMetadata, RawProfilesAsImageMagickWritesThem) {
  const std::string bytes("\x1c\x02\x19\0\x07harbour\xff", 13);
  const std::string text = rawProfileText("iptc", bytes);
  EXPECT_EQ(text, "\niptc\n      13\n1c02190007686172626f7572ff\n");
  EXPECT_EQ(rawProfileBytes(text), bytes);
  const std::string big(100, '\xab');
  EXPECT_EQ(rawProfileBytes(rawProfileText("exif", big)), big);
  // Upper case and any white space; then what is not a raw profile.
  EXPECT_EQ(rawProfileBytes("\nexif\n4\nDE AD\r\nbe\tef\n"), "\xde\xad\xbe\xef");
  for (const char* bad :
       {"", "exif\n4\ndeadbeef\n", "\nexif\n5\ndeadbeef\n", "\nexif\n4\ndeadbeeg\n",
        "\nexif\n4\ndeadbee\n", "\nexif\nfour\n", "\nexif\n99999999999999999999\n00\n", "\nexif"}) {
    EXPECT_EQ(rawProfileBytes(bad), "") << bad;
  }
}

TEST(ToolMetadata, PngTextSortedIntoItsKinds) {
  Metadata metadata;
  auto add = [&](const std::string& keyword, const std::string& text) {
    TextEntry entry;
    entry.keyword = keyword;
    entry.text = text;
    addPngText(metadata, entry);
  };
  const std::string exif = exifBlock(false, 3);
  add("XML:com.adobe.xmp", "<x:xmpmeta/>");
  add("Raw profile type exif", rawProfileText("exif", std::string("Exif\0\0", 6) + exif));
  add("Raw profile type iptc", rawProfileText("iptc", std::string("\x1c\x02\x19\0\x01k", 6)));
  add("Raw profile type icc", rawProfileText("icc", "profile"));
  add("Raw profile type xmp", rawProfileText("xmp", "<second/>")); // XMP is there already
  add("Raw profile type exif", "not hex at all");
  add("Title", "Harbour");
  EXPECT_EQ(metadata.xmp, "<x:xmpmeta/>");
  EXPECT_EQ(metadata.exif, exif);
  // Bare IPTC records become the resource that holds them, padded to even.
  EXPECT_EQ(metadata.photoshop, std::string("8BIM\x04\x04\0\0\0\0\0\x06\x1c\x02\x19\0\x01k", 18));
  EXPECT_EQ(metadata.icc, "profile");
  ASSERT_EQ(metadata.text.size(), 3u);
  EXPECT_EQ(metadata.text[0].keyword, "Raw profile type xmp");
  EXPECT_EQ(metadata.text[1].keyword, "Raw profile type exif");
  EXPECT_EQ(metadata.text[2].keyword, "Title");

  // Written back: XMP and IPTC in their chunks, then the text as it was.
  const std::vector<TextEntry> chunks = pngTextChunks(metadata);
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[0].keyword, "XML:com.adobe.xmp");
  EXPECT_TRUE(chunks[0].international);
  EXPECT_EQ(chunks[1].keyword, "Raw profile type iptc");
  EXPECT_EQ(rawProfileBytes(chunks[1].text), metadata.photoshop);
  EXPECT_EQ(chunks[4].text, "Harbour");
}

TEST(ToolMetadata, EachFormatGetsWhatItHoldsAndTheRestIsTold) {
  Metadata full;
  full.icc = slurp(kData + "/wide.icc");
  ASSERT_EQ(iccProblem(full.icc), "");
  full.exif = exifBlock(true, 1);
  full.xmp = "<x:xmpmeta/>";
  full.extendedXmp = {"part"};
  full.photoshop = "8BIM";
  full.comments = {"caf\xc3\xa9", "plain", std::string("zero\0byte", 9)};
  TextEntry title{"Title", "Caf\xe9", "", "", false, false};
  TextEntry comment{"Comment", "back as it was", "", "", false, true};
  TextEntry raw{"Raw profile type 8bim", "\n8bim\n0\n", "", "", false, true};
  TextEntry badKeyword{" Title", "x", "", "", false, false};
  full.text = {title, comment, raw, badKeyword};

  std::vector<std::string> warnings;
  EXPECT_TRUE(fitMetadata(full, kPam, "in.jpg", warnings).empty());
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "'in.jpg': PAM files cannot hold EXIF, XMP, IPTC, the ICC profile, "
                          "comments and PNG text, so they are not written (write PNG, JPEG, TIFF, "
                          "WebP, HEIF or AVIF to "
                          "keep them, or give --strip)."});

  warnings.clear();
  const Metadata jpeg = fitMetadata(full, kJpeg, "in.png", warnings);
  EXPECT_EQ(jpeg.icc, full.icc);
  EXPECT_EQ(jpeg.extendedXmp, full.extendedXmp);
  // PNG text becomes comments in UTF-8; a "Comment" goes back bare.
  EXPECT_EQ(jpeg.comments,
            (std::vector<std::string>{"caf\xc3\xa9", "plain", std::string("zero\0byte", 9),
                                      "Title: Caf\xc3\xa9", "back as it was", " Title: x"}));
  EXPECT_TRUE(jpeg.text.empty());
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "'in.png': its PNG text \"Raw profile type 8bim\" is not written: JPEG "
                          "has no place for it."});

  warnings.clear();
  const Metadata png = fitMetadata(full, kPng, "in.jpg", warnings);
  EXPECT_TRUE(png.extendedXmp.empty());
  EXPECT_EQ(png.comments, (std::vector<std::string>{"caf\xc3\xa9", "plain"}));
  ASSERT_EQ(png.text.size(), 3u); // the bad keyword left out
  EXPECT_EQ(warnings.size(), 3u);
  // The comments' chunks: UTF-8 as iTXt, ASCII as tEXt.
  const std::vector<TextEntry> chunks = pngTextChunks(png);
  EXPECT_TRUE(chunks[2].international);
  EXPECT_FALSE(chunks[3].international);
}

TEST(ToolMetadata, ProfilesAndBlocksTheOutputCannotTake) {
  const std::string good = slurp(kData + "/wide.icc");
  auto with = [&](size_t at, std::string bytes) {
    std::string icc = good;
    icc.replace(at, bytes.size(), bytes);
    return icc;
  };
  const struct {
    std::string icc;
    const char* says;
  } profiles[] = {
      {good.substr(0, 100), "it is too short to be a profile"},
      {good + "x", "the size it declares is not its size"},
      {with(36, "nope"), "it lacks the profile signature"},
      {with(16, "GRAY"), "it describes gray images, and the output is RGB"},
      {with(16, "CMYK"), "it is not a profile for RGB images"},
      {with(12, "link"), "it is not an input, display, output or colour-space profile"},
      {with(20, "XXXX"), "its connection space is neither XYZ nor Lab"},
      {with(128, std::string("\0\0\1\0", 4)), "its tag table runs past its end"},
      {with(136, std::string("\0\0\xff\0", 4)), "one of its tags lies past its end"},
  };
  for (const auto& p : profiles) {
    SCOPED_TRACE(p.says);
    EXPECT_EQ(iccProblem(p.icc), p.says);
    for (const ImageFormat* format : {&kPng, &kJpeg}) {
      Metadata metadata;
      metadata.icc = p.icc;
      metadata.xmp = "<kept/>";
      std::vector<std::string> warnings;
      const Metadata fitted = fitMetadata(metadata, *format, "in", warnings);
      EXPECT_TRUE(fitted.icc.empty());
      EXPECT_EQ(fitted.xmp, "<kept/>");
      EXPECT_EQ(warnings, std::vector<std::string>{"'in': its ICC profile is not written: " +
                                                   std::string(p.says) + "."});
    }
  }
  // Blocks larger than a JPEG segment are told and left out of JPEG only.
  Metadata large;
  large.exif = exifBlock(true, 1) + std::string(70000, '\0');
  large.xmp = std::string(65505, 'x');
  large.comments = {std::string(65534, 'c')};
  std::vector<std::string> warnings;
  const Metadata jpeg = fitMetadata(large, kJpeg, "big.png", warnings);
  EXPECT_TRUE(jpeg.exif.empty() && jpeg.xmp.empty() && jpeg.comments.empty());
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "'big.png': its EXIF block of 70088 bytes is not written: a JPEG segment "
                         "holds at most 65527.");
  warnings.clear();
  const Metadata png = fitMetadata(large, kPng, "big.png", warnings);
  EXPECT_EQ(png.exif, large.exif);
  EXPECT_EQ(png.xmp, large.xmp);
  EXPECT_TRUE(warnings.empty());
}

TEST(ToolMetadata, ResolutionInEachFormatsUnits) {
  using R = Resolution;
  const struct {
    R given;
    const ImageFormat& format;
    R written; // x == 0: cannot be written
  } cases[] = {
      {{R::PerMetre, 11811, 11811}, kJpeg, {R::PerInch, 300, 300}},
      {{R::PerMetre, 3000, 6000}, kJpeg, {R::PerCentimetre, 30, 60}},
      {{R::PerInch, 300, 72}, kPng, {R::PerMetre, 11811, 2835}},
      {{R::PerCentimetre, 118, 118}, kPng, {R::PerMetre, 11800, 11800}},
      {{R::Aspect, 2, 1}, kPng, {R::Aspect, 2, 1}},
      {{R::Aspect, 2, 1}, kJpeg, {R::Aspect, 2, 1}},
      {{R::PerMetre, 100000000, 1000}, kJpeg, {R::PerInch, 0, 0}},
      {{R::PerInch, 65535, 65535}, kPng, {R::PerMetre, 2580118, 2580118}},
      {{R::PerInch, 300, 300}, kPam, {R::PerInch, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.given.x) + " x " + std::to_string(c.given.y));
    const R written = resolutionFor(c.given, c.format);
    EXPECT_EQ(written.x, c.written.x);
    EXPECT_EQ(written.y, c.written.y);
    if (c.written.x != 0) {
      EXPECT_EQ(written.unit, c.written.unit);
    }
  }
  // JFIF's default (aspect 1:1) is nothing to carry or to warn about.
  Metadata plain;
  plain.resolution = {R::Aspect, 1, 1};
  EXPECT_TRUE(plain.empty());
  std::vector<std::string> warnings;
  fitMetadata(plain, kPpm, "in.jpg", warnings);
  EXPECT_TRUE(warnings.empty());
}

} // namespace
} // namespace kelto
