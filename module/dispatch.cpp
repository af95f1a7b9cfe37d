// Path choice for the native module. The module links no C library code (it
// is built -nostdlib and imports nothing but kxClearObject), so the CPU is
// asked with cpuid and xgetbv directly, and the environment is read from
// /proc/self/environ with raw system calls: the environment the process was
// started with, which is where KELTO_SIMD is set.
#include "module/dispatch.h"

#include <asm/unistd.h>
#include <cpuid.h>
#include <fcntl.h>

#include <cerrno>

// The decided path, 0 until the first entry call. Hidden, so it is no part of
// the module's interface; tests find it in the symbol table. Every thread
// computes the same value, so racing first calls are harmless.
extern "C" {
__attribute__((visibility("hidden"))) int keltoSimdPath = 0;
}

namespace dispatch {
namespace {

constexpr char kName[] = "KELTO_SIMD=";
constexpr uint32_t kNameLength = sizeof kName - 1;

// The state components the system saves on a context switch (XCR0).
uint32_t savedState() {
  uint32_t low = 0;
  uint32_t high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return low;
}
constexpr uint32_t kAvxState = 0x6;     // XMM and YMM
constexpr uint32_t kAvx512State = 0xE0; // opmask, the upper halves of ZMM0-15, ZMM16-31

long systemCall(long number, long a, long b, long c) {
  long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c)
                   : "rcx", "r11", "memory");
  return result;
}

bool equals(const EnvironmentScan& scan, const char* name) {
  uint32_t i = 0;
  for (; name[i] != '\0'; ++i) {
    if (i >= scan.length || scan.value[i] != name[i]) {
      return false;
    }
  }
  return i == scan.length;
}

// Scans /proc/self/environ; an unreadable file is an empty environment.
EnvironmentScan scanProcessEnvironment() {
  EnvironmentScan scan;
  const long fd = systemCall(__NR_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/environ"),
                             O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return scan;
  }
  char buffer[512];
  while (!scan.found) {
    const long n = systemCall(__NR_read, fd, reinterpret_cast<long>(buffer), sizeof buffer);
    if (n == -EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    scanEnvironment(scan, buffer, static_cast<size_t>(n));
  }
  systemCall(__NR_close, fd, 0, 0);
  endEnvironment(scan);
  return scan;
}

} // namespace

kernels::Path bestPath() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    return kernels::Path::Sse2;
  }
  if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) {
    return kernels::Path::Sse2;
  }
  const uint32_t state = savedState();
  if ((state & kAvxState) != kAvxState) {
    return kernels::Path::Sse2;
  }
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) || (ebx & bit_AVX2) == 0) {
    return kernels::Path::Sse2;
  }
  const uint32_t avx512 = bit_AVX512F | bit_AVX512BW | bit_AVX512VL;
  if ((ebx & avx512) != avx512 || (state & kAvx512State) != kAvx512State) {
    return kernels::Path::Avx2;
  }
  return kernels::Path::Avx512;
}

void scanEnvironment(EnvironmentScan& scan, const char* bytes, size_t count) {
  for (size_t i = 0; i < count && !scan.found; ++i) {
    const char c = bytes[i];
    if (c == '\0') {
      if (scan.candidate && scan.column >= kNameLength) {
        scan.found = true;
        return;
      }
      scan.column = 0;
      scan.candidate = true;
      scan.length = 0;
      continue;
    }
    if (scan.candidate) {
      if (scan.column < kNameLength) {
        scan.candidate = c == kName[scan.column];
      } else {
        if (scan.length < sizeof scan.value) {
          scan.value[scan.length] = c;
        }
        ++scan.length;
      }
    }
    ++scan.column;
  }
}

void endEnvironment(EnvironmentScan& scan) {
  if (!scan.found && scan.candidate && scan.column >= kNameLength) {
    scan.found = true;
  }
}

int requestedPath(const EnvironmentScan& scan) {
  if (!scan.found) {
    return 0;
  }
  if (equals(scan, "scalar")) {
    return static_cast<int>(kernels::Path::Scalar);
  }
  if (equals(scan, "sse2")) {
    return static_cast<int>(kernels::Path::Sse2);
  }
  if (equals(scan, "avx2")) {
    return static_cast<int>(kernels::Path::Avx2);
  }
  if (equals(scan, "avx512")) {
    return static_cast<int>(kernels::Path::Avx512);
  }
  return 0;
}

kernels::Path choosePath(kernels::Path best, int request) {
  if (request >= static_cast<int>(kernels::Path::Scalar) && request <= static_cast<int>(best)) {
    return static_cast<kernels::Path>(request);
  }
  return best;
}

kernels::Path activePath() {
  int path = __atomic_load_n(&keltoSimdPath, __ATOMIC_RELAXED);
  if (path == 0) {
    path = static_cast<int>(choosePath(bestPath(), requestedPath(scanProcessEnvironment())));
    __atomic_store_n(&keltoSimdPath, path, __ATOMIC_RELAXED);
  }
  return static_cast<kernels::Path>(path);
}

} // namespace dispatch
