#include "tool/output.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "tool/errors.hpp"

namespace kelto {
namespace {

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The temporary file being written, removed if the program is stopped by
// SIGINT, SIGTERM or SIGHUP before it is renamed. One at a time: the tool
// writes one output.
char gPendingPath[4096];
volatile std::sig_atomic_t gPending = 0;

extern "C" void removePendingAndStop(int sig) {
  if (gPending != 0) {
    ::unlink(gPendingPath);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void watchStopSignals() {
  static const bool installed = [] {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction previous {};
      // A signal the caller ignores (nohup) stays ignored.
      if (::sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL) {
        struct sigaction action {};
        action.sa_handler = removePendingAndStop;
        sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, nullptr);
      }
    }
    return true;
  }();
  (void)installed;
}

void setPending(const std::string& path) {
  gPending = 0;
  if (path.size() < sizeof gPendingPath) {
    std::memcpy(gPendingPath, path.c_str(), path.size() + 1);
    gPending = 1;
  }
}

mode_t newFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

} // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  if (path_.empty() || path_.back() == '/') {
    throw ToolError("cannot write " + quote(path_) + ": it names a folder, not a file.");
  }
  const std::string folder = folderOf(path_);
  std::string name = folder + (folder == "/" ? "" : "/") + ".kelto-XXXXXX";
  fd_ = ::mkstemp(name.data());
  if (fd_ < 0) {
    const int err = errno;
    throw ToolError("cannot create a file in " + quote(folder) + " to write " + quote(path_) +
                    ": " + systemMessage(err) + ".");
  }
  temporary_ = name;
  watchStopSignals();
  setPending(temporary_);
  if (::fchmod(fd_, newFileMode()) != 0) {
    const int err = errno;
    discard();
    throw ToolError("cannot set the permissions of " + quote(temporary_) + ": " +
                    systemMessage(err) + ".");
  }
}

OutputFile::~OutputFile() {
  if (!committed_) {
    discard();
  }
}

void OutputFile::discard() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temporary_.empty()) {
    gPending = 0;
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
}

void OutputFile::write(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t done = ::write(fd_, bytes, size);
    if (done < 0 && errno == EINTR) {
      continue;
    }
    if (done <= 0) {
      const int err = done < 0 ? errno : EIO;
      throw ToolError("cannot write " + quote(path_) + ": " + systemMessage(err) + ".");
    }
    bytes += done;
    size -= static_cast<size_t>(done);
  }
}

void OutputFile::commit() {
  // EINVAL: the file system does not sync (a pipe-like or special file).
  if (::fsync(fd_) != 0 && errno != EINVAL) {
    const int err = errno;
    throw ToolError("cannot write " + quote(path_) + ": " + systemMessage(err) + ".");
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    const int err = errno;
    throw ToolError("cannot write " + quote(path_) + ": " + systemMessage(err) + ".");
  }
  gPending = 0; // from here on, a stop leaves either the old file or the new one
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    throw ToolError("cannot write " + quote(path_) + ": " + systemMessage(err) + ".");
  }
  committed_ = true;
}

void refuseOverwrite(const std::string& output, const std::vector<std::string>& inputs) {
  struct stat out {};
  if (::stat(output.c_str(), &out) != 0) {
    return; // nothing there yet, so it is none of the inputs
  }
  if (S_ISDIR(out.st_mode)) {
    throw ToolError("cannot write " + quote(output) + ": it is a folder, not a file.");
  }
  for (const std::string& input : inputs) {
    struct stat in {};
    if (::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
      throw ToolError("will not write " + quote(output) + ": it is the same file as the input " +
                      quote(input) + "; choose another output file.");
    }
  }
}

std::string executableFolder() {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t size = ::readlink("/proc/self/exe", target.data(), target.size());
    if (size < 0) {
      const int err = errno;
      throw ToolError("cannot find where this program is (/proc/self/exe: " + systemMessage(err) +
                      "); give the module with --module PATH.");
    }
    if (static_cast<size_t>(size) < target.size()) {
      target.resize(static_cast<size_t>(size));
      break;
    }
    target.resize(target.size() * 2);
  }
  return folderOf(target);
}

} // namespace kelto
