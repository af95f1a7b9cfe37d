#include "tool/look.hpp"

namespace kelto {

float presetNeutralMultiple(const kx::Preset& preset) { return preset.saturation; }

Look resolveLook(const kx::Preset& preset, const LookOverrides& overrides) {
  Look look;
  look.kernel = overrides.kernel.value_or(preset.kernel);
  look.strength = overrides.strength.value_or(preset.strength);
  look.saturation = overrides.saturation;
  look.neutralMultiple = overrides.colour.value_or(presetNeutralMultiple(preset));
  return look;
}

float kernelSaturation(const Look& look, const kx::Map& upper, const kx::Map& lower) {
  return look.saturation ? *look.saturation
                         : look.neutralMultiple *
                               kx::neutralSaturation(upper, lower, look.kernel, look.strength);
}

} // namespace kelto
