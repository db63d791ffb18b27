#include "startup/varstore_context.h"

#include "platform/base_lib.h"

VarstoreContext gVarstore;

VOID VarstoreContextReset(VOID) {
  ZeroMem(&gVarstore, sizeof(gVarstore));
}
