// The "VCPC" SMI handler as the boot-time side reaches it: the buffer rules,
// registration, the lock, and paged dumps around the page boundary.
#include "policy/policy_fixture.h"

#include "startup/varstore_context.h"

namespace policy_test {
namespace {

class VcpcHandler : public Booted {
 protected:
  // The whole table through the handler, page by page; each page's fields
  // are checked against the dump's arithmetic.
  Bytes DumpAll() {
    Bytes r = DumpRequest(0);
    EXPECT_EQ(Send(r), EFI_SUCCESS);
    EXPECT_EQ(ResultOf(r), EFI_SUCCESS);
    const uint32_t total = GetLe(r, VCPC_DUMP_TOTAL_SIZE, 4);
    EXPECT_EQ(GetLe(r, VCPC_DUMP_PAGE_SIZE_OFFSET, 4), 0u);
    EXPECT_EQ(r[VCPC_DUMP_HAS_MORE], total != 0 ? 1 : 0);
    Bytes all;
    for (uint32_t page = 1; r[VCPC_DUMP_HAS_MORE] == 1; page++) {
      r = DumpRequest(page);
      EXPECT_EQ(Send(r), EFI_SUCCESS);
      EXPECT_EQ(ResultOf(r), EFI_SUCCESS);
      EXPECT_EQ(GetLe(r, VCPC_DUMP_TOTAL_SIZE, 4), total);
      const uint32_t n = GetLe(r, VCPC_DUMP_PAGE_SIZE_OFFSET, 4);
      all.insert(all.end(), r.begin() + VCPC_DUMP_PAGE, r.begin() + VCPC_DUMP_PAGE + n);
      pageSizes.push_back(n);
      if (page > 10) break;
    }
    EXPECT_EQ(all.size(), total);
    return all;
  }
  Bytes Table() {
    Bytes t(TableSize());
    UINT32 size = t.size();
    EXPECT_EQ(Protocol()->DumpVariablePolicy(t.data(), &size), EFI_SUCCESS);
    return t;
  }
  // Registers one nameless-free policy that brings the table to `total`
  // bytes (table sizes are even: every entry ends on a whole UTF-16 unit).
  void FillTo(uint32_t total, char16_t letter = u'F') {
    const uint32_t room = total - TableSize();
    ASSERT_GE(room, POLICY_ENTRY_HEADER_SIZE + 4u);
    ASSERT_LE(room, 0xFFFFu);
    ASSERT_EQ(room % 2, 0u);
    Policy p;
    p.Name = std::u16string((room - POLICY_ENTRY_HEADER_SIZE) / 2 - 1, letter);
    ASSERT_EQ(Register(p), EFI_SUCCESS);
    ASSERT_EQ(TableSize(), total);
  }
  std::vector<uint32_t> pageSizes;
};

TEST_F(VcpcHandler, BuffersTheHandlerMustNotTouch) {
  struct Case {
    const char *What;
    size_t Size;
  };
  for (const Case &c : {Case{"one byte over the copy buffer", VCPC_BUFFER_SIZE + 1}, Case{"shorter than the header", 19}}) {
    Bytes r = Vcpc(VCPC_COMMAND_LOCK, {}, c.Size);
    r.resize(c.Size);
    const Bytes before = r;
    EXPECT_EQ(Send(r, true), EFI_INVALID_PARAMETER) << c.What;
    EXPECT_EQ(r, before) << c.What;
  }
  EXPECT_EQ(PolicyCommHandler(nullptr, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(gPolicy->Locked) << "the lock requests above were not read";
}

TEST_F(VcpcHandler, HeaderErrorsAnswerInTheResultField) {
  struct Case {
    const char *What;
    uint32_t Signature, Revision, Command;
    size_t Size;
    EFI_STATUS Result;
  };
  const Case cases[] = {
      {"revision 2", VCPC_SIGNATURE, 2, VCPC_COMMAND_IS_ENABLED, 21, EFI_INVALID_PARAMETER},
      {"signature", 0x43504357, 1, VCPC_COMMAND_IS_ENABLED, 21, EFI_INVALID_PARAMETER},
      {"unknown command", VCPC_SIGNATURE, 1, 6, 20, EFI_UNSUPPORTED},
      {"command 0", VCPC_SIGNATURE, 1, 0, 20, EFI_UNSUPPORTED},
      {"is-enabled without room for the answer", VCPC_SIGNATURE, 1, VCPC_COMMAND_IS_ENABLED, 20,
       EFI_INVALID_PARAMETER},
      {"disable", VCPC_SIGNATURE, 1, VCPC_COMMAND_DISABLE, 20, EFI_WRITE_PROTECTED},
      {"register, short", VCPC_SIGNATURE, 1, VCPC_COMMAND_REGISTER, 63, EFI_INVALID_PARAMETER},
      {"dump, short", VCPC_SIGNATURE, 1, VCPC_COMMAND_DUMP, VCPC_DUMP_MIN_SIZE - 1, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    Bytes r = Vcpc(c.Command, {}, c.Size);
    PutLe(r, VCPC_SIGNATURE_OFFSET, c.Signature, 4);
    PutLe(r, VCPC_REVISION_OFFSET, c.Revision, 4);
    r.resize(c.Size);
    EXPECT_EQ(Send(r, true), EFI_SUCCESS) << c.What;
    EXPECT_EQ(ResultOf(r), c.Result) << c.What;
  }
  Bytes r = Vcpc(VCPC_COMMAND_IS_ENABLED, {0xEE});
  ASSERT_EQ(Send(r), EFI_SUCCESS);
  EXPECT_EQ(ResultOf(r), EFI_SUCCESS);
  EXPECT_EQ(r[VCPC_IS_ENABLED_STATE], 1) << "disable changed nothing";
}

TEST_F(VcpcHandler, RegisterThenLockThenAWriteIsRefused) {
  Policy p;
  p.Name = u"FromOs";
  p.LockType = POLICY_LOCK_NOW;
  Bytes e = Entry(p);
  Bytes r = Vcpc(VCPC_COMMAND_REGISTER, e, VCPC_REGISTER_MIN_SIZE);
  ASSERT_EQ(Send(r), EFI_SUCCESS);
  EXPECT_EQ(ResultOf(r), EFI_SUCCESS);
  r = Vcpc(VCPC_COMMAND_REGISTER, e, VCPC_REGISTER_MIN_SIZE);
  ASSERT_EQ(Send(r), EFI_SUCCESS);
  EXPECT_EQ(ResultOf(r), EFI_ALREADY_STARTED);
  // An entry whose Size reaches past the request, or that is malformed.
  Bytes longer = e;
  PutLe(longer, POLICY_ENTRY_SIZE, 0xFFF0, 2);
  r = Vcpc(VCPC_COMMAND_REGISTER, longer, VCPC_REGISTER_MIN_SIZE);
  ASSERT_EQ(Send(r), EFI_SUCCESS);
  EXPECT_EQ(ResultOf(r), EFI_INVALID_PARAMETER);
  Bytes bad = e;
  PutLe(bad, POLICY_ENTRY_MAX_SIZE, 0, 4);
  r = Vcpc(VCPC_COMMAND_REGISTER, bad, VCPC_REGISTER_MIN_SIZE);
  ASSERT_EQ(Send(r), EFI_SUCCESS);
  EXPECT_EQ(ResultOf(r), EFI_INVALID_PARAMETER);

  r = Vcpc(VCPC_COMMAND_LOCK);
  ASSERT_EQ(Send(r), EFI_SUCCESS);
  EXPECT_EQ(ResultOf(r), EFI_SUCCESS);
  Policy late;
  late.Name = u"Late";
  r = Vcpc(VCPC_COMMAND_REGISTER, Entry(late), VCPC_REGISTER_MIN_SIZE);
  ASSERT_EQ(Send(r), EFI_SUCCESS);
  EXPECT_EQ(ResultOf(r), EFI_WRITE_PROTECTED);

  ASSERT_EQ(m.ReadyToLock(), EFI_SUCCESS);
  EXPECT_EQ(OsWrite(u"FromOs", kG, kNvBs, {1}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(OsWrite(u"Unrelated", kG, kNvBs, {1}), EFI_SUCCESS);
}

TEST_F(VcpcHandler, DumpsAroundThePageBoundary) {
  struct Case {
    uint32_t Total;
    std::vector<uint32_t> Pages;
  };
  // Every entry is a whole number of UTF-16 units long, so registered tables
  // have even sizes: an odd total (one page exactly full) is made by filling
  // one byte further and cutting the used size back, which the dump copies
  // as it stands.
  const Case cases[] = {
      {VCPC_DUMP_PAGE_SIZE - 1, {VCPC_DUMP_PAGE_SIZE - 1}},
      {VCPC_DUMP_PAGE_SIZE, {VCPC_DUMP_PAGE_SIZE}},
      {VCPC_DUMP_PAGE_SIZE + 1, {VCPC_DUMP_PAGE_SIZE, 1}},
      {2 * VCPC_DUMP_PAGE_SIZE, {VCPC_DUMP_PAGE_SIZE, VCPC_DUMP_PAGE_SIZE}},
      {2 * VCPC_DUMP_PAGE_SIZE + 2, {VCPC_DUMP_PAGE_SIZE, VCPC_DUMP_PAGE_SIZE, 2}},
  };
  char16_t letter = u'A';
  // Each case starts from the start-up's table (the test cuts the table
  // back; the engine itself never removes an entry).
  const UINT32 baseUsed = gPolicy->TableUsed, baseCount = gPolicy->EntryCount;
  for (const Case &c : cases) {
    gPolicy->TableUsed = baseUsed;
    gPolicy->EntryCount = baseCount;
    const uint32_t even = c.Total + (c.Total & 1);
    while (TableSize() + 0xFFFF < even) FillTo(TableSize() + 0x8000, letter++);
    FillTo(even, letter++);
    gPolicy->TableUsed = c.Total;
    pageSizes.clear();
    EXPECT_EQ(DumpAll(), Table()) << c.Total;
    EXPECT_EQ(pageSizes, c.Pages) << c.Total;
    EXPECT_EQ(gPolicy->PageBuffer, nullptr) << "the last page drops the snapshot";
  }
}

TEST_F(VcpcHandler, APageOutOfTurnOrAfterAnotherCommand) {
  FillTo(VCPC_DUMP_PAGE_SIZE + 1);
  Bytes r = DumpRequest(1);
  ASSERT_EQ(Send(r), EFI_SUCCESS);
  EXPECT_EQ(ResultOf(r), EFI_TIMEOUT) << "no dump started";
  EXPECT_EQ(GetLe(r, VCPC_DUMP_TOTAL_SIZE, 4), 0u);
  r = DumpRequest(0);
  ASSERT_EQ(Send(r), EFI_SUCCESS);
  r = DumpRequest(3);
  ASSERT_EQ(Send(r), EFI_SUCCESS);
  EXPECT_EQ(ResultOf(r), EFI_INVALID_PARAMETER) << "past the last page";
  EXPECT_EQ(GetLe(r, VCPC_DUMP_TOTAL_SIZE, 4), VCPC_DUMP_PAGE_SIZE + 1);
  r = DumpRequest(2);
  ASSERT_EQ(Send(r), EFI_SUCCESS);
  EXPECT_EQ(ResultOf(r), EFI_SUCCESS) << "the dump survived the refused page";
  EXPECT_EQ(GetLe(r, VCPC_DUMP_PAGE_SIZE_OFFSET, 4), 1u);
  // Any other command ends the dump in progress.
  r = DumpRequest(0);
  ASSERT_EQ(Send(r), EFI_SUCCESS);
  Bytes q = Vcpc(VCPC_COMMAND_IS_ENABLED, {0});
  ASSERT_EQ(Send(q), EFI_SUCCESS);
  r = DumpRequest(1);
  ASSERT_EQ(Send(r), EFI_SUCCESS);
  EXPECT_EQ(ResultOf(r), EFI_TIMEOUT);
  // A registration through the protocol (not a "VCPC" command) lands in the
  // table but not in the snapshot of a dump in progress.
  r = DumpRequest(0);
  ASSERT_EQ(Send(r), EFI_SUCCESS);
  const Bytes snapshot = Table();
  Policy p;
  p.Name = u"Between";
  ASSERT_EQ(Register(p), EFI_SUCCESS);
  Bytes all;
  for (uint32_t page = 1; page <= 2; page++) {
    r = DumpRequest(page);
    ASSERT_EQ(Send(r), EFI_SUCCESS);
    all.insert(all.end(), r.begin() + VCPC_DUMP_PAGE, r.begin() + VCPC_DUMP_PAGE + GetLe(r, VCPC_DUMP_PAGE_SIZE_OFFSET, 4));
  }
  EXPECT_EQ(all, snapshot);
}

TEST_F(VcpcHandler, AnEmptyTableDumpsNothing) {
  // The table as it was before the start-up's locks.
  gPolicy->TableUsed = 0;
  gPolicy->EntryCount = 0;
  Bytes r = DumpRequest(0);
  ASSERT_EQ(Send(r), EFI_SUCCESS);
  EXPECT_EQ(ResultOf(r), EFI_SUCCESS);
  EXPECT_EQ(GetLe(r, VCPC_DUMP_TOTAL_SIZE, 4), 0u);
  EXPECT_EQ(r[VCPC_DUMP_HAS_MORE], 0);
}

}  // namespace
}  // namespace policy_test
