// The MmCommBuffer SMI handler: the one door through which the boot-time side
// (the boot-time NVRAM driver, and through it the operating system) reaches
// the variable services in SMM.
//
// Wire format. A request starts at the first 8-byte-aligned byte of the
// communication buffer; L is the buffer size minus the bytes skipped to get
// there. All integers are little-endian. Offset 0 holds the 64-bit function
// code on the way in and the EFI_STATUS of the request on the way out.
//
//   GET_VARIABLE / SET_VARIABLE (fixed part 48 bytes)
//     8 VendorGuid(16)  24 Attributes(u32, out for get, in for set)  28 unused(4)
//     32 NameSize(u64)  40 DataSize(u64)  48 Name(NameSize)  48+NameSize Data(DataSize)
//     DataSize must equal L - 48 - NameSize: the data area is the rest of the request.
//   GET_NEXT_VARIABLE_NAME (fixed part 32 bytes)
//     8 NameSize(u64, in/out)  16 VendorGuid(16, in/out)  32 Name(NameSize = L - 32)
//   QUERY_VARIABLE_INFO (exactly 40 bytes)
//     8 Attributes(u32)  12 unused(4)  16 MaximumVariableStorageSize  24 Remaining...  32 MaximumVariableSize
//   REQUEST_TO_LOCK (fixed part 32 bytes)
//     8 NameSize(u64 = L - 32)  16 VendorGuid(16)  32 Name
//   SET_/GET_VARIABLE_PROPERTY (fixed part 56 bytes)
//     8 VendorGuid(16)  24 NameSize(u64)  32 VariableProperty(24)  56 Name
//   EXIT_BOOT_SERVICES / ENABLE_NV_LOCK: the function code only, L exactly 8.
//
// Invariants the handler keeps (cited in comm_buffer_handler.cpp):
//   C1  The buffer size is read once; every length test uses that copy.
//   C2  Nothing is read from or written to a buffer that the validation
//       service has not accepted, that overlaps SMRAM or that wraps the
//       address space; such a request is left untouched.
//   C3  Every field that is tested is tested on a private SMRAM copy taken
//       before the test (fixed header, name, data); the services see only
//       the copies as inputs, so a caller rewriting its buffer during the
//       SMI cannot make a checked value differ from a used one.
//   C4  Outputs go into the request only after the service returned, or
//       through the output pointers the service is handed (GetVariable's
//       attributes and data, QueryVariableInfo's three results), and never
//       beyond the L bytes of the request.
//   C5  Every private copy is released before the status is written, on
//       every path (a GetVariable name copied onto the handler's stack
//       ends with its frame).
#pragma once

#include "mm_interfaces/variable_property.h"
#include "platform/uefi_base.h"

#define VAR_COMM_GET_VARIABLE 0xC000000000000000ULL
#define VAR_COMM_GET_NEXT_VARIABLE_NAME 0xC000000000000001ULL
#define VAR_COMM_SET_VARIABLE 0xC000000000000002ULL
#define VAR_COMM_QUERY_VARIABLE_INFO 0xC000000000000003ULL
#define VAR_COMM_REQUEST_TO_LOCK 0xC000000000000004ULL
#define VAR_COMM_EXIT_BOOT_SERVICES 0xC000000000000005ULL
#define VAR_COMM_ENABLE_NV_LOCK 0xC000000000000006ULL
#define VAR_COMM_SET_VARIABLE_PROPERTY 0xC000000000000007ULL
#define VAR_COMM_GET_VARIABLE_PROPERTY 0xC000000000000008ULL

// Field offsets of the requests (from the aligned request start).
#define VAR_COMM_VARIABLE_GUID 8
#define VAR_COMM_VARIABLE_ATTRIBUTES 24
#define VAR_COMM_VARIABLE_NAME_SIZE 32
#define VAR_COMM_VARIABLE_DATA_SIZE 40
#define VAR_COMM_VARIABLE_NAME 48
#define VAR_COMM_NEXT_NAME_SIZE 8
#define VAR_COMM_NEXT_GUID 16
#define VAR_COMM_NEXT_NAME 32
#define VAR_COMM_QUERY_ATTRIBUTES 8
#define VAR_COMM_QUERY_MAX_STORAGE 16
#define VAR_COMM_QUERY_REMAINING 24
#define VAR_COMM_QUERY_MAX_VARIABLE 32
#define VAR_COMM_QUERY_SIZE 40
#define VAR_COMM_LOCK_NAME_SIZE 8
#define VAR_COMM_LOCK_GUID 16
#define VAR_COMM_LOCK_NAME 32
#define VAR_COMM_PROPERTY_GUID 8
#define VAR_COMM_PROPERTY_NAME_SIZE 24
#define VAR_COMM_PROPERTY_RECORD 32
#define VAR_COMM_PROPERTY_NAME 56

// The services a request reaches. The handler sits below start-up in the
// layering but SetVariable goes through start-up's mirroring path, and some
// services belong to subsystems built beside this one; so the handler calls
// them through this table, which startup/hook_tables.cpp fills (the one place
// that knows every subsystem).
typedef EFI_STATUS (*VAR_COMM_REQUEST_TO_LOCK_FN)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid);
// The property operations are those of the VarCheckInterface protocol, so
// they keep its calling convention.
typedef EFI_STATUS(EFIAPI *VAR_COMM_PROPERTY_SET_FN)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                                     const VariableProperty *Property);
typedef EFI_STATUS(EFIAPI *VAR_COMM_PROPERTY_GET_FN)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                                     VariableProperty *Property);
typedef VOID (*VAR_COMM_NOTIFY_FN)(VOID);

struct VarCommServices {
  EFI_GET_VARIABLE GetVariable;                  // SmmGetVariable
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;  // SmmGetNextVariableName
  EFI_SET_VARIABLE SetVariable;                  // SmmSetVariable (memory-overwrite filter, then mirroring)
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
  VAR_COMM_REQUEST_TO_LOCK_FN RequestToLock;     // variable-policy lock front end
  VAR_COMM_PROPERTY_SET_FN VariablePropertySet;
  VAR_COMM_PROPERTY_GET_FN VariablePropertyGet;
  VAR_COMM_NOTIFY_FN EndOfRegistration;          // closes check-handler and property registration
  VAR_COMM_NOTIFY_FN NameCacheDisable;           // drops the name cache for good
};

extern const VarCommServices gVarCommServices;

struct CommHandlerState {
  // One-shot marker: the end-of-registration step has been run from a
  // SetVariable request after ready-to-lock.
  BOOLEAN RegistrationClosedFromComm;
};
extern CommHandlerState *const gCommHandler;

// The SMI handler registered under the handler type NvramInterfaceGuid. It
// always returns EFI_SUCCESS to the dispatcher; the outcome of a request
// travels only in the status field of the request.
EFI_STATUS EFIAPI MmCommBufferHandler(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                                      UINTN *CommBufferSize);

// The switch to run time (AtRuntime, the name cache dropped). Reached from
// the boot-time driver's VAR_COMM_EXIT_BOOT_SERVICES request and from the SMM
// core's exit-boot-services notification, whichever comes first: the switch
// must not rest on a message the boot-time driver may never send, or code
// outside SMM keeps boot-time powers after exit-boot-services.
VOID SwitchToRuntime(VOID);

// Whether [Buffer, Buffer + Length) lies wholly outside every SMRAM range the
// driver learnt at start-up, without wrapping the address space. Also used for
// the boot-time buffers recorded at start-up.
BOOLEAN BufferOutsideSmram(const VOID *Buffer, UINTN Length);
