// Naming conventions of the tool: GUID text, the three variable-argument
// forms, UTF-8/UTF-16 names and attribute masks.
#include "tools/var_naming.h"

#include <gtest/gtest.h>

#include "platform/base_lib.h"
#include "platform/guids.h"
#include "tools/command.h"

namespace varstore::tool {
namespace {

// The same GUID as the 3f2a1b4c text in the tables below. The first three groups are integers,
// while the last eight bytes stand in text order, so "8192" becomes 0x81, 0x92.
constexpr EFI_GUID kVendor = {0x3F2A1B4C, 0x5D6E, 0x4F70, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};

TEST(VarNaming, GuidTextRoundTripsInLowerCase) {
  EXPECT_EQ(FormatGuid(gEfiGlobalVariableGuid), "8be4df61-93ca-11d2-aa0d-00e098032b8c");
  const struct {
    const char *text;
    bool ok;
  } cases[] = {
      {"3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8", true},
      {"3F2A1B4C-5D6E-4F70-8192-A3B4C5D6E7F8", true},
      {"{3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8}", true},
      {"3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f", false},     // one digit short
      {"3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8a", false},   // one digit long
      {"3f2a1b4c5d6e-4f70-8192-a3b4c5d6e7f8-", false},    // dash misplaced
      {"3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7g8", false},    // not hex
      {"{3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8", false},   // unbalanced brace
      {"", false},
  };
  // A rejected text yields an empty optional, so the value is compared only when there is one;
  // every accepted spelling must give the same GUID.
  for (const auto &c : cases) {
    auto g = ParseGuid(c.text);
    EXPECT_EQ(g.has_value(), c.ok) << c.text;
    if (g) EXPECT_TRUE(GuidEqual(&*g, &kVendor)) << c.text;
  }
  // ParseGuid reports bad text by returning nothing; the argument form throws instead, with the
  // usage exit code and the text quoted.
  try {
    ParseGuidArgument("nope");
    ADD_FAILURE() << "no error";
  } catch (const ToolError &e) {
    EXPECT_EQ(e.ExitCode(), kExitUsage);
    EXPECT_NE(std::string(e.what()).find("malformed GUID 'nope'"), std::string::npos);
  }
}

TEST(VarNaming, VariableArgumentForms) {
  const std::string vendor = "3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8";
  // Without a separate GUID, one is looked for at either end of the argument, and dashes inside
  // the name survive. With one given, the whole argument is the name, even if it ends in a GUID.
  // In the last row nothing precedes the dash, so the text stays a plain name under the global
  // GUID.
  const struct {
    std::string arg;
    std::optional<std::string> guid;
    std::u16string name;
    EFI_GUID expect;
  } cases[] = {
      {"Boot0001", std::nullopt, u"Boot0001", gEfiGlobalVariableGuid},
      {"Boot0001-" + vendor, std::nullopt, u"Boot0001", kVendor},           // efivarfs
      {vendor + "-Boot0001", std::nullopt, u"Boot0001", kVendor},           // efivar
      {vendor + "-Name-With-Dashes", std::nullopt, u"Name-With-Dashes", kVendor},
      {"Boot0001-" + vendor, vendor, u"Boot0001-" + std::u16string(vendor.begin(), vendor.end()), kVendor},
      {"Caf\xc3\xa9", std::nullopt, u"Caf\u00e9", gEfiGlobalVariableGuid},
      {"-" + vendor, std::nullopt, u"-" + std::u16string(vendor.begin(), vendor.end()), gEfiGlobalVariableGuid},
  };
  for (const auto &c : cases) {
    VariableId id = ParseVariableArgument(c.arg, c.guid);
    EXPECT_EQ(id.name, c.name) << c.arg;
    EXPECT_TRUE(GuidEqual(&id.guid, &c.expect)) << c.arg;
  }
  // Two joined GUIDs fit both the efivarfs and the efivar form, so the error asks for --guid.
  const struct {
    std::string arg;
    std::optional<std::string> guid;
    const char *message;
  } bad[] = {
      {"", std::nullopt, "empty variable name"},
      {"", vendor, "empty variable name"},
      {"X", std::string("123"), "malformed GUID '123'"},
      {vendor + "-" + vendor, std::nullopt, "give the name with --guid"},
      {"Bad\xff", std::nullopt, "not valid UTF-8"},
      {"Bad\xc0\x80", std::nullopt, "not valid UTF-8"},  // overlong NUL
      {"Bad\xed\xa0\x80", std::nullopt, "not valid UTF-8"},  // encoded surrogate
  };
  for (const auto &c : bad) {
    try {
      ParseVariableArgument(c.arg, c.guid);
      ADD_FAILURE() << "accepted " << c.arg;
    } catch (const ToolError &e) {
      EXPECT_EQ(e.ExitCode(), kExitUsage);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(VarNaming, Utf16NamesPrintAsUtf8AndEscapeWhatWouldBreakALine) {
  EXPECT_EQ(Utf16ToUtf8(u"\u03a9mega-\u20ac"), "\xce\xa9mega-\xe2\x82\xac");
  // U+1F600 lies above 0xFFFF: UTF-16 holds it as the pair D83D DE00, which must become one
  // four-byte UTF-8 sequence.
  EXPECT_EQ(Utf8ToUtf16("\xf0\x9f\x98\x80"), u"\U0001F600");
  EXPECT_EQ(Utf16ToUtf8(u"\U0001F600"), "\xf0\x9f\x98\x80");
  const std::u16string lone = {u'A', char16_t(0xD800), u'B'};
  // An unpaired surrogate becomes U+FFFD, bytes ef bf bd. The literal is split because B is a hex
  // digit and would extend the \xbd escape.
  EXPECT_EQ(Utf16ToUtf8(lone), "A\xef\xbf\xbd" "B");
  EXPECT_EQ(Utf16ToUtf8(lone, true), "A\\ud800B");
  // Doubling the backslash keeps a literal one distinct from the start of an escape.
  EXPECT_EQ(Utf16ToUtf8(u"a\nb\\c", true), "a\\x0ab\\\\c");
  EXPECT_EQ(EfivarName({u"Boot0001", gEfiGlobalVariableGuid}), "8be4df61-93ca-11d2-aa0d-00e098032b8c-Boot0001");
}

TEST(VarNaming, AttributesInBothForms) {
  // A bit without a name is kept in hex: 0x102 is BS (0x02) plus 0x100. An empty mask prints as a
  // dash.
  const struct {
    uint32_t value;
    const char *names;
  } shown[] = {
      {0x07, "NV+BS+RT"},
      {0x27, "NV+BS+RT+TA"},
      {0x0F, "NV+BS+RT+HR"},
      {0x02, "BS"},
      {0x00, "-"},
      {0x102, "BS+0x100"},
  };
  for (const auto &c : shown) {
    EXPECT_EQ(FormatAttributeNames(c.value), c.names);
  }
  EXPECT_EQ(FormatAttributeHex(0x27), "0x00000027");

  // Names add up in any case, joined by +, | or a comma: HR+AW+TA is 0x08 + 0x10 + 0x20 = 0x38.
  const struct {
    const char *text;
    uint32_t value;
  } parsed[] = {
      {"0x7", 0x07}, {"7", 0x07}, {"0X27", 0x27}, {"NV+BS+RT", 0x07}, {"nv|bs|rt|ap", 0x47},
      {"BS,RT", 0x06}, {"HR+AW+TA", 0x38}, {"0xffffffff", 0xFFFFFFFF},
  };
  for (const auto &c : parsed) EXPECT_EQ(ParseAttributes(c.text), c.value) << c.text;
  // 0x100000000 needs 33 bits, one more than a mask holds, and 12a is refused because hex digits
  // need the 0x prefix.
  for (const char *text : {"", "NV+", "NV+XX", "0x", "0x1g", "0x100000000", "12a"}) {
    EXPECT_THROW(ParseAttributes(text), ToolError) << text;
  }
}

}  // namespace
}  // namespace varstore::tool
