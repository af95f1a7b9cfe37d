// The module's only mutable state. Zero-initialised: a freshly loaded module
// has null map handles and all four floats at 0.0. The exported names are
// aliases of the hidden storage: one object each, at one address.
#include "module/exports.h"

kx_allocation ownUpperMap;
kx_allocation ownLowerMap;
float ownStrength;
float ownSaturation;
float ownXMult;
float ownYMult;

#define KELTO_ALIAS_OF(label) __attribute__((alias(label)))
extern kx_allocation luminocityO KELTO_ALIAS_OF("kelto.own.luminocityO");
extern kx_allocation luminocityU KELTO_ALIAS_OF("kelto.own.luminocityU");
extern float strength KELTO_ALIAS_OF("kelto.own.strength");
extern float saturation KELTO_ALIAS_OF("kelto.own.saturation");
extern float xMult KELTO_ALIAS_OF("kelto.own.xMult");
extern float yMult KELTO_ALIAS_OF("kelto.own.yMult");
