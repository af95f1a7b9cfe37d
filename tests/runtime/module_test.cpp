// Loading modules, their globals and bindings, and teardown.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include "fixtures.h"
#include "kx/look.hpp"
#include "kx/support.h"
#include "kx/support.hpp"

namespace {

using fixtures::expectError;
using fixtures::keltoPath;
using fixtures::probePath;
using kx::ErrorCode;

// A symbol of a module the runtime has loaded, reached the way a test can:
// through a second reference to the same library.
template <class T> T* moduleSymbol(const std::string& path, const char* name) {
  // RTLD_NOLOAD yields a handle only if the library is already resident, so a wrong path fails
  // here instead of quietly loading a new copy. A successful call still adds a reference, which
  // the dlclose below gives back.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  // EXPECT plus an explicit return, because the ASSERT macros only compile in functions returning
  // void.
  EXPECT_NE(library, nullptr) << path;
  if (library == nullptr) {
    return nullptr;
  }
  // dlsym gives the address of the global, so T is the global's own type: for a function pointer
  // hook the result is a pointer to that pointer.
  void* symbol = dlsym(library, name);
  dlclose(library); // the runtime's own reference keeps it loaded
  return static_cast<T*>(symbol);
}

bool isLoaded(const std::string& path) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (library != nullptr) {
    // Without this the check itself would keep the library resident, and every later check would
    // report it as loaded.
    dlclose(library);
  }
  return library != nullptr;
}

TEST(ModuleLoad, ByPathBySonameAndFromTheDefaultFolder) {
  {
    // The inner block ends this module's life before the isLoaded check, and before the loads
    // further down, which would be refused while it is live.
    const kx::Module module = kx::Module::load(keltoPath());
    EXPECT_EQ(module.path(), keltoPath());
    const kx::ModuleInfo& info = module.info();
    std::vector<std::string> globals;
    for (const kx::GlobalInfo& global : info.globals) {
      // The star folds name and kind into one string, so a single comparison checks the order, the
      // names and which globals are object slots.
      globals.push_back(global.name + (global.isObject ? "*" : ""));
    }
    EXPECT_EQ(globals, (std::vector<std::string>{"luminocityO*", "luminocityU*", "strength",
                                                 "saturation", "xMult", "yMult"}));
    std::vector<std::string> kernels;
    for (const kx::KernelInfo& kernel : info.kernels) {
      kernels.push_back(std::to_string(kernel.signature) + " " + kernel.name);
    }
    EXPECT_EQ(kernels,
              (std::vector<std::string>{"0 root", "59 kelto01", "59 kelto23", "59 kelto45"}));
    // Object slots are indices into the list of globals: 0 and 1 are luminocityO and luminocityU.
    EXPECT_EQ(info.objectSlots, (std::vector<uint32_t>{0, 1}));
  }
  EXPECT_FALSE(isLoaded(keltoPath()));

  // With or without a trailing slash, the folder must join to the same path, with no doubled
  // separator.
  for (const std::string& folder :
       {std::string(KELTO_MODULE_DIR), KELTO_MODULE_DIR + std::string("/")}) {
    const kx::Module module = kx::Module::load("libkx.kelto.so", folder);
    EXPECT_EQ(module.path(), keltoPath());
  }

  // equivalent() compares the directories themselves, so the default folder may be spelled
  // differently from KELTO_MODULE_DIR.
  EXPECT_TRUE(std::filesystem::equivalent(kx::Module::defaultModuleFolder(), KELTO_MODULE_DIR));
  const kx::Module module = kx::Module::load("libkx.kelto.so");
  EXPECT_EQ(module.info().globals.size(), 6u);
}

// The kernels the runtime knows by name (what the tool offers and the look
// takes) are the module's own, in its order, through either API.
TEST(ModuleLoad, TheRuntimesKernelNamesAreTheModulesKernels) {
  const kx::Module module = kx::Module::load(keltoPath());
  std::vector<std::string> declared;
  for (const kx::KernelInfo& kernel : module.info().kernels) {
    // Slot 0 is left out, so the runtime's list has to match the kernels of the remaining slots.
    if (kernel.slot != 0) {
      declared.push_back(kernel.name);
    }
  }
  const std::vector<std::string> known(kx::kernelNames().begin(), kx::kernelNames().end());
  EXPECT_EQ(known, declared);
  std::vector<std::string> viaC;
  // The C list has no count: a null name marks its end. An index far past the end must give null
  // too, which the last check covers.
  for (uint32_t i = 0; kxKernelName(i) != nullptr; ++i) {
    viaC.push_back(kxKernelName(i));
  }
  EXPECT_EQ(viaC, declared);
  EXPECT_EQ(kxKernelName(UINT32_MAX), nullptr);
}

TEST(ModuleLoad, FailuresAreReportedAndUnloadEverything) {
  struct Case {
    std::string path;
    ErrorCode code;
    std::vector<std::string> parts;
  };
  // Spelled as the loader is expected to join folder and soname, since the load by soname below
  // must report this same path.
  const std::string missing = std::string(KELTO_MODULE_DIR) + "/libkx.nothere.so";
  // Each probe breaks one thing. "bad_text" gives its count as "four", "wide" exports a double
  // where a 4-byte float is required, and "missing_entry" lists a kernel "ghost" that has no code.
  // For "foreign", a plain symbol lookup could still find environ through the C library, so the
  // loader has to check which library defines it.
  const Case cases[] = {
      {missing,
       ErrorCode::LoadFailed,
       {"cannot load module " + missing + ": ", "libkx.nothere.so"}},
      {KELTO_SOURCE_DIR "/CMakeLists.txt", ErrorCode::LoadFailed, {"CMakeLists.txt"}},
      {probePath("no_nul"),
       ErrorCode::BadMetadata,
       {probePath("no_nul"), "bad module metadata: the block does not end with a NUL byte"}},
      {probePath("bad_text"),
       ErrorCode::BadMetadata,
       {"line 1: expected \"exportVarCount: <count>\" with a plain decimal count"}},
      {probePath("oversized"),
       ErrorCode::BadMetadata,
       {"its metadata block is 70000 bytes long; the limit is 65536"}},
      {probePath("info_function"),
       ErrorCode::MissingSymbol,
       {"the metadata block \".kx.info\" is not a data object"}},
      {probePath("missing_entry"),
       ErrorCode::MissingSymbol,
       {"it does not export kernel entry \"ghost.expand\""}},
      {probePath("wide"),
       ErrorCode::MissingSymbol,
       {"global \"wide\" is 8 bytes; a float global must be 4"}},
      {probePath("foreign"),
       ErrorCode::MissingSymbol,
       {"does not define global \"environ\" itself"}},
      {probePath("no_dtor"),
       ErrorCode::MissingSymbol,
       {"it does not export the destructor \".kx.dtor\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    expectError([&] { kx::Module::load(c.path); }, c.code, c.parts);
    // A load that fails after the library was opened must close it again; a leaked reference would
    // show up here.
    EXPECT_FALSE(isLoaded(c.path));
  }
  expectError([] { kx::Module::load("libkx.nothere.so", KELTO_MODULE_DIR); }, ErrorCode::LoadFailed,
              {missing});
  // An empty name is reported as a bad argument, not as a load failure.
  expectError([] { kx::Module::load(""); }, ErrorCode::InvalidArgument, {"no path or soname"});
}

TEST(ModuleLoad, ASecondLiveLoadIsRefused) {
  kx::Module first = kx::Module::load(keltoPath());
  // The soname and folder lead to the same file as the full path above, so a different spelling
  // does not get past the refusal.
  expectError([] { kx::Module::load("libkx.kelto.so", KELTO_MODULE_DIR); }, ErrorCode::LoadFailed,
              {"already loaded by a live module"});
  first.setFloat("strength", 2.0f); // the refusal left the first alone
  EXPECT_EQ(first.getFloat("strength"), 2.0f);
  // The first module has to go before the next load, which would otherwise be refused as well.
  first.destroy();
  const kx::Module second = kx::Module::load(keltoPath());
  EXPECT_EQ(second.getFloat("strength"), 0.0f); // a fresh copy of the library
}

TEST(ModuleGlobals, StartAtZeroAndRoundTripExactly) {
  kx::Module module = kx::Module::load(keltoPath());
  const char* floats[] = {"strength", "saturation", "xMult", "yMult"};
  for (const char* name : floats) {
    // Comparing bits rather than floats, since -0.0f == 0.0f would let a negative zero pass.
    EXPECT_EQ(std::bit_cast<uint32_t>(module.getFloat(name)), 0u) << name;
  }
  EXPECT_FALSE(module.bound("luminocityO"));
  EXPECT_FALSE(module.bound("luminocityU"));

  // Values that a plain float comparison or a conversion could hide: a NaN with a payload (never
  // equal to itself), negative zero, and the smallest denormal, which flushing to zero would lose.
  const float values[] = {std::bit_cast<float>(0x7fc01234u), -0.0f,
                          std::numeric_limits<float>::denorm_min(), 3.25f};
  // All four are written before any is read back, so a write that landed in another global would
  // be noticed.
  for (size_t i = 0; i < 4; ++i) {
    module.setFloat(floats[i], values[i]);
  }
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(std::bit_cast<uint32_t>(module.getFloat(floats[i])),
              std::bit_cast<uint32_t>(values[i]))
        << floats[i];
    // The value is the module's own global.
    const float* global = moduleSymbol<float>(keltoPath(), floats[i]);
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(std::bit_cast<uint32_t>(*global), std::bit_cast<uint32_t>(values[i]));
  }
}

TEST(ModuleGlobals, WrongNamesAndKindsAreRefused) {
  kx::Module module = kx::Module::load(keltoPath());
  const kx::Map map = kx::Map::create(1, 1);
  struct Case {
    // The lambdas capture by reference and run in the loop below, while module and map are still
    // alive.
    std::function<void()> call;
    std::string expected;
  };
  const Case cases[] = {
      {[&] { module.setFloat("nothing", 1.0f); }, "has no global named \"nothing\""},
      {[&] { module.getFloat("Strength"); }, "has no global named \"Strength\""},
      {[&] { module.setFloat("luminocityO", 1.0f); },
       "global \"luminocityO\" is an object slot, not a float"},
      {[&] { module.getFloat("luminocityU"); }, "\"luminocityU\" is an object slot"},
      {[&] { module.bind("strength", map); }, "global \"strength\" is a float, not an object slot"},
      {[&] { module.bind("luminocity", map); }, "has no global named \"luminocity\""},
      {[&] { module.bound("xMult"); }, "\"xMult\" is a float"},
  };
  for (const Case& c : cases) {
    expectError(c.call, ErrorCode::InvalidArgument, {c.expected});
  }
  // The refused bind calls must not have kept a reference.
  EXPECT_EQ(map.useCount(), 1);
}

TEST(ModuleGlobals, BindingHoldsExactlyOneReference) {
  kx::Module module = kx::Module::load(keltoPath());
  // This points into the library's own data, so it must not be read once destroy() has unloaded
  // the module.
  kx_allocation* upper = moduleSymbol<kx_allocation>(keltoPath(), "luminocityO");
  ASSERT_NE(upper, nullptr);
  const kx::Map a = kx::Map::create(2, 2);
  const kx::Map b = kx::Map::create(3, 3);

  module.bind("luminocityO", a);
  EXPECT_EQ(a.useCount(), 2);
  EXPECT_EQ(*upper, a.handle()); // the module's global holds the record
  // Each slot counts separately: a itself, plus one for each of the two slots, makes 3.
  module.bind("luminocityU", a);
  EXPECT_EQ(a.useCount(), 3);
  module.bind("luminocityO", b); // rebinding drops the old reference
  EXPECT_EQ(a.useCount(), 2);
  EXPECT_EQ(b.useCount(), 2);
  // Binding the map a slot already holds must leave the count at 2; taking a reference without
  // dropping the old one would give 3.
  module.bind("luminocityO", b);
  EXPECT_EQ(b.useCount(), 2);
  {
    // bound() returns a Map that owns a reference of its own, hence 3 until the block ends.
    const kx::Map held = module.bound("luminocityO");
    EXPECT_EQ(held.handle(), b.handle());
    EXPECT_EQ(b.useCount(), 3);
  }
  EXPECT_EQ(b.useCount(), 2);
  module.bind("luminocityU", kx::Map()); // an empty map unbinds
  EXPECT_EQ(a.useCount(), 1);
  EXPECT_FALSE(module.bound("luminocityU"));

  // The module's reference alone keeps a map alive.
  {
    kx::Map only = kx::Map::create(2, 2);
    only.at(1, 1) = 42.0f;
    module.bind("luminocityU", only);
  }
  // The slot's reference plus this new one make 2; the map's creator went out of scope above.
  const kx::Map kept = module.bound("luminocityU");
  EXPECT_EQ(kept.useCount(), 2);
  EXPECT_EQ(kept.at(1, 1), 42.0f);

  // The slots now hold b and the map in kept, so each of those falls from 2 to 1. The count of a
  // was already 1 and must not drop again.
  module.destroy(); // the destructor drops both
  EXPECT_EQ(b.useCount(), 1);
  EXPECT_EQ(kept.useCount(), 1);
  EXPECT_EQ(a.useCount(), 1);
}

TEST(ModuleGlobals, ClearObjectDropsTheSlotsReference) {
  kx::Module module = kx::Module::load(keltoPath());
  const kx::Map map = kx::Map::create(2, 2);
  module.bind("luminocityU", map);
  kx_allocation* lower = moduleSymbol<kx_allocation>(keltoPath(), "luminocityU");
  ASSERT_NE(lower, nullptr);
  kxClearObject(lower); // what the module's destructor does
  EXPECT_EQ(*lower, nullptr);
  EXPECT_EQ(map.useCount(), 1);
  // bound() sees the clear even though it was made directly on the library's global.
  EXPECT_FALSE(module.bound("luminocityU"));
  module.destroy(); // clears both again, now null
  EXPECT_EQ(map.useCount(), 1);
}

// At namespace scope because the hook is a plain function pointer and cannot capture. Tests reset
// it before use.
int dtorCalls = 0;
void countDtor() { ++dtorCalls; }

// The hook lives in the library's data, so it has to be set again after every fresh load.
// Returning the module hands it over without running the destructor.
kx::Module loadCountingProbe() {
  kx::Module module = kx::Module::load(probePath("good"));
  auto** hook = moduleSymbol<void (*)()>(probePath("good"), "probeDtorHook");
  EXPECT_NE(hook, nullptr);
  if (hook != nullptr) {
    *hook = &countDtor;
  }
  return module;
}

TEST(ModuleTeardown, DestructorRunsOnceAndLaterCallsThrow) {
  dtorCalls = 0;
  {
    kx::Module module = loadCountingProbe();
    const kx::Map map = kx::Map::create(1, 1);
    module.bind("luminocityO", map);
    module.bind("luminocityU", map);
    EXPECT_EQ(map.useCount(), 3);
    module.destroy();
    EXPECT_EQ(dtorCalls, 1);
    EXPECT_EQ(map.useCount(), 1);
    EXPECT_FALSE(isLoaded(probePath("good")));
    // A repeated destroy() is a no-op, not an error, unlike the calls below.
    module.destroy();
    EXPECT_EQ(dtorCalls, 1);

    kx::Image image = kx::Image::create(1, 1);
    const std::function<void()> calls[] = {
        [&] { module.info(); },
        [&] { module.path(); },
        [&] { module.setFloat("xMult", 1.0f); },
        [&] { module.getFloat("xMult"); },
        [&] { module.bind("luminocityO", map); },
        [&] { module.bound("luminocityO"); },
        [&] { module.launch("copy", image, image); },
    };
    for (const auto& call : calls) {
      expectError(call, ErrorCode::Destroyed, {"has been destroyed; load it again"});
    }
    EXPECT_EQ(map.useCount(), 1);
  }
  // Leaving the scope after an explicit destroy() must not run the destructor a second time.
  EXPECT_EQ(dtorCalls, 1);
}

TEST(ModuleTeardown, MovesHandOverWithoutTeardown) {
  dtorCalls = 0;
  const kx::Map map = kx::Map::create(1, 1);
  {
    kx::Module first = loadCountingProbe();
    first.bind("luminocityO", map);
    kx::Module second = std::move(first);
    EXPECT_EQ(dtorCalls, 0);
    EXPECT_EQ(map.useCount(), 2);
    first.destroy(); // NOLINT(bugprone-use-after-move): a moved-from module does nothing
    // The error code is the same as after destroy(), but the message tells the two states apart.
    expectError([&] { first.setFloat("xMult", 1.0f); }, ErrorCode::Destroyed, {"moved from"});
    EXPECT_EQ(second.bound("luminocityO").handle(), map.handle());

    // The kelto module is a different library from the probe, so both can be live at once.
    kx::Module third = kx::Module::load(keltoPath());
    third = std::move(second); // tears down the kelto module it held
    EXPECT_FALSE(isLoaded(keltoPath()));
    EXPECT_EQ(dtorCalls, 0);
    EXPECT_EQ(third.bound("luminocityO").handle(), map.handle());
  }
  // Three Module objects went out of scope, but only third still owned the probe, so its
  // destructor ran once.
  EXPECT_EQ(dtorCalls, 1);
  EXPECT_EQ(map.useCount(), 1);
}

} // namespace
