// The entry frame's lane walk for the native vector paths: the scalar walk
// of frame.h on a group of pixels at once (4 for SSE2, 8 for AVX2), with the
// same stages and the same rules.
#ifndef KELTO_MODULE_FRAME_LANES_H
#define KELTO_MODULE_FRAME_LANES_H

#include <cstdint>

#include "module/frame.h"
#include "tone/lanes_vector.h"
#include "tone/pipeline.h"

namespace frame {

// The parameters of a span in lanes.
template <class F> struct RowLanes {
  F strength;
  F saturation;
  F xMult;
};

// One group of pixels from column x. Sample(mx, upper, lower) gives the two
// map values for the lanes' map columns mx (computed by the scalar's rule);
// the caller guarantees every column and product here is below 2^31. The
// group's input is loaded whole before its output is stored, so out may be
// in.
template <class Variant, class F, class Sample>
[[gnu::always_inline]] inline void expandGroup(const RowLanes<F>& row, const uint8_t* in,
                                               uint8_t* out, uint32_t x, Sample& sample) {
  using I = tone::IntLanes<F>;
  const tone::Rgb<F> bytes = tone::vec::Lanes<F>::load(in);
  const I mx = tone::mapIndex(
      tone::mapProduct(tone::vec::Lanes<F>::columns(static_cast<int32_t>(x)), row.xMult));
  F upper, lower;
  sample(mx, upper, lower);
  tone::vec::storeChannels(
      out, tone::toneMap(Variant{}, bytes, upper, lower, row.strength, row.saturation));
}

// `groups` groups of pixels from column x (a lane type as wide as
// tone::vec::Twice<...> makes its groups several registers wide).
template <class Variant, class F, class Sample>
[[gnu::always_inline]] inline void expandPixelsLanes(const Row& row, const uint8_t* in,
                                                     uint8_t* out, uint32_t x, uint32_t groups,
                                                     Sample& sample) {
  constexpr uint32_t kLanes = sizeof(F) / sizeof(float);
  const RowLanes<F> lanes{F(row.strength), F(row.saturation), F(row.xMult)};
  for (uint32_t i = 0; i < groups; ++i, x += kLanes, in += 4 * kLanes, out += 4 * kLanes) {
    expandGroup<Variant>(lanes, in, out, x, sample);
  }
}

} // namespace frame

#endif
