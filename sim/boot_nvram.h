// A stand-in for the boot-time NVRAM driver: the variable driver outside SMM
// that serves variables before varstore_mm starts, hands its copies of the
// stores over through the NvramMailBox variable, and afterwards forwards every
// request through the communication buffer.
//
// What it owns, all outside SMRAM in runtime-services memory
// (EfiRuntimeServicesData), as a runtime driver keeps the buffers that SMM
// code goes on writing after exit-boot-services (mirroring): boot-services
// memory is the operating system's from then on.
//   BootContext        0x300 bytes; +0x2E0 holds the address of BootMainStore,
//                      +0x2E8 that of BootVolatileStore
//   BootMainStore      a 72-byte descriptor in the VarStore layout (StoreBase 0,
//                      StoreSize 8, GuidTableTop 16, FreePtr 24, FirstRecord 32,
//                      GuidCount 40, LastRecordSize 42, LastEnumerated 48,
//                      StoreFlags 56, HeaderLength 60, Ops 64) over MainImage
//   BootVolatileStore  {u64 address, u64 size} of VolatileImage
//   MirrorStatus       2 bytes: [0] = 1 stops mirroring, [1] bits 0x01/0x02 =
//                      main/volatile image updated by varstore_mm
//   the completion function, called once near the end of varstore_mm's start
// and sets NvramMailBox (vendor NvramInterfaceGuid, 32 bytes) in the platform's
// boot-time variable service. Only one stand-in exists at a time (the
// completion function has no context).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/smm_platform.h"

namespace sim {

struct BootNvramOptions {
  uint64_t MainStoreSize = 0x30000;
  uint64_t VolatileStoreSize = 0x10000;
  uint32_t MainHeaderLength = 0;      // HeaderLength of BootMainStore
  bool RewriteMainStore = false;      // mailbox byte 24
  std::vector<uint8_t> MainImage;     // initial main copy (padded with 0xFF); empty: erased
  std::vector<uint8_t> VolatileImage; // initial volatile copy; empty: erased
  EFI_STATUS CompletionStatus = EFI_SUCCESS;
  bool SetMailbox = true;             // false: a platform without the hand-over variable
  // The memory type of the buffers above. EfiBootServicesData gives a
  // driver that leaves them in memory the OS takes over (tests of the
  // simulator's record of SMM writes into OS memory).
  EFI_MEMORY_TYPE BufferType = EfiRuntimeServicesData;
};

// Offsets of the hand-over structures.
inline constexpr size_t kBootContextSize = 0x300;
inline constexpr size_t kBootContextMainStore = 0x2E0;
inline constexpr size_t kBootContextVolatileStore = 0x2E8;
inline constexpr size_t kBootMainStoreSize = 72;
inline constexpr size_t kNvramMailboxSize = 32;

class BootNvramDriver {
 public:
  BootNvramDriver(SmmPlatform &platform, const BootNvramOptions &options = {});
  ~BootNvramDriver();
  BootNvramDriver(const BootNvramDriver &) = delete;
  BootNvramDriver &operator=(const BootNvramDriver &) = delete;

  static BootNvramDriver *Active();

  uint8_t *BootContext() { return context_; }
  uint8_t *BootMainStore() { return mainDesc_; }
  uint8_t *BootVolatileStore() { return volDesc_; }
  uint8_t *MainImage() { return main_; }
  uint8_t *VolatileImage() { return vol_; }
  uint64_t MainSize() const { return options_.MainStoreSize; }
  uint64_t VolatileSize() const { return options_.VolatileStoreSize; }
  uint8_t *MirrorStatus() { return mirror_; }
  std::vector<uint8_t> MainCopy() const { return {main_, main_ + options_.MainStoreSize}; }
  std::vector<uint8_t> VolatileCopy() const { return {vol_, vol_ + options_.VolatileStoreSize}; }

  // Byte 0 of MirrorStatus: what the boot-time side sets to stop mirroring.
  void SetStopByte(uint8_t value = 1) { mirror_[0] = value; }
  uint8_t StopByte() const { return mirror_[0]; }
  uint8_t UpdatedBits() const { return mirror_[1]; }
  void ClearUpdatedBits() { mirror_[1] = 0; }

  // The 32 mailbox bytes as set.
  std::vector<uint8_t> Mailbox() const;
  unsigned CompletionCalls() const { return completionCalls_; }
  // Calls of the completion function after ready-to-lock (poisoned then: a
  // callout from SMM; each is refused with EFI_ACCESS_DENIED).
  unsigned CompletionCallsAfterLock() const { return completionCallsAfterLock_; }
  void SetCompletionStatus(EFI_STATUS s) { options_.CompletionStatus = s; }
  EFI_STATUS(EFIAPI *CompletionFunction() const)(VOID);

  // ---- Requests forwarded through the communication buffer ----
  // (With varstore_mm running outside SMM, GetVariable, SetVariable,
  // GetNextVariableName and QueryVariableInfo call the runtime services
  // table it filled instead; there is no SMI handler then.)
  // Each builds the request in a fresh, aligned boot-services buffer, raises the SMI for handler type
  // NvramInterfaceGuid and returns the status field afterwards (which is the
  // function code itself when the handler refused to touch the buffer).
  EFI_STATUS GetVariable(const std::u16string &name, const EFI_GUID &guid, UINT32 *attributes,
                         std::vector<uint8_t> *data, uint64_t room);
  EFI_STATUS SetVariable(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
                         const std::vector<uint8_t> &data);
  // name/guid: the previous name in, the next name out. room: the name buffer.
  EFI_STATUS GetNextVariableName(std::u16string *name, EFI_GUID *guid, uint64_t room = 1024,
                                 uint64_t *sizeOut = nullptr);
  EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64 *maxStorage, UINT64 *remaining, UINT64 *maxVariable);
  EFI_STATUS RequestToLock(const std::u16string &name, const EFI_GUID &guid);
  EFI_STATUS ExitBootServices();
  EFI_STATUS EnableNvLock();
  // Any request: `request` is copied into a buffer that starts `misalign`
  // (0..7) bytes past a multiple of 8, and the whole buffer is copied back
  // after the SMI. The result is the u64 at the first multiple of 8, where
  // the handler writes its status.
  EFI_STATUS Send(std::vector<uint8_t> &request, size_t misalign = 0);

 private:
  static EFI_STATUS EFIAPI Completion();
  EFI_RUNTIME_SERVICES *DirectServices();

  SmmPlatform &platform_;
  BootNvramOptions options_;
  uint8_t *context_ = nullptr;
  uint8_t *mainDesc_ = nullptr;
  uint8_t *volDesc_ = nullptr;
  uint8_t *mirror_ = nullptr;
  uint8_t *main_ = nullptr;
  uint8_t *vol_ = nullptr;
  unsigned completionCalls_ = 0;
  unsigned completionCallsAfterLock_ = 0;
};

}  // namespace sim
