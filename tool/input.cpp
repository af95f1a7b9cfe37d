/*
 * Serves bytes from memory or from a descriptor through one window, position_ to filled_, which
 * lies in memory_ when fd_ is negative and in buffer_ otherwise. The reading methods use up the
 * window and call refill() when it is empty; for memory that is simply the end. size_ has a second
 * role: for a descriptor, having a size means that skip() and rewind() may seek.
 */
#include "tool/input.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <zlib.h>

#include "tool/errors.hpp"

namespace kelto {
namespace {
constexpr size_t kBufferSize = 1 << 16;
}

Input::Input(std::string_view bytes, std::string name)
    : name_(std::move(name)), memory_(bytes), filled_(bytes.size()), size_(bytes.size()) {}

// The window starts empty, so the first access triggers a read.
Input::Input(int fd, std::string name) : fd_(fd), name_(std::move(name)), buffer_(kBufferSize) {}

Input::Input(Input&& other) noexcept
    : fd_(other.fd_), name_(std::move(other.name_)), memory_(other.memory_),
      buffer_(std::move(other.buffer_)), position_(other.position_), filled_(other.filled_),
      size_(other.size_), checksum_(other.checksum_) {
  // Leaves one owner of the descriptor; otherwise both destructors would close it.
  other.fd_ = -1;
}

Input::~Input() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

Input Input::openFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, because building the message may change errno.
    const int err = errno;
    throwSystemError(err, "cannot open " + quote(path) + ": " + systemMessage(err) + ".");
  }
  // Takes ownership before the checks, so a throw below closes the descriptor.
  Input input(fd, path);
  struct stat info {};
  // Opening a folder read-only succeeds, so it has to be caught here to get a clear message.
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    throw ToolError(quote(path) + " is a folder, not a file.");
  }
  if (S_ISREG(info.st_mode)) {
    input.size_ = static_cast<uint64_t>(info.st_size);
  }
  return input;
}

Input Input::standardInput() {
  // A copy of the descriptor, so that closing the Input leaves fd 0 alone.
  const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    throw ToolError("cannot read standard input: " + systemMessage(err) + ".");
  }
  // size_ stays empty even if a file is redirected in, so skip() reads the bytes and rewind()
  // throws.
  return Input(fd, "standard input");
}

// Replaces the whole window, so it may be called only when every buffered byte is used. True means
// at least one new byte.
bool Input::refill() {
  if (fd_ < 0) {
    return false;
  }
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      const int err = errno;
      throw ToolError("cannot read " + quote(name_) + ": " + systemMessage(err) + ".");
    }
    position_ = 0;
    filled_ = static_cast<size_t>(got);
    checksum_ = static_cast<uint32_t>(::crc32(checksum_, buffer_.data(), static_cast<uInt>(got)));
    return got > 0;
  }
}

int Input::get() {
  if (position_ == filled_ && !refill()) {
    return -1;
  }
  const uint8_t byte = fd_ >= 0 ? buffer_[position_] : static_cast<uint8_t>(memory_[position_]);
  ++position_;
  return byte;
}

size_t Input::read(uint8_t* data, size_t size) {
  size_t done = 0;
  // Loops because a pipe may deliver less than was asked for before its end.
  while (done < size) {
    if (position_ == filled_ && !refill()) {
      break;
    }
    const size_t chunk = std::min(size - done, filled_ - position_);
    const uint8_t* from = fd_ >= 0 ? buffer_.data() + position_
                                   : reinterpret_cast<const uint8_t*>(memory_.data()) + position_;
    std::memcpy(data + done, from, chunk);
    position_ += chunk;
    done += chunk;
  }
  return done;
}

bool Input::atEnd() { return position_ == filled_ && !refill(); }

void Input::skip(uint64_t count) {
  const size_t buffered = filled_ - position_;
  if (count <= buffered) {
    position_ += static_cast<size_t>(count);
    return;
  }
  count -= buffered;
  position_ = filled_;
  if (fd_ < 0) {
    return; // memory: at its end
  }
  if (size_) {
    // The descriptor already stands after the buffered bytes, so only the rest is sought: with 100
    // buffered, skipping 250 seeks 150. Bytes passed this way do not enter the checksum.
    if (::lseek(fd_, static_cast<off_t>(count), SEEK_CUR) < 0) {
      const int err = errno;
      throw ToolError("cannot read " + quote(name_) + ": " + systemMessage(err) + ".");
    }
    return;
  }
  // A pipe's bytes are read and dropped.
  uint8_t dropped[4096];
  while (count > 0) {
    const size_t got =
        read(dropped, static_cast<size_t>(std::min<uint64_t>(sizeof dropped, count)));
    if (got == 0) {
      break;
    }
    count -= got;
  }
}

void Input::rewind() {
  if (fd_ < 0) {
    position_ = 0;
    return;
  }
  if (!size_ || ::lseek(fd_, 0, SEEK_SET) < 0) {
    throw ToolError("cannot read " + quote(name_) + " a second time: it is not a file.");
  }
  // Empties the window, so that the next access reads from the start of the file. The checksum
  // runs on.
  position_ = filled_ = 0;
}

} // namespace kelto
