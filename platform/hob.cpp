/*
 * Walks a hand-off block list by adding each block's HobLength to its address, until a GUID match,
 * the end marker or an undersized length stops it.
 */
#include "platform/hob.h"

#include "platform/base_lib.h"

const EFI_HOB_GENERIC_HEADER *NextHob(const EFI_HOB_GENERIC_HEADER *Hob) {
  if (Hob->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) return 0;
  return (const EFI_HOB_GENERIC_HEADER *)((const UINT8 *)Hob + Hob->HobLength);
}

const EFI_HOB_GUID_TYPE *FindGuidHob(const VOID *Start, const EFI_GUID *Guid) {
  const EFI_HOB_GENERIC_HEADER *Hob = (const EFI_HOB_GENERIC_HEADER *)Start;
  while (Hob != 0 && Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    if (Hob->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) return 0;
    // Name is read only when the length covers 24 bytes, 8 of header and 16 of GUID.
    if (Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Hob->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      const EFI_HOB_GUID_TYPE *G = (const EFI_HOB_GUID_TYPE *)Hob;
      if (GuidEqual(&G->Name, Guid)) return G;
    }
    Hob = NextHob(Hob);
  }
  return 0;
}
