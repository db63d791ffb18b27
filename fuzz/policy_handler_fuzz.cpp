// libFuzzer target: the "VCPC" variable-policy SMI handler on a booted
// driver, with registrations, paged dumps, locks, ready-to-lock and variable
// writes in any order.
//
// Input: a sequence of steps, each one op byte and a u16 length, then that
// many body bytes (a short body is cut at the end of the input):
//   op % 6 == 0  the body as a raw "VCPC" request (any size, up to 16400
//                bytes: past the handler's copy buffer too);
//   op % 6 == 1  a register request: header, then the body as the entry
//                (padded to the 64-byte minimum);
//   op % 6 == 2  a dump request (16360 bytes) for page u32(body) (0 when short);
//   op % 6 == 3  a lock request, or with op bit 7 a request with command
//                u32(body) (unknown commands, disable, is-enabled);
//   op % 6 == 4  ready-to-lock (the second and later are ignored);
//   op % 6 == 5  a SetVariable through the communication buffer: body byte 0
//                picks one of a few namespaces, byte 1 the attributes, the
//                next bytes up to a NUL pair the name (as UTF-16 units from
//                byte pairs), the rest the data.
//
// Checked beyond the sanitizers, after every step:
//   - nothing written before or after the buffer (guard bytes);
//   - a buffer larger than 16384 or shorter than 20 bytes is left as it was
//     and not taken by the handler;
//   - every taken request carries a Result;
//   - the table holds EntryCount entries that each pass the structure
//     validation, back to back, exactly TableUsed bytes, within
//     TableAllocated (a multiple of 4096);
//   - once locked the table never changes again.
// At the end a whole paged dump through the handler equals the table.
//
// Campaign: scripts/fuzz policy_handler_fuzz --seconds N (seeds from scripts/fuzz-seeds).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mm_interfaces/policy_comm_handler.h"
#include "mm_interfaces/variable_policy.h"
#include "platform/base_lib.h"
#include "platform/guids.h"
#include "sim/boot_nvram.h"
#include "sim/machine.h"
#include "sim/smm_platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kGuard = 32;
constexpr size_t kLargest = 16400;

constexpr EFI_GUID kNamespaces[] = {
    {0x6A1C0E55, 0x0D2E, 0x4B7A, {0x91, 0x3C, 0x5F, 0x00, 0x7E, 0x22, 0xA4, 0x10}},
    {0x00000000, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0}},
    gEfiGlobalVariableGuid,
    gPeiVarListVariableGuid,
};

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "policy_handler_fuzz: %s\n", what);
  std::abort();
}

void Put32(Bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

Bytes Header(uint32_t command, size_t size) {
  Bytes r(size < VCPC_HEADER_SIZE ? VCPC_HEADER_SIZE : size, 0);
  Put32(r, VCPC_SIGNATURE_OFFSET, VCPC_SIGNATURE);
  Put32(r, VCPC_REVISION_OFFSET, VCPC_REVISION);
  Put32(r, VCPC_COMMAND_OFFSET, command);
  return r;
}

// The request through the SMI; `request` is the buffer as the handler left it.
void Send(sim::SmmPlatform &p, Bytes &request) {
  const size_t n = request.size();
  auto *raw = static_cast<uint8_t *>(p.AllocateBootPool(n + 2 * kGuard));
  std::memset(raw, 0xA5, n + 2 * kGuard);
  uint8_t *base = raw + kGuard;
  if (n != 0) std::memcpy(base, request.data(), n);
  // A result the handler must overwrite when it takes the request.
  if (n >= VCPC_HEADER_SIZE) std::memset(base + VCPC_RESULT_OFFSET, 0xEE, 8);
  const Bytes sent(base, base + n);
  const EFI_STATUS s = p.Communicate(gPolicyCommHandlerGuid, base, n);
  for (size_t i = 0; i < kGuard; i++) {
    if (raw[i] != 0xA5 || base[n + i] != 0xA5) Fail("a byte next to the buffer was written");
  }
  const bool refusable = n > VCPC_BUFFER_SIZE || n < VCPC_HEADER_SIZE;
  if (refusable) {
    if (s == EFI_SUCCESS) Fail("the handler took a buffer it must refuse");
    if (std::memcmp(base, sent.data(), n) != 0) Fail("a refused buffer was written");
  } else {
    if (s != EFI_SUCCESS) Fail("the handler refused a buffer of a valid size");
    if (IsBufferFilled(base + VCPC_RESULT_OFFSET, 8, 0xEE)) Fail("no result written");
  }
  if (n != 0) std::memcpy(request.data(), base, n);
  p.FreeBootPool(raw);
}

// The table's structure, read from the engine's state.
void CheckTable(const Bytes &lockedTable, bool locked) {
  if (gPolicy->TableAllocated % 4096 != 0) Fail("allocated size not a multiple of 4096");
  if (gPolicy->TableUsed > gPolicy->TableAllocated) Fail("used size beyond the allocation");
  UINT32 at = 0;
  for (UINT32 i = 0; i < gPolicy->EntryCount; i++) {
    if (gPolicy->TableUsed - at < POLICY_ENTRY_HEADER_SIZE) Fail("entry count beyond the used size");
    const UINT8 *e = gPolicy->Table + at;
    if (!PolicyEntryValid(e)) Fail("an invalid entry in the table");
    at += ReadLe16(e + POLICY_ENTRY_SIZE);
    if (at > gPolicy->TableUsed) Fail("an entry past the used size");
  }
  if (at != gPolicy->TableUsed) Fail("entries do not fill the used size");
  if (locked && (lockedTable.size() != gPolicy->TableUsed ||
                 (gPolicy->TableUsed != 0 && std::memcmp(lockedTable.data(), gPolicy->Table, gPolicy->TableUsed) != 0))) {
    Fail("the table changed after the lock");
  }
}

Bytes TableCopy() {
  if (gPolicy->TableUsed == 0) return {};
  return Bytes(gPolicy->Table, gPolicy->Table + gPolicy->TableUsed);
}

void WriteVariable(sim::Machine &m, const uint8_t *body, size_t n) {
  if (n < 2) return;
  const EFI_GUID &g = kNamespaces[body[0] % 4];
  const uint32_t attributes = body[1];
  size_t at = 2;
  std::u16string name;
  while (at + 1 < n && (body[at] | body[at + 1]) != 0 && name.size() < 64) {
    name.push_back(static_cast<char16_t>(body[at] | body[at + 1] << 8));
    at += 2;
  }
  at += 2;
  if (name.empty()) name = u"V";
  Bytes data(body + (at < n ? at : n), body + n);
  m.BootNvram().SetVariable(name, g, attributes, data);
}

// The reference platform, made cheaper to boot: an NVRAM area of 64 KiB in
// place of 192 KiB (each store open scans the whole area, byte by byte,
// several times a boot), one processor, memory windows of a few MiB (far
// more than a run uses), and no built-in defaults file, so that the first
// boot does not copy the reference defaults into the store one write (and
// one store scan) at a time. The handler, its table and the policies that
// judge the writes are the same driver code either way; the variables the
// writes meet are the fuzzer's own.
sim::MachineConfig SmallMachine() {
  sim::MachineConfig config;
  config.AreaSize = 0x10000;
  config.Cpus = 1;
  config.Platform.Memory.SystemMemoryBytes = 8u << 20;
  config.Platform.Memory.SmramBytes = 8u << 20;
  config.Platform.Memory.MmioBytes = 1u << 20;
  config.BuiltInDefaults = {};
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  sim::Machine m(SmallMachine());
  if (m.Boot() != EFI_SUCCESS) Fail("the reference machine does not boot");
  sim::SmmPlatform &p = m.Platform();
  bool readyToLock = false;
  Bytes lockedTable;
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t op = data[at];
    size_t n = data[at + 1] | data[at + 2] << 8;
    at += 3;
    if (n > size - at) n = size - at;
    const uint8_t *body = data + at;
    at += n;
    const bool wasLocked = gPolicy->Locked;
    switch (op % 6) {
      case 0: {
        Bytes r(body, body + n);
        if (op & 0x80) r.resize(r.size() + (static_cast<size_t>(op & 0x7F) << 7), 0);  // reach the size limits
        if (r.size() > kLargest) r.resize(kLargest);
        Send(p, r);
        break;
      }
      case 1: {
        Bytes r = Header(VCPC_COMMAND_REGISTER, VCPC_HEADER_SIZE);
        r.insert(r.end(), body, body + n);
        if (r.size() < VCPC_REGISTER_MIN_SIZE) r.resize(VCPC_REGISTER_MIN_SIZE, 0);
        if (r.size() > VCPC_BUFFER_SIZE) r.resize(VCPC_BUFFER_SIZE);
        Send(p, r);
        break;
      }
      case 2: {
        Bytes r = Header(VCPC_COMMAND_DUMP, VCPC_DUMP_MIN_SIZE);
        Put32(r, VCPC_DUMP_PAGE_REQUESTED, n >= 4 ? Get32(body) : 0);
        Send(p, r);
        break;
      }
      case 3: {
        Bytes r = Header((op & 0x80) && n >= 4 ? Get32(body) : VCPC_COMMAND_LOCK, VCPC_HEADER_SIZE + 1);
        Send(p, r);
        break;
      }
      case 4:
        if (!readyToLock) {
          readyToLock = true;
          m.ReadyToLock();
        }
        break;
      case 5:
        WriteVariable(m, body, n);
        break;
    }
    if (!wasLocked && gPolicy->Locked) lockedTable = TableCopy();
    if (readyToLock && !gPolicy->Locked) Fail("ready-to-lock left the table open");
    CheckTable(lockedTable, gPolicy->Locked);
  }

  // A whole dump through the handler is the table.
  Bytes r = Header(VCPC_COMMAND_DUMP, VCPC_DUMP_MIN_SIZE);
  Send(p, r);
  if (ReadLe64(r.data() + VCPC_RESULT_OFFSET) != EFI_SUCCESS) Fail("a dump does not start");
  const UINT32 total = Get32(r.data() + VCPC_DUMP_TOTAL_SIZE);
  if (total != gPolicy->TableUsed) Fail("the dump's total is not the table's size");
  Bytes all;
  for (uint32_t page = 1; r[VCPC_DUMP_HAS_MORE] == 1; page++) {
    r = Header(VCPC_COMMAND_DUMP, VCPC_DUMP_MIN_SIZE);
    Put32(r, VCPC_DUMP_PAGE_REQUESTED, page);
    Send(p, r);
    if (ReadLe64(r.data() + VCPC_RESULT_OFFSET) != EFI_SUCCESS) Fail("a page of the dump failed");
    const UINT32 count = Get32(r.data() + VCPC_DUMP_PAGE_SIZE_OFFSET);
    if (count > VCPC_DUMP_PAGE_SIZE) Fail("a page larger than the page room");
    all.insert(all.end(), r.begin() + VCPC_DUMP_PAGE, r.begin() + VCPC_DUMP_PAGE + count);
  }
  if (all != TableCopy()) Fail("the paged dump differs from the table");
  if (gPolicy->PageBuffer != nullptr) Fail("the last page left the snapshot behind");
  return 0;
}
