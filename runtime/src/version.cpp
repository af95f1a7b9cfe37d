/*
 * Hands callers the KX_VERSION text as a C string, without throwing.
 */
#include "kx/support.hpp"

namespace kx {

const char* version() noexcept { return KX_VERSION; }

} // namespace kx
