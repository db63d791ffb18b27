// PI status-code reporting: the SMM status-code protocol and, outside SMM,
// the runtime status-code protocol.
#pragma once

#include "platform/uefi_base.h"

typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

// The low byte of a code type names its class and the top bits carry severity, so mask before
// comparing: 0x80000002 & 0xFF gives 2, EFI_ERROR_CODE.
#define EFI_STATUS_CODE_TYPE_MASK 0x000000FFu
#define EFI_PROGRESS_CODE 0x00000001u
#define EFI_ERROR_CODE 0x00000002u
#define EFI_DEBUG_CODE 0x00000003u
#define EFI_ERROR_MINOR 0x40000000u
#define EFI_ERROR_MAJOR 0x80000000u
// Contains the EFI_ERROR_MAJOR bit, so a plain bit test for major also matches unrecovered errors;
// compare the whole severity to tell them apart.
#define EFI_ERROR_UNRECOVERED 0x90000000u

// Header of the optional extended data: HeaderSize covers this struct, Size counts the payload
// bytes that follow it.
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};

struct EFI_SMM_STATUS_CODE_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_REPORT_STATUS_CODE)(const EFI_SMM_STATUS_CODE_PROTOCOL *This,
                                                       EFI_STATUS_CODE_TYPE CodeType, EFI_STATUS_CODE_VALUE Value,
                                                       UINT32 Instance, const EFI_GUID *CallerId,
                                                       EFI_STATUS_CODE_DATA *Data);
struct EFI_SMM_STATUS_CODE_PROTOCOL {
  EFI_SMM_REPORT_STATUS_CODE ReportStatusCode;
};

// Takes no This pointer, unlike the SMM form, so the two function types are not interchangeable
// even though their other parameters agree.
typedef EFI_STATUS(EFIAPI *EFI_REPORT_STATUS_CODE)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                   UINT32 Instance, const EFI_GUID *CallerId,
                                                   EFI_STATUS_CODE_DATA *Data);
struct EFI_STATUS_CODE_PROTOCOL {
  EFI_REPORT_STATUS_CODE ReportStatusCode;
};

inline constexpr EFI_GUID gEfiSmmStatusCodeProtocolGuid = {0x6AFD2B77, 0x98C1, 0x4ACD, {0xA6, 0xF9, 0x8A, 0x94, 0x39, 0xDE, 0x0F, 0xB1}};
inline constexpr EFI_GUID gEfiStatusCodeRuntimeProtocolGuid = {0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};
