// The command line of `kelto`: number parsing, the option table and the
// usage text. Nothing here touches a file or the runtime.
#ifndef KELTO_TOOL_OPTIONS_HPP
#define KELTO_TOOL_OPTIONS_HPP

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

inline constexpr const char* kKernelNames[] = {"kelto01", "kelto23", "kelto45"};

struct ApplyArgs {
  std::string kernel = "kelto01";
  float strength = 1.0f;
  float saturation = 1.0f;
  std::optional<float> xMult; // unset: derived from the maps
  std::optional<float> yMult;
  std::optional<std::string> upper; // --upper: binds luminocityO
  std::optional<std::string> lower; // --lower: binds luminocityU
  unsigned threads = 0;             // 0: one per core
  std::optional<std::string> module;
  std::string input;
  std::string output;
};

struct InfoArgs {
  std::optional<std::string> module;
};

enum class Command { Help, Apply, Info };

struct CommandLine {
  Command command = Command::Help;
  ApplyArgs apply; // for Command::Apply
  InfoArgs info;   // for Command::Info
};

// Parses the arguments after the program name. `--help` or `-h` anywhere
// (outside a value) asks for the usage text. Options take their value as
// `--opt VALUE` or `--opt=VALUE`; the argument after an option is its value
// unless it begins with "--", so negative numbers need no '='. "--" ends the
// options. Throws UsageError.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The text `kelto --help` prints.
const char* usageText();

} // namespace kelto

#endif
