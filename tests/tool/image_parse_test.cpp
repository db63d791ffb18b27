// ParseNvramImage takes an image already in memory by the rules
// ReadNvramImageFile applies to a file (the fuzz target of the tool's
// parsers checks images this way before any file is written): for every
// kind of image both take it with the same layout, or refuse it with the
// same exit code and message.
#include <gtest/gtest.h>

#include "tool_harness.h"
#include "tools/area_format.h"
#include "tools/command.h"
#include "tools/image_file.h"

namespace varstore::tool::testing {
namespace {

struct Outcome {
  bool taken = false;
  int exit = 0;
  std::string message;
  NvramImageFile image;
};

template <typename Read>
Outcome Attempt(Read read) {
  Outcome o;
  try {
    o.image = read();
    o.taken = true;
  } catch (const ToolError &e) {
    o.exit = e.ExitCode();
    o.message = e.what();
  }
  return o;
}

TEST(ImageParse, InMemoryParserAgreesWithTheFileReader) {
  TempDir dir;
  const fs::path single = dir / "single.img", doubled = dir / "doubled.img";
  ASSERT_EQ(RunTool({"create", single.string(), "--size", "0x4000"}).exit, 0);
  ASSERT_EQ(RunTool({"create", doubled.string(), "--size", "0x4000", "--backup"}).exit, 0);
  const std::vector<uint8_t> one = ReadBytes(single), two = ReadBytes(doubled);

  // A rewrite into the backup area cut short: the main area erased, the
  // backup a whole area.
  std::vector<uint8_t> mainErased(0x4000, 0xFF);
  mainErased.insert(mainErased.end(), one.begin(), one.end());
  std::vector<uint8_t> wrongLength = one;
  wrongLength.resize(0x5000, 0xFF);  // FvLength 0x4000 in a file of 0x5000
  std::vector<uint8_t> noHeader(0x4000, 0xFF);
  const std::vector<uint8_t> tooSmall(one.begin(), one.begin() + 40);

  const struct {
    const char *what;
    std::vector<uint8_t> bytes;
    bool taken;
  } kCases[] = {
      {"one area", one, true},
      {"main and backup", two, true},
      {"main erased, backup kept", mainErased, true},
      {"FvLength matches neither size", wrongLength, false},
      {"no volume header", noHeader, false},
      {"too small for the headers", tooSmall, false},
      {"empty", {}, false},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir / "case.img";
    WriteBytes(file, c.bytes);
    const Outcome fromFile = Attempt([&] { return ReadNvramImageFile(file.string()); });
    const Outcome inMemory = Attempt([&] { return ParseNvramImage(c.bytes, file.string()); });
    EXPECT_EQ(fromFile.taken, c.taken) << fromFile.message;
    EXPECT_EQ(inMemory.taken, fromFile.taken);
    EXPECT_EQ(inMemory.exit, fromFile.exit);
    EXPECT_EQ(inMemory.message, fromFile.message);
    if (inMemory.taken && fromFile.taken) {
      EXPECT_EQ(inMemory.image.bytes, fromFile.image.bytes);
      EXPECT_EQ(inMemory.image.areaSize, fromFile.image.areaSize);
      EXPECT_EQ(inMemory.image.hasBackup, fromFile.image.hasBackup);
      EXPECT_EQ(inMemory.image.usingBackup, fromFile.image.usingBackup);
      EXPECT_EQ(inMemory.image.warning, fromFile.image.warning);
    }
  }
}

TEST(ImageParse, InMemoryParserRefusesMoreThanTwoLargestAreas) {
  // One byte more than the file reader reads before it refuses a file.
  const std::vector<uint8_t> huge(2 * kMaxAreaSize + 1, 0xFF);
  const Outcome o = Attempt([&] { return ParseNvramImage(huge, "huge.img"); });
  EXPECT_FALSE(o.taken);
  EXPECT_EQ(o.exit, kExitUsage);
  EXPECT_NE(o.message.find("larger than an NVRAM image can be"), std::string::npos) << o.message;
}

}  // namespace
}  // namespace varstore::tool::testing
