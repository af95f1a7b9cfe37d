// Helpers for running the native pixel paths side by side: which paths this
// CPU has, maps the tests own, and one span through a given path.
#ifndef KELTO_TESTS_SIMD_PATHS_H
#define KELTO_TESTS_SIMD_PATHS_H

#include <cstdint>
#include <string>
#include <vector>

#include "module/dispatch.h"
#include "module/kernels.h"

namespace simdtest {

inline const char* pathName(kernels::Path path) {
  switch (path) {
  case kernels::Path::Scalar:
    return "scalar";
  case kernels::Path::Sse2:
    return "sse2";
  case kernels::Path::Avx2:
    return "avx2";
  case kernels::Path::Avx512:
    return "avx512";
  }
  return "?";
}

// Every vector path this CPU runs (SSE2 always; AVX2 and AVX-512 when present).
inline std::vector<kernels::Path> vectorPaths() {
  std::vector<kernels::Path> paths;
  for (int p = static_cast<int>(kernels::Path::Sse2); p <= static_cast<int>(dispatch::bestPath());
       ++p) {
    paths.push_back(static_cast<kernels::Path>(p));
  }
  return paths;
}

// The kernels by index (tone/variants.h), for tables of cases.
inline constexpr const auto& kKernelNames = tone::kVariantNames;
inline constexpr int kKernelCount = static_cast<int>(std::size(kKernelNames));

inline void expandKernel(int kernel, kernels::Path path, const frame::Settings& settings,
                         const ExpandParams* params, uint32_t xStart, uint32_t xEnd) {
  tone::visitVariant(kKernelNames[kernel], [&](auto variant) {
    kernels::expand(variant, path, settings, params, xStart, xEnd);
  });
}

} // namespace simdtest

#endif
