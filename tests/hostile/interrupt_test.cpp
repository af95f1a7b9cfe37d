// The tool stopped by SIGINT or SIGTERM in the middle of a batch: it dies by
// that signal, leaves no partial or temporary file, every file it left is
// whole, and it says exactly how many files it wrote, once however many
// signals come. A closed pipe on standard error does not stop a batch, and
// a file size limit is reported, with nothing left.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/tool/file_bytes.hpp"
#include "tool/errors.hpp"
#include "tool/formats/netpbm.hpp"

namespace {

using kelto::test::slurp;
using kelto::test::split;

namespace fs = std::filesystem;

constexpr int kFiles = 150;

// The files in a folder, temporary ones included.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

struct Stopped {
  int status = 0;
  std::string err;
};

// Starts the tool (through the emulator when cross-built) on `args`, with
// standard error on errFd and, if fileLimit is not 0, that limit on the size
// of the files it writes (ulimit -f).
pid_t startTool(const std::vector<std::string>& args, int errFd, rlim_t fileLimit = 0) {
  std::vector<std::string> words = split(KELTO_TOOL_EMULATOR, '|');
  words.emplace_back(KELTO_TOOL);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::dup2(errFd, 2) < 0) {
      ::_exit(126);
    }
    const rlimit limit{fileLimit, fileLimit};
    if (fileLimit != 0 && ::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      ::_exit(126);
    }
    // The stop signals as a terminal would deliver them, and the signals of
    // a closed pipe and a file too large as a shell leaves them.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) {
      ::signal(sig, SIG_DFL);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (child < 0) {
    ADD_FAILURE() << "cannot start the tool";
  }
  return child;
}

// The arguments of a batch over the first `files` inputs into root/out
// (emptied first).
std::vector<std::string> batchArgs(const fs::path& root, int files,
                                   const std::vector<std::string>& options = {}) {
  const fs::path out = root / "out";
  fs::remove_all(out);
  fs::create_directories(out);
  std::vector<std::string> args = {"apply", "--jobs", "8", "--threads", "1", "--format", "pam"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"--out-dir", out.string()});
  for (int i = 0; i < files; ++i) {
    args.push_back((root / "in" / ("image" + std::to_string(i) + ".pam")).string());
  }
  return args;
}

// Runs a batch over the inputs and sends the signals, one after the other,
// once the second output exists. Eight jobs renaming small files make it
// likely that a signal comes while one of them is between renaming a file
// and counting it.
Stopped stopMidBatch(const fs::path& root, const std::vector<int>& signals) {
  const fs::path out = root / "out";
  const std::vector<std::string> args = batchArgs(root, kFiles);
  const std::string errPath = (root / "stderr").string();
  const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t child = startTool(args, errFd);
  ::close(errFd);
  Stopped stopped;
  if (child < 0) {
    return stopped;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  bool signalled = false;
  while (std::chrono::steady_clock::now() < deadline) {
    size_t done = 0;
    for (const std::string& name : entries(out)) {
      done += name.front() != '.' ? 1 : 0;
    }
    if (done >= 2) {
      for (const int sig : signals) {
        ::kill(child, sig);
      }
      signalled = true;
      break;
    }
    if (::waitpid(child, &stopped.status, WNOHANG) == child) {
      ADD_FAILURE() << "the batch ended before it could be stopped";
      return stopped;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!signalled) {
    ::kill(child, SIGKILL);
    ADD_FAILURE() << "no output appeared in time";
  }
  ::waitpid(child, &stopped.status, 0);
  stopped.err = slurp(errPath);
  return stopped;
}

// The whole PAM files in a folder; a temporary file left fails the test.
size_t wholeFiles(const fs::path& folder) {
  size_t whole = 0;
  for (const std::string& entry : entries(folder)) {
    EXPECT_NE(entry.front(), '.') << "a temporary file is left: " << entry;
    if (entry.front() != '.') {
      const kelto::RgbaImage read = kelto::readPamFile((folder / entry).string());
      EXPECT_EQ(read.width, 320u) << entry;
      ++whole;
    }
  }
  return whole;
}

const char* signalName(int sig) {
  return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "?";
}

// The count in the stop line, which must appear exactly once.
size_t stopCount(const Stopped& stopped, const char* name) {
  const std::string before = std::string("kelto: stopped by ") + name + " after writing ";
  const std::string after = " of 150 files; no partial file is left.\n";
  const size_t at = stopped.err.find(before);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no stop line: " << stopped.err;
    return 0;
  }
  EXPECT_EQ(stopped.err.find("kelto: stopped by", at + 1), std::string::npos)
      << "the stop line is told twice: " << stopped.err;
  size_t digits = 0;
  const size_t written = std::stoul(stopped.err.substr(at + before.size()), &digits);
  EXPECT_EQ(stopped.err.substr(at + before.size() + digits, after.size()), after) << stopped.err;
  return written;
}

class Interrupt : public testing::Test {
protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("kelto-stop-" + std::to_string(getpid()));
    fs::create_directories(root_ / "in");
    kelto::RgbaImage image;
    image.width = 320;
    image.height = 240;
    image.rgba.resize(size_t{4} * 320 * 240);
    for (size_t i = 0; i < image.rgba.size(); ++i) {
      image.rgba[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    }
    const std::string encoded = kelto::encodePam(image);
    for (int i = 0; i < kFiles; ++i) {
      std::ofstream(root_ / "in" / ("image" + std::to_string(i) + ".pam"), std::ios::binary)
          << encoded;
    }
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }
  static fs::path root_;
};
fs::path Interrupt::root_;

TEST_F(Interrupt, AStoppedBatchLeavesOnlyWholeFilesAndSaysHowMany) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signalName(sig));
    const Stopped stopped = stopMidBatch(root_, {sig});
    EXPECT_TRUE(WIFSIGNALED(stopped.status) && WTERMSIG(stopped.status) == sig)
        << "status " << stopped.status << ", stderr: " << stopped.err;
    const size_t whole = wholeFiles(root_ / "out");
    // Exact, also for a file renamed in the moment the signal came.
    EXPECT_EQ(stopCount(stopped, signalName(sig)), whole) << stopped.err;
    EXPECT_GE(whole, 2u);
    EXPECT_LT(whole, size_t{kFiles});
  }
}

TEST_F(Interrupt, ABurstOfSignalsStopsOnceWithOneLine) {
  const Stopped stopped = stopMidBatch(root_, {SIGTERM, SIGINT, SIGHUP, SIGTERM, SIGINT});
  ASSERT_TRUE(WIFSIGNALED(stopped.status)) << "status " << stopped.status;
  const int sig = WTERMSIG(stopped.status);
  EXPECT_TRUE(sig == SIGINT || sig == SIGTERM || sig == SIGHUP) << sig;
  EXPECT_EQ(stopCount(stopped, signalName(sig)), wholeFiles(root_ / "out")) << stopped.err;
}

TEST_F(Interrupt, AClosedPipeOnStandardErrorLetsTheBatchFinish) {
  // kelto apply --verbose ... 2>&1 | head -n 3: the reader goes after three
  // lines; the batch goes on without its messages and finishes every file.
  constexpr int kFinished = 40;
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const pid_t child = startTool(batchArgs(root_, kFinished, {"--verbose"}), pipeFds[1]);
  ::close(pipeFds[1]);
  int lines = 0;
  char byte = 0;
  while (lines < 3 && ::read(pipeFds[0], &byte, 1) == 1) {
    lines += byte == '\n' ? 1 : 0;
  }
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(lines, 3);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(wholeFiles(root_ / "out"), size_t{kFinished});
}

TEST_F(Interrupt, AFileSizeLimitIsReportedAndLeavesNothing) {
  // (ulimit -f 100; kelto apply in.pam out.pam): the 300 KB output passes
  // the limit of 100 KiB.
  const fs::path out = root_ / "out";
  fs::remove_all(out);
  fs::create_directories(out);
  const std::string errPath = (root_ / "stderr").string();
  const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t child = startTool({"apply", "--threads", "1", (root_ / "in" / "image0.pam").string(),
                                 (out / "result.pam").string()},
                                errFd, 100 * 1024);
  ::close(errFd);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string err = slurp(errPath);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status << ": " << err;
  EXPECT_NE(err.find("cannot write '" + (out / "result.pam").string() +
                     "': it would pass the largest file this process may write (ulimit -f)"),
            std::string::npos)
      << err;
  EXPECT_EQ(entries(out), std::vector<std::string>{});
}

} // namespace
