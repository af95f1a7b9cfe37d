// The three kernel entries: the common frame with each variant's stages.
#include "module/exports.h"
#include "module/frame.h"

void kelto01Expand(const ExpandParams* params, uint32_t xStart, uint32_t xEnd) {
  frame::expandSpanScalar<tone::Kelto01>(params, xStart, xEnd);
}

void kelto23Expand(const ExpandParams* params, uint32_t xStart, uint32_t xEnd) {
  frame::expandSpanScalar<tone::Kelto23>(params, xStart, xEnd);
}

void kelto45Expand(const ExpandParams* params, uint32_t xStart, uint32_t xEnd) {
  frame::expandSpanScalar<tone::Kelto45>(params, xStart, xEnd);
}
