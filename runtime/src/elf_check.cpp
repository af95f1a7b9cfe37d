/*
 * Decides from a file's bytes, before it is loaded, whether an ELF shared library is acceptable as
 * a module. readModuleFile brings a regular file of limited size into memory, and checkModuleImage
 * takes those bytes through the header, segments, dynamic section, needed libraries, symbols and
 * relocations. The order matters, because later steps read at offsets and use counts that earlier
 * ones have bounded. A failed check throws a LoadFailed error through refuse, so code after a
 * check can rely on it. What comes back is a ModuleLayout, the address ranges that its writable
 * and executable queries search.
 */
#include "elf_check.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "errors.h"
#include "kx/support.hpp"

namespace kx::detail {

namespace {

#if defined(__x86_64__)
// These follow the target the runtime is compiled for, as a module runs inside the same process.
// The relocation type is the one whose resolver function the dynamic loader calls while loading.
constexpr unsigned kMachine = EM_X86_64;
constexpr const char* kMachineName = "x86-64";
constexpr uint32_t kIndirectRelocation = R_X86_64_IRELATIVE;
#elif defined(__arm__)
constexpr unsigned kMachine = EM_ARM;
constexpr const char* kMachineName = "ARM";
constexpr uint32_t kIndirectRelocation = R_ARM_IRELATIVE;
#elif defined(__aarch64__)
constexpr unsigned kMachine = EM_AARCH64;
constexpr const char* kMachineName = "AArch64";
constexpr uint32_t kIndirectRelocation = R_AARCH64_IRELATIVE;
#elif defined(__i386__)
constexpr unsigned kMachine = EM_386;
constexpr const char* kMachineName = "x86";
constexpr uint32_t kIndirectRelocation = R_386_IRELATIVE;
#else
#error "the module check knows no ELF machine for this target"
#endif

#if __SIZEOF_POINTER__ == 8
// Taken from the pointer size and not from the machine, so that it agrees with ElfW, which picks
// the structure sizes used to read the file.
constexpr unsigned char kClass = ELFCLASS64;
constexpr const char* kClassName = "64-bit";
#else
constexpr unsigned char kClass = ELFCLASS32;
constexpr const char* kClassName = "32-bit";
#endif
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kData = ELFDATA2LSB;
#else
constexpr unsigned char kData = ELFDATA2MSB;
#endif

using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);
using Dyn = ElfW(Dyn);
using Sym = ElfW(Sym);

// The most program headers and symbols accepted; a module has a handful of
// the first and a few dozen of the second.
constexpr uint64_t kMaxProgramHeaders = 256;
// 1048576 symbols. The limit also ends the chain walk in symbolCount and keeps symbols *
// sizeof(Sym) far from overflowing.
constexpr uint64_t kMaxSymbols = 1u << 20;

[[noreturn]] void refuse(const std::string& why) { throw Error(ErrorCode::LoadFailed, why); }

// The loop body runs before the test, so 0 gives "0x0". For 31 it puts f down first, then 1 in
// front of it: "0x1f".
std::string hex(uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[value & 0xf]);
    value >>= 4;
  } while (value != 0);
  return "0x" + digits;
}

// A view of the file's bytes plus its loaded segments, unrelated to the pixel image kx::Image. It
// copies nothing, so the bytes must outlive it.
class Image {
public:
  explicit Image(std::string_view file) : file_(file) {}

  // True when [offset, offset + size) lies inside the file.
  bool inside(uint64_t offset, uint64_t size) const {
    // Written with a subtraction because offset + size could wrap. In a file of 100 bytes, offset
    // 90 takes a size of 10 but not 11, and offset 100 takes only size 0.
    return offset <= file_.size() && size <= file_.size() - offset;
  }

  // Has no bounds check: the caller must first have established the range with inside() or
  // offsetOf(). The memcpy is needed because a file offset need not be aligned for T.
  template <class T> T at(uint64_t offset) const {
    T value;
    std::memcpy(&value, file_.data() + static_cast<size_t>(offset), sizeof value);
    return value;
  }

  uint64_t size() const { return file_.size(); }
  std::string_view bytes() const { return file_; }

  // The file offset of [address, address + size) of the loaded image, which
  // must lie in the file-backed part of one loaded segment; `what` names it
  // in the message otherwise.
  uint64_t offsetOf(uint64_t address, uint64_t size, const std::string& what) const {
    // Limited to p_filesz, since memory past it is zero-filled and has no bytes in the file. With
    // a segment at 0x1000, file offset 0x400 and 0x200 file bytes, address 0x1080 gives offset
    // 0x480. checkSegments accepted the segment only if it lay inside the file, so the result can
    // be passed to at().
    for (const Phdr& load : loads) {
      if (address >= load.p_vaddr && address - load.p_vaddr <= load.p_filesz &&
          size <= load.p_filesz - (address - load.p_vaddr)) {
        return load.p_offset + (address - load.p_vaddr);
      }
    }
    refuse(what + " (" + std::to_string(size) + " bytes at " + hex(address) +
           ") lies outside the loaded part of the file");
  }

  // Filled by checkSegments; until then offsetOf() refuses every address.
  std::vector<Phdr> loads;

private:
  std::string_view file_;
};

void checkHeader(const Image& image, Ehdr& header) {
  // The size comes first, because the comparison and the copy of the header both read from the
  // start of the file.
  if (image.size() < sizeof(Ehdr) || std::memcmp(image.bytes().data(), ELFMAG, SELFMAG) != 0) {
    refuse("it is not an ELF shared library (the file does not start with an ELF header)");
  }
  header = image.at<Ehdr>(0);
  // Checked before the other fields, as their widths and byte order depend on it; e_ident itself
  // is a plain byte array.
  if (header.e_ident[EI_CLASS] != kClass || header.e_ident[EI_DATA] != kData) {
    refuse(std::string("it is not a ") + kClassName + " " + kMachineName +
           " library (the ELF class or byte order differs from this runtime's)");
  }
  if (header.e_ident[EI_VERSION] != EV_CURRENT || header.e_version != EV_CURRENT) {
    refuse("its ELF version is not 1");
  }
  if (header.e_machine != kMachine) {
    refuse("it is built for ELF machine " + std::to_string(header.e_machine) + ", not for " +
           kMachineName + " (" + std::to_string(kMachine) + ") as this runtime is");
  }
  if (header.e_type != ET_DYN) {
    refuse("it is not a shared library (ELF type " + std::to_string(header.e_type) + ")");
  }
  // The entry size must match exactly, because the table is indexed in steps of sizeof(Phdr). With
  // at most 256 entries the 64-bit product cannot overflow.
  if (header.e_phentsize != sizeof(Phdr) || header.e_phnum == 0 ||
      header.e_phnum > kMaxProgramHeaders ||
      !image.inside(header.e_phoff, uint64_t{header.e_phnum} * sizeof(Phdr))) {
    refuse("its program headers (" + std::to_string(header.e_phnum) + " of " +
           std::to_string(header.e_phentsize) + " bytes at offset " +
           std::to_string(header.e_phoff) + ") do not lie within the file of " +
           std::to_string(image.size()) + " bytes");
  }
}

// The segments: each loaded one within the file, none both writable and
// executable, no executable stack. Returns the dynamic segment.
Phdr checkSegments(Image& image, const Ehdr& header, ModuleLayout& layout) {
  // Collected in a list so that a missing dynamic segment and a second one are both caught after
  // the loop.
  std::vector<Phdr> dynamics;
  for (uint64_t i = 0; i < header.e_phnum; ++i) {
    const auto segment = image.at<Phdr>(header.e_phoff + i * sizeof(Phdr));
    const bool writable = (segment.p_flags & PF_W) != 0;
    const bool executable = (segment.p_flags & PF_X) != 0;
    switch (segment.p_type) {
    case PT_LOAD:
      if (!image.inside(segment.p_offset, segment.p_filesz)) {
        refuse("it is truncated or damaged: segment " + std::to_string(i) + " needs bytes " +
               std::to_string(segment.p_offset) + " to " +
               std::to_string(uint64_t{segment.p_offset} + segment.p_filesz) +
               " of the file, which has " + std::to_string(image.size()));
      }
      // The second half keeps the end address computed below from wrapping.
      if (segment.p_filesz > segment.p_memsz ||
          segment.p_memsz > UINT64_MAX - uint64_t{segment.p_vaddr}) {
        refuse("segment " + std::to_string(i) + " has more bytes in the file than in memory");
      }
      if (writable && executable) {
        refuse("segment " + std::to_string(i) +
               " is both writable and executable; a module's code must be read-only");
      }
      image.loads.push_back(segment);
      // The end comes from p_memsz, so zero-filled data counts as part of the segment. At 0x3000
      // with 0x100 bytes in the file and 0x500 in memory, the range is 0x3000 to 0x3500.
      layout.segments.push_back(
          {segment.p_vaddr, uint64_t{segment.p_vaddr} + segment.p_memsz, writable, executable});
      break;
    case PT_DYNAMIC:
      dynamics.push_back(segment);
      break;
    case PT_GNU_RELRO:
      if (segment.p_memsz > UINT64_MAX - uint64_t{segment.p_vaddr}) {
        refuse("its read-only-after-relocation range is out of bounds");
      }
      // The loader makes this range read-only once relocation is done, so ModuleLayout::writable
      // has to exclude it although its segment is writable.
      layout.relro.push_back(
          {segment.p_vaddr, uint64_t{segment.p_vaddr} + segment.p_memsz, false, false});
      break;
    case PT_GNU_STACK:
      if (executable) {
        refuse("it asks for an executable stack, which would make every thread's stack "
               "executable; a module must not");
      }
      break;
    default:
      break;
    }
  }
  if (image.loads.empty()) {
    refuse("it has no loadable segment");
  }
  if (dynamics.size() != 1) {
    refuse("it has " + std::to_string(dynamics.size()) +
           " dynamic segments; a shared library has one");
  }
  const Phdr& dynamic = dynamics.front();
  if (!image.inside(dynamic.p_offset, dynamic.p_filesz)) {
    refuse("it is truncated or damaged: its dynamic section lies past the end of the file");
  }
  return dynamic;
}

// Returns the words that follow "it has" in the refusal, or null for a tag that is not forbidden.
// The size tags count as well, so an array is refused even if only its size entry is there.
const char* forbiddenTag(uint64_t tag) {
  switch (tag) {
  case DT_INIT:
    return "an initialisation function (DT_INIT)";
  case DT_INIT_ARRAY:
  case DT_INIT_ARRAYSZ:
    return "initialisation functions (DT_INIT_ARRAY, such as constructors)";
  case DT_PREINIT_ARRAY:
  case DT_PREINIT_ARRAYSZ:
    return "pre-initialisation functions (DT_PREINIT_ARRAY)";
  case DT_FINI:
    return "a finalisation function (DT_FINI)";
  case DT_FINI_ARRAY:
  case DT_FINI_ARRAYSZ:
    return "finalisation functions (DT_FINI_ARRAY, such as static destructors)";
  case DT_TEXTREL:
    return "text relocations (DT_TEXTREL)";
  case DT_AUDIT:
  case DT_DEPAUDIT:
    return "an audit library (DT_AUDIT)";
  case DT_AUXILIARY:
  case DT_FILTER:
    return "a filter library (DT_FILTER)";
  default:
    return nullptr;
  }
}

// The table locations and needed names as the dynamic section states them. Locations are addresses
// in the loaded image and must go through offsetOf before they are read. The has and present flags
// tell an absent table from one at address 0.
struct Dynamic {
  std::vector<uint64_t> needed; // string table offsets
  // syment starts at the expected size, so a file without DT_SYMENT passes the size check.
  uint64_t strtab = 0, strsz = 0, symtab = 0, syment = sizeof(Sym);
  uint64_t hash = 0, gnuHash = 0;
  bool hasStrtab = false, hasSymtab = false, hasHash = false, hasGnuHash = false;
  // Relocation tables: address, size, entry size, and whether with addends.
  struct Table {
    uint64_t address = 0, size = 0, entry = 0;
    bool present = false, addends = false;
  };
  Table rel, rela, plt;
  uint64_t pltKind = 0;
};

Dynamic readDynamic(const Image& image, const Phdr& segment) {
  Dynamic d;
  // The division drops a partial entry at the end: 100 bytes of 16-byte entries count as 6.
  const uint64_t count = segment.p_filesz / sizeof(Dyn);
  bool ended = false;
  for (uint64_t i = 0; i < count && !ended; ++i) {
    const auto entry = image.at<Dyn>(segment.p_offset + i * sizeof(Dyn));
    const auto tag = static_cast<uint64_t>(entry.d_tag);
    const uint64_t value = entry.d_un.d_val;
    // Tested before the switch, so a forbidden tag is refused whatever its value.
    if (const char* what = forbiddenTag(tag)) {
      refuse(std::string("it has ") + what +
             ", which would run when it is loaded or unloaded; a module must have none");
    }
    switch (tag) {
    case DT_NULL:
      ended = true;
      break;
    case DT_NEEDED:
      d.needed.push_back(value);
      break;
    case DT_FLAGS:
      // The same property as DT_TEXTREL, expressed as a flag bit.
      if ((value & DF_TEXTREL) != 0) {
        refuse("it has text relocations (DF_TEXTREL); a module must have none");
      }
      break;
    case DT_STRTAB:
      d.strtab = value;
      d.hasStrtab = true;
      break;
    case DT_STRSZ:
      d.strsz = value;
      break;
    case DT_SYMTAB:
      d.symtab = value;
      d.hasSymtab = true;
      break;
    case DT_SYMENT:
      d.syment = value;
      break;
    case DT_HASH:
      d.hash = value;
      d.hasHash = true;
      break;
    case DT_GNU_HASH:
      d.gnuHash = value;
      d.hasGnuHash = true;
      break;
    case DT_REL:
      d.rel.address = value;
      d.rel.present = true;
      break;
    case DT_RELSZ:
      d.rel.size = value;
      break;
    case DT_RELENT:
      d.rel.entry = value;
      break;
    case DT_RELA:
      d.rela.address = value;
      d.rela.present = true;
      d.rela.addends = true;
      break;
    case DT_RELASZ:
      d.rela.size = value;
      break;
    case DT_RELAENT:
      d.rela.entry = value;
      break;
    case DT_JMPREL:
      d.plt.address = value;
      d.plt.present = true;
      break;
    case DT_PLTRELSZ:
      d.plt.size = value;
      break;
    case DT_PLTREL:
      d.pltKind = value;
      break;
    default:
      break;
    }
  }
  // Running out of entries without DT_NULL is refused, as a reader that relies on the terminator
  // would go on past the section.
  if (!ended) {
    refuse("its dynamic section does not end (no DT_NULL entry)");
  }
  if (!d.hasStrtab || !d.hasSymtab || (!d.hasHash && !d.hasGnuHash)) {
    refuse("its dynamic section lacks a string table, a symbol table or a hash table");
  }
  if (d.syment != sizeof(Sym)) {
    refuse("its symbol entries are " + std::to_string(d.syment) + " bytes, not " +
           std::to_string(sizeof(Sym)));
  }
  // PLT relocations come in either form and have no entry-size tag of their own, so the size is
  // derived from DT_PLTREL. The kind is checked only when a PLT table is present.
  d.plt.entry = d.pltKind == DT_RELA ? sizeof(ElfW(Rela)) : sizeof(ElfW(Rel));
  d.plt.addends = d.pltKind == DT_RELA;
  if (d.plt.present && d.pltKind != DT_REL && d.pltKind != DT_RELA) {
    refuse("its PLT relocations are of unknown kind " + std::to_string(d.pltKind));
  }
  return d;
}

// A NUL-terminated name from the string table.
std::string_view stringAt(const Image& image, uint64_t tableOffset, uint64_t tableSize,
                          uint64_t index, const char* what) {
  // Has to precede the substr below, whose length, tableSize - index, would otherwise wrap.
  if (index >= tableSize) {
    refuse(std::string("the name of ") + what + " lies outside its string table");
  }
  // Cut off at the table's end, so the search for the terminator cannot run on into other parts of
  // the file. The caller must have shown that the whole table lies in the file.
  const std::string_view rest = image.bytes().substr(static_cast<size_t>(tableOffset + index),
                                                     static_cast<size_t>(tableSize - index));
  const size_t end = rest.find('\0');
  if (end == std::string_view::npos) {
    refuse(std::string("the name of ") + what + " does not end inside its string table");
  }
  return rest.substr(0, end);
}

// The number of dynamic symbols, from the hash table.
uint64_t symbolCount(const Image& image, const Dynamic& d) {
  // The chain array has one entry for each symbol, so its length, the second word of the table, is
  // the symbol count. The value is returned as found, and checkModuleImage applies the limit.
  if (d.hasHash) {
    const uint64_t at = image.offsetOf(d.hash, 8, "the symbol hash table");
    return image.at<uint32_t>(at + 4); // nchain
  }
  // GNU hash: buckets hold the first symbol of each chain; the last chain
  // ends at the entry with its low bit set.
  const uint64_t head = image.offsetOf(d.gnuHash, 16, "the GNU symbol hash table");
  const uint32_t buckets = image.at<uint32_t>(head);
  const uint32_t first = image.at<uint32_t>(head + 4);
  const uint32_t bloomWords = image.at<uint32_t>(head + 8);
  // The header is four 32-bit words, followed by a Bloom filter of pointer-sized words and then
  // the buckets. On a 64-bit target with 2 filter words, the buckets start 16 + 16 = 32 bytes in.
  const uint64_t bucketStart =
      d.gnuHash + 16 + uint64_t{bloomWords} * sizeof(ElfW(Addr)); // in memory
  const uint64_t bucketsAt =
      image.offsetOf(bucketStart, uint64_t{buckets} * 4, "the GNU hash table's buckets");
  uint32_t last = 0;
  for (uint32_t b = 0; b < buckets; ++b) {
    // An empty bucket holds 0, so it does not affect the maximum.
    last = std::max(last, image.at<uint32_t>(bucketsAt + uint64_t{b} * 4));
  }
  // No bucket is in use, which leaves only the symbols before the first hashed one.
  if (last < first) {
    return first;
  }
  const uint64_t chains = bucketStart + uint64_t{buckets} * 4;
  // Chain words are numbered from first. With first 5 and last 9, the walk reads at byte 16 and,
  // if that low bit is clear, at byte 20 for symbol 10; a set bit there gives a count of 11.
  for (uint64_t symbol = last;; ++symbol) {
    // Without this limit, a chain with no end mark would be followed until it left the segment.
    if (symbol >= kMaxSymbols) {
      refuse("its GNU hash table's last chain does not end");
    }
    const uint64_t at =
        image.offsetOf(chains + (symbol - first) * 4, 4, "the GNU hash table's chains");
    if ((image.at<uint32_t>(at) & 1) != 0) {
      return symbol + 1;
    }
  }
}

void checkRelocations(const Image& image, const Dynamic::Table& table, const char* name,
                      uint64_t symbols) {
  if (!table.present || table.size == 0) {
    return;
  }
  const uint64_t entry = table.addends ? sizeof(ElfW(Rela)) : sizeof(ElfW(Rel));
  // An entry size of 0 means the file did not state one, and the expected size is then used.
  if (table.entry != 0 && table.entry != entry) {
    refuse(std::string("its ") + name + " relocation entries are " + std::to_string(table.entry) +
           " bytes, not " + std::to_string(entry));
  }
  const uint64_t at =
      image.offsetOf(table.address, table.size, std::string("its ") + name + " relocations");
  for (uint64_t offset = 0; offset + entry <= table.size; offset += entry) {
    // Reading the shorter Rel serves both forms, because Rela starts with the same two fields and
    // only adds the addend after them.
    const auto info = image.at<ElfW(Rel)>(at + offset).r_info;
#if __SIZEOF_POINTER__ == 8
    const uint64_t type = ELF64_R_TYPE(info), symbol = ELF64_R_SYM(info);
#else
    const uint64_t type = ELF32_R_TYPE(info), symbol = ELF32_R_SYM(info);
#endif
    if (type == kIndirectRelocation) {
      refuse("it has an indirect relocation, whose resolver function would run when it is "
             "loaded; a module must have none");
    }
    // checkModuleImage examines just the symbols below this count, so a higher index would bring
    // in one whose name and import were not checked. Of 12 symbols, index 11 is the last accepted.
    if (symbol >= symbols) {
      refuse(std::string("a ") + name + " relocation names symbol " + std::to_string(symbol) +
             ", past the " + std::to_string(symbols) + " symbols of the module");
    }
  }
}

} // namespace

// True only if the whole range lies in one writable segment and no byte of it is in a
// read-only-after-relocation range. A range that spans two segments is refused even if both are
// writable.
bool ModuleLayout::writable(uint64_t address, uint64_t size) const {
  if (size > UINT64_MAX - address) {
    return false;
  }
  const uint64_t end = address + size;
  const bool inWritable = std::any_of(segments.begin(), segments.end(), [&](const Range& r) {
    return r.writable && address >= r.start && end <= r.end;
  });
  // Ends are exclusive, so a range starting at 0x3000 does not touch one that ends there.
  const bool touchesRelro = std::any_of(
      relro.begin(), relro.end(), [&](const Range& r) { return address < r.end && end > r.start; });
  return inWritable && !touchesRelro;
}

bool ModuleLayout::executable(uint64_t address) const {
  return std::any_of(segments.begin(), segments.end(), [&](const Range& r) {
    return r.executable && address >= r.start && address < r.end;
  });
}

std::string readModuleFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO with no writer, or a device, returns at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Copied at once, because later calls may change errno.
    const int err = errno;
    refuse(std::strerror(err));
  }
  // Closes the descriptor on every way out, including the exceptions thrown by refuse.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } const closer{fd};
  struct stat status {};
  // Asks about the open descriptor and not the path, so the type and size belong to the very file
  // that is read below, even if the path is replaced meanwhile.
  if (::fstat(fd, &status) != 0) {
    const int err = errno;
    refuse(std::strerror(err));
  }
  if (!S_ISREG(status.st_mode)) {
    const char* kind = S_ISDIR(status.st_mode)    ? "a folder"
                       : S_ISFIFO(status.st_mode) ? "a FIFO"
                       : S_ISCHR(status.st_mode)  ? "a character device"
                       : S_ISBLK(status.st_mode)  ? "a block device"
                       : S_ISSOCK(status.st_mode) ? "a socket"
                                                  : "not a regular file";
    refuse(std::string("it is ") + kind + "; a module is a shared library file");
  }
  // Comes before the buffer is allocated, so a huge file costs no memory. The cast makes a
  // negative size enormous, which is refused too.
  if (static_cast<uint64_t>(status.st_size) > kMaxModuleBytes) {
    refuse("it is " + std::to_string(status.st_size) + " bytes long; a module is at most " +
           std::to_string(kMaxModuleBytes) + " bytes");
  }
  std::string bytes(static_cast<size_t>(status.st_size), '\0');
  size_t done = 0;
  // read() may return less than asked, so it is repeated from where it stopped. An interrupted
  // call is simply tried again.
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      const int err = errno;
      refuse(std::string("cannot read it: ") + std::strerror(err));
    }
    if (got == 0) {
      break; // shrunk while read: checked as it is
    }
    done += static_cast<size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

// The layout returned holds only numbers, so it may outlive the file's bytes.
ModuleLayout checkModuleImage(std::string_view file) {
  Image image(file);
  Ehdr header{};
  checkHeader(image, header);
  ModuleLayout layout;
  const Phdr dynamicSegment = checkSegments(image, header, layout);
  const Dynamic dynamic = readDynamic(image, dynamicSegment);

  // Proves that the whole string table lies in the file, which stringAt relies on for each name it
  // looks up.
  const uint64_t strtab = image.offsetOf(dynamic.strtab, dynamic.strsz, "its string table");

  static const std::set<std::string_view> kNeeded = {"libKXSupport.so", "libm.so", "libc.so"};
  std::set<std::string_view> needed;
  for (const uint64_t name : dynamic.needed) {
    const std::string_view library =
        stringAt(image, strtab, dynamic.strsz, name, "a needed library");
    if (kNeeded.count(library) == 0) {
      refuse("it needs the library " + quoted(library) +
             "; a module needs exactly libKXSupport.so, libm.so and libc.so");
    }
    if (!needed.insert(library).second) {
      refuse("it names the library " + quoted(library) + " as needed twice");
    }
  }
  // Unknown and repeated names were refused above, so equal counts mean equal sets. A file needing
  // only libm.so and libc.so has 2 of the 3 and is refused.
  if (needed.size() != kNeeded.size()) {
    refuse("it needs " + std::to_string(needed.size()) +
           " of the libraries libKXSupport.so, libm.so and libc.so; a module needs all three");
  }

  const uint64_t symbols = symbolCount(image, dynamic);
  // Must come before the multiplication and the loop below, which take the count from the file.
  if (symbols > kMaxSymbols) {
    refuse("its hash table declares " + std::to_string(symbols) + " symbols; the limit is " +
           std::to_string(kMaxSymbols));
  }
  const uint64_t symtab = image.offsetOf(dynamic.symtab, symbols * sizeof(Sym), "its symbol table");
  // Starts at 1 because entry 0 of an ELF symbol table is the reserved null symbol.
  for (uint64_t i = 1; i < symbols; ++i) {
    const auto symbol = image.at<Sym>(symtab + i * sizeof(Sym));
    const std::string_view name =
        stringAt(image, strtab, dynamic.strsz, symbol.st_name, "a symbol");
    // The type is the low four bits of st_info in both ELF classes, so the 64-bit macro works for
    // 32-bit files too.
    if (ELF64_ST_TYPE(symbol.st_info) == STT_GNU_IFUNC) {
      refuse("its symbol " + quoted(name) +
             " is an indirect function, whose resolver would run when it is loaded; a module "
             "must have none");
    }
    // An undefined section index marks an import. The binding is not looked at, so a weak import
    // is held to the same rule.
    if (symbol.st_shndx == SHN_UNDEF) {
      if (name != "kxClearObject") {
        refuse("it imports " + quoted(name) +
               "; the only symbol a module may import is "
               "kxClearObject");
      }
    }
  }
  // Needs the symbol count from above. A table the module does not have is passed over.
  checkRelocations(image, dynamic.rel, "REL", symbols);
  checkRelocations(image, dynamic.rela, "RELA", symbols);
  checkRelocations(image, dynamic.plt, "PLT", symbols);
  return layout;
}

} // namespace kx::detail
