// The AVX2 path: 8 pixels per group. Built with -mavx2 and without FMA; only
// the lane walks live here, so that nothing the baseline code calls is built
// with AVX instructions (the span logic and the scalar walk are in
// kernels.cpp, and the lane types of this file sit in their own namespace).
#include "module/frame_lanes.h"
#include "module/kernels.h"

namespace kernels {

// Four groups of 8 per step: a group's chain of dependent operations is
// long (two divisions deep, more with the fast power), and four of them side
// by side keep the core busy. Measured on a Zen 3 core: one group per step
// gives about 0.7 of the speed of four, two groups about 0.85, eight no more
// than four.
template <class Variant>
uint32_t expandAvx2(const frame::Row& row, const uint8_t* in, uint8_t* out, uint32_t x,
                    uint32_t count, uint32_t lastColumn) {
  using Step = tone::Twice<tone::Twice<tone::vec::Floats8>>;
  return frame::expandWindowed<Variant, 8, Step>(row, in, out, x, count, lastColumn);
}

#define KELTO_INSTANTIATE(kernel, Tag) KELTO_INSTANTIATE_WALK(expandAvx2, kernel, Tag)
KELTO_VARIANTS(KELTO_INSTANTIATE)
#undef KELTO_INSTANTIATE

} // namespace kernels
