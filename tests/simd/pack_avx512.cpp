// storeChannels of the AVX-512 lanes, for pack_test.cpp. Built with
// -mavx512f -mavx512bw -mavx512vl; run only where the CPU has them.
#include "pack_lanes.h"
#include "tone/lanes_vector.h"

namespace simdtest {

void packAvx512(const float* c, size_t count, uint8_t* out) {
  using F16 = tone::vec::Floats16;
  // Two blocks of 24 per store: lanes 0-7 from the first, 8-15 from the next.
  const auto lanes = [](const float* first, const float* second) {
    const __m512d low = _mm512_castps_pd(_mm512_castps256_ps512(_mm256_loadu_ps(first)));
    return F16(
        _mm512_castpd_ps(_mm512_insertf64x4(low, _mm256_castps_pd(_mm256_loadu_ps(second)), 1)));
  };
  for (size_t i = 0; i < count; i += 48, out += 64) {
    tone::vec::storeChannels(out,
                             tone::Rgb<F16>{lanes(c + i, c + i + 24), lanes(c + i + 8, c + i + 32),
                                            lanes(c + i + 16, c + i + 40)});
  }
}

} // namespace simdtest
