// Which variables survive a rebuild that does not keep every variable, and
// the write-side rules of the two default-store containers.
//
// A rebuild that drops variables (the second pass of a reclaim, a store that
// another agent replaced, an NVRAM update, a rebuild from defaults) keeps a
// variable when a filter accepts it. The filters are built on two name lists;
// a list entry names a vendor GUID and either one name or "*" for every name
// under that GUID. Copy hooks carry BootOrder and the boot options it lists
// along with the preserved variables.
#pragma once

#include "platform/uefi_base.h"

// ---- Name lists ----
// Terminated by an entry whose Name is null.
struct NameListEntry {
  const CHAR16 *Name;  // "*" matches every name of the GUID
  const EFI_GUID *Guid;
};
extern const NameListEntry PreservedVariableList[];  // 17 entries + terminator
extern const NameListEntry PreservedGuidList[];      // 1 entry + terminator

// TRUE when an entry with the same GUID has the name "*" or exactly Name.
// A missing name or GUID matches nothing.
BOOLEAN MatchNameList(const NameListEntry *List, const CHAR16 *Name, const EFI_GUID *Guid);

// ---- Filters ----
// A filter of a filter list: TRUE keeps the variable.
typedef BOOLEAN (*NAME_FILTER)(const CHAR16 *Name, const EFI_GUID *Guid);
BOOLEAN IsPreservedVariable(const CHAR16 *Name, const EFI_GUID *Guid);
// As IsPreservedVariable, except that nothing under ReclaimDroppableGuid is kept.
BOOLEAN IsPreservedForReclaim(const CHAR16 *Name, const EFI_GUID *Guid);
BOOLEAN IsPreservedGuidVariable(const CHAR16 *Name, const EFI_GUID *Guid);
// A defaults container, or a variable that some default store of the store
// array holds (so that dropping it would only bring its default back).
BOOLEAN HasDefaultOrIsContainer(const CHAR16 *Name, const EFI_GUID *Guid);

// Null-terminated filter lists.
extern const NAME_FILTER EmergencyKeepFilters[];  // second reclaim pass; NvLock write filter
extern const NAME_FILTER PreservedFilters[];      // store replaced by another agent; NVRAM update

// TRUE when any filter of the list accepts; a missing list accepts nothing.
BOOLEAN MatchAnyFilter(const NAME_FILTER *Filters, const CHAR16 *Name, const EFI_GUID *Guid);

// The filter form a store copy takes (see CopyStoreVariables): Context is
// the caller's. MatchAnyFilterCallback takes a filter list as its Context.
typedef BOOLEAN (*VARIABLE_FILTER)(VOID *Context, const CHAR16 *Name, const EFI_GUID *Guid);
BOOLEAN MatchAnyFilterCallback(VOID *Context, const CHAR16 *Name, const EFI_GUID *Guid);

// ---- Copy hooks ----
// While a copy hook runs, Get reads a variable of the store being copied
// (GetVariable semantics) and Copy copies one variable of it into the
// destination (EFI_ALREADY_STARTED when the destination has it already).
typedef EFI_STATUS (*COPY_GET_CALLBACK)(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                                        UINTN *DataSize, VOID *Data);
typedef EFI_STATUS (*COPY_COPY_CALLBACK)(const CHAR16 *Name, const EFI_GUID *Guid);
typedef EFI_STATUS (*COPY_HOOK)(COPY_GET_CALLBACK Get, COPY_COPY_CALLBACK Copy);
// A runner is called once per store copy with both callbacks.
typedef EFI_STATUS (*COPY_HOOK_RUNNER)(COPY_GET_CALLBACK Get, COPY_COPY_CALLBACK Copy);

// Copies "BootOrder" and every Boot#### option it lists. A BootOrder that
// cannot be read into 100 bytes copies nothing and succeeds; missing options
// are skipped.
EFI_STATUS CopyBootOrderAndOptions(COPY_GET_CALLBACK Get, COPY_COPY_CALLBACK Copy);
extern const COPY_HOOK BootOptionCopyHooks[];  // {CopyBootOrderAndOptions, null}

// Calls each hook of the null-terminated list; the first error is returned.
// A missing list is EFI_SUCCESS.
EFI_STATUS RunCopyHooks(const COPY_HOOK *Hooks, COPY_GET_CALLBACK Get, COPY_COPY_CALLBACK Copy);
// RunCopyHooks bound to BootOptionCopyHooks, in the runner form.
EFI_STATUS RunBootOptionCopyHooks(COPY_GET_CALLBACK Get, COPY_COPY_CALLBACK Copy);

// ---- Defaults containers ----
// "StdDefaults" or "MfgDefaults" under DefaultsVariableGuid.
BOOLEAN IsDefaultsContainer(const CHAR16 *Name, const EFI_GUID *Guid);

// A new value for an existing container is accepted only when it describes
// the same variables, with the same attributes and sizes, as the current one
// (PlatformLang may change its size once, by exactly the container's change
// in size), and leaves the values of write-protected variables alone.
// EFI_SUCCESS, EFI_NOT_FOUND (no current container), EFI_OUT_OF_RESOURCES,
// EFI_ACCESS_DENIED (another shape), or an enumeration error.
EFI_STATUS ValidateDefaultsUpdate(const CHAR16 *Name, UINTN NewSize, const VOID *NewData);
