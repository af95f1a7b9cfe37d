/*
 * Passes a preset's name and the user's overrides to kx::resolveLook, returns the answer as the
 * tool's own Look, and later copies that Look back into a kx::Look to work out the saturation for
 * a pair of maps.
 */
#include "tool/look.hpp"

namespace kelto {

float presetNeutralMultiple(const kx::Preset& preset) { return preset.colour; }

// The runtime resolves the look, so the tool, C and Python agree on it.
Look resolveLook(const kx::Preset& preset, const LookOverrides& overrides) {
  kx::LookRequest request;
  request.preset = preset.name;
  // The kernel is assigned only when overridden; otherwise the request keeps its own default.
  if (overrides.kernel) {
    request.kernel = *overrides.kernel;
  }
  request.strength = overrides.strength;
  request.saturation = overrides.saturation;
  request.colour = overrides.colour;
  const kx::Look look = kx::resolveLook(request);
  return {look.kernel, look.strength, look.saturation, look.colour};
}

float kernelSaturation(const Look& look, const kx::Map& upper, const kx::Map& lower) {
  kx::Look resolved;
  resolved.kernel = look.kernel;
  resolved.strength = look.strength;
  resolved.saturation = look.saturation;
  resolved.colour = look.neutralMultiple;
  return resolved.saturationFor(upper, lower);
}

} // namespace kelto
