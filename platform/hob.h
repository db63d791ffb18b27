// PI hand-off blocks (PI Volume 3): the generic header, GUID-extension HOBs
// and a bounded walk over a HOB list.
#pragma once

#include "platform/uefi_base.h"

#define EFI_HOB_TYPE_HANDOFF 0x0001
#define EFI_HOB_TYPE_MEMORY_ALLOCATION 0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR 0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004
#define EFI_HOB_TYPE_FV 0x0005
#define EFI_HOB_TYPE_CPU 0x0006
#define EFI_HOB_TYPE_MEMORY_POOL 0x0007
#define EFI_HOB_TYPE_FV2 0x0009
#define EFI_HOB_TYPE_UNUSED 0xFFFE
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
};

struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  // GUID-specific data follows.
};

// The next GUID-extension HOB named Guid at or after Start, or null at the
// end of the list. A HOB shorter than its header ends the walk: a malformed
// list never makes the walk loop or run past it.
const EFI_HOB_GUID_TYPE *FindGuidHob(const VOID *Start, const EFI_GUID *Guid);
// The next HOB after Hob (no checks beyond a zero length ending the list).
const EFI_HOB_GENERIC_HEADER *NextHob(const EFI_HOB_GENERIC_HEADER *Hob);
// Data and data size of a GUID-extension HOB.
static inline const VOID *GuidHobData(const EFI_HOB_GUID_TYPE *Hob) { return Hob + 1; }
static inline UINTN GuidHobDataSize(const EFI_HOB_GUID_TYPE *Hob) {
  return Hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE);
}
