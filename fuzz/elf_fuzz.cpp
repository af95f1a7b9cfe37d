// The module file check on arbitrary bytes: a file is either refused with
// Error(LoadFailed) and a message, or accepted with a layout whose ranges
// are well formed; nothing is read outside the bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_checks.h"
#include "kx/support.hpp"
#include "runtime/src/elf_check.h"

using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  kx::detail::ModuleLayout layout;
  try {
    layout = kx::detail::checkModuleImage(file);
  } catch (const kx::Error& error) {
    require(error.code() == kx::ErrorCode::LoadFailed);
    require(std::string_view(error.what()).size() > 10);
    return 0;
  }
  require(!layout.segments.empty());
  for (const auto& segment : layout.segments) {
    require(segment.start <= segment.end && !(segment.writable && segment.executable));
  }
  for (const auto& range : layout.relro) {
    require(range.start <= range.end);
    require(!layout.writable(range.start, 1) || range.start == range.end);
  }
  return 0;
}
