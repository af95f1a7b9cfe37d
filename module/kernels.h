// The pixel paths of the native x86-64 build: the scalar reference, SSE2
// (4 lanes, every x86-64 has it), AVX2 (8 lanes) and AVX-512 (16 lanes). All three run the same
// stages and give the same bytes for every input; a path is only faster.
#ifndef KELTO_MODULE_KERNELS_H
#define KELTO_MODULE_KERNELS_H

#include <cstdint>

#include "module/exports.h"
#include "module/frame.h"
#include "tone/pipeline.h"

namespace kernels {

// Ordered: a later path needs everything an earlier one does.
enum class Path : int { Scalar = 1, Sse2 = 2, Avx2 = 3, Avx512 = 4 };

// One entry call on the given path: the span [xStart, xEnd) of row
// params->y, with the span rules of the entry frame (nothing happens when
// xStart >= xEnd as signed integers). The path must be one this CPU runs.
// One overload per variant of tone/variants.h.
#define KELTO_DECLARE_EXPAND(kernel, Tag)                                                          \
  void expand(tone::Tag, Path path, const frame::Settings& settings, const ExpandParams* params,   \
              uint32_t xStart, uint32_t xEnd);
KELTO_VARIANTS(KELTO_DECLARE_EXPAND)
#undef KELTO_DECLARE_EXPAND

// The AVX2 and AVX-512 lane walks (kernels_avx2.cpp, built for AVX2, and
// kernels_avx512.cpp, built for AVX-512 F, BW and VL; each instantiates
// these for every variant, by KELTO_INSTANTIATE_WALK): the first pixels of
// the `count` from column x, in and out pointing at column x, in groups of 8
// or 16; returns how many it did (count rounded down to a multiple of 8 or
// 16). lastColumn is the map column of the span's last pixel, the largest
// the span samples.
template <class Variant>
uint32_t expandAvx2(const frame::Row& row, const uint8_t* in, uint8_t* out, uint32_t x,
                    uint32_t count, uint32_t lastColumn);
template <class Variant>
uint32_t expandAvx512(const frame::Row& row, const uint8_t* in, uint8_t* out, uint32_t x,
                      uint32_t count, uint32_t lastColumn);

// The explicit instantiations of a lane walk for one variant (the
// arguments of a KELTO_VARIANTS line after the walk's name).
#define KELTO_INSTANTIATE_WALK(walk, kernel, Tag)                                                  \
  template uint32_t walk<tone::Tag>(const frame::Row&, const uint8_t*, uint8_t*, uint32_t,         \
                                    uint32_t, uint32_t);

} // namespace kernels

#endif
