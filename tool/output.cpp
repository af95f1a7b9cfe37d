#include "tool/output.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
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

// The temporary files being written, removed if the program is stopped by
// SIGINT, SIGTERM or SIGHUP before they are renamed. A slot is free (0),
// being filled (1) or holds a path to remove (2); a batch writes several
// files at once.
constexpr int kSlots = 64;
char gPendingPaths[kSlots][4096];
std::atomic<int> gPendingState[kSlots];
static_assert(std::atomic<int>::is_always_lock_free);

// Set by the first stop signal. gCreating counts the threads between
// deciding to create a temporary file and listing it, gFinishing the threads
// between deciding to rename an input's files into place and counting them.
// The handler waits for both, so no file is created unlisted and no count
// lags behind a rename while the program ends; neither begins after the stop
// (see OutputFile's constructor and commitTogether). A thread takes no stop
// signal inside either section, and does nothing there that could wait for
// a lock the interrupted thread holds (no allocation).
std::atomic<bool> gStopping{false};
std::atomic<int> gCreating{0};
std::atomic<int> gFinishing{0};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// The batch progress told when a stop signal ends the program.
std::atomic<const std::atomic<size_t>*> gStopWritten{nullptr};
std::atomic<size_t> gStopTotal{0};

// Appends the decimal digits of v (async-signal-safe: no library call).
char* appendNumber(char* at, size_t v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) {
    *at++ = digits[--n];
  }
  return at;
}

char* appendText(char* at, const char* text) {
  while (*text != '\0') {
    *at++ = *text++;
  }
  return at;
}

void reportStop(int sig) {
  const std::atomic<size_t>* written = gStopWritten.load();
  if (written == nullptr) {
    return;
  }
  char message[160];
  char* at = appendText(message, "kelto: stopped by ");
  at = appendText(at, sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP");
  at = appendText(at, " after writing ");
  at = appendNumber(at, written->load());
  at = appendText(at, " of ");
  at = appendNumber(at, gStopTotal.load());
  at = appendText(at, " files; no partial file is left.\n");
  const char* from = message;
  while (from < at) {
    const ssize_t done = ::write(STDERR_FILENO, from, static_cast<size_t>(at - from));
    if (done <= 0) {
      break;
    }
    from += done;
  }
}

extern "C" void removePendingAndStop(int sig) {
  // A burst of signals (SIGTERM then SIGINT, or one per thread) stops the
  // program once: a later handler leaves the ending to the first.
  if (gStopping.exchange(true)) {
    return;
  }
  while (gCreating.load() != 0 || gFinishing.load() != 0) {
    const timespec pauseFor{0, 100000};
    ::nanosleep(&pauseFor, nullptr);
  }
  for (int i = 0; i < kSlots; ++i) {
    if (gPendingState[i].load() == 2) {
      ::unlink(gPendingPaths[i]);
    }
  }
  reportStop(sig);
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
        for (int blocked : {SIGINT, SIGTERM, SIGHUP}) {
          sigaddset(&action.sa_mask, blocked);
        }
        ::sigaction(sig, &action, nullptr);
      }
    }
    return true;
  }();
  (void)installed;
}

// Enters a section the stop signals' handler waits for (`counter`): this
// thread takes no stop signal until leave(). If a stop has begun, the thread
// waits instead for the handler to end the program.
class StopSection {
public:
  explicit StopSection(std::atomic<int>& counter) : counter_(counter) {
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      sigaddset(&stops, sig);
    }
    ::pthread_sigmask(SIG_BLOCK, &stops, &previous_);
    counter_.fetch_add(1);
    if (gStopping.load()) {
      leave();
      for (;;) {
        ::pause(); // the handler is ending the program
      }
    }
  }
  ~StopSection() { leave(); }
  StopSection(const StopSection&) = delete;
  StopSection& operator=(const StopSection&) = delete;

  void leave() {
    if (inside_) {
      inside_ = false;
      counter_.fetch_sub(1);
      ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
  }

private:
  std::atomic<int>& counter_;
  sigset_t previous_;
  bool inside_ = true;
};

// The slot now holding `path`, or -1 if it is too long or all are taken
// (the file is then still removed on every ordinary failure).
int setPending(const std::string& path) {
  if (path.size() >= sizeof gPendingPaths[0]) {
    return -1;
  }
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (gPendingState[i].compare_exchange_strong(expected, 1)) {
      std::memcpy(gPendingPaths[i], path.c_str(), path.size() + 1);
      gPendingState[i].store(2);
      return i;
    }
  }
  return -1;
}

void clearPending(int& slot) {
  if (slot >= 0) {
    gPendingState[slot].store(0);
    slot = -1;
  }
}

mode_t newFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// A file about to replace the regular file at `path` takes its group (where
// this user may give it; otherwise the folder's, as for a new file) and then
// its permission bits, so that a private photo stays private. The group
// goes first: changing it clears the set-ID bits. `fd` is the open file, or
// -1 to change it by the name `temporary`. 0 or the errno of a failure.
int adoptPermissions(const std::string& path, int fd, const std::string& temporary) noexcept {
  struct stat old {};
  if (::lstat(path.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) {
    return 0; // nothing there, or a link, a special file: the new file's own mode
  }
  const mode_t mode = old.st_mode & 07777;
  if (fd >= 0) {
    if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
      // EPERM: not a group of this user's; the folder's stays.
    }
    return ::fchmod(fd, mode) == 0 ? 0 : errno;
  }
  if (::lchown(temporary.c_str(), static_cast<uid_t>(-1), old.st_gid) != 0) {
    // as above
  }
  return ::chmod(temporary.c_str(), mode) == 0 ? 0 : errno;
}

} // namespace

void setStopReport(const std::atomic<size_t>* written, size_t total) {
  if (written != nullptr) {
    watchStopSignals();
  }
  gStopTotal.store(total);
  gStopWritten.store(written);
}

namespace {

// Tests turn this off to check the named scheme of file systems that refuse
// O_TMPFILE.
std::atomic<bool> gUnnamedTemporaries{true};

// Sets the six X at the end of `name` to random letters and digits, in
// place (no allocation).
void randomizeName(std::string& name) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<uint64_t> counter{0};
  uint64_t bits =
      (static_cast<uint64_t>(::getpid()) << 32) ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  for (size_t i = name.size() - 6; i < name.size(); ++i) {
    bits = bits * 6364136223846793005ull + 1442695040888963407ull;
    name[i] = kChars[(bits >> 33) % (sizeof kChars - 1)];
  }
}

} // namespace

void OutputFile::setUnnamedTemporaries(bool unnamed) { gUnnamedTemporaries.store(unnamed); }

OutputFile::OutputFile(std::string path, const char* keptBy)
    : path_(std::move(path)), keptBy_(keptBy) {
  if (path_.empty() || path_.back() == '/') {
    throw ToolError("cannot write " + quote(path_) + ": it names a folder, not a file.");
  }
  const std::string folder = folderOf(path_);
  std::string name = folder + (folder == "/" ? "" : "/") + ".kelto-XXXXXX";
  // On Linux the file is written with no name at all (O_TMPFILE) and linked
  // into the folder only when it is whole, so that no partial file is ever
  // seen or left behind, whatever ends the program (SIGKILL, a power loss).
  if (gUnnamedTemporaries.load()) {
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, newFileMode());
    if (fd_ >= 0) {
      linkName_ = name;
      procPath_ = "/proc/self/fd/" + std::to_string(fd_);
      // The file is linked into the folder through /proc; where /proc is
      // not mounted (a bare container or chroot) that would fail only once
      // the file is written, so the named way is taken from the start.
      if (::access(procPath_.c_str(), F_OK) == 0) {
        return;
      }
      ::close(fd_);
      fd_ = -1;
      linkName_.clear();
      procPath_.clear();
    }
  }
  // Where the file system refuses it: a named temporary file, removed on
  // every failure and by the stop signals. Other threads go on while a stop
  // signal's handler runs. This thread takes no stop signal while it
  // creates and lists the file, and the handler waits for it (gCreating)
  // before removing what is listed; once a stop has begun, no file is
  // created.
  watchStopSignals();
  // Reserved outside the section, so that listing the name allocates nothing.
  temporary_.reserve(name.size());
  StopSection creating(gCreating);
  fd_ = ::mkstemp(name.data());
  const int createError = errno;
  if (fd_ >= 0) {
    temporary_.assign(name);
    slot_ = setPending(temporary_);
  }
  creating.leave();
  if (fd_ < 0) {
    if (createError == ENOENT || createError == ENOTDIR) {
      throw ToolError("cannot write " + quote(path_) + ": there is no folder " + quote(folder) +
                      "; create it first (a batch's --out-dir is created when missing).");
    }
    throwSystemError(createError, "cannot create a file in " + quote(folder) + " to write " +
                                      quote(path_) + ": " + systemMessage(createError) + ".");
  }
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
    // Removed before it leaves the list, so a stop in between leaves nothing.
    ::unlink(temporary_.c_str());
    clearPending(slot_);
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
      if (err == EFBIG) {
        throw ToolError("cannot write " + quote(path_) +
                        ": it would pass the largest file this process may write (ulimit -f); "
                        "raise the limit or write a smaller file.");
      }
      throw ToolError("cannot write " + quote(path_) + ": " + systemMessage(err) + ".");
    }
    bytes += done;
    size -= static_cast<size_t>(done);
  }
}

void OutputFile::flush() {
  // EINVAL: the file system does not sync (a pipe-like or special file).
  if (::fsync(fd_) != 0 && errno != EINVAL) {
    const int err = errno;
    throw ToolError("cannot write " + quote(path_) + ": " + systemMessage(err) + ".");
  }
  if (!procPath_.empty()) {
    return; // closed once it is linked into the folder
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    const int err = errno;
    throw ToolError("cannot write " + quote(path_) + ": " + systemMessage(err) + ".");
  }
}

int OutputFile::place() noexcept {
  // A name that was free is taken by a link; the file it names is noted, so
  // that commitTogether can take the name back.
  const auto linkedNew = [this](bool known, const struct stat& linked) {
    made_ = known;
    madeDevice_ = linked.st_dev;
    madeInode_ = linked.st_ino;
  };
  struct stat linked {};
  if (procPath_.empty()) {
    if (keptBy_ != nullptr) {
      // A link fails where a file of the name exists; the temporary name goes.
      if (::link(temporary_.c_str(), path_.c_str()) != 0) {
        return errno;
      }
      linkedNew(::lstat(temporary_.c_str(), &linked) == 0, linked);
      ::unlink(temporary_.c_str());
      return 0;
    }
    if (const int err = adoptPermissions(path_, -1, temporary_); err != 0) {
      return err;
    }
    return ::rename(temporary_.c_str(), path_.c_str()) == 0 ? 0 : errno;
  }
  // Linked straight under its final name where none is there yet, so that
  // the file never has another name that a SIGKILL could leave behind.
  if (::linkat(AT_FDCWD, procPath_.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    linkedNew(::fstat(fd_, &linked) == 0, linked);
    ::close(fd_);
    fd_ = -1;
    return 0;
  }
  if (keptBy_ != nullptr || errno != EEXIST) {
    return errno;
  }
  if (const int err = adoptPermissions(path_, fd_, {}); err != 0) {
    return err;
  }
  // An output that is there already: the whole file gets a name of its own
  // in the folder, which is then renamed over it (linkat cannot replace a
  // file).
  for (int attempt = 0;; ++attempt) {
    randomizeName(linkName_);
    if (::linkat(AT_FDCWD, procPath_.c_str(), AT_FDCWD, linkName_.c_str(), AT_SYMLINK_FOLLOW) ==
        0) {
      break;
    }
    if (errno != EEXIST || attempt == 100) {
      return errno;
    }
  }
  if (::rename(linkName_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(linkName_.c_str());
    return err;
  }
  ::close(fd_);
  fd_ = -1;
  return 0;
}

void OutputFile::commit() { commitTogether({this}, nullptr); }

void OutputFile::commitTogether(std::initializer_list<OutputFile*> files,
                                std::atomic<size_t>* finished) {
  for (OutputFile* file : files) {
    file->flush();
  }
  const OutputFile* failed = nullptr;
  int renameError = 0;
  {
    StopSection finishing(gFinishing);
    for (OutputFile* file : files) {
      renameError = file->place();
      if (renameError != 0) {
        failed = file;
        break;
      }
      clearPending(file->slot_);
      file->committed_ = true;
    }
    if (failed != nullptr) {
      // Placing it failed: the files placed before it under names that were
      // free go again, so that an input's outputs are there together or not
      // at all (one that replaced a file stays, the old one being gone). A
      // name is taken back only while it still names the file placed.
      for (OutputFile* file : files) {
        struct stat there {};
        if (file->committed_ && file->made_ && ::lstat(file->path_.c_str(), &there) == 0 &&
            there.st_dev == file->madeDevice_ && there.st_ino == file->madeInode_) {
          ::unlink(file->path_.c_str());
        }
      }
    }
    // The renames themselves made lasting, so that a finished file survives
    // a power loss (EINVAL: a folder that does not sync).
    for (OutputFile* file : files) {
      if (failed == nullptr && file->committed_) {
        const int folder =
            ::open(folderOf(file->path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
          if (::fsync(folder) != 0 && errno != EINVAL && errno != EROFS) {
            renameError = errno;
            failed = file;
          }
          ::close(folder);
        }
      }
    }
    if (failed == nullptr && finished != nullptr) {
      finished->fetch_add(1);
    }
  }
  if (failed != nullptr) {
    if (renameError == EEXIST && failed->keptBy_ != nullptr) {
      throw ToolError("will not write " + quote(failed->path_) + ": it exists, and " +
                      failed->keptBy_ + " keeps it.");
    }
    throw ToolError("cannot write " + quote(failed->path_) + ": " + systemMessage(renameError) +
                    ".");
  }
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

void refuseExisting(const std::string& output, const char* keptBy) {
  struct stat there {};
  if (::lstat(output.c_str(), &there) == 0) {
    throw ToolError("will not write " + quote(output) + ": it exists, and " + keptBy +
                    " keeps it.");
  }
}

namespace {

// The folder entry a path names: its folder's device and inode and its
// last component; false if the folder cannot be read.
bool folderEntry(const std::string& path, struct stat& folder, std::string& name) {
  const size_t slash = path.rfind('/');
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  return ::stat(folderOf(path).c_str(), &folder) == 0;
}

} // namespace

bool sameOutputFile(const std::string& a, const std::string& b) {
  struct stat first {
  }, second{};
  if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
      first.st_dev == second.st_dev && first.st_ino == second.st_ino) {
    return true;
  }
  std::string firstName, secondName;
  if (!folderEntry(a, first, firstName) || !folderEntry(b, second, secondName)) {
    return a == b; // no such folder: neither can be written
  }
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino && firstName == secondName;
}

} // namespace kelto
