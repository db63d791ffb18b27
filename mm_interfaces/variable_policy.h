// The variable-policy engine: a table of policies, each naming a vendor GUID
// and optionally a variable name (with '#' standing for one hexadecimal
// digit), that constrain every write to a matching variable by size range,
// required and forbidden attributes, and a lock (now, once the variable
// exists, or while a state variable holds a given byte).
//
// Policies come from other SMM drivers (VARIABLE_POLICY_PROTOCOL), from the
// boot-time side ("VCPC" SMI handler, policy_comm_handler.h) and from the
// simple lock request (RequestToLock). The table is locked at ready-to-lock.
// Enforcement cannot be switched off: DisableVariablePolicy always refuses.
//
// VariablePolicyEntry wire format (little-endian, entries lie back to back in
// the table and in dumps, so they are read bytewise and never through a
// struct pointer, whatever their alignment):
//    0 Version(u32 = 0x00010000)  4 Size(u16, whole entry)  6 OffsetToName(u16,
//    = Size without a name)  8 Namespace(16)  24 MinSize(u32)  28 MaxSize(u32,
//    0xFFFFFFFF = none, 0 invalid)  32 AttributesMustHave(u32)
//    36 AttributesCantHave(u32)  40 LockPolicyType(u8)  41 padding(3)
//    44 lock data (type 3 only: 44 Namespace(16) 60 Value(u8) 61 reserved(u8)
//       62 state name, UTF-16 NUL-terminated)
//    OffsetToName: policy name, UTF-16, its NUL the entry's last two bytes.
#pragma once

#include "platform/uefi_base.h"

#define VARIABLE_POLICY_ENTRY_REVISION 0x00010000u
#define VARIABLE_POLICY_PROTOCOL_REVISION 0x10000ull
#define VARIABLE_POLICY_NO_MIN_SIZE 0u
#define VARIABLE_POLICY_NO_MAX_SIZE 0xFFFFFFFFu

#define POLICY_LOCK_NONE 0
#define POLICY_LOCK_NOW 1
#define POLICY_LOCK_ON_CREATE 2
#define POLICY_LOCK_ON_VAR_STATE 3

// Field offsets of an entry.
#define POLICY_ENTRY_VERSION 0
#define POLICY_ENTRY_SIZE 4
#define POLICY_ENTRY_OFFSET_TO_NAME 6
#define POLICY_ENTRY_NAMESPACE 8
#define POLICY_ENTRY_MIN_SIZE 24
#define POLICY_ENTRY_MAX_SIZE 28
#define POLICY_ENTRY_MUST_HAVE 32
#define POLICY_ENTRY_CANT_HAVE 36
#define POLICY_ENTRY_LOCK_TYPE 40
#define POLICY_ENTRY_HEADER_SIZE 44
#define POLICY_STATE_NAMESPACE 44
#define POLICY_STATE_VALUE 60
#define POLICY_STATE_NAME 62

// The fixed part, for callers that build an entry; the name (and lock data)
// follow it in the same allocation.
struct VARIABLE_POLICY_ENTRY {
  UINT32 Version;
  UINT16 Size;
  UINT16 OffsetToName;
  EFI_GUID Namespace;
  UINT32 MinSize;
  UINT32 MaxSize;
  UINT32 AttributesMustHave;
  UINT32 AttributesCantHave;
  UINT8 LockPolicyType;
  UINT8 Padding[3];
};
static_assert(sizeof(VARIABLE_POLICY_ENTRY) == POLICY_ENTRY_HEADER_SIZE, "the fixed part is 44 bytes on the wire");

typedef EFI_STATUS(EFIAPI *VARIABLE_POLICY_DISABLE)(VOID);
typedef EFI_STATUS(EFIAPI *VARIABLE_POLICY_IS_ENABLED)(BOOLEAN *State);
typedef EFI_STATUS(EFIAPI *VARIABLE_POLICY_REGISTER)(const VARIABLE_POLICY_ENTRY *Entry);
typedef EFI_STATUS(EFIAPI *VARIABLE_POLICY_DUMP)(UINT8 *Buffer, UINT32 *Size);
typedef EFI_STATUS(EFIAPI *VARIABLE_POLICY_LOCK)(VOID);

// Installed at start-up under VariablePolicyInterfaceGuid.
struct VARIABLE_POLICY_PROTOCOL {
  UINT64 Revision;
  VARIABLE_POLICY_DISABLE DisableVariablePolicy;
  VARIABLE_POLICY_IS_ENABLED IsVariablePolicyEnabled;
  VARIABLE_POLICY_REGISTER RegisterVariablePolicy;
  VARIABLE_POLICY_DUMP DumpVariablePolicy;
  VARIABLE_POLICY_LOCK LockVariablePolicy;
};
extern const VARIABLE_POLICY_PROTOCOL gVariablePolicyProtocol;

// Room of one "VCPC" request, and so of the handler's private copy.
#define VCPC_BUFFER_SIZE 16384u

struct PolicyState {
  // The GetVariable the checks read variables with; the engine is
  // initialised once it is set (never cleared).
  EFI_GET_VARIABLE GetVariable;
  BOOLEAN Locked;  // never cleared
  // The policies back to back in registration order, in one SMM pool
  // allocation of TableAllocated bytes (a multiple of 4096).
  UINT8 *Table;
  UINT32 TableUsed;
  UINT32 TableAllocated;
  UINT32 EntryCount;
  // A dump in progress through the "VCPC" handler: a snapshot of the table
  // and the command that owns it (policy_comm_handler.cpp).
  UINT8 *PageBuffer;
  UINT32 PageBufferSize;
  UINT32 PageCommand;
  // Every "VCPC" request is copied here before any field of it is read.
  alignas(8) UINT8 RequestCopy[VCPC_BUFFER_SIZE];
};
extern PolicyState *const gPolicy;

// Gives the engine its GetVariable (start-up: SmmGetVariable). A second call
// changes nothing.
VOID InitVariablePolicy(EFI_GET_VARIABLE GetVariable);

EFI_STATUS EFIAPI DisableVariablePolicy(VOID);
EFI_STATUS EFIAPI IsVariablePolicyEnabled(BOOLEAN *State);
EFI_STATUS EFIAPI RegisterVariablePolicy(const VARIABLE_POLICY_ENTRY *Entry);
EFI_STATUS EFIAPI DumpVariablePolicy(UINT8 *Buffer, UINT32 *Size);
EFI_STATUS EFIAPI LockVariablePolicy(VOID);

// The pre-write check handler. EFI_NOT_READY while uninitialised (the check
// path treats that as a pass); EFI_INVALID_PARAMETER for a size or attribute
// rule; EFI_WRITE_PROTECTED for a lock; EFI_ABORTED when a lock's state
// variable cannot be read.
EFI_STATUS EFIAPI ValidateSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                               UINTN DataSize, const VOID *Data);

// Locks one variable now: registers a POLICY_LOCK_NOW policy for it, and
// answers EFI_SUCCESS as well when a lock already covers it.
EFI_STATUS RequestToLock(const CHAR16 *VariableName, const EFI_GUID *VendorGuid);

// The policy that judges (VariableName, VendorGuid), or null; *Priority is
// its number of '#' matches, 255 for a nameless policy, 0 without a match.
// VariableName may lie at any alignment.
const UINT8 *GetBestPolicyMatch(const VOID *VariableName, const EFI_GUID *VendorGuid, UINT8 *Priority);

// The structure validation of registration: whether the entry at Entry,
// read up to its own Size field, is well formed.
BOOLEAN PolicyEntryValid(const UINT8 *Entry);
