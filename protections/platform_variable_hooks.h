// The board's rules on the read and write paths of its setup variables.
//
// GetVariable hooks (GetVariableHookTable, in this order; GetVariable
// arguments; EFI_UNSUPPORTED leaves the read to the next hook and the stores):
//   SettingOverrideHook   fields of the variables named in SettingFieldTable
//                         are answered from the platform's setting service;
//   BoardItemControlHook  "SIBoardItemControl" is answered from
//                         "SIBoardFlagTable" while the table enables it;
//   SavedEngineSetupHook  "QELKSUSetup" is answered from "SaveQELKSUSetup"
//                         while "VORNPSWFlagTable" enables it.
// SetVariable hook (last of SetVariableHooks):
//   BootFlowHook          swallows "BootFlow" = 6 while the stored
//                         "SIBoardItemControl" starts with 1, 0.
// Post-write hook (PostWriteHooks):
//   SettingChangeHook     hands the fields of a successful write to the
//                         setting service to check.
//
// Every variable the hooks decide on is read through GetVariableCore (what
// is stored, never what a hook answers) at each call; the hooks keep no
// state. A read that fails, or that does not reach the bytes a hook uses,
// makes the hook step aside.
#pragma once

#include "platform/uefi_base.h"

// Sizes of the variables the hooks answer and read.
#define BOARD_ITEM_CONTROL_SIZE 31u
#define BOARD_FLAG_TABLE_SIZE 33u
#define PASSWORD_FLAG_TABLE_SIZE 2u
#define SAVED_ENGINE_SETUP_SIZE 163u
#define ENGINE_SETUP_SIZE 81u
// Bytes 0-79 of "QELKSUSetup": the user and the administrator password
// fields.
#define ENGINE_SETUP_PASSWORD_FIELDS 80u
#define ENGINE_SETUP_ANSWER_ATTRIBUTES 0x7u  // NV + BS + RT
// The "BootFlow" value the board keeps out of the store.
#define BOOT_FLOW_HELD 6u

EFI_STATUS EFIAPI SettingOverrideHook(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                      UINTN *DataSize, VOID *Data);
EFI_STATUS EFIAPI BoardItemControlHook(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                       UINTN *DataSize, VOID *Data);
EFI_STATUS EFIAPI SavedEngineSetupHook(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                       UINTN *DataSize, VOID *Data);

EFI_STATUS BootFlowHook(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                        const VOID *Data);

// Always EFI_SUCCESS; Status is the write's final status, which this hook
// never changes.
EFI_STATUS SettingChangeHook(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                             UINTN DataSize, const VOID *Data, EFI_STATUS Status);
