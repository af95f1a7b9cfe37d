// libKXSupport: the host runtime that loads compute modules, binds their
// globals, launches their kernels over images on a thread pool and tears
// them down. C++ API; support.h is the plain C API over it.
#ifndef KX_SUPPORT_HPP
#define KX_SUPPORT_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kx/host.h" // the handle and allocation record (host/kx_host.h)
#include "kx/version.h"

namespace kx {

// The runtime's version, "0.2.0" (KX_VERSION in kx/version.h is the one
// these headers came with).
const char* version() noexcept;
// The runtime's map method version (KX_MAP_METHOD_VERSION in kx/version.h is
// the one these headers came with): two runtimes of one map method version
// build the same maps.
unsigned mapMethodVersion() noexcept;

// Every failure the runtime reports. The numbers are the C API's codes.
enum class ErrorCode : int {
  InvalidArgument = 1, // a bad value from the caller (size, stride, name, slot)
  LoadFailed = 2,      // the module file could not be loaded
  BadMetadata = 3,     // the module's .kx.info block is malformed
  MissingSymbol = 4,   // a symbol the metadata promises is absent or of the wrong kind
  NotBound = 5,        // a launch with an object slot unbound
  SizeMismatch = 6,    // input and output images differ in size
  OutOfBounds = 7,     // a pixel's scaled map coordinate falls outside a map
  Busy = 8,            // a launch is running on this module
  Unsupported = 9,     // a kernel signature this runtime cannot launch
  OutOfMemory = 10,    // an allocation failed
  Destroyed = 11,      // the module has been torn down
};

class Error : public std::runtime_error {
public:
  Error(ErrorCode code, const std::string& message);
  ErrorCode code() const noexcept { return code_; }

private:
  ErrorCode code_;
};

namespace detail {
struct Allocation;
struct PoolAccess;
} // namespace detail

// A counted reference to a 2-D host allocation. Copies share it; the memory
// goes when the last reference (including a module's binding) goes.
class Allocation {
public:
  Allocation() noexcept = default;
  Allocation(const Allocation& other) noexcept;
  Allocation(Allocation&& other) noexcept;
  Allocation& operator=(Allocation other) noexcept;
  ~Allocation();

  explicit operator bool() const noexcept { return alloc_ != nullptr; }
  uint32_t width() const noexcept;
  uint32_t height() const noexcept;
  size_t stride() const noexcept;      // bytes between rows
  size_t elementSize() const noexcept; // 4 for maps and RGBA8 images
  uint8_t* bytes() noexcept;           // row 0
  const uint8_t* bytes() const noexcept;
  // The handle a module's object slot holds (the allocation's record).
  kx_allocation handle() const noexcept;
  // References held, for diagnostics and tests.
  long useCount() const noexcept;

protected:
  explicit Allocation(detail::Allocation* alloc) noexcept : alloc_(alloc) {}
  detail::Allocation* alloc_ = nullptr;
  friend class Module;
};

// Zero-copy: Map::wrap and Image::wrap use the caller's memory where it is.
// The runtime never frees it nor keeps it past the last reference, and the
// caller keeps it alive, unchanged in place, while the wrapper or any copy
// of it exists: while it is bound to a module (the module's binding is a
// reference too, dropped by binding another map or on destroy) and while a
// launch that uses it runs. The pointer must be 4-byte aligned and the
// stride (bytes from one row to the next; 0 means 4 * width) a multiple of
// 4 of at least 4 * width; stride * height bytes must fit in the address
// space. Anything else throws Error(InvalidArgument) saying what was wrong.

// A LevelMap: 32-bit floats, element (x, y) at bytes() + y * stride + 4 * x.
class Map : public Allocation {
public:
  Map() noexcept = default;
  // stride 0 means tightly packed (4 * width). A non-zero stride must be a
  // multiple of 4 and at least 4 * width. Contents start at 0.0.
  static Map create(uint32_t width, uint32_t height, size_t strideBytes = 0);
  // The caller's floats as a map, not copied (see "Zero-copy" above).
  static Map wrap(float* elements, uint32_t width, uint32_t height, size_t strideBytes = 0);
  float* row(uint32_t y) noexcept;
  const float* row(uint32_t y) const noexcept;
  float& at(uint32_t x, uint32_t y) noexcept { return row(y)[x]; }
  float at(uint32_t x, uint32_t y) const noexcept { return row(y)[x]; }

private:
  using Allocation::Allocation;
};

// An image of PixelRGBA8 (red, green, blue, alpha bytes), rows stride apart.
class Image : public Allocation {
public:
  Image() noexcept = default;
  // stride 0 means tightly packed (4 * width). Contents start at 0.
  static Image create(uint32_t width, uint32_t height, size_t strideBytes = 0);
  // The caller's RGBA bytes as an image, not copied (see "Zero-copy" above).
  static Image wrap(uint8_t* pixels, uint32_t width, uint32_t height, size_t strideBytes = 0);
  uint8_t* row(uint32_t y) noexcept;
  const uint8_t* row(uint32_t y) const noexcept;

private:
  using Allocation::Allocation;
};

// The layouts of 8-bit pixels a launch and the map builder take besides
// Image's RGBA: the value is the bytes of a pixel.
enum class PixelFormat : uint32_t {
  Gray = 1, // one byte, run as (g, g, g, 255)
  RGB = 3,  // red, green, blue, run as (r, g, b, 255)
  RGBA = 4, // as Image
};

// 8-bit pixels in the caller's memory, in any of the PixelFormats: pixel
// (x, y) at data + y * strideBytes + x * bytes-per-pixel; strideBytes 0
// means packed rows. Not copied and not kept past the call; an input is only
// read. RGBA pixels must be 4-byte aligned with a stride a multiple of 4, as
// for Image::wrap; Gray and RGB have no alignment.
struct Pixels {
  uint8_t* data = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t strideBytes = 0;
  PixelFormat format = PixelFormat::RGBA;
};

// A persistent pool of worker threads that kernel launches run on.
class ThreadPool {
public:
  // threads 0 means one per core. The calling thread of a launch works too,
  // so a pool of n threads runs n spans at once. If the system refuses to
  // start some of the threads, the pool has those that started (size()
  // tells), at least the calling thread.
  explicit ThreadPool(unsigned threads = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  unsigned size() const noexcept;
  // The process-wide pool used when a launch names none.
  static ThreadPool& shared();
  // Runs work(i) once for every i in [0, count), on the pool's threads (the
  // calling thread among them), each taking the next i as it is free, and
  // returns when all are done: for tasks of their own length, such as the
  // files of a batch (a launch's spans are the pool's other job). The
  // calling thread sleeps, rather than watches, while the last ones run.
  // `work` must not throw; one job runs at a time, so it must not use this
  // pool itself.
  void forEach(uint64_t count, const std::function<void(uint64_t)>& work);

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
  friend class Module;
  friend struct detail::PoolAccess;
};

// What a module's metadata declares.
struct GlobalInfo {
  std::string name;
  uint32_t slot = 0;
  bool isObject = false; // listed as an object slot: holds an allocation handle
};
struct KernelInfo {
  std::string name;
  uint32_t slot = 0;
  uint32_t signature = 0; // sum of the Signature flags
  bool hasEntry = false;  // false only for a root kernel of signature 0
};
enum Signature : uint32_t {
  kReadsInput = 1,
  kWritesOutput = 2,
  kReceivesX = 8,
  kReceivesY = 16,
  kKernelForm = 32,
};
struct ModuleInfo {
  std::vector<GlobalInfo> globals;     // in slot order
  std::vector<std::string> invokables; // exportFuncCount items
  std::vector<KernelInfo> kernels;     // in slot order
  std::vector<uint32_t> objectSlots;   // as listed
};

// Parses and validates a metadata block (the bytes of .kx.info, including the
// terminating NUL). Throws Error(BadMetadata) with the line at fault.
ModuleInfo parseModuleInfo(std::string_view block);

struct LaunchOptions {
  ThreadPool* pool = nullptr; // null: ThreadPool::shared()
  uint32_t maxSpanWidth = 0;  // 0: whole rows; otherwise rows are cut into spans this wide
  // The images are a band of a taller picture, starting at this row: the
  // kernel receives each row's number in the picture (y + firstRow), so the
  // maps are sampled where the band lies, and the map check covers those
  // rows. A picture run band by band gives the bytes of one launch.
  uint32_t firstRow = 0;
};

// A loaded module. Moving transfers it; destruction tears it down (.kx.dtor
// once, then the library is unloaded), after waiting for a launch that runs
// on it from another thread.
//
// load() checks the file before it maps it and refuses, with nothing of the
// module run: anything but a regular file (a FIFO is refused at once, not
// waited on), an ELF file of another machine or class, a truncated file,
// initialisation or finalisation functions (constructors, DT_INIT,
// INIT_ARRAY, FINI ...), text relocations, indirect functions, an
// executable stack, needed libraries other than libKXSupport.so, libm.so and
// libc.so, and imports other than kxClearObject. A global must be writable
// data of its declared size (a const float or a slot in read-only memory is
// refused).
class Module {
public:
  // A path with a '/' is opened as it is; a bare file name (a soname such as
  // "libkx.kelto.so") is looked up in the module folder.
  static Module load(const std::string& pathOrSoname, const std::string& moduleFolder = {});
  // The folder the runtime's own library was loaded from (links followed),
  // then ../modules: where modules live, <libdir>/kelto/modules installed
  // and modules/ in the build tree.
  static std::string defaultModuleFolder();

  Module(Module&& other) noexcept;
  Module& operator=(Module&& other) noexcept;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module();

  const ModuleInfo& info() const;
  const std::string& path() const;

  // Globals by name or slot. Floats are 4-byte globals not listed as object
  // slots. Refused while a launch runs.
  void setFloat(std::string_view name, float value);
  float getFloat(std::string_view name) const;
  // Binds an object slot to a map, taking a reference and dropping the one
  // held before. An empty map unbinds.
  void bind(std::string_view name, const Map& map);
  // The allocation bound to an object slot (empty if none).
  Map bound(std::string_view name) const;

  // Runs a kernel over every pixel of in, writing out (which may be in).
  // Checks first, and refuses with nothing written: unknown kernel, a kernel
  // this runtime cannot launch, unbound object slot, sizes that differ, a
  // scaled map coordinate outside a bound map, or another launch running.
  void launch(std::string_view kernel, const Image& in, Image& out,
              const LaunchOptions& options = {});
  // The same over the caller's pixels in any PixelFormat, in and out of the
  // same size (the formats may differ; out may be in itself, same memory,
  // stride and format). Each span is widened to RGBA and narrowed back
  // inside the launch's threads, in pieces that stay in the cache: the
  // kernel gets the bytes it gets from the widened image, so the result is
  // that launch's, narrowed (RGB: the first three bytes; Gray: the red one,
  // which every kelto kernel keeps equal to green and blue for a gray
  // pixel; RGBA: the kernel's alpha, 255). Refusals as above, and for a
  // stride too small for the width or an RGBA buffer out of alignment.
  void launch(std::string_view kernel, const Pixels& in, const Pixels& out,
              const LaunchOptions& options = {});

  // Calls .kx.dtor (once) and unloads; afterwards every call throws
  // Error(Destroyed). Refused with Error(Busy) while a launch runs on the
  // module. The destructor (and a move onto the module) does this if not
  // done, and waits first for a running launch to return.
  void destroy();

  struct Impl;

private:
  void release() noexcept;
  explicit Module(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace kx

#endif
