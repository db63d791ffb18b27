// Image entry point of varstore_mm. The start-up sequence lands here as it is
// built; until then the entry only reports success so that the image links.
#include "platform/system_table.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  return EFI_SUCCESS;
}
