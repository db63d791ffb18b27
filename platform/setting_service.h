// The platform's setting service: board code outside the variable service
// that owns some fields of the setup variables. It is published in the SMST
// configuration table under SettingServiceGuid (there is no such table, and
// so no service, outside SMM).
//
// The service is handed rows of the driver's setting field table by address
// and reads them itself, so the row layout below is an interface format: 48
// bytes, each field at the offset given.
#pragma once

#include "platform/uefi_base.h"

struct SETTING_FIELD_ROW {
  UINT64 SettingId;       // the platform's number for the setting
  EFI_GUID VendorGuid;    // of the variable holding the field
  const CHAR16 *Name;     // of that variable (NUL-terminated); null ends a table
  UINT64 Offset;          // of the field in the variable's data
  UINT64 Length;          // of the field, in bytes
};
static_assert(sizeof(SETTING_FIELD_ROW) == 48, "a setting field row is 48 bytes");
static_assert(__builtin_offsetof(SETTING_FIELD_ROW, VendorGuid) == 8, "row layout");
static_assert(__builtin_offsetof(SETTING_FIELD_ROW, Name) == 24, "row layout");
static_assert(__builtin_offsetof(SETTING_FIELD_ROW, Offset) == 32, "row layout");
static_assert(__builtin_offsetof(SETTING_FIELD_ROW, Length) == 40, "row layout");

// GetSetting: the setting's current value as the platform holds it (*Value
// points at *Length bytes that the service owns; the caller copies them).
// EFI_NOT_FOUND when the platform has no value for it.
typedef EFI_STATUS(EFIAPI *SETTING_SERVICE_GET)(const SETTING_FIELD_ROW *Row, const VOID **Value, UINT64 *Length);
// CheckSetting: the field of newly written data (Length bytes at Field).
// EFI_WRITE_PROTECTED tells that the platform did not take the new value.
typedef EFI_STATUS(EFIAPI *SETTING_SERVICE_CHECK)(const SETTING_FIELD_ROW *Row, const VOID *Field, UINT64 Length);

// The table the configuration-table entry points at starts with these two.
struct SETTING_SERVICE_PROTOCOL {
  SETTING_SERVICE_GET GetSetting;
  SETTING_SERVICE_CHECK CheckSetting;
};
