// Real modules with broken metadata or symbols: each is refused at load with
// a message that names the module and what is wrong, through the C++ and the
// C API alike, and nothing of it stays loaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kx/support.h"
#include "kx/support.hpp"
#include "tests/runtime/fixtures.h"

namespace {

using kx::ErrorCode;

// The variant is the lower-case suffix in the library's file name: "count_high" gives
// KELTO_HOSTILE_DIR/libkx.hostile_count_high.so. The tests pass this one string to the loader, to
// isLoaded and into the expected message, so all three speak of the same file.
std::string hostilePath(const std::string& variant) {
  return std::string(KELTO_HOSTILE_DIR) + "/libkx.hostile_" + variant + ".so";
}

// Asks the dynamic linker whether the library is still in the process, without loading it: with
// RTLD_NOLOAD, dlopen gives a handle only for a library already there. Without that flag the check
// would itself map a refused module and run its constructors.
bool isLoaded(const std::string& path) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (library != nullptr) {
    // A successful dlopen adds a reference even with RTLD_NOLOAD; without this dlclose the check
    // would keep the library loaded itself.
    dlclose(library);
  }
  return library != nullptr;
}

// Shows that a module of this shape is accepted when nothing is broken, so a refusal elsewhere
// comes from the variant's own defect. The 4 globals are luminocityO, luminocityU, xMult and
// yMult.
TEST(HostileModule, TheControlVariantLoadsAndRuns) {
  kx::Module module = kx::Module::load(hostilePath("sound"));
  EXPECT_EQ(module.info().globals.size(), 4u);
  // The copy kernel reads neither object global, so one 1 x 1 map can serve both.
  const kx::Map map = kx::Map::create(1, 1);
  module.bind("luminocityO", map);
  module.bind("luminocityU", map);
  const kx::Image in = fixtures::patternImage(3, 2);
  kx::Image out = kx::Image::create(3, 2);
  module.launch("copy", in, out);
  // copyExpand moves 4 bytes for each x from in to out, so the output must equal the input byte
  // for byte.
  EXPECT_EQ(fixtures::pixels(out), fixtures::pixels(in));
}

// One refused variant, shared by the C++ and C tests. The code is compared as an ErrorCode in one
// and cast to kx_status in the other, so the two enumerations must agree in value.
struct Case {
  const char* variant;
  ErrorCode code;
  std::vector<std::string> parts; // each a part of the message
};

// The size of a handle as text, "8" on a 64-bit build and "4" on a 32-bit one. It must stay above
// kCases, which appends it while being initialised: globals of one file are initialised in order.
const std::string kWord = std::to_string(sizeof(kx_allocation));

const Case kCases[] = {
    {"count_high",
     ErrorCode::BadMetadata,
     {"line 6: expected the name of global slot 4 (an identifier), found \"exportFuncCount: 0\""}},
    {"count_low",
     ErrorCode::BadMetadata,
     {"line 9: expected \"objectSlotCount: <count>\", found \"59 - copy\""}},
    {"missing_line",
     ErrorCode::BadMetadata,
     {"line 12: expected the global slot number of object 1, found the end of the block"}},
    {"extra_line",
     ErrorCode::BadMetadata,
     {"line 13: unexpected text \"3\" after the objectSlotCount section"}},
    {"padded",
     ErrorCode::BadMetadata,
     {"line 13: NUL byte inside the block; only its last byte may be NUL"}},
    {"empty",
     ErrorCode::BadMetadata,
     {"line 1: expected \"exportVarCount: <count>\", found the end of the block"}},
    {"one_over",
     ErrorCode::BadMetadata,
     {"its metadata block is 65537 bytes long; the limit is 65536"}},
    {"huge_count",
     ErrorCode::BadMetadata,
     {"line 1: the count in \"exportVarCount: 4294967296\" exceeds the limit of 4096"}},
    {"ghost_global", ErrorCode::MissingSymbol, {"it does not export global \"ghost\""}},
    {"hidden_global", ErrorCode::MissingSymbol, {"it does not export global \"hidden\""}},
    {"global_function", ErrorCode::MissingSymbol, {"global \"helper\" is not a data object"}},
    {"entry_data", ErrorCode::MissingSymbol, {"kernel entry \"table.expand\" is not a function"}},
    {"entry_foreign",
     ErrorCode::MissingSymbol,
     {"it does not export kernel entry \"kxClearObject.expand\""}},
    {"object_not_global",
     ErrorCode::BadMetadata,
     {"line 13: object slot 4 names no global; the module has 4 globals"}},
    {"object_narrow",
     ErrorCode::MissingSymbol,
     {"global \"half\" is 2 bytes; an object slot must be " + kWord}},
    {"duplicate_global",
     ErrorCode::BadMetadata,
     {"line 6: global \"xMult\" is listed twice (first on line 4)"}},
    {"no_info", ErrorCode::MissingSymbol, {"it does not export the metadata block \".kx.info\""}},
    {"dtor_data", ErrorCode::MissingSymbol, {"the destructor \".kx.dtor\" is not a function"}},
    // Refused from the file, before it is mapped: none of its code runs.
    {"constructor",
     ErrorCode::LoadFailed,
     {"it has initialisation functions (DT_INIT_ARRAY, such as constructors), which would run "
      "when it is loaded or unloaded; a module must have none"}},
    {"finalizer", ErrorCode::LoadFailed, {"it has finalisation functions (DT_FINI_ARRAY"}},
    {"indirect",
     ErrorCode::LoadFailed,
     {"its symbol \"helper\" is an indirect function, whose resolver would run"}},
    {"import",
     ErrorCode::LoadFailed,
     {"it imports \"kxLastError\"; the only symbol a module may import is kxClearObject"}},
    {"extra_needed",
     ErrorCode::LoadFailed,
     {"it needs the library \"libkx_hostile_extra.so\"; a module needs exactly libKXSupport.so, "
      "libm.so and libc.so"}},
    {"exec_stack", ErrorCode::LoadFailed, {"it asks for an executable stack"}},
    // Globals that would fault at the first write.
    {"const_float",
     ErrorCode::MissingSymbol,
     {"global \"xMult\" lies in read-only memory (a const object, or one made read-only after "
      "relocation); a global must be writable data"}},
    {"relro_slot", ErrorCode::MissingSymbol, {"global \"luminocityO\" lies in read-only memory"}},
};

TEST(HostileModule, EachIsRefusedWithAClearMessage) {
  for (const Case& c : kCases) {
    const std::string path = hostilePath(c.variant);
    SCOPED_TRACE(path);
    // The shared case is const, so the prefix that depends on the path goes into a copy.
    std::vector<std::string> parts = c.parts;
    parts.push_back("cannot load module " + path + ": ");
    fixtures::expectError([&] { kx::Module::load(path); }, c.code, parts);
    // Checked after the exception has left load, so a handle kept open on the failure path shows
    // up here.
    EXPECT_FALSE(isLoaded(path));
  }
}

TEST(HostileModule, TheCApiRefusesThemToo) {
  for (const Case& c : kCases) {
    const std::string path = hostilePath(c.variant);
    SCOPED_TRACE(path);
    // A non-null start value, never dereferenced, makes the null check below meaningful: it passes
    // only if the failed call itself clears the output.
    kx_module* module = reinterpret_cast<kx_module*>(1);
    EXPECT_EQ(kxModuleLoad(path.c_str(), nullptr, &module), static_cast<kx_status>(c.code));
    EXPECT_EQ(module, nullptr);
    // Copied into a string before isLoaded makes further library calls, so the text compared is
    // that of this refusal.
    const std::string message = kxLastError();
    for (const std::string& part : c.parts) {
      EXPECT_NE(message.find(part), std::string::npos) << message;
    }
    EXPECT_FALSE(isLoaded(path));
  }
}

TEST(HostileModule, ARefusalLeavesOtherModulesWorking) {
  // A refused load in between must not disturb a module already loaded,
  // nor keep the same file from loading once it is sound.
  fixtures::Kelto kelto(8, 4, 8, 4);
  const kx::Image in = fixtures::patternImage(8, 4);
  kx::Image before = kx::Image::create(8, 4);
  // The reference result, taken before any refusal. The second launch uses the same module and
  // input, so a difference between the two images points to the refused loads in between.
  kelto.module.launch("kelto45", in, before);
  for (const Case& c : kCases) {
    EXPECT_THROW(kx::Module::load(hostilePath(c.variant)), kx::Error);
  }
  kx::Image after = kx::Image::create(8, 4);
  kelto.module.launch("kelto45", in, after);
  EXPECT_EQ(fixtures::pixels(after), fixtures::pixels(before));
  // The 2 kernels are root and copy.
  EXPECT_EQ(kx::Module::load(hostilePath("sound")).info().kernels.size(), 2u);
}

} // namespace
