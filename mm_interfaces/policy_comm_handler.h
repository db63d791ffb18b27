// The "VCPC" SMI handler, registered under PolicyCommHandlerGuid: the
// boot-time side's door to the variable-policy engine (variable_policy.h).
//
// Request (little-endian, at the start of the communication buffer, at most
// VCPC_BUFFER_SIZE bytes):
//    0 Signature "VCPC"  4 Revision(u32 = 1)  8 Command(u32)
//   12 Result(EFI_STATUS, written by the handler)  20 parameters:
//   IS_ENABLED  20 State(u8, out)
//   REGISTER    20 a VariablePolicyEntry (request of 64 bytes at least)
//   DUMP        20 PageRequested(u32)  24 TotalSize(u32, out)  28 PageSize(u32,
//               out)  32 HasMore(u8, out)  33 the page (VCPC_DUMP_PAGE_SIZE)
//
// A dump is paged: page 0 snapshots the table (TotalSize, HasMore = 1 when
// it is not empty), pages 1.. carry VCPC_DUMP_PAGE_SIZE bytes each, the last
// one the rest; the last page, or any other command, drops the snapshot.
//
// Invariants:
//   V1  The buffer size is read once.
//   V2  A buffer that is too large, not accepted by the buffer-validation
//       service, reaching into SMRAM, or shorter than the header is left
//       untouched and the handler answers EFI_INVALID_PARAMETER.
//   V3  Every input field is read from the private copy taken before any
//       test; outputs go into the caller's buffer, within its size.
#pragma once

#include "mm_interfaces/variable_policy.h"

#define VCPC_SIGNATURE 0x43504356u  // "VCPC"
#define VCPC_REVISION 1u

#define VCPC_COMMAND_DISABLE 1u
#define VCPC_COMMAND_IS_ENABLED 2u
#define VCPC_COMMAND_REGISTER 3u
#define VCPC_COMMAND_DUMP 4u
#define VCPC_COMMAND_LOCK 5u

#define VCPC_SIGNATURE_OFFSET 0
#define VCPC_REVISION_OFFSET 4
#define VCPC_COMMAND_OFFSET 8
#define VCPC_RESULT_OFFSET 12
#define VCPC_HEADER_SIZE 20
#define VCPC_IS_ENABLED_STATE 20
#define VCPC_REGISTER_ENTRY 20
#define VCPC_REGISTER_MIN_SIZE 64
#define VCPC_DUMP_PAGE_REQUESTED 20
#define VCPC_DUMP_TOTAL_SIZE 24
#define VCPC_DUMP_PAGE_SIZE_OFFSET 28
#define VCPC_DUMP_HAS_MORE 32
#define VCPC_DUMP_PAGE 33
#define VCPC_DUMP_PAGE_SIZE 16327u
#define VCPC_DUMP_MIN_SIZE (VCPC_DUMP_PAGE + VCPC_DUMP_PAGE_SIZE)

static_assert(VCPC_DUMP_MIN_SIZE == 16360, "a dump request holds the header, the page fields and one page");
static_assert(VCPC_DUMP_MIN_SIZE <= VCPC_BUFFER_SIZE, "a dump request fits the private copy");

EFI_STATUS EFIAPI PolicyCommHandler(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                                    UINTN *CommBufferSize);
