// The image formats the tool reads and writes, as one table: a row a
// format, each defined in the format's own file in this folder (png.cpp,
// jpeg.cpp, netpbm.cpp). Everything that depends on the format asks the
// table: telling a file's format by its bytes, naming an output's format
// by its extension, the words --format takes, the help, the messages that
// list formats, and what metadata an output can carry (fit.cpp asks the
// row's carrier, never a format by name).
//
// Adding a format: a file here defining its row and KELTO_FORMAT_ROWS, and
// a kelto_format() line in tool/CMakeLists.txt, whose order is the table's:
// the order magic bytes are tried in and lists are written in.
#ifndef KELTO_TOOL_FORMATS_FORMAT_HPP
#define KELTO_TOOL_FORMATS_FORMAT_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tool/codec.hpp"
#include "tool/input.hpp"
#include "tool/metadata.hpp"

namespace kelto {

// Takes a sentence fragment about what is not written, without the file's
// name ("its XMP packet of 70000 bytes is not written: ...").
using Warn = std::function<void(const std::string&)>;

// What a format's container carries besides the pixels, and how: the rules
// that are the container's own. The shared rules (fitMetadata) run first
// and in between; each hook clears what the container cannot hold, telling
// it through `warn`.
struct MetadataCarrier {
  // The resolution in the units the container writes; x == 0 where it
  // cannot hold it.
  Resolution (*resolution)(const Resolution& resolution);
  // The most bytes of an ICC profile it holds, and how a message names
  // the holder ("a JPEG file").
  size_t mostIcc;
  std::string_view iccHolder;
  // The most bytes of an EXIF block it holds, thumbnail included, and how
  // a message names the holder ("a JPEG segment"): a thumbnail made anew
  // is made smaller until the block fits.
  size_t mostExif;
  std::string_view exifHolder;
  // After the profile and the resolution are fitted: the colour
  // information the container has a place for (sRGB, gAMA, cHRM).
  void (*fitColour)(Metadata& metadata, const Warn& warn);
  // Last: the blocks' sizes, extended XMP, comments and text as the
  // container holds them.
  void (*fitBlocks)(Metadata& metadata, const Warn& warn);
  // Where an EXIF block goes in a file this tool encoded (`file`, written
  // without one), and the bytes that carry it there.
  std::pair<size_t, std::string> (*placeExif)(std::string_view file, const std::string& exif);
};

struct ImageFormat {
  // How messages name it: "JPEG".
  std::string_view name;
  // Its extensions, lower case with the dot; the first is written, and
  // without the dot is the word --format takes for it (others are
  // accepted too). Empty: the tool never writes it.
  std::span<const std::string_view> extensions;
  // What it reads, in the list of formats a message gives: "JPEG", "a PPM,
  // PGM or PBM, binary or plain".
  std::string_view reads;
  // The same in the help, with what the reader does with it.
  std::string_view readsHelp;
  // Whether a file's first bytes (at most 16 are given) are this format's.
  bool (*detect)(std::string_view first);
  // A reader of the file's bytes, its header read and its size checked
  // (checkImageSize). `reduce` (1, 2, 4 or 8) asks for a read at that
  // fraction of the size, which only a format with reducedReads honours.
  std::unique_ptr<ImageReader> (*open)(std::string_view bytes, const std::string& name,
                                       uint64_t maxPixels, uint32_t reduce);
  // A reader that takes the file's rows as they are asked for, `in` at its
  // first byte; null (or a null result) where the file is read whole
  // instead.
  std::unique_ptr<ImageReader> (*openFile)(Input in, uint64_t maxPixels);
  // A writer of width x height pixels, its bytes to `sink` (null where
  // extensions is empty).
  std::unique_ptr<ImageWriter> (*createWriter)(uint32_t width, uint32_t height,
                                               const EncodeOptions& options, ByteSink sink);
  // What a written file holds: an alpha channel, one gray channel, and
  // the bits per sample.
  bool alpha;
  bool gray;
  int depth;
  // Its reader honours `reduce`: the maps are built from a reduced read.
  bool reducedReads;
  // Its writer takes --subsampling (EncodeOptions::subsampling), and the
  // settings of an input of the same format (a JPEG's).
  bool qualityOptions;
  // Its writer takes --quality (EncodeOptions::quality), and --lossless
  // (EncodeOptions::lossless).
  bool quality;
  bool lossless;
  // Where a second decode is slow: a file of up to this many pixels
  // written to another format is held whole rather than read twice; 0:
  // read twice.
  uint64_t holdWholeUpTo;
  // What it carries besides the pixels; null: nothing.
  const MetadataCarrier* carrier;
  // Help: the options its writer takes, after its extensions (" (--quality,
  // --subsampling)"); what it keeps of the metadata that others do not.
  std::string_view writesHelp;

  bool writable() const { return !extensions.empty(); }
  // ".jpg"
  std::string_view extension() const { return extensions.empty() ? "" : extensions.front(); }
  // "jpg": the word --format takes for it.
  std::string_view word() const { return extension().substr(extension().empty() ? 0 : 1); }
};

// Every row, in the table's order.
std::span<const ImageFormat* const> imageFormats();
// The row whose extension is `word` (with or without its dot, any case):
// formatNamed("jpg"). For the tool's own code and tests, which name a
// format they know: one that is not in the table is a fault.
const ImageFormat& formatNamed(std::string_view word);
// The format whose magic bytes `first` begins with, or null.
const ImageFormat* detectFormat(std::string_view first);

// The format an output's name asks for by its extension. Throws
// UsageError, naming the extensions, where it asks for none; in a batch
// (`batchInput`: the input the output is named after) naming the input.
const ImageFormat& formatToWrite(const std::string& path, const std::string* batchInput = nullptr);

// Lists for messages and help, from the table: the items joined with ", "
// and `last` before the last one ("png, jpg, pam or ppm").
enum class Listing {
  Names,      // "PNG, JPEG" ...: every writable format's name
  Words,      // "png, jpg": the words --format takes
  Extensions, // ".png, .jpg, .jpeg": every extension written
  Extension,  // ".png, .jpg": the extension each format is written with
  Reads,      // what is read: "PNG, JPEG, PAM, or a PPM, PGM or PBM, binary or plain"
  ReadsHelp,  // the same for the help: each row's readsHelp
};
// Only the rows `keep` is true for, where given.
std::string listFormats(Listing listing, std::string_view last,
                        bool (*keep)(const ImageFormat&) = nullptr);

} // namespace kelto

// In a format's file, inside namespace kelto: the rows it adds to the
// table, in their order (KELTO_FORMAT_ROWS(png, &kPng)). `id` is the
// file's name in its kelto_format() line.
#define KELTO_FORMAT_ROWS(id, ...)                                                                 \
  std::span<const ImageFormat* const> keltoFormatRows_##id() {                                     \
    static const ImageFormat* const rows[] = {__VA_ARGS__};                                        \
    return rows;                                                                                   \
  }

#endif
