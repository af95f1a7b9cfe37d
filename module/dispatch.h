// Which pixel path the native module's entries take: the best this CPU runs,
// unless the environment variable KELTO_SIMD (scalar, sse2, avx2 or avx512) asks for
// another. A request for a path the CPU lacks gets the best it has; any other
// value is ignored.
#ifndef KELTO_MODULE_DISPATCH_H
#define KELTO_MODULE_DISPATCH_H

#include <cstddef>
#include <cstdint>

#include "module/kernels.h"

namespace dispatch {

// The best path of this CPU: AVX-512 (F, BW and VL) when the CPU has it and
// the system saves its opmask and ZMM registers, else AVX2 when the CPU has
// it and the system saves its registers, SSE2 otherwise.
kernels::Path bestPath();

// Looks for KELTO_SIMD's value in an environment block, the NUL-terminated
// NAME=value entries of /proc/self/environ, fed in pieces of any size. The
// first entry of that name counts, as for getenv.
struct EnvironmentScan {
  uint32_t column = 0;   // bytes of the current entry seen so far
  bool candidate = true; // the current entry still starts like KELTO_SIMD=
  bool found = false;    // a KELTO_SIMD entry has been read to its end
  uint32_t length = 0;   // bytes of its value so far
  char value[8] = {};    // the value, when shorter than 8 bytes
};
void scanEnvironment(EnvironmentScan& scan, const char* bytes, size_t count);
// After the last piece: a last entry without its NUL still counts.
void endEnvironment(EnvironmentScan& scan);

// The path a scan's value names, or 0 when there is no KELTO_SIMD entry or it
// names no path.
int requestedPath(const EnvironmentScan& scan);

// The request if the CPU runs it, otherwise the best path.
kernels::Path choosePath(kernels::Path best, int request);

// The path every entry call of this process takes: decided at the first call
// (CPU and the process's environment as it was started) and kept.
kernels::Path activePath();

} // namespace dispatch

#endif
