// The named presets of the look, shared by the tool and every binding.
#include <string>

#include "errors.h"
#include "kx/look.hpp"

namespace kx {

namespace {

// Chosen with bench/look on the sample photographs and more (README, "Why
// these defaults").
constexpr Preset kPresets[] = {
    {"natural", "kelto01", 0.5f, 1.0f,
     "local contrast that shows, tones and colours kept (default)"},
    {"gentle", "kelto01", 0.22f, 1.0f, "a lighter touch of the same"},
    {"strong", "kelto01", 0.75f, 1.0f, "bold local contrast, for hazy or flat pictures"},
    {"bright", "kelto23", 0.6f, 1.0f, "lifts shadows and mid-tones, for dark pictures"},
};

} // namespace

// The span views a static array, so it and the pointers from findPreset stay valid for the whole
// run.
std::span<const Preset> presets() noexcept { return kPresets; }

const Preset* findPreset(std::string_view name) noexcept {
  for (const Preset& preset : kPresets) {
    if (name == preset.name) {
      return &preset;
    }
  }
  return nullptr;
}

// An explicit saturation is returned untouched and the maps are not consulted. Otherwise colour
// scales the neutral value, so 1 means exactly neutral.
float Look::saturationFor(const Map& upper, const Map& lower) const {
  if (saturation) {
    return *saturation;
  }
  return colour * neutralSaturation(upper, lower, kernel, strength);
}

Look resolveLook(const LookRequest& request) {
  // An empty name takes the first entry of kPresets, so reordering that table changes the default.
  const Preset* preset = request.preset.empty() ? &presets()[0] : findPreset(request.preset);
  if (preset == nullptr) {
    std::string names;
    for (const Preset& known : presets()) {
      names += (names.empty() ? "" : ", ") + std::string(known.name);
    }
    throw Error(ErrorCode::InvalidArgument,
                "there is no preset named \"" + std::string(request.preset) + "\" (" + names + ")");
  }
  // Both cannot take effect: saturationFor ignores colour once a saturation is set.
  if (request.saturation && request.colour) {
    throw Error(ErrorCode::InvalidArgument,
                "a saturation sets the kernel's own value and a colour a multiple of the "
                "photograph's neutral one; give one of them");
  }
  Look look;
  // The kernel is checked after the request and the preset are merged, so a preset's own kernel
  // must exist in the module too.
  look.kernel = std::string(request.kernel.value_or(preset->kernel));
  bool known = false;
  for (const char* name : kernelNames()) {
    known = known || look.kernel == name;
  }
  if (!known) {
    std::string names;
    for (const char* name : kernelNames()) {
      names += (names.empty() ? "" : ", ") + std::string(name);
    }
    throw Error(ErrorCode::InvalidArgument,
                "the module has no kernel named \"" + look.kernel + "\" (" + names + ")");
  }
  // Each value falls back separately: "strong" with a requested strength of 0.4 keeps the kernel
  // kelto01 and colour 1.
  look.strength = request.strength.value_or(preset->strength);
  look.saturation = request.saturation;
  look.colour = request.colour.value_or(preset->colour);
  return look;
}

} // namespace kx
