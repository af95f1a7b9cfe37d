// Loads libkx.kelto.so straight from the build tree, without the runtime, and
// drives it through its exported symbols: the tests own the allocation
// records, so they see exactly what the module reads and writes.
#ifndef KELTO_TESTS_MODULE_FIXTURE_H
#define KELTO_TESTS_MODULE_FIXTURE_H

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/kx_host.h"
#include "module/exports.h"

using ExpandFn = void (*)(const ExpandParams*, uint32_t, uint32_t);

// A map the tests own: a record plus its float storage, row stride in bytes.
struct TestMap {
  TestMap(uint32_t w, uint32_t h, uint32_t padFloats = 0)
      : width(w), height(h), strideFloats(w + padFloats), data(size_t(strideFloats) * h, 0.0f) {
    record.base = data.data();
    record.stride = strideFloats * sizeof(float);
  }
  float& at(uint32_t x, uint32_t y) { return data[size_t(y) * strideFloats + x]; }
  void fill(float v) {
    for (auto& f : data)
      f = v;
  }
  uint32_t width, height, strideFloats;
  std::vector<float> data;
  kx_allocation_record record{};
};

struct LoadedModule {
  LoadedModule() {
    const std::string path = std::string(KELTO_MODULE_DIR) + "/libkx.kelto.so";
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
      return;
    }
    upper = sym<kx_allocation>("luminocityO");
    lower = sym<kx_allocation>("luminocityU");
    strength = sym<float>("strength");
    saturation = sym<float>("saturation");
    xMult = sym<float>("xMult");
    yMult = sym<float>("yMult");
    info = sym<const char>(".kx.info");
    dtor = reinterpret_cast<void (*)()>(dlsym(handle, ".kx.dtor"));
  }
  ~LoadedModule() {
    if (handle != nullptr)
      dlclose(handle);
  }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  template <class T> T* sym(const char* name) {
    void* p = dlsym(handle, name);
    EXPECT_NE(p, nullptr) << name;
    return static_cast<T*>(p);
  }
  ExpandFn entry(const std::string& kernel) {
    auto fn = reinterpret_cast<ExpandFn>(dlsym(handle, (kernel + ".expand").c_str()));
    EXPECT_NE(fn, nullptr) << kernel;
    return fn;
  }
  void bind(TestMap& o, TestMap& u) {
    *upper = &o.record;
    *lower = &u.record;
  }
  void set(float s, float sat, float xm, float ym) {
    *strength = s;
    *saturation = sat;
    *xMult = xm;
    *yMult = ym;
  }

  void* handle = nullptr;
  kx_allocation* upper = nullptr;
  kx_allocation* lower = nullptr;
  float *strength = nullptr, *saturation = nullptr, *xMult = nullptr, *yMult = nullptr;
  const char* info = nullptr;
  void (*dtor)() = nullptr;
};

// Runs one span [xStart, xEnd) of row y over whole-row buffers.
inline void runSpan(ExpandFn fn, const std::vector<uint8_t>& in, std::vector<uint8_t>& out,
                    uint32_t y, uint32_t xStart, uint32_t xEnd) {
  ExpandParams p{};
  p.in = in.data() + 4 * size_t(xStart);
  p.out = out.data() + 4 * size_t(xStart);
  p.y = y;
  fn(&p, xStart, xEnd);
}

#endif
