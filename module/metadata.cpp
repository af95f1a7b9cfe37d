// What the host reads to discover the module, and the destructor it calls at
// teardown.
#include "module/exports.h"

// Four sections in fixed order, each a "key: count" line and that many items.
// Kernel slot 0 is the root kernel the module does not have (signature 0);
// 59 = 1 (reads input) + 2 (writes output) + 8 (x) + 16 (y) + 32 (kernel form).
#define KELTO_INFO_TEXT                                                                            \
  "exportVarCount: 6\n"                                                                            \
  "luminocityO\n"                                                                                  \
  "luminocityU\n"                                                                                  \
  "strength\n"                                                                                     \
  "saturation\n"                                                                                   \
  "xMult\n"                                                                                        \
  "yMult\n"                                                                                        \
  "exportFuncCount: 0\n"                                                                           \
  "exportForEachCount: 4\n"                                                                        \
  "0 - root\n"                                                                                     \
  "59 - kelto01\n"                                                                                 \
  "59 - kelto23\n"                                                                                 \
  "59 - kelto45\n"                                                                                 \
  "objectSlotCount: 2\n"                                                                           \
  "0\n"                                                                                            \
  "1\n"
static_assert(sizeof(KELTO_INFO_TEXT) == kKxInfoSize, "the block is 186 characters and a NUL");
const char kxInfo[kKxInfoSize] = KELTO_INFO_TEXT;

void kxDtor() {
  kxClearObject(&ownUpperMap);
  kxClearObject(&ownLowerMap);
}
