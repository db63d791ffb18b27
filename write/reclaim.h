// Reclaim and store rebuild.
//
// Records are only ever appended; a rebuild copies the live variables wanted
// into an empty memory store in a ScratchPool slot (each variable one head
// record holding its current value) and writes that compact image back as
// the store's content between BeginRewrite and EndRewrite, which makes the
// switch atomic when the NVRAM has a backup area. Without a backup area the
// only copy is erased first and the variables are rewritten one record at a
// time: a power failure then loses the variables not yet rewritten.
//
// RecoverStore runs before every write: when flash no longer matches the
// image it reloads the store from flash and re-applies what flash lost.
#pragma once

#include "platform/uefi_base.h"
#include "write/preserved_filters.h"

struct VarStore;

// The copy-hook context: set only while a copy-hook runner runs, so that the
// hook's callbacks can reach the two stores of the copy.
struct ReclaimState {
  VarStore *CopySource;
  VarStore *CopyDestination;
};
extern ReclaimState *const gReclaim;

// An empty memory store in a scratch slot: Size bytes of 0xFF, Ops =
// MemoryStoreOps, opened. EFI_OUT_OF_RESOURCES when no slot is free.
EFI_STATUS CreateScratchStore(VarStore *Store, UINTN Size, UINT32 HeaderLength, UINT8 StoreFlags);

// Copies one variable's current value from Source into Destination as one
// head record. EFI_ALREADY_STARTED when Destination has it already.
EFI_STATUS CopyVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, VarStore *Source,
                        VarStore *Destination);

// Copies every variable of Source that Filter accepts (all without a filter)
// that Destination lacks; then runs Runner (optional) with the copy-hook
// context set.
EFI_STATUS CopyStoreVariables(VarStore *Source, VarStore *Destination, VARIABLE_FILTER Filter, VOID *Context,
                              COPY_HOOK_RUNNER Runner);

// A scratch store (Compacted) holding the live variables of Store that
// Filter accepts. On success the caller owns Compacted's slot and releases
// it with ScratchFree(Compacted->StoreBase).
EFI_STATUS BuildCompactedStore(VarStore *Store, VARIABLE_FILTER Filter, VOID *Context, VarStore *Compacted,
                               COPY_HOOK_RUNNER Runner);

// Makes Compacted's records Target's whole content.
EFI_STATUS CommitStore(VarStore *Target, VarStore *Compacted);

// 0 when flash matches the image; 3 when the store was reloaded and every
// variable the image had re-applied; 5 when another agent's store was taken
// over and only the preserved variables re-applied; or an error.
EFI_STATUS RecoverStore(VarStore *Store);

// The copy-hook callbacks: GetVariable on the source store, and CopyVariable
// from source to destination. EFI_UNSUPPORTED outside a runner call.
EFI_STATUS GetFromSourceStore(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                              UINTN *DataSize, VOID *Data);
EFI_STATUS CopyFromSourceStore(const CHAR16 *VariableName, const EFI_GUID *VendorGuid);
