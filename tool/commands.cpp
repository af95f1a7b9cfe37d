#include "tool/commands.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <sys/stat.h>

#include "kx/support.hpp"
#include "tool/errors.hpp"
#include "tool/output.hpp"
#include "tool/pam.hpp"
#include "tool/pfm.hpp"

namespace kelto {
namespace {

constexpr float kFlatUpper = 255.0f;
constexpr float kFlatLower = 0.0f;

kx::Map toRuntimeMap(const FloatMap& map) {
  kx::Map result = kx::Map::create(map.width, map.height);
  for (uint32_t y = 0; y < map.height; ++y) {
    std::memcpy(result.row(y), map.bits.data() + size_t{y} * map.width, size_t{map.width} * 4);
  }
  return result;
}

kx::Map flatMap(uint32_t width, uint32_t height, float value) {
  kx::Map result = kx::Map::create(width, height);
  for (uint32_t y = 0; y < height; ++y) {
    std::fill_n(result.row(y), width, value);
  }
  return result;
}

int apply(const ApplyArgs& args) {
  std::vector<std::string> inputs{args.input};
  for (const auto& map : {args.upper, args.lower}) {
    if (map) {
      inputs.push_back(*map);
    }
  }
  refuseOverwrite(args.output, inputs);
  const std::string modulePath = resolveModulePath(args.module);

  RgbaImage pixels = readPamFile(args.input);
  const uint32_t width = pixels.width;
  const uint32_t height = pixels.height;

  // Both maps are sampled at the same position, so a missing one is made
  // flat at the size of the given one, and the default scales use the
  // smaller extent of the two.
  kx::Map upper, lower;
  float xMult = 0.0f;
  float yMult = 0.0f;
  if (args.upper || args.lower) {
    std::optional<FloatMap> upperValues, lowerValues;
    if (args.upper) {
      upperValues = readPfmFile(*args.upper);
    }
    if (args.lower) {
      lowerValues = readPfmFile(*args.lower);
    }
    const FloatMap& some = upperValues ? *upperValues : *lowerValues;
    upper = upperValues ? toRuntimeMap(*upperValues) : flatMap(some.width, some.height, kFlatUpper);
    lower = lowerValues ? toRuntimeMap(*lowerValues) : flatMap(some.width, some.height, kFlatLower);
    const uint32_t mapWidth = std::min(upper.width(), lower.width());
    const uint32_t mapHeight = std::min(upper.height(), lower.height());
    xMult = static_cast<float>(mapWidth) / static_cast<float>(width);
    yMult = static_cast<float>(mapHeight) / static_cast<float>(height);
  } else {
    upper = flatMap(1, 1, kFlatUpper);
    lower = flatMap(1, 1, kFlatLower);
  }
  xMult = args.xMult.value_or(xMult);
  yMult = args.yMult.value_or(yMult);

  kx::Module module = kx::Module::load(modulePath);
  module.setFloat("strength", args.strength);
  module.setFloat("saturation", args.saturation);
  module.setFloat("xMult", xMult);
  module.setFloat("yMult", yMult);
  module.bind("luminocityO", upper);
  module.bind("luminocityU", lower);

  kx::Image image = kx::Image::create(width, height);
  for (uint32_t y = 0; y < height; ++y) {
    std::memcpy(image.row(y), pixels.rgba.data() + size_t{y} * width * 4, size_t{width} * 4);
  }
  pixels = RgbaImage{};

  OutputFile file(args.output);
  kx::ThreadPool pool(args.threads);
  kx::LaunchOptions options;
  options.pool = &pool;
  module.launch(args.kernel, image, image, options); // in place: the kernels allow it

  const std::string header = pamHeader(width, height);
  file.write(header.data(), header.size());
  for (uint32_t y = 0; y < height; ++y) {
    file.write(image.row(y), size_t{width} * 4);
  }
  file.commit();
  return 0;
}

int info(const InfoArgs& args, std::ostream& out) {
  const std::string modulePath = resolveModulePath(args.module);
  kx::Module module = kx::Module::load(modulePath);
  const kx::ModuleInfo& declared = module.info();

  out << "module: " << modulePath << "\n";
  out << "globals: " << declared.globals.size() << "\n";
  for (const kx::GlobalInfo& global : declared.globals) {
    out << "  " << global.slot << " " << global.name << (global.isObject ? " (object)" : "")
        << "\n";
  }
  out << "invokables: " << declared.invokables.size() << "\n";
  for (size_t i = 0; i < declared.invokables.size(); ++i) {
    out << "  " << i << " " << declared.invokables[i] << "\n";
  }
  out << "kernels: " << declared.kernels.size() << "\n";
  for (const kx::KernelInfo& kernel : declared.kernels) {
    out << "  " << kernel.slot << " " << kernel.name << ": signature " << kernel.signature << " ("
        << describeSignature(kernel.signature) << ")" << (kernel.hasEntry ? "" : ", no entry")
        << "\n";
  }
  out << "object slots: " << declared.objectSlots.size() << "\n";
  for (uint32_t slot : declared.objectSlots) {
    out << "  " << slot;
    if (slot < declared.globals.size()) {
      out << " " << declared.globals[slot].name;
    }
    out << "\n";
  }
  return 0;
}

} // namespace

std::string describeSignature(uint32_t signature) {
  static constexpr std::pair<uint32_t, const char*> kFlags[] = {
      {kx::kReadsInput, "reads input"},
      {kx::kWritesOutput, "writes output"},
      {kx::kReceivesX, "x"},
      {kx::kReceivesY, "y"},
      {kx::kKernelForm, "kernel form"},
  };
  std::string words;
  uint32_t rest = signature;
  for (const auto& [flag, name] : kFlags) {
    if ((signature & flag) != 0) {
      words += words.empty() ? "" : ", ";
      words += name;
      rest &= ~flag;
    }
  }
  if (rest != 0) {
    words += words.empty() ? "" : ", ";
    words += "unknown flags " + std::to_string(rest);
  }
  return words.empty() ? "none" : words;
}

std::string resolveModulePath(const std::optional<std::string>& given) {
  std::string path;
  if (given) {
    // A name without a folder is a file here, not a name to look up.
    path = given->find('/') == std::string::npos ? "./" + *given : *given;
  } else {
    path = (std::filesystem::path(executableFolder()) / ".." / "modules" / "libkx.kelto.so")
               .lexically_normal()
               .string();
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    const int err = errno;
    throw ToolError("cannot open the module " + quote(path) + ": " + systemMessage(err) +
                    (given ? "." : "; give its path with --module PATH."));
  }
  if (S_ISDIR(status.st_mode)) {
    throw ToolError("the module " + quote(path) + " is a folder, not a file.");
  }
  return path;
}

int runKelto(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    const CommandLine line = parseCommandLine(args);
    switch (line.command) {
    case Command::Help:
      out << usageText();
      return 0;
    case Command::Apply:
      return apply(line.apply);
    case Command::Info:
      return info(line.info, out);
    }
    return 0;
  } catch (const UsageError& e) {
    err << "kelto: " << e.what() << "\nTry 'kelto --help' for usage.\n";
    return 2;
  } catch (const std::bad_alloc&) {
    err << "kelto: there is not enough memory for this image.\n";
    return 1;
  } catch (const std::exception& e) {
    // ToolError, and the runtime's kx::Error, whose messages are shown as
    // they are.
    err << "kelto: " << e.what() << "\n";
    return 1;
  }
}

} // namespace kelto
