// The Secure Boot state's lifecycle (see secure_boot_lifecycle.h).
#include "auth/secure_boot_lifecycle.h"

#include "auth/secure_boot_mode.h"
#include "auth/secure_boot_state.h"
#include "platform/guids.h"
#include "store/driver_state.h"
#include "write/set_variable_core.h"

EFI_STATUS EFIAPI EndPreBootPhase(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  (void)Protocol;
  (void)Interface;
  (void)Handle;
  gSecureBoot->PreBootEnded = TRUE;
  const UINT8 Zero = 0;
  SetVariableCore(u"AuthVarPreBootPhase", &gSecureBootVendorGuid,
                  EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof(Zero), &Zero);
  return EFI_SUCCESS;
}

EFI_STATUS StartSecureBoot(VOID) {
  EFI_STATUS Status = LoadModeState();
  // The stored mode must agree with the stored PK whatever a power cut left
  // between the PK write and the mode write; this does not depend on
  // "SecureBootSetup" (the mode is published either way).
  ReconcileModeWithPlatformKey();
  // Without the mode state nothing is bound or registered: authenticated
  // writes stay refused and the pre-boot phase never ends.
  if (EFI_ERROR(Status)) return Status;
  EFI_SMM_SYSTEM_TABLE2 *Smst = gPlatform->Smst;
  if (Smst == nullptr) return Status;
  VOID *Registration = nullptr;
  if (EFI_ERROR(BindSignatureService(nullptr, nullptr, nullptr))) {
    Smst->SmmRegisterProtocolNotify(&gSignatureServiceGuid, BindSignatureService, &Registration);
  }
  Smst->SmmRegisterProtocolNotify(&gPreBootEndProtocolGuid, EndPreBootPhase, &Registration);
  return Status;
}
