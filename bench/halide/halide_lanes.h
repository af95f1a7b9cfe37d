// The tone stages (tone/pipeline.h, tone/fastpow.h) with Halide expressions
// as their lanes: the lane operations of tone/lanes.h for Halide::Expr, each
// with the same rule as the scalar one, declared before the stages so that
// their templates find them. The Halide pipelines of bench/halide are then
// the very stages every path of the module runs, not a second copy of them.
#ifndef KELTO_BENCH_HALIDE_LANES_H
#define KELTO_BENCH_HALIDE_LANES_H

#include <Halide.h>

namespace tone {

using Halide::Expr;

// a < b ? a : b and a > b ? a : b: the second operand when either is NaN.
inline Expr pickLess(const Expr& a, const Expr& b) { return Halide::select(a < b, a, b); }
inline Expr pickGreater(const Expr& a, const Expr& b) { return Halide::select(a > b, a, b); }

inline Expr bitsOf(const Expr& v) { return Halide::reinterpret<int32_t>(v); }
inline Expr floatFromBits(const Expr& bits) { return Halide::reinterpret<float>(bits); }

// Truncation toward zero (the callers keep the value inside the range).
inline Expr truncToInt(const Expr& v) { return Halide::cast<int32_t>(v); }
inline Expr toFloat(const Expr& v) { return Halide::cast<float>(v); }
inline Expr truncToIndex(const Expr& v) { return Halide::cast<uint32_t>(v); }
inline Expr indexToFloat(const Expr& v) { return Halide::cast<float>(v); }

// Shifts in 32-bit two's complement: the logical ones on the unsigned bits.
inline Expr shiftLeft(const Expr& v, int n) {
  return Halide::cast<int32_t>(Halide::cast<uint32_t>(v) << Halide::cast<uint32_t>(n));
}
inline Expr shiftRightLogical(const Expr& v, int n) {
  return Halide::cast<int32_t>(Halide::cast<uint32_t>(v) >> Halide::cast<uint32_t>(n));
}
inline Expr shiftRightArithmetic(const Expr& v, int n) { return v >> n; }

} // namespace tone

// The stages, after the lane operations above.
#include "tone/pipeline.h"

#endif
