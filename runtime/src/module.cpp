// Loading a module, resolving what its metadata promises, its globals and
// its teardown.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "allocation.h"
#include "elf_check.h"
#include "errors.h"
#include "module_impl.h"
#include "module_info.h"

namespace kx {

namespace {

// Libraries held by live modules. dlopen hands out the same instance for a
// library already loaded, and two modules sharing one set of globals could
// change them under each other's launches, so a second load is refused.
std::mutex registryMutex;
// Keyed by the handle dlopen returns, which is the same value for each load of one library. Read
// and changed only with registryMutex held; tearDown erases the entry.
std::unordered_set<void*> liveLibraries;

// What findSymbol must find: Object accepts only an ELF entry of type STT_OBJECT, Function only
// STT_FUNC.
enum class Kind { Object, Function };

// Closes the library unless released: any failure while loading unloads it.
struct LibraryGuard {
  void* handle = nullptr;
  ~LibraryGuard() {
    if (handle != nullptr) {
      dlclose(handle);
    }
  }
};

// The address is where the symbol lies in this process; the size is the one its ELF symbol entry
// states, so callers can check it before reading or writing there.
struct Symbol {
  void* address = nullptr;
  size_t size = 0;
};

// A symbol defined by the module itself (not by a library it depends on),
// of the given kind.
Symbol findSymbol(void* library, const void* owner, const std::string& name, Kind kind,
                  const std::string& role, const std::string& path) {
  dlerror();
  void* address = dlsym(library, name.c_str());
  if (address == nullptr) {
    throw Error(ErrorCode::MissingSymbol, "cannot load module " + path + ": it does not export " +
                                              role + " " + detail::quoted(name));
  }
  Dl_info where{};
  void* symbolEntry = nullptr;
  void* linkMap = nullptr;
  // dlsym also searches the libraries the module depends on, so finding a name is not enough. The
  // first dladdr1 call yields the symbol table entry and must name exactly this address as the
  // symbol's start; the second yields the link map of the library holding it, which must be the
  // module's own.
  if (dladdr1(address, &where, &symbolEntry, RTLD_DL_SYMENT) == 0 || symbolEntry == nullptr ||
      where.dli_saddr != address || dladdr1(address, &where, &linkMap, RTLD_DL_LINKMAP) == 0 ||
      linkMap != owner) {
    throw Error(ErrorCode::MissingSymbol, "cannot load module " + path + ": it does not define " +
                                              role + " " + detail::quoted(name) +
                                              " itself (the name resolves outside the module)");
  }
  const auto* entry = static_cast<const ElfW(Sym)*>(symbolEntry);
  // The low four bits of st_info hold the type and the high four the binding: 0x12 is a global
  // function, binding 1 and type 2 (STT_FUNC). Other types, such as an indirect function, match
  // neither kind and are refused.
  const unsigned type = entry->st_info & 0xf;
  const bool right = kind == Kind::Object ? type == STT_OBJECT : type == STT_FUNC;
  if (!right) {
    throw Error(ErrorCode::MissingSymbol, "cannot load module " + path + ": " + role + " " +
                                              detail::quoted(name) + " is not a " +
                                              (kind == Kind::Object ? "data object" : "function"));
  }
  return {address, static_cast<size_t>(entry->st_size)};
}

// A function the runtime calls must lie in an executable segment.
void requireCode(const detail::ModuleLayout& layout, const Symbol& symbol, const link_map* owner,
                 const std::string& role, const std::string& path) {
  // The layout was read from the file and knows addresses as the file states them, so the load
  // base l_addr is subtracted first: 0x7f0000001200 loaded at 0x7f0000000000 is looked up as
  // 0x1200.
  if (!layout.executable(reinterpret_cast<uintptr_t>(symbol.address) - owner->l_addr)) {
    throw Error(ErrorCode::MissingSymbol, "cannot load module " + path + ": " + role +
                                              " does not lie in an executable segment");
  }
}

// "mods" and "mods/" both give "mods/a.so" for "a.so"; an empty folder leaves the name alone
// instead of turning it into "/a.so".
std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') {
    return folder + name;
  }
  return folder + "/" + name;
}

} // namespace

// --- Module::Impl ------------------------------------------------------------

Module::Impl::~Impl() {
  // Does nothing if destroy or release already tore the module down, or if load failed before it
  // handed the library over: library is null in each case.
  std::lock_guard lock(mutex);
  tearDown();
}

// Gives the slot the metadata records, or -1 for an unknown name. Callers use it as an index into
// both info.globals and globals, so a slot has to equal the global's position in those lists.
long Module::Impl::globalSlot(std::string_view name) const {
  for (const GlobalInfo& global : info.globals) {
    if (global.name == name) {
      return global.slot;
    }
  }
  return -1;
}

long Module::Impl::kernelSlot(std::string_view name) const {
  for (const KernelInfo& kernel : info.kernels) {
    if (kernel.name == name) {
      return kernel.slot;
    }
  }
  return -1;
}

// Called with the mutex held, and before any slot is used. A destroyed module is reported ahead of
// a busy one, and a running launch makes this throw rather than wait.
void Module::Impl::requireIdle(const std::string& action) const {
  if (library == nullptr) {
    throw Error(ErrorCode::Destroyed, "cannot " + action + ": module " + path +
                                          " has been destroyed; load it again to use it");
  }
  if (launching.load(std::memory_order_acquire)) {
    throw Error(ErrorCode::Busy, "cannot " + action + ": a launch is running on module " + path +
                                     "; wait until it returns");
  }
}

// The result is a valid index only while the module is loaded: tearDown empties globals but leaves
// info filled, so a name is still found afterwards. Callers therefore run requireIdle first.
uint32_t Module::Impl::floatSlot(std::string_view name) const {
  const long slot = globalSlot(name);
  if (slot < 0) {
    throw Error(ErrorCode::InvalidArgument,
                "module " + path + " has no global named " + detail::quoted(name));
  }
  // Both kinds of global share one list of untyped addresses, so this check is what keeps a float
  // from being written over an object handle.
  if (info.globals[static_cast<size_t>(slot)].isObject) {
    throw Error(ErrorCode::InvalidArgument,
                "global " + detail::quoted(name) +
                    " is an object slot, not a float; bind a map to it");
  }
  return static_cast<uint32_t>(slot);
}

uint32_t Module::Impl::objectSlot(std::string_view name) const {
  const long slot = globalSlot(name);
  if (slot < 0) {
    throw Error(ErrorCode::InvalidArgument,
                "module " + path + " has no global named " + detail::quoted(name));
  }
  if (!info.globals[static_cast<size_t>(slot)].isObject) {
    throw Error(ErrorCode::InvalidArgument,
                "global " + detail::quoted(name) +
                    " is a float, not an object slot; set it as a float");
  }
  return static_cast<uint32_t>(slot);
}

// Callers hold the module's mutex and have made sure no launch is running. A null library marks
// the work as done, which makes a repeated call harmless.
void Module::Impl::tearDown() noexcept {
  if (library == nullptr) {
    return;
  }
  // The destructor releases the module's references through kxClearObject.
  destructor();
  // Closing and erasing happen under one lock because load opens and looks up under the same one.
  // Otherwise a new load could be given the same handle value between the two steps and be refused
  // over a stale entry. This lock is taken after the module's own mutex; keep that order.
  std::lock_guard registry(registryMutex);
  dlclose(library);
  liveLibraries.erase(library);
  library = nullptr;
  // These addresses point into the library just unmapped, so none may be kept.
  globals.clear();
  kernels.clear();
  destructor = nullptr;
}

// --- Module ------------------------------------------------------------------

std::string Module::defaultModuleFolder() {
  // Asks the dynamic linker which file holds this very function, which is the support library
  // itself wherever it was installed.
  Dl_info where{};
  if (dladdr(reinterpret_cast<void*>(&Module::defaultModuleFolder), &where) == 0 ||
      where.dli_fname == nullptr || where.dli_fname[0] == '\0') {
    throw Error(ErrorCode::LoadFailed,
                "cannot find the folder libKXSupport.so was loaded from; name the module "
                "folder explicitly");
  }
  // A link to the library (one put on the search path) counts from the file
  // it names, where the modules are installed beside lib/.
  std::filesystem::path library(where.dli_fname);
  std::error_code ignored;
  // With an error code given, canonical returns an empty path on failure instead of throwing; the
  // path as the linker reported it is then kept.
  if (std::filesystem::path resolved = std::filesystem::canonical(library, ignored);
      !resolved.empty()) {
    library = std::move(resolved);
  }
  // For /opt/kx/lib/libKXSupport.so the parent is /opt/kx/lib, and /opt/kx/lib/../modules is
  // normalised to /opt/kx/modules.
  return (library.parent_path() / ".." / "modules").lexically_normal().string();
}

// Works in stages: check the file, open it, read the metadata block, then resolve each global,
// kernel entry and the destructor the metadata calls for. A failure at any stage throws, and the
// guard closes what was opened.
Module Module::load(const std::string& pathOrSoname, const std::string& moduleFolder) {
  if (pathOrSoname.empty()) {
    throw Error(ErrorCode::InvalidArgument, "cannot load a module: no path or soname given");
  }
  auto impl = std::make_unique<Impl>();
  // A slash anywhere makes it a path, used as given: "./a.so" is taken from the working directory,
  // while "a.so" is looked for in the module folder.
  impl->path =
      pathOrSoname.find('/') != std::string::npos
          ? pathOrSoname
          : joinPath(moduleFolder.empty() ? defaultModuleFolder() : moduleFolder, pathOrSoname);
  const std::string& path = impl->path;

  // The file is checked before it is mapped, so that nothing of a module
  // that is refused ever runs, and a module that passes runs nothing of its
  // own while it is loaded.
  detail::ModuleLayout layout;
  // Rethrown with the same code, so callers can still tell the causes apart, but with the module's
  // path in the message.
  try {
    layout = detail::checkModuleImage(detail::readModuleFile(path));
  } catch (const Error& error) {
    throw Error(error.code(), "cannot load module " + path + ": " + error.what());
  }

  LibraryGuard library;
  {
    std::lock_guard registry(registryMutex);
    dlerror();
    // RTLD_NOW makes an unresolved function fail here rather than in the middle of a launch.
    // RTLD_LOCAL keeps the module's symbols from satisfying references in libraries loaded later,
    // which matters as modules share names such as ".kx.info".
    library.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library.handle == nullptr) {
      const char* reason = dlerror();
      throw Error(ErrorCode::LoadFailed, "cannot load module " + path + ": " +
                                             (reason != nullptr ? reason : "unknown failure"));
    }
    // The dlopen above added a reference to the library the live module holds, and this dlclose
    // gives back just that one, so the live module stays mapped. The handle is cleared so that the
    // guard does not close it again.
    if (liveLibraries.count(library.handle) != 0) {
      dlclose(library.handle);
      library.handle = nullptr;
      throw Error(ErrorCode::LoadFailed,
                  "cannot load module " + path +
                      ": it is already loaded by a live module in this process, and the two "
                      "would share one set of globals; use or destroy that module first");
    }
  }
  // Serves two purposes below: its identity tells findSymbol which library is the module, and its
  // l_addr turns run-time addresses into the file's own.
  link_map* owner = nullptr;
  if (dlinfo(library.handle, RTLD_DI_LINKMAP, &owner) != 0 || owner == nullptr) {
    const char* reason = dlerror();
    throw Error(ErrorCode::LoadFailed,
                "cannot load module " + path + ": " + (reason != nullptr ? reason : "no link map"));
  }

  // The block's size comes from its symbol, so a block without its NUL or
  // an oversized one is refused without reading past the symbol.
  const Symbol block =
      findSymbol(library.handle, owner, ".kx.info", Kind::Object, "the metadata block", path);
  if (block.size > detail::kMaxInfoBytes) {
    throw Error(ErrorCode::BadMetadata, "cannot load module " + path + ": its metadata block is " +
                                            std::to_string(block.size) +
                                            " bytes long; the limit is " +
                                            std::to_string(detail::kMaxInfoBytes));
  }
  try {
    impl->info =
        parseModuleInfo(std::string_view(static_cast<const char*>(block.address), block.size));
  } catch (const Error& error) {
    throw Error(error.code(), "cannot load module " + path + ": " + error.what());
  }

  for (const GlobalInfo& global : impl->info.globals) {
    const Symbol symbol =
        findSymbol(library.handle, owner, global.name, Kind::Object, "global", path);
    // The size must match exactly, as setFloat and bind write this many bytes: an 8-byte double
    // listed as a float global is refused, since a float write would fill only half of it.
    const size_t wanted = global.isObject ? sizeof(kx_allocation) : sizeof(float);
    if (symbol.size != wanted) {
      throw Error(ErrorCode::MissingSymbol,
                  "cannot load module " + path + ": global " + detail::quoted(global.name) +
                      " is " + std::to_string(symbol.size) + " bytes; " +
                      (global.isObject ? "an object slot" : "a float global") + " must be " +
                      std::to_string(wanted));
    }
    // A const float or a slot in memory made read-only after relocation
    // would fault at the first write (setFloat, bind, teardown).
    if (!layout.writable(reinterpret_cast<uintptr_t>(symbol.address) - owner->l_addr,
                         symbol.size)) {
      throw Error(ErrorCode::MissingSymbol,
                  "cannot load module " + path + ": global " + detail::quoted(global.name) +
                      " lies in read-only memory (a const object, or one made read-only after "
                      "relocation); a global must be writable data");
    }
    // Pushed in metadata order, so globals[i] is the address of info.globals[i].
    impl->globals.push_back(symbol.address);
  }
  for (const KernelInfo& kernel : impl->info.kernels) {
    ExpandEntry entry = nullptr;
    if (kernel.hasEntry) {
      const Symbol symbol = findSymbol(library.handle, owner, kernel.name + ".expand",
                                       Kind::Function, "kernel entry", path);
      requireCode(layout, symbol, owner, "kernel entry " + detail::quoted(kernel.name + ".expand"),
                  path);
      entry = reinterpret_cast<ExpandEntry>(symbol.address);
    }
    // A kernel without an entry still takes its place, as null, so that kernels stays in step with
    // info.kernels.
    impl->kernels.push_back(entry);
  }
  const Symbol destructor =
      findSymbol(library.handle, owner, ".kx.dtor", Kind::Function, "the destructor", path);
  requireCode(layout, destructor, owner, "the destructor \".kx.dtor\"", path);
  impl->destructor = reinterpret_cast<Destructor>(destructor.address);

  {
    std::lock_guard registry(registryMutex);
    liveLibraries.insert(library.handle);
  }
  // Ownership passes only here, once everything is resolved. Until then impl->library is null, so
  // on a failure the guard closes the library and the module's destructor function is not called.
  // Clearing the guard's handle keeps it from closing the library now owned by impl.
  impl->library = library.handle;
  library.handle = nullptr;
  return Module(std::move(impl));
}

Module::Module(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Leaves the other module with a null impl_, which live reports as moved from and release skips.
Module::Module(Module&& other) noexcept = default;

Module& Module::operator=(Module&& other) noexcept {
  if (this != &other) {
    // The old module is torn down first, waiting for its launch if one runs; the self check above
    // keeps a module from destroying itself here.
    release();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Module::~Module() { release(); }

// The destructor, kxModuleFree and a move over a module cannot report a
// refusal, so while a launch runs on the module (from another thread) they
// wait for it to return and then tear the module down.
void Module::release() noexcept {
  if (!impl_) {
    return;
  }
  {
    std::unique_lock lock(impl_->mutex);
    impl_->idle.wait(lock, [&] { return !impl_->launching.load(std::memory_order_acquire); });
    impl_->tearDown();
  }
  // Outside the block above because ~Impl locks the same mutex, which must be unlocked by then and
  // is destroyed with the Impl.
  impl_.reset();
}

// Tears down once; later calls (and the destructor) do nothing more.
void Module::destroy() {
  if (!impl_) {
    return;
  }
  std::lock_guard lock(impl_->mutex);
  // Checked ahead of requireIdle, which would throw Destroyed on a second call. Unlike release, a
  // running launch makes this throw Busy and leaves the module loaded.
  if (impl_->library == nullptr) {
    return;
  }
  impl_->requireIdle("destroy the module");
  impl_->tearDown();
}

namespace {

Module::Impl& live(const std::unique_ptr<Module::Impl>& impl) {
  if (!impl) {
    throw Error(ErrorCode::Destroyed, "this module was moved from; use the module it moved to");
  }
  return *impl;
}

} // namespace

// Allowed while a launch runs, as it only reads. The reference points into the Impl, so it ends
// when this module is destructed, moved over or its Impl otherwise freed.
const ModuleInfo& Module::info() const {
  Impl& impl = live(impl_);
  std::lock_guard lock(impl.mutex);
  if (impl.library == nullptr) {
    throw Error(ErrorCode::Destroyed,
                "module " + impl.path + " has been destroyed; load it again to use it");
  }
  return impl.info;
}

const std::string& Module::path() const {
  Impl& impl = live(impl_);
  std::lock_guard lock(impl.mutex);
  if (impl.library == nullptr) {
    throw Error(ErrorCode::Destroyed,
                "module " + impl.path + " has been destroyed; load it again to use it");
  }
  return impl.path;
}

void Module::setFloat(std::string_view name, float value) {
  Impl& impl = live(impl_);
  std::lock_guard lock(impl.mutex);
  // Must come before floatSlot: on a destroyed module the name would still be found, but globals
  // is empty.
  impl.requireIdle("set " + std::string(name));
  std::memcpy(impl.globals[impl.floatSlot(name)], &value, sizeof value);
}

float Module::getFloat(std::string_view name) const {
  Impl& impl = live(impl_);
  std::lock_guard lock(impl.mutex);
  impl.requireIdle("read " + std::string(name));
  float value = 0.0f;
  std::memcpy(&value, impl.globals[impl.floatSlot(name)], sizeof value);
  return value;
}

void Module::bind(std::string_view name, const Map& map) {
  Impl& impl = live(impl_);
  std::lock_guard lock(impl.mutex);
  impl.requireIdle("bind " + std::string(name));
  auto* cell = static_cast<kx_allocation*>(impl.globals[impl.objectSlot(name)]);
  detail::Allocation* incoming = static_cast<const Allocation&>(map).alloc_;
  // Retained before the old reference is released, so binding the map already held here cannot
  // drop its count to zero in between.
  detail::retain(incoming);
  // The old reference goes through the module's own release path.
  kx_allocation previous = *cell;
  *cell = incoming != nullptr ? &incoming->record : nullptr;
  // Cleared through a local copy, so the slot already holds the new handle when the old one is
  // released.
  kxClearObject(&previous);
}

Map Module::bound(std::string_view name) const {
  Impl& impl = live(impl_);
  std::lock_guard lock(impl.mutex);
  impl.requireIdle("read " + std::string(name));
  const auto* cell = static_cast<const kx_allocation*>(impl.globals[impl.objectSlot(name)]);
  detail::Allocation* held = detail::fromHandle(*cell);
  // Taken under the lock, so the returned map has a reference of its own and stays valid after the
  // slot is bound to something else or the module is torn down.
  detail::retain(held);
  Map map;
  // The map takes over the reference retained above; a second retain here would leak it.
  static_cast<Allocation&>(map).alloc_ = held;
  return map;
}

} // namespace kx
