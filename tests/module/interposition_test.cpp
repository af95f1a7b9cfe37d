// An application linked with -rdynamic that defines the module's six global
// names itself: the dynamic loader offers the application's symbols first,
// yet the module must read and clear only its own storage, which the runtime
// writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "host/kx_host.h"
#include "kx/support.hpp"

namespace {
// Never dereferenced: a handle value that must survive the module untouched.
kx_allocation_record sentinelRecord{};
} // namespace

extern "C" {
__attribute__((visibility("default"))) kx_allocation luminocityO = &sentinelRecord;
__attribute__((visibility("default"))) kx_allocation luminocityU = &sentinelRecord;
__attribute__((visibility("default"))) float strength = 0.75f;
__attribute__((visibility("default"))) float saturation = 3.0f;
__attribute__((visibility("default"))) float xMult = 1.0e9f;
__attribute__((visibility("default"))) float yMult = 1.0e9f;
}

namespace {

void expectApplicationGlobalsUntouched() {
  EXPECT_EQ(luminocityO, &sentinelRecord);
  EXPECT_EQ(luminocityU, &sentinelRecord);
  EXPECT_EQ(strength, 0.75f);
  EXPECT_EQ(saturation, 3.0f);
  EXPECT_EQ(xMult, 1.0e9f);
  EXPECT_EQ(yMult, 1.0e9f);
}

TEST(Interposition, ModuleUsesItsOwnGlobals) {
  {
    kx::Module module = kx::Module::load(std::string(KELTO_MODULE_DIR) + "/libkx.kelto.so");
    kx::Map upper = kx::Map::create(1, 1), lower = kx::Map::create(1, 1);
    upper.at(0, 0) = 0.0f;
    lower.at(0, 0) = 0.0f;
    module.bind("luminocityO", upper);
    module.bind("luminocityU", lower);
    module.setFloat("xMult", 0.0f);
    module.setFloat("yMult", 0.0f);
    module.setFloat("strength", 0.0f);
    // Saturation 0 gives grey, saturation 1 the kernel's own gain: the
    // application's 3.0 would give neither.
    const struct {
      float saturation;
      uint8_t r, g, b;
    } cases[] = {{0.0f, 85, 85, 85}, {1.0f, 212, 22, 22}};
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "saturation " << c.saturation);
      module.setFloat("saturation", c.saturation);
      kx::Image image = kx::Image::create(1, 1);
      uint8_t* px = image.row(0);
      px[0] = 255;
      px[1] = 0;
      px[2] = 0;
      px[3] = 9;
      module.launch("kelto01", image, image);
      EXPECT_EQ(px[0], c.r);
      EXPECT_EQ(px[1], c.g);
      EXPECT_EQ(px[2], c.b);
      EXPECT_EQ(px[3], 255);
    }
    expectApplicationGlobalsUntouched();
  }
  // The module's destructor has run: it cleared its own handles, not these.
  expectApplicationGlobalsUntouched();
}

} // namespace
