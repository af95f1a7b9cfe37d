// The contract between a compute module and its host runtime: the
// allocation handle, the allocation record the kernels read element
// addresses from, the record the host passes to a kernel's entry, and the one
// host operation a module calls. Shared by the module and by libKXSupport;
// the runtime knows a module through this file alone.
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

// The record the host passes to a kernel's entry, one per span. The module
// reads only in, out and y. Its fields are machine words, so on the 32-bit
// target in, out and y sit at offsets 0, 4 and 20; on x86-64 at 0, 8 and 40.
typedef struct ExpandParams {
  const uint8_t* in;     // input PixelRGBA8 at column xStart of row y
  uint8_t* out;          // output PixelRGBA8 at column xStart of row y
  uintptr_t hostData[3]; // the host's own; never read by the module
  uint32_t y;            // row index
} ExpandParams;

// A kernel's entry: one call per span [xStart, xEnd) of row params->y; the
// columns are absolute and compared as signed 32-bit integers.
typedef void (*kx_expand_entry)(const ExpandParams* params, uint32_t xStart, uint32_t xEnd);

// Drops the reference held through *handle and leaves *handle null. Accepts a
// null *handle. The module's only imported function.
void kxClearObject(kx_allocation* handle);

#ifdef __cplusplus
}

#if defined(__arm__)
static_assert(offsetof(ExpandParams, in) == 0 && offsetof(ExpandParams, out) == 4 &&
                  offsetof(ExpandParams, y) == 20,
              "the 32-bit ExpandParams layout is fixed");
#endif
#endif

#endif
