// What a compute module needs from its host runtime: the allocation handle,
// the allocation record the kernels read element addresses from, and the one
// host operation a module calls. Shared by the module and by libKXSupport.
#ifndef KELTO_HOST_KX_HOST_H
#define KELTO_HOST_KX_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The front of every host allocation. A module reads these two fields
// directly (no call) to address element (mx, my) of a 2-D allocation:
//   base + my * stride + elementSize * mx
// The host keeps whatever else it needs after them.
typedef struct kx_allocation_record {
  void* base;       // level-0 data
  uintptr_t stride; // bytes from one row to the next
} kx_allocation_record;

// A handle is one machine word: the address of the allocation's record, or
// null when nothing is bound.
typedef kx_allocation_record* kx_allocation;

// Drops the reference held through *handle and leaves *handle null. Accepts a
// null *handle. The module's only imported function.
void kxClearObject(kx_allocation* handle);

#ifdef __cplusplus
}
#endif

#endif
