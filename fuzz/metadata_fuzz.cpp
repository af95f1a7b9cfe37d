// The .kx.info parser and validator on arbitrary bytes. A block is either
// refused with Error(BadMetadata) and a message, or accepted; an accepted
// block is consistent, and written out again it is the very same bytes (the
// grammar has one spelling for each block).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_checks.h"
#include "kx/support.hpp"

using fuzz::require;

namespace {

std::string written(const kx::ModuleInfo& info) {
  std::string block = "exportVarCount: " + std::to_string(info.globals.size()) + "\n";
  for (const kx::GlobalInfo& global : info.globals) {
    block += global.name + "\n";
  }
  block += "exportFuncCount: " + std::to_string(info.invokables.size()) + "\n";
  for (const std::string& name : info.invokables) {
    block += name + "\n";
  }
  block += "exportForEachCount: " + std::to_string(info.kernels.size()) + "\n";
  for (const kx::KernelInfo& kernel : info.kernels) {
    block += std::to_string(kernel.signature) + " - " + kernel.name + "\n";
  }
  block += "objectSlotCount: " + std::to_string(info.objectSlots.size()) + "\n";
  for (const uint32_t slot : info.objectSlots) {
    block += std::to_string(slot) + "\n";
  }
  return block + '\0';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view block(reinterpret_cast<const char*>(data), size);
  kx::ModuleInfo info;
  try {
    info = kx::parseModuleInfo(block);
  } catch (const kx::Error& error) {
    require(error.code() == kx::ErrorCode::BadMetadata);
    require(std::string_view(error.what()).substr(0, 21) == "bad module metadata: ");
    return 0;
  }
  size_t objects = 0;
  for (size_t slot = 0; slot < info.globals.size(); ++slot) {
    require(info.globals[slot].slot == slot && !info.globals[slot].name.empty());
    objects += info.globals[slot].isObject ? 1 : 0;
  }
  require(objects == info.objectSlots.size());
  for (const uint32_t slot : info.objectSlots) {
    require(slot < info.globals.size() && info.globals[slot].isObject);
  }
  for (size_t slot = 0; slot < info.kernels.size(); ++slot) {
    const kx::KernelInfo& kernel = info.kernels[slot];
    require(kernel.slot == slot && kernel.hasEntry == (kernel.signature != 0));
    require(kernel.hasEntry || (slot == 0 && kernel.name == "root"));
  }
  require(written(info) == block);
  return 0;
}
