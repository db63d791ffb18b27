// Where a debug build of the driver stops when its own audit finds a broken
// invariant (store/store_audit.h). One backend, chosen at link time: the
// firmware image links audit_hook_hw.cpp (halts the processor that found it);
// the host build links the simulator's, which prints the message and aborts
// the process so that the test shows the operation that broke the store.
#pragma once

#include "platform/uefi_base.h"

[[noreturn]] VOID PlatformAuditFailed(const char *Message);
