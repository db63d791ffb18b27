// The setting field table and the setting-service lookup (see
// setting_fields.h).
#include "protections/setting_fields.h"

#include "platform/base_lib.h"
#include "platform/guids.h"
#include "platform/platform_refs.h"
#include "store/driver_state.h"

// Rows in the order the platform numbers them. The offsets are those of the
// platform's setup forms; a variable shorter than a row's field never has
// that field overridden or checked.
const SETTING_FIELD_ROW SettingFieldTable[SETTING_FIELD_ROWS] = {
    {0x8000000000007015ULL, gTuningSettingsGuid, u"VARSTORE_OCMR_SETTINGS_NAME", 548, 1},
    {0x8000000000007016ULL, gTuningSettingsGuid, u"VARSTORE_OCMR_SETTINGS_NAME", 547, 1},
    {0x8000000000007001ULL, gSaSetupGuid, u"SaSetup", 250, 1},
    {0x8000000000007002ULL, gSaSetupGuid, u"SaSetup", 1001, 1},
    {0x8000000000007003ULL, gSaSetupGuid, u"SaSetup", 251, 31},
    {0x8000000000007004ULL, gSaSetupGuid, u"SaSetup", 282, 31},
    {0x8000000000007005ULL, gSaSetupGuid, u"SaSetup", 313, 31},
    {0x8000000100007006ULL, gSetupVariableGuid, u"Setup", 3267, 1},
    {0x8000000100007007ULL, gSetupVariableGuid, u"Setup", 3223, 1},
    {0x8000000000007011ULL, gSetupVariableGuid, u"Setup", 3296, 1},
    {0x8000000000007012ULL, gSetupVariableGuid, u"Setup", 3297, 1},
    {0x8000000000007013ULL, gSetupVariableGuid, u"Setup", 3298, 1},
    {0x8000000000007014ULL, gSetupVariableGuid, u"Setup", 3299, 1},
    {0x8000000000007019ULL, gSetupVariableGuid, u"Setup", 3300, 1},
    {0x8000000000007018ULL, gSetupVariableGuid, u"Setup", 2812, 1},
};

BOOLEAN SettingRowApplies(const SETTING_FIELD_ROW *Row, const CHAR16 *Name, const EFI_GUID *Guid) {
  // Every GetVariable walks the table: the GUID's first field rejects nearly
  // every other variable in one comparison, before any call.
  return Row->VendorGuid.Data1 == Guid->Data1 && GuidEqual(&Row->VendorGuid, Guid) && StrCmp16(Row->Name, Name) == 0;
}

const SETTING_FIELD_ROW *FindSettingRow(const SETTING_FIELD_ROW *Start, const CHAR16 *Name, const EFI_GUID *Guid) {
  for (const SETTING_FIELD_ROW *Row = Start; Row < SettingFieldTable + SETTING_FIELD_ROWS && Row->Name != nullptr;
       Row++) {
    if (SettingRowApplies(Row, Name, Guid)) return Row;
  }
  return nullptr;
}

const SETTING_SERVICE_PROTOCOL *FindSettingService(VOID) {
  // Outside SMM the driver has no SMST of its own to look in.
  const EFI_SMM_SYSTEM_TABLE2 *Smst = gPlatform->Smst;
  if (!gPlatform->InSmm || Smst == nullptr) return nullptr;
  const SETTING_SERVICE_PROTOCOL *Service = (const SETTING_SERVICE_PROTOCOL *)FindConfigurationTable(
      Smst->SmmConfigurationTable, Smst->NumberOfTableEntries, &gSettingServiceGuid);
  if (Service == nullptr || Service->GetSetting == nullptr || Service->CheckSetting == nullptr) return nullptr;
  return Service;
}
