#include <kx/look.hpp>    // the level maps, the presets and the neutral saturation
#include <kx/support.hpp> // modules, maps, images; kx::Error

// The default look of `kelto apply`, in place on an RGBA image: the level
// maps built from the picture itself, the first preset's kernel and
// strength, and its saturation as a multiple of the one that keeps the
// picture's colours. Throws kx::Error with a clear message.
void applyDefaultLook(kx::Image& image) {
  kx::Module module = kx::Module::load("libkx.kelto.so"); // from <libdir>/kelto/modules
  const kx::Preset& look = kx::presets().front();         // "natural"
  kx::LevelMaps maps = kx::buildLevelMaps(image);
  module.bind("luminocityO", maps.upper);
  module.bind("luminocityU", maps.lower);
  module.setFloat("strength", look.strength);
  // The kernel's saturation that keeps this picture's colours with these maps.
  const float neutral = kx::neutralSaturation(maps.upper, maps.lower, look.kernel, look.strength);
  module.setFloat("saturation", look.colour * neutral);
  module.setFloat("xMult", maps.xMult); // image column -> map column
  module.setFloat("yMult", maps.yMult);
  module.launch(look.kernel, image, image);
}
