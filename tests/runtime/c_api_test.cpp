// The C API: a whole run from C, the metadata queries, and failures turned
// into a status and a message of the calling thread.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "c_api_use.h"
#include "fixtures.h"
#include "kx/support.h"
#include "kx/support.hpp"

namespace {

TEST(CApi, RunsAWholeLaunchFromC) {
  for (const unsigned threads : {0u, 1u, 3u}) {
    // Refilled for each thread count, because the helper writes the result over its input.
    uint8_t pixel[4] = {200, 100, 50, 9};
    ASSERT_EQ(cApiLaunchOnePixel(KELTO_MODULE_DIR, threads, pixel), KX_OK) << kxLastError();
    // The alpha byte of 9 comes back as 255; the colours are the same as the C++ launch test
    // expects for this pixel.
    EXPECT_EQ(std::vector<uint8_t>(pixel, pixel + 4), (std::vector<uint8_t>{189, 103, 60, 255}));
  }
}

TEST(CApi, VersionIsTheHeadersOwn) {
  // One number for the library, its headers and the C++ API.
  const std::string version = std::to_string(KX_VERSION_MAJOR) + "." +
                              std::to_string(KX_VERSION_MINOR) + "." +
                              std::to_string(KX_VERSION_PATCH);
  // The number macros, the string macro and both functions must agree, so a version change that
  // misses one of them fails here.
  EXPECT_EQ(version, KX_VERSION);
  EXPECT_EQ(kxVersion(), version);
  EXPECT_EQ(kx::version(), version);
}

TEST(CApi, QueriesTheMetadataAndKeepsItsPool) {
  kx_module* module = nullptr;
  ASSERT_EQ(kxModuleLoad(fixtures::keltoPath().c_str(), nullptr, &module), KX_OK);
  ASSERT_EQ(kxModuleGlobalCount(module), 6u);
  EXPECT_STREQ(kxModuleGlobalName(module, 0), "luminocityO");
  EXPECT_STREQ(kxModuleGlobalName(module, 5), "yMult");
  // One past the last index yields null, not a failure status; the kernel names below behave the
  // same.
  EXPECT_EQ(kxModuleGlobalName(module, 6), nullptr);
  EXPECT_EQ(kxModuleGlobalIsObject(module, 1), 1);
  EXPECT_EQ(kxModuleGlobalIsObject(module, 2), 0);
  ASSERT_EQ(kxModuleKernelCount(module), 4u);
  EXPECT_STREQ(kxModuleKernelName(module, 0), "root");
  EXPECT_STREQ(kxModuleKernelName(module, 3), "kelto45");
  EXPECT_EQ(kxModuleKernelSignature(module, 0), 0u);
  EXPECT_EQ(kxModuleKernelSignature(module, 2), 59u);
  EXPECT_EQ(kxModuleKernelName(module, 4), nullptr);

  // Starts different from 0.25, so the comparison fails if the getter writes nothing.
  float value = -1.0f;
  ASSERT_EQ(kxModuleSetFloat(module, "xMult", 0.25f), KX_OK);
  ASSERT_EQ(kxModuleGetFloat(module, "xMult", &value), KX_OK);
  EXPECT_EQ(value, 0.25f);

  kx_map* map = nullptr;
  ASSERT_EQ(kxMapCreate(3, 2, 16, &map), KX_OK);
  EXPECT_EQ(kxMapWidth(map), 3u);
  EXPECT_EQ(kxMapHeight(map), 2u);
  EXPECT_EQ(kxMapStride(map), 16u);
  ASSERT_EQ(kxModuleBindMap(module, "luminocityO", map), KX_OK);
  ASSERT_EQ(kxModuleBindMap(module, "luminocityU", map), KX_OK);
  // Each binding holds its own reference, so the launches below still have their map after the
  // caller's one goes.
  kxMapRelease(map);

  kx_image* image = nullptr;
  ASSERT_EQ(kxImageCreate(9, 2, 0, &image), KX_OK);
  EXPECT_EQ(kxImageWidth(image), 9u);
  EXPECT_EQ(kxImageHeight(image), 2u);
  EXPECT_EQ(kxImageStride(image), 36u);
  // The same count twice, then other counts, on one module: launches must keep working when the
  // number of threads repeats or changes. Column 8 scales to 8 * 0.25 = 2, the last of the map's 3
  // columns.
  for (const unsigned threads : {2u, 2u, 5u, 0u}) {
    EXPECT_EQ(kxModuleLaunch(module, "kelto23", image, image, threads, 2), KX_OK) << kxLastError();
  }
  // Byte 71 is the alpha of the last pixel; images start zeroed, so 255 shows that the kernel got
  // there.
  EXPECT_EQ(kxImageData(image)[4 * 9 * 2 - 1], 255);
  kxImageRelease(image);
  kxModuleFree(module);
}

TEST(CApi, FailuresGiveAStatusAndAMessage) {
  const auto lastError = [] { return std::string(kxLastError()); };
  // A junk non-null value, so that the null check below proves the failed load reset it. It must
  // not be freed.
  kx_module* module = reinterpret_cast<kx_module*>(1);
  const std::string missing = std::string(KELTO_MODULE_DIR) + "/libkx.nothere.so";
  EXPECT_EQ(kxModuleLoad(missing.c_str(), nullptr, &module), KX_ERR_LOAD_FAILED);
  EXPECT_EQ(module, nullptr);
  EXPECT_NE(lastError().find("cannot load module " + missing), std::string::npos) << lastError();

  EXPECT_EQ(kxModuleLoad(nullptr, nullptr, &module), KX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "kxModuleLoad: pathOrSoname is NULL");
  EXPECT_EQ(kxModuleLoad("libkx.kelto.so", KELTO_MODULE_DIR, nullptr), KX_ERR_INVALID_ARGUMENT);

  kx_map* map = reinterpret_cast<kx_map*>(1);
  EXPECT_EQ(kxMapCreate(0, 1, 0, &map), KX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(map, nullptr);
  EXPECT_NE(lastError().find("width and height must both be at least 1"), std::string::npos);

  ASSERT_EQ(kxModuleLoad("libkx.kelto.so", KELTO_MODULE_DIR, &module), KX_OK);
  kx_image* image = nullptr;
  ASSERT_EQ(kxImageCreate(2, 2, 0, &image), KX_OK);
  // Nothing has been bound since this load, so the launch stops and names luminocityO.
  EXPECT_EQ(kxModuleLaunch(module, "kelto01", image, image, 0, 0), KX_ERR_NOT_BOUND);
  EXPECT_NE(lastError().find("global luminocityO is not bound"), std::string::npos);
  EXPECT_EQ(kxModuleLaunch(module, "kelto01", nullptr, image, 0, 0), KX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "kxModuleLaunch: in is NULL");
  EXPECT_EQ(kxModuleLaunch(module, "kelto01", image, image, 5000, 0), KX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(kxModuleSetFloat(module, "gamma", 1.0f), KX_ERR_INVALID_ARGUMENT);
  EXPECT_NE(lastError().find("has no global named \"gamma\""), std::string::npos);
  EXPECT_EQ(kxModuleGetFloat(module, "xMult", nullptr), KX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(kxModuleBindMap(nullptr, "luminocityO", nullptr), KX_ERR_INVALID_ARGUMENT);

  // Messages belong to the thread whose call failed.
  std::string elsewhere = "unset";
  // This thread's last call failed and left a message, yet a new thread reads an empty string.
  std::thread([&] { elsewhere = kxLastError(); }).join();
  EXPECT_EQ(elsewhere, "");

  kxImageRelease(image);
  kxModuleFree(module);
  // Freeing and releasing null does nothing, and the queries answer null or 0.
  kxModuleFree(nullptr);
  kxMapRelease(nullptr);
  kxImageRelease(nullptr);
  EXPECT_EQ(kxMapData(nullptr), nullptr);
  EXPECT_EQ(kxModuleGlobalCount(nullptr), 0u);
}

} // namespace
