// How the native module picks its path: KELTO_SIMD found in the environment
// block however it is split into reads, and a request the CPU cannot run
// falling back to the best path it can.
#include <gtest/gtest.h>

#include <string>

#include "paths.h"

namespace {

using kernels::Path;

// The request a whole environment block makes, fed in pieces of `piece`
// bytes (the block is NAME=value entries, each ending in a NUL).
int requestIn(const std::string& block, size_t piece) {
  dispatch::EnvironmentScan scan;
  for (size_t at = 0; at < block.size(); at += piece) {
    dispatch::scanEnvironment(scan, block.data() + at, std::min(piece, block.size() - at));
  }
  dispatch::endEnvironment(scan);
  return dispatch::requestedPath(scan);
}

TEST(Dispatch, FindsTheRequestInTheEnvironment) {
  using namespace std::string_literals;
  const struct {
    std::string block;
    int request;
  } cases[] = {
      {""s, 0},
      {"HOME=/root\0PATH=/bin\0"s, 0},
      {"KELTO_SIMD=scalar\0"s, 1},
      {"HOME=/x\0KELTO_SIMD=sse2\0PATH=/bin\0"s, 2},
      {"KELTO_SIMD=avx2\0"s, 3},
      {"KELTO_SIMD=avx2"s, 3},                        // last entry without its NUL
      {"KELTO_SIMD=avx512\0"s, 4},                    //
      {"KELTO_SIMD=avx512"s, 4},                      //
      {"KELTO_SIMD=avx51\0"s, 0},                     //
      {"KELTO_SIMD=AVX2\0"s, 0},                      // values are lower case
      {"KELTO_SIMD=avx2x\0"s, 0},                     // no prefix matches
      {"KELTO_SIMD=avx\0"s, 0},                       //
      {"KELTO_SIMD=\0"s, 0},                          // empty value
      {"KELTO_SIMD=scalarscalar\0"s, 0},              // longer than any name
      {"KELTO_SIMDX=scalar\0"s, 0},                   // another variable
      {"XKELTO_SIMD=scalar\0"s, 0},                   //
      {"KELTO_SIM=scalar\0"s, 0},                     //
      {"KELTO_SIMD=sse2\0KELTO_SIMD=scalar\0"s, 2},   // the first entry counts
      {"KELTO_SIMD=bogus\0KELTO_SIMD=scalar\0"s, 0},  // even when it names nothing
      {"A=KELTO_SIMD=scalar\0KELTO_SIMD=sse2\0"s, 2}, // inside a value is no entry
  };
  for (const auto& c : cases) {
    for (const size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{512}}) {
      EXPECT_EQ(requestIn(c.block, piece), c.request)
          << "block \"" << c.block << "\" in pieces of " << piece;
    }
  }
}

TEST(Dispatch, RequestsTheCpuLacksGetTheBestPath) {
  EXPECT_EQ(dispatch::choosePath(Path::Avx2, 0), Path::Avx2);
  EXPECT_EQ(dispatch::choosePath(Path::Avx2, 1), Path::Scalar);
  EXPECT_EQ(dispatch::choosePath(Path::Avx2, 2), Path::Sse2);
  EXPECT_EQ(dispatch::choosePath(Path::Avx2, 3), Path::Avx2);
  EXPECT_EQ(dispatch::choosePath(Path::Sse2, 3), Path::Sse2);
  EXPECT_EQ(dispatch::choosePath(Path::Sse2, 1), Path::Scalar);
  EXPECT_EQ(dispatch::choosePath(Path::Sse2, 0), Path::Sse2);
  EXPECT_EQ(dispatch::choosePath(Path::Sse2, 4), Path::Sse2);
  EXPECT_EQ(dispatch::choosePath(Path::Avx2, -1), Path::Avx2);
  EXPECT_EQ(dispatch::choosePath(Path::Avx2, 4), Path::Avx2);
  EXPECT_EQ(dispatch::choosePath(Path::Avx2, 5), Path::Avx2);
  EXPECT_EQ(dispatch::choosePath(Path::Avx512, 4), Path::Avx512);
  EXPECT_EQ(dispatch::choosePath(Path::Avx512, 3), Path::Avx2);
  EXPECT_EQ(dispatch::choosePath(Path::Avx512, 0), Path::Avx512);
}

TEST(Dispatch, BestPathIsAVectorPath) { EXPECT_GE(dispatch::bestPath(), Path::Sse2); }

} // namespace
