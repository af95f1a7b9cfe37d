// The module file checked before it is mapped. A module of this system has
// no code that runs when it is loaded or unloaded, imports one symbol and
// needs three libraries, so all of that can be proved from the file alone:
// dlopen is called only on a file that passes, and then runs none of the
// module's code.
#ifndef KX_RUNTIME_ELF_CHECK_H
#define KX_RUNTIME_ELF_CHECK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx::detail {

// The largest module file read.
inline constexpr uint64_t kMaxModuleBytes = uint64_t{64} << 20;

// What the loader keeps of a checked file: the address ranges of its loaded
// segments and of the part made read-only after relocation, relative to the
// module's load address.
struct ModuleLayout {
  struct Range {
    uint64_t start = 0;
    uint64_t end = 0; // one past the last byte
    bool writable = false;
    bool executable = false;
  };
  std::vector<Range> segments; // PT_LOAD, in memory (p_memsz)
  std::vector<Range> relro;    // PT_GNU_RELRO

  // True when [address, address + size) lies in one writable segment and
  // outside every read-only-after-relocation range.
  bool writable(uint64_t address, uint64_t size) const;
  // True when address lies in an executable segment.
  bool executable(uint64_t address) const;
};

// The bytes of the module file at `path`, opened without blocking (a FIFO or
// a device is refused, not waited on) and required to be a regular file of
// at most kMaxModuleBytes. Throws Error(LoadFailed) with a reason (without
// the path).
std::string readModuleFile(const std::string& path);

// Checks the ELF image of a module for this runtime's machine: header,
// program headers and dynamic section inside the file; no initialisation or
// finalisation function, text relocation, audit or filter library, indirect
// function or executable stack; no segment both writable and executable;
// NEEDED exactly libKXSupport.so, libm.so and libc.so; no undefined symbol
// but kxClearObject. Throws Error(LoadFailed) with a reason (without the
// path).
ModuleLayout checkModuleImage(std::string_view file);

} // namespace kx::detail

#endif
