#include "tool/options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "tool/errors.hpp"

namespace kelto {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string named(std::string_view option) { return std::string(option); }

} // namespace

float parseFloatValue(std::string_view option, std::string_view text) {
  if (text.empty()) {
    throw UsageError(named(option) + " needs a number, but its value is empty.");
  }
  const std::string copy(text);
  const char* begin = copy.c_str();
  char* end = nullptr;
  // strtof skips leading white space; the value has to be the number alone.
  if (!isSpace(copy.front()) && copy.find('\0') == std::string::npos) {
    errno = 0;
    const float value = std::strtof(begin, &end);
    const int err = errno;
    if (end != begin && *end == '\0') {
      if (err == ERANGE && std::isinf(value)) {
        throw UsageError(named(option) + " value " + quote(text) +
                         " is too large for a single-precision float.");
      }
      // Underflow (ERANGE with a tiny or zero result) keeps strtof's
      // rounded value: subnormals are ordinary values here.
      return value;
    }
  }
  throw UsageError(named(option) + " needs a number, not " + quote(text) +
                   " (for example 0.5, -0x1p-3, inf or nan).");
}

unsigned parseThreadCount(std::string_view option, std::string_view text) {
  unsigned long value = 0;
  bool ok = !text.empty() && text.size() <= 9;
  for (char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!ok || value > kMaxThreads) {
    throw UsageError(named(option) + " needs a whole number from 0 to " +
                     std::to_string(kMaxThreads) + ", not " + quote(text) + ".");
  }
  return static_cast<unsigned>(value);
}

namespace {

enum class Opt { Kernel, Strength, Saturation, XMult, YMult, Upper, Lower, Threads, Module, Help };

struct OptionSpec {
  std::string_view name;
  Opt opt;
  bool forApply;
  bool forInfo;
};

constexpr OptionSpec kOptions[] = {
    {"--kernel", Opt::Kernel, true, false},         {"--strength", Opt::Strength, true, false},
    {"--saturation", Opt::Saturation, true, false}, {"--x-mult", Opt::XMult, true, false},
    {"--y-mult", Opt::YMult, true, false},          {"--upper", Opt::Upper, true, false},
    {"--lower", Opt::Lower, true, false},           {"--threads", Opt::Threads, true, false},
    {"--module", Opt::Module, true, true},          {"--help", Opt::Help, true, true},
};

const OptionSpec* findOption(std::string_view name, Command command) {
  for (const OptionSpec& spec : kOptions) {
    if (spec.name == name) {
      const bool allowed = command == Command::Apply ? spec.forApply : spec.forInfo;
      return allowed ? &spec : nullptr;
    }
  }
  return nullptr;
}

std::string fileValue(std::string_view option, const std::string& value) {
  if (value.empty()) {
    throw UsageError(named(option) + " needs a file name, but its value is empty.");
  }
  return value;
}

void applyOption(CommandLine& line, const OptionSpec& spec, const std::string& value) {
  ApplyArgs& a = line.apply;
  switch (spec.opt) {
  case Opt::Kernel: {
    bool known = false;
    for (const char* name : kKernelNames) {
      known = known || value == name;
    }
    if (!known) {
      throw UsageError("--kernel must be kelto01, kelto23 or kelto45, not " + quote(value) + ".");
    }
    a.kernel = value;
    break;
  }
  case Opt::Strength:
    a.strength = parseFloatValue(spec.name, value);
    break;
  case Opt::Saturation:
    a.saturation = parseFloatValue(spec.name, value);
    break;
  case Opt::XMult:
    a.xMult = parseFloatValue(spec.name, value);
    break;
  case Opt::YMult:
    a.yMult = parseFloatValue(spec.name, value);
    break;
  case Opt::Upper:
    a.upper = fileValue(spec.name, value);
    break;
  case Opt::Lower:
    a.lower = fileValue(spec.name, value);
    break;
  case Opt::Threads:
    a.threads = parseThreadCount(spec.name, value);
    break;
  case Opt::Module:
    if (line.command == Command::Apply) {
      a.module = fileValue(spec.name, value);
    } else {
      line.info.module = fileValue(spec.name, value);
    }
    break;
  case Opt::Help:
    break;
  }
}

} // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  if (args.empty()) {
    throw UsageError("no command given.");
  }
  const std::string& first = args.front();
  if (first == "--help" || first == "-h") {
    line.command = Command::Help;
    return line;
  }
  if (first == "apply") {
    line.command = Command::Apply;
  } else if (first == "info") {
    line.command = Command::Info;
  } else if (!first.empty() && first.front() == '-') {
    throw UsageError("unknown option " + quote(first) + " before the command.");
  } else {
    throw UsageError("unknown command " + quote(first) + "; the commands are apply and info.");
  }

  std::vector<std::string> positional;
  std::vector<Opt> seen;
  bool optionsEnded = false;
  bool help = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.empty() || arg.front() != '-') {
      positional.push_back(arg);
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
    if (arg.rfind("--", 0) != 0) {
      throw UsageError("unknown option " + quote(arg) + ".");
    }
    const size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const OptionSpec* spec = findOption(name, line.command);
    if (spec == nullptr) {
      throw UsageError("unknown option " + quote(name) + " for " + first + ".");
    }
    if (spec->opt == Opt::Help) {
      if (equals != std::string::npos) {
        throw UsageError("--help takes no value.");
      }
      help = true;
      continue;
    }
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
      value = args[++i];
    } else {
      throw UsageError(name + " needs a value.");
    }
    for (Opt before : seen) {
      if (before == spec->opt) {
        throw UsageError(name + " is given more than once.");
      }
    }
    seen.push_back(spec->opt);
    applyOption(line, *spec, value);
  }
  if (help) {
    line.command = Command::Help;
    return line;
  }

  if (line.command == Command::Apply) {
    if (positional.size() < 2) {
      throw UsageError("apply needs two file names, IN.pam and OUT.pam.");
    }
    if (positional.size() > 2) {
      throw UsageError("apply takes two file names, IN.pam and OUT.pam, but was given " +
                       std::to_string(positional.size()) + ".");
    }
    if (positional[0].empty() || positional[1].empty()) {
      throw UsageError("apply needs non-empty file names for IN.pam and OUT.pam.");
    }
    line.apply.input = positional[0];
    line.apply.output = positional[1];
  } else {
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
      line.info.module = positional[0];
    }
  }
  return line;
}

const char* usageText() {
  return R"(Usage: kelto apply [options] IN.pam OUT.pam
       kelto info [MODULE.so]
       kelto --help

apply: runs a tone-mapping kernel over an 8-bit RGB or RGB_ALPHA PAM image
and writes the result as an RGB_ALPHA PAM image (alpha 255).
  --kernel NAME     kelto01, kelto23 or kelto45 (default kelto01)
  --strength F      weight of the level maps (default 1)
  --saturation F    multiplier of the saturation gain (default 1)
  --upper MAP.pfm   upper-level map, grayscale PFM on the 0-255 scale
  --lower MAP.pfm   lower-level map, grayscale PFM on the 0-255 scale
  --x-mult F        image column to map column scale (default: map width /
                    image width, or 0 without maps)
  --y-mult F        image row to map row scale (default: map height /
                    image height, or 0 without maps)
  --threads N       threads to run on, 0 for one per core (default 0)
  --module PATH     the module to load (default: ../modules/libkx.kelto.so
                    from the folder this program is in)
  Without --upper and --lower the maps are flat 1x1 maps, upper 255 and
  lower 0. A missing one of the two is flat (upper 255, lower 0) at the
  size of the given one. With maps of two sizes the defaults of --x-mult
  and --y-mult use the smaller width and height. Every pixel's scaled map
  position must fall inside both maps.

info: prints the globals, kernels and object slots a module declares
(default: the module apply loads).

Options take their value as --opt VALUE or --opt=VALUE (a value that
begins with -- needs the =). Numbers are read as strtof reads them:
decimal, hexadecimal (-0x1.8p-3), inf or nan; a value too small for a
float becomes a subnormal or zero, one too large is refused.
Files are written through a temporary file and a rename; OUT.pam may not be
an input file. Exit status: 0 done, 1 failed, 2 bad command line.
)";
}

} // namespace kelto
