// Limits of the metadata block, shared by the parser and the loader.
#ifndef KX_RUNTIME_MODULE_INFO_H
#define KX_RUNTIME_MODULE_INFO_H

#include <cstddef>
#include <cstdint>

#include "kx/support.hpp"

namespace kx::detail {

// The largest .kx.info block accepted, NUL included.
inline constexpr size_t kMaxInfoBytes = 64 * 1024;
// The largest count a section may declare.
inline constexpr uint32_t kMaxSectionCount = 4096;
// The signature flags a kernel may carry.
inline constexpr uint32_t kKnownSignatureFlags =
    kx::kReadsInput | kx::kWritesOutput | kx::kReceivesX | kx::kReceivesY | kx::kKernelForm;

} // namespace kx::detail

#endif
