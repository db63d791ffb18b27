// The MmCommBuffer SMI handler. Wire format and invariants [C1..C5]: see
// comm_buffer_handler.h.
//
// Every request handler below follows one shape: take the fixed header into a
// stack copy (SMRAM), test sizes on that copy, copy the name (and data) into
// SMM pool, test the copy, call the service with the copies, write outputs,
// free the copies, return the status. The dispatcher writes the status.
// GetVariable, the request the boot-time side sends most and the one whose
// service answers from memory, copies a short name onto the handler's stack
// (SMRAM as well) instead: a pool allocation and release cost it more than
// the lookup itself.
#include "mm_interfaces/comm_buffer_handler.h"

#include "platform/base_lib.h"
#include "platform/buffer_validation.h"
#include "store/driver_state.h"

namespace {

// The longest fixed header of any request (the property requests).
constexpr UINTN kMaxHeader = VAR_COMM_PROPERTY_NAME;

// A private copy of caller bytes in SMM pool, or in a stack buffer of the
// handler that asked for one. Release() is idempotent so that every exit
// path can call it [C5]; a stack copy needs no release.
struct PoolCopy {
  VOID *Buffer;
  BOOLEAN InPool;
};

// Names of GetVariable requests up to this size are copied onto the stack.
constexpr UINTN kStackNameSize = 256;

// Local (optional, LocalSize bytes of the caller's stack) takes the copy when
// it fits; otherwise SMM pool does.
EFI_STATUS TakeCopy(PoolCopy *Copy, const UINT8 *Source, UINTN Length, UINT8 *Local = 0, UINTN LocalSize = 0) {
  Copy->Buffer = 0;
  Copy->InPool = FALSE;
  if (Local != 0 && Length <= LocalSize) {
    CopyMem(Local, Source, Length);
    Copy->Buffer = Local;
    return EFI_SUCCESS;
  }
  EFI_SMM_SYSTEM_TABLE2 *Smst = gPlatform->Smst;
  if (Smst == 0 || Smst->SmmAllocatePool == 0) return EFI_OUT_OF_RESOURCES;
  VOID *Buffer = 0;
  if (EFI_ERROR(Smst->SmmAllocatePool(EfiRuntimeServicesData, Length, &Buffer)) || Buffer == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(Buffer, Source, Length);
  Copy->Buffer = Buffer;
  Copy->InPool = TRUE;
  return EFI_SUCCESS;
}

VOID Release(PoolCopy *Copy) {
  if (Copy->Buffer != 0 && Copy->InPool) gPlatform->Smst->SmmFreePool(Copy->Buffer);
  Copy->Buffer = 0;
  Copy->InPool = FALSE;
}

// Name rules shared by the requests that carry a name: at least one unit,
// an even byte count, inside the request (Room = bytes after the header).
BOOLEAN NameSizeAcceptable(UINT64 NameSize, UINTN Room) {
  return NameSize >= 2 && (NameSize & 1) == 0 && NameSize <= Room;
}

// The last UTF-16 unit of a name copy (at byte NameSize - 2) is the terminator.
BOOLEAN NameTerminated(const PoolCopy *Name, UINTN NameSize) {
  return ReadLe16((const UINT8 *)Name->Buffer + NameSize - 2) == 0;
}

// Copies NameSize bytes at Source and checks the terminator ([C3]: the test
// runs on the copy). On failure nothing stays allocated.
EFI_STATUS CopyTerminatedName(PoolCopy *Name, const UINT8 *Source, UINTN NameSize, UINT8 *Local = 0,
                              UINTN LocalSize = 0) {
  EFI_STATUS Status = TakeCopy(Name, Source, NameSize, Local, LocalSize);
  if (EFI_ERROR(Status)) return Status;
  if (!NameTerminated(Name, NameSize)) {
    Release(Name);
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_GUID GuidAt(const UINT8 *Header, UINTN Offset) {
  EFI_GUID Guid;
  CopyMem(&Guid, Header + Offset, sizeof(Guid));
  return Guid;
}

// The fixed part and the name of a GetVariable or SetVariable request: the
// header copied into Header [C3], NameSize checked against the request, the
// name copied and its terminator checked on the copy, and DataSize equal to
// the rest of the request. On success *Name holds the copy; on failure
// nothing stays allocated. Local/LocalSize: a stack buffer for the name.
EFI_STATUS TakeVariableRequest(const UINT8 *Request, UINTN L, UINT8 *Header, PoolCopy *Name, UINTN *NameSize,
                               UINTN *DataSize, UINT8 *Local = 0, UINTN LocalSize = 0) {
  if (L <= VAR_COMM_VARIABLE_NAME) return EFI_INVALID_PARAMETER;
  CopyMem(Header, Request, VAR_COMM_VARIABLE_NAME);  // [C3]
  const UINTN Room = L - VAR_COMM_VARIABLE_NAME;
  const UINT64 Size = ReadLe64(Header + VAR_COMM_VARIABLE_NAME_SIZE);
  if (!NameSizeAcceptable(Size, Room)) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = CopyTerminatedName(Name, Request + VAR_COMM_VARIABLE_NAME, (UINTN)Size, Local, LocalSize);
  if (EFI_ERROR(Status)) return Status;
  const UINT64 Data = ReadLe64(Header + VAR_COMM_VARIABLE_DATA_SIZE);
  if (Data != Room - Size) {
    Release(Name);
    return EFI_INVALID_PARAMETER;
  }
  *NameSize = (UINTN)Size;
  *DataSize = (UINTN)Data;
  return EFI_SUCCESS;
}

// GetVariable is the request the boot-time side sends most, and the one the
// service answers from memory, so its path is kept short: the header and the
// name are fetched a word at a time into stack copies (SMRAM) by the helpers
// below, and every function on the path is EFIAPI like the handler, so that
// on a host build (where EFIAPI differs from the native convention) no call
// on it makes the handler save and restore the registers the convention
// keeps. Only a name longer than the stack copy leaves the path.

// Words and units of caller bytes and of the byte copies: may_alias, since
// they are read and written as bytes and as CHAR16 elsewhere.
typedef UINT64 __attribute__((may_alias)) BufferWord;
typedef UINT16 __attribute__((may_alias)) BufferUnit;

// Reads each of Count words at Source exactly once ([C3]: volatile, so the
// compiler neither merges a later use into a second fetch nor drops one).
// Source is 8-byte aligned: the request start is.
inline VOID FetchWords(VOID *Destination, const UINT8 *Source, UINTN Count) {
  const volatile BufferWord *From = (const volatile BufferWord *)Source;
  BufferWord *To = (BufferWord *)Destination;
  for (UINTN I = 0; I < Count; I++) To[I] = From[I];
}

// The fixed part of a GetVariable or SetVariable request, as fetched.
union VariableHeader {
  UINT64 Words[VAR_COMM_VARIABLE_NAME / 8];
  struct {
    UINT64 Function;
    EFI_GUID VendorGuid;
    UINT32 Attributes;
    UINT32 Unused;
    UINT64 NameSize;
    UINT64 DataSize;
  } Fields;
};
static_assert(sizeof(VariableHeader) == VAR_COMM_VARIABLE_NAME, "the GetVariable header is 48 bytes");
static_assert(__builtin_offsetof(VariableHeader, Fields.VendorGuid) == VAR_COMM_VARIABLE_GUID &&
                  __builtin_offsetof(VariableHeader, Fields.NameSize) == VAR_COMM_VARIABLE_NAME_SIZE &&
                  __builtin_offsetof(VariableHeader, Fields.DataSize) == VAR_COMM_VARIABLE_DATA_SIZE,
              "the header fields sit at their wire offsets");

// A name too long for the stack copy, in SMM pool (out of the short path).
__attribute__((noinline)) EFI_STATUS EFIAPI TakeLongName(PoolCopy *Name, const UINT8 *Source, UINTN NameSize) {
  return TakeCopy(Name, Source, NameSize);
}

VOID EFIAPI ReleaseLongName(PoolCopy *Name) { Release(Name); }

__attribute__((noinline)) EFI_STATUS EFIAPI HandleGetVariable(UINT8 *Request, UINTN L) {
  if (L <= VAR_COMM_VARIABLE_NAME) return EFI_INVALID_PARAMETER;
  VariableHeader Header;
  FetchWords(Header.Words, Request, VAR_COMM_VARIABLE_NAME / 8);  // [C3]
  const UINTN Room = L - VAR_COMM_VARIABLE_NAME;
  const UINT64 Size = Header.Fields.NameSize;
  if (!NameSizeAcceptable(Size, Room)) return EFI_INVALID_PARAMETER;
  const UINTN NameSize = (UINTN)Size;
  const UINT8 *Source = Request + VAR_COMM_VARIABLE_NAME;  // 8-byte aligned like the request
  // The whole words of the name, then its last units one at a time: nothing
  // beyond NameSize is read. 8-byte aligned: the service reads CHAR16 units.
  alignas(8) UINT8 LocalName[kStackNameSize];
  PoolCopy Name = {LocalName, FALSE};
  if (NameSize <= sizeof(LocalName)) {
    const UINTN Words = NameSize / 8;
    FetchWords(LocalName, Source, Words);
    const volatile BufferUnit *Units = (const volatile BufferUnit *)Source;
    for (UINTN I = Words * 4; I < NameSize / 2; I++) ((BufferUnit *)LocalName)[I] = Units[I];
  } else {
    EFI_STATUS Status = TakeLongName(&Name, Source, NameSize);
    if (EFI_ERROR(Status)) return Status;
  }
  if (!NameTerminated(&Name, NameSize) || Header.Fields.DataSize != Room - Size) {
    ReleaseLongName(&Name);
    return EFI_INVALID_PARAMETER;
  }
  UINTN DataSize = (UINTN)Header.Fields.DataSize;
  // [C4]: the service writes the attributes and at most DataSize data bytes,
  // all inside the request.
  VOID *Data = DataSize != 0 ? Request + VAR_COMM_VARIABLE_NAME + NameSize : 0;
  EFI_STATUS Status = gVarCommServices.GetVariable((const CHAR16 *)Name.Buffer, &Header.Fields.VendorGuid,
                                                   (UINT32 *)(Request + VAR_COMM_VARIABLE_ATTRIBUTES), &DataSize,
                                                   Data);
  if (Name.InPool) ReleaseLongName(&Name);
  *(BufferWord *)(Request + VAR_COMM_VARIABLE_DATA_SIZE) = DataSize;  // aligned, little-endian
  return Status;
}

EFI_STATUS HandleGetNextVariableName(UINT8 *Request, UINTN L) {
  if (L <= VAR_COMM_NEXT_NAME) return EFI_INVALID_PARAMETER;
  UINT8 Header[VAR_COMM_NEXT_NAME];
  CopyMem(Header, Request, sizeof(Header));  // [C3]
  const UINT64 BufferSize = ReadLe64(Header + VAR_COMM_NEXT_NAME_SIZE);
  // An odd size is accepted: only the whole units in it count.
  if (BufferSize != L - VAR_COMM_NEXT_NAME || BufferSize < 2) return EFI_INVALID_PARAMETER;
  PoolCopy Name;
  EFI_STATUS Status = TakeCopy(&Name, Request + VAR_COMM_NEXT_NAME, (UINTN)BufferSize);
  if (EFI_ERROR(Status)) return Status;
  const UINTN Units = (UINTN)BufferSize / 2;
  if (StrnLen16((const CHAR16 *)Name.Buffer, Units) >= Units) {
    Release(&Name);
    return EFI_INVALID_PARAMETER;
  }
  UINTN NameSize = (UINTN)BufferSize;
  EFI_GUID Guid = GuidAt(Header, VAR_COMM_NEXT_GUID);
  Status = gVarCommServices.GetNextVariableName(&NameSize, (CHAR16 *)Name.Buffer, &Guid);
  if (!EFI_ERROR(Status)) {
    // The returned name, terminator included, never more than the buffer the
    // caller gave [C4], even if a service reported a longer size.
    UINTN Length = StrnLen16((const CHAR16 *)Name.Buffer, Units);
    UINTN Bytes = Length < Units ? (Length + 1) * 2 : Units * 2;
    CopyMem(Request + VAR_COMM_NEXT_NAME, Name.Buffer, Bytes);
    CopyMem(Request + VAR_COMM_NEXT_GUID, &Guid, sizeof(Guid));
  }
  Release(&Name);
  WriteLe64(Request + VAR_COMM_NEXT_NAME_SIZE, NameSize);
  return Status;
}

EFI_STATUS HandleSetVariable(UINT8 *Request, UINTN L) {
  if (gFlags->ReadyToLockReached && !gCommHandler->RegistrationClosedFromComm) {
    // Registration closed at ready-to-lock already; running the step again
    // changes nothing but makes sure of it before the first late write.
    gCommHandler->RegistrationClosedFromComm = TRUE;
    gVarCommServices.EndOfRegistration();
  }
  UINT8 Header[VAR_COMM_VARIABLE_NAME];
  PoolCopy Name;
  UINTN NameSize, DataSize;
  EFI_STATUS Status = TakeVariableRequest(Request, L, Header, &Name, &NameSize, &DataSize);
  if (EFI_ERROR(Status)) return Status;
  PoolCopy Data = {0, FALSE};
  if (DataSize != 0) {
    Status = TakeCopy(&Data, Request + VAR_COMM_VARIABLE_NAME + NameSize, (UINTN)DataSize);
    if (EFI_ERROR(Status)) {
      Release(&Name);
      return Status;
    }
  }
  EFI_GUID Guid = GuidAt(Header, VAR_COMM_VARIABLE_GUID);
  const UINT32 Attributes = ReadLe32(Header + VAR_COMM_VARIABLE_ATTRIBUTES);
  Status = gVarCommServices.SetVariable((const CHAR16 *)Name.Buffer, &Guid, Attributes, (UINTN)DataSize, Data.Buffer);
  // The data may be a secret that must not stay behind in SMM pool (the
  // memory-overwrite lock key): the copy is wiped before it is freed.
  if (Data.Buffer != 0) ZeroMem(Data.Buffer, (UINTN)DataSize);
  Release(&Data);
  Release(&Name);
  return Status;
}

EFI_STATUS HandleQueryVariableInfo(UINT8 *Request, UINTN L) {
  if (L != VAR_COMM_QUERY_SIZE) return EFI_INVALID_PARAMETER;
  const UINT32 Attributes = ReadLe32(Request + VAR_COMM_QUERY_ATTRIBUTES);  // read once, used once
  // The request is 8-byte aligned, so the three u64 outputs are too [C4].
  return gVarCommServices.QueryVariableInfo(Attributes, (UINT64 *)(Request + VAR_COMM_QUERY_MAX_STORAGE),
                                            (UINT64 *)(Request + VAR_COMM_QUERY_REMAINING),
                                            (UINT64 *)(Request + VAR_COMM_QUERY_MAX_VARIABLE));
}

EFI_STATUS HandleRequestToLock(UINT8 *Request, UINTN L) {
  if (L <= VAR_COMM_LOCK_NAME) return EFI_INVALID_PARAMETER;
  UINT8 Header[VAR_COMM_LOCK_NAME];
  CopyMem(Header, Request, sizeof(Header));  // [C3]
  const UINT64 NameSize = ReadLe64(Header + VAR_COMM_LOCK_NAME_SIZE);
  if (NameSize != L - VAR_COMM_LOCK_NAME || !NameSizeAcceptable(NameSize, L - VAR_COMM_LOCK_NAME)) {
    return EFI_INVALID_PARAMETER;
  }
  PoolCopy Name;
  EFI_STATUS Status = CopyTerminatedName(&Name, Request + VAR_COMM_LOCK_NAME, (UINTN)NameSize);
  if (EFI_ERROR(Status)) return Status;
  if (gFlags->ReadyToLockReached) {
    Status = EFI_ACCESS_DENIED;
  } else {
    EFI_GUID Guid = GuidAt(Header, VAR_COMM_LOCK_GUID);
    Status = gVarCommServices.RequestToLock((const CHAR16 *)Name.Buffer, &Guid);
  }
  Release(&Name);
  return Status;
}

// Header and name of a property request; the caller releases Name.
EFI_STATUS TakePropertyRequest(UINT8 *Request, UINTN L, UINT8 *Header, PoolCopy *Name) {
  if (L <= VAR_COMM_PROPERTY_NAME) return EFI_INVALID_PARAMETER;
  CopyMem(Header, Request, VAR_COMM_PROPERTY_NAME);  // [C3]
  const UINT64 NameSize = ReadLe64(Header + VAR_COMM_PROPERTY_NAME_SIZE);
  if (!NameSizeAcceptable(NameSize, L - VAR_COMM_PROPERTY_NAME)) return EFI_INVALID_PARAMETER;
  return CopyTerminatedName(Name, Request + VAR_COMM_PROPERTY_NAME, (UINTN)NameSize);
}

EFI_STATUS HandleSetVariableProperty(UINT8 *Request, UINTN L) {
  // After ready-to-lock the answer is the same whatever the request holds.
  if (gFlags->ReadyToLockReached) return EFI_ACCESS_DENIED;
  UINT8 Header[VAR_COMM_PROPERTY_NAME];
  PoolCopy Name;
  EFI_STATUS Status = TakePropertyRequest(Request, L, Header, &Name);
  if (EFI_ERROR(Status)) return Status;
  EFI_GUID Guid = GuidAt(Header, VAR_COMM_PROPERTY_GUID);
  VariableProperty Property;
  CopyMem(&Property, Header + VAR_COMM_PROPERTY_RECORD, sizeof(Property));
  Status = gVarCommServices.VariablePropertySet((const CHAR16 *)Name.Buffer, &Guid, &Property);
  Release(&Name);
  return Status;
}

EFI_STATUS HandleGetVariableProperty(UINT8 *Request, UINTN L) {
  UINT8 Header[VAR_COMM_PROPERTY_NAME];
  PoolCopy Name;
  EFI_STATUS Status = TakePropertyRequest(Request, L, Header, &Name);
  if (EFI_ERROR(Status)) return Status;
  EFI_GUID Guid = GuidAt(Header, VAR_COMM_PROPERTY_GUID);
  VariableProperty Property;
  ZeroMem(&Property, sizeof(Property));
  Status = gVarCommServices.VariablePropertyGet((const CHAR16 *)Name.Buffer, &Guid, &Property);
  Release(&Name);
  if (!EFI_ERROR(Status)) CopyMem(Request + VAR_COMM_PROPERTY_RECORD, &Property, sizeof(Property));
  return Status;
}

// Every request but GetVariable (which the handler sends straight to
// HandleGetVariable); EFIAPI so that the handler itself calls no function of
// another convention. Function: the function code, read once by the handler.
__attribute__((noinline)) EFI_STATUS EFIAPI Dispatch(UINT64 Function, UINT8 *Request, UINTN L) {
  switch (Function) {
    case VAR_COMM_GET_VARIABLE:
      return HandleGetVariable(Request, L);
    case VAR_COMM_GET_NEXT_VARIABLE_NAME:
      return HandleGetNextVariableName(Request, L);
    case VAR_COMM_SET_VARIABLE:
      return HandleSetVariable(Request, L);
    case VAR_COMM_QUERY_VARIABLE_INFO:
      return HandleQueryVariableInfo(Request, L);
    case VAR_COMM_REQUEST_TO_LOCK:
      return HandleRequestToLock(Request, L);
    case VAR_COMM_EXIT_BOOT_SERVICES:
      if (L != 8) return EFI_INVALID_PARAMETER;
      SwitchToRuntime();
      return EFI_SUCCESS;
    case VAR_COMM_ENABLE_NV_LOCK:
      if (L != 8) return EFI_INVALID_PARAMETER;
      if (gFlags->NvLockFilterArmed) return EFI_ALREADY_STARTED;
      gFlags->NvLockFilterArmed = TRUE;
      return EFI_SUCCESS;
    case VAR_COMM_SET_VARIABLE_PROPERTY:
      return HandleSetVariableProperty(Request, L);
    case VAR_COMM_GET_VARIABLE_PROPERTY:
      return HandleGetVariableProperty(Request, L);
    default:
      return EFI_INVALID_PARAMETER;
  }
}

static_assert(kMaxHeader == 56, "the property header is the longest fixed part");

}  // namespace

VOID SwitchToRuntime(VOID) {
  // From now on the stores are searched directly and, while the runtime
  // access check is on, boot-service-only variables are hidden and refuse
  // writes. Both flags only ever go one way, so a second switch (the
  // message after the SMM core's notification, or the other way round)
  // changes nothing.
  gFlags->AtRuntime = TRUE;
  gVarCommServices.NameCacheDisable();
}

namespace {

// BufferOutsideSmram, inline here so that the handler calls it without a
// change of calling convention.
inline BOOLEAN OutsideSmram(const VOID *Buffer, UINTN Length) {
  const UINT64 Start = (UINT64)(UINTN)Buffer;
  if (Length > ~(UINT64)0 - Start) return FALSE;  // wraps the address space
  const UINT64 End = Start + Length;
  const EFI_SMRAM_DESCRIPTOR *Ranges = gPlatform->SmramRanges;
  for (UINTN I = 0; Ranges != 0 && I < gPlatform->SmramRangeCount; I++) {
    const UINT64 RangeStart = Ranges[I].CpuStart;
    const UINT64 RangeSize = Ranges[I].PhysicalSize;
    if (RangeSize == 0) continue;
    const UINT64 RangeLast = RangeSize - 1 > ~(UINT64)0 - RangeStart ? ~(UINT64)0 : RangeStart + (RangeSize - 1);
    if (Length == 0) {
      if (Start >= RangeStart && Start <= RangeLast) return FALSE;
    } else if (Start <= RangeLast && End - 1 >= RangeStart) {
      return FALSE;
    }
  }
  return TRUE;
}

}  // namespace

BOOLEAN BufferOutsideSmram(const VOID *Buffer, UINTN Length) { return OutsideSmram(Buffer, Length); }

EFI_STATUS EFIAPI MmCommBufferHandler(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                                      UINTN *CommBufferSize) {
  (void)DispatchHandle;
  (void)Context;
  if (CommBuffer == 0 || CommBufferSize == 0) return EFI_SUCCESS;
  const UINTN Size = *CommBufferSize;  // [C1]
  const SMM_BUFFER_VALIDATION_PROTOCOL *Validation =
      (const SMM_BUFFER_VALIDATION_PROTOCOL *)gPlatform->BufferValidation;
  if (Validation == 0 || Validation->ValidateBuffer == 0) return EFI_SUCCESS;
  if (EFI_ERROR(Validation->ValidateBuffer(CommBuffer, Size))) return EFI_SUCCESS;
  // [C2]: the driver's own view of SMRAM must agree; a validation service that
  // let an SMRAM buffer through must not turn the handler into a write gadget.
  if (!OutsideSmram(CommBuffer, Size)) return EFI_SUCCESS;
  if (Size < 8) return EFI_SUCCESS;
  const UINTN Address = (UINTN)CommBuffer;
  const UINTN Skip = (8 - (Address & 7)) & 7;
  if (Size - Skip < 8) return EFI_SUCCESS;
  UINT8 *Request = (UINT8 *)(Address + Skip);
  const UINTN L = Size - Skip;
  const UINT64 Function = *(const volatile BufferWord *)Request;  // read once
  const EFI_STATUS Status =
      Function == VAR_COMM_GET_VARIABLE ? HandleGetVariable(Request, L) : Dispatch(Function, Request, L);
  *(BufferWord *)Request = Status;  // aligned, little-endian
  return EFI_SUCCESS;
}
