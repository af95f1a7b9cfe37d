// The `kelto` commands over the runtime: apply, maps, sheet and info.
#ifndef KELTO_TOOL_COMMANDS_HPP
#define KELTO_TOOL_COMMANDS_HPP

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kx/support.hpp"
#include "tool/options.hpp"

namespace kelto {

// Runs the tool on the arguments after the program name, printing results
// to `out` and a one-sentence error prefixed "kelto: " to `err`. Returns the
// exit status: 0 done, 1 a file, format or runtime failure, 2 a bad command
// line. `errIsTerminal`: err is a terminal, where a batch shows a progress
// bar.
int runKelto(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             bool errIsTerminal = false);

// The preview command's server, where this build has one: the kelto
// program sets it before runKelto (the preview lives in a library of its
// own, tool/preview/, with the HTTP library it needs). Unset, preview says
// that this build has none.
using PreviewRunner = int (*)(const PreviewArgs& args, std::ostream& out, std::ostream& err);
void setPreviewRunner(PreviewRunner runner);

// The module to load: `given` (a bare file name is taken in the current
// folder), or else libkx.kelto.so in the runtime's module folder
// (kx::Module::defaultModuleFolder()).
// Throws ToolError if there is no such file.
std::string resolveModulePath(const std::optional<std::string>& given);
// kx::Module::load, with a refusal told in the tool's words: the path quoted
// and what to give instead. Throws ToolError.
kx::Module loadModule(const std::string& path);

// The flags of a kernel signature in words ("reads input, writes output, x,
// y, kernel form"; "none" for 0).
std::string describeSignature(uint32_t signature);

} // namespace kelto

#endif
