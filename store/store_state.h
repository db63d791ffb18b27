// State of the store subsystem: the ordered stores, the two distinguished
// stores, the configuration bits from the hand-over, the enumeration cursor,
// the name cache and the GetVariable hook table in use.
#pragma once

#include "store/name_cache.h"

#define STORE_ARRAY_MAX 10

// A GetVariable hook has the GetVariable signature. EFI_UNSUPPORTED passes the
// request on to the next hook; any other status ends the chain and is the
// result, with the outputs as the hook left them.
typedef EFI_STATUS(EFIAPI *GetVariableHook)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                            UINT32 *Attributes, UINTN *DataSize, VOID *Data);

struct StoreState {
  VarStore StoreArray[STORE_ARRAY_MAX];  // in reader order: the earliest copy wins
  UINT32 StoreCount;
  UINT8 StoreConfig;                     // STORE_CONFIG_*
  UINT32 EnumCursor;                     // store in which the last enumeration step ended
  VarStore *MainStore;                   // slots of StoreArray
  VarStore *VolatileStore;
  NameCache *Cache;                      // null while absent (and for good at run time)
  // [K7] Bumped by StoreChanged before anything changes a byte of a store
  // image or a field of a StoreArray descriptor; RAM only, never on flash.
  // A cache node verified at the current value needs no second check.
  UINT64 ChangeCount;
  NameCache CacheData;                   // what Cache points at once published
  // Null-terminated; reset points it at GetVariableHookTable. Tests may point
  // it at a table of their own.
  const GetVariableHook *GetVariableHooks;
};

extern StoreState *const gStore;

// [K7] Every path that changes a store image, a descriptor of StoreArray or
// the array itself calls this first (DESIGN.md, section 4.1, lists them).
static inline VOID StoreChanged(VOID) { gStore->ChangeCount++; }

// The platform's hooks, consulted by SmmGetVariable in table order; defined
// in startup/hook_tables.cpp and terminated by a null entry.
extern const GetVariableHook GetVariableHookTable[];
