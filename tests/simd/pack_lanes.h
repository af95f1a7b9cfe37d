// The vector paths' clamp and pack (storeChannels) for a run of channel
// values, stored as output pixels. Defined once
// per instruction set (pack_test.cpp for SSE2, pack_avx2.cpp for AVX2,
// pack_avx512.cpp for AVX-512); the
// comparison with the scalar rule stays in baseline code.
#ifndef KELTO_TESTS_SIMD_PACK_LANES_H
#define KELTO_TESTS_SIMD_PACK_LANES_H

#include <cstddef>
#include <cstdint>

namespace simdtest {

// count is a multiple of 48. Each block of 24 values c[i..i+23] becomes 8
// pixels (32 bytes of out): pixel p has red c[i+p], green c[i+8+p] and blue
// c[i+16+p], so each channel position sees every value.
void packSse2(const float* c, size_t count, uint8_t* out);
void packAvx2(const float* c, size_t count, uint8_t* out);
void packAvx512(const float* c, size_t count, uint8_t* out);

} // namespace simdtest

#endif
