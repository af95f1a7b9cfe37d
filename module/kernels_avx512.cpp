// The AVX-512 path: 16 pixels per group. Built with -mavx512f -mavx512bw
// -mavx512vl and without FMA; only
// the lane walks live here, so that nothing the baseline code calls is built
// with AVX-512 instructions (the span logic and the scalar walk are in
// kernels.cpp, and the lane types of this file sit in their own namespace).
#include "module/frame_lanes.h"
#include "module/kernels.h"

namespace kernels {
namespace {

// Two groups of 16 per step, so that their long chains overlap (as the
// four groups of 8 of AVX2).
using F32 = tone::vec::Twice<tone::vec::Floats16>;

template <class Variant>
uint32_t expandLanes(const frame::Row& row, const uint8_t* in, uint8_t* out, uint32_t x,
                     uint32_t count, uint32_t lastColumn) {
  return frame::expandWindowed<Variant, 16, F32>(row, in, out, x, count, lastColumn);
}

} // namespace

uint32_t expandAvx512(tone::Kelto01, const frame::Row& row, const uint8_t* in, uint8_t* out,
                    uint32_t x, uint32_t count, uint32_t lastColumn) {
  return expandLanes<tone::Kelto01>(row, in, out, x, count, lastColumn);
}
uint32_t expandAvx512(tone::Kelto23, const frame::Row& row, const uint8_t* in, uint8_t* out,
                    uint32_t x, uint32_t count, uint32_t lastColumn) {
  return expandLanes<tone::Kelto23>(row, in, out, x, count, lastColumn);
}
uint32_t expandAvx512(tone::Kelto45, const frame::Row& row, const uint8_t* in, uint8_t* out,
                    uint32_t x, uint32_t count, uint32_t lastColumn) {
  return expandLanes<tone::Kelto45>(row, in, out, x, count, lastColumn);
}

} // namespace kernels
