// Image entry point of core_tune_mm: binds the driver to SMM and registers
// its software-SMI handler. Nothing else happens at load time.
#include "core_tune/tuning_context.h"
#include "core_tune/tuning_handler.h"
#include "platform/guids.h"

extern "C" EFI_STATUS EFIAPI TuningDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  PlatformRefs *Refs = &gTuning.Platform;
  Refs->ImageHandle = ImageHandle;
  Refs->SystemTable = SystemTable;
  // A null SystemTable becomes null BootServices here, so the check below rejects both cases
  // before any protocol lookup.
  Refs->BootServices = SystemTable != 0 ? SystemTable->BootServices : 0;
  Refs->RuntimeServices = SystemTable != 0 ? SystemTable->RuntimeServices : 0;
  if (Refs->BootServices == 0 || Refs->BootServices->LocateProtocol == 0) return EFI_INVALID_PARAMETER;

  EFI_SMM_BASE2_PROTOCOL *SmmBase = 0;
  EFI_STATUS Status = Refs->BootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, 0, (VOID **)&SmmBase);
  if (EFI_ERROR(Status)) return Status;
  if (SmmBase == 0) return EFI_NOT_FOUND;
  // Starting from FALSE, a query that leaves the flag unwritten counts as being outside SMM.
  BOOLEAN InSmm = FALSE;
  SmmBase->InSmm(SmmBase, &InSmm);
  Refs->InSmm = InSmm;
  if (!InSmm) return EFI_SUCCESS;  // loaded outside SMM: nothing to do

  EFI_SMM_SYSTEM_TABLE2 *Smst = 0;
  Status = SmmBase->GetSmstLocation(SmmBase, &Smst);
  if (EFI_ERROR(Status)) return Status;
  if (Smst == 0) return EFI_NOT_FOUND;
  Refs->Smst = Smst;
  VOID *SmmRuntime =
      FindConfigurationTable(Smst->SmmConfigurationTable, Smst->NumberOfTableEntries, &gSmmRuntimeServicesTableGuid);
  // Without this table RuntimeServices keeps the boot-time pointer and the flag keeps its
  // load-time FALSE; ReadSettings then answers EFI_ACCESS_DENIED without calling it, and the run
  // uses zero settings.
  if (SmmRuntime != 0) {
    Refs->RuntimeServices = (EFI_RUNTIME_SERVICES *)SmmRuntime;
    gTuning.RuntimeServicesInSmram = TRUE;
  }

  EFI_SMM_SW_DISPATCH2_PROTOCOL *SwDispatch = 0;
  Status = Smst->SmmLocateProtocol(&gEfiSmmSwDispatch2ProtocolGuid, 0, (VOID **)&SwDispatch);
  if (EFI_ERROR(Status)) return Status;
  if (SwDispatch == 0) return EFI_NOT_FOUND;
  // Registration comes last because the handler depends on the state stored above: with Smst still
  // null it would only answer EFI_NOT_READY. The value 0xAA selects which software SMI reaches it.
  EFI_SMM_SW_REGISTER_CONTEXT Context = {TUNING_SW_SMI_VALUE};
  return SwDispatch->Register(SwDispatch, TuningSmiHandler, &Context, &gTuning.SwDispatchHandle);
}
