// The settings variable of core_tune_mm, "VARSTORE_OCMR_SETTINGS_NAME", as
// the tuning driver reads it.
//
// The variable belongs to the platform's setup program and is 19956 bytes
// long; the driver uses only the fields of TuningSettingsFields below. Every
// other byte is setup data of other pages and must be kept as it is by anyone
// who rewrites the variable (the varstore tool does).
//
// TuningSettingsFields is the ONLY place that knows an offset: the driver, the
// tests and the tool all go through TuningSettingGet/TuningSettingSet with a
// TUNING_FIELD and an index, so a layout change is made here once.
#pragma once

#include "platform/guids.h"
#include "platform/uefi_base.h"

#define TUNING_SETTINGS_SIZE 19956u
#define TUNING_SETTINGS_NAME u"VARSTORE_OCMR_SETTINGS_NAME"

// Per-core tables hold 8 performance cores and 8 efficient-core modules;
// cores beyond them are not programmed.
#define TUNING_MAX_PERFORMANCE_CORES 8u
#define TUNING_MAX_MODULES 8u
#define TUNING_RATIO_GROUPS 8u
#define TUNING_CORES_PER_MODULE 4u

enum TUNING_FIELD : UINT8 {
  TuningConfigBitDisable,           // 1 keeps the final configuration bit clear
  TuningCoreRatioEnable,            // non-zero: write the core ratio even when CoreRatio[i] is 0
  TuningCoreRatio,                  // [8] ratio of performance core i; 0 = default
  TuningModuleRatioEnable,          // non-zero: write the module ratio even when ModuleRatio[m] is 0
  TuningModuleRatio,                // [8] ratio of efficient-core module m; 0 = default
  TuningRatioMode,                  // 0..1 no groups; 2 flagged groups; >= 3 all groups (3/4: +1/+2)
  TuningGroupEnable,                // [8] with RatioMode 2: group g+1 programmed only when non-zero
  TuningGroupByte1,                 // [8] new byte 1 of group g+1 (0 = keep)
  TuningGroupByte0Enable,           // [8]
  TuningGroupByte0,                 // [8] new byte 0 when its enable is non-zero
  TuningGroupByte2,                 // [8] new byte 2 (0 = keep)
  TuningGroupByte3Enable,           // [8]
  TuningGroupByte3,                 // [8] new byte 3 when its enable is non-zero
  TuningConfigBitBlockA,            // non-zero prevents the configuration bit (generation 0)
  TuningConfigRewrite,              // non-zero rewrites the configuration word unchanged
  TuningConfigBitBlockB,            // as ConfigBitBlockA
  TuningMiscConfigMode,             // 2 sets bit 3 of the miscellaneous configuration word
  TuningCoreVoltageMode,            // [8] 1 fixed voltage; 3 target and offset; else none
  TuningCoreVoltageOffset,          // [8] u16, offset magnitude in mV (mode 3)
  TuningCoreVoltageOffsetNegative,  // [8] non-zero makes the offset negative
  TuningCoreFixedVoltage,           // [8] u16, fixed voltage in mV minus 599 (mode 1); 0 = none
  TuningCoreTargetVoltage,          // [8] u16, target voltage in mV minus 249 (mode 3); 0 = none
  TuningModuleVoltageMode,          // [8] as the core fields, per module
  TuningModuleVoltageOffset,        // [8] u16
  TuningModuleVoltageOffsetNegative,  // [8]
  TuningModuleFixedVoltage,         // [8] u16
  TuningModuleTargetVoltage,        // [8] u16
  TuningFieldCount
};

struct TUNING_SETTINGS_FIELD {
  const CHAR8 *Name;  // the field's name as tools show it
  UINT16 Offset;      // byte offset of element 0 from the start of the data
  UINT8 Width;        // 1 (u8) or 2 (u16 little-endian)
  UINT8 Count;        // elements; element n is at Offset + n * Width
};

inline constexpr TUNING_SETTINGS_FIELD TuningSettingsFields[TuningFieldCount] = {
    {"ConfigBitDisable", 0x2D, 1, 1},
    {"CoreRatioEnable", 0x37, 1, 1},
    {"CoreRatio", 0x40, 1, 8},
    {"ModuleRatioEnable", 0x49, 1, 1},
    {"ModuleRatio", 0x5A, 1, 8},
    {"RatioMode", 0x63, 1, 1},
    {"GroupEnable", 0x8D, 1, 8},
    {"GroupByte1", 0x95, 1, 8},
    {"GroupByte0Enable", 0x9D, 1, 8},
    {"GroupByte0", 0xA5, 1, 8},
    {"GroupByte2", 0xAD, 1, 8},
    {"GroupByte3Enable", 0xB5, 1, 8},
    {"GroupByte3", 0xBD, 1, 8},
    {"ConfigBitBlockA", 0xCC, 1, 1},
    {"ConfigRewrite", 0xCD, 1, 1},
    {"ConfigBitBlockB", 0xCE, 1, 1},
    {"MiscConfigMode", 0x15C, 1, 1},
    {"CoreVoltageMode", 0x414, 1, 8},
    {"CoreVoltageOffset", 0x41C, 2, 8},
    {"CoreVoltageOffsetNegative", 0x42C, 1, 8},
    {"CoreFixedVoltage", 0x434, 2, 8},
    {"CoreTargetVoltage", 0x444, 2, 8},
    {"ModuleVoltageMode", 0x464, 1, 8},
    {"ModuleVoltageOffset", 0x46C, 2, 8},
    {"ModuleVoltageOffsetNegative", 0x47C, 1, 8},
    {"ModuleFixedVoltage", 0x484, 2, 8},
    {"ModuleTargetVoltage", 0x494, 2, 8},
};

// Every field lies inside the buffer; the accessors rely on it.
constexpr bool TuningSettingsFieldsFit() {
  for (const TUNING_SETTINGS_FIELD &F : TuningSettingsFields) {
    if (F.Name == 0 || (F.Width != 1 && F.Width != 2) || F.Count == 0) return false;
    if ((UINT32)F.Offset + (UINT32)F.Width * F.Count > TUNING_SETTINGS_SIZE) return false;
  }
  return true;
}
static_assert(TuningSettingsFieldsFit(), "a settings field lies outside the variable");

// Element Index of Field in a TUNING_SETTINGS_SIZE-byte buffer; 0 for an
// index beyond the field (a core the tables do not cover has no settings).
static inline UINT16 TuningSettingGet(const UINT8 *Settings, TUNING_FIELD Field, UINTN Index) {
  const TUNING_SETTINGS_FIELD &F = TuningSettingsFields[Field];
  if (Index >= F.Count) return 0;
  const UINT8 *P = Settings + F.Offset + Index * F.Width;
  return F.Width == 1 ? (UINT16)P[0] : (UINT16)(P[0] | (P[1] << 8));
}

// Stores Value (truncated to the field's width); ignored beyond the field.
static inline VOID TuningSettingSet(UINT8 *Settings, TUNING_FIELD Field, UINTN Index, UINT16 Value) {
  const TUNING_SETTINGS_FIELD &F = TuningSettingsFields[Field];
  if (Index >= F.Count) return;
  UINT8 *P = Settings + F.Offset + Index * F.Width;
  P[0] = (UINT8)Value;
  if (F.Width == 2) P[1] = (UINT8)(Value >> 8);
}
