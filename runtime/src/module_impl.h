// The inside of a loaded module, shared by the loader (module.cpp) and the
// launcher (launch.cpp).
#ifndef KX_RUNTIME_MODULE_IMPL_H
#define KX_RUNTIME_MODULE_IMPL_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/kx_host.h"
#include "kx/support.hpp"

namespace kx {

using ExpandEntry = kx_expand_entry;
using Destructor = void (*)();

struct Module::Impl {
  void* library = nullptr; // the dlopen handle; null once destroyed
  std::string path;
  ModuleInfo info;
  std::vector<void*> globals;       // addresses, by global slot
  std::vector<ExpandEntry> kernels; // entries, by kernel slot (null for root)
  Destructor destructor = nullptr;

  // Guards every read and write of the globals, the launch flag and
  // teardown, so nothing changes while a launch runs or is being checked.
  mutable std::mutex mutex;
  std::atomic<bool> launching{false};
  // Told, under the mutex, when a launch ends.
  std::condition_variable idle;

  ~Impl();

  // The slot of a global or kernel by name, or -1.
  long globalSlot(std::string_view name) const;
  long kernelSlot(std::string_view name) const;

  // Throws Error(Destroyed) after teardown, Error(Busy) while a launch runs.
  // The caller holds the mutex.
  void requireIdle(const std::string& action) const;

  // The slot of a global of the given kind, or Error(InvalidArgument).
  uint32_t floatSlot(std::string_view name) const;
  uint32_t objectSlot(std::string_view name) const;

  // Calls the destructor once and unloads. The caller holds the mutex.
  void tearDown() noexcept;
};

} // namespace kx

#endif
