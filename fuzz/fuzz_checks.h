// What every fuzz target checks besides "no crash": a failed check says
// where it is and aborts, which libFuzzer reports as a crash with the input
// that caused it.
#ifndef KELTO_FUZZ_CHECKS_H
#define KELTO_FUZZ_CHECKS_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

inline void require(bool condition, const char* file = __builtin_FILE(),
                    int line = __builtin_LINE()) {
  if (!condition) {
    std::fprintf(stderr, "fuzz check failed at %s:%d\n", file, line);
    std::abort();
  }
}

// An image a reader accepted is whole: it has pixels, stays within the
// limit it was read with, and holds 4 bytes for each of them.
template <class Image> void requireWholeImage(const Image& image, uint64_t maxPixels) {
  require(image.width > 0 && image.height > 0);
  require(uint64_t{image.width} * image.height <= maxPixels);
  require(image.rgba.size() == size_t{image.width} * image.height * 4);
}

// Every pixel of an image read from a file without alpha is opaque.
template <class Image> void requireOpaque(const Image& image) {
  for (size_t i = 3; i < image.rgba.size(); i += 4) {
    require(image.rgba[i] == 255);
  }
}

} // namespace fuzz

#endif
