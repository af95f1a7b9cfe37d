// Image files in every format the tool reads and writes: the readers and
// writers each format's file in formats/ provides (its row in the format
// table, formats/format.hpp), and what they share. Readers take the file's
// bytes, so that they can be driven from memory; the format is told by the
// bytes, not the name.
#ifndef KELTO_TOOL_CODEC_HPP
#define KELTO_TOOL_CODEC_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/image.hpp"
#include "tool/input.hpp"
#include "tool/metadata.hpp"

namespace kx {
class ThreadPool;
}

namespace kelto {

// A row of the format table (formats/format.hpp).
struct ImageFormat;

// "PNG", "JPEG", "PAM", "PPM": the row's name.
const char* formatName(const ImageFormat& format);
// The format an output path asks for by its extension (.png, .jpg, .jpeg,
// .pam, .ppm, any case: a writable row's), or null.
const ImageFormat* formatForPath(std::string_view path);
// The row with this extension (".jpeg", any case), or null.
const ImageFormat* formatForExtension(std::string_view extension);
// The extension written for a format (".png", ".jpg", ".pam", ".ppm").
const char* formatExtension(const ImageFormat& format);

// A JPEG's chroma sampling: the two chroma planes at full resolution, at
// half the width, or at half the width and height.
enum class Subsampling { S444, S422, S420 };
// "4:4:4", "4:2:2", "4:2:0".
const char* subsamplingName(Subsampling subsampling);

// How a JPEG was encoded, as far as its header tells.
struct JpegCharacter {
  // The quality whose scaled standard tables are nearest the file's (see
  // estimateJpegQuality).
  int quality = 92;
  // False where the tables are not scaled standard ones: `quality` is then
  // the nearest, kept from kInexactQualityMin to 100.
  bool exact = false;
  // Its chroma sampling, where it is one of the three the writer writes
  // (not for a gray file or other factors).
  std::optional<Subsampling> subsampling;
};

// The 64 entries of a quantization table, in row order.
using QuantTable = std::array<uint16_t, 64>;

// The quality, 1 to 100, whose tables (the standard luminance and
// chrominance tables scaled as the JPEG library scales them) differ least
// from `luma` and, when given, `chroma`: the sum of the entries' absolute
// differences, the higher quality on a tie. Integer arithmetic only, so the
// same on every target.
// Where the tables are not scaled standard ones, the quality is kept from
// kInexactQualityMin up.
inline constexpr int kInexactQualityMin = 50;
JpegCharacter estimateJpegQuality(const QuantTable& luma, const QuantTable* chroma);

// What a reader knows from the file's header.
struct ImageInfo {
  const ImageFormat* format = nullptr; // the row that read it (a PGM or PBM: PPM's)
  uint32_t width = 0;                  // as delivered: a reduced read delivers the reduced size
  uint32_t height = 0;
  bool hasAlpha = false;
  // The file stores one gray channel (a gray JPEG, a gray or gray+alpha PNG,
  // a PGM or PBM); the rows still come as RGBA, R = G = B.
  bool gray = false;
  // The bits of each sample the file stores (16 for a 16-bit PNG or TIFF);
  // the rows still come as 8-bit RGBA.
  int bits = 8;
  int orientation = 1;    // EXIF orientation, 1 to 8 (1: upright)
  uint32_t fullWidth = 0; // the image's own size, also in a reduced read
  uint32_t fullHeight = 0;
  std::optional<JpegCharacter> jpeg; // a JPEG's
};

// Decodes one image's rows in the order the file stores them, top first,
// before any turn its orientation asks for. The bytes it reads must outlive
// it. Throws ToolError, one sentence naming the file, for a truncated,
// corrupt or unsupported file.
class ImageReader {
public:
  virtual ~ImageReader() = default;
  const ImageInfo& info() const { return info_; }
  // False when the file holds its rows out of order (an interlaced PNG):
  // then one read() must take every row.
  bool streams() const { return streams_; }
  // Decodes the next `count` rows into first, first + stride, ...: 4 *
  // width RGBA bytes each, alpha 255 where the file has none. Only the
  // rows' bytes are written, each once.
  virtual void read(uint8_t* first, size_t stride, uint32_t count) = 0;
  // After the last row: reads what follows the pixels, refusing a damaged
  // end.
  virtual void finish() = 0;
  // What the file carries besides its pixels, as stored (its orientation
  // not yet rewritten): what precedes the pixels once open, all of it after
  // finish() (a PNG may keep text and EXIF after its pixels).
  const Metadata& metadata() const { return metadata_; }
  // False when some of it follows the pixels (text or EXIF after a PNG's
  // image data): then metadata() is whole only after finish().
  bool metadataFirst() const { return metadataFirst_; }
  // For a reader of a file (openImageFile): Input::checksum of what it has
  // read of it; 0 for bytes in memory.
  virtual uint32_t checksum() const { return 0; }

  // Set by openImage and openImageFile: the row that opened the reader.
  void setFormat(const ImageFormat& format) { info_.format = &format; }

protected:
  ImageInfo info_;
  bool streams_ = true;
  Metadata metadata_;
  bool metadataFirst_ = true;
};

// Reads the header of an image of any format the tool reads, told by its
// bytes, and checks the size with checkImageSize before any pixel memory is
// allocated. `reduce` (1, 2, 4 or 8) asks a format with reducedReads (a
// JPEG) for a read at that fraction of its size (the decoder's own
// scaling: each pixel about the mean of the block it covers); other
// formats ignore it and say so by width == fullWidth.
std::unique_ptr<ImageReader> openImage(std::string_view bytes, const std::string& name,
                                       uint64_t maxPixels = kMaxPixels, uint32_t reduce = 1);

// A reader of a file that reads it only as its rows are asked for, never
// holding it whole, and can be opened again for a second read (a PNG, PAM
// or binary PPM: a row with openFile); nothing for a file of another
// format (read those whole, with readFileBytes and openImage) or for what
// is not a regular file.
std::unique_ptr<ImageReader> openImageFile(const std::string& path,
                                           uint64_t maxPixels = kMaxPixels);

// Whether openImage honours `reduce` for these bytes: they begin as a
// format with reducedReads does.
bool readsAtReducedSize(std::string_view bytes);

// Every row of an open reader into one image, turned upright. `metadata`,
// if given, receives the reader's, with its orientation made 1 when the
// pixels were turned (markUpright).
RgbaImage readAll(ImageReader& reader, Metadata* metadata = nullptr);

// The pixel of `from` (width x height as stored, rows fromStride bytes
// apart) that orientation 1 to 8 shows at each position, into `to` (rows
// toStride apart; its width and height swapped for orientations 5 to 8).
void orient(const uint8_t* from, size_t fromStride, uint32_t width, uint32_t height,
            int orientation, uint8_t* to, size_t toStride);

struct EncodeOptions {
  int quality = 92;                            // JPEG and lossy WebP quality, 1 to 100
  bool lossless = false;                       // WebP: lossless
  Subsampling subsampling = Subsampling::S420; // JPEG chroma sampling
  // The rows carry the input's alpha: PNG keeps it (false: writes no alpha
  // channel); JPEG and PPM, which hold none, tell in `warnings` once when a
  // pixel is not opaque.
  bool withAlpha = true;
  // PNG and JPEG: one gray channel (the R byte; PNG gray+alpha with
  // withAlpha). Every row must then have R = G = B: a row that has not is
  // refused, since a gray file cannot hold it.
  bool gray = false;
  // Written into PNG and JPEG files (PAM and PPM hold none); made fit for
  // the format by fitMetadata first.
  const Metadata* metadata = nullptr;
  // Receives what the PNG library refused to write (a profile it rejects),
  // as sentences.
  std::vector<std::string>* warnings = nullptr;
  // The input the image comes from, named in those sentences.
  std::string name;
  // JPEG: no JFIF header, as for a thumbnail inside EXIF.
  bool bare = false;
  // PNG: its rows filtered and deflated on this pool's threads (the same
  // bytes on any number); null: on the writer's thread alone.
  kx::ThreadPool* pool = nullptr;
};

// Whether every pixel of height rows of width RGBA pixels, stride bytes
// apart, has R = G = B.
bool allGray(const uint8_t* first, size_t stride, uint32_t width, uint32_t height);
// One row of `width` RGBA pixels as gray bytes (the R byte, with its alpha
// after it when `alpha`) at `out`; false, the row left half packed, when a
// pixel has not R = G = B.
bool packGray(const uint8_t* rgba, uint32_t width, bool alpha, uint8_t* out);
// packGray's refusal, for a writer of `name`: the rows are not gray.
[[noreturn]] void throwNotGray(const std::string& name);

// For a writer of a format that holds no alpha (JPEG, PPM): tells once in
// options.warnings, naming options.name, that the transparency is not
// written, when the rows carry the input's alpha (withAlpha) and a pixel is
// not opaque.
class DroppedAlpha {
public:
  DroppedAlpha(const ImageFormat& format, const EncodeOptions& options);
  void look(const uint8_t* first, size_t stride, uint32_t width, uint32_t count);

private:
  const ImageFormat* format_;
  std::vector<std::string>* warnings_; // null once told, or when nothing is to be told
  std::string name_;
};

// Where an encoder's bytes go, as they are made. May throw.
using ByteSink = std::function<void(const void* data, size_t size)>;

// Encodes rows given in order, top first. Throws ToolError.
class ImageWriter {
public:
  virtual ~ImageWriter() = default;
  // The next `count` rows of RGBA bytes, at first, first + stride, ...
  virtual void write(const uint8_t* first, size_t stride, uint32_t count) = 0;
  // After the last row.
  virtual void finish() = 0;
};

// A writer of width x height pixels, its bytes to `sink`. PAM is always
// RGB_ALPHA, PPM and JPEG drop alpha.
std::unique_ptr<ImageWriter> createWriter(const ImageFormat& format, uint32_t width,
                                          uint32_t height, const EncodeOptions& options,
                                          ByteSink sink);

// Decodes one image of any format the tool reads, to RGBA with alpha 255
// where the file has none (RgbaImage::hasAlpha tells which). PNG: gray,
// gray+alpha, RGB, RGBA and palette, any bit depth; 16-bit samples are
// reduced to the nearest 8-bit value. JPEG: baseline and progressive, gray
// or colour. PNG and JPEG are turned upright by their EXIF orientation. The
// size is checked with checkImageSize before any pixel memory is allocated.
// Throws ToolError, one sentence naming `name`, for a truncated, corrupt or
// unsupported file. `metadata` as for readAll.
RgbaImage decodeImage(std::string_view bytes, const std::string& name,
                      uint64_t maxPixels = kMaxPixels, Metadata* metadata = nullptr);
// A file's bytes ("-": standard input's), through the tool's one file
// reader. Throws ToolError.
std::string readFileBytes(const std::string& path);
// The bytes of a progressive JPEG rewritten, losslessly, as a sequential
// one: the same coefficients, tables and marker segments, so it decodes to
// the same pixels, and reading it twice (at a reduced size for the maps,
// then whole in bands) costs one progressive read instead of two, without
// a full image of coefficients held through both. Other bytes come back as
// they are, and so does a progressive file whose decoder would smooth its
// blocks (scans that leave low coefficients' bits unsent). Throws ToolError
// naming `name` for a corrupt file, as a read would.
std::string sequentialJpeg(std::string bytes, const std::string& name, uint64_t maxPixels);
// How a file is named in messages: "standard input" for "-".
std::string displayName(const std::string& path);
// Reads the file ("-": standard input) and decodes it. Throws ToolError.
RgbaImage readImageFile(const std::string& path, uint64_t maxPixels = kMaxPixels,
                        Metadata* metadata = nullptr);

// Encodes in one of the formats. PAM is always RGB_ALPHA, PPM and JPEG drop
// alpha.
std::string encodeImage(const RgbaImage& image, const ImageFormat& format,
                        const EncodeOptions& options = {});
// Writes encodeImage(...) through a temporary file and a rename.
void writeImageFile(const std::string& path, const RgbaImage& image, const ImageFormat& format,
                    const EncodeOptions& options = {});

// The libraries behind PNG and JPEG (formats/png.cpp, formats/jpeg.cpp),
// and PAM and PPM (formats/netpbm.cpp), for their rows and tests.
std::unique_ptr<ImageReader> openPng(std::string_view bytes, const std::string& name,
                                     uint64_t maxPixels);
std::unique_ptr<ImageReader> openPng(Input in, uint64_t maxPixels);
std::unique_ptr<ImageWriter> createPngWriter(uint32_t width, uint32_t height,
                                             const EncodeOptions& options, ByteSink sink);
std::unique_ptr<ImageReader> openJpeg(std::string_view bytes, const std::string& name,
                                      uint64_t maxPixels, uint32_t reduce = 1);
std::unique_ptr<ImageWriter> createJpegWriter(uint32_t width, uint32_t height,
                                              const EncodeOptions& options, ByteSink sink);
std::unique_ptr<ImageWriter> createNetpbmWriter(uint32_t width, uint32_t height, bool pam,
                                                const EncodeOptions& options, ByteSink sink);
// Whole images through one library (readAll and encodeImage).
RgbaImage decodePng(std::string_view bytes, const std::string& name, uint64_t maxPixels,
                    Metadata* metadata = nullptr);
std::string encodePng(const RgbaImage& image, const EncodeOptions& options);
RgbaImage decodeJpeg(std::string_view bytes, const std::string& name, uint64_t maxPixels,
                     Metadata* metadata = nullptr);
std::string encodeJpeg(const RgbaImage& image, const EncodeOptions& options);

} // namespace kelto

#endif
