// The kernel variants, one line each: the kernel's name and its tag type.
// Everything else that names the variants is written from this list: the
// module's entries and their exported symbols (module/exports.h,
// module/entries.cpp, and the linker script, which CMake writes from the
// lines below), the kernels of the module's metadata (module/info.cpp), each
// pixel path's instantiations (module/kernels*.cpp), and the runtime's
// kernels by name (kx::kernelNames, kx::neutralSaturation), which the tool's
// --kernel takes its words from. What makes a variant itself is its stages:
// its overloads of weightedLowStrength, toneCurve and chromaTransform in
// tone/pipeline.h.
//
// One line per variant, in the module's kernel order, each exactly
// "  X(name, Tag) \" (module/CMakeLists.txt reads them).
#ifndef KELTO_TONE_VARIANTS_H
#define KELTO_TONE_VARIANTS_H

#include <string_view>

#define KELTO_VARIANTS(X)                                                                          \
  X(kelto01, Kelto01)                                                                              \
  X(kelto23, Kelto23)                                                                              \
  X(kelto45, Kelto45)

namespace tone {

// Each variant's tag picks its stages; kName is the kernel's name.
#define KELTO_VARIANT_TAG(name, Tag)                                                               \
  struct Tag {                                                                                     \
    static constexpr std::string_view kName = #name;                                               \
  };
KELTO_VARIANTS(KELTO_VARIANT_TAG)
#undef KELTO_VARIANT_TAG

// The kernels' names, in the module's order.
#define KELTO_VARIANT_NAME(name, Tag) #name,
inline constexpr const char* kVariantNames[] = {KELTO_VARIANTS(KELTO_VARIANT_NAME)};
#undef KELTO_VARIANT_NAME

// Calls f with the tag of the variant named `wanted` and returns true, or
// returns false when no variant has that name.
template <class Visitor> bool visitVariant(std::string_view wanted, Visitor&& f) {
#define KELTO_VARIANT_CASE(kernel, Tag)                                                            \
  if (wanted == Tag::kName) {                                                                      \
    f(Tag{});                                                                                      \
    return true;                                                                                   \
  }
  KELTO_VARIANTS(KELTO_VARIANT_CASE)
#undef KELTO_VARIANT_CASE
  return false;
}

} // namespace tone

#endif
