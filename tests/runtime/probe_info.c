/* The metadata block of each probe variant (see probe_module.cpp). C, so a
 * block may leave out its NUL. */
#include <stddef.h>

#define PROBE_GLOBALS "luminocityO\nluminocityU\nxMult\nyMult\n"
#define PROBE_KERNELS "0 - root\n59 - copy\n27 - partial\n"

#define PROBE_TEXT                                                                                 \
  "exportVarCount: 4\n" PROBE_GLOBALS "exportFuncCount: 0\n"                                       \
  "exportForEachCount: 3\n" PROBE_KERNELS "objectSlotCount: 2\n0\n1\n"

#if defined(PROBE_NO_NUL)
/* Exactly the text: the NUL does not fit. */
const char probeInfo[sizeof(PROBE_TEXT) - 1] __asm__(".kx.info") = PROBE_TEXT;
#elif defined(PROBE_BAD_TEXT)
const char probeInfo[] __asm__(".kx.info") = "exportVarCount: four\n";
#elif defined(PROBE_OVERSIZED)
const char probeInfo[70000] __asm__(".kx.info") = PROBE_TEXT;
#elif defined(PROBE_INFO_FUNCTION)
void probeInfo(void) __asm__(".kx.info");
void probeInfo(void) {}
#elif defined(PROBE_MISSING_ENTRY)
const char probeInfo[] __asm__(".kx.info") = "exportVarCount: 4\n" PROBE_GLOBALS
                                             "exportFuncCount: 0\n"
                                             "exportForEachCount: 4\n" PROBE_KERNELS
                                             "59 - ghost\nobjectSlotCount: 2\n0\n1\n";
#elif defined(PROBE_WIDE)
double wide;
const char probeInfo[] __asm__(".kx.info") = "exportVarCount: 5\n" PROBE_GLOBALS
                                             "wide\nexportFuncCount: 0\n"
                                             "exportForEachCount: 3\n" PROBE_KERNELS
                                             "objectSlotCount: 2\n0\n1\n";
#elif defined(PROBE_FOREIGN)
/* environ is defined by the C library the probe links, not by the probe. */
const char probeInfo[] __asm__(".kx.info") = "exportVarCount: 5\n" PROBE_GLOBALS
                                             "environ\nexportFuncCount: 0\n"
                                             "exportForEachCount: 3\n" PROBE_KERNELS
                                             "objectSlotCount: 3\n0\n1\n4\n";
#else
const char probeInfo[] __asm__(".kx.info") = PROBE_TEXT;
#endif
