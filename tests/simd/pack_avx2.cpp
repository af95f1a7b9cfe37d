// storeChannels of the AVX2 lanes, for pack_test.cpp. Built with -mavx2; run
// only where the CPU has AVX2.
#include "pack_lanes.h"
#include "tone/lanes_vector.h"

namespace simdtest {

void packAvx2(const float* c, size_t count, uint8_t* out) {
  using F8 = tone::vec::Floats8;
  for (size_t i = 0; i < count; i += 24, out += 32) {
    tone::vec::storeChannels(out, tone::Rgb<F8>{F8(_mm256_loadu_ps(c + i)),
                                                F8(_mm256_loadu_ps(c + i + 8)),
                                                F8(_mm256_loadu_ps(c + i + 16))});
  }
}

} // namespace simdtest
