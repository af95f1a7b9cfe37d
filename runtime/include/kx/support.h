/* libKXSupport, plain C API: opaque handles, a status code per call and a
 * message for the last failure on the calling thread. Usable from C and
 * from any language with a C foreign-function interface. */
#ifndef KX_SUPPORT_H
#define KX_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum kx_status {
  KX_OK = 0,
  KX_ERR_INVALID_ARGUMENT = 1,
  KX_ERR_LOAD_FAILED = 2,
  KX_ERR_BAD_METADATA = 3,
  KX_ERR_MISSING_SYMBOL = 4,
  KX_ERR_NOT_BOUND = 5,
  KX_ERR_SIZE_MISMATCH = 6,
  KX_ERR_OUT_OF_BOUNDS = 7,
  KX_ERR_BUSY = 8,
  KX_ERR_UNSUPPORTED = 9,
  KX_ERR_OUT_OF_MEMORY = 10,
  KX_ERR_DESTROYED = 11,
  KX_ERR_INTERNAL = 99
} kx_status;

typedef struct kx_module kx_module;
typedef struct kx_map kx_map;     /* a reference to a float32 map */
typedef struct kx_image kx_image; /* a reference to an RGBA8 image */

/* The message of the last failed call on this thread ("" if none). */
const char* kxLastError(void);

/* Maps and images: stride 0 means tightly packed. Release drops the caller's
 * reference; a module's binding keeps its own. */
kx_status kxMapCreate(uint32_t width, uint32_t height, size_t strideBytes, kx_map** out);
float* kxMapData(kx_map* map);
size_t kxMapStride(const kx_map* map);
uint32_t kxMapWidth(const kx_map* map);
uint32_t kxMapHeight(const kx_map* map);
void kxMapRelease(kx_map* map);

kx_status kxImageCreate(uint32_t width, uint32_t height, size_t strideBytes, kx_image** out);
uint8_t* kxImageData(kx_image* image);
size_t kxImageStride(const kx_image* image);
uint32_t kxImageWidth(const kx_image* image);
uint32_t kxImageHeight(const kx_image* image);
void kxImageRelease(kx_image* image);

/* Modules: a path with '/' or a soname looked up in moduleFolder (NULL for
 * the default folder); the file is checked before it is mapped, and nothing
 * of a module runs when it is loaded (see Module::load in support.hpp).
 * Free tears down (.kx.dtor) and unloads; while a launch runs on the module
 * from another thread it first waits for that launch to return. */
kx_status kxModuleLoad(const char* pathOrSoname, const char* moduleFolder, kx_module** out);
void kxModuleFree(kx_module* module);

kx_status kxModuleSetFloat(kx_module* module, const char* name, float value);
kx_status kxModuleGetFloat(const kx_module* module, const char* name, float* value);
kx_status kxModuleBindMap(kx_module* module, const char* name, kx_map* map); /* NULL unbinds */

/* threads 0: the shared pool; otherwise a pool of that many threads kept by
 * the module. maxSpanWidth 0: whole rows. */
kx_status kxModuleLaunch(kx_module* module, const char* kernel, const kx_image* in, kx_image* out,
                         unsigned threads, uint32_t maxSpanWidth);

/* What the metadata declares. Names stay valid until the module is freed. */
uint32_t kxModuleGlobalCount(const kx_module* module);
const char* kxModuleGlobalName(const kx_module* module, uint32_t slot);
int kxModuleGlobalIsObject(const kx_module* module, uint32_t slot);
uint32_t kxModuleKernelCount(const kx_module* module);
const char* kxModuleKernelName(const kx_module* module, uint32_t slot);
uint32_t kxModuleKernelSignature(const kx_module* module, uint32_t slot);

#ifdef __cplusplus
}
#endif

#endif
