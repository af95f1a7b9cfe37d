// The module file checked before it is mapped: copies of the real module
// with one field of their ELF structure changed, truncated copies, and
// files that are no library at all (a FIFO, a device). Each is refused
// with a message naming what is wrong, without blocking and without the
// loader touching a byte past the end of the file.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "kx/support.hpp"
#include "tests/runtime/fixtures.h"
#include "tests/tool/temp_folder.hpp"

namespace {

using Bytes = std::vector<char>;

// A file that cannot be opened gives an empty vector, which the size check in SetUp turns into a
// failure.
Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Holds the real module's bytes for each test. Tests change or shorten copies of them in memory,
// write the result to the temporary folder and load it from there, so the built module is never
// touched.
class ModuleFile : public kelto::test::TempFolderTest {
protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    module_ = readAll(fixtures::keltoPath());
    // Makes sure that reading the ELF header at offset 0 stays inside the buffer.
    ASSERT_GT(module_.size(), sizeof(ElfW(Ehdr)));
  }

  // Replaces a file of the same name. The stream is a temporary that ends with its statement, so
  // the bytes are flushed and the file closed before the path is returned.
  std::string write(const std::string& name, const Bytes& bytes) const {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // Copies the bytes out instead of casting the pointer, since an offset in the file need not be
  // aligned for T. Nothing is checked here: the caller must keep offset + sizeof(T) within the
  // buffer.
  template <class T> T at(const Bytes& bytes, size_t offset) const {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
  }
  // Overwrites in place and keeps the length, so offsets found earlier stay valid. The same bounds
  // rule applies as for at().
  template <class T> void put(Bytes& bytes, size_t offset, const T& value) const {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
  }

  // The offset of the first program header of a type.
  size_t programHeader(const Bytes& bytes, uint32_t type) const {
    const auto header = at<ElfW(Ehdr)>(bytes, 0);
    for (size_t i = 0; i < header.e_phnum; ++i) {
      // ElfW picks the 32-bit or 64-bit structures of this build, so the module must be of the
      // same class as the test program.
      const size_t offset = header.e_phoff + i * sizeof(ElfW(Phdr));
      if (at<ElfW(Phdr)>(bytes, offset).p_type == type) {
        return offset;
      }
    }
    // Records a failure but does not stop the test; the caller goes on with offset 0.
    ADD_FAILURE() << "no program header of type " << type;
    return 0;
  }
  // The end of the file's loaded part: the last byte any segment maps.
  size_t loadedEnd(const Bytes& bytes) const {
    const auto header = at<ElfW(Ehdr)>(bytes, 0);
    size_t end = 0;
    for (size_t i = 0; i < header.e_phnum; ++i) {
      const auto segment = at<ElfW(Phdr)>(bytes, header.e_phoff + i * sizeof(ElfW(Phdr)));
      if (segment.p_type == PT_LOAD) {
        // Uses the size in the file, not in memory, because zero-filled data takes no bytes in the
        // file. A segment at 0x2000 with 0x300 bytes ends at 0x2300. Whatever the file holds after
        // the last segment does not count.
        end = std::max<size_t>(end, segment.p_offset + segment.p_filesz);
      }
    }
    return end;
  }
  // The offset of the first dynamic entry with a tag.
  size_t dynamicEntry(const Bytes& bytes, int64_t tag) const {
    const auto dynamic = at<ElfW(Phdr)>(bytes, programHeader(bytes, PT_DYNAMIC));
    // Walks the whole segment and does not stop at DT_NULL.
    for (size_t offset = dynamic.p_offset; offset < dynamic.p_offset + dynamic.p_filesz;
         offset += sizeof(ElfW(Dyn))) {
      if (at<ElfW(Dyn)>(bytes, offset).d_tag == tag) {
        return offset;
      }
    }
    ADD_FAILURE() << "no dynamic entry of tag " << tag;
    return 0;
  }
  // The offset of the first occurrence of a NUL-terminated text.
  size_t text(const Bytes& bytes, const std::string& what) const {
    const std::string_view all(bytes.data(), bytes.size());
    // The extra character is the terminating NUL, so the match must end where the text ends:
    // "libm.so" is not found in "libm.so.6".
    const size_t found = all.find(std::string_view(what.c_str(), what.size() + 1));
    EXPECT_NE(found, std::string_view::npos) << what;
    return found;
  }

  Bytes module_;
};

TEST_F(ModuleFile, AnUnchangedCopyLoads) {
  // Its run-path, $ORIGIN/../lib, finds the build tree's libraries.
  std::filesystem::create_directory(dir_ / "modules");
  std::filesystem::create_directory_symlink(std::string(KELTO_BINARY_DIR) + "/lib", dir_ / "lib");
  const std::string path = write("modules/libkx.copy.so", module_);
  // Shows that the bytes load when unchanged, so the refusals in the tests below come from the
  // changes made there.
  EXPECT_EQ(kx::Module::load(path).info().kernels.size(), 4u);
}

TEST_F(ModuleFile, ChangedStructureIsRefused) {
  using Change = std::function<void(Bytes&)>;
  struct Case {
    const char* name;
    Change change;
    std::string message;
  };
  // Gives the first entry of one tag another tag and leaves its value alone. The section keeps its
  // size and its number of entries, so only the tag can be the reason for the refusal.
  const auto setTag = [this](int64_t from, int64_t to) {
    return [this, from, to](Bytes& b) {
      const size_t entry = dynamicEntry(b, from);
      auto dyn = at<ElfW(Dyn)>(b, entry);
      // The type of d_tag differs between the ELF classes, hence the cast to whatever it is here.
      dyn.d_tag = static_cast<decltype(dyn.d_tag)>(to);
      put(b, entry, dyn);
    };
  };
  // The new name must be as long as the old one: only its characters are copied, and the old NUL
  // ends it. "libm.so" and "libq.so" both have 7, so no other string moves.
  const auto rename = [this](const std::string& from, const std::string& to) {
    return [this, from, to](Bytes& b) {
      std::memcpy(b.data() + text(b, from), to.c_str(), to.size());
    };
  };
  // Adds to the flags already set on the first segment of the type, so the segment keeps its other
  // permissions.
  const auto addFlags = [this](uint32_t type, uint32_t flags) {
    return [this, type, flags](Bytes& b) {
      const size_t offset = programHeader(b, type);
      auto segment = at<ElfW(Phdr)>(b, offset);
      segment.p_flags |= flags;
      put(b, offset, segment);
    };
  };
  const std::vector<Case> cases = {
      {"not ELF", [](Bytes& b) { b[1] = 'X'; }, "it is not an ELF shared library"},
      {"other class",
       [](Bytes& b) { b[EI_CLASS] = b[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64; },
       "the ELF class or byte order differs from this runtime's"},
      {"other machine",
       [this](Bytes& b) {
         auto header = at<ElfW(Ehdr)>(b, 0);
         // EM_RISCV is 243, the number the expected message names.
         header.e_machine = EM_RISCV;
         put(b, 0, header);
       },
       "it is built for ELF machine 243, not for"},
      {"an executable",
       [this](Bytes& b) {
         auto header = at<ElfW(Ehdr)>(b, 0);
         header.e_type = ET_EXEC;
         put(b, 0, header);
       },
       "it is not a shared library (ELF type 2)"},
      {"program headers past the end",
       [this](Bytes& b) {
         auto header = at<ElfW(Ehdr)>(b, 0);
         // Only 8 bytes remain after this offset, fewer than a single program header needs in
         // either ELF class.
         header.e_phoff = static_cast<decltype(header.e_phoff)>(b.size() - 8);
         put(b, 0, header);
       },
       "do not lie within the file of"},
      {"DT_INIT", setTag(DT_SONAME, DT_INIT), "an initialisation function (DT_INIT)"},
      {"DT_INIT_ARRAY", setTag(DT_SONAME, DT_INIT_ARRAY), "initialisation functions"},
      {"DT_PREINIT_ARRAY", setTag(DT_SONAME, DT_PREINIT_ARRAY), "pre-initialisation functions"},
      {"DT_FINI", setTag(DT_SONAME, DT_FINI), "a finalisation function (DT_FINI)"},
      {"DT_FINI_ARRAY", setTag(DT_SONAME, DT_FINI_ARRAY), "finalisation functions"},
      {"DT_TEXTREL", setTag(DT_SONAME, DT_TEXTREL), "text relocations (DT_TEXTREL)"},
      {"DT_AUDIT", setTag(DT_SONAME, DT_AUDIT), "an audit library"},
      {"DT_FILTER", setTag(DT_SONAME, DT_FILTER), "a filter library"},
      {"no DT_NULL",
       [this](Bytes& b) {
         const auto dynamic = at<ElfW(Phdr)>(b, programHeader(b, PT_DYNAMIC));
         for (size_t offset = dynamic.p_offset; offset < dynamic.p_offset + dynamic.p_filesz;
              offset += sizeof(ElfW(Dyn))) {
           auto dyn = at<ElfW(Dyn)>(b, offset);
           // Replaces each DT_NULL, not just the first, since further ones may follow as padding
           // and any of them would still end the section.
           if (dyn.d_tag == DT_NULL) {
             dyn.d_tag = DT_DEBUG;
             put(b, offset, dyn);
           }
         }
       },
       "its dynamic section does not end"},
      {"a needed library renamed", rename("libm.so", "libq.so"),
       "it needs the library \"libq.so\"; a module needs exactly"},
      {"a needed library left out", setTag(DT_NEEDED, DT_DEBUG),
       "it needs 2 of the libraries libKXSupport.so, libm.so and libc.so"},
      {"another import", rename("kxClearObject", "kxClearObjecX"),
       "it imports \"kxClearObjecX\"; the only symbol a module may import is kxClearObject"},
      {"executable stack", addFlags(PT_GNU_STACK, PF_X), "it asks for an executable stack"},
      {"writable code", addFlags(PT_LOAD, PF_W | PF_X), "is both writable and executable"},
      {"truncated to half the loaded part", [this](Bytes& b) { b.resize(loadedEnd(b) / 2); },
       "it is truncated or damaged"},
      {"one byte short of the loaded part", [this](Bytes& b) { b.resize(loadedEnd(b) - 1); },
       "it is truncated or damaged"},
      {"only the header", [](Bytes& b) { b.resize(sizeof(ElfW(Ehdr))); }, "do not lie within"},
      {"empty", [](Bytes& b) { b.clear(); }, "it is not an ELF shared library"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the unchanged module again, so each case carries exactly one change.
    Bytes bytes = module_;
    c.change(bytes);
    const std::string path = write("libkx.changed.so", bytes);
    // Expects both the prefix with the path and the case's own reason, so a refusal for another
    // cause does not pass.
    fixtures::expectError([&] { kx::Module::load(path); }, kx::ErrorCode::LoadFailed,
                          {"cannot load module " + path + ": ", c.message});
  }
}

TEST_F(ModuleFile, EveryTruncationIsRefusedWithoutACrash) {
  // dlopen maps a truncated file and faults (SIGBUS) on the first page past
  // its end; the check refuses every length short of the whole file.
  const size_t end = loadedEnd(module_);
  // Tries about 61 lengths spread over the loaded part: an end of 6100 gives steps of 100, from 0
  // to 6000. The minimum of 1 keeps the loop moving if the end is below 61.
  const size_t step = std::max<size_t>(1, end / 61);
  for (size_t size = 0; size < end; size += step) {
    SCOPED_TRACE(size);
    const std::string path =
        write("libkx.short.so", Bytes(module_.begin(), module_.begin() + static_cast<long>(size)));
    // Only the error type is checked, because the reason depends on where the cut falls.
    EXPECT_THROW(kx::Module::load(path), kx::Error);
  }
}

TEST_F(ModuleFile, FilesThatAreNoLibraryAreRefusedAtOnce) {
  const std::string fifo = (dir_ / "libkx.fifo.so").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO with no writer for reading would wait for ever.
  fixtures::expectError(
      [&] { kx::Module::load(fifo); }, kx::ErrorCode::LoadFailed,
      {"cannot load module " + fifo + ": it is a FIFO; a module is a shared library file"});
  // Reading this device to its end would never finish.
  fixtures::expectError([&] { kx::Module::load("/dev/zero"); }, kx::ErrorCode::LoadFailed,
                        {"cannot load module /dev/zero: it is a character device"});
  fixtures::expectError([&] { kx::Module::load(dir_.string() + "/"); }, kx::ErrorCode::LoadFailed,
                        {"it is a folder"});
  // The reason here is the system's own text for a missing file.
  fixtures::expectError([&] { kx::Module::load(dir_.string() + "/absent.so"); },
                        kx::ErrorCode::LoadFailed, {"No such file or directory"});
}

} // namespace
