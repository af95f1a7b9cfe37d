/* libKXSupport, plain C API: opaque handles, a status code per call and a
 * message for the last failure on the calling thread. Usable from C and
 * from any language with a C foreign-function interface. */
#ifndef KX_SUPPORT_H
#define KX_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include "kx/version.h"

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

/* The runtime's version, "0.2.0" (KX_VERSION in kx/version.h is the one
 * these headers came with). */
const char* kxVersion(void);

/* The version of the runtime's way of building level maps
 * (KX_MAP_METHOD_VERSION in kx/version.h is the one these headers came
 * with): two runtimes of one map method version build the same maps. */
unsigned kxMapMethodVersion(void);

/* The most threads a call may ask for (1024); 0 asks for one per core. */
unsigned kxMaxThreads(void);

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

/* Zero-copy: the caller's memory as a map or an image, not copied. The
 * caller keeps it alive and in place while the handle, or a module's binding
 * of it, exists, and while a launch that uses it runs; the runtime never
 * frees it. The pointer must be 4-byte aligned, the stride (0: packed) a
 * multiple of 4 of at least 4 * width, and stride * height bytes must fit in
 * the address space; otherwise KX_ERR_INVALID_ARGUMENT with the reason. */
kx_status kxMapWrap(float* elements, uint32_t width, uint32_t height, size_t strideBytes,
                    kx_map** out);
kx_status kxImageWrap(uint8_t* pixels, uint32_t width, uint32_t height, size_t strideBytes,
                      kx_image** out);

/* The level maps of the default look, built from an RGBA image (kx/look.hpp
 * describes the method and the settings). */
typedef struct kx_map_settings {
  float scale;       /* map size / image size, above 0 and at most 1 */
  uint32_t blocks;   /* statistics blocks along the shorter side, 1 to 64 */
  float lowPercent;  /* percentile of the dark levels, 0 to 100 */
  float highPercent; /* percentile of the bright levels, 0 to 100 */
  float maxGain;     /* steepest slope of the tone map at strength 1, 1 to 4 */
} kx_map_settings;
/* Fills *settings with the defaults (those of the kelto tool). */
void kxMapSettingsDefault(kx_map_settings* settings);
/* Builds both maps (settings NULL: the defaults) into new maps the caller
 * releases, and the multipliers that put every pixel inside them. threads
 * as for kxModuleLaunch. */
kx_status kxBuildLevelMaps(const kx_image* image, const kx_map_settings* settings, unsigned threads,
                           kx_map** upper, kx_map** lower, float* xMult, float* yMult);
/* 8-bit pixels in the caller's memory in one of three layouts (the value is
 * the bytes of a pixel): pixel (x, y) at data + y * strideBytes + x * format
 * (strideBytes 0: packed rows). Not copied and not kept past the call; an
 * input is only read. RGBA pixels must be 4-byte aligned with a stride a
 * multiple of 4; gray and RGB have no alignment (Pixels in support.hpp). */
typedef enum kx_pixel_format {
  KX_PIXELS_GRAY8 = 1, /* run as (g, g, g, 255) */
  KX_PIXELS_RGB8 = 3,  /* run as (r, g, b, 255) */
  KX_PIXELS_RGBA8 = 4
} kx_pixel_format;
typedef struct kx_pixels {
  uint8_t* data;
  uint32_t width;
  uint32_t height;
  size_t strideBytes;
  kx_pixel_format format;
} kx_pixels;
/* kxBuildLevelMaps over the caller's pixels in any format: the maps of the
 * image widened to RGBA, counted without widening it. */
kx_status kxBuildLevelMapsPixels(const kx_pixels* image, const kx_map_settings* settings,
                                 unsigned threads, kx_map** upper, kx_map** lower, float* xMult,
                                 float* yMult);
/* The largest multiplier at most mapExtent / imageExtent that keeps every
 * pixel's scaled position (as the kernel computes it) inside the map; 0 for
 * an extent of 0. */
float kxCoveringMult(uint32_t imageExtent, uint32_t mapExtent);

/* The saturation at which kernel (kelto01, kelto23 or kelto45) at strength
 * keeps the colours of a photograph with these maps (kx/look.hpp,
 * neutralSaturation). */
kx_status kxNeutralSaturation(const kx_map* upper, const kx_map* lower, const char* kernel,
                              float strength, float* saturation);

/* The look figures of after against before (kx/look.hpp, lookFigures):
 * chroma, shadow, clip, noise, detail and halo; NaN where a photograph has
 * no pixel a figure looks at. On the shared pool. */
typedef struct kx_look_figures {
  double chroma;
  double shadow;
  double clip;
  double noise;
  double detail;
  double halo;
} kx_look_figures;
kx_status kxLookFigures(const kx_image* before, const kx_image* after, kx_look_figures* out);

/* The names of the module's kernels whose look the runtime knows (what
 * kxNeutralSaturation and a preset's kernel take), in the module's order.
 * NULL past the end. */
const char* kxKernelName(uint32_t index);

/* The named presets of the look; index 0 is the default. NULL past the end.
 * colour is a multiple of the neutral saturation (1 keeps colours). */
typedef struct kx_preset {
  const char* name;
  const char* kernel;
  float strength;
  float colour;
  const char* description;
} kx_preset;
const kx_preset* kxPreset(uint32_t index);

/* A look as a user asks for it (kx/look.hpp, resolveLook): a preset (NULL or
 * "": the default) and what overrides it: a kernel (NULL: the preset's), a
 * strength, the kernel's own saturation or a colour (a multiple of the
 * neutral saturation), each NaN when not given. */
typedef struct kx_look_request {
  const char* preset;
  const char* kernel;
  float strength;
  float saturation;
  float colour;
} kx_look_request;
/* The look resolved: kernel and strength to launch, and the saturation given
 * (NaN: colour times the maps' neutral saturation, kxLookSaturation). */
typedef struct kx_look {
  char kernel[16];
  float strength;
  float saturation;
  float colour;
} kx_look;
kx_status kxResolveLook(const kx_look_request* request, kx_look* look);
/* The saturation to set for a look with these maps. */
kx_status kxLookSaturation(const kx_look* look, const kx_map* upper, const kx_map* lower,
                           float* saturation);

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

/* kxModuleLaunch over the caller's pixels in any format, in and out of the
 * same size (out may be in: same memory, stride and format). Each span is
 * widened to RGBA and narrowed back inside the launch's threads, so the
 * bytes are those of the launch on the widened image, narrowed (gray: the
 * red byte, which the kelto kernels keep equal to green and blue for a gray
 * pixel; RGBA out: the kernel's alpha, 255). Module::launch on Pixels. */
kx_status kxModuleLaunchPixels(kx_module* module, const char* kernel, const kx_pixels* in,
                               const kx_pixels* out, unsigned threads, uint32_t maxSpanWidth);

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
