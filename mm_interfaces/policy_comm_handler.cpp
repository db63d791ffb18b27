// The "VCPC" SMI handler. Wire format and invariants [V1..V3]:
// policy_comm_handler.h.
#include "mm_interfaces/policy_comm_handler.h"

#include "mm_interfaces/comm_buffer_handler.h"
#include "platform/base_lib.h"
#include "platform/buffer_validation.h"
#include "store/driver_state.h"

namespace {

// Ends any dump in progress. A non-null PageBuffer is what marks a dump as running for DumpPage
// and the handler, so the pointer, size and command are reset together. With no dump running it
// only writes zeros again.
VOID DropPages(VOID) {
  if (gPolicy->PageBuffer != 0 && gPlatform->Smst != 0) gPlatform->Smst->SmmFreePool(gPolicy->PageBuffer);
  gPolicy->PageBuffer = 0;
  gPolicy->PageBufferSize = 0;
  gPolicy->PageCommand = 0;
}

VOID WriteDumpFields(UINT8 *Out, UINT32 Total, UINT32 Page, UINT8 More) {
  WriteLe32(Out + VCPC_DUMP_TOTAL_SIZE, Total);
  WriteLe32(Out + VCPC_DUMP_PAGE_SIZE_OFFSET, Page);
  Out[VCPC_DUMP_HAS_MORE] = More;
}

// Page 0 takes a snapshot of the table into the pagination buffer, so that
// the pages a caller reads one SMI after another belong to one table even if
// policies are registered in between.
EFI_STATUS StartDump(UINT8 *Out) {
  DropPages();
  WriteDumpFields(Out, 0, 0, 0);
  UINT32 Size = 0;
  // Sizing call with no buffer: EFI_BUFFER_TOO_SMALL brings back the bytes needed in Size. Any
  // other status skips the allocation and is returned with the three output fields still 0.
  EFI_STATUS Status = DumpVariablePolicy(0, &Size);
  if (Status == EFI_BUFFER_TOO_SMALL && Size != 0) {
    gPolicy->PageCommand = VCPC_COMMAND_DUMP;
    gPolicy->PageBufferSize = Size;
    WriteLe32(Out + VCPC_DUMP_TOTAL_SIZE, Size);
    VOID *Buffer = 0;
    EFI_SMM_SYSTEM_TABLE2 *Smst = gPlatform->Smst;
    if (Smst == 0 || EFI_ERROR(Smst->SmmAllocatePool(EfiRuntimeServicesData, Size, &Buffer)) || Buffer == 0) {
      gPolicy->PageBufferSize = 0;
      gPolicy->PageCommand = 0;
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      gPolicy->PageBuffer = (UINT8 *)Buffer;
      Status = DumpVariablePolicy(gPolicy->PageBuffer, &Size);
    }
  }
  // Page 0 carries no policy bytes itself; HasMore = 1 tells the caller to go on with page 1.
  if (!EFI_ERROR(Status) && gPolicy->PageBuffer != 0) Out[VCPC_DUMP_HAS_MORE] = 1;
  return Status;
}

EFI_STATUS DumpPage(UINT8 *Out, UINT32 Page) {
  if (gPolicy->PageBuffer == 0) {
    WriteDumpFields(Out, 0, 0, 0);
    return EFI_TIMEOUT;  // no dump in progress: it ended or was never started
  }
  const UINT32 Total = gPolicy->PageBufferSize;
  WriteLe32(Out + VCPC_DUMP_TOTAL_SIZE, Total);
  // Rounds up, in 64 bits so that the addition cannot wrap. A Total of 20000 gives (20000 + 16326)
  // / 16327 = 2 pages.
  const UINT32 Pages = (UINT32)(((UINT64)Total + VCPC_DUMP_PAGE_SIZE - 1) / VCPC_DUMP_PAGE_SIZE);
  if (Page > Pages) return EFI_INVALID_PARAMETER;
  // Page is at least 1, because the handler sends page 0 to StartDump, so the subtraction cannot
  // wrap. With a Total of 20000, page 2 starts at 16327 and carries the remaining 3673 bytes.
  const UINT32 Offset = (Page - 1) * VCPC_DUMP_PAGE_SIZE;
  const BOOLEAN Last = Page == Pages;
  const UINT32 Count = Last ? Total - Offset : VCPC_DUMP_PAGE_SIZE;
  CopyMem(Out + VCPC_DUMP_PAGE, gPolicy->PageBuffer + Offset, Count);
  WriteLe32(Out + VCPC_DUMP_PAGE_SIZE_OFFSET, Count);
  Out[VCPC_DUMP_HAS_MORE] = Last ? 0 : 1;
  // Must follow the copy, since it frees the source. Asking for the last page again then gets
  // EFI_TIMEOUT, while earlier pages can be reread as long as the snapshot lives.
  if (Last) DropPages();
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI PolicyCommHandler(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                                    UINTN *CommBufferSize) {
  (void)DispatchHandle;
  (void)Context;
  if (CommBuffer == 0 || CommBufferSize == 0) return EFI_INVALID_PARAMETER;
  const UINTN Size = *CommBufferSize;  // [V1]
  // Size is also the length of the copy into RequestCopy, so this bound has to come before it.
  if (Size > VCPC_BUFFER_SIZE) return EFI_INVALID_PARAMETER;
  const SMM_BUFFER_VALIDATION_PROTOCOL *Validation =
      (const SMM_BUFFER_VALIDATION_PROTOCOL *)gPlatform->BufferValidation;
  if (Validation == 0 || Validation->ValidateBuffer == 0) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(Validation->ValidateBuffer(CommBuffer, Size))) return EFI_INVALID_PARAMETER;
  // [V2]: the driver's own view of SMRAM must agree, or a validation service
  // that let an SMRAM buffer through would turn the handler into a write
  // gadget for the policy dump.
  if (!BufferOutsideSmram(CommBuffer, Size)) return EFI_INVALID_PARAMETER;
  // From here on the Result field is known to fit, so later failures are reported there and the
  // handler itself returns EFI_SUCCESS.
  if (Size < VCPC_HEADER_SIZE) return EFI_INVALID_PARAMETER;
  UINT8 *Out = (UINT8 *)CommBuffer;
  const UINT8 *In = gPolicy->RequestCopy;
  CopyMem(gPolicy->RequestCopy, CommBuffer, Size);  // [V3]

  if (ReadLe32(In + VCPC_SIGNATURE_OFFSET) != VCPC_SIGNATURE || ReadLe32(In + VCPC_REVISION_OFFSET) != VCPC_REVISION) {
    WriteLe64(Out + VCPC_RESULT_OFFSET, EFI_INVALID_PARAMETER);
    return EFI_SUCCESS;
  }
  const UINT32 Command = ReadLe32(In + VCPC_COMMAND_OFFSET);
  // Comes after the signature test, so a request with a wrong signature or revision does not
  // disturb a running dump, whereas an unknown command ends it.
  if (gPolicy->PageBuffer != 0 && Command != gPolicy->PageCommand) DropPages();

  EFI_STATUS Result = EFI_ABORTED;
  switch (Command) {
    case VCPC_COMMAND_DISABLE:
      Result = DisableVariablePolicy();
      break;
    case VCPC_COMMAND_IS_ENABLED:
      // A bare 20-byte header passes the earlier size test but has no room for the State byte at
      // offset 20.
      if (Size < VCPC_IS_ENABLED_STATE + 1) {
        Result = EFI_INVALID_PARAMETER;
      } else {
        BOOLEAN Enabled = FALSE;
        Result = IsVariablePolicyEnabled(&Enabled);
        Out[VCPC_IS_ENABLED_STATE] = Enabled ? 1 : 0;
      }
      break;
    case VCPC_COMMAND_REGISTER: {
      const UINT8 *Entry = In + VCPC_REGISTER_ENTRY;
      // The minimum size is tested first, so the entry fields are not read from bytes an earlier
      // request left in RequestCopy. The entry's own size must then fit too: a 100-byte request
      // holds an entry of at most 80 bytes.
      if (Size < VCPC_REGISTER_MIN_SIZE || ReadLe32(Entry + POLICY_ENTRY_VERSION) != VARIABLE_POLICY_ENTRY_REVISION ||
          ReadLe16(Entry + POLICY_ENTRY_SIZE) < POLICY_ENTRY_HEADER_SIZE ||
          VCPC_REGISTER_ENTRY + (UINTN)ReadLe16(Entry + POLICY_ENTRY_SIZE) > Size) {
        Result = EFI_INVALID_PARAMETER;
      } else {
        Result = RegisterVariablePolicy((const VARIABLE_POLICY_ENTRY *)Entry);
      }
      break;
    }
    case VCPC_COMMAND_DUMP:
      // Even page 0 needs the full 16360 bytes; DumpPage relies on this when it writes a whole
      // page without a size test of its own.
      if (Size < VCPC_DUMP_MIN_SIZE) {
        Result = EFI_INVALID_PARAMETER;
      } else {
        const UINT32 Page = ReadLe32(In + VCPC_DUMP_PAGE_REQUESTED);
        Result = Page == 0 ? StartDump(Out) : DumpPage(Out, Page);
      }
      break;
    case VCPC_COMMAND_LOCK:
      Result = LockVariablePolicy();
      break;
    default:
      Result = EFI_UNSUPPORTED;
      break;
  }
  WriteLe64(Out + VCPC_RESULT_OFFSET, Result);
  return EFI_SUCCESS;
}
