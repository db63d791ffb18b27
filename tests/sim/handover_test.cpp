// The hand-over pieces of the simulated platform: HOB lists in the formats the
// driver reads, the boot-time NVRAM driver stand-in and its communication
// path, and the reference machine with its events and power cycle.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mm_interfaces/comm_buffer_handler.h"
#include "platform/guids.h"
#include "platform/hob.h"
#include "sim/boot_nvram.h"
#include "sim/hob_builder.h"
#include "sim/machine.h"
#include "sim/smm_platform.h"

namespace {

using sim::SmmPlatform;

// The JSON configuration test spells this same GUID as text, 12345678-9ABC-DEF0-0102-030405060708,
// and compares the parsed bytes with it, so the two must change together.
constexpr EFI_GUID kVendor = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};

uint16_t Le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
// Built byte by byte, so fields may sit at unaligned offsets. The top byte is widened to uint32_t
// before its shift, because a byte of 0x80 or more shifted by 24 does not fit in an int.
uint32_t Le32(const uint8_t *p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }
uint64_t Le64(const uint8_t *p) { return Le32(p) | uint64_t(Le32(p + 4)) << 32; }

// ---- HOB lists -------------------------------------------------------------------

TEST(HobBuilder, ListIsWalkableByTheDriverLibraryAndKeepsEveryLengthAMultipleOfEight) {
  sim::HobListBuilder b;
  b.AddNvramArea({0xFF800000, 0xFF830000, 0x30000, 0, 0x0A});
  // An unrelated HOB between the area and the variable list, so the search for the list entries
  // has to step over a type it does not want.
  b.AddOtherHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, 48);
  // The name is 4 UTF-16 units with its terminator, 8 bytes. With the 24-byte GUID HOB header that
  // makes 24 + 18 + 8 = 50 bytes, which needs padding to reach a multiple of 8, such as 56. The
  // entry's own size field therefore has to carry the exact name length.
  b.AddPeiVariableListEntry(u"Abc", kVendor);     // 18 + 8 bytes of data
  b.AddPeiVariableListEntry(u"Abcd", gEfiGlobalVariableGuid);
  std::vector<uint8_t> list = b.Build();
  SmmPlatform p;
  const uint8_t *base = p.SetHobList(list);

  // Every HOB is 8-aligned; the list ends with the end HOB.
  const auto *h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(base);
  EXPECT_EQ(h->HobType, EFI_HOB_TYPE_HANDOFF);
  size_t count = 0;
  while (h->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    EXPECT_EQ(h->HobLength % 8, 0u);
    h = NextHob(h);
    ++count;
  }
  // Hand-off, area, memory allocation and two list entries; the loop stops at the end HOB without
  // counting it.
  EXPECT_EQ(count, 5u);
  // The end HOB is a bare 8-byte header, so nothing may follow it in the list.
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(h) + 8, base + list.size());

  const EFI_HOB_GUID_TYPE *area = FindGuidHob(base, &gNvramAreaHobGuid);
  ASSERT_NE(area, nullptr);
  const auto *d = static_cast<const uint8_t *>(GuidHobData(area));
  EXPECT_EQ(Le64(d + 0), 0xFF800000u);
  EXPECT_EQ(Le64(d + 8), 0xFF830000u);
  EXPECT_EQ(Le32(d + 16), 0x30000u);
  EXPECT_EQ(Le32(d + 24), 0x0Au);
  // This lookup works on the byte vector and yields an offset, which has to agree with the pointer
  // distance found in the installed list.
  EXPECT_EQ(sim::FindGuidHobData(list, gNvramAreaHobGuid), d - base);

  // Two list HOBs in order, each {u16 size; GUID; name}.
  const EFI_HOB_GUID_TYPE *e1 = FindGuidHob(base, &gPeiVarListHobGuid);
  ASSERT_NE(e1, nullptr);
  const auto *p1 = static_cast<const uint8_t *>(GuidHobData(e1));
  EXPECT_EQ(Le16(p1), 8u);
  EXPECT_EQ(0, std::memcmp(p1 + 2, &kVendor, 16));
  EXPECT_EQ(0, std::memcmp(p1 + 18, u"Abc", 8));
  // Start at the HOB after the first match; a search from e1 itself would find e1 again.
  const EFI_HOB_GUID_TYPE *e2 = FindGuidHob(NextHob(&e1->Header), &gPeiVarListHobGuid);
  ASSERT_NE(e2, nullptr);
  EXPECT_EQ(Le16(static_cast<const uint8_t *>(GuidHobData(e2))), 10u);
  EXPECT_EQ(FindGuidHob(NextHob(&e2->Header), &gPeiVarListHobGuid), nullptr);
}

TEST(HobBuilder, PeiStoreRecordsSitAtTheOffsetsOfTheirFormat) {
  struct Case {
    bool Auth;
    size_t Header;       // record header size
    size_t NameSizeAt;   // NameSize field offset
    const EFI_GUID *Signature;
  };
  // An authenticated record has 28 more bytes between the attributes and NameSize, which moves
  // NameSize from 8 to 36 and the end of the header from 32 to 60. From NameSize on, both formats
  // run alike: name size, data size, GUID.
  const Case cases[] = {{false, 32, 8, &gVariableStoreGuid}, {true, 60, 36, &gAuthVariableStoreGuid}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Auth ? "authenticated" : "plain");
    sim::PeiStore s;
    s.Authenticated = c.Auth;
    s.Variables.push_back({u"A", kVendor, 3, {0xAA, 0xBB, 0xCC}});  // 4-byte name, 3 data bytes
    // The fifth value is the record's state byte. The first record leaves it out and gets the
    // default, 0x3F.
    s.Variables.push_back({u"Second", gEfiGlobalVariableGuid, 7, {1}, 0x3C});
    s.Variables[0].MonotonicCount = 0x1122334455667788ull;
    std::vector<uint8_t> v = sim::BuildPeiStore(s);
    // Header.
    EXPECT_EQ(0, std::memcmp(v.data(), c.Signature, 16));
    EXPECT_EQ(Le32(&v[16]), v.size());
    EXPECT_EQ(v[20], 0x5A);
    EXPECT_EQ(v[21], 0xFE);
    // First record at 28, the first 4-byte boundary after the header.
    const uint8_t *r = &v[28];
    EXPECT_EQ(Le16(r), 0x55AA);
    EXPECT_EQ(r[2], 0x3F);
    EXPECT_EQ(Le32(r + 4), 3u);
    if (c.Auth) EXPECT_EQ(Le64(r + 8), 0x1122334455667788ull);
    EXPECT_EQ(Le32(r + c.NameSizeAt), 4u);
    EXPECT_EQ(Le32(r + c.NameSizeAt + 4), 3u);
    EXPECT_EQ(0, std::memcmp(r + c.NameSizeAt + 8, &kVendor, 16));
    EXPECT_EQ(0, std::memcmp(r + c.Header, u"A", 4));
    // Data follows the 4-byte name without padding, so its third byte is at header + 4 + 2.
    EXPECT_EQ(r[c.Header + 4 + 2], 0xCC);
    // Next record at the 4-byte boundary after the data.
    size_t next = 28 + (c.Header + 4 + 3 + 3) / 4 * 4;
    // Plain: 32 + 4 + 3 = 39 rounds up to 40, so the record starts at 28 + 40 = 68. Authenticated:
    // 67 rounds up to 68, giving 96. Rounding the length alone is enough because 28 is itself a
    // multiple of 4.
    EXPECT_EQ(Le16(&v[next]), 0x55AA);
    EXPECT_EQ(v[next + 2], 0x3C);
    EXPECT_EQ(Le32(&v[next + c.NameSizeAt]), 14u);
    // Erased space follows the last record.
    size_t end = next + (c.Header + 14 + 1 + 3) / 4 * 4;
    // The second record has a 14-byte name and 1 data byte: 47 rounds to 48 and ends at 116 in the
    // plain format, 75 rounds to 76 and ends at 172 in the authenticated one.
    EXPECT_EQ(v[end], 0xFF);
    EXPECT_EQ(v[end + 1], 0xFF);
  }
}

// ---- The boot-time NVRAM driver stand-in -----------------------------------------

struct Seen {
  std::vector<uint8_t> Request;
  UINTN Size = 0;
  bool InSmram = true;
};
// Holds the latest request only; each call of the handler overwrites it, so check it before
// sending the next one.
Seen gSeen;
EFI_STATUS EFIAPI RecordingHandler(EFI_HANDLE, const VOID *, VOID *buf, UINTN *size) {
  auto *b = static_cast<uint8_t *>(buf);
  // Copy the request first: the answer below goes into the same buffer and overwrites the command.
  gSeen.Request.assign(b, b + *size);
  gSeen.Size = *size;
  gSeen.InSmram = SmmPlatform::Active()->InSmram(buf, *size);
  // Answers at the first 8-aligned byte, as the real handler does.
  b += (8 - reinterpret_cast<uintptr_t>(b) % 8) % 8;
  uint64_t status = EFI_BUFFER_TOO_SMALL;
  std::memcpy(b, &status, 8);
  uint64_t need = 0x40;
  // Offset 40 is the data-size field of a variable request. The 8-byte exit request has no such
  // field, and writing there would run past its buffer, hence the size check; a misaligned buffer
  // is left out too.
  if (*size >= 48 && b == buf) std::memcpy(b + 40, &need, 8);
  return EFI_SUCCESS;
}

TEST(BootNvram, MailboxNamesTheBootTimeBuffersInTheHandOverLayout) {
  SmmPlatform p;
  sim::BootNvramOptions o;
  o.MainStoreSize = 0x10000;
  o.MainHeaderLength = 0x60;
  o.RewriteMainStore = true;
  o.MainImage = {1, 2, 3};
  sim::BootNvramDriver boot(p, o);

  // The driver reads it through the system table's boot-time GetVariable.
  uint8_t mb[32];
  UINTN size = sizeof mb;
  UINT32 attr = 0;
  ASSERT_EQ(p.RuntimeServices()->GetVariable(u"NvramMailBox", &gNvramInterfaceGuid, &attr, &size, mb), EFI_SUCCESS);
  ASSERT_EQ(size, 32u);
  // Mailbox layout: context address at 0, completion function at 8, MirrorStatus address at 16 and
  // the rewrite flag from the options at 24.
  auto *ctx = reinterpret_cast<uint8_t *>(Le64(mb + 0));
  EXPECT_EQ(ctx, boot.BootContext());
  EXPECT_EQ(reinterpret_cast<uint8_t *>(Le64(mb + 16)), boot.MirrorStatus());
  EXPECT_EQ(mb[24], 1);
  // BootContext + 0x2E0 -> BootMainStore descriptor; + 0x2E8 -> {address, size}.
  auto *desc = reinterpret_cast<uint8_t *>(Le64(ctx + 0x2E0));
  EXPECT_EQ(reinterpret_cast<uint8_t *>(Le64(desc + 0)), boot.MainImage());
  EXPECT_EQ(Le64(desc + 8), 0x10000u);
  EXPECT_EQ(Le32(desc + 60), 0x60u);
  auto *vol = reinterpret_cast<uint8_t *>(Le64(ctx + 0x2E8));
  EXPECT_EQ(reinterpret_cast<uint8_t *>(Le64(vol)), boot.VolatileImage());
  EXPECT_EQ(Le64(vol + 8), 0x10000u);
  EXPECT_EQ(boot.MainImage()[2], 3);
  // The image given is only 3 bytes long; the store after it reads as erased flash.
  EXPECT_EQ(boot.MainImage()[3], 0xFF);
  // Every buffer lies outside SMRAM.
  for (const uint8_t *q : {boot.BootContext(), boot.BootMainStore(), boot.BootVolatileStore(), boot.MirrorStatus(),
                           boot.MainImage(), boot.VolatileImage()})
    EXPECT_FALSE(p.InSmram(q));

  // The completion function: no arguments, returns the configured status.
  auto fn = reinterpret_cast<EFI_STATUS(EFIAPI *)(VOID)>(Le64(mb + 8));
  EXPECT_EQ(fn(), EFI_SUCCESS);
  boot.SetCompletionStatus(EFI_DEVICE_ERROR);
  // The same pointer now returns the new status, so the status is looked up at each call and not
  // fixed when the mailbox is made.
  EXPECT_EQ(fn(), EFI_DEVICE_ERROR);
  EXPECT_EQ(boot.CompletionCalls(), 2u);
}

TEST(BootNvram, RequestsTravelInTheWireFormatThroughABootServicesBuffer) {
  SmmPlatform p;
  sim::BootNvramDriver boot(p);
  EFI_HANDLE h;
  ASSERT_EQ(p.Smst()->SmiHandlerRegister(RecordingHandler, &gNvramInterfaceGuid, &h), EFI_SUCCESS);

  std::vector<uint8_t> data;
  EXPECT_EQ(boot.GetVariable(u"Ab", kVendor, nullptr, &data, 5), EFI_BUFFER_TOO_SMALL);
  EXPECT_FALSE(gSeen.InSmram);
  // Header of 48 bytes, then the name u"Ab" with its terminator (6), then room for 5 bytes of
  // data: 59 in all. In the header the command is at 0, the GUID at 8, attributes at 24, name size
  // at 32 and data size at 40.
  ASSERT_EQ(gSeen.Size, 48u + 6 + 5);
  EXPECT_EQ(Le64(&gSeen.Request[0]), VAR_COMM_GET_VARIABLE);
  EXPECT_EQ(0, std::memcmp(&gSeen.Request[8], &kVendor, 16));
  EXPECT_EQ(Le64(&gSeen.Request[32]), 6u);
  EXPECT_EQ(Le64(&gSeen.Request[40]), 5u);
  EXPECT_EQ(0, std::memcmp(&gSeen.Request[48], u"Ab", 6));
  EXPECT_EQ(data.size(), 0x40u);  // the size the handler reported

  EXPECT_EQ(boot.SetVariable(u"Ab", kVendor, 7, {9, 8}), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Le32(&gSeen.Request[24]), 7u);
  EXPECT_EQ(Le64(&gSeen.Request[40]), 2u);
  // Data starts right behind the name, at 48 + 6 = 54.
  EXPECT_EQ(gSeen.Request[48 + 6], 9);

  // A misaligned buffer: the status is read where the handler writes it.
  std::vector<uint8_t> raw(0x33, 0);
  // The buffer starts 3 bytes past an 8-byte boundary, so the next boundary is 8 - 3 = 5 bytes in.
  // The handler puts its status there, and Send has to read it there and copy the bytes back into
  // raw.
  EXPECT_EQ(boot.Send(raw, 3), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(gSeen.Size, 0x33u);
  EXPECT_EQ(Le64(&raw[5]), EFI_BUFFER_TOO_SMALL);  // at the aligned request start

  EXPECT_EQ(boot.ExitBootServices(), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(gSeen.Size, 8u);
  EXPECT_EQ(Le64(&gSeen.Request[0]), VAR_COMM_EXIT_BOOT_SERVICES);
}

// ---- The reference machine -------------------------------------------------------

TEST(MachineConfig, JsonConfigurationIsStrict) {
  // Numbers may be given as JSON numbers or as hexadecimal strings; data is a string of hex bytes
  // separated by spaces.
  sim::MachineConfig c = sim::ParseMachineConfig(R"({
    "area_size": "0x20000", "backup_area": true, "store_config": 8, "cpus": 2,
    "pei_store": {"authenticated": true, "variables": [
      {"name": "PeiVar", "guid": "8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "attributes": 7, "data": "01 02 ff"}]},
    "pei_variable_list": [{"name": "Boot0001", "guid": "12345678-9ABC-DEF0-0102-030405060708"}]
  })");
  EXPECT_EQ(c.AreaSize, 0x20000u);
  EXPECT_TRUE(c.BackupArea);
  EXPECT_EQ(c.StoreConfig, 8u);
  EXPECT_EQ(c.Cpus, 2u);
  ASSERT_TRUE(c.PeiVariableStore.has_value());
  EXPECT_TRUE(c.PeiVariableStore->Authenticated);
  ASSERT_EQ(c.PeiVariableStore->Variables.size(), 1u);
  EXPECT_EQ(c.PeiVariableStore->Variables[0].Data, (std::vector<uint8_t>{1, 2, 0xFF}));
  EXPECT_EQ(0, std::memcmp(&c.PeiVariableStore->Variables[0].Guid, &gEfiGlobalVariableGuid, 16));
  ASSERT_EQ(c.PeiVariableList.size(), 1u);
  EXPECT_EQ(0, std::memcmp(&c.PeiVariableList[0].second, &kVendor, 16));

  const char *bad[] = {R"({"area_sise": 4096})",               // a typo is an error, not a default
                       R"({"area_size": 100})",                // not a multiple of 4 KiB
                       R"({"backup_area": 1})",                // wrong type
                       R"({"pei_variable_list": [{"name": "X", "guid": "nope"}]})",
                       R"({"pei_store": {"variables": [{"name": "X", "guid": "8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "data": "0"}]}})",
                       R"({"cpus": -1})",
                       "not json"};
  // Text that is not JSON at all has to raise the same exception type as a bad value, so callers
  // need to catch only one.
  for (const char *b : bad) EXPECT_THROW(sim::ParseMachineConfig(b), std::runtime_error) << b;
}

// Shared log of the callbacks below, in order of arrival. It outlives a test, so a test that uses
// it clears it first.
std::vector<std::string> gEvents;
EFI_STATUS EFIAPI OnReadyToLock(const EFI_GUID *, VOID *, EFI_HANDLE) {
  gEvents.push_back("ready-to-lock");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OnSmmExitBootServices(const EFI_GUID *, VOID *, EFI_HANDLE) {
  gEvents.push_back("smm-exit-boot-services");
  return EFI_SUCCESS;
}
void EFIAPI OnExitBootServicesEvent(EFI_EVENT, VOID *) { gEvents.push_back("exit-boot-services-event"); }
EFI_STATUS EFIAPI OnExitRequest(EFI_HANDLE, const VOID *, VOID *buf, UINTN *size) {
  if (*size == 8 && Le64(static_cast<uint8_t *>(buf)) == VAR_COMM_EXIT_BOOT_SERVICES) {
    gEvents.push_back("exit-request");
    uint64_t ok = EFI_SUCCESS;
    // The status replaces the command in place. The sender reads its result from these 8 bytes, so
    // without this it would take the command number for a status.
    std::memcpy(buf, &ok, 8);
  }
  return EFI_SUCCESS;
}

TEST(Machine, EventsReachTheirListenersInBootOrder) {
  gEvents.clear();
  // The machine is never booted here, so the exit request reaches the handler this test registers
  // for the NVRAM interface GUID.
  sim::Machine m;
  auto *smst = m.Platform().Smst();
  void *reg;
  EFI_EVENT ev;
  EFI_HANDLE h;
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&gSmmReadyToLockProtocolGuid, OnReadyToLock, &reg), EFI_SUCCESS);
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&gSmmExitBootServicesProtocolGuid, OnSmmExitBootServices, &reg), EFI_SUCCESS);
  ASSERT_EQ(m.Platform().BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnExitBootServicesEvent, nullptr,
                                                       &gExitBootServicesEventGroupGuid, &ev),
            EFI_SUCCESS);
  ASSERT_EQ(smst->SmiHandlerRegister(OnExitRequest, &gNvramInterfaceGuid, &h), EFI_SUCCESS);
  EXPECT_EQ(m.ReadyToLock(), EFI_SUCCESS);
  // One call raises the last three events: the boot-services event group first, then the SMM
  // protocol, then the request to the NVRAM handler.
  EXPECT_EQ(m.ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(gEvents, (std::vector<std::string>{"ready-to-lock", "exit-boot-services-event", "smm-exit-boot-services",
                                               "exit-request"}));
  int sig = 0;
  EXPECT_EQ(m.InstallSignatureService(&sig), EFI_SUCCESS);
  // Only the address of sig is compared; it stands for the service's interface.
  EXPECT_EQ(m.Platform().FindSmmProtocol(gSignatureServiceGuid), &sig);
  EXPECT_EQ(m.EndOfPreBoot(), EFI_SUCCESS);
  EXPECT_EQ(m.Platform().SmmNotifyCount(gSmmReadyToLockProtocolGuid), 1u);
}

TEST(Machine, ReferencePlatformHandsOverItsAreasAndAPowerCycleKeepsOnlyTheFlash) {
  sim::MachineConfig c;
  c.BackupArea = true;
  c.StoreConfig = 0x02;
  sim::Machine m(c);
  // Hand-over HOB as the PEI phase of the platform writes it.
  const EFI_HOB_GUID_TYPE *hob = FindGuidHob(m.Platform().HobList(), &gNvramAreaHobGuid);
  ASSERT_NE(hob, nullptr);
  const auto *d = static_cast<const uint8_t *>(GuidHobData(hob));
  EXPECT_EQ(Le64(d), m.MainArea());
  // The backup area follows the main area directly, one area size (0x30000 by default) further on.
  EXPECT_EQ(Le64(d + 8), m.MainArea() + 0x30000);
  EXPECT_EQ(Le32(d + 16), 0x30000u);
  EXPECT_EQ(Le32(d + 24), 0x02u);
  // The flash protocol is in SMM and the flash region is memory-mapped I/O.
  EXPECT_EQ(m.Platform().FindSmmProtocol(gFlashDeviceProtocolGuid), m.FlashService().Protocol());
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR g{};
  ASSERT_EQ(m.Platform().DxeServices()->GetMemorySpaceDescriptor(m.MainArea(), &g), EFI_SUCCESS);
  EXPECT_EQ(g.GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  // One descriptor, looked up by the main area's address, has to span both areas.
  EXPECT_GE(g.BaseAddress + g.Length, m.BackupArea() + 0x30000);
  EXPECT_EQ(m.BootNvram().MainSize(), 0x30000u);
  EXPECT_EQ(m.Platform().Smst()->NumberOfCpus, 4u);

  ASSERT_EQ(m.Boot(), EFI_SUCCESS);
  // A machine boots once; starting it again goes through PowerCycle.
  EXPECT_THROW(m.Boot(), std::logic_error);
  m.Flash().Poke(m.MainArea() + 0x100, std::vector<uint8_t>{0x12, 0x34});
  m.BootNvram().SetStopByte();
  // An extra block on top of what the driver allocated. The power cycle starts the driver again
  // with allocations of its own, so this block is what makes the count strictly smaller
  // afterwards. The pointer is not used after the cycle.
  void *smram = m.Platform().AllocateSmramPool(16);
  (void)smram;
  size_t liveBefore = m.Platform().Memory().Smram().Live().size();
  ASSERT_EQ(m.PowerCycle(), EFI_SUCCESS);
  EXPECT_EQ(m.Flash().Snapshot(m.MainArea() + 0x100, 2), (std::vector<uint8_t>{0x12, 0x34}));
  EXPECT_EQ(m.BootNvram().StopByte(), 0);  // a fresh boot-time driver
  EXPECT_LT(m.Platform().Memory().Smram().Live().size(), liveBefore);
}

TEST(Machine, ImagesOfOneOrTwoAreasLoadIntoTheirAreas) {
  std::vector<uint8_t> one(0x30000, 0xFF), two(0x60000, 0xFF);
  one[0] = 0x11;
  // Offset 0x30000 is the first byte of the second half, which belongs at the start of the backup
  // area.
  two[0x30000] = 0x22;
  sim::MachineConfig c;
  {
    // The inner scope ends this machine before the next is built, since the platform is also
    // reached through the global SmmPlatform::Active().
    sim::Machine m(c);
    m.LoadImage(one);
    EXPECT_EQ(m.MainAreaBytes()[0], 0x11);
    EXPECT_THROW(m.LoadImage(two), std::runtime_error);  // no backup area configured
  }
  c.BackupArea = true;
  sim::Machine m(c);
  m.LoadImage(two);
  EXPECT_EQ(m.Flash().Snapshot(m.BackupArea(), 1)[0], 0x22);
}

}  // namespace
