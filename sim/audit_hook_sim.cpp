// The host backend of platform/audit_hook.h: the message on stderr, then abort.
#include <cstdio>
#include <cstdlib>

#include "platform/audit_hook.h"

[[noreturn]] VOID PlatformAuditFailed(const char *Message) {
  std::fprintf(stderr, "varstore_mm audit failed: %s\n", Message != nullptr ? Message : "(no message)");
  std::fflush(nullptr);
  std::abort();
}
