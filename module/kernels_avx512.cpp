// The AVX-512 path: 16 pixels per group. Built with -mavx512f -mavx512bw
// -mavx512vl and without FMA; as for AVX2, only the lane walks live here.
#include "module/frame_lanes.h"
#include "module/kernels.h"

namespace kernels {

// Four groups of 16 per step, so that their long chains overlap.
template <class Variant>
uint32_t expandAvx512(const frame::Row& row, const uint8_t* in, uint8_t* out, uint32_t x,
                      uint32_t count, uint32_t lastColumn) {
  using Step = tone::Twice<tone::Twice<tone::vec::Floats16>>;
  return frame::expandWindowed<Variant, 16, Step>(row, in, out, x, count, lastColumn);
}

#define KELTO_INSTANTIATE(kernel, Tag) KELTO_INSTANTIATE_WALK(expandAvx512, kernel, Tag)
KELTO_VARIANTS(KELTO_INSTANTIATE)
#undef KELTO_INSTANTIATE

} // namespace kernels
