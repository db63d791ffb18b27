// The pre-write check of varstore_mm: variable properties (read-only flag,
// required attributes, size range per variable name) and the SetVariable
// check handlers that other SMM drivers and the driver itself register.
//
// Both tables only grow, and only while registration is open: from start-up
// to EndOfRegistration, which ready-to-lock runs. While open SetVariableCheck
// passes every write; once closed the tables never change again and every
// write is checked. Nothing reopens registration.
//
// The same operations reach other SMM drivers as the VarCheckInterface SMM
// protocol, and the boot-time side through the communication buffer.
#pragma once

#include "mm_interfaces/variable_property.h"
#include "platform/uefi_base.h"

// A check handler sees every write once registration has closed; an error
// refuses it (EFI_WRITE_PROTECTED only refuses untrusted writes).
typedef EFI_STATUS(EFIAPI *VAR_CHECK_SET_VARIABLE_HANDLER)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                                           UINT32 Attributes, UINTN DataSize, const VOID *Data);

typedef EFI_STATUS(EFIAPI *VAR_CHECK_REGISTER_HANDLER)(VAR_CHECK_SET_VARIABLE_HANDLER Handler);
typedef EFI_STATUS(EFIAPI *VAR_CHECK_PROPERTY_SET)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                                   const VariableProperty *Property);
typedef EFI_STATUS(EFIAPI *VAR_CHECK_PROPERTY_GET)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                                   VariableProperty *Property);

// The record installed under gVarCheckInterfaceGuid. UntrustedSource sits
// directly after the three operations (other SMM code reads it there): 1
// except while a request of the SMM variable protocol runs, which clears it
// for the length of its call. Together with ReadyToLockReached it gives the
// request source of every write.
struct VarCheckInterface {
  VAR_CHECK_REGISTER_HANDLER RegisterSetVariableCheckHandler;
  VAR_CHECK_PROPERTY_SET VariablePropertySet;
  VAR_CHECK_PROPERTY_GET VariablePropertyGet;
  UINT8 UntrustedSource;
};
static_assert(__builtin_offsetof(VarCheckInterface, UntrustedSource) == 3 * sizeof(VOID *),
              "the flag follows the three operations");

extern VarCheckInterface gVarCheckInterface;

// One property entry: one pool allocation of 40 + (name length + 1) * 2
// bytes, zero-filled; the name follows the header.
struct PropertyEntry {
  EFI_GUID Guid;
  VariableProperty Property;
};
static_assert(sizeof(PropertyEntry) == 40, "an entry's header is 40 bytes, the name follows");

// The number of built-in wildcard rows ("Boot####" and its kind).
#define VAR_CHECK_WILDCARD_ROWS 6

// Driver-wide state of the check (zero at start: both tables empty, every
// wildcard row without a property, registration open).
struct VarCheckState {
  PropertyEntry **Properties;  // PropertyTable: pointers, in the order they were added
  UINTN PropertyCount;
  UINTN PropertyCapacity;
  VAR_CHECK_SET_VARIABLE_HANDLER *Handlers;  // CheckHandlerTable, called in registration order
  UINTN HandlerCount;
  UINTN HandlerCapacity;
  VariableProperty WildcardProperties[VAR_CHECK_WILDCARD_ROWS];
  BOOLEAN RegistrationClosed;
};
extern VarCheckState *const gVarCheck;

// The three operations of the interface.
EFI_STATUS EFIAPI RegisterSetVariableCheckHandler(VAR_CHECK_SET_VARIABLE_HANDLER Handler);
EFI_STATUS EFIAPI VariablePropertySet(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                      const VariableProperty *Property);
EFI_STATUS EFIAPI VariablePropertyGet(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                      VariableProperty *Property);

// The check the SetVariable entry path runs before every write, with the
// request source REQUEST_SOURCE_TRUSTED or REQUEST_SOURCE_UNTRUSTED.
EFI_STATUS SetVariableCheck(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                            UINTN DataSize, const VOID *Data, UINT32 RequestSource);

// Closes registration for good; running it again changes nothing.
VOID EndOfRegistration(VOID);
