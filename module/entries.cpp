// The kernel entries, one per variant of tone/variants.h: the common frame
// with each variant's stages. The native x86-64 build runs them on the path
// the CPU and KELTO_SIMD choose (kernels.h, dispatch.h); every other build,
// the ARM target among them, has the scalar walk only.
#include "module/exports.h"
#include "module/frame.h"

#if defined(KELTO_NATIVE_PATHS)
#include "module/dispatch.h"
#include "module/kernels.h"

namespace {

// An empty span returns at once: no global is read and no path is chosen.
template <class Variant>
[[gnu::always_inline]] inline void expandEntry(const ExpandParams* params, uint32_t xStart,
                                               uint32_t xEnd) {
  if (frame::emptySpan(xStart, xEnd)) {
    return;
  }
  kernels::expand(Variant{}, dispatch::activePath(), frame::currentSettings(), params, xStart,
                  xEnd);
}

} // namespace

#define KELTO_DEFINE_ENTRY(kernel, Tag)                                                            \
  void kernel##Expand(const ExpandParams* params, uint32_t xStart, uint32_t xEnd) {                \
    expandEntry<tone::Tag>(params, xStart, xEnd);                                                  \
  }

#else

// A variant's entry may be tuned for the ARM target here, by a declaration
// with the attributes its definition below then takes.
//
// kelto23's fast power keeps more values live than the 32 single-precision
// registers hold for two pixels side by side: scheduled before register
// allocation as well, its walk spills; scheduled after it alone, it spills
// less, and least with the allocator seeing the whole loop nest at once and
// the registers renamed after it (bench/arm_counts.py).
#if defined(__arm__)
[[gnu::optimize("no-schedule-insns", "ira-region=all", "rename-registers")]] void
kelto23Expand(const ExpandParams* params, uint32_t xStart, uint32_t xEnd);
#endif

#define KELTO_DEFINE_ENTRY(kernel, Tag)                                                            \
  void kernel##Expand(const ExpandParams* params, uint32_t xStart, uint32_t xEnd) {                \
    frame::expandSpanScalar<tone::Tag>(params, xStart, xEnd);                                      \
  }

#endif

KELTO_VARIANTS(KELTO_DEFINE_ENTRY)
#undef KELTO_DEFINE_ENTRY
