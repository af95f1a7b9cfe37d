// The tool stopped by SIGINT or SIGTERM in the middle of a batch: it dies by
// that signal, leaves no partial or temporary file, every file it left is
// whole, and it says exactly how many files it wrote.
#include <gtest/gtest.h>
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

#include "tool/errors.hpp"
#include "tool/pam.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 150;

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (!text.empty() && start <= text.size()) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return parts;
}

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

// Runs a batch over the inputs and sends sig once the second output exists.
// Eight jobs renaming small files make it likely that the signal comes while
// one of them is between renaming a file and counting it.
Stopped stopMidBatch(const fs::path& root, int sig) {
  const fs::path out = root / "out";
  fs::remove_all(out);
  fs::create_directories(out);
  std::vector<std::string> words = split(KELTO_TOOL_EMULATOR, '|');
  for (const char* word :
       {KELTO_TOOL, "apply", "--jobs", "8", "--threads", "1", "--format", "pam", "--out-dir"}) {
    words.emplace_back(word);
  }
  words.push_back(out.string());
  for (int i = 0; i < kFiles; ++i) {
    words.push_back((root / "in" / ("image" + std::to_string(i) + ".pam")).string());
  }
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const std::string errPath = (root / "stderr").string();

  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, 2) < 0) {
      ::_exit(126);
    }
    // The stop signals as a terminal would deliver them.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  Stopped stopped;
  if (child < 0) {
    ADD_FAILURE() << "cannot start the tool";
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
      ::kill(child, sig);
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
  std::ifstream err(errPath);
  stopped.err.assign(std::istreambuf_iterator<char>(err), {});
  return stopped;
}

TEST(Interrupt, AStoppedBatchLeavesOnlyWholeFilesAndSaysHowMany) {
  const fs::path root = fs::temp_directory_path() / ("kelto-stop-" + std::to_string(getpid()));
  fs::create_directories(root / "in");
  kelto::RgbaImage image;
  image.width = 320;
  image.height = 240;
  image.rgba.resize(size_t{4} * 320 * 240);
  for (size_t i = 0; i < image.rgba.size(); ++i) {
    image.rgba[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  }
  const std::string encoded = kelto::encodePam(image);
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(root / "in" / ("image" + std::to_string(i) + ".pam"), std::ios::binary)
        << encoded;
  }

  for (const int sig : {SIGINT, SIGTERM}) {
    const char* name = sig == SIGINT ? "SIGINT" : "SIGTERM";
    SCOPED_TRACE(name);
    const Stopped stopped = stopMidBatch(root, sig);
    EXPECT_TRUE(WIFSIGNALED(stopped.status) && WTERMSIG(stopped.status) == sig)
        << "status " << stopped.status << ", stderr: " << stopped.err;

    size_t whole = 0;
    for (const std::string& entry : entries(root / "out")) {
      EXPECT_NE(entry.front(), '.') << "a temporary file is left: " << entry;
      const kelto::RgbaImage read = kelto::readPamFile((root / "out" / entry).string());
      EXPECT_EQ(read.width, 320u) << entry;
      ++whole;
    }
    const std::string before = std::string("kelto: stopped by ") + name + " after writing ";
    const std::string after = " of 150 files; no partial file is left.\n";
    const size_t at = stopped.err.find(before);
    ASSERT_NE(at, std::string::npos) << stopped.err;
    size_t digits = 0;
    const size_t written = std::stoul(stopped.err.substr(at + before.size()), &digits);
    EXPECT_EQ(stopped.err.substr(at + before.size() + digits, after.size()), after) << stopped.err;
    // Exact, also for a file renamed in the moment the signal came.
    EXPECT_EQ(written, whole) << stopped.err;
    EXPECT_GE(whole, 2u);
    EXPECT_LT(whole, size_t{kFiles});
  }
  fs::remove_all(root);
}

} // namespace
