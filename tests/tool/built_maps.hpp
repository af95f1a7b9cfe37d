// The level maps the tool builds for an image, as plain arrays of float bits
// to compare with what it wrote or to bind.
#ifndef KELTO_TESTS_TOOL_BUILT_MAPS_HPP
#define KELTO_TESTS_TOOL_BUILT_MAPS_HPP

#include "kx/look.hpp"
#include "tool/formats/netpbm.hpp"
#include "tool/formats/pfm.hpp"

namespace kelto::test {

struct BuiltMaps {
  FloatMap upper, lower;
  float xMult = 0.0f;
  float yMult = 0.0f;
};

inline BuiltMaps plainMaps(const kx::LevelMaps& maps) {
  return {toFloatMap(maps.upper), toFloatMap(maps.lower), maps.xMult, maps.yMult};
}

// pool null: the shared pool.
inline BuiltMaps builtMaps(RgbaImage image, const kx::MapSettings& settings = {},
                           kx::ThreadPool* pool = nullptr) {
  return plainMaps(kx::buildLevelMaps(wrapImage(image), settings, pool));
}

} // namespace kelto::test

#endif
