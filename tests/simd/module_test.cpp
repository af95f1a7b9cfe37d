// The built module's own entries, in a process started with KELTO_SIMD set
// (or not): the module must take the path that value asks for (or the best
// one when the CPU lacks it or the value names none), and its output must be
// the scalar path's, byte for byte. CTest runs this program once per value.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "module_fixture.h"
#include "paths.h"

namespace {

using kernels::Path;

// The path KELTO_SIMD asks for, worked out here rather than by the module's
// code: the value's path if the CPU has it, the best path otherwise.
Path expectedPath() {
  const char* value = std::getenv("KELTO_SIMD");
  const Path best = dispatch::bestPath();
  if (value == nullptr) {
    return best;
  }
  const std::string v = value;
  if (v == "scalar") {
    return Path::Scalar;
  }
  if (v == "sse2") {
    return Path::Sse2;
  }
  if (v == "avx2" && best >= Path::Avx2) {
    return Path::Avx2;
  }
  if (v == "avx512" && best == Path::Avx512) {
    return Path::Avx512;
  }
  return best;
}

// The address of a local (hidden) data symbol of a loaded module, from the
// file's full symbol table and the module's load address.
const int* localSymbol(void* handle, const std::string& file, const char* name) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  if (bytes.size() < sizeof(Elf64_Ehdr)) {
    return nullptr;
  }
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  std::memcpy(sections.data(), bytes.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type != SHT_SYMTAB) {
      continue;
    }
    const char* names = bytes.data() + sections[section.sh_link].sh_offset;
    for (size_t i = 0; i < section.sh_size / sizeof(Elf64_Sym); ++i) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, bytes.data() + section.sh_offset + i * sizeof symbol, sizeof symbol);
      if (std::strcmp(names + symbol.st_name, name) == 0) {
        link_map* map = nullptr;
        if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) {
          return nullptr;
        }
        return reinterpret_cast<const int*>(map->l_addr + symbol.st_value);
      }
    }
  }
  return nullptr;
}

TEST(ForcedPath, EntriesTakeTheRequestedPathAndMatchTheScalarPath) {
  LoadedModule module;
  ASSERT_NE(module.handle, nullptr);
  const char* value = std::getenv("KELTO_SIMD");
  SCOPED_TRACE(std::string("KELTO_SIMD=") + (value != nullptr ? value : "(unset)"));

  constexpr uint32_t kWidth = 1000;
  constexpr uint32_t kHeight = 24;
  std::mt19937 rng(5);
  TestMap upper(kWidth / 3 + 1, kHeight / 2 + 1);
  TestMap lower(kWidth / 3 + 1, kHeight / 2 + 1);
  std::uniform_real_distribution<float> level(0.0f, 255.0f);
  for (float& v : upper.data) {
    v = level(rng);
  }
  for (float& v : lower.data) {
    v = level(rng);
  }
  module.bind(upper, lower);
  module.set(0.7f, 1.4f, 1.0f / 3.0f, 0.5f);
  const frame::Settings settings{&upper.record, &lower.record, 0.7f, 1.4f, 1.0f / 3.0f, 0.5f};

  std::vector<uint8_t> in(4 * kWidth);
  for (int kernel = 0; kernel < simdtest::kKernelCount; ++kernel) {
    const ExpandFn entry = module.entry(simdtest::kKernelNames[kernel]);
    ASSERT_NE(entry, nullptr);
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint8_t& b : in) {
        b = static_cast<uint8_t>(rng());
      }
      std::vector<uint8_t> expected(in.size(), 0);
      std::vector<uint8_t> actual(in.size(), 0);
      // Spans of odd widths, so every path has a scalar tail.
      for (uint32_t x = 0; x < kWidth; x += 77) {
        const uint32_t end = std::min(kWidth, x + 77);
        ExpandParams params{};
        params.in = in.data() + 4 * size_t{x};
        params.out = expected.data() + 4 * size_t{x};
        params.y = y;
        simdtest::expandKernel(kernel, Path::Scalar, settings, &params, x, end);
        runSpan(entry, in, actual, y, x, end);
      }
      ASSERT_EQ(expected, actual) << simdtest::kKernelNames[kernel] << ", row " << y;
    }
  }

  // The entries have run, so the module has decided its path.
  const int* decided = localSymbol(module.handle, std::string(KELTO_MODULE_DIR) + "/libkx.kelto.so",
                                   "keltoSimdPath");
  ASSERT_NE(decided, nullptr) << "the module's symbol table has no keltoSimdPath";
  EXPECT_EQ(*decided, static_cast<int>(expectedPath()))
      << "expected the " << simdtest::pathName(expectedPath()) << " path";
}

} // namespace
