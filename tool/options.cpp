/*
 * Turns the words of a kelto command line into a filled CommandLine, or throws UsageError with a
 * message for the user, and hands the same tables out as data for help texts and JSON.
 * parseCommandLine finds the command in kCommands, looks up each option in kOptions by name and
 * command, and lets applyOption store its value. Checks that need the whole line come last, in
 * finishApply for apply and at the end of parseCommandLine for the other commands. Look options
 * wait in an Explicit until then, so the order of options on the line does not matter.
 * commandDocs, optionLimits and optionLimitsJson read the constant tables and need no parsing
 * first.
 */
#include "tool/options.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "tool/codec.hpp"
#include "tool/errors.hpp"
#include "tool/formats/format.hpp"
#include "tool/look.hpp"

namespace kelto {
namespace {

// The six characters the C locale counts as white space, compared directly so that neither the
// current locale nor a negative char matters.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A std::string copy, so that a message can be joined with + and a literal, which a string_view
// does not offer.
std::string named(std::string_view option) { return std::string(option); }

// Changes ASCII A to Z alone; bytes above 127, such as those of UTF-8 letters, pass through
// unchanged.
std::string lowerCase(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return result;
}

// A default as the help shows it: 0.125, 0.5, 1.
std::string formatNumber(float value) {
  // The stream's default of six significant digits drops trailing zeros, so 0.50 shows as 0.5 and
  // 1.0 as 1. Large values turn to exponents, which is why rangeText prints whole numbers another
  // way.
  std::ostringstream text;
  text << value;
  return text.str();
}

} // namespace

// Accepts whatever strtof reads in full, including hexadecimal, inf and nan. No range is checked
// here: a caller with limits has to compare the result itself, as mapScaleValue does.
float parseFloatValue(std::string_view option, std::string_view text) {
  if (text.empty()) {
    throw UsageError(named(option) + " needs a number, but its value is empty.");
  }
  // strtof needs a terminated string, which a string_view does not promise. The search for a NUL
  // below matters because strtof would stop at one inside the text, and "1", NUL, "x" would pass
  // as 1.
  const std::string copy(text);
  const char* begin = copy.c_str();
  char* end = nullptr;
  // strtof skips leading white space; the value has to be the number alone.
  if (!isSpace(copy.front()) && copy.find('\0') == std::string::npos) {
    // strtof sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise be taken for this call's.
    errno = 0;
    const float value = std::strtof(begin, &end);
    const int err = errno;
    // Something was read and nothing is left over: for "0.5x" `end` stops at the x, and the text
    // falls through to the error at the bottom.
    if (end != begin && *end == '\0') {
      // ERANGE separates an overflow from the word inf: 1e39 gives infinity with ERANGE and is
      // refused, while "inf" gives infinity without it and is accepted.
      if (err == ERANGE && std::isinf(value)) {
        throw UsageError(named(option) + " value " + quote(text) +
                         " is too large for a single-precision float.");
      }
      // Underflow (ERANGE with a tiny or zero result) keeps strtof's
      // rounded value: subnormals are ordinary values here.
      return value;
    }
  }
  // Reached for leading white space, a NUL inside, text that is no number and a number with
  // something after it.
  throw UsageError(named(option) + " needs a number, not " + quote(text) +
                   " (for example 0.5, -0x1p-3, inf or nan).");
}

// Uses the same bounds as kThreadLimits, so a thread count parsed here and one parsed from a
// --threads row obey one range. The narrowing cast loses nothing, as the value is at most
// kMaxThreads.
unsigned parseThreadCount(std::string_view option, std::string_view text) {
  return static_cast<unsigned>(parseWholeNumber(option, text, 0, kMaxThreads));
}

// Digits alone, with no sign, space or point; `min` and `max` are both allowed. Leading zeros are
// fine, so "007" is 7, but they count towards the length limit.
uint64_t parseWholeNumber(std::string_view option, std::string_view text, uint64_t min,
                          uint64_t max) {
  uint64_t value = 0;
  // Eighteen digits give at most 999,999,999,999,999,999, well below the 2^64 limit, so an
  // accepted value cannot have wrapped around. A longer text still goes through the loop, but `ok`
  // is already false and its value is not used.
  bool ok = !text.empty() && text.size() <= 18;
  for (char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    // For "42" the value goes 0, 4, then 4 * 10 + 2 = 42.
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!ok || value < min || value > max) {
    throw UsageError(named(option) + " needs a whole number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not " + quote(text) + ".");
  }
  return value;
}

// Pairs each encoding option found on the line with a test for the formats that take it.
// finishApply runs the tests against the output's format and reuses the same test to list the
// formats that would do, so the check and its message agree.
std::vector<EncodingOption> encodingOptionsGiven(const ApplyArgs& args) {
  std::vector<EncodingOption> given;
  // `quality` holds a default even when the option is absent, so the separate flag is what tells
  // that the user gave one.
  if (args.qualityGiven) {
    given.push_back({"--quality", [](const ImageFormat& f) { return f.quality; }});
  }
  // Tests `qualityOptions` and not `quality`, so a format can take --quality and still refuse
  // --subsampling.
  if (args.subsampling) {
    given.push_back({"--subsampling", [](const ImageFormat& f) { return f.qualityOptions; }});
  }
  if (args.lossless) {
    given.push_back({"--lossless", [](const ImageFormat& f) { return f.lossless; }});
  }
  return given;
}

namespace {

// What an option sets, as opposed to how a row describes it: the three --threads rows share
// Opt::Threads. applyOption switches on it without a default case, and parseCommandLine uses it to
// spot an option given twice. A new value needs a row in kOptions and a case there.
enum class Opt {
  Kernel,
  Preset,
  Strength,
  Saturation,
  Colour,
  XMult,
  YMult,
  Upper,
  Lower,
  Preview,
  MapScale,
  MapBlocks,
  Threads,
  Jobs,
  Module,
  MaxPixels,
  Quality,
  Subsampling,
  Lossless,
  Opaque,
  NoClobber,
  SkipExisting,
  Verbose,
  Quiet,
  Strip,
  Compare,
  CompareWidth,
  OutDir,
  Format,
  Presets,
  Strengths,
  TileWidth,
  Port,
  Open,
  Help
};

// One bit per command, so that a row can name several: kApply | kMaps | kSheet is 1 + 2 + 8 = 11.
// A new command needs the next power of two and a place in kEvery, or findOption would not find
// --help for it.
enum : unsigned {
  kApply = 1,
  kMaps = 2,
  kInfo = 4,
  kSheet = 8,
  kPreview = 16,
  kEvery = kApply | kMaps | kInfo | kSheet | kPreview
};

// One row per option and the commands that take it. The parser reads this
// table, and the help texts, the man page and the shell completion are
// written from it (tool/help.cpp), so none of them can drift from what is
// parsed. An option that means something else for another command has a row
// per meaning. In `help`, @NAME@ stands for a value the code defines (see
// fillIn below). `value` names the option's value in the help; an option
// without one is a flag.
// `limits` is what a number takes (its type and range): the parser checks
// it and @RANGE@ in the help says it, so that the two cannot disagree.
struct OptionRow {
  std::string_view name;
  // Selects the case in applyOption; rows with the same name carry the same value here.
  Opt opt;
  // Bits of the commands that take this row. Two rows with one name must not share a bit, because
  // findOption stops at the first match and the second row would never be reached for that
  // command.
  unsigned commands;
  std::string_view value;
  // Passed on to the docs by commandDocs; the parser does not look at it.
  ValueKind kind;
  std::string_view help;
  // Enforced for whole numbers and for --map-scale. With Bound::Documented, as for --strength and
  // --saturation, the range is told in the help while applyOption stores a number outside it as
  // given.
  Limits limits = {};
};

// Shared by the three --threads rows, which lets limitsOf return the first of them for any
// command.
constexpr Limits kThreadLimits{NumberType::Whole, 0, kMaxThreads};

// The order of the rows is the order in which commandDocs lists a command's options. Rows of
// different meaning for one name, such as --upper to read a map and --upper to write one, are kept
// apart by their command bits.
constexpr OptionRow kOptions[] = {
    {"--preset", Opt::Preset, kApply, "NAME", ValueKind::Word, "the look: @PRESETS@"},
    {"--kernel", Opt::Kernel, kApply, "NAME", ValueKind::Word, "@KERNELS@ (default: the preset's)"},
    {"--strength",
     Opt::Strength,
     kApply,
     "F",
     ValueKind::Number,
     "weight of the level maps, @RANGE@ (default: the preset's)",
     {NumberType::Float, kStrengthMin, kStrengthMax, Bound::Documented}},
    {"--saturation",
     Opt::Saturation,
     kApply,
     "F",
     ValueKind::Number,
     "the kernel's saturation, exactly, @RANGE@ (default: the preset's multiple of "
     "the saturation that keeps the photograph's colours with its maps)",
     {NumberType::Float, kSaturationMin, kSaturationMax, Bound::Documented}},
    {"--colour",
     Opt::Colour,
     kApply,
     "F",
     ValueKind::Number,
     "colour as a multiple of what keeps the photograph's colours: 1 keeps them, 1.2 gives a "
     "fifth more, 0 none (default: the preset's)",
     {NumberType::Float}},
    {"--map-scale",
     Opt::MapScale,
     kApply | kMaps | kSheet,
     "F",
     ValueKind::Number,
     "size of the built maps over the image's, @RANGE@ (default @MAP_SCALE@)",
     {NumberType::Float, 0, 1, Bound::AboveMin}},
    {"--map-blocks",
     Opt::MapBlocks,
     kApply | kMaps | kSheet,
     "N",
     ValueKind::Number,
     "blocks along the shorter side that the local levels are measured in, @RANGE@ (default "
     "@MAP_BLOCKS@): more is more local",
     {NumberType::Whole, 1, kx::kMaxMapBlocks}},
    {"--upper", Opt::Upper, kApply, "MAP.pfm", ValueKind::File,
     "upper-level map, grayscale PFM on the 0-255 scale (default: built from IN)"},
    {"--lower", Opt::Lower, kApply, "MAP.pfm", ValueKind::File,
     "lower-level map, grayscale PFM on the 0-255 scale (default: built from IN)"},
    {"--upper", Opt::Upper, kMaps, "U.pfm", ValueKind::File, "write the upper-level map here"},
    {"--lower", Opt::Lower, kMaps, "L.pfm", ValueKind::File, "write the lower-level map here"},
    {"--preview", Opt::Preview, kMaps, "P.png", ValueKind::File,
     "write a picture of both maps here, the upper on the left"},
    {"--x-mult",
     Opt::XMult,
     kApply,
     "F",
     ValueKind::Number,
     "image column to map column scale (default: fits the map)",
     {NumberType::Float}},
    {"--y-mult",
     Opt::YMult,
     kApply,
     "F",
     ValueKind::Number,
     "image row to map row scale (default: fits the map)",
     {NumberType::Float}},
    {"--quality",
     Opt::Quality,
     kApply,
     "N",
     ValueKind::Number,
     "JPEG, WebP, HEIF and AVIF quality, @RANGE@ (default: a JPEG input's own, estimated from "
     "its quantization "
     "tables, at least @INEXACT_QUALITY@ where they are not the standard ones scaled; "
     "otherwise @QUALITY@)",
     {NumberType::Whole, 1, 100}},
    {"--subsampling", Opt::Subsampling, kApply, "S", ValueKind::Word,
     "JPEG chroma sampling: 444 keeps the colour at full resolution, 422 halves it across, 420 "
     "across and down (default: a JPEG input's own where it is one of these; otherwise 420)"},
    {"--lossless", Opt::Lossless, kApply, "", ValueKind::None,
     "WebP: write it lossless, every pixel as it is (default: lossy at --quality)"},
    {"--opaque", Opt::Opaque, kApply, "", ValueKind::None,
     "write alpha 255 even when the input has alpha (so a @NO_ALPHA_OUTPUTS@ output does not "
     "warn that it drops the transparency)"},
    {"--no-clobber", Opt::NoClobber, kApply, "", ValueKind::None,
     "never replace an existing file: an output that exists fails, and is left as it was"},
    {"--skip-existing", Opt::SkipExisting, kApply, "", ValueKind::None,
     "keep an output that exists and skip its input, to finish a stopped batch (the summary "
     "counts what was kept; a --compare file that exists fails the input, nothing written)"},
    {"--compare", Opt::Compare, kApply, "FILE", ValueKind::File,
     "also write the input and the result side by side, with the input's ICC profile and no "
     "other metadata"},
    {"--compare-width",
     Opt::CompareWidth,
     kApply,
     "N",
     ValueKind::Number,
     "width of that picture, at most the full size (default: full size)",
     {NumberType::Whole, 16, 1u << 16}},
    {"--out-dir", Opt::OutDir, kApply, "DIR", ValueKind::Folder,
     "process every IN, writing DIR/<name of IN>"},
    {"--format", Opt::Format, kApply, "EXT", ValueKind::Word,
     "with --out-dir or OUT -: write @FORMAT_WORDS@ files (default with --out-dir: the "
     "input's own format)"},
    {"--strip", Opt::Strip, kApply, "", ValueKind::None,
     "write no metadata (by default the ICC profile, EXIF with a thumbnail made anew, XMP, "
     "IPTC, comments, PNG text and the resolution are kept)"},
    {"--jobs",
     Opt::Jobs,
     kApply,
     "N",
     ValueKind::Number,
     "files processed at once with --out-dir, @RANGE@ (default 0: chosen by the tool)",
     {NumberType::Whole, 0, 64}},
    {"--verbose", Opt::Verbose, kApply, "", ValueKind::None,
     "a line per file with the time of each stage, and a JPEG output's quality and chroma "
     "sampling and where they come from"},
    {"--quiet", Opt::Quiet, kApply, "", ValueKind::None,
     "no progress bar, warnings or summary; errors are still told"},
    {"--max-pixels",
     Opt::MaxPixels,
     kApply | kMaps | kSheet | kPreview,
     "N",
     ValueKind::Number,
     "refuse larger images before reading their pixels (default @MAX_PIXELS@)",
     {NumberType::Whole, 1, static_cast<double>(uint64_t{1} << 48)}},
    {"--threads", Opt::Threads, kApply, "N", ValueKind::Number,
     "threads the kernel runs on, @RANGE@ (default 0: up to 4 for one file, or a share of the "
     "cores in a batch)",
     kThreadLimits},
    {"--threads", Opt::Threads, kMaps, "N", ValueKind::Number,
     "threads the maps are built on, @RANGE@ (default 0: one per core)", kThreadLimits},
    {"--threads", Opt::Threads, kSheet, "N", ValueKind::Number,
     "threads the maps are built and the looks applied on, @RANGE@ (default 0: one per core)",
     kThreadLimits},
    {"--module", Opt::Module, kApply | kInfo | kSheet | kPreview, "PATH", ValueKind::File,
     "the module to load (default: the installed libkx.kelto.so, in ../modules from the "
     "runtime's folder)"},
    {"--presets", Opt::Presets, kSheet, "LIST", ValueKind::Word,
     "a tile per preset, named and separated by commas (default: every preset)"},
    {"--strengths",
     Opt::Strengths,
     kSheet,
     "LIST",
     ValueKind::Number,
     "a tile per strength of the default preset instead, separated by commas (0.3,0.5,0.8)",
     {NumberType::Float}},
    {"--tile-width",
     Opt::TileWidth,
     kSheet,
     "N",
     ValueKind::Number,
     "width of each tile, @RANGE@ (default @TILE_WIDTH@; never wider than IN)",
     {NumberType::Whole, 16, 4096}},
    {"--port",
     Opt::Port,
     kPreview,
     "N",
     ValueKind::Number,
     "the port to listen on, on 127.0.0.1 only, @RANGE@ (default: a free one)",
     {NumberType::Whole, 1, 65535}},
    {"--out-dir", Opt::OutDir, kPreview, "DIR", ValueKind::Folder,
     "where Save writes, under each photo's own name (default: beside each photo, its name "
     "ending in @PREVIEW_SUFFIX@)"},
    {"--open", Opt::Open, kPreview, "", ValueKind::None,
     "open the page in the desktop's browser (xdg-open)"},
    {"--help", Opt::Help, kEvery, "", ValueKind::None, "show this help and exit (also -h)"},
};

// The commands, in the order the help lists them. `usage` holds the synopsis
// lines after "kelto "; `description` and `notes` are paragraphs (separated
// by blank lines) before and after the options.
struct CommandRow {
  std::string_view name;
  Command command;
  // Matched against OptionRow::commands; each command has its own single bit.
  unsigned bit;
  // A line break separates one synopsis from the next; commandDocs splits them there.
  std::string_view usage;
  // Copied into the docs without fillIn, so an @NAME@ written here would appear as it stands.
  // `description` and `notes` do go through fillIn.
  std::string_view summary;
  std::string_view description;
  std::string_view notes;
  std::string_view operands; // extension of the operand files for completion ("" any file)
};

// Also supplies the list of names in the unknown-command message, in this order. Help and Version
// have no row: they are recognised by parseCommandLine before the table is searched.
constexpr CommandRow kCommands[] = {
    {"apply", Command::Apply, kApply,
     "apply [options] IN OUT\n"
     "apply [options] IN... --out-dir DIR",
     "tone-map photographs",
     "Tone-maps a photograph. IN is a @READS@ image (told by its content; - reads standard "
     "input); OUT's extension names the format written: @WRITES@ (- writes standard output, in "
     "the format of --format); a @QUALITY_OUTPUTS@ written from a @QUALITY_OUTPUTS@ keeps its "
     "quality and chroma sampling. An input with alpha keeps it (@ALPHA_OUTPUTS@) unless "
     "--opaque; a @NO_ALPHA_OUTPUTS@ output, which cannot hold it, warns when a pixel is not "
     "opaque. A gray input (one that stores a single gray channel) stays gray in a "
     "@GRAY_OUTPUTS@ output (one gray channel, with alpha if kept); @RGB_OUTPUTS@ outputs are "
     "RGB. The level maps are built from the photograph unless given.",
     "A missing one of --upper and --lower is flat (upper 255, lower 0) at the size of the given "
     "one. Every pixel's scaled map position must fall inside both maps. A strength or "
     "saturation outside its range is applied as given, with a warning.\n\n"
     "@METADATA_OUTPUTS@ outputs keep the photograph's ICC profile, EXIF, XMP, IPTC, comments, "
     "PNG text and resolution (PNG text goes into JPEG comments as \"keyword: text\"); a picture "
     "turned upright by its EXIF orientation is written with orientation 1, and an EXIF "
     "thumbnail is made anew from the result (where it cannot be, as when a JPEG's EXIF "
     "segment has no room for it, it is left out with a warning). An EXIF block too large for "
     "a JPEG segment loses its thumbnail first and keeps the rest, with a warning; only one "
     "too large even then is left out whole, with a warning. A PNG's tIME is not written: "
     "the old time would be false, and the time of the run would make the output differ from "
     "run to run. Nor are a JPEG's multi-picture data (APP2 MPF) and the APPn segments the tool "
     "does not know, which a warning names; JFIF and Adobe APP14 segments are the encoder's "
     "own. @NO_METADATA_OUTPUTS@ hold none of it, which a warning says once a run. The "
     "--compare picture keeps the ICC profile alone: both its halves are in the input's colour "
     "space. --out-dir is made if it is missing.\n\n"
     "Files are written through a temporary file and a rename; an output may not be an input "
     "file. A progress bar shows on a terminal.",
     ""},
    {"maps", Command::Maps, kMaps, "maps [options] IN", "write the level maps apply would build",
     "Builds the two level maps apply would build for IN and writes them as PFM files to inspect "
     "or edit and pass back to apply (--upper, --lower), and a picture of them (--preview): at "
     "least one of the three.",
     "", ""},
    {"sheet", Command::Sheet, kSheet, "sheet [options] IN OUT", "a contact sheet of the looks",
     "Writes a contact sheet to OUT: IN beside the looks of --presets (default: every preset) or "
     "of --strengths, each look as apply's result scaled down to the tile's width and, beside "
     "it, a crop at full size of where the looks differ most, labelled with the look and its "
     "figures (detail, clip, shadow). OUT's extension names the format.",
     "", ""},
    {"info", Command::Info, kInfo, "info [MODULE.so]", "show what a module declares",
     "Prints the globals, kernels and object slots a module declares (default: the module apply "
     "loads).",
     "", "so"},
    {"preview", Command::Preview, kPreview, "preview [options] PHOTO...",
     "choose the look by eye in a browser",
     "Serves a page on this machine (127.0.0.1 only) that shows each PHOTO with the look's "
     "settings on sliders, before and after, and saves the results. It prints the page's "
     "address, which holds a key the page needs (keep it to yourself: whoever has it can "
     "save photos); it serves until stopped with Ctrl-C, or until an hour passes with no "
     "request. What the page shows is apply's result with those settings, scaled down to the "
     "window, and Save writes the very file apply writes, whose command line the page shows.",
     "Save never replaces a file unless asked to on the page. The photos are read once and "
     "held in memory while the page shows them.",
     ""},
};

// An exact match, case included. The result points into the constant table and so stays valid for
// the whole run; null means no such command.
const CommandRow* findCommand(std::string_view name) {
  for (const CommandRow& command : kCommands) {
    if (command.name == name) {
      return &command;
    }
  }
  return nullptr;
}

// Labels the first preset as the default, so kx::presets() has to list the default first for the
// help to be right. The three items in brackets are the kernel, the strength and the neutral
// multiple.
std::string presetList() {
  std::string text;
  const auto all = kx::presets();
  for (size_t i = 0; i < all.size(); ++i) {
    const kx::Preset& preset = all[i];
    // The separator goes before an item: with three presets it is nothing, then ", ", then " or ";
    // with two it goes straight to " or ".
    text += i == 0 ? "" : (i + 1 == all.size() ? " or " : ", ");
    text += std::string(preset.name) + " (" + (i == 0 ? "default: " : "") + preset.kernel + ", " +
            formatNumber(preset.strength) + ", " + formatNumber(presetNeutralMultiple(preset)) +
            ")";
  }
  return text;
}

// The runtime's kernels: "kelto01, kelto23 or kelto45".
std::string kernelList() {
  // Serves both the @KERNELS@ placeholder and the error for a wrong --kernel, so the two name the
  // same kernels.
  std::string text;
  const auto names = kx::kernelNames();
  for (size_t i = 0; i < names.size(); ++i) {
    text += i == 0 ? "" : (i + 1 == names.size() ? " or " : ", ");
    text += names[i];
  }
  return text;
}

// Filters that fillIn passes to listFormats. They come in pairs of opposites, so a format cannot
// turn up on both sides of a pair in the help.
bool holdsAlpha(const ImageFormat& format) { return format.alpha; }
bool holdsNoAlpha(const ImageFormat& format) { return !format.alpha; }
bool holdsGray(const ImageFormat& format) { return format.gray; }
bool holdsNoGray(const ImageFormat& format) { return !format.gray; }
// A format with a carrier is the one the help describes as keeping metadata; no separate flag
// exists that could disagree with it.
bool holdsMetadata(const ImageFormat& format) { return format.carrier != nullptr; }
bool holdsNoMetadata(const ImageFormat& format) { return format.carrier == nullptr; }

// ".png, .jpg/.jpeg (--quality, --subsampling), .pam or .ppm"
std::string writesList() {
  // The items are collected before they are joined, because read-only formats are skipped: the
  // last entry of imageFormats() may not be the last one shown, and " or " has to stand before the
  // latter.
  std::vector<std::string> items;
  for (const ImageFormat* format : imageFormats()) {
    if (!format->writable()) {
      continue;
    }
    std::string item;
    // Extensions of one format are joined by a slash, so it stays a single item in the list.
    for (const std::string_view extension : format->extensions) {
      item += (item.empty() ? "" : "/") + std::string(extension);
    }
    items.push_back(item + std::string(format->writesHelp));
  }
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == items.size() ? " or " : ", ") + items[i];
  }
  return text;
}

// "1 to 100", "above 0 and at most 1": a row's range as the help says it.
std::string rangeText(const Limits& limits) {
  // Tested before the type, since this bound leaves the minimum itself out and "0 to 1" would
  // wrongly include 0. --map-scale gives "above 0 and at most 1".
  if (limits.bound == Bound::AboveMin) {
    return "above " + formatNumber(static_cast<float>(limits.min)) + " and at most " +
           formatNumber(static_cast<float>(limits.max));
  }
  // Whole numbers avoid formatNumber, whose six digits would show 2^48 as 2.81475e+14 instead of
  // 281474976710656.
  if (limits.type == NumberType::Whole) {
    return std::to_string(static_cast<uint64_t>(limits.min)) + " to " +
           std::to_string(static_cast<uint64_t>(limits.max));
  }
  return formatNumber(static_cast<float>(limits.min)) + " to " +
         formatNumber(static_cast<float>(limits.max));
}

// The help text with the values the code defines filled in; @RANGE@ is
// `limits`' range.
std::string fillIn(std::string_view help, const Limits& limits = {}) {
  // Defaults are read from freshly made MapSettings, ApplyArgs and SheetArgs, so the help follows
  // a changed default without an edit to its text.
  const MapSettings map;
  const std::pair<std::string_view, std::string> values[] = {
      {"@PRESETS@", presetList()},
      {"@KERNELS@", kernelList()},
      {"@MAP_SCALE@", formatNumber(map.scale)},
      {"@MAP_BLOCKS@", std::to_string(map.blocks)},
      {"@MAX_MAP_BLOCKS@", std::to_string(kx::kMaxMapBlocks)},
      {"@QUALITY@", std::to_string(ApplyArgs{}.quality)},
      {"@INEXACT_QUALITY@", std::to_string(kInexactQualityMin)},
      {"@TILE_WIDTH@", std::to_string(SheetArgs{}.tileWidth)},
      {"@PREVIEW_SUFFIX@", std::string(kPreviewSuffix)},
      {"@READS@", listFormats(Listing::ReadsHelp, ", or ")},
      {"@WRITES@", writesList()},
      {"@FORMAT_WORDS@", listFormats(Listing::Words, " or ")},
      {"@QUALITY_OUTPUTS@",
       listFormats(Listing::Names, " or ", [](const ImageFormat& f) { return f.qualityOptions; })},
      {"@ALPHA_OUTPUTS@", listFormats(Listing::Names, ", ", holdsAlpha)},
      {"@NO_ALPHA_OUTPUTS@", listFormats(Listing::Names, " or ", holdsNoAlpha)},
      {"@GRAY_OUTPUTS@", listFormats(Listing::Names, " or ", holdsGray)},
      {"@RGB_OUTPUTS@", listFormats(Listing::Names, " and ", holdsNoGray)},
      {"@METADATA_OUTPUTS@", listFormats(Listing::Names, " and ", holdsMetadata)},
      {"@NO_METADATA_OUTPUTS@", listFormats(Listing::Names, " and ", holdsNoMetadata)},
      {"@RANGE@", limits.bound == Bound::None ? "" : rangeText(limits)},
      {"@MAX_PIXELS@",
       std::to_string(kMaxPixels) + (SIZE_MAX > 0xffffffffu ? ", which suits 24 GiB of memory"
                                                            : ": what a 32-bit process can hold")},
  };
  std::string text(help);
  // Names are replaced in the order of the table above, so an inserted value that held a later
  // name would have that one filled in too. A name missing from the table stays in the text as it
  // is.
  for (const auto& [name, value] : values) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
      text.replace(at, name.size(), value);
      // Continues after the inserted text, so a value that contained its own name could not loop
      // for ever.
      at += value.size();
    }
  }
  return text;
}

// The fixed words an option takes, which commandDocs passes on; empty for an option whose value is
// free or that has none. The parser does not use this list: applyOption makes its own checks, so
// the three subsampling words have to be changed in both places. For --format it gives one word
// per writable format, although the parser also takes other extensions of it.
std::vector<std::string> wordsOf(Opt opt) {
  std::vector<std::string> words;
  if (opt == Opt::Preset || opt == Opt::Presets) {
    for (const kx::Preset& preset : kx::presets()) {
      words.emplace_back(preset.name);
    }
  } else if (opt == Opt::Kernel) {
    words.assign(kx::kernelNames().begin(), kx::kernelNames().end());
  } else if (opt == Opt::Format) {
    for (const ImageFormat* format : imageFormats()) {
      if (format->writable()) {
        words.emplace_back(format->word());
      }
    }
  } else if (opt == Opt::Subsampling) {
    words = {"444", "422", "420"};
  }
  return words;
}

// A command without a row, such as Help or Version, gets 0, which matches no option row.
unsigned commandBit(Command command) {
  for (const CommandRow& row : kCommands) {
    if (row.command == command) {
      return row.bit;
    }
  }
  return 0;
}

// The name alone is not enough: --threads has three rows, and for sheet (bit 8) the first two fail
// the test and the third is returned. An option of another command gives null, so --quality after
// info is reported as unknown.
const OptionRow* findOption(std::string_view name, Command command) {
  for (const OptionRow& entry : kOptions) {
    if (entry.name == name && (entry.commands & commandBit(command)) != 0) {
      return &entry;
    }
  }
  return nullptr;
}

// Checks for an empty name and nothing else, as from "--upper="; whether the file exists or can be
// written is not looked at here.
std::string fileValue(std::string_view option, const std::string& value) {
  if (value.empty()) {
    throw UsageError(named(option) + " needs a file name, but its value is empty.");
  }
  return value;
}

// A whole number within the row's range.
uint64_t wholeValue(const OptionRow& entry, const std::string& value) {
  // The limits are doubles so that one type serves both kinds of number. The largest written out
  // in the table, 2^48, is a power of two and comes back exactly. The range also makes the
  // narrowing casts in applyOption lossless, as with a port of at most 65535.
  return parseWholeNumber(entry.name, value, static_cast<uint64_t>(entry.limits.min),
                          static_cast<uint64_t>(entry.limits.max));
}

float mapScaleValue(const OptionRow& entry, const std::string& value) {
  const float scale = parseFloatValue(entry.name, value);
  // Written as a negated condition so that nan, for which both comparisons are false, is refused
  // as well. 0 is refused and 1 accepted.
  if (!(scale > entry.limits.min && scale <= entry.limits.max)) {
    throw UsageError(named(entry.name) + " must be " + rangeText(entry.limits) +
                     " (the map's size over the image's), not " + quote(value) + ".");
  }
  return scale;
}

// The items of a comma-separated list, none empty.
std::vector<std::string> commaList(std::string_view option, const std::string& value) {
  // For "a,b" the positions go 0, 2, 4: the items are "a" and "b", and 4 lies past the length 3.
  std::vector<std::string> items;
  // `<=` and not `<`, so that a comma at the end leads to one more, empty item and is refused. An
  // empty value is refused the same way, so a returned list has at least one item.
  for (size_t at = 0; at <= value.size();) {
    const size_t end = std::min(value.find(',', at), value.size());
    items.push_back(value.substr(at, end - at));
    if (items.back().empty()) {
      throw UsageError(named(option) +
                       " needs a list separated by commas with nothing empty, "
                       "not " +
                       quote(value) + ".");
    }
    at = end + 1;
  }
  return items;
}

// Returns the names in the order given, repeats included, once every one of them is known to
// kx::findPreset.
std::vector<std::string> presetNames(std::string_view option, const std::string& value) {
  std::vector<std::string> names = commaList(option, value);
  for (const std::string& name : names) {
    if (kx::findPreset(name) == nullptr) {
      std::string known;
      for (const kx::Preset& preset : kx::presets()) {
        known += known.empty() ? "" : ", ";
        known += preset.name;
      }
      throw UsageError(named(option) + " takes presets of " + known + ", not " + quote(name) + ".");
    }
  }
  return names;
}

// Look options given on the line, kept apart from ApplyArgs because the preset they are combined
// with may come later. It derives from LookOverrides so that finishApply can pass it to
// resolveLook as it is.
struct Explicit : LookOverrides {
  // Empty when neither was given. It refers to a name in kOptions, a literal, so it does not
  // dangle when the argument strings go.
  std::string_view mapSetting; // the last --map-scale or --map-blocks given
};

// Stores one option in the arguments of the line's command. `entry` must come from findOption for
// that command, since cases such as --quality write to `line.apply` without asking; `value` is
// empty for a flag. Rules that involve a second option or the file names are left to the end of
// parsing.
void applyOption(CommandLine& line, Explicit& given, const OptionRow& entry,
                 const std::string& value) {
  ApplyArgs& a = line.apply;
  MapsArgs& m = line.maps;
  SheetArgs& sh = line.sheet;
  // These two pick the destination where commands share an option; in most of those cases apply is
  // what remains when neither is true.
  const bool maps = line.command == Command::Maps;
  const bool sheet = line.command == Command::Sheet;
  switch (entry.opt) {
  case Opt::Kernel: {
    const auto names = kx::kernelNames();
    if (std::find(names.begin(), names.end(), std::string_view(value)) == names.end()) {
      throw UsageError("--kernel must be " + kernelList() + ", not " + quote(value) + ".");
    }
    // Goes into `given` and not `a.kernel`, which finishApply overwrites with the resolved look.
    given.kernel = value;
    break;
  }
  case Opt::Preset: {
    // Only the name is kept. Its kernel, strength and saturation are worked out in finishApply, so
    // "--strength 0.5 --preset X" and the reverse order give the same result.
    if (kx::findPreset(value) != nullptr) {
      a.preset = value;
      return;
    }
    std::string names;
    for (const kx::Preset& preset : kx::presets()) {
      names += names.empty() ? "" : ", ";
      names += preset.name;
    }
    throw UsageError("--preset must be one of " + names + ", not " + quote(value) + ".");
  }
  case Opt::Strength:
    // A value outside the documented range is kept here without an error, and so are inf and nan.
    given.strength = parseFloatValue(entry.name, value);
    break;
  case Opt::Saturation:
    given.saturation = parseFloatValue(entry.name, value);
    break;
  case Opt::Colour:
    given.colour = parseFloatValue(entry.name, value);
    break;
  case Opt::XMult:
    a.xMult = parseFloatValue(entry.name, value);
    break;
  case Opt::YMult:
    a.yMult = parseFloatValue(entry.name, value);
    break;
  // A map to read for apply, a file to write for maps; the parser treats both as a non-empty name.
  case Opt::Upper:
    (maps ? m.upper : a.upper) = fileValue(entry.name, value);
    break;
  case Opt::Lower:
    (maps ? m.lower : a.lower) = fileValue(entry.name, value);
    break;
  case Opt::Preview:
    m.preview = fileValue(entry.name, value);
    break;
  case Opt::MapScale:
    // Remembered so that finishApply can refuse it beside --upper or --lower and name the option
    // in the message. For maps and sheet it is recorded but not read.
    given.mapSetting = entry.name;
    (sheet ? sh.map : maps ? m.map : a.map).scale = mapScaleValue(entry, value);
    break;
  case Opt::MapBlocks:
    given.mapSetting = entry.name;
    (sheet  ? sh.map
     : maps ? m.map
            : a.map)
        .blocks = static_cast<uint32_t>(wholeValue(entry, value));
    break;
  case Opt::Threads:
    (sheet  ? sh.threads
     : maps ? m.threads
            : a.threads) = static_cast<unsigned>(wholeValue(entry, value));
    break;
  case Opt::Presets:
    sh.presets = presetNames(entry.name, value);
    break;
  case Opt::Strengths:
    // Items are added one by one, but the option cannot come twice, so they stem from a single
    // list. Like --strength, they are not held to a range.
    for (const std::string& item : commaList(entry.name, value)) {
      sh.strengths.push_back(parseFloatValue(entry.name, item));
    }
    break;
  case Opt::TileWidth:
    sh.tileWidth = static_cast<uint32_t>(wholeValue(entry, value));
    break;
  case Opt::Jobs:
    a.jobs = static_cast<unsigned>(wholeValue(entry, value));
    break;
  case Opt::Module:
    if (line.command == Command::Apply) {
      a.module = fileValue(entry.name, value);
    } else if (sheet) {
      sh.module = fileValue(entry.name, value);
    } else if (line.command == Command::Preview) {
      line.preview.module = fileValue(entry.name, value);
    } else {
      // What is left is info, as the row lists four commands and the other three are handled
      // above. Giving --module to a further command would need a branch of its own, or its value
      // would end up here.
      line.info.module = fileValue(entry.name, value);
    }
    break;
  case Opt::MaxPixels:
    (sheet                              ? sh.maxPixels
     : maps                             ? m.maxPixels
     : line.command == Command::Preview ? line.preview.maxPixels
                                        : a.maxPixels) = wholeValue(entry, value);
    break;
  case Opt::Quality:
    a.quality = static_cast<int>(wholeValue(entry, value));
    // Without this flag a given quality equal to the default could not be told from none, and
    // encodingOptionsGiven would miss it.
    a.qualityGiven = true;
    break;
  case Opt::Subsampling:
    if (value == "444") {
      a.subsampling = Subsampling::S444;
    } else if (value == "422") {
      a.subsampling = Subsampling::S422;
    } else if (value == "420") {
      a.subsampling = Subsampling::S420;
    } else {
      throw UsageError("--subsampling must be 444 (full colour resolution), 422 (half across) "
                       "or 420 (half across and down), not " +
                       quote(value) + ".");
    }
    break;
  case Opt::Compare:
    a.compare = fileValue(entry.name, value);
    break;
  case Opt::CompareWidth:
    // The row's minimum of 16 leaves 0 free to mean "not given", which finishApply relies on.
    a.compareWidth = static_cast<uint32_t>(wholeValue(entry, value));
    break;
  case Opt::OutDir:
    (line.command == Command::Preview ? line.preview.outDir : a.outDir) =
        fileValue(entry.name, value);
    break;
  case Opt::Port:
    // Fits in 16 bits because wholeValue has already refused anything above 65535.
    line.preview.port = static_cast<uint16_t>(wholeValue(entry, value));
    break;
  case Opt::Open:
    line.preview.open = true;
    break;
  case Opt::Format: {
    // A format's word, or another of its extensions (jpeg), in lower case.
    const ImageFormat* format = value.empty() || value.front() == '.'
                                    ? nullptr
                                    : formatForExtension(std::string(".").append(value));
    // The comparison with its own lower case refuses "JPG" whatever the lookup makes of it. An
    // empty value or one with a leading dot, such as ".png", skips the lookup and is refused
    // through the null pointer.
    if (format == nullptr || !format->writable() || value != lowerCase(value)) {
      throw UsageError("--format must be " + listFormats(Listing::Words, " or ") + ", not " +
                       quote(value) + ".");
    }
    // Stores the format's own word and not the text given, so another extension of the same format
    // leads to the same setting.
    a.format = std::string(format->word());
    break;
  }
  case Opt::Lossless:
    a.lossless = true;
    break;
  case Opt::Opaque:
    a.opaque = true;
    break;
  case Opt::NoClobber:
    a.noClobber = true;
    break;
  case Opt::SkipExisting:
    a.skipExisting = true;
    break;
  case Opt::Verbose:
    a.verbose = true;
    break;
  case Opt::Quiet:
    a.quiet = true;
    break;
  case Opt::Strip:
    a.strip = true;
    break;
  // parseCommandLine handles --help before it calls this function; the case keeps the switch
  // complete.
  case Opt::Help:
    break;
  }
}

// Runs once the whole line is read: resolves the look, refuses options that contradict each other,
// then sorts the file names into inputs and output. The first rule broken decides the message, so
// the order of the checks is the order in which a user meets them.
void finishApply(ApplyArgs& a, const Explicit& given, std::vector<std::string>& positional) {
  // Both settle the saturation, one directly and one as a multiple, so neither could win without
  // ignoring the other.
  if (given.saturation && given.colour) {
    throw UsageError("--saturation sets the kernel's own value and --colour a multiple of the "
                     "photograph's neutral one; give one of them.");
  }
  // applyOption has already refused unknown names. From here on the kernel, strength, saturation
  // and multiple in `a` are the preset's values combined with what the line gave.
  if (const kx::Preset* preset = kx::findPreset(a.preset)) {
    const Look look = resolveLook(*preset, given);
    a.kernel = look.kernel;
    a.strength = look.strength;
    a.saturation = look.saturation;
    a.neutralMultiple = look.neutralMultiple;
  }
  // One given map is enough for the refusal, even if the other is left out.
  if (!given.mapSetting.empty() && (a.upper || a.lower)) {
    throw UsageError(std::string(given.mapSetting) +
                     " shapes the maps built from IN, and --upper or --lower gives them "
                     "instead; leave one of them out.");
  }
  for (const std::string& name : positional) {
    if (name.empty()) {
      throw UsageError("apply needs non-empty file names for IN and OUT.");
    }
  }
  if (a.compareWidth != 0 && !a.compare) {
    throw UsageError("--compare-width sets the width of the --compare picture; give --compare "
                     "FILE too, or leave --compare-width out.");
  }
  if (a.quiet && a.verbose) {
    throw UsageError("--quiet and --verbose ask for opposite things; give one of them.");
  }
  // With --out-dir the file names are all inputs and `output` stays unset. This branch returns
  // before the encoding options are matched with a format, because there is no single output to
  // match them with.
  if (a.outDir) {
    if (positional.empty()) {
      throw UsageError("apply with --out-dir needs at least one input file.");
    }
    if (*a.outDir == "-") {
      throw UsageError("--out-dir needs a folder, and standard output (-) cannot be one; give "
                       "a folder's name, or apply IN - for one file.");
    }
    for (const std::string& name : positional) {
      // The name "-" would give the output no file name in the folder.
      if (name == "-") {
        throw UsageError("standard input (-) has no name to write under --out-dir; give it as "
                         "apply - OUT.");
      }
    }
    if (a.compare) {
      throw UsageError("--compare writes one picture, so it needs a single IN OUT pair, not "
                       "--out-dir.");
    }
    a.inputs = positional;
    // `inputs` has the full list; `input` repeats its first entry, as it does for a single file.
    a.input = positional[0];
    return;
  }
  // Standard output has no extension to tell the format, so --format is required there; with a
  // named OUT the extension decides, and a second source could contradict it.
  if (positional.size() == 2 && positional[1] == "-") {
    if (!a.format) {
      throw UsageError("writing to standard output (-) needs --format " +
                       listFormats(Listing::Words, " or ") + ".");
    }
  } else if (a.format) {
    throw UsageError("--format is for --out-dir or OUT -; otherwise OUT's extension names the "
                     "format.");
  }
  if (a.compare && *a.compare == "-") {
    throw UsageError("--compare needs a file name; standard output (-) is for OUT.");
  }
  // The two count checks leave exactly two names, which makes positional[0] and positional[1]
  // valid below.
  if (positional.size() < 2) {
    throw UsageError("apply needs two file names, IN and OUT (or IN... --out-dir DIR).");
  }
  if (positional.size() > 2) {
    throw UsageError("apply takes two file names, IN and OUT, but was given " +
                     std::to_string(positional.size()) +
                     "; to process many files, give --out-dir DIR.");
  }
  // Dereferencing `a.format` is sound: an OUT of "-" without --format was refused above.
  // formatForPath may give null for a name, which the loop below allows for.
  const ImageFormat* out =
      positional[1] == "-" ? &formatNamed(*a.format) : formatForPath(positional[1]);
  for (const EncodingOption& option : encodingOptionsGiven(a)) {
    // A null format counts as not taking the option. Without any encoding option the loop does not
    // run, and a name of unknown format is passed on without an error here.
    if (out == nullptr || !option.takes(*out)) {
      throw UsageError(std::string(option.name) + " is for " +
                       listFormats(Listing::Names, " or ", option.takes) + " outputs, but " +
                       quote(positional[1]) + " is not one; give OUT a " +
                       listFormats(Listing::Extension, " or ", option.takes) + " name, or leave " +
                       option.name + " out.");
    }
  }
  a.inputs = {positional[0]};
  a.input = positional[0];
  a.output = positional[1];
}

} // namespace

// `args` starts at the command, without the program's name. The function either returns a complete
// line or throws UsageError at the first problem, so a caller never sees a half-filled one.
CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  if (args.empty()) {
    throw UsageError("no command given.");
  }
  const std::string& first = args.front();
  // Words after a leading --help are ignored and `helpFor` is not set, whereas --version below
  // refuses anything after it.
  if (first == "--help" || first == "-h") {
    line.command = Command::Help;
    return line;
  }
  if (first == "--version") {
    if (args.size() > 1) {
      throw UsageError("--version takes nothing after it.");
    }
    line.command = Command::Version;
    return line;
  }
  if (const CommandRow* found = findCommand(first)) {
    line.command = found->command;
  } else if (!first.empty() && first.front() == '-') {
    throw UsageError("unknown option " + quote(first) + " before the command.");
  } else {
    // Built from the table as "apply, maps, sheet, info and preview", so a new command appears in
    // the message by itself.
    std::string names;
    for (size_t i = 0; i < std::size(kCommands); ++i) {
      names += i == 0 ? "" : (i + 1 == std::size(kCommands) ? " and " : ", ");
      names += kCommands[i].name;
    }
    throw UsageError("unknown command " + quote(first) + "; the commands are " + names + ".");
  }

  std::vector<std::string> positional;
  // Holds meanings and not spellings, so "--jobs=2 --jobs 3" counts as a repeat.
  std::vector<Opt> seen;
  Explicit given;
  // Set by "--", after which a file whose name begins with a dash can be given.
  bool optionsEnded = false;
  // Noted and not acted on at once: the rest of the line is still parsed, and a wrong option after
  // --help is still an error.
  bool help = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "-" alone is a file: standard input or output.
    if (optionsEnded || arg.empty() || arg.front() != '-' || arg == "-") {
      positional.push_back(arg);
      // Positions count from the word after the command, hence the - 1. In "apply --quiet a.jpg
      // b.jpg" the files are args[2] and args[3], recorded as 1 and 2. An empty word is recorded
      // too, and the command's own check refuses it later.
      line.fileWords.push_back(i - 1);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "-h") {
      help = true;
      continue;
    }
    // Of the words with a single dash, "-" and "-h" were dealt with above. A negative number is
    // accepted as the value of an option, where it is consumed below and does not come through
    // here.
    if (arg.rfind("--", 0) != 0) {
      throw UsageError("unknown option " + quote(arg) + ".");
    }
    // Splits at the first equals sign, so "--out-dir=a=b" has the value "a=b". Without one, substr
    // gets npos and returns the whole word.
    const size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const OptionRow* entry = findOption(name, line.command);
    if (entry == nullptr) {
      throw UsageError("unknown option " + quote(name) + " for " + first + ".");
    }
    // Handled ahead of the check for repeats, so --help may be given more than once.
    if (entry->opt == Opt::Help) {
      if (equals != std::string::npos) {
        throw UsageError("--help takes no value.");
      }
      help = true;
      continue;
    }
    std::string value;
    if (entry->value.empty()) {
      if (equals != std::string::npos) {
        throw UsageError(name + " takes no value.");
      }
    } else if (equals != std::string::npos) {
      // May be empty, as from "--upper="; the functions that read the value refuse that with their
      // own message.
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
      // Takes the next word and steps over it. A single dash is allowed, so "--strength -0.5"
      // works, while a word starting with "--" is taken for the next option and the value reported
      // as missing. Such a value can still be given with an equals sign.
      value = args[++i];
    } else {
      throw UsageError(name + " needs a value.");
    }
    // Checked before applyOption, so a second value cannot silently replace the first.
    for (Opt before : seen) {
      if (before == entry->opt) {
        throw UsageError(name + " is given more than once.");
      }
    }
    seen.push_back(entry->opt);
    applyOption(line, given, *entry, value);
  }
  // Comes before the checks on file names, so "apply --help" works without any files. The command
  // becomes Help, and `helpFor` keeps the word that named the original one.
  if (help) {
    line.command = Command::Help;
    line.helpFor = first;
    return line;
  }

  if (line.command == Command::Apply) {
    finishApply(line.apply, given, positional);
  } else if (line.command == Command::Maps) {
    if (positional.size() != 1 || positional[0].empty()) {
      throw UsageError("maps takes one image file, IN, and writes the maps it is given: "
                       "--upper U.pfm, --lower L.pfm, --preview P.png.");
    }
    MapsArgs& m = line.maps;
    if (!m.upper && !m.lower && !m.preview) {
      throw UsageError("maps needs somewhere to write: --upper U.pfm, --lower L.pfm or "
                       "--preview P.png.");
    }
    m.input = positional[0];
  } else if (line.command == Command::Sheet) {
    SheetArgs& sh = line.sheet;
    if (positional.size() != 2 || positional[0].empty() || positional[1].empty()) {
      throw UsageError("sheet takes two file names, IN and OUT.");
    }
    if (!sh.presets.empty() && !sh.strengths.empty()) {
      throw UsageError("sheet takes --presets or --strengths, not both.");
    }
    // The default is filled in after the check above; with it in place earlier, a line with
    // --strengths would look as if it gave both. When strengths are given, `presets` stays empty.
    if (sh.presets.empty() && sh.strengths.empty()) {
      for (const kx::Preset& preset : kx::presets()) {
        sh.presets.emplace_back(preset.name);
      }
    }
    sh.input = positional[0];
    sh.output = positional[1];
  } else if (line.command == Command::Preview) {
    if (positional.empty()) {
      throw UsageError("preview needs at least one photo to show.");
    }
    // The limit applies to the names as given; the same photo named twice counts twice.
    if (positional.size() > kMaxPreviewPhotos) {
      throw UsageError("preview shows at most " + std::to_string(kMaxPreviewPhotos) +
                       " photos at once, but was given " + std::to_string(positional.size()) +
                       "; give fewer.");
    }
    for (const std::string& name : positional) {
      if (name.empty() || name == "-") {
        throw UsageError("preview needs photo files by name (not standard input, nor an empty "
                         "name).");
      }
    }
    if (line.preview.outDir && *line.preview.outDir == "-") {
      throw UsageError("--out-dir needs a folder, not standard output (-).");
    }
    line.preview.inputs = positional;
  } else {
    // Info is the one command left, since Help and Version have returned already. No file at all
    // is fine and leaves the module unset.
    if (positional.size() > 1) {
      throw UsageError("info takes at most one module file, but was given " +
                       std::to_string(positional.size()) + ".");
    }
    if (positional.size() == 1) {
      if (line.info.module) {
        throw UsageError("info takes the module as an argument or with --module, not both.");
      }
      if (positional[0].empty()) {
        throw UsageError("info needs a non-empty module file name.");
      }
      // The same field --module writes, so later code need not know which form was used.
      line.info.module = positional[0];
    }
  }
  return line;
}

// One entry per row and not per name: --threads appears three times, each with its own command,
// while --map-scale appears once with three commands. Rows that take no number are left out.
std::vector<OptionLimits> optionLimits() {
  std::vector<OptionLimits> all;
  for (const OptionRow& entry : kOptions) {
    if (entry.limits.type == NumberType::None) {
      continue;
    }
    OptionLimits row{std::string(entry.name), {}, entry.limits};
    for (const CommandRow& command : kCommands) {
      if ((entry.commands & command.bit) != 0) {
        row.commands.emplace_back(command.name);
      }
    }
    all.push_back(std::move(row));
  }
  return all;
}

// Takes the name with its dashes and returns the first number row that has it, whatever its
// command, so rows sharing a name need equal limits. The reference is into the constant table and
// stays valid.
const Limits& limitsOf(std::string_view option) {
  for (const OptionRow& entry : kOptions) {
    if (entry.name == option && entry.limits.type != NumberType::None) {
      return entry.limits;
    }
  }
  // A logic_error and not a UsageError: a wrong name here is a mistake in the calling code, not on
  // the user's command line.
  throw std::logic_error("no number option is named " + std::string(option));
}

// The strings are put between quotes without escaping, which holds as long as the names in the
// tables contain no quote or backslash.
std::string optionLimitsJson() {
  const auto number = [](double value) {
    char text[32];
    // to_chars writes the shortest text that reads back as the same double, whatever the locale;
    // 32 bytes are enough for that. It adds no terminator, so the returned end pointer gives the
    // length.
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
  };
  std::string json = "[\n";
  const std::vector<OptionLimits> all = optionLimits();
  for (size_t i = 0; i < all.size(); ++i) {
    const Limits& limits = all[i].limits;
    json += "  {\"option\": \"" + all[i].name + "\", \"commands\": [";
    for (size_t c = 0; c < all[i].commands.size(); ++c) {
      json += (c == 0 ? "\"" : ", \"") + all[i].commands[c] + "\"";
    }
    json += std::string("], \"type\": \"") +
            (limits.type == NumberType::Whole ? "whole" : "float") + "\", \"bound\": \"";
    // The text before this has opened the quote of the bound's value, and each case closes it. A
    // new Bound without a case would leave the JSON string open.
    switch (limits.bound) {
    case Bound::None:
      json += "none\"";
      break;
    case Bound::Inclusive:
      json += "inclusive\"";
      break;
    case Bound::AboveMin:
      json += "above-min\"";
      break;
    case Bound::Documented:
      json += "documented\"";
      break;
    }
    // With no bound, `min` and `max` are left out altogether, so a reader cannot take placeholder
    // numbers for a range.
    if (limits.bound != Bound::None) {
      json += ", \"min\": " + number(limits.min) + ", \"max\": " + number(limits.max);
    }
    // JSON allows no comma after the last element.
    json += i + 1 == all.size() ? "}\n" : "},\n";
  }
  return json + "]\n";
}

// Joins the two tables into one record per command, in the order of kCommands, with the
// placeholders already filled in, so whoever prints the docs need not know about them.
std::vector<CommandDoc> commandDocs() {
  std::vector<CommandDoc> docs;
  for (const CommandRow& row : kCommands) {
    CommandDoc doc;
    doc.name = row.name;
    // The same splitting as in commaList, at line breaks: the usage of apply gives two entries,
    // the others one.
    for (size_t at = 0; at <= row.usage.size();) {
      const size_t end = std::min(row.usage.find('\n', at), row.usage.size());
      doc.usage.emplace_back(row.usage.substr(at, end - at));
      at = end + 1;
    }
    doc.summary = row.summary;
    doc.description = fillIn(row.description);
    doc.notes = fillIn(row.notes);
    doc.operands = row.operands;
    for (const OptionRow& entry : kOptions) {
      // Keeps the rows of this command in table order; a row for several commands is repeated in
      // the docs of each.
      if ((entry.commands & row.bit) != 0) {
        // Passes the row's own limits, so @RANGE@ in the help of --map-scale becomes "above 0 and
        // at most 1". The description and notes above are filled in with default limits instead.
        doc.options.push_back({std::string(entry.name), std::string(entry.value), entry.kind,
                               wordsOf(entry.opt), fillIn(entry.help, entry.limits)});
      }
    }
    docs.push_back(std::move(doc));
  }
  return docs;
}

} // namespace kelto
