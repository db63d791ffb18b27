// The platform's SMM buffer-validation protocol: tells whether a buffer that a
// caller outside SMM handed in lies wholly outside SMRAM and may be used.
#pragma once

#include "platform/uefi_base.h"

// Success: [Buffer, Buffer + Length) lies outside SMRAM (and does not wrap).
typedef EFI_STATUS(EFIAPI *SMM_VALIDATE_BUFFER)(const VOID *Buffer, UINTN Length);

struct SMM_BUFFER_VALIDATION_PROTOCOL {
  SMM_VALIDATE_BUFFER ValidateBuffer;
};

inline constexpr EFI_GUID gSmmBufferValidationProtocolGuid = {0xDA473D7F, 0x4B31, 0x4D63, {0x92, 0xB7, 0x3D, 0x90, 0x5E, 0xF8, 0x4B, 0x84}};  // {DA473D7F-4B31-4D63-92B7-3D905EF84B84}
