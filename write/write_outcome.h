// Outcomes of the write engine that are not errors, by name.
//
// The operations other layers call (StoreOps, RecoverStore, the hooks,
// CheckAuthenticatedWrite, SetVariable itself) answer with an EFI_STATUS,
// and several of them give a success-like meaning to a status value that
// says something else (EFI_ALREADY_STARTED for "nothing to write",
// EFI_UNSUPPORTED for "not mine", 3 and 5 for a reloaded store). Inside the
// engine such a status is turned into a WriteOutcome where it is received,
// once, so that the code that acts on it reads what happened instead of
// which number stands for it. Errors stay EFI_STATUS values: an outcome of
// Failed means "look at the status".
#pragma once

#include "platform/uefi_base.h"
#include "store/store_ops.h"

enum class WriteOutcome : UINT8 {
  Done,            // carried out as asked (or, for a check, the write goes on)
  Failed,          // an error: the EFI_STATUS it came from says which
  NothingToWrite,  // the value already reads back: no byte is programmed
  PassOn,          // a hook left the request to the next hook, then the core
  RewriteInPlace,  // the only copy of the store was erased: records go back one at a time
  Formatted,       // the store was reloaded from flash (re-read or formatted) and every variable re-applied
  TakenOver,       // another agent's complete store was taken over; only the preserved variables re-applied
};

// RecoverStore and StoreOps.LoadArea: EFI_SUCCESS (flash matched, or the
// area loaded as it was), STORE_STATUS_FORMATTED, STORE_STATUS_TAKEN_OVER.
static inline WriteOutcome OutcomeOfReload(EFI_STATUS Status) {
  if (EFI_ERROR(Status)) return WriteOutcome::Failed;
  if (Status == STORE_STATUS_TAKEN_OVER) return WriteOutcome::TakenOver;
  if (Status == STORE_STATUS_FORMATTED) return WriteOutcome::Formatted;
  return WriteOutcome::Done;
}

// StoreOps.BeginRewrite: EFI_SUCCESS (the new content is published at once
// at EndRewrite) or REWRITE_IN_PLACE.
static inline WriteOutcome OutcomeOfRewrite(EFI_STATUS Status) {
  if (EFI_ERROR(Status)) return WriteOutcome::Failed;
  return Status == REWRITE_IN_PLACE ? WriteOutcome::RewriteInPlace : WriteOutcome::Done;
}

// CheckAuthenticatedWrite: EFI_ALREADY_STARTED when the write is accepted
// but leaves nothing to store (auth/authenticated_write.h).
static inline WriteOutcome OutcomeOfAuthCheck(EFI_STATUS Status) {
  if (Status == EFI_ALREADY_STARTED) return WriteOutcome::NothingToWrite;
  return EFI_ERROR(Status) ? WriteOutcome::Failed : WriteOutcome::Done;
}

// CopyVariable (and the copy hooks' copy callback): EFI_ALREADY_STARTED
// when the destination has the variable already and nothing was copied.
static inline WriteOutcome OutcomeOfCopy(EFI_STATUS Status) {
  if (Status == EFI_ALREADY_STARTED) return WriteOutcome::NothingToWrite;
  return EFI_ERROR(Status) ? WriteOutcome::Failed : WriteOutcome::Done;
}

// A SetVariable hook: EFI_UNSUPPORTED passes the request on; any other
// status, an error included, is the hook's answer to it.
static inline WriteOutcome OutcomeOfHook(EFI_STATUS Status) {
  return Status == EFI_UNSUPPORTED ? WriteOutcome::PassOn : WriteOutcome::Done;
}
