#include <gtest/gtest.h>

#include "platform/base_lib.h"
#include "platform/guids.h"

TEST(BaseLib, CopyMemHandlesOverlapBothWays) {
  UINT8 b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  CopyMem(b + 2, b, 4);
  EXPECT_EQ(0, CompareMem(b, (const UINT8[]){1, 2, 1, 2, 3, 4, 7, 8}, 8));
  UINT8 c[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  CopyMem(c, c + 2, 4);
  EXPECT_EQ(0, CompareMem(c, (const UINT8[]){3, 4, 5, 6, 5, 6, 7, 8}, 8));
}

TEST(BaseLib, LittleEndianFields) {
  UINT8 b[8] = {};
  WriteLe24(b, 0xABCDEF);
  EXPECT_EQ(b[0], 0xEF);
  EXPECT_EQ(b[2], 0xAB);
  EXPECT_EQ(ReadLe24(b), 0xABCDEFu);
  WriteLe64(b, 0x0102030405060708ULL);
  EXPECT_EQ(ReadLe64(b), 0x0102030405060708ULL);
  EXPECT_EQ(ReadLe16(b), 0x0708);
}

TEST(BaseLib, Utf16CompareIsExactAndCaseSensitive) {
  EXPECT_EQ(StrCmp16(u"Boot0001", u"Boot0001"), 0);
  EXPECT_NE(StrCmp16(u"Boot000a", u"Boot000A"), 0);
  EXPECT_LT(StrCmp16(u"Boot", u"Boot0"), 0);
  EXPECT_EQ(StrSize16(u"PK"), 6u);
  EXPECT_EQ(StrnLen16(u"Timeout", 3), 3u);
}

TEST(BaseLib, PrefixedHexFormatter) {
  CHAR16 buf[16];
  EXPECT_EQ(FormatPrefixedHex(buf, 16, u"Boot", 0xA, 4), 8u);
  EXPECT_EQ(StrCmp16(buf, u"Boot000A"), 0);
  EXPECT_EQ(FormatPrefixedHex(buf, 8, u"Boot", 1, 4), 0u) << "no room for the NUL";
}

TEST(BaseLib, StatusNames) {
  EXPECT_STREQ(EfiStatusName(EFI_NOT_FOUND), "EFI_NOT_FOUND");
  EXPECT_STREQ(EfiStatusName(EFI_WARN_STALE_DATA), "EFI_WARN_STALE_DATA");
  EXPECT_EQ(EfiStatusName(ENCODE_ERROR(99)), nullptr);
  EXPECT_TRUE(EFI_ERROR(EFI_NOT_FOUND));
  EXPECT_FALSE(EFI_ERROR(EFI_WARN_WRITE_FAILURE));
}
