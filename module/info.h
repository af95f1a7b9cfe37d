// The module's metadata text, .kx.info, built at compile time: four
// sections in fixed order, each a "key: count" line and that many items.
// The globals are those of exports.h in slot order; kernel slot 0 is the
// root kernel the module does not have (signature 0), then one slot per
// variant of tone/variants.h with signature 59 = 1 (reads input) + 2 (writes
// output) + 8 (x) + 16 (y) + 32 (kernel form).
#ifndef KELTO_MODULE_INFO_H
#define KELTO_MODULE_INFO_H

#include <cstddef>
#include <string_view>

#include "tone/variants.h"

namespace info {

inline constexpr std::string_view kGlobals = "exportVarCount: 6\n"
                                             "luminocityO\n"
                                             "luminocityU\n"
                                             "strength\n"
                                             "saturation\n"
                                             "xMult\n"
                                             "yMult\n"
                                             "exportFuncCount: 0\n";
inline constexpr std::string_view kKernelsKey = "exportForEachCount: ";
inline constexpr std::string_view kRootKernel = "0 - root\n";
inline constexpr std::string_view kKernelSignature = "59 - ";
inline constexpr std::string_view kObjectSlots = "objectSlotCount: 2\n"
                                                 "0\n"
                                                 "1\n";

inline constexpr size_t kKernelSlots = 1 + std::size(tone::kVariantNames);

// Writes the text, without its NUL, to `out` (or only counts it, for a null
// `out`) and returns its length.
constexpr size_t write(char* out) {
  size_t length = 0;
  auto put = [&](std::string_view part) {
    for (const char c : part) {
      if (out != nullptr) {
        out[length] = c;
      }
      ++length;
    }
  };
  put(kGlobals);
  put(kKernelsKey);
  char digits[20] = {};
  size_t count = 0;
  for (size_t n = kKernelSlots; n != 0 || count == 0; n /= 10) {
    digits[count++] = static_cast<char>('0' + n % 10);
  }
  while (count != 0) {
    put(std::string_view(&digits[--count], 1));
  }
  put("\n");
  put(kRootKernel);
  for (const char* name : tone::kVariantNames) {
    put(kKernelSignature);
    put(name);
    put("\n");
  }
  put(kObjectSlots);
  return length;
}

// The text and its NUL.
inline constexpr size_t kSize = write(nullptr) + 1;
struct Text {
  char chars[kSize];
};

constexpr Text text() {
  Text t{};
  write(t.chars);
  return t;
}

// What the host's reader needs of the kernels' lines: a name on each (the
// entry's symbol is "<name>.expand"), none of them root, and none twice.
constexpr bool kernelNamesReadable() {
  for (size_t i = 0; i < std::size(tone::kVariantNames); ++i) {
    const std::string_view name = tone::kVariantNames[i];
    if (name.empty() || name == "root" || name.find('\n') != std::string_view::npos) {
      return false;
    }
    for (size_t j = 0; j < i; ++j) {
      if (name == tone::kVariantNames[j]) {
        return false;
      }
    }
  }
  return true;
}

} // namespace info

#endif
