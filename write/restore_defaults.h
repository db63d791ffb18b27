// Rebuilding the main store from its defaults.
//
// At start-up, when the hand-over asks for it, the main store is rebuilt so
// that every variable that has a default (an entry in the StdDefaults default
// store) reads its default again. The rebuilt store keeps:
//   * the two default-store containers "StdDefaults" and "MfgDefaults"
//     (copied first, from the defaults source);
//   * variables without a default (option DEFAULTS_KEEP_NO_DEFAULT);
//   * the preserved variables (PK, KEK, db/dbx ...), BootOrder and the
//     Boot#### options it lists (option DEFAULTS_KEEP_PRESERVED).
// Everything else is left out, so that its default applies again.
//
// The defaults source is the store itself (its own StdDefaults), or, when the
// store has no StdDefaults, the platform's built-in defaults image: a store
// image in the record format whose variables are the containers.
#pragma once

#include "platform/uefi_base.h"

struct VarStore;

// RestoreDefaults option bits.
#define DEFAULTS_KEEP_NO_DEFAULT 0x01u  // keep current variables that have no default
#define DEFAULTS_KEEP_PRESERVED 0x02u   // keep preserved variables and carry the boot options
#define DEFAULTS_RESTORE_OPTIONS (DEFAULTS_KEEP_NO_DEFAULT | DEFAULTS_KEEP_PRESERVED)
// Keep every current variable, and a current MfgDefaults that the defaults
// source lacks: only the missing StdDefaults is restored. Start-up uses it
// for a store that has no StdDefaults without being asked to restore (a
// fresh area, or one whose StdDefaults record is damaged): a boot must not
// take the values flash holds.
#define DEFAULTS_KEEP_ALL 0x04u

// Context of DefaultsRebuildFilter.
struct DefaultsRebuildContext {
  const VarStore *Defaults;  // the StdDefaults store of the defaults source, or null
  UINT32 Options;
};

// Which current variables of the store survive the rebuild (a VARIABLE_FILTER;
// Context is a DefaultsRebuildContext or null).
BOOLEAN DefaultsRebuildFilter(VOID *Context, const CHAR16 *Name, const EFI_GUID *Guid);

// The start-up form: with UseBuiltIn the defaults come from the built-in
// defaults image, located through the firmware volumes and freed again with
// the boot-services pool; without a built-in image nothing changes and the
// result is EFI_SUCCESS.
EFI_STATUS RestoreDefaults(VarStore *Store, BOOLEAN UseBuiltIn, UINT32 Options);

// The same rebuild with the defaults source given: BuiltIn (an opened,
// read-only store descriptor over a defaults image that the caller owns) or
// null for the store's own StdDefaults.
EFI_STATUS RestoreDefaultsFrom(VarStore *Store, VarStore *BuiltIn, UINT32 Options);
