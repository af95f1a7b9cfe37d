// The scalar and SSE2 paths of the native build and the span logic every
// path shares: which pixels go through lanes and which through the scalar
// walk. Built for baseline x86-64, so it runs on any such CPU.
#include "module/kernels.h"

#include "module/frame_lanes.h"

namespace kernels {
namespace {

using F4 = tone::vec::Floats4;
using I4 = tone::vec::Ints4;
// Four groups of 4 per step, so that their long chains overlap (as for AVX2).
using F16 = tone::Twice<tone::Twice<F4>>;

// The lane walk needs every column and every map product of the span below
// 2^31, where the lanes' signed conversions agree with the scalar unsigned
// ones. Products never fall as the column rises for a multiplier of 0 or
// more, so the last column's is the largest; any other multiplier gives
// products of 0 or less, or NaN. (A product of 2^31 or more lies outside any
// map a host can bind.)
bool lanesFit(float mult, uint32_t xStart, uint32_t xEnd) {
  return static_cast<int32_t>(xStart) >= 0 && !(tone::mapProduct(xEnd - 1, mult) >= 2147483648.0f);
}

// SSE2 map sampling. Columns never fall as x rises (or all are 0), so four
// pixels sharing one column, or two neighbouring ones, take broadcasts and a
// select; any other spread reads the four elements one by one.
struct PairSampler {
  const uint8_t* upper;
  const uint8_t* lower;

  [[gnu::always_inline]] static F4 sample(const uint8_t* row, I4 mx, int32_t first, int32_t last) {
    if (first == last) {
      return F4(frame::mapElement(row, static_cast<uint32_t>(first)));
    }
    if (last - first == 1) {
      const I4 firstLanes(first);
      const __m128 isFirst = _mm_castsi128_ps(_mm_cmpeq_epi32(mx.v, firstLanes.v));
      return select(tone::vec::Mask4{isFirst},
                    F4(frame::mapElement(row, static_cast<uint32_t>(first))),
                    F4(frame::mapElement(row, static_cast<uint32_t>(last))));
    }
    alignas(16) int32_t columns[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(columns), mx.v);
    return F4(_mm_setr_ps(frame::mapElement(row, static_cast<uint32_t>(columns[0])),
                          frame::mapElement(row, static_cast<uint32_t>(columns[1])),
                          frame::mapElement(row, static_cast<uint32_t>(columns[2])),
                          frame::mapElement(row, static_cast<uint32_t>(columns[3]))));
  }

  [[gnu::always_inline]] void operator()(I4 mx, F4& o, F4& u) const {
    const int32_t first = _mm_cvtsi128_si32(mx.v);
    const int32_t last = _mm_cvtsi128_si32(_mm_shuffle_epi32(mx.v, 3));
    o = sample(upper, mx, first, last);
    u = sample(lower, mx, first, last);
  }

  template <class I, class F>
  [[gnu::always_inline]] void operator()(const tone::Twice<I>& mx, tone::Twice<F>& o,
                                         tone::Twice<F>& u) const {
    (*this)(mx.lo, o.lo, u.lo);
    (*this)(mx.hi, o.hi, u.hi);
  }
};

// The walks make no calls: every stage is inlined.
template <class Variant>
void expandOn(Path path, const frame::Settings& settings, const ExpandParams* params,
              uint32_t xStart, uint32_t xEnd) {
  if (frame::emptySpan(xStart, xEnd)) {
    return;
  }
  const frame::Row row = frame::rowOf(settings, params->y);
  const uint8_t* in = params->in;
  uint8_t* out = params->out;
  uint32_t x = xStart;
  if (path != Path::Scalar && lanesFit(row.xMult, xStart, xEnd)) {
    uint32_t done = 0;
    if (path >= Path::Avx2) {
      const uint32_t lastColumn = tone::mapIndex(tone::mapProduct(xEnd - 1, row.xMult));
      done = path == Path::Avx512
                 ? expandAvx512<Variant>(row, in, out, x, xEnd - xStart, lastColumn)
                 : expandAvx2<Variant>(row, in, out, x, xEnd - xStart, lastColumn);
    } else {
      const frame::LevelsOfMaps<PairSampler> sampler{{row.upper, row.lower}, row.strength};
      const uint32_t steps = (xEnd - xStart) / 16;
      frame::expandPixelsLanes<Variant, F16>(row, in, out, x, steps, sampler);
      done = 16 * steps;
      const uint32_t groups = (xEnd - xStart - done) / 4;
      frame::expandPixelsLanes<Variant, F4>(row, in + 4 * done, out + 4 * done, x + done, groups,
                                            sampler);
      done += 4 * groups;
    }
    // The lanes store past the caches (storePixels): order those stores
    // before the host learns that the span is done.
    _mm_sfence();
    x += done;
    in += 4 * done;
    out += 4 * done;
  }
  // The scalar path, and the last pixels of a lane path's span.
  frame::expandPixelsScalar<Variant>(row, in, out, x, xEnd);
}

} // namespace

#define KELTO_DEFINE_EXPAND(kernel, Tag)                                                           \
  void expand(tone::Tag, Path path, const frame::Settings& settings, const ExpandParams* params,   \
              uint32_t xStart, uint32_t xEnd) {                                                    \
    expandOn<tone::Tag>(path, settings, params, xStart, xEnd);                                     \
  }
KELTO_VARIANTS(KELTO_DEFINE_EXPAND)
#undef KELTO_DEFINE_EXPAND

} // namespace kernels
