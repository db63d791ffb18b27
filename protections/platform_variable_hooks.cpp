// The board's get and set hooks (see platform_variable_hooks.h).
#include "protections/platform_variable_hooks.h"

#include "platform/base_lib.h"
#include "platform/guids.h"
#include "protections/setting_fields.h"
#include "store/driver_state.h"
#include "store/variable_read.h"

namespace {

// The GUID's first field first: every GetVariable asks the get hooks.
BOOLEAN IsVariable(const CHAR16 *Name, const EFI_GUID *Guid, const CHAR16 *Want, const EFI_GUID *WantGuid) {
  return Guid->Data1 == WantGuid->Data1 && GuidEqual(Guid, WantGuid) && StrCmp16(Name, Want) == 0;
}

// Reads Name/Guid into Buffer, which has exactly Size bytes (a larger
// variable is EFI_BUFFER_TOO_SMALL). A read that succeeds but ends before
// byte Need - 1, the last one the caller uses, counts as failed too: the rest
// of Buffer would be whatever the stack held. Buffer is zeroed first.
EFI_STATUS ReadCovering(const CHAR16 *Name, const EFI_GUID *Guid, UINT8 *Buffer, UINTN Size, UINTN Need,
                        UINT32 *Attributes) {
  ZeroMem(Buffer, Size);
  UINTN Read = Size;
  EFI_STATUS Status = GetVariableCore(Name, Guid, Attributes, &Read, Buffer);
  if (EFI_ERROR(Status)) return Status;
  return Read < Need ? EFI_NOT_FOUND : Status;
}

// The field of Row lies wholly inside Size bytes.
BOOLEAN FieldInside(const SETTING_FIELD_ROW *Row, UINTN Size) {
  return Row->Length <= Size && Row->Offset <= Size - Row->Length;
}

// Every GetVariable passes the three get hooks. They are EFIAPI (ms_abi)
// entry points, and an ms_abi function that calls ordinary code saves and
// restores ten XMM registers: so each hook only compares the GUID's first
// field, without a call, and hands a read that may be its own to an EFIAPI
// helper that is kept out of line, where that cost is paid.
#define COLD_PATH __attribute__((noinline))

// A row of the setting table may apply to a variable of this GUID.
BOOLEAN MayHaveSettingRow(const EFI_GUID *Guid) {
  for (UINTN I = 0; I < SETTING_FIELD_ROWS; I++) {
    if (SettingFieldTable[I].VendorGuid.Data1 == Guid->Data1) return TRUE;
  }
  return FALSE;
}

COLD_PATH EFI_STATUS EFIAPI OverrideSettingFields(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                                  UINT32 *Attributes, UINTN *DataSize, VOID *Data);
COLD_PATH EFI_STATUS EFIAPI AnswerBoardItemControl(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                                   UINT32 *Attributes, UINTN *DataSize, VOID *Data);
COLD_PATH EFI_STATUS EFIAPI AnswerEngineSetup(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                              UINT32 *Attributes, UINTN *DataSize, VOID *Data);

}  // namespace

EFI_STATUS EFIAPI SettingOverrideHook(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                      UINTN *DataSize, VOID *Data) {
  if (!MayHaveSettingRow(VendorGuid)) return EFI_UNSUPPORTED;
  return OverrideSettingFields(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI BoardItemControlHook(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                       UINTN *DataSize, VOID *Data) {
  if (Data == nullptr || VendorGuid->Data1 != gBoardItemControlGuid.Data1) return EFI_UNSUPPORTED;
  return AnswerBoardItemControl(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI SavedEngineSetupHook(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                       UINTN *DataSize, VOID *Data) {
  if (Data == nullptr || VendorGuid->Data1 != gEngineSetupGuid.Data1) return EFI_UNSUPPORTED;
  return AnswerEngineSetup(VariableName, VendorGuid, Attributes, DataSize, Data);
}

namespace {

EFI_STATUS EFIAPI OverrideSettingFields(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                        UINTN *DataSize, VOID *Data) {
  // The table first: when no row applies the configuration table need not
  // be searched.
  const SETTING_FIELD_ROW *Row = FindSettingRow(SettingFieldTable, VariableName, VendorGuid);
  if (Row == nullptr) return EFI_UNSUPPORTED;
  const SETTING_SERVICE_PROTOCOL *Service = FindSettingService();
  if (Service == nullptr) return EFI_UNSUPPORTED;

  // The stored value into the caller's buffer. A failed read, a too-small
  // buffer included, is left to the normal read, which reports it.
  UINTN Size = *DataSize;
  if (EFI_ERROR(GetVariableCore(VariableName, VendorGuid, Attributes, &Size, Data))) return EFI_UNSUPPORTED;
  *DataSize = Size;

  BOOLEAN Changed = FALSE;
  for (; Row != nullptr; Row = FindSettingRow(Row + 1, VariableName, VendorGuid)) {
    const VOID *Value = nullptr;
    UINT64 Length = 0;
    if (EFI_ERROR(Service->GetSetting(Row, &Value, &Length))) continue;
    // A value of another length than the field, or a field the stored
    // variable does not reach, leaves the stored bytes.
    if (Value == nullptr || Length != Row->Length || !FieldInside(Row, Size)) continue;
    CopyMem((UINT8 *)Data + Row->Offset, Value, (UINTN)Length);
    Changed = TRUE;
  }
  // Unchanged: the buffer holds the stored value, which the rest of the chain
  // reads again.
  return Changed ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI AnswerBoardItemControl(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                         UINTN *DataSize, VOID *Data) {
  if (Data == nullptr || !IsVariable(VariableName, VendorGuid, u"SIBoardItemControl", &gBoardItemControlGuid)) {
    return EFI_UNSUPPORTED;
  }
  // Byte 1 enables the table's copy, bytes 2-32 are the value.
  UINT8 Table[BOARD_FLAG_TABLE_SIZE];
  UINT32 TableAttributes = 0;
  EFI_STATUS Status = ReadCovering(u"SIBoardFlagTable", &gBoardFlagTableGuid, Table, sizeof(Table), sizeof(Table),
                                   &TableAttributes);
  if (EFI_ERROR(Status) || Table[1] == 0) return EFI_UNSUPPORTED;
  if (*DataSize < BOARD_ITEM_CONTROL_SIZE) {
    *DataSize = BOARD_ITEM_CONTROL_SIZE;
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyMem(Data, Table + 2, BOARD_ITEM_CONTROL_SIZE);
  // The outputs describe the answer: its size, and the attributes of the
  // variable the bytes come from (at run time only a table with runtime
  // access is read at all).
  *DataSize = BOARD_ITEM_CONTROL_SIZE;
  if (Attributes != nullptr) *Attributes = TableAttributes;
  return Status;
}

EFI_STATUS EFIAPI AnswerEngineSetup(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                    UINTN *DataSize, VOID *Data) {
  if (Data == nullptr || !IsVariable(VariableName, VendorGuid, u"QELKSUSetup", &gEngineSetupGuid)) {
    return EFI_UNSUPPORTED;
  }
  UINT8 Flag[PASSWORD_FLAG_TABLE_SIZE];
  if (EFI_ERROR(ReadCovering(u"VORNPSWFlagTable", &gPasswordFlagTableGuid, Flag, sizeof(Flag), 1, nullptr)) ||
      Flag[0] == 0) {
    return EFI_UNSUPPORTED;
  }
  // Bytes 1-81 of the saved variable are a whole "QELKSUSetup" value.
  UINT8 Saved[SAVED_ENGINE_SETUP_SIZE];
  EFI_STATUS Status = ReadCovering(u"SaveQELKSUSetup", &gSetupSaveVariableGuid, Saved, sizeof(Saved),
                                   1 + ENGINE_SETUP_SIZE, nullptr);
  if (EFI_ERROR(Status)) {
    Status = EFI_UNSUPPORTED;
  } else if (*DataSize < ENGINE_SETUP_SIZE) {
    *DataSize = ENGINE_SETUP_SIZE;
    Status = EFI_BUFFER_TOO_SMALL;
  } else {
    *DataSize = ENGINE_SETUP_SIZE;
    if (Attributes != nullptr) *Attributes = ENGINE_SETUP_ANSWER_ATTRIBUTES;
    CopyMem(Data, Saved + 1, ENGINE_SETUP_SIZE);
    // No password field leaves SMRAM after the switch to run time: the
    // operating system gets the rest of the value, the two fields as zeros.
    if (gFlags->AtRuntime) ZeroMem(Data, ENGINE_SETUP_PASSWORD_FIELDS);
  }
  // The copy holds encoded passwords.
  ZeroMem(Saved, sizeof(Saved));
  return Status;
}

}  // namespace

EFI_STATUS BootFlowHook(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                        const VOID *Data) {
  (void)Attributes;
  if (Data == nullptr || DataSize == 0 || !IsVariable(VariableName, VendorGuid, u"BootFlow", &gBootFlowGuid)) {
    return EFI_UNSUPPORTED;
  }
  // The stored control, not what BoardItemControlHook would answer.
  UINT8 Control[BOARD_ITEM_CONTROL_SIZE];
  if (EFI_ERROR(ReadCovering(u"SIBoardItemControl", &gBoardItemControlGuid, Control, sizeof(Control), 2, nullptr)) ||
      Control[0] != 1 || Control[1] != 0) {
    return EFI_UNSUPPORTED;
  }
  // The write ends here and nothing is stored.
  if (DataSize >= 4 && ReadLe32(Data) == BOOT_FLOW_HELD) return EFI_SUCCESS;
  return EFI_UNSUPPORTED;
}

EFI_STATUS SettingChangeHook(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                             UINTN DataSize, const VOID *Data, EFI_STATUS Status) {
  if (EFI_ERROR(Status) || Data == nullptr) return EFI_SUCCESS;
  // Only a write whose data is the variable's whole new value places the
  // fields at their offsets: appended bytes start at the old end, and an
  // authenticated write's data starts with its descriptor.
  if ((Attributes & (EFI_VARIABLE_APPEND_WRITE | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                     EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) != 0) {
    return EFI_SUCCESS;
  }
  const SETTING_FIELD_ROW *Row = FindSettingRow(SettingFieldTable, VariableName, VendorGuid);
  if (Row == nullptr) return EFI_SUCCESS;
  const SETTING_SERVICE_PROTOCOL *Service = FindSettingService();
  if (Service == nullptr) return EFI_SUCCESS;
  for (; Row != nullptr; Row = FindSettingRow(Row + 1, VariableName, VendorGuid)) {
    if (!FieldInside(Row, DataSize)) continue;
    if (Service->CheckSetting(Row, (const UINT8 *)Data + Row->Offset, Row->Length) == EFI_WRITE_PROTECTED) {
      // The platform kept its value: it is asked for it again, and what it
      // answers is not needed here.
      const VOID *Value = nullptr;
      UINT64 Length = 0;
      Service->GetSetting(Row, &Value, &Length);
    }
  }
  return EFI_SUCCESS;
}
