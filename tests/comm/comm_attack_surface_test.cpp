// Attack-surface tests of the communication-buffer handler: where a buffer
// may lie, what it may write, size arithmetic at the extremes, a caller
// that rewrites its request while the SMI runs, and what an operating-system
// caller can reach after exit-boot-services (boot-only variables and
// defaults, the switch to run time, the start-up mailbox).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "sim/reference_defaults.h"
#include "sim/store_image_builder.h"
#include "startup/boot_fixture.h"

namespace {

using boot::BootedDriver;
using boot::Bytes;
using boot::GetLe;
using boot::kNvBs;
using boot::kTestGuid;
using boot::PutLe;

// A well-formed request of each function code.
std::vector<std::pair<const char *, Bytes>> OneRequestPerCode() {
  return {
      {"get", BootedDriver::GetVariableRequest(u"Target", kTestGuid, 4)},
      {"next", BootedDriver::NextNameRequest(u"", kTestGuid, 64)},
      {"set", BootedDriver::SetVariableRequest(u"Target", kTestGuid, kNvBs, Bytes{1, 2, 3, 4})},
      {"query", BootedDriver::QueryRequest(kNvBs)},
      {"lock", BootedDriver::LockRequest(u"Target", kTestGuid)},
      {"exit boot services", BootedDriver::CodeOnly(VAR_COMM_EXIT_BOOT_SERVICES)},
      {"enable nv lock", BootedDriver::CodeOnly(VAR_COMM_ENABLE_NV_LOCK)},
      {"property set", BootedDriver::PropertyRequest(VAR_COMM_SET_VARIABLE_PROPERTY, u"Target", kTestGuid)},
      {"property get", BootedDriver::PropertyRequest(VAR_COMM_GET_VARIABLE_PROPERTY, u"Target", kTestGuid)},
  };
}

// FNV-1a over every live SMRAM allocation (pool blocks and page runs): the
// driver's whole SMRAM state.
uint64_t SmramChecksum(sim::SmmPlatform &p) {
  uint64_t h = 1469598103934665603ull;
  for (const auto &[address, block] : p.Memory().Smram().Live()) {
    const uint8_t *b = reinterpret_cast<const uint8_t *>(address);
    for (size_t i = 0; i < block.Bytes; i++) h = (h ^ b[i]) * 1099511628211ull;
    h = (h ^ address) * 1099511628211ull;
  }
  return h;
}

TEST(CommPlacement, BuffersTouchingSmramAreRefusedForEveryCode) {
  size_t count = 0;
  for (unsigned ranges : {1u, 3u}) {
    for (bool permissive : {false, true}) {
      boot::BootSetup setup;
      setup.Platform.SmramRangeCount = ranges;
      BootedDriver driver(setup);
      ASSERT_EQ(driver.Start(), EFI_SUCCESS);
      // With a permissive validation service the driver's own SMRAM check is
      // the only guard left; it must hold by itself.
      if (permissive) driver.P().SetBufferValidator([](const void *, UINTN) { return EFI_SUCCESS; });
      sim::PhysicalMemory &mem = driver.P().Memory();
      const uintptr_t base = mem.Smram().Base();
      const uintptr_t top = base + mem.Smram().Size();
      // The page of system memory just below SMRAM and a device window just
      // above it, so that a buffer can straddle either edge.
      // The system-memory page below SMRAM is never handed out (each page
      // run keeps a guard page behind it), so it is opened for the test.
      sim::UnpoisonRange(base - 4096, 4096);
      uint8_t *window = mem.MapMmio(4096);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(window), top) << "the first device window follows SMRAM";

      for (auto &[code, request] : OneRequestPerCode()) {
        uint8_t *inside = static_cast<uint8_t *>(driver.P().AllocateSmramPool(request.size()));
        std::memcpy(inside, request.data(), request.size());
        struct Placement {
          const char *What;
          uint8_t *Address;
          UINTN Size;
        };
        uint8_t *belowBase = reinterpret_cast<uint8_t *>(base - 16);
        std::memset(belowBase, 0, 16);
        std::memcpy(belowBase, request.data(), std::min<size_t>(16, request.size()));
        uint8_t *lowInMemory = static_cast<uint8_t *>(driver.P().AllocateBootPool(request.size()));
        std::memcpy(lowInMemory, request.data(), request.size());
        const Placement refused[] = {
            {"inside SMRAM", inside, request.size()},
            {"straddling the SMRAM base", belowBase, 16 + request.size()},
            {"straddling the SMRAM top", reinterpret_cast<uint8_t *>(top - 8), 8 + request.size()},
            {"address + size wraps", reinterpret_cast<uint8_t *>(UINTPTR_MAX - 15), 64},
            {"oversized, reaching into SMRAM", lowInMemory,
             static_cast<UINTN>(base - reinterpret_cast<uintptr_t>(lowInMemory) + 1)},
            {"oversized, the whole address space", lowInMemory, ~static_cast<UINTN>(0)},
        };
        for (const Placement &pl : refused) {
          const uint64_t before = SmramChecksum(driver.P());
          const Bytes lowBefore(lowInMemory, lowInMemory + request.size());
          driver.P().Communicate(gNvramInterfaceGuid, pl.Address, pl.Size);
          EXPECT_EQ(SmramChecksum(driver.P()), before) << code << ", " << pl.What;
          EXPECT_EQ(Bytes(lowInMemory, lowInMemory + request.size()), lowBefore) << code << ", " << pl.What;
          EXPECT_EQ(GetLe(belowBase, 8), GetLe(request.data(), 8)) << code << ", " << pl.What;
          count++;
        }
        // Ending exactly at the SMRAM base touches no SMRAM byte: answered.
        uint8_t *endsAtBase = reinterpret_cast<uint8_t *>(base - request.size());
        std::memcpy(endsAtBase, request.data(), request.size());
        const uint64_t before = SmramChecksum(driver.P());
        driver.P().Communicate(gNvramInterfaceGuid, endsAtBase, request.size());
        EXPECT_NE(GetLe(endsAtBase, 8), GetLe(request.data(), 8)) << code << ": the status replaced the code";
        (void)before;
        count++;
        driver.P().FreeBootPool(lowInMemory);
        driver.P().FreeSmramPool(inside);
      }
      driver.P().SetBufferValidator(nullptr);
      sim::PoisonRange(base - 4096, 4096);
    }
  }
  std::printf("placement cases: %zu\n", count);
}

TEST(CommOutputBounds, NoRequestWritesBeyondItselfAndShortRoomWritesNoData) {
  BootedDriver driver;
  ASSERT_EQ(driver.Start(), EFI_SUCCESS);
  ASSERT_EQ(driver.SetVariable(u"Target", kTestGuid, kNvBs, Bytes(100, 0x77)), EFI_SUCCESS);
  size_t count = 0;
  const size_t dataAt = VAR_COMM_VARIABLE_NAME + boot::Utf16(u"Target").size();
  for (uint64_t room : {0, 1, 50, 99, 100, 101, 200}) {
    Bytes r = BootedDriver::GetVariableRequest(u"Target", kTestGuid, room);
    std::fill(r.begin() + dataAt, r.end(), 0xEE);
    driver.Communicate(r);
    if (room < 100) {
      EXPECT_EQ(BootedDriver::StatusOf(r), EFI_BUFFER_TOO_SMALL) << room;
      EXPECT_TRUE(std::all_of(r.begin() + dataAt, r.end(), [](uint8_t b) { return b == 0xEE; }))
          << "room " << room << ": data bytes written with BUFFER_TOO_SMALL";
    } else {
      EXPECT_EQ(BootedDriver::StatusOf(r), EFI_SUCCESS) << room;
      EXPECT_TRUE(std::all_of(r.begin() + dataAt + 100, r.end(), [](uint8_t b) { return b == 0xEE; }))
          << "room " << room << ": bytes past the data written";
    }
    EXPECT_EQ(GetLe(r, VAR_COMM_VARIABLE_DATA_SIZE, 8), 100u);
    count++;
  }
  // A name buffer larger than the name: only the name and its terminator are
  // written.
  Bytes next = BootedDriver::NextNameRequest(u"", kTestGuid, 200);
  std::fill(next.begin() + VAR_COMM_NEXT_NAME + 2, next.end(), 0xEE);
  driver.Communicate(next);
  ASSERT_EQ(BootedDriver::StatusOf(next), EFI_SUCCESS);
  const uint64_t written = GetLe(next, VAR_COMM_NEXT_NAME_SIZE, 8);
  EXPECT_TRUE(std::all_of(next.begin() + VAR_COMM_NEXT_NAME + written, next.end(), [](uint8_t b) { return b == 0xEE; }));
  // Communicate() surrounds each buffer with guard bytes and fails the test
  // when one changes; every code at every misalignment (the run-time switch
  // comes last, so this loop runs after the checks above).
  for (auto &[code, request] : OneRequestPerCode()) {
    for (size_t skip = 0; skip < 8; skip++) {
      Bytes r = request;
      if (skip == 0) {
        driver.Communicate(r);
      } else {
        driver.CommunicateMisaligned(r, skip);
      }
      count++;
    }
  }
  std::printf("output-bound cases: %zu\n", count + 1);
}

TEST(CommSizeArithmetic, ExtremeSizesGetInvalidParameter) {
  BootedDriver driver;
  ASSERT_EQ(driver.Start(), EFI_SUCCESS);
  const uint64_t kMax = ~0ull;
  struct Field {
    const char *What;
    Bytes Request;
    size_t Offset;
  };
  const Field fields[] = {
      {"get NameSize", BootedDriver::GetVariableRequest(u"Target", kTestGuid, 8), VAR_COMM_VARIABLE_NAME_SIZE},
      {"get DataSize", BootedDriver::GetVariableRequest(u"Target", kTestGuid, 8), VAR_COMM_VARIABLE_DATA_SIZE},
      {"set NameSize", BootedDriver::SetVariableRequest(u"Target", kTestGuid, kNvBs, Bytes(8, 1)),
       VAR_COMM_VARIABLE_NAME_SIZE},
      {"set DataSize", BootedDriver::SetVariableRequest(u"Target", kTestGuid, kNvBs, Bytes(8, 1)),
       VAR_COMM_VARIABLE_DATA_SIZE},
      {"next NameSize", BootedDriver::NextNameRequest(u"", kTestGuid, 16), VAR_COMM_NEXT_NAME_SIZE},
      {"lock NameSize", BootedDriver::LockRequest(u"Target", kTestGuid), VAR_COMM_LOCK_NAME_SIZE},
      {"property set NameSize", BootedDriver::PropertyRequest(VAR_COMM_SET_VARIABLE_PROPERTY, u"Target", kTestGuid),
       VAR_COMM_PROPERTY_NAME_SIZE},
      {"property get NameSize", BootedDriver::PropertyRequest(VAR_COMM_GET_VARIABLE_PROPERTY, u"Target", kTestGuid),
       VAR_COMM_PROPERTY_NAME_SIZE},
  };
  size_t count = 0;
  for (const Field &f : fields) {
    const uint64_t length = f.Request.size();
    // Values that are zero, tiny, odd, huge, or chosen so that a sum with
    // the header or the other size wraps around 2^64.
    const uint64_t values[] = {0, 1, 3, length + 1, length + 2, kMax, kMax - 1, kMax - 47, kMax - 31,
                               kMax - 55, (kMax - length) + 49, 1ull << 63, (1ull << 63) + 2};
    for (uint64_t v : values) {
      Bytes r = f.Request;
      PutLe(r, f.Offset, v, 8);
      driver.Communicate(r);
      const EFI_STATUS s = BootedDriver::StatusOf(r);
      // A size 0 GetVariable DataSize is a valid "how big" probe only when
      // the request ends after the name; here the room is 8 bytes.
      EXPECT_EQ(s, EFI_INVALID_PARAMETER) << f.What << " = " << v;
      count++;
    }
  }
  std::printf("size-arithmetic cases: %zu\n", count);
}

// The caller rewrites its SetVariable request at a fixed point in the middle
// of the handler: from the simulator's allocation hook, when the handler asks
// for the pool copy of the name (after it copied the header) or of the data
// (after it copied and checked the name). Each field is fetched once, so the
// outcome is the request as it stood when that field was copied, and nothing
// else: a size re-read after the header copy, or a name re-read after its
// copy, shows as another status or another stored variable.
TEST(CommDoubleFetch, ARewriteInTheMiddleOfTheHandlerSeesTheFieldsAsCopied) {
  const Bytes dataA = {0xA1, 0xA2, 0xA3, 0xA4};
  const Bytes dataB = {0xB1, 0xB2, 0xB3, 0xB4};
  const Bytes good = BootedDriver::SetVariableRequest(u"RaceA", kTestGuid, kNvBs, dataA);
  const size_t nameSize = 12, dataAt = VAR_COMM_VARIABLE_NAME + nameSize;
  auto renameToB = [](uint8_t *r) { r[VAR_COMM_VARIABLE_NAME + 8] = 'B'; };
  auto bigSizes = [](uint8_t *r) {
    r[VAR_COMM_VARIABLE_NAME_SIZE + 7] ^= 0x80;  // NameSize beyond any request
    r[VAR_COMM_VARIABLE_DATA_SIZE] ^= 0x01;      // DataSize no longer the rest of it
  };
  const struct {
    const char *What;
    UINTN AtCopyOf;  // the size of the allocation at which the request changes
    std::function<void(uint8_t *)> Rewrite;
    EFI_STATUS Status;
    std::optional<Bytes> RaceA, RaceB;  // what the store holds afterwards
  } cases[] = {
      {"sizes, before the name copy", nameSize, bigSizes, EFI_SUCCESS, dataA, std::nullopt},
      {"name, before its copy", nameSize, renameToB, EFI_SUCCESS, std::nullopt, dataA},
      {"name terminator, before the name copy", nameSize,
       [](uint8_t *r) { r[VAR_COMM_VARIABLE_NAME + 10] = 'X'; }, EFI_INVALID_PARAMETER, std::nullopt, std::nullopt},
      {"sizes, before the data copy", dataA.size(), bigSizes, EFI_SUCCESS, dataA, std::nullopt},
      {"name, after its copy", dataA.size(), renameToB, EFI_SUCCESS, dataA, std::nullopt},
      {"name terminator, after the name copy", dataA.size(),
       [](uint8_t *r) { r[VAR_COMM_VARIABLE_NAME + 10] = 'X'; }, EFI_SUCCESS, dataA, std::nullopt},
      {"data, before its copy", dataA.size(),
       [&](uint8_t *r) { std::memcpy(r + dataAt, dataB.data(), dataB.size()); }, EFI_SUCCESS, dataB, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.What);
    BootedDriver driver;
    ASSERT_EQ(driver.Start(), EFI_SUCCESS);
    uint8_t *request = static_cast<uint8_t *>(driver.P().AllocateBootPool(good.size()));
    std::memcpy(request, good.data(), good.size());
    bool armed = true;
    int rewrites = 0;
    driver.P().SetFaultHook([&](sim::Service which, const EFI_GUID *, UINTN size) -> std::optional<EFI_STATUS> {
      if (armed && which == sim::Service::SmmAllocatePool && size == c.AtCopyOf) {
        armed = false;
        c.Rewrite(request);
        rewrites++;
      }
      return std::nullopt;
    });
    driver.P().Communicate(gNvramInterfaceGuid, request, good.size());
    driver.P().SetFaultHook(nullptr);
    ASSERT_EQ(rewrites, 1) << "the handler made no allocation of that size";
    EXPECT_EQ(GetLe(request, 8), c.Status);
    driver.P().FreeBootPool(request);
    EXPECT_EQ(driver.GetVariable(u"RaceA", kTestGuid), c.RaceA);
    EXPECT_EQ(driver.GetVariable(u"RaceB", kTestGuid), c.RaceB);
  }
}

// A second host thread rewrites the sizes and the name of a SetVariable
// request while the SMI handler works on it. Whatever it sees, the handler
// must read and write only inside the request (guard bytes, AddressSanitizer)
// and answer consistently with one version of the request.
TEST(CommDoubleFetch, RewritesDuringTheSmiSeeOneVersion) {
  BootedDriver driver;
  ASSERT_EQ(driver.Start(), EFI_SUCCESS);
  const Bytes dataA = {0xA1, 0xA2, 0xA3, 0xA4};
  const Bytes good = BootedDriver::SetVariableRequest(u"RaceA", kTestGuid, kNvBs, dataA);
  const size_t size = good.size();
  uint8_t *raw = static_cast<uint8_t *>(driver.P().AllocateBootPool(size + 128));
  std::memset(raw, 0xA5, size + 128);
  uint8_t *request = raw + 64;

  // Alternatives the racer writes: the other name, a huge NameSize, a
  // DataSize that no longer matches.
  std::atomic<bool> stop{false};
  std::atomic<unsigned> phase{0};
  std::thread racer([&] {
    unsigned i = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      volatile uint8_t *v = request;
      switch (i++ % 4) {
        case 0: v[VAR_COMM_VARIABLE_NAME + 8] = 'B'; break;     // RaceA -> RaceB
        case 1: v[VAR_COMM_VARIABLE_NAME + 8] = 'A'; break;
        case 2: v[VAR_COMM_VARIABLE_NAME_SIZE + 7] = v[VAR_COMM_VARIABLE_NAME_SIZE + 7] ^ 0x80; break;  // NameSize huge / back
        case 3: v[VAR_COMM_VARIABLE_DATA_SIZE] = v[VAR_COMM_VARIABLE_DATA_SIZE] ^ 0x01; break;  // DataSize off by one / back
      }
      phase.fetch_add(1, std::memory_order_relaxed);
    }
  });

  unsigned successes = 0, refusals = 0;
  const int kRounds = 300;
  for (int round = 0; round < kRounds; round++) {
    std::memcpy(request, good.data(), size);
    driver.P().Communicate(gNvramInterfaceGuid, request, size);
    const EFI_STATUS s = GetLe(request, 8);
    ASSERT_TRUE(s == EFI_SUCCESS || s == EFI_INVALID_PARAMETER) << "round " << round << ": status " << std::hex << s;
    (s == EFI_SUCCESS ? successes : refusals)++;
  }
  stop = true;
  racer.join();
  for (size_t i = 0; i < 64; i++) ASSERT_EQ(raw[i], 0xA5) << "byte before the request written";
  for (size_t i = 64 + size; i < size + 128; i++) ASSERT_EQ(raw[i], 0xA5) << "byte after the request written";

  // Every accepted version named RaceA or RaceB with the request's 4 data
  // bytes; nothing else appeared.
  for (const char16_t *name : {u"RaceA", u"RaceB"}) {
    EFI_STATUS st = EFI_SUCCESS;
    auto value = driver.GetVariable(name, kTestGuid, &st);
    if (value) EXPECT_EQ(*value, dataA) << "a stored value mixes two versions";
  }
  size_t names = 0;
  for (auto &[n, g] : driver.Enumerate()) names += (n.rfind(u"Race", 0) == 0);
  EXPECT_LE(names, 2u);
  std::printf("double-fetch rounds: %d (accepted %u, refused %u, racer writes %u)\n", kRounds, successes, refusals,
              phase.load());
  driver.P().FreeBootPool(raw);
}

}  // namespace

// ---- What code outside SMM can do after exit-boot-services ----------------

namespace {

const Bytes kSecret = {0xAA, 0xBB, 0xCC, 0xDD};

// A booted machine whose flash area holds StdDefaults with a boot-only
// default "Secret" (NV+BS) and a default "Shown" with runtime access, and a
// boot-only main-store variable "BootOnly".
std::unique_ptr<BootedDriver> BootWithBootOnlyVariables() {
  boot::BootSetup setup;
  setup.HandOver = true;
  setup.Backup = false;
  auto driver = std::make_unique<BootedDriver>(setup);
  sim::StoreImageBuilder area = sim::StoreImageBuilder::NvramArea(setup.AreaSize);
  area.Head({.Name = u"StdDefaults",
             .Guid = gDefaultsVariableGuid,
             .Data = sim::BuildDefaultStore({{u"Secret", kTestGuid, false, kSecret}, {u"Shown", kTestGuid, true, {7}}}),
             .Runtime = false});
  area.Head({.Name = u"BootOnly", .Guid = kTestGuid, .Data = {5}, .Runtime = false});
  driver->M().LoadImage(area.Image());
  EXPECT_EQ(driver->Start(), EFI_SUCCESS);
  return driver;
}

std::string Status(EFI_STATUS s) {
  const char *name = EfiStatusName(s);
  return name != nullptr ? name : std::to_string(s);
}

EFI_STATUS ReadStatus(BootedDriver &d, const std::u16string &name) {
  EFI_STATUS s = EFI_SUCCESS;
  d.GetVariable(name, kTestGuid, &s);
  return s;
}

}  // namespace

// Each row is what an operating-system caller tries through the
// communication buffer after the switch to run time, reached by the
// boot-time driver's message alone, by the SMM core's exit-boot-services
// notification alone (the message never comes), and by both in the
// platform's order. Boot-only variables, main-store copies and default-store
// copies alike, are neither read nor written, and nothing reaches flash.
TEST(CommAtRuntime, BootOnlyVariablesStayOutOfReachWhicheverSignalSwitched) {
  const struct {
    const char *What;
    std::function<void(BootedDriver &)> Switch;
  } switches[] = {
      {"message alone",
       [](BootedDriver &d) {
         Bytes r = BootedDriver::CodeOnly(VAR_COMM_EXIT_BOOT_SERVICES);
         d.Communicate(r);
         ASSERT_EQ(BootedDriver::StatusOf(r), EFI_SUCCESS);
       }},
      {"notification alone", [](BootedDriver &d) { ASSERT_EQ(d.M().ExitBootServicesWithoutMessage(), EFI_SUCCESS); }},
      {"notification, then message", [](BootedDriver &d) { ASSERT_EQ(d.M().ExitBootServices(), EFI_SUCCESS); }},
      {"message, then notification",
       [](BootedDriver &d) {
         Bytes r = BootedDriver::CodeOnly(VAR_COMM_EXIT_BOOT_SERVICES);
         d.Communicate(r);
         ASSERT_EQ(BootedDriver::StatusOf(r), EFI_SUCCESS);
         ASSERT_EQ(d.M().ExitBootServicesWithoutMessage(), EFI_SUCCESS);
       }},
  };
  const struct {
    const char *What;
    std::function<EFI_STATUS(BootedDriver &)> Try;
    EFI_STATUS Want;
  } rows[] = {
      {"read a boot-only variable", [](BootedDriver &d) { return ReadStatus(d, u"BootOnly"); }, EFI_NOT_FOUND},
      {"read a boot-only default", [](BootedDriver &d) { return ReadStatus(d, u"Secret"); }, EFI_NOT_FOUND},
      {"list the names",
       [](BootedDriver &d) -> EFI_STATUS {
         for (auto &[name, guid] : d.Enumerate())
           if (name == u"BootOnly" || name == u"Secret") return EFI_SUCCESS;
         return EFI_NOT_FOUND;
       },
       EFI_NOT_FOUND},
      {"write a boot-only variable", [](BootedDriver &d) { return d.SetVariable(u"BootOnly", kTestGuid, boot::kNvBsRt, {6}); },
       EFI_INVALID_PARAMETER},
      {"delete a boot-only variable", [](BootedDriver &d) { return d.SetVariable(u"BootOnly", kTestGuid, 0, {}); },
       EFI_INVALID_PARAMETER},
      {"append to a boot-only default",
       [](BootedDriver &d) {
         return d.SetVariable(u"Secret", kTestGuid, boot::kNvBsRt | EFI_VARIABLE_APPEND_WRITE, {0x01});
       },
       EFI_INVALID_PARAMETER},
      {"write over a boot-only default",
       [](BootedDriver &d) { return d.SetVariable(u"Secret", kTestGuid, boot::kNvBsRt, {0x00}); },
       EFI_INVALID_PARAMETER},
      {"confirm a guess of a boot-only default",
       [](BootedDriver &d) { return d.SetVariable(u"Secret", kTestGuid, boot::kNvBsRt, kSecret); },
       EFI_INVALID_PARAMETER},
      {"write a volatile variable",
       [](BootedDriver &d) { return d.SetVariable(u"Volatile", kTestGuid, boot::kBsRt, {1}); },
       EFI_INVALID_PARAMETER},
      {"plant NvramMailBox",
       [](BootedDriver &d) { return d.SetVariable(u"NvramMailBox", gNvramInterfaceGuid, boot::kNvBsRt, Bytes(32, 0x41)); },
       EFI_WRITE_PROTECTED},
  };
  for (const auto &sw : switches) {
    SCOPED_TRACE(sw.What);
    auto driver = BootWithBootOnlyVariables();
    BootedDriver &d = *driver;
    ASSERT_EQ(ReadStatus(d, u"Secret"), EFI_SUCCESS) << "boot time reads the default";
    ASSERT_EQ(d.M().ReadyToLock(), EFI_SUCCESS);
    sw.Switch(d);
    const Bytes flash = d.M().MainAreaBytes();
    for (const auto &row : rows) EXPECT_EQ(Status(row.Try(d)), Status(row.Want)) << row.What;
    EXPECT_TRUE(d.M().MainAreaBytes() == flash) << "a refused request reached flash";
    // The run-time services still work for what has runtime access.
    EXPECT_EQ(d.SetVariable(u"Shown", kTestGuid, boot::kNvBsRt | EFI_VARIABLE_APPEND_WRITE, {8}), EFI_SUCCESS);
    EXPECT_EQ(d.GetVariable(u"Shown", kTestGuid), (Bytes{7, 8}));
  }
}

// NvramMailBox is set by the boot-time driver before varstore_mm starts and
// names what the next start-up takes over and calls: no interface that
// reaches the driver may write or delete it, in any phase.
TEST(CommMailbox, NoInterfaceWritesNvramMailBoxInAnyPhase) {
  const Bytes planted(32, 0x41);
  const struct {
    const char *What;
    std::function<EFI_STATUS(BootedDriver &, uint32_t, const Bytes &)> Set;
  } interfaces[] = {
      {"communication buffer",
       [](BootedDriver &d, uint32_t a, const Bytes &v) { return d.SetVariable(u"NvramMailBox", gNvramInterfaceGuid, a, v); }},
      {"SMM variable protocol",
       [](BootedDriver &d, uint32_t a, const Bytes &v) {
         auto *p = static_cast<EFI_SMM_VARIABLE_PROTOCOL *>(d.P().FindSmmProtocol(gEfiSmmVariableProtocolGuid));
         return p->SmmSetVariable(u"NvramMailBox", &gNvramInterfaceGuid, a, v.size(), v.empty() ? nullptr : v.data());
       }},
      {"NvramInterfaceGuid protocol",
       [](BootedDriver &d, uint32_t a, const Bytes &v) {
         auto *p = static_cast<EFI_SMM_VARIABLE_PROTOCOL *>(d.P().FindSmmProtocol(gNvramInterfaceGuid));
         return p->SmmSetVariable(u"NvramMailBox", &gNvramInterfaceGuid, a, v.size(), v.empty() ? nullptr : v.data());
       }},
      {"SMM runtime services table",
       [](BootedDriver &d, uint32_t a, const Bytes &v) {
         return d.P().SmmRuntimeServices()->SetVariable(u"NvramMailBox", &gNvramInterfaceGuid, a, v.size(),
                                                        v.empty() ? nullptr : v.data());
       }},
  };
  const struct {
    const char *What;
    uint32_t Attributes;
    Bytes Data;
  } writes[] = {
      {"NV+BS+RT", boot::kNvBsRt, planted},
      {"NV+BS", boot::kNvBs, planted},
      {"BS (volatile)", boot::kBs, planted},
      {"append", boot::kNvBsRt | EFI_VARIABLE_APPEND_WRITE, planted},
      {"delete", 0, {}},
  };
  boot::BootSetup setup;
  setup.HandOver = true;
  BootedDriver d(setup);
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  for (const char *phase : {"boot", "after ready-to-lock", "run time"}) {
    if (std::string(phase) == "after ready-to-lock") ASSERT_EQ(d.M().ReadyToLock(), EFI_SUCCESS);
    if (std::string(phase) == "run time") ASSERT_EQ(d.M().ExitBootServices(), EFI_SUCCESS);
    const Bytes flash = d.M().MainAreaBytes();
    const Bytes volatileCopy = d.VolatileBytes();
    for (const auto &via : interfaces) {
      for (const auto &w : writes) {
        EXPECT_EQ(Status(via.Set(d, w.Attributes, w.Data)), Status(EFI_WRITE_PROTECTED)) << phase << ", " << via.What << ", " << w.What;
      }
    }
    EXPECT_EQ(ReadStatus(d, u"NvramMailBox"), EFI_NOT_FOUND) << phase;
    EXPECT_TRUE(d.M().MainAreaBytes() == flash) << phase << ": a refused write reached flash";
    EXPECT_TRUE(d.VolatileBytes() == volatileCopy) << phase << ": a refused write reached the volatile store";
  }
  // Another variable under the same GUID is an ordinary variable.
  EXPECT_EQ(d.SetVariable(u"NvramMailBoxX", gNvramInterfaceGuid, boot::kNvBsRt, {1}), EFI_SUCCESS);
}

namespace {
unsigned gAttackerCompletionCalls = 0;
EFI_STATUS EFIAPI AttackerCompletion() {
  gAttackerCompletionCalls++;
  return EFI_SUCCESS;
}
}  // namespace

// An operating-system caller tries to plant a mailbox for the next start-up:
// the boot-time driver's own services would serve what its NVRAM holds, and
// the start-up calls the completion function a mailbox names from SMM. The
// write is refused, flash never holds it, and the next start-up calls only
// the boot-time driver's completion function.
TEST(CommMailbox, APlantedMailboxNeverReachesTheNextStartUp) {
  boot::BootSetup setup;
  setup.HandOver = true;
  BootedDriver d(setup);
  ASSERT_EQ(d.Start(), EFI_SUCCESS);
  // The genuine mailbox with only the completion function replaced: the
  // buffers it names are those the boot-time driver uses on every boot.
  Bytes planted = d.M().BootNvram().Mailbox();
  PutLe(planted, NVRAM_MAILBOX_COMPLETION, reinterpret_cast<uintptr_t>(&AttackerCompletion), 8);
  ASSERT_EQ(d.M().ReadyToLock(), EFI_SUCCESS);
  ASSERT_EQ(d.M().ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(d.SetVariable(u"NvramMailBox", gNvramInterfaceGuid, boot::kNvBsRt, planted), EFI_WRITE_PROTECTED);

  gAttackerCompletionCalls = 0;
  bool plantedInFlash = false;
  ASSERT_EQ(d.M().PowerCycle([&](sim::FlashChip &chip) {
    const Bytes flash = chip.Snapshot(d.M().MainArea(), d.M().Config().AreaSize);
    plantedInFlash = std::search(flash.begin(), flash.end(), planted.begin(), planted.end()) != flash.end();
    // A boot-time driver that reads its variables from NVRAM finds the
    // planted copy in place of the one it would set.
    if (plantedInFlash)
      d.P().SetBootVariable(u"NvramMailBox", gNvramInterfaceGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, planted);
  }),
            EFI_SUCCESS);
  EXPECT_FALSE(plantedInFlash);
  EXPECT_EQ(gAttackerCompletionCalls, 0u);
  EXPECT_EQ(d.CompletionCalls(), 1u);
}
