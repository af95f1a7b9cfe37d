// The kernels the runtime knows by name: the module's variants.
#include "kx/look.hpp"
#include "tone/variants.h"

namespace kx {

std::span<const char* const> kernelNames() noexcept { return tone::kVariantNames; }

} // namespace kx
