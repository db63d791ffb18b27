// A command that changes an image file leaves the file what it was: its
// permission bits, its owner and group, and a symbolic link stays a link
// whose target gets the new bytes. A file the user may not write is refused
// unless --force. The new bytes arrive through a temporary file in the
// target's directory that never outlives the command.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "tool_harness.h"
#include "tool_variables.h"

namespace varstore::tool::testing {
namespace {


struct stat StatOf(const fs::path &p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

std::vector<std::string> DirectoryEntries(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A booted image (with its defaults written), a second one for update, and
// every writing command on it. Each command changes the image.
struct Writer {
  const char *what;
  std::vector<std::string> args;  // IMAGE stands for the image's path
};

std::vector<Writer> Writers() {
  return {
      {"set", {"set", "IMAGE", "Kept", "--guid", kVendor, "--data", "0102", "--attrs", "NV+BS"}},
      {"delete", {"delete", "IMAGE", "Old", "--guid", kVendor}},
      {"reclaim", {"reclaim", "IMAGE"}},
      {"restore-defaults", {"restore-defaults", "IMAGE"}},
      {"update --commit", {"update", "IMAGE", "NEW", "--commit"}},  // the merged image becomes IMAGE's store
      {"tune-settings", {"tune-settings", "IMAGE", "--set", "CoreRatio[0]=45"}},
      {"create --force", {"create", "IMAGE", "--force", "--size", "0x10000"}},
  };
}

std::vector<std::string> Bind(std::vector<std::string> args, const fs::path &image, const fs::path &other) {
  for (auto &a : args) {
    if (a == "IMAGE") a = image.string();
    if (a == "NEW") a = other.string();
  }
  return args;
}

void MakeImage(const fs::path &image) {
  fs::remove(image);
  ASSERT_EQ(RunTool({"create", image.string(), "--size", "0x10000"}).exit, 0);
  ASSERT_EQ(RunTool({"set", image.string(), "Old", "--guid", kVendor, "--data", "01", "--attrs", "NV+BS"}).exit, 0);
  ASSERT_EQ(RunTool({"set", image.string(), "Old", "--guid", kVendor, "--data", "02", "--attrs", "NV+BS"}).exit, 0);
  ASSERT_EQ(RunTool({"set", image.string(), "Timeout", "--data", "0900"}).exit, 0);
}

// The new firmware's image for update: another store than MakeImage's.
void MakeNewImage(const fs::path &image) {
  fs::remove(image);
  ASSERT_EQ(RunTool({"create", image.string(), "--size", "0x10000"}).exit, 0);
  ASSERT_EQ(RunTool({"set", image.string(), "New", "--guid", kVendor, "--data", "03", "--attrs", "NV+BS"}).exit, 0);
}

// The mode bits, the owner (where the test may give a file away: as root)
// and the link survive every writing command.
TEST(FileKeeping, ModeOwnerAndSymbolicLinkAreKept) {
  const bool root = ::geteuid() == 0;
  for (const Writer &w : Writers()) {
    for (const mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0604), mode_t(0444)}) {
      SCOPED_TRACE(std::string(w.what) + " mode " + std::to_string(mode));
      TempDir dir;
      const fs::path image = dir / "nvram.img";
      const fs::path other = dir / "other.img";
      MakeImage(image);
      MakeNewImage(other);
      ASSERT_EQ(::chmod(image.c_str(), mode), 0);
      if (root) ASSERT_EQ(::chown(image.c_str(), 12345, 23456), 0);
      const auto before = ReadBytes(image);
      const auto entries = DirectoryEntries(dir.path());
      std::vector<std::string> args = Bind(w.args, image, other);
      if (mode == 0444) args.push_back("--force");  // not writable: only with --force
      ToolResult r = RunTool(args);
      ASSERT_EQ(r.exit, 0) << r.err;
      EXPECT_NE(ReadBytes(image), before) << "the command did not change the image";
      const struct stat st = StatOf(image);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, mode);
      if (root) {
        EXPECT_EQ(st.st_uid, 12345u);
        EXPECT_EQ(st.st_gid, 23456u);
      }
      EXPECT_EQ(DirectoryEntries(dir.path()), entries) << "a temporary file was left behind";
    }
  }

  // Through a link (relative, into another directory): the link stays, the
  // target changes and keeps its mode; nothing is left in either directory.
  for (const Writer &w : Writers()) {
    SCOPED_TRACE(std::string(w.what) + " through a link");
    TempDir dir;
    fs::create_directory(dir / "real");
    const fs::path target = dir / "real" / "nvram.img";
    const fs::path other = dir / "other.img";
    MakeImage(target);
    MakeNewImage(other);
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    const fs::path link = dir / "link.img";
    fs::create_symlink("real/nvram.img", link);
    const auto before = ReadBytes(target);
    const auto entries = DirectoryEntries(dir.path());
    const auto realEntries = DirectoryEntries(dir / "real");
    ToolResult r = RunTool(Bind(w.args, link, other));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "real/nvram.img");
    EXPECT_NE(ReadBytes(target), before);
    EXPECT_EQ(StatOf(target).st_mode & 07777, 0640u);
    EXPECT_EQ(DirectoryEntries(dir.path()), entries);
    EXPECT_EQ(DirectoryEntries(dir / "real"), realEntries);
  }
}

// update writes NEW_IMAGE as well: it keeps its mode too, and a link to it
// stays a link.
TEST(FileKeeping, UpdateKeepsTheNewImageAsItWas) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  const fs::path fresh = dir / "fresh.img";
  MakeImage(image);
  ASSERT_EQ(RunTool({"set", image.string(), "BootOrder", "--data", "0100"}).exit, 0);
  MakeNewImage(fresh);
  ASSERT_EQ(::chmod(fresh.c_str(), 0604), 0);
  const fs::path link = dir / "new.img";
  fs::create_symlink(fresh.filename(), link);
  const auto before = ReadBytes(fresh);
  ToolResult r = RunTool({"update", image.string(), link.string()});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_NE(ReadBytes(fresh), before);
  EXPECT_EQ(StatOf(fresh).st_mode & 07777, 0604u);
}

// A file without write permission for its user (for root, who may write
// anything: without the owner's write bit) is refused, exit 2, before
// anything runs; a dry run only reads and goes ahead.
TEST(FileKeeping, AFileTheUserMayNotWriteIsRefusedUnlessForced) {
  for (const Writer &w : Writers()) {
    if (std::string(w.what) == "create --force") continue;  // create's --force is the permission to replace
    for (const mode_t mode : {mode_t(0444), mode_t(0044), mode_t(0400)}) {
      SCOPED_TRACE(std::string(w.what) + " mode " + std::to_string(mode));
      TempDir dir;
      const fs::path image = dir / "nvram.img";
      const fs::path other = dir / "other.img";
      MakeImage(image);
      MakeNewImage(other);
      ASSERT_EQ(::chmod(image.c_str(), mode), 0);
      FileSnapshot before(image);
      ToolResult r = RunTool(Bind(w.args, image, other));
      EXPECT_EQ(r.exit, 2) << r.out;
      EXPECT_TRUE(IsOneLineError(r));
      EXPECT_NE(r.err.find("not writable"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(before.Unchanged());
    }
  }
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  MakeImage(image);
  ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
  FileSnapshot before(image);
  ToolResult r = RunTool({"set", image.string(), "X", "--guid", kVendor, "--data", "01", "--dry-run"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(before.Unchanged());
}

// Writes and refused writes leave nothing beside the image; create writes
// through a dangling link to the file it names.
TEST(FileKeeping, NothingIsLeftBesideTheImage) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  MakeImage(image);
  const auto entries = DirectoryEntries(dir.path());
  ASSERT_EQ(RunTool({"set", image.string(), "A", "--guid", kVendor, "--data", "01", "--attrs", "NV+BS"}).exit, 0);
  ASSERT_EQ(RunTool({"set", image.string(), "A", "--guid", kVendor, "--data", "01", "--attrs", "NV"}).exit, 0);
  ASSERT_EQ(RunTool({"reclaim", image.string()}).exit, 0);
  ASSERT_EQ(RunTool({"set", image.string(), "Nope", "--data", "01"}).exit, 1);
  EXPECT_EQ(DirectoryEntries(dir.path()), entries);

  // create through a dangling link creates the link's target.
  const fs::path link = dir / "later.img";
  fs::create_symlink("made.img", link);
  ToolResult r = RunTool({"create", link.string(), "--size", "16K"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::file_size(dir / "made.img"), 0x4000u);
}

// set --file - takes the value from standard input.
TEST(FileKeeping, SetReadsTheValueFromStandardInput) {
  TempDir dir;
  const fs::path image = dir / "nvram.img";
  MakeImage(image);
  const fs::path input = dir / "value.bin";
  const std::vector<uint8_t> value = {0x00, 0x0a, 0xff, 0x1a, 0x0d, 0x00};
  WriteBytes(input, value);

  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  const int in = ::open(input.c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  ASSERT_EQ(::dup2(in, 0), 0);
  ::close(in);
  std::clearerr(stdin);
  ToolResult r = RunTool({"set", image.string(), "FromStdin", "--guid", kVendor, "--file", "-", "--attrs", "NV+BS"});
  ::dup2(saved, 0);
  ::close(saved);
  std::clearerr(stdin);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("6 bytes"), std::string::npos) << r.out;
  r = RunTool({"get", image.string(), "FromStdin", "--guid", kVendor, "--out", "-"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.end()), value);
}

}  // namespace
}  // namespace varstore::tool::testing
