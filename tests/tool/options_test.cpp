// The command line: numbers as strtof reads them, the option forms, and the
// usage errors.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tool/errors.hpp"
#include "tool/help.hpp"
#include "tool/options.hpp"

namespace kelto {
namespace {

// The tests compare floats by bit pattern because == can't do the job: it treats -0 and 0 as equal
// and never holds for a NaN. Copying the bytes with memcpy is the defined way to view a float as
// an integer; a pointer cast would break the aliasing rules.
uint32_t bitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// One text and the exact single-precision bits it must become. For example "1.5" is 0x3FC00000:
// sign 0, exponent field 127 for 2^0, and the top fraction bit set for the added half.
struct FloatCase {
  const char* text;
  uint32_t bits;
};

// Covers decimal and hexadecimal forms, signed zero, infinities, and both ends of the range. A
// text too small to represent is accepted and rounded: 1e-40 is about 71362.4 steps of 2^-149, so
// it becomes 71362, or 0x000116C2. "3.4028235e38" lies just above the largest float but nearer to
// it than the overflow point, so it rounds down to 0x7F7FFFFF.
TEST(ToolFloat, ReadsWhatStrtofReads) {
  const FloatCase cases[] = {
      {"1", 0x3F800000},
      {"1.5", 0x3FC00000},
      {"-2.25", 0xC0100000},
      {"0.1", 0x3DCCCCCD},
      {"+0.5", 0x3F000000},
      {"1e3", 0x447A0000},
      {"-0", 0x80000000},
      {"0x1.8p-3", 0x3E400000},
      {"-0x1p-3", 0xBE000000},
      {"0X1P+4", 0x41800000},
      {"0x1.fffffep127", 0x7F7FFFFF},
      {"3.4028235e38", 0x7F7FFFFF},
      {"inf", 0x7F800000},
      {"-Infinity", 0xFF800000},
      {"0x1p-149", 0x00000001}, // the smallest subnormal
      {"1e-40", 0x000116C2},    // rounds to a subnormal
      {"-1e-50", 0x80000000},   // rounds to zero
      {"0x1p-127", 0x00400000},
  };
  for (const FloatCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bitsOf(parseFloatValue("--strength", c.text)), c.bits);
  }
}

// A NaN has many bit patterns, so these texts are checked with isnan and not against exact bits.
// The parenthesised forms must be closed: "nan()" is read here, while "nan(" is among the refused
// texts in the next test.
TEST(ToolFloat, ReadsNan) {
  for (const char* text : {"nan", "NaN", "-nan", "nan(0x123)", "nan()"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(std::isnan(parseFloatValue("--saturation", text)));
  }
  // isnan ignores the sign, so the top bit is checked separately to show that the minus in "-nan"
  // survives.
  EXPECT_NE(bitsOf(parseFloatValue("--saturation", "-nan")) & 0x80000000u, 0u);
}

// The parser is stricter than a bare strtof call, which skips leading spaces and stops at the
// first character it can't use. Here the whole text must be the number: "1e" and "0x" would
// otherwise pass as 1 and 0 with a letter left over.
TEST(ToolFloat, RefusesAnythingElseNamingTheOption) {
  struct Bad {
    const char* text;
    const char* says;
  };
  // The table separates two kinds of refusal. Text that isn't a number gets "needs a number", with
  // control characters escaped so that the message can't send them to a terminal. A finite number
  // that overflows gets "too large", although "inf" written as a word is accepted. 3.4028236e38 is
  // just past the point where rounding still gives the largest float.
  const Bad cases[] = {
      {"", "its value is empty"},
      {" 1", "needs a number, not ' 1'"},
      {"1 ", "needs a number"},
      {"1.5x", "needs a number, not '1.5x'"},
      {"abc", "needs a number"},
      {"0x", "needs a number"},
      {"1,5", "needs a number"},
      {"--1", "needs a number"},
      {"1e", "needs a number"},
      {"infinit", "needs a number"},
      {"nan(", "needs a number"},
      {"\x1b[31m", "not '\\x1B[31m'"},
      {"1e39", "'1e39' is too large for a single-precision float"},
      {"-1e39", "is too large"},
      {"0x1p128", "is too large"},
      {"3.4028236e38", "is too large"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parseFloatValue("--x-mult", c.text);
      // Reached only if the call above returned. ADD_FAILURE doesn't end the test, so the
      // remaining texts are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      const std::string message = e.what();
      // rfind with position 0 can match only at the start, so this checks that the message begins
      // with the option's name.
      EXPECT_EQ(message.rfind("--x-mult", 0), 0u) << message;
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
      EXPECT_EQ(message.back(), '.') << message;
    }
  }
}

// Both ends, 0 and 1024, are accepted. Leading zeros don't switch to octal: "0012" is 12, not 10.
TEST(ToolThreads, AcceptsZeroToTheLimit) {
  EXPECT_EQ(parseThreadCount("--threads", "0"), 0u);
  EXPECT_EQ(parseThreadCount("--threads", "7"), 7u);
  EXPECT_EQ(parseThreadCount("--threads", "0012"), 12u);
  EXPECT_EQ(parseThreadCount("--threads", "1024"), 1024u);
  // Unlike the float reader, which takes "+0.5", the count takes no sign, and no spaces or
  // fraction either. "99999999999" doesn't fit in 32 bits, so it shows that an oversized count is
  // refused and not wrapped into the range.
  for (const char* text : {"", "-1", "+2", "1.5", "1025", "99999999999", "4 ", "x"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parseThreadCount("--threads", text), UsageError);
  }
}

// Taking the vector by value lets the tests pass a braced list of words directly. The list starts
// with the command; there is no program name in front of it.
CommandLine parse(std::vector<std::string> args) { return parseCommandLine(args); }

// Only the two file names are given, so every field checked here shows what the parser fills in by
// itself.
TEST(ToolCommandLine, ApplyDefaults) {
  const CommandLine line = parse({"apply", "in.pam", "out.pam"});
  ASSERT_EQ(line.command, Command::Apply);
  const ApplyArgs& a = line.apply;
  // The "natural" preset.
  EXPECT_EQ(a.preset, "natural");
  EXPECT_EQ(a.kernel, "kelto01");
  // The expected values come from the first entry of the preset table, while the name is fixed as
  // "natural" above. Reordering the presets therefore fails this test unless the default moves
  // with them.
  EXPECT_EQ(bitsOf(a.strength), bitsOf(kx::presets()[0].strength));
  // No --saturation: the preset's multiple of the neutral saturation.
  EXPECT_FALSE(a.saturation);
  EXPECT_EQ(bitsOf(a.neutralMultiple), bitsOf(kx::presets()[0].colour));
  EXPECT_EQ(bitsOf(a.map.scale), bitsOf(kx::MapSettings{}.scale));
  EXPECT_EQ(a.map.blocks, kx::MapSettings{}.blocks);
  // One true operand makes the whole condition true, so this holds only if none of these was set.
  // A failure won't say which one was.
  EXPECT_FALSE(a.xMult || a.yMult || a.upper || a.lower || a.module || a.compare || a.outDir);
  EXPECT_FALSE(a.opaque || a.verbose);
  EXPECT_EQ(a.quality, 92);
  EXPECT_FALSE(a.qualityGiven || a.subsampling); // a JPEG input's own, else 92 and 4:2:0
  // On a 32-bit build, what fits its 3 GiB at 16 bytes a pixel (the help
  // text says so too).
  EXPECT_EQ(a.maxPixels, sizeof(void*) < 8 ? uint64_t{201326592} : uint64_t{1} << 30);
  EXPECT_EQ(a.threads, 0u);
  // With no --out-dir, the input is recorded both in the list and in the single input field, and
  // the last name becomes the output and stays out of the list.
  EXPECT_EQ(a.inputs, std::vector<std::string>{"in.pam"});
  EXPECT_EQ(a.input, "in.pam");
  EXPECT_EQ(a.output, "out.pam");
}

// The same settings are written three ways: value as the next word, value after an equals sign,
// and both mixed with options placed between and after the file names. Each must give identical
// arguments. Values that start with one dash, such as -inf and -l.pfm, are taken as values and not
// as options.
TEST(ToolCommandLine, BothValueFormsAndNegativeValues) {
  const std::vector<std::vector<std::string>> forms = {
      {"apply",    "--kernel",  "kelto45",  "--strength", "-0x1p-3", "--saturation", "nan",
       "--x-mult", "-inf",      "--y-mult", "1e-40",      "--upper", "u.pfm",        "--lower",
       "-l.pfm",   "--threads", "3",        "--module",   "m.so",    "in.pam",       "out.pam"},
      {"apply", "--kernel=kelto45", "--strength=-0x1p-3", "--saturation=nan", "--x-mult=-inf",
       "--y-mult=1e-40", "--upper=u.pfm", "--lower=-l.pfm", "--threads=3", "--module=m.so",
       "in.pam", "out.pam"},
      {"apply", "in.pam", "--kernel=kelto45", "--strength", "-0x1p-3", "--saturation=nan",
       "--x-mult", "-inf", "out.pam", "--y-mult=1e-40", "--upper", "u.pfm", "--lower=-l.pfm",
       "--threads", "3", "--module", "m.so"},
  };
  for (const auto& args : forms) {
    SCOPED_TRACE(testing::PrintToString(args));
    const CommandLine line = parse(args);
    ASSERT_EQ(line.command, Command::Apply);
    const ApplyArgs& a = line.apply;
    EXPECT_EQ(a.kernel, "kelto45");
    EXPECT_EQ(bitsOf(a.strength), 0xBE000000u);
    // A fatal check, because the next line dereferences the optional; reading an empty one would
    // be undefined. The pair of multipliers below is guarded the same way.
    ASSERT_TRUE(a.saturation);
    EXPECT_TRUE(std::isnan(*a.saturation));
    ASSERT_TRUE(a.xMult && a.yMult);
    EXPECT_EQ(bitsOf(*a.xMult), 0xFF800000u);
    EXPECT_EQ(bitsOf(*a.yMult), 0x000116C2u);
    EXPECT_EQ(a.upper.value_or(""), "u.pfm");
    EXPECT_EQ(a.lower.value_or(""), "-l.pfm");
    EXPECT_EQ(a.threads, 3u);
    EXPECT_EQ(a.module.value_or(""), "m.so");
    EXPECT_EQ(a.input, "in.pam");
    EXPECT_EQ(a.output, "out.pam");
  }
}

// After an equals sign even a value starting with two dashes is accepted. As a separate word it is
// not: "--upper --lower" is refused in UsageErrors as a missing value. The lone "--" ends the
// options, so the two names after it are files despite their dashes.
TEST(ToolCommandLine, ValuesAfterEqualsAndDoubleDash) {
  CommandLine line = parse({"apply", "--upper=--odd.pfm", "--", "-in.pam", "--out.pam"});
  EXPECT_EQ(line.apply.upper.value_or(""), "--odd.pfm");
  EXPECT_EQ(line.apply.input, "-in.pam");
  EXPECT_EQ(line.apply.output, "--out.pam");
}

// The module can be given as a plain word or with --module and lands in the same field. Giving
// both at once is refused, as UsageErrors checks.
TEST(ToolCommandLine, Info) {
  CommandLine line = parse({"info"});
  EXPECT_EQ(line.command, Command::Info);
  EXPECT_FALSE(line.info.module);
  line = parse({"info", "lib.so"});
  EXPECT_EQ(line.info.module.value_or(""), "lib.so");
  line = parse({"info", "--module", "x/lib.so"});
  EXPECT_EQ(line.info.module.value_or(""), "x/lib.so");
}

TEST(ToolCommandLine, PresetsAndExplicitSettings) {
  // A preset's settings, unless given: a given saturation is the kernel's
  // exactly, otherwise the preset's multiple of the neutral one is kept.
  struct Case {
    std::vector<std::string> args;
    const char* preset;
    std::optional<std::string> kernel;
    // An empty optional means the command line didn't give that setting. For kernel and strength
    // the expected value then falls back to the preset's own; for saturation the parsed field
    // itself must stay empty.
    std::optional<float> strength, saturation;
  };
  const Case cases[] = {
      {{"apply", "--preset", "gentle", "a", "b"}, "gentle", {}, {}, {}},
      {{"apply", "--preset", "strong", "a", "b"}, "strong", {}, {}, {}},
      {{"apply", "--preset=bright", "a", "b"}, "bright", {}, {}, {}},
      // Explicit settings win over the preset's, in either order.
      {{"apply", "--strength", "0.2", "--preset", "bright", "a", "b"}, "bright", {}, 0.2f, {}},
      {{"apply", "--preset", "strong", "--kernel", "kelto45", "a", "b"},
       "strong",
       "kelto45",
       {},
       {}},
      {{"apply", "--saturation", "1.25", "--preset", "gentle", "a", "b"}, "gentle", {}, {}, 1.25f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const kx::Preset* preset = kx::findPreset(c.preset);
    // Fatal, since the preset is dereferenced below; a name missing from the table must stop the
    // test here.
    ASSERT_NE(preset, nullptr);
    const ApplyArgs a = parse(c.args).apply;
    EXPECT_EQ(a.kernel, c.kernel.value_or(preset->kernel));
    EXPECT_EQ(bitsOf(a.strength), bitsOf(c.strength.value_or(preset->strength)));
    EXPECT_EQ(a.saturation.has_value(), c.saturation.has_value());
    if (c.saturation) {
      EXPECT_EQ(bitsOf(*a.saturation), bitsOf(*c.saturation));
    }
    // The preset's multiple is kept even in the row that gives --saturation, so code using these
    // arguments has to look at saturation first.
    EXPECT_EQ(bitsOf(a.neutralMultiple), bitsOf(preset->colour));
  }
}

// Checks options that only make sense together with several inputs, then the maps command. With
// --out-dir every plain word is an input, so b.png isn't taken as the output. The format is stored
// in one spelling: "jpeg" becomes "jpg".
TEST(ToolCommandLine, BatchAndMaps) {
  CommandLine line =
      parse({"apply", "--out-dir", "out", "a.jpg", "b.png", "--format=jpeg", "--opaque",
             "--verbose", "--jobs", "3", "--quality", "80", "--subsampling", "422"});
  EXPECT_EQ(line.apply.outDir.value_or(""), "out");
  EXPECT_EQ(line.apply.inputs, (std::vector<std::string>{"a.jpg", "b.png"}));
  EXPECT_EQ(line.apply.format.value_or(""), "jpg");
  EXPECT_TRUE(line.apply.opaque && line.apply.verbose);
  EXPECT_EQ(line.apply.jobs, 3u);
  EXPECT_EQ(line.apply.quality, 80);
  EXPECT_EQ(line.apply.subsampling, Subsampling::S422);

  // --upper and --preview name outputs here, whereas for apply --upper names a map to read. Not
  // all outputs are needed, so lower stays empty.
  line = parse({"maps", "in.png", "--upper", "u.pfm", "--preview=p.png", "--map-scale", "0.125",
                "--map-blocks", "12", "--max-pixels", "1000"});
  ASSERT_EQ(line.command, Command::Maps);
  EXPECT_EQ(line.maps.input, "in.png");
  EXPECT_EQ(line.maps.upper.value_or(""), "u.pfm");
  EXPECT_FALSE(line.maps.lower);
  EXPECT_EQ(line.maps.preview.value_or(""), "p.png");
  EXPECT_EQ(bitsOf(line.maps.map.scale), bitsOf(0.125f));
  EXPECT_EQ(line.maps.map.blocks, 12u);
  EXPECT_EQ(line.maps.maxPixels, 1000u);
}

// A help option wins over other problems on the line: "apply in -h" lacks an output and the last
// row has three file names, yet both give help and no usage error.
TEST(ToolCommandLine, HelpAnywhere) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"},
           {"-h"},
           {"apply", "--help"},
           {"apply", "in", "-h"},
           {"info", "--help"},
           {"apply", "--strength", "2", "--help", "a", "b", "c"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const CommandLine line = parse(args);
    EXPECT_EQ(line.command, Command::Help);
    // First, the general help; after a command, the command's.
    EXPECT_EQ(line.helpFor, args[0].front() == '-' ? "" : args[0]);
  }
  EXPECT_EQ(parse({"--version"}).command, Command::Version);
}

// The help, the man page and the completion are written from the table the
// parser reads: every option a command's help lists is one the parser takes
// for that command, and no text runs past 79 columns.
TEST(ToolCommandLine, HelpListsWhatTheParserTakes) {
  const std::vector<CommandDoc> docs = commandDocs();
  // Without this, an empty table would let the loops below pass without checking anything.
  ASSERT_FALSE(docs.empty());
  for (const CommandDoc& doc : docs) {
    SCOPED_TRACE(doc.name);
    const std::string help = commandHelp(doc.name);
    // The first usage line of a command must appear in the general help and must also open the
    // command's own help, so both are tied to the same table entry.
    EXPECT_NE(usageText().find("kelto " + doc.usage.front() + "\n"), std::string::npos);
    EXPECT_EQ(help.rfind("Usage: kelto " + doc.usage.front() + "\n", 0), 0u);
    for (const OptionDoc& option : doc.options) {
      SCOPED_TRACE(option.name);
      EXPECT_NE(help.find("  " + option.name + (option.value.empty() ? "" : " " + option.value)),
                std::string::npos);
      // These two checks keep the table consistent: an option has a value placeholder exactly when
      // it takes a value, and a word list exactly when its value must be one of fixed words.
      EXPECT_EQ(option.value.empty(), option.kind == ValueKind::None);
      EXPECT_EQ(option.words.empty(), option.kind != ValueKind::Word);
      EXPECT_EQ(option.help.find('@'), std::string::npos) << option.help;
      // This line gives no file names, so parsing may well fail for other reasons. Only an
      // "unknown option" message counts as a failure, because that alone means the help lists
      // something the parser doesn't know for this command.
      std::vector<std::string> args = {doc.name, option.name};
      if (!option.value.empty()) {
        // A fixed-word option gets its first listed word; any other gets "1", which can stand for
        // a number or a file name.
        args.push_back(option.words.empty() ? "1" : option.words.front());
      }
      try {
        parse(args);
      } catch (const UsageError& e) {
        EXPECT_EQ(std::string(e.what()).find("unknown option"), std::string::npos) << e.what();
      }
    }
  }
  std::string texts = usageText();
  for (const CommandDoc& doc : docs) {
    texts += commandHelp(doc.name);
  }
  std::istringstream lines(texts);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 79u) << line;
  }
  // A name that isn't a command falls back to the general help.
  EXPECT_EQ(commandHelp("paint"), usageText());
}

TEST(ToolCommandLine, UsageErrors) {
  struct Bad {
    std::vector<std::string> args;
    // A fragment that may stand anywhere in the message. Some rows hold a whole sentence to fix
    // the wording, others only the part that tells this error from its neighbours.
    const char* says;
  };
  // Some rows differ by very little on purpose. "--strength" as the last word has no value at all,
  // while "--strength=" has an empty one, and the messages differ. "--strength=1=2" is split at
  // the first equals sign, so the value reported is '1=2'. Checks that depend on the output use
  // its name, or --format when writing to "-": with pam, --quality is refused.
  const Bad cases[] = {
      {{}, "no command given."},
      {{"paint"},
       "unknown command 'paint'; the commands are apply, maps, sheet, info and preview."},
      {{"sheet", "a.jpg"}, "sheet takes two file names, IN and OUT."},
      {{"sheet", "--presets", "natural,vivid", "a", "b"},
       "--presets takes presets of natural, gentle, strong, bright, not 'vivid'."},
      {{"sheet", "--presets", "natural", "--strengths", "0.5", "a", "b"},
       "sheet takes --presets or --strengths, not both."},
      {{"sheet", "--strengths", "0.3,,0.8", "a", "b"}, "--strengths needs a list separated by"},
      {{"sheet", "--strengths", "0.3,x", "a", "b"}, "--strengths needs a number, not 'x'"},
      {{"sheet", "--tile-width", "8", "a", "b"}, "--tile-width needs a whole number from 16"},
      {{"--strength", "1"}, "unknown option '--strength' before the command."},
      {{"apply"}, "apply needs two file names, IN and OUT (or IN... --out-dir DIR)."},
      {{"apply", "in.pam"}, "apply needs two file names, IN and OUT"},
      {{"apply", "a", "b", "c"},
       "apply takes two file names, IN and OUT, but was given 3; to process many files, give "
       "--out-dir DIR."},
      {{"apply", "--out-dir", "d"}, "apply with --out-dir needs at least one input file."},
      {{"apply", "--map-blocks", "4", "--upper", "u.pfm", "a", "b"},
       "--map-blocks shapes the maps built from IN, and --upper or --lower gives them instead; "
       "leave one of them out."},
      {{"apply", "--colour", "1.2", "--saturation", "1.3", "a", "b"},
       "--saturation sets the kernel's own value and --colour a multiple of the photograph's "
       "neutral one; give one of them."},
      {{"apply", "--out-dir", "d", "a", "--compare", "c.png"}, "--compare writes one picture"},
      {{"apply", "--format", "png", "a", "b"}, "--format is for --out-dir"},
      {{"apply", "--format", "gif", "--out-dir", "d", "a"},
       "--format must be png, jpg, tif, webp, heic, avif, pam or ppm, not 'gif'."},
      {{"apply", "--preset", "vivid", "a", "b"},
       "--preset must be one of natural, gentle, strong, bright, not 'vivid'."},
      {{"apply", "--map-scale", "0", "a", "b"}, "--map-scale must be above 0 and at most 1"},
      {{"apply", "--map-scale", "1.5", "a", "b"}, "--map-scale must be above 0 and at most 1"},
      {{"apply", "--map-scale", "nan", "a", "b"}, "--map-scale must be above 0"},
      {{"apply", "--map-blocks", "0", "a", "b"}, "--map-blocks needs a whole number from 1 to 64"},
      {{"apply", "--quality", "101", "a", "b"}, "--quality needs a whole number from 1 to 100"},
      {{"apply", "--max-pixels", "0", "a", "b"}, "--max-pixels needs a whole number from 1"},
      {{"apply", "--max-pixels", "-5", "a", "b"}, "--max-pixels needs a whole number"},
      {{"apply", "--jobs", "65", "a", "b"}, "--jobs needs a whole number from 0 to 64"},
      {{"apply", "--opaque=yes", "a", "b"}, "--opaque takes no value."},
      {{"apply", "--quality", "50", "a", "b.png"},
       "--quality is for JPEG, WebP, HEIF or AVIF outputs, but 'b.png' is not one; give OUT a "
       ".jpg, .webp, .heic or .avif name, or leave --quality out."},
      {{"apply", "--quality", "50", "--format", "pam", "a", "-"},
       "--quality is for JPEG, WebP, HEIF or AVIF outputs"},
      {{"apply", "--lossless", "a", "b.jpg"},
       "--lossless is for WebP outputs, but 'b.jpg' is not one; give OUT a .webp name, or leave "
       "--lossless out."},
      {{"apply", "--subsampling", "411", "a", "b.jpg"},
       "--subsampling must be 444 (full colour resolution), 422 (half across) or 420 (half "
       "across and down), not '411'."},
      {{"apply", "--subsampling", "4:2:0", "a", "b.jpg"}, "--subsampling must be 444"},
      {{"apply", "--subsampling", "444", "a", "b.png"},
       "--subsampling is for JPEG outputs, but 'b.png' is not one; give OUT a .jpg name, or "
       "leave --subsampling out."},
      {{"apply", "--compare-width", "64", "a", "b.png"},
       "--compare-width sets the width of the --compare picture; give --compare FILE too"},
      {{"apply", "--out-dir", "-", "a"}, "standard output (-) cannot be one"},
      {{"maps", "in.png"}, "maps needs somewhere to write"},
      {{"maps", "--upper", "u.pfm"}, "maps takes one image file"},
      {{"maps", "--upper", "u.pfm", "a", "b"}, "maps takes one image file"},
      {{"maps", "--kernel", "kelto01", "a"}, "unknown option '--kernel' for maps."},
      {{"apply", "", "b"}, "non-empty file names"},
      {{"apply", "--bogus", "a", "b"}, "unknown option '--bogus' for apply."},
      {{"apply", "--bogus=1", "a", "b"}, "unknown option '--bogus' for apply."},
      {{"apply", "-s", "1", "a", "b"}, "unknown option '-s'."},
      {{"apply", "-", "-"}, "writing to standard output (-) needs --format"},
      {{"apply", "--format", "png", "a", "b.png"}, "--format is for --out-dir or OUT -"},
      {{"apply", "--compare", "-", "a", "b.png"}, "--compare needs a file name"},
      {{"apply", "--out-dir", "d", "a", "-"}, "standard input (-) has no name"},
      {{"apply", "--quiet", "--verbose", "a", "b.png"}, "--quiet and --verbose ask for opposite"},
      {{"apply", "a", "b", "--strength"}, "--strength needs a value."},
      {{"apply", "--upper", "--lower", "l.pfm", "a", "b"}, "--upper needs a value."},
      {{"apply", "--strength=", "a", "b"}, "--strength needs a number, but its value is empty."},
      {{"apply", "--strength", "", "a", "b"}, "--strength needs a number, but its value is empty."},
      {{"apply", "--strength=1=2", "a", "b"}, "--strength needs a number, not '1=2'"},
      {{"apply", "--saturation", "1e39", "a", "b"}, "--saturation value '1e39' is too large"},
      {{"apply", "--y-mult", "0x1p200", "a", "b"}, "--y-mult value '0x1p200' is too large"},
      {{"apply", "--x-mult", "half", "a", "b"}, "--x-mult needs a number, not 'half'"},
      {{"apply", "--upper=", "a", "b"}, "--upper needs a file name, but its value is empty."},
      {{"apply", "--module", "", "a", "b"}, "--module needs a file name"},
      {{"apply", "--kernel", "kelto02", "a", "b"},
       "--kernel must be kelto01, kelto23 or kelto45, not 'kelto02'."},
      {{"apply", "--threads", "-1", "a", "b"}, "--threads needs a whole number from 0 to 1024"},
      {{"apply", "--threads=all", "a", "b"}, "--threads needs a whole number"},
      {{"apply", "--strength", "1", "--strength=2", "a", "b"},
       "--strength is given more than once."},
      {{"apply", "--help=yes", "a", "b"}, "--help takes no value."},
      {{"info", "a.so", "b.so"}, "info takes at most one module file, but was given 2."},
      {{"info", "--module", "a.so", "b.so"}, "not both"},
      {{"info", "--kernel", "kelto01"}, "unknown option '--kernel' for info."},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    try {
      parse(c.args);
      // Parsing must throw for each row; returning normally is the failure. An exception of
      // another type isn't caught here and fails the test too.
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

} // namespace
} // namespace kelto

namespace kelto {
namespace {

// A command line that gives `option` the value `value`, and whatever else
// its command needs to parse.
std::vector<std::string> lineWith(const std::string& command, const std::string& option,
                                  const std::string& value) {
  // maps needs somewhere to write, so an output is added. For apply the same --upper would be
  // wrong: it supplies a map, which clashes with options such as --map-blocks that shape a built
  // one.
  if (command == "maps") {
    return {"maps", option, value, "in.png", "--upper", "u.pfm"};
  }
  if (command == "sheet") {
    return {"sheet", option, value, "in.png", "out.png"};
  }
  if (command == "preview") {
    return {"preview", option, value, "in.png"};
  }
  // --quality is refused for a PNG output, so this line needs a JPEG name. Otherwise a value
  // within the range would throw for the wrong reason.
  if (option == "--quality") {
    return {"apply", option, value, "in.png", "out.jpg"};
  }
  // --compare-width is refused without --compare, so the picture it applies to is named as well.
  if (option == "--compare-width") {
    return {"apply", option, value, "--compare", "c.png", "in.png", "out.png"};
  }
  return {"apply", option, value, "in.png", "out.png"};
}

// The parser takes what each number option's row says, its ends included,
// and refuses what lies just past them; the help says the same range.
TEST(ToolOptionLimits, TheParserTakesTheRangeTheTableGives) {
  const std::vector<OptionLimits> all = optionLimits();
  ASSERT_FALSE(all.empty());
  for (const OptionLimits& row : all) {
    for (const std::string& command : row.commands) {
      SCOPED_TRACE(command + " " + row.name);
      const Limits& limits = row.limits;
      // Only whole numbers with a range have exact neighbours to try. The fractional --map-scale
      // is checked separately after the loop.
      if (limits.type != NumberType::Whole || limits.bound == Bound::None) {
        continue;
      }
      // As unsigned integers the limits print as plain digits and can be stepped by one. For
      // --quality, 1 to 100, this tries 1 and 100, which must parse, then 101 and 0, which must
      // not.
      const auto min = static_cast<uint64_t>(limits.min);
      const auto max = static_cast<uint64_t>(limits.max);
      EXPECT_NO_THROW(parseCommandLine(lineWith(command, row.name, std::to_string(min))));
      EXPECT_NO_THROW(parseCommandLine(lineWith(command, row.name, std::to_string(max))));
      EXPECT_THROW(parseCommandLine(lineWith(command, row.name, std::to_string(max + 1))),
                   UsageError);
      // With a minimum of 0, as for --threads, subtracting one would wrap to the largest 64-bit
      // value, and the case below the range would not be tested.
      if (min > 0) {
        EXPECT_THROW(parseCommandLine(lineWith(command, row.name, std::to_string(min - 1))),
                     UsageError);
      }
      bool said = false;
      for (const CommandDoc& doc : commandDocs()) {
        for (const OptionDoc& option : doc.options) {
          // Once true it stays true, so one matching help entry is enough. It must belong to the
          // same command and option and contain the range as text, such as "1 to 100".
          said = said || (doc.name == command && option.name == row.name &&
                          option.help.find(std::to_string(min) + " to " + std::to_string(max)) !=
                              std::string::npos);
        }
      }
      // The pixel limit and the --compare picture's width say their ranges
      // in other words (a default, "at most the full size").
      if (row.name != "--max-pixels" && row.name != "--compare-width") {
        EXPECT_TRUE(said) << "the help does not give the range";
      }
    }
  }
  // The one range above a bound.
  const Limits& scale = limitsOf("--map-scale");
  // AboveMin excludes the lower end but includes the upper: 0 is refused, 1 is taken and 1.0001 is
  // refused. The maps command is used with an output so that only the scale can cause the error.
  EXPECT_EQ(scale.bound, Bound::AboveMin);
  EXPECT_THROW(parse({"maps", "--map-scale", "0", "in.png", "--upper", "u.pfm"}), UsageError);
  EXPECT_NO_THROW(parse({"maps", "--map-scale", "1", "in.png", "--upper", "u.pfm"}));
  EXPECT_THROW(parse({"maps", "--map-scale", "1.0001", "in.png", "--upper", "u.pfm"}), UsageError);
}

// What the Python package reads: every number option, in JSON.
TEST(ToolOptionLimits, WrittenOutForPython) {
  // The search is for exact text, so key order, spacing and the way numbers are written all
  // matter: a limit must appear as 100, not 100.0. The adjacent raw strings join into one row.
  const std::string json = optionLimitsJson();
  EXPECT_NE(json.find(R"({"option": "--quality", "commands": ["apply"], "type": "whole", )"
                      R"("bound": "inclusive", "min": 1, "max": 100})"),
            std::string::npos)
      << json;
  // A row of the other type and bound, with several commands, whose order in the list is fixed by
  // this text as well.
  EXPECT_NE(json.find(R"({"option": "--map-scale", "commands": ["apply", "maps", "sheet"], )"
                      R"("type": "float", "bound": "above-min", "min": 0, "max": 1})"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.front(), '[');
}

} // namespace
} // namespace kelto
