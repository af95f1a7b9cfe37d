/* A module whose metadata or symbols are wrong in one way per variant (one
 * HOSTILE_* definition each), for the loader to refuse. Every variant is a
 * complete, loadable shared library: only its promises are broken. */
#include <stddef.h>
#include <stdint.h>

#include "host/kx_host.h"

#define EXPORT __attribute__((visibility("default")))

#if defined(HOSTILE_RELRO_SLOT)
/* An object slot made read-only after relocation: a const pointer to a
 * record, which needs a relocation and so lands in RELRO memory. */
static kx_allocation_record record;
EXPORT kx_allocation const luminocityO = &record;
#else
EXPORT kx_allocation luminocityO;
#endif
EXPORT kx_allocation luminocityU;
#if defined(HOSTILE_CONST_FLOAT)
/* A float global in read-only data. */
EXPORT const float xMult = 0.5f;
#else
EXPORT float xMult;
#endif
EXPORT float yMult;

#if defined(HOSTILE_CONSTRUCTOR)
/* Code that would run inside dlopen (INIT_ARRAY). */
__attribute__((constructor)) static void atLoad(void) { yMult = 1.0f; }
#elif defined(HOSTILE_FINALIZER)
/* Code that would run inside dlclose (FINI_ARRAY). */
__attribute__((destructor)) static void atUnload(void) { yMult = 1.0f; }
#elif defined(HOSTILE_INDIRECT)
/* An indirect function, whose resolver the loader would call. */
static void realHelper(void) {}
static void (*resolveHelper(void))(void) { return realHelper; }
EXPORT void helper(void) __attribute__((ifunc("resolveHelper")));
#elif defined(HOSTILE_IMPORT)
/* A second import from the runtime. */
const char* kxLastError(void);
EXPORT const char* lastError(void) { return kxLastError(); }
#endif

EXPORT void copyExpand(const ExpandParams* params, uint32_t xStart,
                       uint32_t xEnd) __asm__("copy.expand");
void copyExpand(const ExpandParams* params, uint32_t xStart, uint32_t xEnd) {
  for (uint32_t i = 0; i < 4 * (xEnd - xStart); ++i) {
    params->out[i] = params->in[i];
  }
}

#if defined(HOSTILE_DTOR_DATA)
EXPORT const int kxDtor __asm__(".kx.dtor") = 0;
#else
EXPORT void kxDtor(void) __asm__(".kx.dtor");
void kxDtor(void) {
#if !defined(HOSTILE_RELRO_SLOT)
  kxClearObject(&luminocityO);
#endif
  kxClearObject(&luminocityU);
}
#endif

#define GLOBALS "luminocityO\nluminocityU\nxMult\nyMult\n"
#define KERNELS "0 - root\n59 - copy\n"
#define TEXT                                                                                       \
  "exportVarCount: 4\n" GLOBALS "exportFuncCount: 0\nexportForEachCount: 2\n" KERNELS              \
  "objectSlotCount: 2\n0\n1\n"

#if defined(HOSTILE_COUNT_HIGH)
/* One global more counted than listed. */
EXPORT const char info[] __asm__(".kx.info") = "exportVarCount: 5\n" GLOBALS
                                               "exportFuncCount: 0\nexportForEachCount: 2\n" KERNELS
                                               "objectSlotCount: 2\n0\n1\n";
#elif defined(HOSTILE_COUNT_LOW)
/* One kernel fewer counted than listed. */
EXPORT const char info[] __asm__(".kx.info") = "exportVarCount: 4\n" GLOBALS
                                               "exportFuncCount: 0\nexportForEachCount: 1\n" KERNELS
                                               "objectSlotCount: 2\n0\n1\n";
#elif defined(HOSTILE_MISSING_LINE)
/* The last object slot left out. */
EXPORT const char info[] __asm__(".kx.info") = "exportVarCount: 4\n" GLOBALS
                                               "exportFuncCount: 0\nexportForEachCount: 2\n" KERNELS
                                               "objectSlotCount: 2\n0\n";
#elif defined(HOSTILE_EXTRA_LINE)
EXPORT const char info[] __asm__(".kx.info") = TEXT "3\n";
#elif defined(HOSTILE_PADDED)
/* Room for more than the text: the rest is NUL bytes inside the block. */
EXPORT const char info[256] __asm__(".kx.info") = TEXT;
#elif defined(HOSTILE_EMPTY)
EXPORT const char info[1] __asm__(".kx.info") = "";
#elif defined(HOSTILE_ONE_OVER)
/* One byte over the size limit. */
EXPORT const char info[64 * 1024 + 1] __asm__(".kx.info") = TEXT;
#elif defined(HOSTILE_HUGE_COUNT)
/* A count far beyond what the block holds, and beyond the limit. */
EXPORT const char info[] __asm__(".kx.info") = "exportVarCount: 4294967296\n" GLOBALS;
#elif defined(HOSTILE_GHOST_GLOBAL)
/* A global the module does not define. */
EXPORT const char info[] __asm__(".kx.info") = "exportVarCount: 5\n" GLOBALS
                                               "ghost\nexportFuncCount: 0\n"
                                               "exportForEachCount: 2\n" KERNELS
                                               "objectSlotCount: 2\n0\n1\n";
#elif defined(HOSTILE_HIDDEN_GLOBAL)
/* A global that exists but is not exported. */
__attribute__((visibility("hidden"))) float hidden;
EXPORT const char info[] __asm__(".kx.info") = "exportVarCount: 5\n" GLOBALS
                                               "hidden\nexportFuncCount: 0\n"
                                               "exportForEachCount: 2\n" KERNELS
                                               "objectSlotCount: 2\n0\n1\n";
#elif defined(HOSTILE_GLOBAL_FUNCTION)
/* A global that is a function. */
EXPORT void helper(void) {}
EXPORT const char info[] __asm__(".kx.info") = "exportVarCount: 5\n" GLOBALS
                                               "helper\nexportFuncCount: 0\n"
                                               "exportForEachCount: 2\n" KERNELS
                                               "objectSlotCount: 2\n0\n1\n";
#elif defined(HOSTILE_ENTRY_DATA)
/* A kernel whose entry is a data object. */
EXPORT const unsigned char tableExpand[16] __asm__("table.expand") = {0};
EXPORT const char info[] __asm__(".kx.info") = "exportVarCount: 4\n" GLOBALS "exportFuncCount: 0\n"
                                               "exportForEachCount: 3\n" KERNELS "59 - table\n"
                                               "objectSlotCount: 2\n0\n1\n";
#elif defined(HOSTILE_ENTRY_FOREIGN)
/* A kernel whose entry name resolves only outside the module. */
EXPORT const char info[] __asm__(".kx.info") = "exportVarCount: 4\n" GLOBALS "exportFuncCount: 0\n"
                                               "exportForEachCount: 3\n" KERNELS
                                               "59 - kxClearObject\n"
                                               "objectSlotCount: 2\n0\n1\n";
#elif defined(HOSTILE_OBJECT_NOT_GLOBAL)
/* An object slot past the last global. */
EXPORT const char info[] __asm__(".kx.info") = "exportVarCount: 4\n" GLOBALS
                                               "exportFuncCount: 0\nexportForEachCount: 2\n" KERNELS
                                               "objectSlotCount: 3\n0\n1\n4\n";
#elif defined(HOSTILE_OBJECT_NARROW)
/* An object slot on a global too small to hold a handle. */
EXPORT uint16_t half;
EXPORT const char info[] __asm__(".kx.info") = "exportVarCount: 5\n" GLOBALS
                                               "half\nexportFuncCount: 0\n"
                                               "exportForEachCount: 2\n" KERNELS
                                               "objectSlotCount: 3\n0\n1\n4\n";
#elif defined(HOSTILE_DUPLICATE_GLOBAL)
EXPORT const char info[] __asm__(".kx.info") = "exportVarCount: 5\n" GLOBALS
                                               "xMult\nexportFuncCount: 0\n"
                                               "exportForEachCount: 2\n" KERNELS
                                               "objectSlotCount: 2\n0\n1\n";
#elif defined(HOSTILE_NO_INFO)
/* The block exists but is not exported. */
__attribute__((visibility("hidden"))) const char info[] __asm__(".kx.info") = TEXT;
#else
EXPORT const char info[] __asm__(".kx.info") = TEXT;
#endif
