/*
 * Plays the boot-time side of the variable store: it builds the hand-over buffers in platform
 * memory, publishes their addresses in a mailbox variable and then issues variable calls. A read,
 * write, enumeration or query first asks DirectServices for a table to call; without one, the
 * arguments are packed little-endian into a byte vector that Send carries through the
 * communication buffer. Send copies the whole buffer back, so results are read from that same
 * vector. The descriptors have to be complete before the mailbox is set, and gBootNvram links the
 * context-free completion function to the live object.
 */
#include "sim/boot_nvram.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "mm_interfaces/comm_buffer_handler.h"
#include "platform/guids.h"

namespace sim {

namespace {
BootNvramDriver *gBootNvram = nullptr;

// Lowest byte first and byte by byte, so p needs no alignment: 0x30000 is stored as 00 00 03 00
// followed by four zero bytes.
void Put64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
void Put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint64_t Get64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
uint64_t Addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// The terminating null is included: u"AB" gives 6 bytes and an empty name gives 2, so a name field
// is never empty.
std::vector<uint8_t> NameBytes(const std::u16string &name) {
  std::vector<uint8_t> b((name.size() + 1) * 2, 0);
  std::memcpy(b.data(), name.c_str(), b.size());
  return b;
}
}  // namespace

BootNvramDriver *BootNvramDriver::Active() { return gBootNvram; }

// A varstore_mm that runs outside SMM registers no SMI handler: it serves
// through the runtime services table it filled, which the boot-time driver
// then calls like any other caller. Null when the platform runs it in SMM.
EFI_RUNTIME_SERVICES *BootNvramDriver::DirectServices() {
  EFI_SMM_BASE2_PROTOCOL *base2 = platform_.SmmBase2();
  // Starts as TRUE so that a call which succeeds without writing the flag counts as running in
  // SMM. A missing protocol or an error also selects the communication buffer.
  BOOLEAN inSmm = TRUE;
  if (base2 == nullptr || EFI_ERROR(base2->InSmm(base2, &inSmm)) || inSmm) return nullptr;
  return platform_.RuntimeServices();
}

BootNvramDriver::BootNvramDriver(SmmPlatform &platform, const BootNvramOptions &options)
    : platform_(platform), options_(options) {
  if (gBootNvram != nullptr) throw std::logic_error("BootNvramDriver: another stand-in is alive");
  // The fill separates two kinds of buffer: descriptors start as zeros, so fields not set below
  // read as zero, while the store images start as 0xFF, which stays behind an initial image
  // shorter than the store.
  auto alloc = [&](size_t n, uint8_t fill) {
    auto *p = static_cast<uint8_t *>(platform_.AllocateBootPool(n, options_.BufferType));
    std::memset(p, fill, n);
    return p;
  };
  context_ = alloc(kBootContextSize, 0);
  mainDesc_ = alloc(kBootMainStoreSize, 0);
  volDesc_ = alloc(16, 0);
  mirror_ = alloc(2, 0);
  main_ = alloc(options_.MainStoreSize, 0xFF);
  vol_ = alloc(options_.VolatileStoreSize, 0xFF);
  // An initial image longer than its store is cut at the store size, which keeps the copy inside
  // the allocation.
  std::copy_n(options_.MainImage.begin(), std::min<size_t>(options_.MainImage.size(), options_.MainStoreSize), main_);
  std::copy_n(options_.VolatileImage.begin(),
              std::min<size_t>(options_.VolatileImage.size(), options_.VolatileStoreSize), vol_);

  Put64(context_ + kBootContextMainStore, Addr(mainDesc_));
  Put64(context_ + kBootContextVolatileStore, Addr(volDesc_));
  // The boot-time copy as an opened store that the boot-time driver has not
  // scanned: the walk bounds cover the whole image.
  uint64_t base = Addr(main_), size = options_.MainStoreSize;
  Put64(mainDesc_ + 0, base);
  Put64(mainDesc_ + 8, size);
  // With the default size of 0x30000 this field is base + 0x2FFF0 and the next one base + 0x30000.
  Put64(mainDesc_ + 16, base + size - 16);
  Put64(mainDesc_ + 24, base + size);
  Put64(mainDesc_ + 32, base + options_.MainHeaderLength);
  mainDesc_[56] = 0x01;
  Put32(mainDesc_ + 60, options_.MainHeaderLength);
  Put64(volDesc_ + 0, Addr(vol_));
  Put64(volDesc_ + 8, options_.VolatileStoreSize);
  // Registered after the allocations, so an exception above leaves no pointer to a half-built
  // object, and before the mailbox is set, because that gives out the address of Completion.
  gBootNvram = this;
  if (options_.SetMailbox)
    platform_.SetBootVariable(u"NvramMailBox", gNvramInterfaceGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, Mailbox());
}

BootNvramDriver::~BootNvramDriver() {
  // From here on Completion answers EFI_NOT_READY instead of reaching a destroyed object, and a
  // new driver may be constructed.
  if (gBootNvram == this) gBootNvram = nullptr;
}

EFI_STATUS(EFIAPI *BootNvramDriver::CompletionFunction() const)(VOID) { return &BootNvramDriver::Completion; }

// Three raw addresses and one flag byte; bytes 25 to 31 stay zero. The buffers never move, so a
// later call returns the same bytes the constructor published.
std::vector<uint8_t> BootNvramDriver::Mailbox() const {
  std::vector<uint8_t> m(kNvramMailboxSize, 0);
  Put64(m.data() + 0, Addr(context_));
  Put64(m.data() + 8, reinterpret_cast<uintptr_t>(&BootNvramDriver::Completion));
  Put64(m.data() + 16, Addr(mirror_));
  m[24] = options_.RewriteMainStore ? 1 : 0;
  return m;
}

// The mailbox carries a bare function address, so the object is found through gBootNvram. Calls
// made once callouts are poisoned are counted apart and never return the configured status.
EFI_STATUS EFIAPI BootNvramDriver::Completion() {
  if (gBootNvram == nullptr) return EFI_NOT_READY;
  if (gBootNvram->platform_.CalloutsPoisoned()) {
    ++gBootNvram->completionCallsAfterLock_;
    return EFI_ACCESS_DENIED;
  }
  ++gBootNvram->completionCalls_;
  return gBootNvram->options_.CompletionStatus;
}

// The request is input and output at once. With misalign 3, buf is raw + 3 and the status is read
// at offset 5, which is raw + 8. The 8 spare bytes keep the allocation non-empty even for an empty
// request.
EFI_STATUS BootNvramDriver::Send(std::vector<uint8_t> &request, size_t misalign) {
  size_t skew = misalign % 8;
  auto *raw = static_cast<uint8_t *>(platform_.AllocateBootPool(request.size() + skew + 8));
  // Pool blocks are 16-byte aligned, so raw + skew is skew bytes past a
  // multiple of 8.
  uint8_t *buf = raw + skew;
  std::copy(request.begin(), request.end(), buf);
  platform_.Communicate(gNvramInterfaceGuid, buf, request.size());
  std::copy(buf, buf + request.size(), request.begin());
  platform_.FreeBootPool(raw);
  // With a skew the handler reads the request from the next multiple of 8.
  size_t at = (8 - skew) % 8;
  // A request too short to hold a status field gets none: the u64 is made
  // of the bytes there are, zero-extended.
  uint8_t field[8] = {};
  // The size test also keeps the subtraction from wrapping. A 10-byte request with a skew of 3
  // yields the 5 bytes from offset 5; one of 5 bytes or fewer yields 0.
  if (request.size() > at) std::memcpy(field, request.data() + at, std::min<size_t>(8, request.size() - at));
  return Get64(field);
}

// The room argument is the data capacity offered. On EFI_BUFFER_TOO_SMALL the data vector is only
// resized, with zeros, so its length tells the caller how much room a second call needs; on other
// failures it ends up empty.
EFI_STATUS BootNvramDriver::GetVariable(const std::u16string &name, const EFI_GUID &guid, UINT32 *attributes,
                                        std::vector<uint8_t> *data, uint64_t room) {
  if (EFI_RUNTIME_SERVICES *rt = DirectServices()) {
    std::vector<uint8_t> buf(room);
    UINTN size = room;
    UINT32 attr = 0;
    const EFI_STATUS s = rt->GetVariable(name.c_str(), &guid, &attr, &size, room ? buf.data() : nullptr);
    if (attributes) *attributes = attr;
    if (data) {
      data->clear();
      if (s == EFI_SUCCESS && size <= room) data->assign(buf.begin(), buf.begin() + size);
      else if (s == EFI_BUFFER_TOO_SMALL) data->resize(size);
    }
    return s;
  }
  auto n = NameBytes(name);
  // Function code at 0, GUID at 8, attributes at 24, name size at 32, data size at 40, name at 48,
  // then the data without padding. The name u"AB" takes 6 bytes, so its data starts at 54.
  std::vector<uint8_t> r(48 + n.size() + room, 0);
  Put64(&r[0], VAR_COMM_GET_VARIABLE);
  std::memcpy(&r[8], &guid, 16);
  Put64(&r[32], n.size());
  Put64(&r[40], room);
  std::memcpy(&r[48], n.data(), n.size());
  EFI_STATUS s = Send(r, 0);
  uint64_t size = Get64(&r[40]);
  if (attributes) std::memcpy(attributes, &r[24], 4);
  if (data) {
    data->clear();
    // The size was written by the other side, so it is checked against room before it serves as a
    // range length; a larger one would run past the end of r.
    if (s == EFI_SUCCESS && size <= room) data->assign(r.begin() + 48 + n.size(), r.begin() + 48 + n.size() + size);
    else if (s == EFI_BUFFER_TOO_SMALL) data->resize(size);
  }
  return s;
}

EFI_STATUS BootNvramDriver::SetVariable(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
                                        const std::vector<uint8_t> &data) {
  if (EFI_RUNTIME_SERVICES *rt = DirectServices()) {
    // The service takes a non-const data pointer, so it is given a copy and the caller's vector
    // cannot change.
    std::vector<uint8_t> copy(data);
    return rt->SetVariable(name.c_str(), &guid, attributes, copy.size(), copy.empty() ? nullptr : copy.data());
  }
  auto n = NameBytes(name);
  std::vector<uint8_t> r(48 + n.size() + data.size(), 0);
  Put64(&r[0], VAR_COMM_SET_VARIABLE);
  std::memcpy(&r[8], &guid, 16);
  Put32(&r[24], attributes);
  Put64(&r[32], n.size());
  Put64(&r[40], data.size());
  std::memcpy(&r[48], n.data(), n.size());
  if (!data.empty()) std::memcpy(&r[48 + n.size()], data.data(), data.size());
  return Send(r, 0);
}

EFI_STATUS BootNvramDriver::GetNextVariableName(std::u16string *name, EFI_GUID *guid, uint64_t room,
                                                uint64_t *sizeOut) {
  auto n = NameBytes(*name);
  // Both paths place the previous name in the buffer, so room is raised until that name fits with
  // its terminator.
  if (room < n.size()) room = n.size();
  if (EFI_RUNTIME_SERVICES *rt = DirectServices()) {
    std::vector<uint8_t> buf(room, 0);
    std::memcpy(buf.data(), n.data(), n.size());
    UINTN size = room;
    const EFI_STATUS s = rt->GetNextVariableName(&size, reinterpret_cast<CHAR16 *>(buf.data()), guid);
    if (sizeOut) *sizeOut = size;
    // The name is replaced only on success, so a failed call leaves the caller's previous name in
    // place.
    if (s == EFI_SUCCESS) {
      std::u16string out;
      for (size_t i = 0; i + 1 < buf.size(); i += 2) {
        char16_t c = char16_t(buf[i] | buf[i + 1] << 8);
        if (c == 0) break;
        out.push_back(c);
      }
      *name = out;
    }
    return s;
  }
  // This layout differs from GetVariable: buffer size at 8, GUID at 16, name at 32.
  std::vector<uint8_t> r(32 + room, 0);
  Put64(&r[0], VAR_COMM_GET_NEXT_VARIABLE_NAME);
  Put64(&r[8], room);
  std::memcpy(&r[16], guid, 16);
  std::memcpy(&r[32], n.data(), n.size());
  EFI_STATUS s = Send(r, 0);
  if (sizeOut) *sizeOut = Get64(&r[8]);
  if (s == EFI_SUCCESS) {
    std::u16string out;
    // Stops at the terminator or at the last whole character; with an odd room the final single
    // byte is ignored.
    for (size_t i = 32; i + 1 < r.size(); i += 2) {
      char16_t c = char16_t(r[i] | r[i + 1] << 8);
      if (c == 0) break;
      out.push_back(c);
    }
    *name = out;
    std::memcpy(guid, &r[16], 16);
  }
  return s;
}

EFI_STATUS BootNvramDriver::QueryVariableInfo(UINT32 attributes, UINT64 *maxStorage, UINT64 *remaining,
                                              UINT64 *maxVariable) {
  if (EFI_RUNTIME_SERVICES *rt = DirectServices()) {
    UINT64 a = 0, b = 0, c = 0;
    const EFI_STATUS s = rt->QueryVariableInfo(attributes, &a, &b, &c);
    if (maxStorage) *maxStorage = a;
    if (remaining) *remaining = b;
    if (maxVariable) *maxVariable = c;
    return s;
  }
  // Function code at 0, 32-bit attributes at 8, then three 64-bit results at 16, 24 and 32.
  // Results the handler does not write read as zero.
  std::vector<uint8_t> r(40, 0);
  Put64(&r[0], VAR_COMM_QUERY_VARIABLE_INFO);
  Put32(&r[8], attributes);
  EFI_STATUS s = Send(r, 0);
  if (maxStorage) *maxStorage = Get64(&r[16]);
  if (remaining) *remaining = Get64(&r[24]);
  if (maxVariable) *maxVariable = Get64(&r[32]);
  return s;
}

EFI_STATUS BootNvramDriver::RequestToLock(const std::u16string &name, const EFI_GUID &guid) {
  auto n = NameBytes(name);
  // Fields lie as in GetNextVariableName, but the size is exactly that of the name with its
  // terminator.
  std::vector<uint8_t> r(32 + n.size(), 0);
  Put64(&r[0], VAR_COMM_REQUEST_TO_LOCK);
  Put64(&r[8], n.size());
  std::memcpy(&r[16], &guid, 16);
  std::memcpy(&r[32], n.data(), n.size());
  return Send(r, 0);
}

EFI_STATUS BootNvramDriver::ExitBootServices() {
  // Outside SMM there is no SMM side to tell: varstore_mm sees the
  // exit-boot-services event itself.
  if (DirectServices() != nullptr) return EFI_SUCCESS;
  // The function code is the whole request, and the status comes back over the same 8 bytes.
  std::vector<uint8_t> r(8, 0);
  Put64(&r[0], VAR_COMM_EXIT_BOOT_SERVICES);
  return Send(r, 0);
}

EFI_STATUS BootNvramDriver::EnableNvLock() {
  std::vector<uint8_t> r(8, 0);
  Put64(&r[0], VAR_COMM_ENABLE_NV_LOCK);
  return Send(r, 0);
}

}  // namespace sim
