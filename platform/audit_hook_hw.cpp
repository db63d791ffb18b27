#include "platform/audit_hook.h"

#include "platform/cpu_io.h"

// A debug firmware image halts here: a store whose invariants are broken must
// not be written further, and a debugger finds the message in Message.
[[noreturn]] VOID PlatformAuditFailed(const char *Message) {
  volatile const char *Seen = Message;
  (VOID) Seen;
  for (;;) CpuPause();
}
