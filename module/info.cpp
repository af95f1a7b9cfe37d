// What the host reads to discover the module, and the destructor it calls at
// teardown.
#include "module/exports.h"

static_assert(info::kernelNamesReadable(), "every variant needs a name of its own, not root");
// The text is exactly kSize bytes: its characters, one NUL, and no NUL among
// them (the host reads up to the first).
static_assert(info::text().chars[info::kSize - 1] == '\0' &&
                  std::string_view(info::text().chars).size() == info::kSize - 1,
              "the metadata text ends in its one NUL");

// CMake wrote the linker script from the lines of tone/variants.h it could
// read: an entry it missed would stay hidden.
static_assert(std::size(tone::kVariantNames) == KELTO_SCRIPTED_VARIANTS,
              "module/CMakeLists.txt reads every line of KELTO_VARIANTS as \"  X(name, Tag) \\\"");

constinit const info::Text kxInfo = info::text();

void kxDtor() {
  kxClearObject(&ownUpperMap);
  kxClearObject(&ownLowerMap);
}
