/*
 * Checks the base library's memory, string, little-endian, formatting and status helpers. The
 * first tests pin single results by hand. The later ones sweep lengths, alignments and overlap
 * distances, comparing with memcpy-style references or with positions known from how the buffer
 * was built. Those sweeps take their memory from Block, whose contents depend only on its offset
 * and length, and they undo each planted byte before trying the next position.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/base_lib.h"
#include "platform/guids.h"

// The upward case needs the tail moved first: a plain ascending byte copy would reread bytes it
// had just written and leave 1, 2, 1, 2, 1, 2, 7, 8. The downward case needs the opposite order.
TEST(BaseLib, CopyMemHandlesOverlapBothWays) {
  UINT8 b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  CopyMem(b + 2, b, 4);
  EXPECT_EQ(0, CompareMem(b, (const UINT8[]){1, 2, 1, 2, 3, 4, 7, 8}, 8));
  UINT8 c[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  CopyMem(c, c + 2, 4);
  EXPECT_EQ(0, CompareMem(c, (const UINT8[]){3, 4, 5, 6, 5, 6, 7, 8}, 8));
}

// The low byte is stored first, so 0xABCDEF becomes EF CD AB. After the 64-bit write the first two
// bytes are 08 07, which a 16-bit read returns as 0x0708.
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
  // The size is in bytes and counts the terminator: (2 + 1) * 2 = 6.
  EXPECT_EQ(StrSize16(u"PK"), 6u);
  // The limit ends the count before any NUL is reached.
  EXPECT_EQ(StrnLen16(u"Timeout", 3), 3u);
}

TEST(BaseLib, PrefixedHexFormatter) {
  CHAR16 buf[16];
  EXPECT_EQ(FormatPrefixedHex(buf, 16, u"Boot", 0xA, 4), 8u);
  EXPECT_EQ(StrCmp16(buf, u"Boot000A"), 0);
  // Four prefix characters and four digits fill all 8 units, so the terminator needs a ninth; the
  // result is 0, not a shortened string.
  EXPECT_EQ(FormatPrefixedHex(buf, 8, u"Boot", 1, 4), 0u) << "no room for the NUL";
}

TEST(BaseLib, StatusNames) {
  EXPECT_STREQ(EfiStatusName(EFI_NOT_FOUND), "EFI_NOT_FOUND");
  EXPECT_STREQ(EfiStatusName(EFI_WARN_STALE_DATA), "EFI_WARN_STALE_DATA");
  // A code without a name yields null, so callers must check before printing.
  EXPECT_EQ(EfiStatusName(ENCODE_ERROR(99)), nullptr);
  EXPECT_TRUE(EFI_ERROR(EFI_NOT_FOUND));
  EXPECT_FALSE(EFI_ERROR(EFI_WARN_WRITE_FAILURE));
}

// The memory functions work a word at a time with byte heads and tails: every
// start offset against a word boundary and every length around a few words,
// checked against the C library. Each range ends exactly where its heap block
// ends, so that a read or write one byte past it is an ASan report.
namespace {

// The fill steps by 37, which is odd, so bytes repeat only after 256 positions; the blocks used
// here are shorter, and a byte copied from the wrong place shows up.
struct Block {
  explicit Block(size_t offset, size_t length) : storage(new UINT8[offset + length]), data(storage.get() + offset) {
    for (size_t i = 0; i < offset + length; i++) storage[i] = (UINT8)(i * 37 + 11);
  }
  // Must stay declared before data, whose initializer reads it: members are initialized in
  // declaration order.
  std::unique_ptr<UINT8[]> storage;
  UINT8 *data;
};

constexpr size_t kMaxLength = 41;

}  // namespace

TEST(BaseLib, WordWiseCopyFillAndCompareMatchTheByteDefinitions) {
  for (size_t length = 0; length <= kMaxLength; length++) {
    for (size_t from = 0; from < 8; from++) {
      for (size_t to = 0; to < 8; to++) {
        SCOPED_TRACE(testing::Message() << "length " << length << " source offset " << from << " target offset " << to);
        // The fill counts from the start of storage, so with different offsets the two blocks
        // differ at each index before the copy.
        Block source(from, length), target(to, length);
        std::vector<UINT8> want(source.data, source.data + length);
        CopyMem(target.data, source.data, length);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), target.data));
        ASSERT_EQ(CompareMem(target.data, source.data, length), 0);
        for (size_t at = 0; at < length; at++) {
          target.data[at] ^= 0x80;  // differs in the sign bit: memcmp's order is unsigned
          INTN got = CompareMem(target.data, source.data, length);
          int ref = memcmp(target.data, source.data, length);
          ASSERT_EQ(got < 0, ref < 0) << "difference at " << at;
          // memcmp promises only a sign, while CompareMem is held to the exact unsigned
          // difference. With both offsets 0 and at 0, 0x8B against 0x0B must give 128; signed
          // bytes would give -128.
          ASSERT_EQ(got, (INTN)target.data[at] - (INTN)source.data[at]) << "first difference at " << at;
          target.data[at] ^= 0x80;
        }
      }
      SCOPED_TRACE(testing::Message() << "length " << length << " offset " << from);
      Block fill(from, length);
      SetMem(fill.data, length, 0xA5);
      ASSERT_TRUE(IsBufferFilled(fill.data, length, 0xA5));
      ASSERT_TRUE(std::all_of(fill.data, fill.data + length, [](UINT8 b) { return b == 0xA5; }));
      for (size_t at = 0; at < length; at++) {
        fill.data[at] = 0xA4;
        ASSERT_FALSE(IsBufferFilled(fill.data, length, 0xA5)) << "byte " << at;
        fill.data[at] = 0xA5;
      }
    }
  }
}

TEST(BaseLib, OverlappingCopiesMatchMemmoveAtEveryDistance) {
  for (size_t length = 0; length <= kMaxLength; length++) {
    for (size_t offset = 0; offset < 8; offset++) {
      for (size_t distance = 1; distance <= 17; distance++) {
        for (bool up : {true, false}) {
          SCOPED_TRACE(testing::Message() << "length " << length << " offset " << offset << " distance " << distance
                                          << (up ? " upward" : " downward"));
          // Equal offset and length give both blocks the same starting bytes. The extra distance
          // makes source and target together span the range exactly, so the final comparison also
          // covers bytes the copy must leave alone.
          Block mine(offset, length + distance), ref(offset, length + distance);
          UINT8 *src = up ? mine.data : mine.data + distance;
          UINT8 *dst = up ? mine.data + distance : mine.data;
          CopyMem(dst, src, length);
          memmove(up ? ref.data + distance : ref.data, up ? ref.data : ref.data + distance, length);
          ASSERT_TRUE(std::equal(ref.data, ref.data + length + distance, mine.data));
        }
      }
    }
  }
}

TEST(BaseLib, SearchesFindTheFirstMatchAndTheLastDifference) {
  for (size_t length = 0; length <= kMaxLength; length++) {
    for (size_t offset = 0; offset < 8; offset++) {
      SCOPED_TRACE(testing::Message() << "length " << length << " offset " << offset);
      Block b(offset, length);
      SetMem(b.data, length, 0xFF);
      ASSERT_EQ(FindByte(b.data, length, 'N'), length);
      ASSERT_EQ(LengthBeforeFill(b.data, length, 0xFF), 0u);
      for (size_t at = 0; at < length; at++) {
        // Bytes that a per-byte zero test over words gets wrong: a borrow
        // out of the byte in front ('N' ^ 'O' = 0x01) and the sign bit.
        b.data[at] = 'N';
        if (at + 1 < length) b.data[at + 1] = 'O';
        if (at > 0) b.data[at - 1] = (UINT8)('N' ^ 0x80);
        ASSERT_EQ(FindByte(b.data, length, 'N'), at);
        // The result is the length left once trailing fill is dropped. For length 5 and at 2, the
        // 'O' at index 3 is the last difference, giving 4; at the last index there is no 'O',
        // giving at + 1.
        ASSERT_EQ(LengthBeforeFill(b.data, length, 0xFF), at + 1 < length ? at + 2 : at + 1);
        SetMem(b.data, length, 0xFF);
        b.data[at] = 0x7F;
        ASSERT_EQ(LengthBeforeFill(b.data, length, 0xFF), at + 1);
        SetMem(b.data, length, 0xFF);
      }
    }
  }
}

TEST(BaseLib, ZeroUnitSearchStepsByWholeUnits) {
  for (size_t units = 0; units <= 21; units++) {
    for (size_t offset = 0; offset < 8; offset++) {
      SCOPED_TRACE(testing::Message() << units << " units at offset " << offset);
      Block b(offset, 2 * units);
      SetMem(b.data, 2 * units, 0x41);
      ASSERT_EQ(FindZeroUnit16(b.data, units), units);
      for (size_t at = 0; at < units; at++) {
        // A zero byte straddling two units is no zero unit; 0x0001 in front
        // would borrow in a careless lane test.
        if (at > 0) {
          b.data[2 * at - 1] = 0;
          b.data[2 * at - 2] = 1;
        }
        b.data[2 * at] = 0;
        // Only the low byte is zero here, so the unit reads 0x4100 and the search must return the
        // unit count, its answer for no match.
        ASSERT_EQ(FindZeroUnit16(b.data, units), units) << "half a unit at " << at;
        b.data[2 * at + 1] = 0;
        ASSERT_EQ(FindZeroUnit16(b.data, units), at);
        SetMem(b.data, 2 * units, 0x41);
      }
    }
  }
}
