// Lane operations the tone stages are written against. The stages are
// templates over a float-lanes type F; this file gives the scalar lanes
// (F = float, one pixel). A vector path supplies the same functions for its
// own types, so every rule of the effect is written once for every path.
#ifndef KELTO_TONE_LANES_H
#define KELTO_TONE_LANES_H

#include <bit>
#include <cstdint>

namespace tone {

inline float select(bool mask, float a, float b) { return mask ? a : b; }
inline int32_t select(bool mask, int32_t a, int32_t b) { return mask ? a : b; }
inline uint32_t select(bool mask, uint32_t a, uint32_t b) { return mask ? a : b; }

// a < b ? a : b and a > b ? a : b: the second operand when either is NaN, so
// a pick against a constant written first lets a NaN through, and one against
// a constant written second does not. These compile to the min and max
// instructions (no branch), whose rule this is.
inline float pickLess(float a, float b) { return a < b ? a : b; }
inline float pickGreater(float a, float b) { return a > b ? a : b; }

inline int32_t bitsOf(float v) { return std::bit_cast<int32_t>(v); }
inline float floatFromBits(int32_t bits) { return std::bit_cast<float>(bits); }

// Truncation toward zero; the caller keeps the value inside int32's range.
inline int32_t truncToInt(float v) { return static_cast<int32_t>(v); }
inline float toFloat(int32_t v) { return static_cast<float>(v); }

// Map columns and rows: unsigned for the scalar lanes.
inline uint32_t truncToIndex(float v) { return static_cast<uint32_t>(v); }
inline float indexToFloat(uint32_t v) { return static_cast<float>(v); }

// Shifts in 32-bit two's complement, as the bit tricks of the fast power
// expect.
inline int32_t shiftLeft(int32_t v, int n) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) << n);
}
inline int32_t shiftRightLogical(int32_t v, int n) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) >> n);
}

// The int-lanes type that goes with a float-lanes type.
template <class F> using IntLanes = decltype(bitsOf(F{}));

} // namespace tone

#endif
