// What a photograph carries besides its pixels: the ICC profile, EXIF, XMP,
// IPTC (in Photoshop image resources), JPEG comments and PNG text. The
// codecs hand over the raw blocks they find (JPEG marker segments, PNG
// chunks) and take back the blocks to write; how each kind is found, carried
// from one format to the other, fitted to the output and turned upright
// is declared here, apart from the pixels, and lives by carrier: exif.cpp
// (the TIFF block: orientation, thumbnail), jpeg_segments.cpp (JPEG's
// marker segments), png_chunks.cpp (PNG's chunks) and fit.cpp (what goes
// where, asking the output format's carrier). Every parser is
// bounds-checked: its input is a file from outside.
//
// Carriers:
// | kind       | JPEG                                   | PNG                              |
// |------------|----------------------------------------|----------------------------------|
// | ICC        | APP2 "ICC_PROFILE" segments            | iCCP                             |
// | EXIF       | APP1 "Exif"                            | eXIf                             |
// | XMP        | APP1 XMP (+ extended XMP segments)     | iTXt "XML:com.adobe.xmp"         |
// | IPTC       | APP13 "Photoshop 3.0" image resources  | zTXt "Raw profile type iptc"     |
// | comments   | COM                                    | tEXt/iTXt "Comment"              |
// | PNG text   | COM "keyword: text"                    | tEXt, zTXt, iTXt as they were    |
// The EXIF thumbnail is made anew from the written pixels (thumbnail.hpp). Not
// carried: JFIF and Adobe APP14 (the encoder's own), a PNG's tIME (the old
// time would be false, the time of the run would make outputs differ), and,
// told, multi-picture data (APP2 "MPF") and APPn segments not known here.
#ifndef KELTO_TOOL_METADATA_HPP
#define KELTO_TOOL_METADATA_HPP

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelto {

struct ImageFormat;

// Takes a sentence fragment about what is not written, without the file's
// name ("its XMP packet of 70000 bytes is not written: ...").
using Warn = std::function<void(const std::string&)>;

// One PNG text chunk.
struct TextEntry {
  std::string keyword;        // 1 to 79 Latin-1 bytes
  std::string text;           // tEXt, zTXt: Latin-1; iTXt: UTF-8
  std::string language;       // iTXt only
  std::string translated;     // iTXt only: the keyword in that language, UTF-8
  bool international = false; // iTXt
  bool compressed = false;    // zTXt, or a compressed iTXt
};

// Pixels per unit, as a JPEG's JFIF header or a PNG's pHYs chunk says.
struct Resolution {
  enum Unit { Aspect = 0, PerInch = 1, PerCentimetre = 2, PerMetre = 3 };
  int unit = Aspect;
  uint32_t x = 0, y = 0; // 0: none given
  // Something to carry: more than JFIF's default (aspect 1:1).
  bool given() const { return x != 0 && y != 0 && !(unit == Aspect && x == y); }
};

// A PNG's own colour chunks: sRGB, gAMA and cHRM.
struct PngColour {
  int srgbIntent = -1; // the sRGB chunk's rendering intent; -1: none
  uint32_t gamma = 0;  // gAMA times 100000; 0: none
  bool hasChromaticities = false;
  std::array<int32_t, 8> chromaticities{}; // cHRM: white, red, green, blue x and y, times 100000
  bool any() const { return srgbIntent >= 0 || gamma != 0 || hasChromaticities; }
};

struct Metadata {
  std::string icc;                      // the ICC profile
  std::string exif;                     // from the TIFF header ("II*\0" or "MM\0*") on
  std::string xmp;                      // the XMP packet
  std::vector<std::string> extendedXmp; // JPEG extended XMP segments, after their signature
  std::string photoshop;                // Photoshop image resources ("8BIM" blocks): IPTC
  std::vector<std::string> comments;    // JPEG COM segments
  std::vector<TextEntry> text;          // PNG text chunks other than those above
  Resolution resolution;
  PngColour pngColour;
  // Sentences (without the file's name) about what was found but cannot be
  // carried: a damaged ICC profile, a skipped chunk.
  std::vector<std::string> problems;

  bool empty() const;
  // "EXIF, XMP and the ICC profile": what is held, for messages.
  std::string kinds() const;
};

// One JPEG marker segment: the marker (0xE0 + n for APPn, 0xFE for COM) and
// the bytes after its length field.
struct JpegSegment {
  int marker = 0;
  std::string data;
};
inline constexpr int kJpegApp0 = 0xE0, kJpegApp1 = 0xE1, kJpegApp2 = 0xE2, kJpegApp13 = 0xED,
                     kJpegApp14 = 0xEE, kJpegCom = 0xFE;
// The most data bytes one segment holds.
inline constexpr size_t kJpegSegmentBytes = 65533;
// The most bytes of an EXIF block one APP1 segment holds, after "Exif\0\0".
inline constexpr size_t kMostJpegExif = kJpegSegmentBytes - 6;
// The most bytes of an ICC profile a JPEG holds: 255 APP2 segments, each
// after "ICC_PROFILE\0" and its sequence number and count.
inline constexpr size_t kMostJpegIcc = (kJpegSegmentBytes - 14) * 255;

// Collects the metadata of a JPEG from its APP1, APP2, APP13 and COM
// segments in file order. Of the other APPn segments (of which the head is
// enough), JFIF (APP0) and Adobe (APP14) are the encoder's own; multi-picture
// data (APP2 "MPF") and segments the tool does not know are told in
// `problems`, since they are not written.
Metadata metadataFromJpeg(const std::vector<JpegSegment>& segments);
// The segments that write `metadata` into a JPEG (after what libjpeg writes
// itself), the ICC profile included. Call fitMetadata first.
std::vector<JpegSegment> jpegSegments(const Metadata& metadata);

// Adds a PNG text chunk: the XMP chunk and ImageMagick's "Raw profile type"
// chunks (exif, APP1, xmp, icc, icm, iptc, 8bim) fill their kinds, unless a
// chunk of the kind's own already did; the rest is kept as text.
void addPngText(Metadata& metadata, TextEntry entry);
// The text chunks that write `metadata` into a PNG, with the XMP and IPTC
// chunks (the ICC profile and EXIF have chunks of their own). Call
// fitMetadata first.
std::vector<TextEntry> pngTextChunks(const Metadata& metadata);

// The EXIF orientation (1 to 8) of an EXIF block, or 1 when there is none
// or it is damaged.
int exifOrientation(std::string_view exif);
// After the pixels were turned upright by the orientation of
// metadata.exif: the EXIF and XMP orientation say 1, and when the sides
// were swapped (5 to 8) so are EXIF's pixel width and height. Rewritten in
// place; a damaged block is left as it is.
void markUpright(Metadata& metadata, int orientation);
// The EXIF and XMP orientation say 1, nothing else rewritten: for pixels a
// container's own transforms have turned already (HEIF's irot and imir).
void markShownUpright(Metadata& metadata);

// The EXIF of a file built as TIFF is in its own directories, not in one
// block: a TIFF, a DNG and most cameras' raw files. These two move it
// between such a file and an EXIF block, copying directories (each value
// after its directory, sub-directories after those) in the source's byte
// order; a damaged entry or directory is left out, never followed out of
// the bytes.
//
// An EXIF block from the first directory of `file`: its orientation, the
// descriptive tags EXIF keeps there (make, model, software, date, artist,
// copyright; not the image description, which is the file's comment) and
// its EXIF and GPS directories. Empty when it has none of them but the
// orientation.
std::string exifFromTiffFile(std::string_view file);
// The ASCII descriptive tags of an EXIF block's first directory (tag,
// text without its closing zero), for a TIFF writer to set on its own.
std::vector<std::pair<uint32_t, std::string>> exifDescriptiveTags(std::string_view exif);
// The EXIF and GPS directories of `exif`, copied to be appended to a TIFF
// file of the same byte order at file offset `base` (even); their offsets
// in the file (0: none) in `exifIfd` and `gpsIfd`.
std::string exifDirectoriesAt(std::string_view exif, uint64_t base, uint32_t& exifIfd,
                              uint32_t& gpsIfd);
// The bytes of the values of `tag` in the first directory of a TIFF file,
// as stored (whatever their type); empty when it has none.
std::string tiffTagBytes(std::string_view file, uint32_t tag);
// Whether an EXIF block is stored little-endian ("II").
bool exifLittleEndian(std::string_view exif);

// The thumbnail in an EXIF block's second directory (IFD1), which shows the
// picture the block came with.
struct ExifThumbnail {
  enum Kind {
    None,  // no IFD1, or one without image data
    Jpeg,  // a JPEG thumbnail inside the block
    Other, // uncompressed, or its bytes not inside the block
  };
  Kind kind = None;
  uint32_t width = 0, height = 0; // a JPEG one's, from its frame header; 0: not told
};
ExifThumbnail exifThumbnail(std::string_view exif);
// The bytes of a JPEG thumbnail (exifThumbnail says Jpeg), or empty.
std::string_view exifThumbnailBytes(std::string_view exif);
// The size of a thumbnail of a width x height picture in the size class of
// `old`: fitting its box (160 x 120 when it tells none), the long side along
// the picture's long side, never larger than the picture.
std::pair<uint32_t, uint32_t> thumbnailSize(const ExifThumbnail& old, uint32_t width,
                                            uint32_t height);
// `exif` holding `jpeg` (width x height) as its thumbnail: appended at the
// end (in place of the old one when that ended the block), IFD1's offset,
// length and size entries rewritten; every other byte is kept where it was,
// since maker notes point into the block. An empty `jpeg` leaves the
// thumbnail out instead: IFD1 unlinked from IFD0 and, where the old
// thumbnail ended the block with nothing else in its bytes, the block cut
// back to where it began. A block without IFD1 comes back as it is.
std::string replaceExifThumbnail(std::string_view exif, std::string_view jpeg, uint32_t width,
                                 uint32_t height);

// The resolution in the units a format writes (its carrier's resolution;
// x == 0 for a format that holds none).
Resolution resolutionFor(const Resolution& resolution, const ImageFormat& format);

// The JPEG and PNG containers' own rules, for their rows' carriers
// (formats/format.hpp, MetadataCarrier):
// The resolution as JFIF (aspect, per inch or per centimetre, at most
// 65535) and PNG's pHYs (aspect or per metre) write it. Per metre becomes
// per centimetre when it divides by 100, else per inch, rounded; per inch
// becomes per metre rounded. x == 0 when it cannot be written.
Resolution jpegResolution(const Resolution& resolution);
Resolution pngResolution(const Resolution& resolution);
// JPEG has no place for PNG's colour chunks; a PNG holds an ICC profile or
// an sRGB chunk, not both.
void fitJpegColour(Metadata& metadata, const Warn& warn);
void fitPngColour(Metadata& metadata, const Warn& warn);
// JPEG: each block in its segments' size, PNG text as comments ("keyword:
// text"); PNG: no extended XMP, comments and text as PNG text holds them.
void fitJpegBlocks(Metadata& metadata, const Warn& warn);
void fitPngBlocks(Metadata& metadata, const Warn& warn);
// Where the EXIF goes in a file this tool encoded, and the bytes that carry
// it there: in a JPEG an APP1 segment after SOI and JFIF; in a PNG an eXIf
// chunk before the first image data.
std::pair<size_t, std::string> placeJpegExif(std::string_view file, const std::string& exif);
std::pair<size_t, std::string> placePngExif(std::string_view file, const std::string& exif);

// The TIFF and WebP containers' rules. TIFF: the resolution in JFIF's
// units (no 65535 limit); one description holding the comments and the
// PNG text ("keyword: text"), a line each. WebP: the ICC profile, EXIF and
// XMP only, and no resolution. Neither has a place for PNG's colour chunks
// or extended XMP, and neither gets an EXIF thumbnail made anew (a TIFF or
// WebP file needs none): the old one is left out, told.
Resolution tiffResolution(const Resolution& resolution);
Resolution noResolution(const Resolution& resolution);
void fitTiffColour(Metadata& metadata, const Warn& warn);
void fitWebpColour(Metadata& metadata, const Warn& warn);
void fitTiffBlocks(Metadata& metadata, const Warn& warn);
void fitWebpBlocks(Metadata& metadata, const Warn& warn);
// HEIF and AVIF: as WebP.
void fitHeifColour(Metadata& metadata, const Warn& warn);
void fitHeifBlocks(Metadata& metadata, const Warn& warn);
void fitAvifColour(Metadata& metadata, const Warn& warn);
void fitAvifBlocks(Metadata& metadata, const Warn& warn);

// Why an ICC profile cannot describe the images this tool writes, RGB or
// (`gray`) gray ones, as a sentence fragment ("it is cut short"), or empty
// if it can.
std::string iccProblem(std::string_view icc, bool gray = false);
// Whether an ICC profile says it is for RGB images (its header's colour
// space), whether or not it is whole.
bool iccForRgb(std::string_view icc);

// `metadata` made fit for `format`: what the format cannot hold is dropped,
// each drop told in `warnings` as a sentence naming `name` (the input).
// PAM and PPM hold nothing; moved kinds change carrier (PNG text to JPEG
// comments, JPEG comments to PNG "Comment" text). metadata.problems are
// told too. `gray`: the output is a gray image.
Metadata fitMetadata(Metadata metadata, const ImageFormat& format, const std::string& name,
                     std::vector<std::string>& warnings, bool gray = false);

// Bare IPTC records as the Photoshop resource that holds them (0x0404),
// and back: the records of the first such resource in `photoshop`, the
// other resources (and what cannot be parsed) in `rest`.
std::string iptcResource(std::string_view records);
std::string iptcRecords(std::string_view photoshop, std::string& rest);

// ImageMagick's text form of a raw profile ("\nexif\n     123\n4578...") and
// back; empty when `text` is not one.
std::string rawProfileText(std::string_view kind, std::string_view bytes);
std::string rawProfileBytes(std::string_view text);

} // namespace kelto

#endif
