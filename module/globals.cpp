// The module's only mutable state. Zero-initialised: a freshly loaded module
// has null map handles and all four floats at 0.0.
#include "module/exports.h"

kx_allocation luminocityO;
kx_allocation luminocityU;
float strength;
float saturation;
float xMult;
float yMult;
