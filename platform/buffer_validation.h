// The platform's buffer-validation service (an SMM protocol). ValidateBuffer
// answers EFI_SUCCESS when the range lies wholly outside SMRAM and may be used
// as a communication buffer; any error status means the range must not be
// touched.
#pragma once

#include "platform/uefi_base.h"

typedef EFI_STATUS(EFIAPI *BUFFER_VALIDATION_VALIDATE)(const VOID *Buffer, UINTN Size);

struct BUFFER_VALIDATION_PROTOCOL {
  BUFFER_VALIDATION_VALIDATE ValidateBuffer;  // the first member; the only one callers use
};

inline constexpr EFI_GUID gBufferValidationProtocolGuid = {0xDA473D7F, 0x4B31, 0x4D63, {0x92, 0xB7, 0x3D, 0x90, 0x5E, 0xF8, 0x4B, 0x84}};
