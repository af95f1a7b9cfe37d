// Whole files as bytes for the tests, and a list cut at a separator: the
// helpers every suite that checks files on disk shares.
#ifndef KELTO_TESTS_TOOL_FILE_BYTES_HPP
#define KELTO_TESTS_TOOL_FILE_BYTES_HPP

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kelto::test {

// The file's bytes; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes `bytes` as the whole file.
inline void put(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// "a|b" -> {"a", "b"}; "" -> {}.
inline std::vector<std::string> split(const std::string& text, char separator) {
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

} // namespace kelto::test

#endif
