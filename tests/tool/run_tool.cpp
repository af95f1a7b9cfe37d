/*
 * Starts a program in a child process, waits for it and hands back its exit status with what it
 * wrote. runTool puts the emulator's words and the tool's path in front of the arguments and
 * leaves the rest to runProgram. That builds argv and envp before the fork, points the child's
 * output at files in a temporary folder, and reads them after the child has ended.
 */
#include "run_tool.hpp"
#include "tests/tool/file_bytes.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace kelto::test {
namespace {} // namespace

ToolRun runTool(const std::vector<std::string>& args, const std::string& cwd,
                const std::string& input) {
  // KELTO_TOOL_EMULATOR is the cross-build's emulator command, its words
  // separated by '|'; empty for a native tree.
  std::vector<std::string> words = split(KELTO_TOOL_EMULATOR, '|');
  words.push_back(KELTO_TOOL);
  words.insert(words.end(), args.begin(), args.end());
  return runProgram(std::move(words), cwd, {}, input);
}

ToolRun runProgram(std::vector<std::string> words, const std::string& cwd,
                   const std::vector<std::string>& environment, const std::string& input) {
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  // The child's environment, made before the fork: this one's with
  // `environment` in place of entries of the same names.
  std::vector<std::string> entries = environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // The name keeps its '=', so a given "PATH=x" replaces PATH but leaves PATH_INFO alone.
    const std::string name = text.substr(0, text.find('=') + 1);
    bool replaced = false;
    for (const std::string& given : environment) {
      replaced = replaced || given.rfind(name, 0) == 0;
    }
    if (!replaced) {
      entries.push_back(text);
    }
  }
  std::vector<char*> envp;
  for (std::string& entry : entries) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  std::string capture = (std::filesystem::temp_directory_path() / "kelto-run-XXXXXX").string();
  if (::mkdtemp(capture.data()) == nullptr) {
    throw std::runtime_error("cannot make a capture folder");
  }
  const std::string outPath = capture + "/stdout", errPath = capture + "/stderr";
  // Files, unlike pipes, cannot fill up and block a child that nobody reads from. O_CLOEXEC closes
  // these descriptors at exec; the dup2 copies on 0, 1 and 2 stay open.
  const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int inFd = ::open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY | O_CLOEXEC);
  if (outFd < 0 || errFd < 0 || inFd < 0) {
    throw std::runtime_error("cannot make capture files");
  }
  const pid_t child = ::fork();
  // The child leaves by _exit, so output the parent had buffered before the fork is not flushed
  // twice.
  if (child == 0) {
    if ((!cwd.empty() && ::chdir(cwd.c_str()) != 0) || ::dup2(inFd, 0) < 0 ||
        ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) {
      ::_exit(126);
    }

    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(inFd);
  ::close(outFd);
  ::close(errFd);
  ToolRun run;
  int status = 0;
  // Without a child to wait for, the status stays -1. A child killed by signal 11 gives 128 + 11 =
  // 139.
  if (child > 0 && ::waitpid(child, &status, 0) == child) {
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  run.out = slurp(outPath);
  run.err = slurp(errPath);
  std::filesystem::remove_all(capture);
  return run;
}

} // namespace kelto::test
