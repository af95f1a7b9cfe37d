// The three kernels as Halide pipelines, for bench/halide's comparison: the
// stages are tone/pipeline.h's own (halide_lanes.h gives them Halide
// expressions as lanes), the map sampling is frame::mapColumn and
// frame::rowOf's, the pack frame::storePixel's (tone::outputByte, alpha 255).
// Built with the target feature strict_float and without fma, so every
// operation is rounded on its own, in the order written.
//
// Generator parameters: kernel (1, 23 or 45), parallel (rows over Halide's
// thread pool), vectors (pixels per step, in vectors of the target's
// natural float width: 16 lanes on AVX-512, 8 on AVX2) and levels (compute
// the levels of each element of an output row's map row once per row, as
// tone::mapLevels, and sample them; else each pixel computes its element's
// levels).
//
// The buffers: input and output are RGBA bytes, interleaved (dimension 0
// the channel, stride 1; dimension 1 the column, stride 4; dimension 2 the
// row); the maps are floats, dimension 0 dense.
#include <cstdio>
#include <cstdlib>

#include "bench/halide/halide_lanes.h"

namespace {

using namespace Halide;

class KeltoHalide : public Generator<KeltoHalide> {
public:
  GeneratorParam<int> kernel{"kernel", 1};
  GeneratorParam<bool> parallel{"parallel", false};
  GeneratorParam<int> vectors{"vectors", 4};
  GeneratorParam<bool> levels{"levels", false};

  Input<Buffer<uint8_t>> input{"input", 3};
  Input<Buffer<float>> upper{"upper", 2};
  Input<Buffer<float>> lower{"lower", 2};
  Input<float> strength{"strength"};
  Input<float> saturation{"saturation"};
  Input<float> xMult{"xMult"};
  Input<float> yMult{"yMult"};
  Output<Buffer<uint8_t>> output{"output", 3};

  void generate() {
    switch (kernel) {
    case 1:
      define(tone::Kelto01{});
      break;
    case 23:
      define(tone::Kelto23{});
      break;
    case 45:
      define(tone::Kelto45{});
      break;
    default:
      std::fprintf(stderr, "kelto_halide: kernel must be 1, 23 or 45, not %d\n", int(kernel));
      std::exit(2);
    }
  }

private:
  template <class Variant> void define(Variant variant) {
    // The map element of a pixel: column trunc(float(x) * xMult), row
    // likewise, 0 for a negative or NaN product (frame::mapColumn,
    // frame::rowOf). The host keeps every product inside the maps, which the
    // promise tells bounds inference (it adds no code).
    const Expr xm = Expr(xMult);
    const Expr ym = Expr(yMult);
    const auto element = [](const Expr& at, const Expr& mult, const Expr& extent) {
      const Expr index = cast<int32_t>(tone::mapIndex(tone::mapProduct(at, mult)));
      return unsafe_promise_clamped(index, 0, extent - 1);
    };
    const Expr columns = min(upper.dim(0).extent(), lower.dim(0).extent());
    const Expr rows = min(upper.dim(1).extent(), lower.dim(1).extent());
    const Expr mx = element(x, xm, columns);
    const Expr my = element(y, ym, rows);

    // tone::mapLevels: per pixel, or once per element into a Func.
    tone::Levels<Expr> pixelLevels;
    if (levels) {
      // The levels of every element of output row y's map row.
      const tone::Levels<Expr> l =
          tone::mapLevels(variant, Expr(upper(ex, my)), Expr(lower(ex, my)), Expr(strength));
      elementLevels(ex, y) = Tuple(l.lo, l.divisor, l.rangeTerm);
      pixelLevels = {elementLevels(mx, y)[0], elementLevels(mx, y)[1], elementLevels(mx, y)[2]};
    } else {
      pixelLevels =
          tone::mapLevels(variant, Expr(upper(mx, my)), Expr(lower(mx, my)), Expr(strength));
    }

    // tone::unitChannels of the channel bytes, tone::toneMap, and each new
    // channel's byte (tone::outputByte); alpha 255 (frame::storePixel).
    const tone::Rgb<Expr> bytes{cast<float>(input(0, x, y)), cast<float>(input(1, x, y)),
                                cast<float>(input(2, x, y))};
    const tone::Rgb<Expr> c =
        tone::toneMap(variant, tone::unitChannels(bytes), pixelLevels, Expr(saturation));
    mapped(x, y) = Tuple(cast<uint8_t>(tone::outputByte(c.r)), cast<uint8_t>(tone::outputByte(c.g)),
                         cast<uint8_t>(tone::outputByte(c.b)));
    output(ch, x, y) =
        mux(ch, {mapped(x, y)[0], mapped(x, y)[1], mapped(x, y)[2], cast<uint8_t>(255)});
  }

public:
  void schedule() {
    input.dim(0).set_bounds(0, 4).set_stride(1);
    input.dim(1).set_stride(4);
    output.dim(0).set_bounds(0, 4).set_stride(1);
    output.dim(1).set_stride(4);
    upper.dim(0).set_stride(1);
    lower.dim(0).set_stride(1);

    const int width = vectors * natural_vector_size<float>();
    // The row of the output, its columns in steps of `width` pixels (the
    // last step shifted inwards; images narrower than a step are refused),
    // each step `vectors` vectors wide (more chains in flight at once), the
    // four channels unrolled into interleaved stores; the pixels' channels
    // are computed together per step.
    output.reorder(ch, x, y).bound(ch, 0, 4).unroll(ch).split(x, xo, xi, width).vectorize(xi);
    if (parallel) {
      output.parallel(y);
    }
    mapped.compute_at(output, xo).vectorize(x);
    if (levels) {
      elementLevels.compute_at(output, y).vectorize(ex, width, TailStrategy::GuardWithIf);
    }
  }

private:
  Var ch{"ch"}, x{"x"}, y{"y"}, xo{"xo"}, xi{"xi"}, ex{"ex"};
  Func mapped{"mapped"}, elementLevels{"elementLevels"};
};

} // namespace

HALIDE_REGISTER_GENERATOR(KeltoHalide, kelto_halide)
