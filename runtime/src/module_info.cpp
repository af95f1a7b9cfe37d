// The parser of a module's .kx.info block. The block is strict 7-bit text:
// four sections in fixed order, each a "key: count" line followed by exactly
// that many item lines, every line ending in one line feed, and one NUL
// after the last line. Anything else is refused with the line at fault;
// nothing is read outside the block.
//
// Kernel slot 0 may be the placeholder "root" kernel with signature 0: a
// module without a root kernel still lists it, and it has no entry. Any
// other kernel of signature 0 is refused, since it could never be launched.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "errors.h"
#include "module_info.h"

namespace kx {

namespace {

// Compares against explicit ASCII ranges, so the answer does not depend on the locale. The empty
// test must come first because s[0] is read next. "_a1" passes and "1a" does not.
bool isIdentifier(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  const auto isAlpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (!isAlpha(s[0]) && s[0] != '_') {
    return false;
  }
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return isAlpha(c) || isDigit(c) || c == '_'; });
}

// TooLarge is kept apart from Malformed so that a caller can tell a well-formed number out of
// range from text that is no number.
enum class Number { Ok, Malformed, TooLarge };

// A plain decimal: digits only, no sign, no leading zero except "0" itself.
Number parseDecimal(std::string_view s, uint64_t limit, uint64_t& value) {
  // "0" passes while "00" and "07" are malformed, so each value has exactly one spelling. The
  // duplicate check on object slots compares text and depends on this.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) {
    return Number::Malformed;
  }
  value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') {
      return Number::Malformed;
    }
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps the value from wrapping: it is at most the limit before the
    // next multiplication, and the limits passed here fit in 32 bits. The scan stops at once, so
    // with a limit of 4096 "5000x" is TooLarge, not Malformed.
    if (value > limit) {
      return Number::TooLarge;
    }
  }
  return Number::Ok;
}

// A cursor over the text, where the order of calls is the grammar: each successful line() consumes
// one line. It holds only a view, so the block must outlive the parser; names leave it as owned
// strings.
class Parser {
public:
  explicit Parser(std::string_view text) : text_(text) {}

  // The next line, checked byte by byte. expected says what the line should
  // be, for the message when the block ends early or the line is blank.
  std::string_view line(const std::string& expected) {
    // The number is raised before failing so that the message names the line that should have come
    // next.
    if (pos_ == text_.size()) {
      ++number_;
      fail("expected " + expected + ", found the end of the block");
    }
    ++number_;
    const size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) {
      fail("the line " + detail::quoted(text_.substr(pos_)) +
           " does not end with a line feed; every line must");
    }
    const std::string_view current = text_.substr(pos_, end - pos_);
    // The cursor now stands at the start of a line or exactly at the end of the text, the two
    // states that the next line() and end() tell apart.
    pos_ = end + 1;
    for (size_t i = 0; i < current.size(); ++i) {
      // Where char is signed, a byte such as 0xE9 would be negative without this cast, and the
      // shift below would index kHex out of range.
      const auto byte = static_cast<unsigned char>(current[i]);
      // The range test below would refuse 0x0D as well; testing it first gives the message about
      // line endings.
      if (byte == '\r') {
        fail("carriage return in " + detail::quoted(current) + "; lines end in a single line feed");
      }
      if (byte < 0x20 || byte > 0x7e) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        fail(std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 0xf] + " at column " +
             std::to_string(i + 1) + " is not printable 7-bit ASCII");
      }
    }
    if (current.empty()) {
      fail("blank line; expected " + expected);
    }
    // back() needs the blank-line refusal above. Leading spaces pass here and are refused by the
    // callers, whose formats all begin with a fixed key, a digit or an identifier.
    if (current.back() == ' ') {
      fail("trailing space in " + detail::quoted(current) + "; expected " + expected);
    }
    return current;
  }

  // A "key: count" line.
  uint32_t count(const char* key) {
    const std::string expected = std::string("\"") + key + ": <count>\"";
    const std::string_view current = line(expected);
    const std::string prefix = std::string(key) + ": ";
    if (current.substr(0, prefix.size()) != prefix) {
      fail("expected " + expected + ", found " + detail::quoted(current));
    }
    uint64_t value = 0;
    // The prefix holds exactly one space, so a second space after the colon reaches parseDecimal
    // as part of the number and is malformed.
    switch (parseDecimal(current.substr(prefix.size()), detail::kMaxSectionCount, value)) {
    case Number::Ok:
      return static_cast<uint32_t>(value);
    // No break is needed, since fail() throws and is declared noreturn.
    case Number::Malformed:
      fail("expected " + expected + " with a plain decimal count (digits, no sign, no leading " +
           "zeros), found " + detail::quoted(current));
    case Number::TooLarge:
      break;
    }
    fail("the count in " + detail::quoted(current) + " exceeds the limit of " +
         std::to_string(detail::kMaxSectionCount));
  }

  // An identifier line, unique among the names seen so far in its section.
  std::string name(const std::string& expected, std::unordered_map<std::string, uint32_t>& seen,
                   const char* what) {
    const std::string_view current = line(expected);
    if (!isIdentifier(current)) {
      fail("expected " + expected + ", found " + detail::quoted(current));
    }
    return unique(current, seen, what);
  }

  std::string unique(std::string_view name, std::unordered_map<std::string, uint32_t>& seen,
                     const char* what) {
    std::string owned(name);
    // emplace leaves an existing entry alone, so on a duplicate the iterator gives the line of the
    // first listing. number_ is the line last read, so this must run before the next call to
    // line().
    const auto [it, inserted] = seen.emplace(owned, number_);
    if (!inserted) {
      fail(std::string(what) + " " + detail::quoted(name) + " is listed twice (first on line " +
           std::to_string(it->second) + ")");
    }
    return owned;
  }

  // Called after the last section, it turns a count smaller than the number of items into an error
  // instead of ignoring the rest.
  void end() {
    if (pos_ != text_.size()) {
      const size_t stop = text_.find('\n', pos_);
      ++number_;
      fail("unexpected text " +
           detail::quoted(text_.substr(pos_, stop == std::string_view::npos ? stop : stop - pos_)) +
           " after the objectSlotCount section; the block ends after the last object slot");
    }
  }

  uint32_t number() const { return number_; }

  // Uses the number of the line last read, so parseKernel and parseModuleInfo can refuse a line
  // for its meaning and still point at it.
  [[noreturn]] void fail(const std::string& what) const {
    throw Error(ErrorCode::BadMetadata,
                "bad module metadata: line " + std::to_string(number_) + ": " + what);
  }

private:
  std::string_view text_;
  size_t pos_ = 0;
  uint32_t number_ = 0; // of the line last read
};

// Splits at the first " - ". An identifier holds no spaces, so "1 - a - b" is refused because "a -
// b" is left as the name.
void parseKernel(Parser& parser, uint32_t slot, std::unordered_map<std::string, uint32_t>& seen,
                 KernelInfo& kernel) {
  const std::string expected = "\"<signature> - <name>\" for kernel slot " + std::to_string(slot);
  const std::string_view current = parser.line(expected);
  const size_t dash = current.find(" - ");
  // The npos test must come first: npos + 3 wraps round to 2, and substr would then look at the
  // wrong text or throw an exception of its own.
  if (dash == std::string_view::npos || !isIdentifier(current.substr(dash + 3))) {
    parser.fail("expected " + expected + ", found " + detail::quoted(current));
  }
  uint64_t signature = 0;
  const std::string_view digits = current.substr(0, dash);
  // An empty signature, as in " - name", is malformed here. The limit makes the later cast to
  // uint32_t lossless.
  if (parseDecimal(digits, UINT32_MAX, signature) != Number::Ok) {
    parser.fail("expected " + expected + " with a plain decimal signature, found " +
                detail::quoted(current));
  }
  // Keeps just the bits outside the known flags, so the message can name them: signature 5 is 1 +
  // 4 and leaves 4.
  const uint64_t unknown = signature & ~uint64_t{detail::kKnownSignatureFlags};
  if (unknown != 0) {
    parser.fail("signature " + std::to_string(signature) + " of kernel slot " +
                std::to_string(slot) + " has unknown flags " + std::to_string(unknown) +
                "; the flags are 1, 2, 8, 16 and 32");
  }
  const std::string_view name = current.substr(dash + 3);
  if (signature == 0 && !(slot == 0 && name == "root")) {
    parser.fail("kernel " + detail::quoted(name) + " in slot " + std::to_string(slot) +
                " has signature 0; only the root kernel in slot 0 may have no entry");
  }
  kernel.name = parser.unique(name, seen, "kernel");
  kernel.slot = slot;
  kernel.signature = static_cast<uint32_t>(signature);
  kernel.hasEntry = signature != 0;
}

} // namespace

// Checks the block as a whole, then reads the sections in order. The globals must be read before
// the object slots, which are checked against their count and mark them. Any refusal throws, so no
// partly filled info is returned.
ModuleInfo parseModuleInfo(std::string_view block) {
  const auto refuse = [](const std::string& what) {
    throw Error(ErrorCode::BadMetadata, "bad module metadata: " + what);
  };
  if (block.empty()) {
    refuse("the block is empty; it must hold text lines followed by one NUL byte");
  }
  if (block.size() > detail::kMaxInfoBytes) {
    refuse("the block is " + std::to_string(block.size()) + " bytes long; the limit is " +
           std::to_string(detail::kMaxInfoBytes));
  }
  if (block.back() != '\0') {
    refuse("the block does not end with a NUL byte");
  }
  const size_t nul = block.find('\0');
  if (nul != block.size() - 1) {
    const auto line = std::count(block.begin(), block.begin() + static_cast<ptrdiff_t>(nul), '\n');
    refuse("line " + std::to_string(line + 1) +
           ": NUL byte inside the block; only its last byte may be NUL");
  }

  Parser parser(block.substr(0, block.size() - 1));
  ModuleInfo info;

  std::unordered_map<std::string, uint32_t> globalNames;
  const uint32_t globals = parser.count("exportVarCount");
  // count() has already capped the number, so this allocation is bounded although no item line has
  // been read yet.
  info.globals.resize(globals);
  for (uint32_t slot = 0; slot < globals; ++slot) {
    info.globals[slot].name =
        parser.name("the name of global slot " + std::to_string(slot) + " (an identifier)",
                    globalNames, "global");
    info.globals[slot].slot = slot;
  }

  // Each section has its own map, so a function may share its name with a global or a kernel.
  std::unordered_map<std::string, uint32_t> funcNames;
  const uint32_t funcs = parser.count("exportFuncCount");
  for (uint32_t slot = 0; slot < funcs; ++slot) {
    info.invokables.push_back(
        parser.name("the name of function slot " + std::to_string(slot) + " (an identifier)",
                    funcNames, "function"));
  }

  std::unordered_map<std::string, uint32_t> kernelNames;
  const uint32_t kernels = parser.count("exportForEachCount");
  info.kernels.resize(kernels);
  for (uint32_t slot = 0; slot < kernels; ++slot) {
    parseKernel(parser, slot, kernelNames, info.kernels[slot]);
  }

  std::unordered_map<std::string, uint32_t> objectSlots;
  const uint32_t objects = parser.count("objectSlotCount");
  for (uint32_t i = 0; i < objects; ++i) {
    const std::string expected = "the global slot number of object " + std::to_string(i);
    const std::string_view current = parser.line(expected);
    uint64_t slot = 0;
    switch (parseDecimal(current, UINT32_MAX, slot)) {
    case Number::Ok:
      break;
    case Number::Malformed:
      parser.fail("expected " + expected + " (a plain decimal number), found " +
                  detail::quoted(current));
    case Number::TooLarge:
      parser.fail("object slot " + detail::quoted(current) + " names no global");
    }
    // This must precede the indexing of info.globals below. With 3 globals, slots 0 to 2 pass;
    // with none, every object slot is refused.
    if (slot >= globals) {
      parser.fail("object slot " + std::to_string(slot) + " names no global; the module has " +
                  std::to_string(globals) + " globals");
    }
    // Only the duplicate check matters here; the returned copy is dropped.
    parser.unique(current, objectSlots, "object slot");
    // The list keeps the order of the block, while isObject records the same fact on the global
    // itself, so the two must be set together.
    info.objectSlots.push_back(static_cast<uint32_t>(slot));
    info.globals[static_cast<size_t>(slot)].isObject = true;
  }

  parser.end();
  return info;
}

} // namespace kx
