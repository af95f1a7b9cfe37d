// The tool's command line on arbitrary arguments: the input is split at NUL
// bytes into arguments. Parsing either succeeds or throws UsageError with a
// message; no other outcome. The number parsers get the first argument too.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "tool/errors.hpp"
#include "tool/options.hpp"

using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(current);

  try {
    const kelto::CommandLine line = kelto::parseCommandLine(args);
    if (line.command == kelto::Command::Apply) {
      // One input and an output, or a batch: inputs and a folder.
      const kelto::ApplyArgs& apply = line.apply;
      require(!apply.inputs.empty() && apply.input == apply.inputs.front());
      require(apply.outDir ? !apply.outDir->empty()
                           : apply.inputs.size() == 1 && !apply.output.empty());
      require(line.apply.threads <= kelto::kMaxThreads);
    }
  } catch (const kelto::UsageError& error) {
    require(error.what()[0] != '\0');
  }
  try {
    kelto::parseFloatValue("--strength", args.front());
  } catch (const kelto::UsageError& error) {
    require(error.what()[0] != '\0');
  }
  try {
    require(kelto::parseThreadCount("--threads", args.front()) <= kelto::kMaxThreads);
  } catch (const kelto::UsageError& error) {
    require(error.what()[0] != '\0');
  }
  return 0;
}
