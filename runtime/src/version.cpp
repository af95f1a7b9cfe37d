/*
 * Reports the version macros' values as compiled here, whatever a caller's own build defines.
 */
#include "kx/support.hpp"

namespace kx {

const char* version() noexcept { return KX_VERSION; }

unsigned mapMethodVersion() noexcept { return KX_MAP_METHOD_VERSION; }

} // namespace kx
