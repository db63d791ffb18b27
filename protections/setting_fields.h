// The setup-variable fields that the platform's setting service owns, and
// the lookup of that service.
//
// SettingFieldTable is handed to the service row by row, by address, so its
// rows keep the interface layout of SETTING_FIELD_ROW
// (platform/setting_service.h). A walk ends after the last row or at a row
// whose name is null.
#pragma once

#include "platform/setting_service.h"

#define SETTING_FIELD_ROWS 15u

extern const SETTING_FIELD_ROW SettingFieldTable[SETTING_FIELD_ROWS];

// The row applies to the variable Name/Guid.
BOOLEAN SettingRowApplies(const SETTING_FIELD_ROW *Row, const CHAR16 *Name, const EFI_GUID *Guid);

// The first row at or after Start that applies to Name/Guid, or null.
// Callers walk with Row = FindSettingRow(Row + 1, ...).
const SETTING_FIELD_ROW *FindSettingRow(const SETTING_FIELD_ROW *Start, const CHAR16 *Name, const EFI_GUID *Guid);

// The service as the SMST configuration table holds it now, or null (no
// SMST, no entry, or an entry without both operations). Looked up at every
// use: the platform may publish it after the driver has started.
const SETTING_SERVICE_PROTOCOL *FindSettingService(VOID);
