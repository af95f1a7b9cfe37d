// The whole exported interface of libkx.kelto.so: six globals, one kernel
// entry per variant (tone/variants.h), the metadata block and the
// destructor. Names with dots are given as assembler labels on extern "C"
// declarations. The record an entry takes, ExpandParams, is the host's
// (host/kx_host.h).
#ifndef KELTO_MODULE_EXPORTS_H
#define KELTO_MODULE_EXPORTS_H

#include <stddef.h>
#include <stdint.h>

#include "host/kx_host.h"
#include "module/info.h"
#include "tone/variants.h"

#define KELTO_EXPORT __attribute__((visibility("default")))

extern "C" {

// Globals, in slot order, as the host sees them. All start at zero. Each is
// an alias of the module's own storage below; the module's code never names
// these, so a same-named symbol elsewhere in the process (an application
// linked with -rdynamic, say) cannot take their place.
KELTO_EXPORT extern kx_allocation luminocityO; // slot 0: upper-level map
KELTO_EXPORT extern kx_allocation luminocityU; // slot 1: lower-level map
KELTO_EXPORT extern float strength;            // slot 2
KELTO_EXPORT extern float saturation;          // slot 3
KELTO_EXPORT extern float xMult;               // slot 4
KELTO_EXPORT extern float yMult;               // slot 5

// The storage behind the six globals, hidden: the module reaches it
// directly, never through the dynamic loader's binding of the names above.
#define KELTO_HIDDEN __attribute__((visibility("hidden")))
KELTO_HIDDEN extern kx_allocation ownUpperMap __asm__("kelto.own.luminocityO");
KELTO_HIDDEN extern kx_allocation ownLowerMap __asm__("kelto.own.luminocityU");
KELTO_HIDDEN extern float ownStrength __asm__("kelto.own.strength");
KELTO_HIDDEN extern float ownSaturation __asm__("kelto.own.saturation");
KELTO_HIDDEN extern float ownXMult __asm__("kelto.own.xMult");
KELTO_HIDDEN extern float ownYMult __asm__("kelto.own.yMult");

// One entry per variant, "<name>.expand" (a kx_expand_entry): one call per
// span [xStart, xEnd) of row params->y; the columns are absolute and
// compared as signed 32-bit integers.
#define KELTO_DECLARE_ENTRY(kernel, Tag)                                                           \
  KELTO_EXPORT void kernel##Expand(const ExpandParams* params, uint32_t xStart,                    \
                                   uint32_t xEnd) __asm__(#kernel ".expand");
KELTO_VARIANTS(KELTO_DECLARE_ENTRY)
#undef KELTO_DECLARE_ENTRY

// The metadata text (module/info.h), NUL-terminated.
KELTO_EXPORT extern const info::Text kxInfo __asm__(".kx.info");

// Releases both map references, upper map first.
KELTO_EXPORT void kxDtor() __asm__(".kx.dtor");
}

#endif
