// The named presets of the look, shared by the tool and every binding.
#include "kx/look.hpp"

namespace kx {

namespace {

// Chosen with bench/look on the sample photographs and more (README, "Why
// these defaults").
constexpr Preset kPresets[] = {
    {"natural", "kelto01", 0.5f, 1.0f,
     "local contrast that shows, tones and colours kept (default)"},
    {"gentle", "kelto01", 0.25f, 1.0f, "a lighter touch of the same"},
    {"strong", "kelto01", 0.75f, 1.0f, "bold local contrast, for hazy or flat pictures"},
    {"bright", "kelto23", 0.3f, 1.0f, "lifts shadows and mid-tones, for dark pictures"},
};

} // namespace

std::span<const Preset> presets() noexcept { return kPresets; }

const Preset* findPreset(std::string_view name) noexcept {
  for (const Preset& preset : kPresets) {
    if (name == preset.name) {
      return &preset;
    }
  }
  return nullptr;
}

} // namespace kx
