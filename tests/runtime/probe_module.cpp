// A small module for the runtime's tests, built in several variants (one
// per PROBE_* definition) next to probe_info.c, which holds each variant's
// metadata block. Its kernel "copy" writes every input byte plus one, and
// reports each span to a hook the tests set; "partial" has a signature the
// runtime does not launch.
#include "module/exports.h"

kx_allocation luminocityO;
kx_allocation luminocityU;
float xMult;
float yMult;

extern "C" {

// Set by the tests through dlsym; not listed in the metadata.
KELTO_EXPORT void (*probeSpanHook)(uint32_t y, uint32_t xStart, uint32_t xEnd);
KELTO_EXPORT void (*probeDtorHook)();

KELTO_EXPORT void probeCopy(const ExpandParams* params, uint32_t xStart,
                            uint32_t xEnd) __asm__("copy.expand");
KELTO_EXPORT void probePartial(const ExpandParams* params, uint32_t xStart,
                               uint32_t xEnd) __asm__("partial.expand");
}

void probeCopy(const ExpandParams* params, uint32_t xStart, uint32_t xEnd) {
  if (probeSpanHook != nullptr) {
    probeSpanHook(params->y, xStart, xEnd);
  }
  for (uint32_t i = 0; i < 4 * (xEnd - xStart); ++i) {
    params->out[i] = static_cast<uint8_t>(params->in[i] + 1);
  }
}

void probePartial(const ExpandParams* params, uint32_t xStart, uint32_t xEnd) {
  probeCopy(params, xStart, xEnd);
}

#ifndef PROBE_NO_DTOR
void kxDtor() {
  kxClearObject(&luminocityO);
  kxClearObject(&luminocityU);
  if (probeDtorHook != nullptr) {
    probeDtorHook();
  }
}
#endif
