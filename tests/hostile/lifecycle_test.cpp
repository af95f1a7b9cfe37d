// Lifecycle: a map is freed when, and only when, its last reference goes,
// whichever way it goes; a module loaded, used and unloaded many times
// leaves nothing behind; a refused launch through the C API writes nothing.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "kx/support.h"
#include "kx/support.hpp"
#include "tests/runtime/fixtures.h"

// --- Tracking the runtime's allocations --------------------------------------
// Maps and images are the runtime's only over-aligned allocations, and a
// map's handle is the address of its storage, so the aligned operators below
// tell exactly which maps are alive.

namespace {

// A fixed table in static storage, so recording a block allocates nothing itself. 1 << 14 leaves
// room for 16384 blocks alive at once.
constexpr size_t kTracked = 1 << 14;
// Guards liveBlocks and liveCount together. The entries from 0 to liveCount - 1 are the live
// blocks, in no particular order.
std::mutex trackMutex;
void* liveBlocks[kTracked];
size_t liveCount = 0;

// Expects a non-null block; alignedBlock checks for that before it calls.
void track(void* block) {
  std::lock_guard lock(trackMutex);
  if (liveCount == kTracked) {
    std::abort(); // the tests never hold this many
  }
  liveBlocks[liveCount++] = block;
}

// An address that is not in the table changes nothing.
void untrack(void* block) {
  std::lock_guard lock(trackMutex);
  for (size_t i = 0; i < liveCount; ++i) {
    if (liveBlocks[i] == block) {
      // The last entry fills the gap, so the table stays dense without shifting. With three
      // entries and a match at 0, the count drops to 2 and entry 2 moves to entry 0.
      liveBlocks[i] = liveBlocks[--liveCount];
      return;
    }
  }
}

// Compares addresses and never reads through the pointer, so a test may ask about a handle whose
// map is already freed. An address that was handed out again counts as live, so a test must not
// let a new block take the old place before it asks.
bool isLive(const void* block) {
  std::lock_guard lock(trackMutex);
  for (size_t i = 0; i < liveCount; ++i) {
    if (liveBlocks[i] == block) {
      return true;
    }
  }
  return false;
}

// Counts maps and images alike, so a test compares two readings of it rather than expecting a
// fixed number.
size_t liveBlockCount() {
  std::lock_guard lock(trackMutex);
  return liveCount;
}

// Shared by both forms of operator new below. A failed allocation returns null and is not
// recorded; each caller turns that into what its form promises.
void* alignedBlock(size_t size, std::align_val_t alignment) noexcept {
  const auto align = static_cast<size_t>(alignment);
  // std::aligned_alloc wants a size that is a multiple of the alignment: 100 bytes at alignment 64
  // give 163 / 64 = 2 units, so 128. A size of zero rounds to zero, and one whole unit is
  // requested instead.
  const size_t rounded = (size + align - 1) / align * align;
  void* block = std::aligned_alloc(align, rounded == 0 ? align : rounded);
  if (block != nullptr) {
    track(block);
  }
  return block;
}

} // namespace

// The nothrow form reports failure by returning null, so the result is passed on as it is.
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return alignedBlock(size, alignment);
}
// The throwing form may not return null, hence the exception.
void* operator new(size_t size, std::align_val_t alignment) {
  void* block = alignedBlock(size, alignment);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}
void operator delete(void* block, std::align_val_t) noexcept {
  if (block != nullptr) {
    // The entry goes before the memory does. After the free, another thread could receive the same
    // address and record it, and a late removal could then take out the new block's entry.
    untrack(block);
    std::free(block);
  }
}
void operator delete(void* block, size_t, std::align_val_t alignment) noexcept {
  operator delete(block, alignment);
}
// The language calls this form when a constructor throws inside a nothrow new expression, so that
// path also leaves the table correct.
void operator delete(void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  operator delete(block, alignment);
}

namespace {

using fixtures::keltoPath;

// The address of one of the kelto module's globals, reached through a second
// reference to the library the runtime loaded.
kx_allocation* keltoGlobal(const char* name) {
  // RTLD_NOLOAD only finds a library that is already loaded and never loads one, so a module must
  // be alive when this is called.
  void* library = dlopen(keltoPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(library, nullptr);
  if (library == nullptr) {
    return nullptr;
  }
  void* symbol = dlsym(library, name);
  // Gives back the reference that dlopen just took; kept, it would hold the library in memory
  // after its module is gone. The symbol stays valid for as long as the module keeps the library
  // loaded.
  dlclose(library);
  return static_cast<kx_allocation*>(symbol);
}

// The other tests conclude from isLive() being false that a map was freed. That would also hold if
// the tracker saw nothing, so this test first shows that a living map is seen.
TEST(Lifecycle, TheTrackerSeesMapsComeAndGo) {
  const void* handle = nullptr;
  {
    const kx::Map map = kx::Map::create(3, 3);
    handle = map.handle();
    EXPECT_TRUE(isLive(handle));
  }
  EXPECT_FALSE(isLive(handle));
}

// The map is held by the module's upper slot alone; then the step drops it.
struct LastReference {
  const char* name;
  // Takes the optional itself, since some steps do more than change a slot: reset() runs the
  // module's destructor, and the move replaces its contents.
  std::function<void(std::optional<kx::Module>& module)> step;
};

TEST(Lifecycle, AMapIsFreedExactlyWhenItsLastReferenceGoes) {
  const LastReference cases[] = {
      {"rebinding the slot",
       [](std::optional<kx::Module>& m) { m->bind("luminocityO", kx::Map::create(1, 1)); }},
      {"unbinding the slot", [](std::optional<kx::Module>& m) { m->bind("luminocityO", {}); }},
      {"kxClearObject on the slot",
       [](std::optional<kx::Module>&) { kxClearObject(keltoGlobal("luminocityO")); }},
      {"destroy", [](std::optional<kx::Module>& m) { m->destroy(); }},
      {"the module's destructor", [](std::optional<kx::Module>& m) { m.reset(); }},
      {"a module moved over it",
       [](std::optional<kx::Module>& m) {
         // The module assigned to is not destroyed first, so the move assignment itself has to
         // drop the map held until then.
         std::optional<kx::Module> other(kx::Module::load(fixtures::probePath("good")));
         *m = std::move(*other);
       }},
  };
  for (const LastReference& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case loads a module of its own, because several steps leave it destroyed or replaced.
    std::optional<kx::Module> module(kx::Module::load(keltoPath()));
    const void* handle = nullptr;
    {
      const kx::Map map = kx::Map::create(4, 2);
      handle = map.handle();
      module->bind("luminocityO", map);
      // One reference is the local map, the other is the slot's. The local one ends with this
      // block, which leaves the slot's alone.
      EXPECT_EQ(map.useCount(), 2);
    }
    ASSERT_TRUE(isLive(handle)) << "the module's reference alone keeps the map";
    // Created while the first map is still alive, so it cannot get the same address and make
    // isLive(handle) true after the step.
    const kx::Map other = kx::Map::create(1, 1);
    module->bind("luminocityU", other); // another map stays untouched
    c.step(module);
    EXPECT_FALSE(isLive(handle));
    EXPECT_TRUE(isLive(other.handle()));
  }
}

TEST(Lifecycle, EveryReferenceCountsUntilTheLast) {
  std::optional<kx::Module> module(kx::Module::load(keltoPath()));
  std::optional<kx::Map> map(kx::Map::create(2, 2));
  const void* handle = map->handle();
  module->bind("luminocityO", *map);
  module->bind("luminocityU", *map);
  std::optional<kx::Map> copy(*map);
  std::optional<kx::Map> bound(module->bound("luminocityU"));
  // The five are map, the two slots, copy and bound.
  EXPECT_EQ(map->useCount(), 5);

  map.reset();
  copy.reset();
  EXPECT_TRUE(isLive(handle));
  kxClearObject(keltoGlobal("luminocityO"));
  // Dropping map and copy left three references, and clearing the upper slot leaves the lower slot
  // and bound.
  EXPECT_EQ(bound->useCount(), 2);
  kxClearObject(keltoGlobal("luminocityO")); // already null: nothing more
  EXPECT_EQ(bound->useCount(), 2);
  module->destroy(); // the destructor clears the lower slot
  EXPECT_EQ(bound->useCount(), 1);
  EXPECT_TRUE(isLive(handle));
  // The module was already destroyed explicitly; its destructor must not release the lower slot a
  // second time, or bound would lose its map.
  module.reset();
  EXPECT_TRUE(isLive(handle));
  bound.reset();
  EXPECT_FALSE(isLive(handle));
}

// A created map starts with the caller's reference and binding adds the module's own, so the
// caller may release its handle straight after binding.
TEST(Lifecycle, TheCApiFreesWithTheLastReference) {
  kx_module* module = nullptr;
  ASSERT_EQ(kxModuleLoad(keltoPath().c_str(), nullptr, &module), KX_OK);
  kx_map* upper = nullptr;
  kx_map* lower = nullptr;
  ASSERT_EQ(kxMapCreate(2, 2, 0, &upper), KX_OK);
  ASSERT_EQ(kxMapCreate(2, 2, 0, &lower), KX_OK);
  ASSERT_EQ(kxModuleBindMap(module, "luminocityO", upper), KX_OK);
  ASSERT_EQ(kxModuleBindMap(module, "luminocityU", lower), KX_OK);
  // Taken while each map has two references. The releases therefore leave the count alone,
  // unbinding the upper slot lowers it by one, and freeing the module lowers it by one more for
  // the lower slot.
  const size_t before = liveBlockCount();
  kxMapRelease(upper);
  kxMapRelease(lower);
  EXPECT_EQ(liveBlockCount(), before) << "the module still holds both";
  ASSERT_EQ(kxModuleBindMap(module, "luminocityO", nullptr), KX_OK);
  EXPECT_EQ(liveBlockCount(), before - 1);
  kxModuleFree(module);
  EXPECT_EQ(liveBlockCount(), before - 2);
}

// Descriptors open in this process.
size_t openDescriptors() {
  size_t count = 0;
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) {
    return 0;
  }
  // The count includes ".", ".." and the descriptor of the open folder itself: with only 0, 1 and
  // 2 open it comes to 6. The surplus is the same on every call, so only differences between calls
  // mean anything.
  while (readdir(folder) != nullptr) {
    ++count;
  }
  closedir(folder);
  return count;
}

// Whether a file of this path is mapped into the process.
bool isMapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // A line of the maps file ends with the path of the mapped file, so the ends are compared. The
    // length is tested first, as the subtraction would otherwise wrap around and compare() would
    // throw.
    if (line.size() >= path.size() &&
        line.compare(line.size() - path.size(), path.size(), path) == 0) {
      return true;
    }
  }
  return false;
}

// One whole use of the module: load, bind, set, launch every kernel, unload.
void useOnceCpp(const kx::Image& in, kx::ThreadPool& pool) {
  kx::Module module = kx::Module::load(keltoPath());
  module.bind("luminocityO", fixtures::patternMap(4, 4, 3));
  module.bind("luminocityU", fixtures::patternMap(4, 4, 4));
  module.setFloat("strength", 0.5f);
  module.setFloat("saturation", 1.5f);
  module.setFloat("xMult", 0.5f);
  module.setFloat("yMult", 0.5f);
  kx::Image out = kx::Image::create(in.width(), in.height());
  for (const char* kernel : {"kelto01", "kelto23", "kelto45"}) {
    module.launch(kernel, in, out, {&pool, 3});
  }
}

// The C counterpart of useOnceCpp. An ASSERT that fails here ends only this helper, and the
// calling test goes on.
void useOnceC(const kx::Image& pattern) {
  kx_module* module = nullptr;
  ASSERT_EQ(kxModuleLoad("libkx.kelto.so", KELTO_MODULE_DIR, &module), KX_OK);
  kx_map* map = nullptr;
  ASSERT_EQ(kxMapCreate(4, 4, 32, &map), KX_OK);
  ASSERT_EQ(kxModuleBindMap(module, "luminocityO", map), KX_OK);
  ASSERT_EQ(kxModuleBindMap(module, "luminocityU", map), KX_OK);
  // Both slots hold the map now, so the last reference goes when the module is freed.
  kxMapRelease(map);
  ASSERT_EQ(kxModuleSetFloat(module, "xMult", 0.5f), KX_OK);
  ASSERT_EQ(kxModuleSetFloat(module, "yMult", 0.5f), KX_OK);
  kx_image* image = nullptr;
  ASSERT_EQ(kxImageCreate(pattern.width(), pattern.height(), 0, &image), KX_OK);
  // Copies all rows in one go, which relies on both images having the same stride.
  std::memcpy(kxImageData(image), pattern.bytes(), pattern.stride() * pattern.height());
  // The same image is input and output, so the launch also runs in place.
  EXPECT_EQ(kxModuleLaunch(module, "kelto23", image, image, 2, 5), KX_OK);
  kxImageRelease(image);
  kxModuleFree(module); // with its own pool of two threads
}

TEST(Lifecycle, LoadUseAndUnloadManyTimesLeavesNothing) {
  const kx::Image in = fixtures::patternImage(8, 8);
  kx::ThreadPool pool(2);
  useOnceCpp(in, pool); // the first use may set up what stays (the shared pool)
  useOnceC(in);
  // The baselines are read after one use through each API and while the input image is alive, so
  // only growth from one cycle to the next shows up.
  const size_t blocks = liveBlockCount();
  const size_t descriptors = openDescriptors();
  for (int i = 0; i < 150; ++i) {
    useOnceCpp(in, pool);
    useOnceC(in);
    // A reference to the library left open by either API would keep the file mapped after the
    // unload.
    ASSERT_FALSE(isMapped(keltoPath())) << "cycle " << i;
    ASSERT_EQ(liveBlockCount(), blocks) << "cycle " << i;
  }
  EXPECT_EQ(openDescriptors(), descriptors);
}

TEST(Lifecycle, RefusedCLaunchesWriteNothing) {
  kx_module* module = nullptr;
  ASSERT_EQ(kxModuleLoad(keltoPath().c_str(), nullptr, &module), KX_OK);
  kx_map* map = nullptr;
  ASSERT_EQ(kxMapCreate(4, 3, 0, &map), KX_OK);
  kx_image* in = nullptr;
  kx_image* out = nullptr;
  kx_image* narrow = nullptr;
  ASSERT_EQ(kxImageCreate(4, 3, 0, &in), KX_OK);
  ASSERT_EQ(kxImageCreate(4, 3, 24, &out), KX_OK);
  ASSERT_EQ(kxImageCreate(3, 3, 0, &narrow), KX_OK);
  std::memset(kxImageData(in), 0x33, kxImageStride(in) * 3);
  // The fill differs from the input's 0x33, so even a plain copy of input to output would be
  // noticed.
  std::memset(kxImageData(out), 0xA5, kxImageStride(out) * 3);
  std::memset(kxImageData(narrow), 0xA5, kxImageStride(narrow) * 3);

  struct Case {
    const char* name;
    // Runs just before the case's launch, and its effect stays for the cases after it.
    std::function<void()> setUp;
    const char* kernel;
    kx_image* output;
    unsigned threads;
    kx_status status;
    const char* message;
  };
  // The order matters, because all cases share one module. The unbound case comes first; the
  // second binds both maps and the later ones rely on that; the last one moves xMult out of range,
  // which would disturb any launch after it.
  const Case cases[] = {
      {"unbound", [] {}, "kelto01", out, 0, KX_ERR_NOT_BOUND, "luminocityO is not bound"},
      {"unknown kernel",
       [&] {
         kxModuleBindMap(module, "luminocityO", map);
         kxModuleBindMap(module, "luminocityU", map);
       },
       "kelto02", out, 0, KX_ERR_INVALID_ARGUMENT, "has no kernel named \"kelto02\""},
      {"root", [] {}, "root", out, 0, KX_ERR_UNSUPPORTED, "placeholder without an entry"},
      {"sizes differ", [] {}, "kelto23", narrow, 0, KX_ERR_SIZE_MISMATCH, "same size"},
      {"too many threads", [] {}, "kelto23", out, 1025, KX_ERR_INVALID_ARGUMENT, "1025 threads"},
      {"outside the map", [&] { kxModuleSetFloat(module, "xMult", 1.5f); }, "kelto45", out, 2,
       KX_ERR_OUT_OF_BOUNDS, "outside map luminocityO of 4 x 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    // The snapshot spans stride times height, so it covers any padding at the ends of the rows as
    // well as the pixels.
    const std::vector<uint8_t> before(kxImageData(c.output),
                                      kxImageData(c.output) + kxImageStride(c.output) * 3);
    EXPECT_EQ(kxModuleLaunch(module, c.kernel, in, c.output, c.threads, 0), c.status);
    EXPECT_NE(std::string(kxLastError()).find(c.message), std::string::npos) << kxLastError();
    EXPECT_EQ(std::vector<uint8_t>(kxImageData(c.output),
                                   kxImageData(c.output) + kxImageStride(c.output) * 3),
              before);
    // The input must be intact too: 48 bytes are 3 rows of 16.
    EXPECT_EQ(std::vector<uint8_t>(kxImageData(in), kxImageData(in) + 48),
              std::vector<uint8_t>(48, 0x33));
  }
  kxMapRelease(map);
  kxImageRelease(in);
  kxImageRelease(out);
  kxImageRelease(narrow);
  kxModuleFree(module);
}

} // namespace
