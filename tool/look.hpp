// The look a run applies, resolved in this one place from a preset and the
// options that override it: the kernel, the strength, and the saturation,
// given exactly (--saturation) or as a multiple of the saturation that
// keeps the photograph's colours with its maps (--colour, else the
// preset's multiple). apply, sheet and the help all take it from here.
#ifndef KELTO_TOOL_LOOK_HPP
#define KELTO_TOOL_LOOK_HPP

#include <optional>
#include <string>

#include "kx/look.hpp"
#include "kx/support.hpp"

namespace kelto {

struct Look {
  std::string kernel;
  float strength = 0;
  std::optional<float> saturation; // exactly, where given
  float neutralMultiple = 1;       // otherwise, of the maps' neutral saturation
};

// The options that override a preset; unset: the preset's.
struct LookOverrides {
  std::optional<std::string> kernel;
  std::optional<float> strength, saturation, colour;
};

Look resolveLook(const kx::Preset& preset, const LookOverrides& overrides = {});

// The preset's multiple of the neutral saturation, as the help shows it.
float presetNeutralMultiple(const kx::Preset& preset);

// The saturation the kernel runs with over these maps: the given one, or
// the multiple of the neutral one for the look's kernel and strength.
float kernelSaturation(const Look& look, const kx::Map& upper, const kx::Map& lower);

} // namespace kelto

#endif
