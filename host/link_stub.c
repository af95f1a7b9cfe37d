/* Built as libKXSupport.so for the module to link against: the one function
 * a module imports, unversioned, so that the module records no symbol
 * version of the runtime. At run time the loader binds it to the runtime's
 * own kxClearObject. Never installed. */
#include "host/kx_host.h"

void kxClearObject(kx_allocation* handle) { (void)handle; }
