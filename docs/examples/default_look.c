#include <kx/support.h>

/* The default look of `kelto apply`, in place on an RGBA image, as in the
 * C++ example. On failure the status, and kxLastError() says why. */
kx_status applyDefaultLook(kx_image* image) {
  const kx_preset* look = kxPreset(0); /* "natural" */
  kx_module* module = NULL;
  kx_map *upper = NULL, *lower = NULL;
  float xMult, yMult, neutral;
  kx_status status = kxModuleLoad("libkx.kelto.so", NULL, &module);
  if (status == KX_OK)
    status = kxBuildLevelMaps(image, NULL, 0, &upper, &lower, &xMult, &yMult);
  if (status == KX_OK)
    status = kxNeutralSaturation(upper, lower, look->kernel, look->strength, &neutral);
  if (status == KX_OK)
    status = kxModuleBindMap(module, "luminocityO", upper);
  if (status == KX_OK)
    status = kxModuleBindMap(module, "luminocityU", lower);
  if (status == KX_OK)
    status = kxModuleSetFloat(module, "strength", look->strength);
  if (status == KX_OK)
    status = kxModuleSetFloat(module, "saturation", look->colour * neutral);
  if (status == KX_OK)
    status = kxModuleSetFloat(module, "xMult", xMult);
  if (status == KX_OK)
    status = kxModuleSetFloat(module, "yMult", yMult);
  if (status == KX_OK)
    status = kxModuleLaunch(module, look->kernel, image, image, 0, 0);
  kxMapRelease(upper); /* a module keeps what it binds */
  kxMapRelease(lower);
  kxModuleFree(module);
  return status;
}
