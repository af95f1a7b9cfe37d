// The plain C API: thin wrappers over the C++ one. No exception leaves a
// call; each failure becomes a status and a message kept per thread.
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kx/look.hpp"
#include "kx/support.h"
#include "kx/support.hpp"

// Holds C++ objects in heap-allocated handles that C callers own until they pass them to the
// matching release or free call. Calls that return a status first check their handles and thread
// count, then do the work in a lambda run by guarded, which turns a throw into a status and stores
// the text in lastError. Calls that name a thread count borrow a pool from a SizedPool: mapPool
// serves map building across the process, and each module has its own for launches. Metadata
// queries go through infoOf instead and report failure by their return value alone.
struct kx_map {
  kx::Map map;
};

struct kx_image {
  kx::Image image;
};

namespace {

// A pool for calls that name a thread count, kept while the count stays the
// same. Shared, so a call holds it even if another call replaces it.
struct SizedPool {
  // Guards pool and asked as a pair. It stays held while a new pool starts its threads, so other
  // callers of get wait for that.
  std::mutex mutex;
  std::shared_ptr<kx::ThreadPool> pool;
  unsigned asked = 0; // the pool may have started fewer

  // threads 0: null (the shared pool).
  std::shared_ptr<kx::ThreadPool> get(unsigned threads) {
    if (threads == 0) {
      return nullptr;
    }
    std::lock_guard lock(mutex);
    // Compares with the count asked for, not with the pool's size: if 64 were asked and 40
    // started, a size check would rebuild the pool on each later call for 64. Calls for 4, 4 and 8
    // threads build, reuse and replace.
    if (!pool || asked != threads) {
      pool = std::make_shared<kx::ThreadPool>(threads);
      // Set after construction, so if make_shared throws, pool and asked still describe the old
      // pool and the next call tries again.
      asked = threads;
    }
    return pool;
  }
};

} // namespace

// Built in place by new, because the mutex inside SizedPool makes the struct impossible to copy or
// move. Members go in reverse order, so the pool reference is dropped before the module is torn
// down; a launch holds its own reference to the pool it runs on.
struct kx_module {
  explicit kx_module(kx::Module loaded) : module(std::move(loaded)) {}
  kx::Module module;
  SizedPool pool; // for launches that name a thread count
};

namespace {

// A pool beyond this many threads is surely a mistake in the caller.
constexpr unsigned kMaxThreads = 1024;

// One string per thread, so a message must be read on the thread whose call failed. Success does
// not clear it: the text means something only after a failing status.
thread_local std::string lastError;

void setError(const char* message) noexcept {
  try {
    lastError = message;
  } catch (...) {
    // Copying the message may itself run out of memory. Clearing needs none, and an empty text is
    // better than the message of an earlier failure.
    lastError.clear();
  }
}

// Runs body and maps what it throws to a status. The order of the handlers matters: kx::Error and
// std::bad_alloc both derive from std::exception, so the general handler placed first would turn
// them all into KX_ERR_INTERNAL.
template <class Body> kx_status guarded(Body&& body) noexcept {
  try {
    body();
    return KX_OK;
  } catch (const kx::Error& error) {
    setError(error.what());
    // The cast relies on ErrorCode and the C status codes having the same numbers: Error(Busy)
    // comes back as status 8.
    return static_cast<kx_status>(error.code());
  } catch (const std::bad_alloc&) {
    setError("out of memory");
    return KX_ERR_OUT_OF_MEMORY;
  } catch (const std::exception& error) {
    setError(error.what());
    return KX_ERR_INTERNAL;
  } catch (...) {
    setError("unknown internal error");
    return KX_ERR_INTERNAL;
  }
}

// Returns the status so that a check is a single return statement. A null out in kxMapCreate gives
// "kxMapCreate: out is NULL".
kx_status nullArgument(const char* function, const char* argument) noexcept {
  const std::string message = std::string(function) + ": " + argument + " is NULL";
  setError(message.c_str());
  return KX_ERR_INVALID_ARGUMENT;
}

// Callers test with >, so 1024 passes and 1025 is refused, before a pool is asked for and threads
// are started.
kx_status tooManyThreads(const char* function, unsigned threads) noexcept {
  const std::string message = std::string(function) + ": " + std::to_string(threads) +
                              " threads requested; the most a call may use is " +
                              std::to_string(kMaxThreads);
  setError(message.c_str());
  return KX_ERR_INVALID_ARGUMENT;
}

// Shared by both map-building calls. Callers that alternate between two thread counts replace each
// other's pool every time.
SizedPool mapPool; // for level maps built with a thread count

} // namespace

namespace {
// A float of the C API's look request: NaN for "not given".
std::optional<float> given(float value) {
  // NaN is the marker because 0 is a value a caller may want; zero, negative and infinite values
  // all count as given.
  return std::isnan(value) ? std::nullopt : std::optional<float>(value);
}
} // namespace

extern "C" {

const char* kxVersion(void) { return kx::version(); }

unsigned kxMapMethodVersion(void) { return kx::mapMethodVersion(); }

unsigned kxMaxThreads(void) { return kMaxThreads; }

// Never null, and empty if nothing has failed on this thread. The pointer leads into the thread's
// own string, so a later failing call can overwrite or move the text; copy it to keep it.
const char* kxLastError(void) { return lastError.c_str(); }

kx_status kxMapCreate(uint32_t width, uint32_t height, size_t strideBytes, kx_map** out) {
  if (out == nullptr) {
    return nullArgument("kxMapCreate", "out");
  }
  *out = nullptr;
  // The handle is stored only once the map and its wrapper both exist; if create throws, *out
  // keeps the null set above.
  return guarded([&] { *out = new kx_map{kx::Map::create(width, height, strideBytes)}; });
}

// Row 0 of the map's own memory, so writes change the map in place. Step to the next row by
// kxMapStride bytes, not by width floats, as rows may be padded.
float* kxMapData(kx_map* map) { return map != nullptr ? map->map.row(0) : nullptr; }
size_t kxMapStride(const kx_map* map) { return map != nullptr ? map->map.stride() : 0; }
uint32_t kxMapWidth(const kx_map* map) { return map != nullptr ? map->map.width() : 0; }
uint32_t kxMapHeight(const kx_map* map) { return map != nullptr ? map->map.height() : 0; }
// Drops the handle's reference only. A module the map is bound to has its own, so a map can be
// released right after binding. Null is accepted, since delete ignores it.
void kxMapRelease(kx_map* map) { delete map; }

kx_status kxImageCreate(uint32_t width, uint32_t height, size_t strideBytes, kx_image** out) {
  if (out == nullptr) {
    return nullArgument("kxImageCreate", "out");
  }
  *out = nullptr;
  return guarded([&] { *out = new kx_image{kx::Image::create(width, height, strideBytes)}; });
}

// Pixel (x, y) is at y * stride + 4 * x. With width 3 and stride 16, row 1 starts at byte 16 and
// bytes 12 to 15 are padding.
uint8_t* kxImageData(kx_image* image) { return image != nullptr ? image->image.row(0) : nullptr; }
size_t kxImageStride(const kx_image* image) { return image != nullptr ? image->image.stride() : 0; }
uint32_t kxImageWidth(const kx_image* image) { return image != nullptr ? image->image.width() : 0; }
uint32_t kxImageHeight(const kx_image* image) {
  return image != nullptr ? image->image.height() : 0;
}
void kxImageRelease(kx_image* image) { delete image; }

kx_status kxMapWrap(float* elements, uint32_t width, uint32_t height, size_t strideBytes,
                    kx_map** out) {
  if (out == nullptr) {
    return nullArgument("kxMapWrap", "out");
  }
  *out = nullptr;
  // Releasing the handle need not end the use of elements: a module bound to this map refers to
  // them until the slot is rebound or unbound, or the module is freed.
  return guarded([&] { *out = new kx_map{kx::Map::wrap(elements, width, height, strideBytes)}; });
}

kx_status kxImageWrap(uint8_t* pixels, uint32_t width, uint32_t height, size_t strideBytes,
                      kx_image** out) {
  if (out == nullptr) {
    return nullArgument("kxImageWrap", "out");
  }
  *out = nullptr;
  // A null or misaligned pixels pointer is refused inside wrap and comes back through guarded,
  // which is why only out is checked here.
  return guarded([&] { *out = new kx_image{kx::Image::wrap(pixels, width, height, strideBytes)}; });
}

void kxMapSettingsDefault(kx_map_settings* settings) {
  if (settings != nullptr) {
    // Taken from a default-constructed MapSettings, so the C and C++ defaults cannot drift apart.
    // The list below is positional and must follow the field order of kx_map_settings.
    const kx::MapSettings defaults;
    *settings = {defaults.scale, defaults.blocks, defaults.lowPercent, defaults.highPercent,
                 defaults.maxGain};
  }
}

extern "C++" {
namespace {

// Copies the description, not the pixels, so the result is good only while the caller's memory is.
// The format number is passed on unchecked.
kx::Pixels pixelsOf(const kx_pixels& pixels) {
  return {pixels.data, pixels.width, pixels.height, pixels.strideBytes,
          static_cast<kx::PixelFormat>(pixels.format)};
}

// kxBuildLevelMaps and kxBuildLevelMapsPixels: the checks, then build(settings,
// pool) for the maps, handed over as new kx_maps.
template <class Build>
kx_status buildMaps(const char* function, const void* image, const kx_map_settings* settings,
                    unsigned threads, kx_map** upper, kx_map** lower, float* xMult, float* yMult,
                    const Build& build) {
  // Outputs are checked before the inputs because the maps are cleared through them next. The
  // spelled-out type of the first pair sets the element type for the whole list.
  for (const auto& [pointer, name] : {std::pair<const void*, const char*>{upper, "upper"},
                                      {lower, "lower"},
                                      {xMult, "xMult"},
                                      {yMult, "yMult"}}) {
    if (pointer == nullptr) {
      return nullArgument(function, name);
    }
  }
  *upper = *lower = nullptr;
  // Checked after the clearing, so a null image or too many threads also leaves both map pointers
  // null.
  if (image == nullptr) {
    return nullArgument(function, "image");
  }
  if (threads > kMaxThreads) {
    return tooManyThreads(function, threads);
  }
  return guarded([&] {
    kx::MapSettings chosen;
    // Null means the defaults. Otherwise all five fields are taken, so a caller who wants to
    // change one starts from kxMapSettingsDefault.
    if (settings != nullptr) {
      chosen = {settings->scale, settings->blocks, settings->lowPercent, settings->highPercent,
                settings->maxGain};
    }
    // Held until the build returns: another call may replace mapPool's pool meanwhile, and build
    // gets only a raw pointer.
    const std::shared_ptr<kx::ThreadPool> pool = mapPool.get(threads);
    kx::LevelMaps maps = build(chosen, pool.get());
    // The first handle is held by a unique_ptr so that it is freed if the second new throws. No
    // output is written before both exist, so the caller gets both maps or neither.
    auto made = std::make_unique<kx_map>(kx_map{std::move(maps.upper)});
    *lower = new kx_map{std::move(maps.lower)};
    *upper = made.release();
    *xMult = maps.xMult;
    *yMult = maps.yMult;
  });
}

} // namespace
}

kx_status kxBuildLevelMaps(const kx_image* image, const kx_map_settings* settings, unsigned threads,
                           kx_map** upper, kx_map** lower, float* xMult, float* yMult) {
  // The lambda dereferences image, but buildMaps calls it only after its null check.
  return buildMaps("kxBuildLevelMaps", image, settings, threads, upper, lower, xMult, yMult,
                   [&](const kx::MapSettings& chosen, kx::ThreadPool* pool) {
                     return kx::buildLevelMaps(image->image, chosen, pool);
                   });
}

kx_status kxBuildLevelMapsPixels(const kx_pixels* image, const kx_map_settings* settings,
                                 unsigned threads, kx_map** upper, kx_map** lower, float* xMult,
                                 float* yMult) {
  return buildMaps("kxBuildLevelMapsPixels", image, settings, threads, upper, lower, xMult, yMult,
                   [&](const kx::MapSettings& chosen, kx::ThreadPool* pool) {
                     return kx::buildLevelMaps(pixelsOf(*image), chosen, pool);
                   });
}

kx_status kxLookFigures(const kx_image* before, const kx_image* after, kx_look_figures* out) {
  const char* function = "kxLookFigures";
  for (const auto& [pointer, name] :
       {std::pair<const void*, const char*>{before, "before"}, {after, "after"}, {out, "out"}}) {
    if (pointer == nullptr) {
      return nullArgument(function, name);
    }
  }
  return guarded([&] {
    // Computed in full before *out is written, so a failure leaves the caller's figures as they
    // were.
    const kx::LookFigures f = kx::lookFigures(before->image, after->image);
    *out = {f.chroma, f.shadow, f.clip, f.noise, f.detail, f.halo};
  });
}

kx_status kxNeutralSaturation(const kx_map* upper, const kx_map* lower, const char* kernel,
                              float strength, float* saturation) {
  const char* function = "kxNeutralSaturation";
  for (const auto& [pointer, name] : {std::pair<const void*, const char*>{upper, "upper"},
                                      {lower, "lower"},
                                      {kernel, "kernel"},
                                      {saturation, "saturation"}}) {
    if (pointer == nullptr) {
      return nullArgument(function, name);
    }
  }
  return guarded(
      [&] { *saturation = kx::neutralSaturation(upper->map, lower->map, kernel, strength); });
}

float kxCoveringMult(uint32_t imageExtent, uint32_t mapExtent) {
  return kx::coveringMult(imageExtent, mapExtent);
}

// There is no count call here: list the names by counting index up from 0 until NULL comes back.
const char* kxKernelName(uint32_t index) {
  const auto names = kx::kernelNames();
  return index < names.size() ? names[index] : nullptr;
}

const kx_preset* kxPreset(uint32_t index) {
  // Built on the first call, which C++ makes happen once even with several threads, and not
  // changed later, so the returned pointers stay valid.
  static const std::vector<kx_preset> table = [] {
    std::vector<kx_preset> result;
    for (const kx::Preset& preset : kx::presets()) {
      result.push_back(
          {preset.name, preset.kernel, preset.strength, preset.colour, preset.description});
    }
    return result;
  }();
  return index < table.size() ? &table[index] : nullptr;
}

kx_status kxResolveLook(const kx_look_request* request, kx_look* look) {
  if (request == nullptr) {
    return nullArgument("kxResolveLook", "request");
  }
  if (look == nullptr) {
    return nullArgument("kxResolveLook", "look");
  }
  return guarded([&] {
    kx::LookRequest asked;
    // A C++ string cannot be made from a null pointer, so a null preset becomes an empty one and a
    // null kernel leaves the field as LookRequest starts it.
    asked.preset = request->preset != nullptr ? request->preset : "";
    if (request->kernel != nullptr) {
      asked.kernel = request->kernel;
    }
    asked.strength = given(request->strength);
    asked.saturation = given(request->saturation);
    asked.colour = given(request->colour);
    // Resolved before *look is cleared, so a refused request leaves the caller's look untouched.
    const kx::Look resolved = kx::resolveLook(asked);
    *look = {};
    // copy adds no terminator; the zeroing above supplies it. Stopping one short keeps the last
    // byte zero: an array of 8 would take at most 7 characters, and a longer name is cut.
    resolved.kernel.copy(look->kernel, sizeof look->kernel - 1);
    look->strength = resolved.strength;
    // An unset saturation is stored as NaN, which kxLookSaturation turns back into "not given".
    look->saturation = resolved.saturation.value_or(std::nanf(""));
    look->colour = resolved.colour;
  });
}

kx_status kxLookSaturation(const kx_look* look, const kx_map* upper, const kx_map* lower,
                           float* saturation) {
  for (const auto& [pointer, name] : {std::pair<const void*, const char*>{look, "look"},
                                      {upper, "upper"},
                                      {lower, "lower"},
                                      {saturation, "saturation"}}) {
    if (pointer == nullptr) {
      return nullArgument("kxLookSaturation", name);
    }
  }
  return guarded([&] {
    kx::Look resolved;
    // The length is bounded by the array, so a name that fills it without a terminator does not
    // run the read into the next field.
    resolved.kernel.assign(look->kernel, strnlen(look->kernel, sizeof look->kernel));
    resolved.strength = look->strength;
    resolved.saturation = given(look->saturation);
    resolved.colour = look->colour;
    *saturation = resolved.saturationFor(upper->map, lower->map);
  });
}

kx_status kxModuleLoad(const char* pathOrSoname, const char* moduleFolder, kx_module** out) {
  if (out == nullptr) {
    return nullArgument("kxModuleLoad", "out");
  }
  *out = nullptr;
  if (pathOrSoname == nullptr) {
    return nullArgument("kxModuleLoad", "pathOrSoname");
  }
  // A null folder becomes an empty string, the same as load's default argument.
  return guarded([&] {
    *out =
        new kx_module(kx::Module::load(pathOrSoname, moduleFolder != nullptr ? moduleFolder : ""));
  });
}

// Module's destructor waits for a launch running on another thread, then tears the module down.
// Map handles the caller still holds remain valid.
void kxModuleFree(kx_module* module) { delete module; }

kx_status kxModuleSetFloat(kx_module* module, const char* name, float value) {
  if (module == nullptr) {
    return nullArgument("kxModuleSetFloat", "module");
  }
  if (name == nullptr) {
    return nullArgument("kxModuleSetFloat", "name");
  }
  return guarded([&] { module->module.setFloat(name, value); });
}

kx_status kxModuleGetFloat(const kx_module* module, const char* name, float* value) {
  if (module == nullptr) {
    return nullArgument("kxModuleGetFloat", "module");
  }
  if (name == nullptr) {
    return nullArgument("kxModuleGetFloat", "name");
  }
  if (value == nullptr) {
    return nullArgument("kxModuleGetFloat", "value");
  }
  return guarded([&] { *value = module->module.getFloat(name); });
}

kx_status kxModuleBindMap(kx_module* module, const char* name, kx_map* map) {
  if (module == nullptr) {
    return nullArgument("kxModuleBindMap", "module");
  }
  if (name == nullptr) {
    return nullArgument("kxModuleBindMap", "name");
  }
  // A null map passes an empty Map, which unbinds the slot. Otherwise the binding adds a
  // reference: a new map goes from 1 to 2, and kxMapRelease later takes it back to 1.
  return guarded([&] { module->module.bind(name, map != nullptr ? map->map : kx::Map{}); });
}

kx_status kxModuleLaunch(kx_module* module, const char* kernel, const kx_image* in, kx_image* out,
                         unsigned threads, uint32_t maxSpanWidth) {
  if (module == nullptr) {
    return nullArgument("kxModuleLaunch", "module");
  }
  if (kernel == nullptr) {
    return nullArgument("kxModuleLaunch", "kernel");
  }
  if (in == nullptr) {
    return nullArgument("kxModuleLaunch", "in");
  }
  if (out == nullptr) {
    return nullArgument("kxModuleLaunch", "out");
  }
  if (threads > kMaxThreads) {
    return tooManyThreads("kxModuleLaunch", threads);
  }
  return guarded([&] {
    kx::LaunchOptions options;
    options.maxSpanWidth = maxSpanWidth;
    // This comes before launch's own checks, so a call refused because another launch is running
    // may still replace the module's pool. The running launch keeps the old one through its own
    // pointer.
    const std::shared_ptr<kx::ThreadPool> pool = module->pool.get(threads);
    // Null when threads is 0, which LaunchOptions takes as the shared pool.
    options.pool = pool.get();
    module->module.launch(kernel, in->image, out->image, options);
  });
}

kx_status kxModuleLaunchPixels(kx_module* module, const char* kernel, const kx_pixels* in,
                               const kx_pixels* out, unsigned threads, uint32_t maxSpanWidth) {
  const char* function = "kxModuleLaunchPixels";
  for (const auto& [pointer, name] : {std::pair<const void*, const char*>{module, "module"},
                                      {kernel, "kernel"},
                                      {in, "in"},
                                      {out, "out"}}) {
    if (pointer == nullptr) {
      return nullArgument(function, name);
    }
  }
  if (threads > kMaxThreads) {
    return tooManyThreads(function, threads);
  }
  return guarded([&] {
    kx::LaunchOptions options;
    options.maxSpanWidth = maxSpanWidth;
    const std::shared_ptr<kx::ThreadPool> pool = module->pool.get(threads);
    options.pool = pool.get();
    // Only the two descriptions are copied; the kernel's results go straight to the caller's
    // memory.
    module->module.launch(kernel, pixelsOf(*in), pixelsOf(*out), options);
  });
}

namespace {

// The metadata queries return 0 or NULL for a bad handle or slot.
const kx::ModuleInfo* infoOf(const kx_module* module) noexcept {
  if (module == nullptr) {
    return nullptr;
  }
  // info() can throw, for instance on a module already torn down. These queries have no status to
  // carry that, so it becomes null and lastError is not changed.
  try {
    return &module->module.info();
  } catch (...) {
    return nullptr;
  }
}

} // namespace

uint32_t kxModuleGlobalCount(const kx_module* module) {
  const kx::ModuleInfo* info = infoOf(module);
  return info != nullptr ? static_cast<uint32_t>(info->globals.size()) : 0;
}

// globals is in slot order, so the slot is the index. The text belongs to the module and goes with
// kxModuleFree.
const char* kxModuleGlobalName(const kx_module* module, uint32_t slot) {
  const kx::ModuleInfo* info = infoOf(module);
  return info != nullptr && slot < info->globals.size() ? info->globals[slot].name.c_str()
                                                        : nullptr;
}

// Tells which setter fits: 1 for kxModuleBindMap, 0 for a slot that is not an object. A bad handle
// or slot also gives 0.
int kxModuleGlobalIsObject(const kx_module* module, uint32_t slot) {
  const kx::ModuleInfo* info = infoOf(module);
  return info != nullptr && slot < info->globals.size() && info->globals[slot].isObject ? 1 : 0;
}

uint32_t kxModuleKernelCount(const kx_module* module) {
  const kx::ModuleInfo* info = infoOf(module);
  return info != nullptr ? static_cast<uint32_t>(info->kernels.size()) : 0;
}

const char* kxModuleKernelName(const kx_module* module, uint32_t slot) {
  const kx::ModuleInfo* info = infoOf(module);
  return info != nullptr && slot < info->kernels.size() ? info->kernels[slot].name.c_str()
                                                        : nullptr;
}

// A sum of Signature flags: 35 is 1 + 2 + 32, a kernel-form function that reads input and writes
// output. A root kernel can have signature 0, so use kxModuleKernelName to tell that from a bad
// slot.
uint32_t kxModuleKernelSignature(const kx_module* module, uint32_t slot) {
  const kx::ModuleInfo* info = infoOf(module);
  return info != nullptr && slot < info->kernels.size() ? info->kernels[slot].signature : 0;
}

} // extern "C"
