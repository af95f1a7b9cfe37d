// The whole exported interface of libkx.kelto.so: six globals, three kernel
// entries, the metadata block and the destructor. Names with dots are given
// as assembler labels on extern "C" declarations.
#ifndef KELTO_MODULE_EXPORTS_H
#define KELTO_MODULE_EXPORTS_H

#include <stddef.h>
#include <stdint.h>

#include "host/kx_host.h"

#define KELTO_EXPORT __attribute__((visibility("default")))

extern "C" {

// The record the host passes to an entry, one per span. The module reads
// only in, out and y. Its fields are machine words, so on the 32-bit target
// in, out and y sit at offsets 0, 4 and 20; on x86-64 at 0, 8 and 40.
struct ExpandParams {
  const uint8_t* in;     // input PixelRGBA8 at column xStart of row y
  uint8_t* out;          // output PixelRGBA8 at column xStart of row y
  uintptr_t hostData[3]; // the host's own; never read by the module
  uint32_t y;            // row index
};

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

// One call per span [xStart, xEnd) of row params->y; the columns are
// absolute and compared as signed 32-bit integers.
KELTO_EXPORT void kelto01Expand(const ExpandParams* params, uint32_t xStart,
                                uint32_t xEnd) __asm__("kelto01.expand");
KELTO_EXPORT void kelto23Expand(const ExpandParams* params, uint32_t xStart,
                                uint32_t xEnd) __asm__("kelto23.expand");
KELTO_EXPORT void kelto45Expand(const ExpandParams* params, uint32_t xStart,
                                uint32_t xEnd) __asm__("kelto45.expand");

// The metadata text, NUL-terminated: 186 characters and the NUL.
inline constexpr size_t kKxInfoSize = 187;
KELTO_EXPORT extern const char kxInfo[kKxInfoSize] __asm__(".kx.info");

// Releases both map references, upper map first.
KELTO_EXPORT void kxDtor() __asm__(".kx.dtor");
}

#if defined(__arm__)
static_assert(offsetof(ExpandParams, in) == 0 && offsetof(ExpandParams, out) == 4 &&
                  offsetof(ExpandParams, y) == 20,
              "the 32-bit ExpandParams layout is fixed");
#endif

#endif
