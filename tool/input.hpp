// A buffered byte reader over a file or over bytes in memory, for the image
// and map readers: one byte at a time for headers, blocks for pixel data.
#ifndef KELTO_TOOL_INPUT_HPP
#define KELTO_TOOL_INPUT_HPP

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelto {

class Input {
public:
  // Reads `bytes`, which must outlive the Input; `name` is used in messages.
  Input(std::string_view bytes, std::string name);
  // Opens a file for reading. Throws ToolError (cannot open, is a folder).
  static Input openFile(const std::string& path);
  // Reads standard input (named "standard input" in messages).
  static Input standardInput();

  Input(Input&& other) noexcept;
  Input& operator=(Input&&) = delete;
  Input(const Input&) = delete;
  ~Input();

  const std::string& name() const { return name_; }
  // The next byte, or -1 at the end. Throws ToolError on a read error.
  int get();
  // Up to `size` bytes; fewer only at the end. Throws ToolError on a read
  // error.
  size_t read(uint8_t* data, size_t size);
  // True if nothing is left. Throws ToolError on a read error.
  bool atEnd();
  // Passes over the next `count` bytes (fewer at the end) without reading
  // them from a file. Throws ToolError on a read error.
  void skip(uint64_t count);
  // Back to the first byte, of memory or of a file (not of a pipe). Throws
  // ToolError.
  void rewind();
  // The bytes in memory or in the file when it was opened; nothing for a
  // pipe or a device.
  std::optional<uint64_t> size() const { return size_; }
  // A CRC-32 of the bytes read from the file so far, in the order read (0
  // for memory): two readers that ask a file for the same bytes in the same
  // order agree when it gave them the same bytes.
  uint32_t checksum() const { return checksum_; }

private:
  Input(int fd, std::string name);
  bool refill();

  int fd_ = -1;
  std::string name_;
  std::string_view memory_;
  std::vector<uint8_t> buffer_;
  size_t position_ = 0;
  size_t filled_ = 0;
  std::optional<uint64_t> size_;
  uint32_t checksum_ = 0;
};

} // namespace kelto

#endif
