// Runs the built kelto program as a separate process (through the emulator
// when the tree is cross-built) and captures its exit status and output.
#ifndef KELTO_TESTS_TOOL_RUN_TOOL_HPP
#define KELTO_TESTS_TOOL_RUN_TOOL_HPP

#include <string>
#include <vector>

namespace kelto::test {

struct ToolRun {
  int status = -1; // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// `cwd` empty: the test's own current folder. `input`: the file standard
// input reads (empty: /dev/null).
ToolRun runTool(const std::vector<std::string>& args, const std::string& cwd = {},
                const std::string& input = {});

// Runs `words` (the program, then its arguments) with `environment`
// ("NAME=VALUE" each) added to this process's environment.
ToolRun runProgram(std::vector<std::string> words, const std::string& cwd = {},
                   const std::vector<std::string>& environment = {}, const std::string& input = {});

} // namespace kelto::test

#endif
