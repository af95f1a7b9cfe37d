#include "host/kx_host.h"

extern "C" void kxClearObject(kx_allocation* handle) {
  if (handle != nullptr) {
    *handle = nullptr;
  }
}
