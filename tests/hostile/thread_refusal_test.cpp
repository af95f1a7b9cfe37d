// Thread creation refused (a limit on processes or on memory, an emulator's
// address space): the runtime's pool, the map builder's workers and a
// batch's file workers go on with the threads that started, or with the
// calling thread alone, and give the same bytes; nothing reaches
// std::terminate.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "kx/look.hpp"
#include "kx/support.h"
#include "kx/support.hpp"
#include "refused_threads.h"
#include "tests/runtime/fixtures.h"
#include "tests/tool/file_bytes.hpp"
#include "tests/tool/temp_folder.hpp"
#include "tool/commands.hpp"

namespace {

using kelto::test::slurp;

// Lifts the limit on every way out of a test, including a failed ASSERT, so later tests can start
// threads again.
struct Restore {
  ~Restore() { refused_threads::allow(-1); }
};

// Everything but the pool is fixed here, so two results can differ only through the threads used.
std::vector<uint8_t> keltoBytes(kx::ThreadPool& pool) {
  fixtures::Kelto kelto(96, 64, 12, 8);
  const kx::Image in = fixtures::patternImage(96, 64);
  kx::Image out = kx::Image::create(96, 64);
  kelto.module.launch("kelto23", in, out, {&pool, 7});
  return fixtures::pixels(out);
}

TEST(RefusedThreads, ThePoolRunsOnTheThreadsThatStarted) {
  const Restore restore;
  kx::ThreadPool one(1);
  const std::vector<uint8_t> expected = keltoBytes(one);
  for (const int started : {0, 2}) {
    SCOPED_TRACE(started);
    refused_threads::allow(started);
    kx::ThreadPool pool(8);
    // Must be read before the next allow(), which sets the count back to zero.
    EXPECT_GT(refused_threads::refused(), 0);
    refused_threads::allow(-1);
    // The calling thread counts as one: with 2 started, the size is 3 although 8 were asked for.
    EXPECT_EQ(pool.size(), static_cast<unsigned>(started) + 1);
    EXPECT_EQ(keltoBytes(pool), expected);
  }

  // The C API's pool for a launch that names a thread count.
  kx_module* module = nullptr;
  ASSERT_EQ(kxModuleLoad(fixtures::keltoPath().c_str(), nullptr, &module), KX_OK);
  kx_map* map = nullptr;
  ASSERT_EQ(kxMapCreate(4, 4, 0, &map), KX_OK);
  ASSERT_EQ(kxModuleBindMap(module, "luminocityO", map), KX_OK);
  ASSERT_EQ(kxModuleBindMap(module, "luminocityU", map), KX_OK);
  kxMapRelease(map);
  kx_image* image = nullptr;
  ASSERT_EQ(kxImageCreate(64, 64, 0, &image), KX_OK);
  // The limit stays in force during the launch itself, as the pool for its 6 threads is made
  // there. With none allowed, the launch still has to succeed.
  refused_threads::allow(0);
  EXPECT_EQ(kxModuleLaunch(module, "kelto01", image, image, 6, 0), KX_OK) << kxLastError();
  refused_threads::allow(-1);
  kxImageRelease(image);
  kxModuleFree(module);
}

// Collects the elements row by row through row(), so any padding between rows stays out of the
// comparison.
std::vector<float> elements(const kx::Map& map) {
  std::vector<float> all;
  for (uint32_t y = 0; y < map.height(); ++y) {
    all.insert(all.end(), map.row(y), map.row(y) + map.width());
  }
  return all;
}

TEST(RefusedThreads, MapsAreBuiltOnThePoolsThreadsThatStarted) {
  const Restore restore;
  const kx::Image image = fixtures::patternImage(300, 200);
  kx::ThreadPool one(1);
  const kx::LevelMaps expected = kx::buildLevelMaps(image, {}, &one);
  for (const int started : {0, 1}) {
    SCOPED_TRACE(started);
    refused_threads::allow(started);
    kx::ThreadPool pool(6);
    EXPECT_GT(refused_threads::refused(), 0);
    // Lifted before the build, so the maps are made with a pool that is short of threads but under
    // no further limit.
    refused_threads::allow(-1);
    const kx::LevelMaps maps = kx::buildLevelMaps(image, {}, &pool);
    EXPECT_EQ(elements(maps.upper), elements(expected.upper));
    EXPECT_EQ(elements(maps.lower), elements(expected.lower));
  }
}

class RefusedThreadsBatch : public kelto::test::TempFolderTest {};

TEST_F(RefusedThreadsBatch, EveryFileIsDoneOnTheThreadsThatStarted) {
  const Restore restore;
  // The arguments common to all runs; each run appends its own output folder. The reference run
  // therefore uses the same job and thread counts, only without refusals.
  std::vector<std::string> args = {"apply", "--jobs", "4", "--threads", "4"};
  for (const char* name : {"a.pam", "b.pam", "c.pam", "d.pam", "e.pam"}) {
    std::filesystem::copy_file(std::string(KELTO_SOURCE_DIR) + "/tests/tool/data/image.pam",
                               path(name));
    args.push_back(path(name));
  }
  std::filesystem::create_directory(path("expected"));
  std::filesystem::create_directory(path("out"));
  std::vector<std::string> expected = args;
  expected.insert(expected.end(), {"--out-dir", path("expected")});
  std::ostringstream out, err;
  ASSERT_EQ(kelto::runKelto(expected, out, err, false), 0) << err.str();

  for (const int started : {0, 2}) {
    SCOPED_TRACE(started);
    std::vector<std::string> run = args;
    run.insert(run.end(), {"--out-dir", path("out")});
    // Set before the run and kept until it returns, so one budget covers all the threads the
    // command tries to start.
    refused_threads::allow(started);
    EXPECT_EQ(kelto::runKelto(run, out, err, false), 0) << err.str();
    EXPECT_GT(refused_threads::refused(), 0);
    refused_threads::allow(-1);
    for (const char* name : {"a.pam", "b.pam", "c.pam", "d.pam", "e.pam"}) {
      EXPECT_EQ(slurp(path("out/" + std::string(name))),
                slurp(path("expected/" + std::string(name))))
          << name;
    }
    // Empties the folder so that files left by this round cannot pass for the results of the next.
    std::filesystem::remove_all(path("out"));
    std::filesystem::create_directory(path("out"));
  }
}

} // namespace
