// The command line of `kelto`: number parsing, the option table and the
// usage text. Nothing here touches a file or the runtime.
#ifndef KELTO_TOOL_OPTIONS_HPP
#define KELTO_TOOL_OPTIONS_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx/look.hpp"
#include "tool/codec.hpp" // Subsampling
#include "tool/image.hpp"
#include "tool/look.hpp"

namespace kelto {

// A float exactly as strtof reads it: decimal, hexadecimal (0x1.8p-3), inf,
// infinity and nan (with or without a payload), each with an optional sign.
// The whole text must be the number: empty text, leading spaces or anything
// after the number is refused. A finite number too large for a float
// (strtof's overflow) is refused; a number too small in magnitude is
// accepted as strtof rounds it, to a subnormal or to zero. Throws
// UsageError naming `option`.
float parseFloatValue(std::string_view option, std::string_view text);

// A thread count: decimal digits only, 0 to kMaxThreads. Throws UsageError
// naming `option`.
inline constexpr unsigned kMaxThreads = 1024;
unsigned parseThreadCount(std::string_view option, std::string_view text);

// A whole number of decimal digits from `min` to `max`. Throws UsageError
// naming `option`.
uint64_t parseWholeNumber(std::string_view option, std::string_view text, uint64_t min,
                          uint64_t max);

using kx::MapSettings;

// The documented ranges of strength and saturation. A value outside is
// still applied as given (the tool also drives the kernels' conformance
// tests), with a warning.
inline constexpr float kStrengthMin = 0.0f, kStrengthMax = 1.0f;
inline constexpr float kSaturationMin = 0.0f, kSaturationMax = 2.0f;

// What a number option takes, in the option table: the parser checks it,
// the help says it (@RANGE@), and optionLimits() gives it to others (the
// Python package reads the same table, written out by kelto_docs).
enum class NumberType { None, Float, Whole };
enum class Bound {
  None,       // any value of the type
  Inclusive,  // min to max
  AboveMin,   // above min, at most max
  Documented, // min to max documented; a value outside is applied, with a warning
};
struct Limits {
  NumberType type = NumberType::None;
  double min = 0, max = 0;
  Bound bound = Bound::Inclusive; // for a type without a range, set by Limits{type}
  constexpr Limits() = default;
  constexpr Limits(NumberType t) : type(t), bound(Bound::None) {}
  constexpr Limits(NumberType t, double lo, double hi, Bound b = Bound::Inclusive)
      : type(t), min(lo), max(hi), bound(b) {}
};
struct OptionLimits {
  std::string name;                  // "--quality"
  std::vector<std::string> commands; // the commands the row is for ("apply")
  Limits limits;
};
// Every number option's row, in the table's order.
std::vector<OptionLimits> optionLimits();
// The limits of a number option ("--strength"), the first row of its name.
const Limits& limitsOf(std::string_view option);
// The rows as JSON, for the Python package: [{"option": "--quality",
// "commands": ["apply"], "type": "whole", "min": 1, "max": 100, "bound":
// "inclusive"}, ...] ("type" float or whole; "bound" none, inclusive,
// above-min or documented; min and max absent for "none").
std::string optionLimitsJson();

struct ApplyArgs {
  std::string preset = kx::presets()[0].name;
  std::string kernel = kx::presets()[0].kernel; // --kernel, else the preset's
  float strength = kx::presets()[0].strength;   // --strength, else the preset's
  // --saturation: the kernel's saturation, exactly; without it the preset's
  // multiple of the neutral saturation of the photograph's maps.
  std::optional<float> saturation;
  float neutralMultiple = presetNeutralMultiple(kx::presets()[0]); // --colour, else the preset's
  std::optional<float> xMult;                                      // unset: derived from the maps
  std::optional<float> yMult;
  std::optional<std::string> upper; // --upper: binds luminocityO
  std::optional<std::string> lower; // --lower: binds luminocityU
  MapSettings map;                  // maps built when --upper and --lower are absent
  unsigned threads = 0;             // 0: as suits the command (see --help)
  unsigned jobs = 0;                // files at once in a batch, 0: chosen by the tool
  std::optional<std::string> module;
  uint64_t maxPixels = kMaxPixels;
  int quality = 92;
  bool qualityGiven = false; // --quality given: a non-JPEG OUT refuses it, a batch warns
  std::optional<Subsampling> subsampling; // --subsampling, as --quality
  bool lossless = false;                  // --lossless (WebP), as --quality
  bool opaque = false;
  bool noClobber = false;    // --no-clobber: an existing output is never replaced
  bool skipExisting = false; // --skip-existing: an existing output is kept, its input skipped
  bool verbose = false;
  bool quiet = false; // no progress bar, warnings or summary; errors are still told
  bool strip = false; // write no metadata
  std::optional<std::string> compare;
  uint32_t compareWidth = 0; // 0: full size
  std::optional<std::string> outDir;
  std::optional<std::string> format; // --format for --out-dir or OUT "-": a row's word
  std::vector<std::string> inputs;   // every input; one without --out-dir ("-": standard input)
  std::string input;                 // inputs[0]
  std::string output;                // without --out-dir ("-": standard output)
};

// An option given that only some output formats take (their rows say):
// --quality, --subsampling, --lossless.
struct EncodingOption {
  const char* name;                  // "--quality"
  bool (*takes)(const ImageFormat&); // whether an output format takes it
};
std::vector<EncodingOption> encodingOptionsGiven(const ApplyArgs& args);

struct MapsArgs {
  std::string input;
  std::optional<std::string> upper;   // PFM to write
  std::optional<std::string> lower;   // PFM to write
  std::optional<std::string> preview; // picture of both maps
  MapSettings map;
  unsigned threads = 0;
  uint64_t maxPixels = kMaxPixels;
};

struct SheetArgs {
  std::string input;
  std::string output;
  std::vector<std::string> presets; // --presets: a tile per preset (default: every preset)
  std::vector<float> strengths;     // --strengths: a tile per strength of the default preset
  uint32_t tileWidth = 320;         // --tile-width
  MapSettings map;
  unsigned threads = 0;
  uint64_t maxPixels = kMaxPixels;
  std::optional<std::string> module;
};

struct InfoArgs {
  std::optional<std::string> module;
};

// What preview calls a saved photo without --out-dir: NAME-kelto.EXT beside
// NAME.EXT.
inline constexpr std::string_view kPreviewSuffix = "-kelto";
// The most photos one page shows.
inline constexpr size_t kMaxPreviewPhotos = 1000;

struct PreviewArgs {
  std::vector<std::string> inputs;   // the photos, chosen on the page by their place here
  uint16_t port = 0;                 // --port, 0: a free one
  std::optional<std::string> outDir; // --out-dir: where Save writes; else beside each input
  bool open = false;                 // --open: the page opened with xdg-open
  std::optional<std::string> module;
  uint64_t maxPixels = kMaxPixels;
};

enum class Command { Help, Version, Apply, Maps, Sheet, Info, Preview };

struct CommandLine {
  Command command = Command::Help;
  std::string helpFor; // for Command::Help: the command whose help is asked, "" for all
  ApplyArgs apply;     // for Command::Apply
  MapsArgs maps;       // for Command::Maps
  SheetArgs sheet;     // for Command::Sheet
  InfoArgs info;       // for Command::Info
  PreviewArgs preview; // for Command::Preview
  // Where the file names stood: indices into the arguments after the
  // command name.
  std::vector<size_t> fileWords;
};

// Parses the arguments after the program name. `--help` or `-h` first asks
// for the general help, after a command (anywhere outside a value) for the
// command's; `--version` alone asks for the version. Options take their
// value as `--opt VALUE` or `--opt=VALUE`; the argument after an option is
// its value unless it begins with "--", so negative numbers need no '='.
// "--" ends the options. Throws UsageError.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The command line as documented, from the one table the parser reads: the
// help texts, the man page and the shell completion are written from it
// (tool/help.hpp).
enum class ValueKind { None, Number, Word, File, Folder }; // None: a flag
struct OptionDoc {
  std::string name;  // "--strength"
  std::string value; // the value's name in the help ("F"); empty for a flag
  ValueKind kind;
  std::vector<std::string> words; // the values a Word option takes
  std::string help;               // one paragraph, defaults filled in
};
struct CommandDoc {
  std::string name;
  std::vector<std::string> usage; // synopsis lines after "kelto "
  std::string summary;            // a few words for the list of commands
  std::string description;        // paragraphs (blank-line separated) before the options
  std::string notes;              // paragraphs after the options
  std::string operands;           // extension of the operand files ("so"; "" any file)
  std::vector<OptionDoc> options; // in the table's order
};
std::vector<CommandDoc> commandDocs();

} // namespace kelto

#endif
