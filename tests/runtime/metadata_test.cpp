// The metadata parser: the kelto block, a few other well-formed blocks, and
// one malformed block per fault, each refused with the line at fault.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "kx/support.hpp"

namespace {

using kx::ErrorCode;

// The kelto module's block, NUL included.
const std::string kKeltoBlock("exportVarCount: 6\n"
                              "luminocityO\n"
                              "luminocityU\n"
                              "strength\n"
                              "saturation\n"
                              "xMult\n"
                              "yMult\n"
                              "exportFuncCount: 0\n"
                              "exportForEachCount: 4\n"
                              "0 - root\n"
                              "59 - kelto01\n"
                              "59 - kelto23\n"
                              "59 - kelto45\n"
                              "objectSlotCount: 2\n"
                              "0\n"
                              "1\n",
                              187);

TEST(Metadata, KeltoBlockParses) {
  // The length passed to the constructor takes in the literal's own terminator: 186 bytes of text
  // plus one NUL. A shorter length would cut the NUL off, and the parser would refuse the block
  // for that instead.
  ASSERT_EQ(kKeltoBlock.size(), 187u);
  ASSERT_EQ(kKeltoBlock.back(), '\0');
  const kx::ModuleInfo info = kx::parseModuleInfo(kKeltoBlock);

  const char* names[] = {"luminocityO", "luminocityU", "strength", "saturation", "xMult", "yMult"};
  ASSERT_EQ(info.globals.size(), 6u);
  for (uint32_t slot = 0; slot < 6; ++slot) {
    EXPECT_EQ(info.globals[slot].name, names[slot]);
    EXPECT_EQ(info.globals[slot].slot, slot);
    // A global's own line does not tell its kind. The list that ends the block does: it holds 0
    // and 1, so those two slots are objects and slots 2 to 5 are not.
    EXPECT_EQ(info.globals[slot].isObject, slot < 2) << names[slot];
  }
  EXPECT_TRUE(info.invokables.empty());

  ASSERT_EQ(info.kernels.size(), 4u);
  EXPECT_EQ(info.kernels[0].name, "root");
  EXPECT_EQ(info.kernels[0].signature, 0u);
  // Signature 0 in slot 0 stands for a root without an entry, so hasEntry is false here and true
  // for the three kernels with signature 59.
  EXPECT_FALSE(info.kernels[0].hasEntry);
  const char* kernels[] = {"kelto01", "kelto23", "kelto45"};
  // Slots count root too, so the loop starts at 1 and kernel slot 1 pairs with kernels[0].
  for (uint32_t slot = 1; slot < 4; ++slot) {
    EXPECT_EQ(info.kernels[slot].name, kernels[slot - 1]);
    EXPECT_EQ(info.kernels[slot].slot, slot);
    EXPECT_EQ(info.kernels[slot].signature, 59u);
    EXPECT_TRUE(info.kernels[slot].hasEntry);
  }
  EXPECT_EQ(info.objectSlots, (std::vector<uint32_t>{0, 1}));
}

// A block of the given text and its NUL.
std::string block(const char* text) { return std::string(text) + '\0'; }

TEST(Metadata, OtherWellFormedBlocks) {
  // A count of 0 is valid in every section: the next header then follows at once, and the block is
  // just its four count lines and the NUL.
  const kx::ModuleInfo empty = kx::parseModuleInfo(
      block("exportVarCount: 0\nexportFuncCount: 0\nexportForEachCount: 0\nobjectSlotCount: 0\n"));
  EXPECT_TRUE(empty.globals.empty() && empty.invokables.empty() && empty.kernels.empty() &&
              empty.objectSlots.empty());

  // Invokables, a kernel named root outside slot 0 with an entry, object
  // slots out of order.
  const kx::ModuleInfo other = kx::parseModuleInfo(
      block("exportVarCount: 3\n_a\nb9\nC\nexportFuncCount: 2\nhelper\nroot\n"
            "exportForEachCount: 2\n3 - first\n1 - root\nobjectSlotCount: 2\n2\n0\n"));
  // The name root appears here both as an invokable and as a kernel. The parser accepts that, so
  // duplicates are refused within a list but not between these two.
  EXPECT_EQ(other.invokables, (std::vector<std::string>{"helper", "root"}));
  ASSERT_EQ(other.kernels.size(), 2u);
  // The name root alone does not take the entry away: this one has signature 1 and sits in slot 1.
  EXPECT_TRUE(other.kernels[1].hasEntry);
  EXPECT_EQ(other.kernels[1].signature, 1u);
  // Object slots keep the order of the block, 2 before 0, and are not sorted. The flags checked
  // next follow from the same list: slots 0 and 2 are objects, slot 1 is not.
  EXPECT_EQ(other.objectSlots, (std::vector<uint32_t>{2, 0}));
  EXPECT_TRUE(other.globals[0].isObject && !other.globals[1].isObject && other.globals[2].isObject);
}

// One fault: the first occurrence of find in the kelto block replaced.
struct Fault {
  // Identifies the row in the test output, both when the edit fails and when the parser's answer
  // is wrong.
  const char* name;
  // A std::string, because a plain char pointer would end at the first NUL. The "missing NUL" row
  // has to find three bytes: the digit 1, a line feed and the NUL.
  std::string find;
  std::string replace;
  // Line numbers in it start at 1 and refer to the block after the edit, so a row that adds or
  // drops a line shifts those that follow.
  const char* expected; // a part of the message
};

std::string withFault(const Fault& fault) {
  std::string block = kKeltoBlock;
  const size_t at = block.find(fault.find);
  // A find text that is absent is reported under the row's name. The replace below then throws
  // std::out_of_range, because npos lies past the end.
  EXPECT_NE(at, std::string::npos) << fault.name;
  return block.replace(at, fault.find.size(), fault.replace);
}

// The literals may hold a NUL, so their lengths come from sizeof.
#define FAULT(name, find, replace, expected)                                                       \
  Fault {                                                                                          \
    name, std::string(find, sizeof(find) - 1), std::string(replace, sizeof(replace) - 1), expected \
  }

const Fault kFaults[] = {
    FAULT("bad key", "exportFuncCount: 0", "exportFunCount: 0",
          "line 8: expected \"exportFuncCount: <count>\", found \"exportFunCount: 0\""),
    FAULT("count too high", "exportVarCount: 6", "exportVarCount: 7",
          "line 8: expected the name of global slot 6"),
    FAULT("count too low", "exportVarCount: 6", "exportVarCount: 5",
          "line 7: expected \"exportFuncCount: <count>\", found \"yMult\""),
    FAULT("missing line", "saturation\n", "", "line 7: expected the name of global slot 5"),
    FAULT("extra line", "0\n1\n", "0\n1\n2\n", "line 17: unexpected text \"2\""),
    FAULT("missing kernel", "59 - kelto45\n", "",
          "line 13: expected \"<signature> - <name>\" for kernel slot 3"),
    FAULT("interior NUL", "xMult", "xM\0lt", "line 6: NUL byte inside the block"),
    FAULT("blank line", "strength\n", "strength\n\n", "line 5: blank line"),
    FAULT("blank line at end", "0\n1\n", "0\n1\n\n", "line 17: unexpected text \"\""),
    FAULT("carriage return", "strength\n", "strength\r\n", "line 4: carriage return"),
    FAULT("trailing space", "strength\n", "strength \n", "line 4: trailing space"),
    FAULT("non-ASCII byte", "xMult", "xM\xC3\xBClt", "line 6: byte 0xC3 at column 3"),
    FAULT("tab", "yMult", "\tyMult", "line 7: byte 0x09 at column 1"),
    FAULT("count with leading zero", "exportVarCount: 6", "exportVarCount: 06",
          "line 1: expected \"exportVarCount: <count>\" with a plain decimal count"),
    FAULT("count with sign", "objectSlotCount: 2", "objectSlotCount: +2", "line 14: expected"),
    FAULT("count too large", "objectSlotCount: 2", "objectSlotCount: 4097",
          "line 14: the count in \"objectSlotCount: 4097\" exceeds the limit of 4096"),
    FAULT("global not an identifier", "strength", "3strength",
          "line 4: expected the name of global slot 2 (an identifier), found \"3strength\""),
    FAULT("duplicate global", "saturation", "strength",
          "line 5: global \"strength\" is listed twice (first on line 4)"),
    FAULT("duplicate kernel", "59 - kelto45", "59 - kelto01",
          "line 13: kernel \"kelto01\" is listed twice (first on line 11)"),
    FAULT("signature with leading zero", "59 - kelto23", "059 - kelto23",
          "line 12: expected \"<signature> - <name>\" for kernel slot 2 with a plain decimal"),
    FAULT("signature without separator", "59 - kelto23", "59 -kelto23",
          "line 12: expected \"<signature> - <name>\" for kernel slot 2, found \"59 -kelto23\""),
    FAULT("unknown signature flag", "59 - kelto23", "63 - kelto23",
          "line 12: signature 63 of kernel slot 2 has unknown flags 4"),
    FAULT("huge signature", "59 - kelto23", "99999999999 - kelto23",
          "line 12: expected \"<signature> - <name>\""),
    FAULT("signature 0 outside root", "59 - kelto23", "0 - kelto23",
          "line 12: kernel \"kelto23\" in slot 2 has signature 0"),
    FAULT("root with signature 0 outside slot 0", "0 - root\n59 - kelto01",
          "59 - kelto01\n0 - root", "line 11: kernel \"root\" in slot 1 has signature 0"),
    FAULT("object slot not a global", "0\n1\n", "0\n6\n", "line 16: object slot 6 names no global"),
    FAULT("object slot not a number", "0\n1\n", "0\nxMult\n",
          "line 16: expected the global slot number of object 1"),
    FAULT("duplicate object slot", "0\n1\n", "0\n0\n",
          "line 16: object slot \"0\" is listed twice (first on line 15)"),
    FAULT("last line without line feed", "0\n1\n", "0\n1",
          "line 16: the line \"1\" does not end with a line feed"),
    FAULT("truncated", "0\n1\n", "0\n",
          "line 16: expected the global slot number of object 1, "
          "found the end of the block"),
    FAULT("missing NUL", "1\n\0", "1\n", "the block does not end with a NUL byte"),
};

TEST(Metadata, EachFaultIsRefusedWithItsLine) {
  for (const Fault& fault : kFaults) {
    SCOPED_TRACE(fault.name);
    // The edited text needs a name of its own so that it outlives the parser call inside the
    // lambda.
    const std::string block = withFault(fault);
    fixtures::expectError([&] { kx::parseModuleInfo(block); }, ErrorCode::BadMetadata,
                          {"bad module metadata: ", fault.expected});
  }
}

TEST(Metadata, SizeLimitsAndEmptyBlock) {
  // A view of size 0 has no NUL to look for and gets its own message. The next case, one NUL byte,
  // passes that check and fails on the absent first line.
  fixtures::expectError([] { kx::parseModuleInfo(std::string_view()); }, ErrorCode::BadMetadata,
                        {"the block is empty"});
  fixtures::expectError([] { kx::parseModuleInfo(std::string_view("", 1)); },
                        ErrorCode::BadMetadata,
                        {"line 1: expected \"exportVarCount: <count>\", found the end"});
  // Only the size is looked at: the block is refused before it is read.
  std::string oversized = kKeltoBlock;
  oversized.insert(0, 64 * 1024, 'x');
  fixtures::expectError([&] { kx::parseModuleInfo(oversized); }, ErrorCode::BadMetadata,
                        {"the limit is 65536"});
  // A view that ends where the text does: the terminating NUL is not read
  // past the view, and missing from it.
  const std::string_view noNul(kKeltoBlock.data(), kKeltoBlock.size() - 1);
  // The view covers 186 bytes, yet the byte right after it in memory is a NUL. A parser that
  // looked there would wrongly accept the block.
  fixtures::expectError([&] { kx::parseModuleInfo(noNul); }, ErrorCode::BadMetadata,
                        {"does not end with a NUL byte"});
}

} // namespace
