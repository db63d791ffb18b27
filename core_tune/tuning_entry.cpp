// Image entry point of core_tune_mm. Registration of the software-SMI
// handler lands here; until then the entry only reports success.
#include "platform/system_table.h"

extern "C" EFI_STATUS EFIAPI TuningDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  return EFI_SUCCESS;
}
