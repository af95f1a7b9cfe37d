/* The C API used from C: load the kelto module by soname, bind both maps,
 * set the floats and launch one pixel. Returns the first failing status. */
#include <string.h>

#include "c_api_use.h"
#include "kx/support.h"

kx_status cApiLaunchOnePixel(const char* folder, unsigned threads, uint8_t pixel[4]) {
  kx_module* module = NULL;
  kx_map* upper = NULL;
  kx_map* lower = NULL;
  kx_image* image = NULL;
  kx_status status = kxModuleLoad("libkx.kelto.so", folder, &module);
  if (status == KX_OK) {
    status = kxMapCreate(1, 1, 0, &upper);
  }
  if (status == KX_OK) {
    status = kxMapCreate(1, 1, 0, &lower);
  }
  if (status == KX_OK) {
    status = kxImageCreate(1, 1, 0, &image);
  }
  if (status == KX_OK) {
    kxMapData(upper)[0] = 230.0f;
    kxMapData(lower)[0] = 20.0f;
    status = kxModuleBindMap(module, "luminocityO", upper);
  }
  if (status == KX_OK) {
    status = kxModuleBindMap(module, "luminocityU", lower);
  }
  /* The module keeps its own references. */
  kxMapRelease(upper);
  kxMapRelease(lower);
  if (status == KX_OK) {
    status = kxModuleSetFloat(module, "strength", 1.0f);
  }
  if (status == KX_OK) {
    status = kxModuleSetFloat(module, "saturation", 1.0f);
  }
  if (status == KX_OK) {
    memcpy(kxImageData(image), pixel, 4);
    status = kxModuleLaunch(module, "kelto01", image, image, threads, 0);
  }
  if (status == KX_OK) {
    memcpy(pixel, kxImageData(image), 4);
  }
  kxImageRelease(image);
  kxModuleFree(module);
  return status;
}
