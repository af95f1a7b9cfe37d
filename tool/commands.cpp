/*
 * Takes the tool's arguments to one command, and a failure's exception to a message and an exit
 * status. runKelto parses the arguments, calls the chosen command and catches what it throws, so
 * the commands report a failure by throwing and never print it here. The info command is done in
 * place: it resolves the path, loads the module, then prints what the module declares. Preview
 * goes through a pointer held in this file, which has to be set before runKelto is called.
 */
#include "tool/commands.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <sys/stat.h>

#include "kx/support.hpp"
#include "tool/apply.hpp"
#include "tool/errors.hpp"
#include "tool/help.hpp"
#include "tool/output.hpp"
#include "tool/sheet.hpp"

namespace kelto {
namespace {

// Both calls that can refuse the module come before the first output, so a module that does not
// load leaves nothing half printed.
int info(const InfoArgs& args, std::ostream& out) {
  const std::string modulePath = resolveModulePath(args.module);
  kx::Module module = loadModule(modulePath);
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
    // The slot is used as a position in the globals list; one past its end is printed as a bare
    // number.
    if (slot < declared.globals.size()) {
      out << " " << declared.globals[slot].name;
    }
    out << "\n";
  }
  return 0;
}

PreviewRunner previewRunner = nullptr;

} // namespace

void setPreviewRunner(PreviewRunner runner) { previewRunner = runner; }

// Each flag found is cleared from a copy, so what is left over at the end are the bits the table
// lacks, printed together as one decimal number. The words follow the table's order: input and x
// set gives "reads input, x".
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

// "mod.so" becomes "./mod.so", while "lib/mod.so" stays as given.
std::string resolveModulePath(const std::optional<std::string>& given) {
  std::string path;
  if (given) {
    // A name without a folder is a file here, not a name to look up.
    path = given->find('/') == std::string::npos ? "./" + *given : *given;
  } else {
    // The runtime's folder/../modules: modules/ beside lib/ in the build
    // tree, <libdir>/kelto/modules installed.
    try {
      path = (std::filesystem::path(kx::Module::defaultModuleFolder()) / "libkx.kelto.so").string();
    } catch (const kx::Error& e) {
      throw ToolError(std::string(e.what()) + " (give the module with --module PATH).");
    }
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    // Saved first, because building the message allocates and may change errno.
    const int err = errno;
    throw ToolError("cannot open the module " + quote(path) + ": " + systemMessage(err) +
                    (given ? "." : "; give its path with --module PATH."));
  }
  // stat follows links, so a link to a folder is refused here too. Other kinds of file are left
  // for the loader to judge.
  if (S_ISDIR(status.st_mode)) {
    throw ToolError("the module " + quote(path) + " is a folder, not a file.");
  }
  return path;
}

kx::Module loadModule(const std::string& path) {
  try {
    return kx::Module::load(path);
  } catch (const kx::Error& e) {
    // Passed on unchanged, since advice to give another path would not help when memory ran out.
    if (e.code() == kx::ErrorCode::OutOfMemory) {
      throw;
    }
    // The runtime says "cannot load module PATH: REASON", and a failed
    // dlopen's REASON starts with the path again.
    std::string reason = e.what();
    // The order matters, as each prefix is only cut from the front: "cannot load module ./a.so:
    // ./a.so: bad file" loses the outer one, then the path, and leaves "bad file". A prefix that
    // is absent changes nothing.
    for (const std::string& prefix : {"cannot load module " + path + ": ", path + ": "}) {
      if (reason.rfind(prefix, 0) == 0) {
        reason.erase(0, prefix.size());
      }
    }
    throw ToolError("cannot load the module " + quote(path) + ": " + reason +
                    "; give the path of a kelto module (libkx.kelto.so) instead.");
  }
}

// The handlers run from the narrowest type to std::exception, which would otherwise take usage
// errors and give them status 1.
int runKelto(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             bool errIsTerminal) {
  try {
    const CommandLine line = parseCommandLine(args);
    switch (line.command) {
    case Command::Help:
      out << (line.helpFor.empty() ? usageText() : commandHelp(line.helpFor));
      return 0;
    case Command::Version:
      out << versionText();
      return 0;
    case Command::Apply:
      return runApply(line.apply, err, errIsTerminal);
    case Command::Sheet:
      return runSheet(line.sheet);
    case Command::Maps:
      return runMaps(line.maps);
    case Command::Info:
      return info(line.info, out);
    case Command::Preview:
      if (previewRunner == nullptr) {
        throw ToolError("this kelto was built without the preview (it needs the cpp-httplib "
                        "library when built); use kelto sheet or kelto apply --compare to see "
                        "the looks.");
      }
      return previewRunner(line.preview, out, err);
    }
    // Reached only by a command value without a case, as each case above returns or throws.
    return 0;
  } catch (const UsageError& e) {
    // The hint names the command's own help when the command is known.
    const std::string command = args.empty() ? "" : args.front();
    const std::vector<CommandDoc> docs = commandDocs();
    // A first argument that is no command, such as a mistyped one, gets the general "Try 'kelto
    // --help'" instead.
    const bool known = std::any_of(docs.begin(), docs.end(),
                                   [&](const CommandDoc& doc) { return doc.name == command; });
    err << "kelto: " << e.what() << "\nTry 'kelto " << (known ? command + " " : "") << "--help'.\n";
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
