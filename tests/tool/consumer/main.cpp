// An application of the installed runtime, built by the README's CMake
// recipe (CMakeLists.txt beside it, as the README has it) and with
// pkg-config: loads the installed module, binds two level maps, sets the
// four floats and launches kelto01 over a 2 x 1 image; prints the output
// pixels. It includes both C++ headers, which need C++20.
#include <cstdio>
#include <kx/look.hpp>
#include <kx/support.hpp>

int main() {
  if (kx::presets().empty()) {
    return 1;
  }
  kx::Module module = kx::Module::load("libkx.kelto.so"); // from the installed modules folder
  kx::Map upper = kx::Map::create(1, 1), lower = kx::Map::create(1, 1);
  upper.at(0, 0) = 230.0f; // local bright level, 0-255
  lower.at(0, 0) = 20.0f;  // local dark level
  module.bind("luminocityO", upper);
  module.bind("luminocityU", lower);
  module.setFloat("strength", 1.0f);
  module.setFloat("saturation", 1.0f);
  module.setFloat("xMult", 0.0f); // every pixel samples map element (0, 0)
  module.setFloat("yMult", 0.0f);

  kx::Image image = kx::Image::create(2, 1);
  const unsigned char pixels[8] = {200, 100, 50, 255, 255, 0, 0, 255};
  for (int i = 0; i < 8; ++i) {
    image.row(0)[i] = pixels[i];
  }
  module.launch("kelto01", image, image); // in place
  for (int x = 0; x < 2; ++x) {
    const unsigned char* p = image.row(0) + 4 * x;
    std::printf("%d %d %d %d\n", p[0], p[1], p[2], p[3]);
  }
}
