// The volume a created image holds is one that firmware-image parsers read
// as an FFS volume with the NVRAM store file in it: checked field by field
// against the PI layout here, by an independent reader
// (scripts/list_fv_files.py, which knows only the PI specification), and by
// UEFIExtract (Debian's uefitool-cli) where it is installed.
#include <gtest/gtest.h>

#include <cstdio>

#include "tool_harness.h"

namespace varstore::tool::testing {
namespace {

using nlohmann::json;

const std::string kFfs2 = "8c8ce578-8a3d-4f1c-9935-896185c32dd3";
const std::string kNvramFile = "cef5b9a3-476d-497f-9fdc-e98143e0422c";

uint16_t Le16(const std::vector<uint8_t> &b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t Le32(const std::vector<uint8_t> &b, size_t at) {
  return Le16(b, at) | static_cast<uint32_t>(Le16(b, at + 2)) << 16;
}
uint64_t Le64(const std::vector<uint8_t> &b, size_t at) {
  return Le32(b, at) | static_cast<uint64_t>(Le32(b, at + 4)) << 32;
}

// EFI_GUID as stored: Data1, Data2, Data3 little-endian, Data4 as is.
std::string GuidAt(const std::vector<uint8_t> &b, size_t at) {
  char s[37];
  std::snprintf(s, sizeof s, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Le32(b, at), Le16(b, at + 4),
                Le16(b, at + 6), b[at + 8], b[at + 9], b[at + 10], b[at + 11], b[at + 12], b[at + 13], b[at + 14],
                b[at + 15]);
  return s;
}

json ListFvFiles(const fs::path &image, uint64_t volumeSize) {
  return json::parse(CommandOutput("python3 '" + (SourceRoot() / "scripts" / "list_fv_files.py").string() + "' '" +
                                image.string() + "' --volume-size " + std::to_string(volumeSize)));
}

TEST(VolumeHeader, CreatedVolumeIsAnFfsVolumeHoldingTheNvramFile) {
  for (const uint64_t size : {0x10000u, 0x30000u}) {
    TempDir dir;
    const fs::path image = dir / "nvram.img";
    SCOPED_TRACE(size);
    ToolResult r = RunTool({"create", image.string(), "--size", std::to_string(size), "--backup"});
    ASSERT_EQ(r.exit, 0) << r.err;
    const auto b = ReadBytes(image);

    // EFI_FIRMWARE_VOLUME_HEADER: ZeroVector[16], FileSystemGuid, FvLength,
    // Signature, Attributes, HeaderLength, Checksum, ExtHeaderOffset,
    // Reserved, Revision, BlockMap {NumBlocks, Length}... {0, 0}.
    EXPECT_TRUE(std::all_of(b.begin(), b.begin() + 16, [](uint8_t x) { return x == 0; }));
    EXPECT_EQ(GuidAt(b, 16), kFfs2);
    EXPECT_EQ(Le64(b, 32), size);
    EXPECT_EQ(Le32(b, 40), 0x4856465Fu);  // "_FVH"
    EXPECT_NE(Le32(b, 44) & 0x800, 0u);   // EFI_FVB2_ERASE_POLARITY: erased bytes are 0xFF
    EXPECT_EQ(Le16(b, 48), 72);
    uint16_t sum = 0;
    for (size_t i = 0; i < 72; i += 2) sum = static_cast<uint16_t>(sum + Le16(b, i));
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(Le16(b, 52), 0);  // no extension header
    EXPECT_EQ(b[54], 0);
    EXPECT_EQ(b[55], 2);  // revision
    EXPECT_EQ(static_cast<uint64_t>(Le32(b, 56)) * Le32(b, 60), size);
    EXPECT_EQ(Le64(b, 64), 0u);

    // EFI_FFS_FILE_HEADER at HeaderLength: Name, IntegrityCheck {Header,
    // File}, Type, Attributes, Size[3], State.
    const size_t f = 72;
    EXPECT_EQ(GuidAt(b, f), kNvramFile);
    uint8_t headerSum = 0;
    for (size_t i = 0; i < 24; ++i) headerSum = static_cast<uint8_t>(headerSum + (i == 17 || i == 23 ? 0 : b[f + i]));
    EXPECT_EQ(headerSum, 0);
    EXPECT_EQ(b[f + 19] & 0x40, 0);  // FFS_ATTRIB_CHECKSUM clear ...
    EXPECT_EQ(b[f + 17], 0xAA);      // ... so IntegrityCheck.File is FFS_FIXED_CHECKSUM
    EXPECT_EQ(b[f + 18], 0x01);      // EFI_FV_FILETYPE_RAW
    EXPECT_EQ(b[f + 20] | b[f + 21] << 8 | b[f + 22] << 16, size - 72);
    EXPECT_EQ(b[f + 23] ^ 0xFF, 0x0F);  // HEADER_CONSTRUCTION, HEADER_VALID, DATA_VALID, MARKED_FOR_UPDATE

    // The independent reader finds one FFS volume (the erased backup is no
    // volume) holding exactly the NVRAM file, which fills it.
    const json listed = ListFvFiles(image, size);
    ASSERT_EQ(listed["volumes"].size(), 1u) << listed.dump(1);
    const json &v = listed["volumes"][0];
    EXPECT_EQ(v["file_system"], kFfs2);
    EXPECT_TRUE(v["ffs"].get<bool>());
    EXPECT_TRUE(v["header_checksum_ok"].get<bool>());
    EXPECT_EQ(v["fv_length"], size);
    EXPECT_EQ(v["block_map"], json::array({json::array({size / 0x1000, 0x1000})}));
    ASSERT_EQ(v["files"].size(), 1u) << v.dump(1);
    const json &file = v["files"][0];
    EXPECT_EQ(file["name"], kNvramFile);
    EXPECT_EQ(file["offset"], 72);
    EXPECT_EQ(file["type"], 1);
    EXPECT_EQ(file["size"], size - 72);
    EXPECT_TRUE(file["header_checksum_ok"].get<bool>());
    EXPECT_TRUE(file["file_checksum_ok"].get<bool>());
    EXPECT_EQ(file["state"], 0x0F);

    // The tool's own check agrees: nothing to note.
    r = RunTool({"check", image.string(), "--json"});
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_EQ(json::parse(r.out)["findings"], json::array());
  }
}

// The records written into a created image stay inside its one FFS file, so
// that a firmware-image parser lists them; the generator's platform image in
// an NV-data volume is a volume without FFS files to such a parser.
TEST(VolumeHeader, FirmwareImageParsersListTheRecordsOfACreatedImage) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  ASSERT_EQ(RunTool({"create", image.string(), "--size", "0x10000"}).exit, 0);
  ToolResult r = RunTool({"set", image.string(), "Hello", "--guid", "11223344-5566-7788-99aa-bbccddeeff00", "--data",
                          "0102", "--attrs", "NV+BS"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const json listed = ListFvFiles(image, 0x10000);
  ASSERT_EQ(listed["volumes"].size(), 1u);
  ASSERT_EQ(listed["volumes"][0]["files"].size(), 1u);
  EXPECT_TRUE(listed["volumes"][0]["files"][0]["header_checksum_ok"].get<bool>());

  const fs::path platform = dir / "platform.img";
  MakeFixture(platform);
  const json other = ListFvFiles(platform, 0x10000);
  ASSERT_EQ(other["volumes"].size(), 1u);
  EXPECT_FALSE(other["volumes"][0]["ffs"].get<bool>());
  EXPECT_EQ(other["volumes"][0]["files"], json::array());

  // UEFIExtract, when installed (scripts/deps installs uefitool-cli), reports
  // the volume as FFSv2 with the NVAR store and the variable in it.
  if (CommandOutput("command -v UEFIExtract").empty()) GTEST_SKIP() << "UEFIExtract (uefitool-cli) is not installed";
  CommandOutput("cd '" + dir.path().string() + "' && UEFIExtract nvram.img report >/dev/null 2>&1");
  const auto report = ReadBytes(dir / "nvram.img.report.txt");
  const std::string text(report.begin(), report.end());
  EXPECT_NE(text.find("FFSv2"), std::string::npos) << text;
  EXPECT_NE(text.find("NVAR store"), std::string::npos) << text;
  EXPECT_NE(text.find("| Hello"), std::string::npos) << text;
}

}  // namespace
}  // namespace varstore::tool::testing
