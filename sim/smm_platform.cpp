/*
 * Plays the firmware around an SMM driver: it builds the UEFI system table, the SMST and their
 * protocols in simulated system memory and SMRAM, and implements the functions behind them on host
 * containers. Those functions are static and get no object, so they find theirs through gActive,
 * which limits the process to one live platform. A call typically passes the boot-time gates, then
 * an armed fault, then works on Impl or SmmPlatform state, and in many cases ends in Log.
 * Notifications and SMI handlers run between EnterSmm and LeaveSmm. The host-side methods reach
 * the same state without gates or faults.
 */
#include "sim/smm_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/guids.h"
#include "platform/hob.h"

namespace sim {

namespace {
// Set by the constructor before Build and cleared by the destructor, or by the constructor when
// Build throws.
SmmPlatform *gActive = nullptr;

// The signatures are text read as a little-endian integer, so the lowest byte, 0x49, is the first
// character, "I".
constexpr UINT64 kSystemTableSignature = 0x5453595320494249ULL;   // "IBI SYST"
constexpr UINT64 kBootServicesSignature = 0x56524553544f4f42ULL;  // "BOOTSERV"
constexpr UINT64 kRuntimeServicesSignature = 0x56524553544e5552ULL;  // "RUNTSERV"

bool GuidEq(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The length counts the header and the body, because a reader of the list steps from one entry to
// the next by it. The header is copied bytewise, so the target needs no alignment.
void WriteHobHeader(uint8_t *at, uint16_t type, uint16_t length) {
  EFI_HOB_GENERIC_HEADER h{type, length, 0};
  std::memcpy(at, &h, sizeof h);
}

// A list answered the UEFI way: a buffer smaller than the list gets
// EFI_BUFFER_TOO_SMALL and the size needed, a missing one
// EFI_INVALID_PARAMETER; otherwise the bytes and their size.
EFI_STATUS CopyOutList(const void *list, UINTN need, UINTN *size, void *buffer) {
  // The size is tested before the buffer, so the usual first call with size 0 and a null buffer
  // learns the size: for three 8-byte handles it gets EFI_BUFFER_TOO_SMALL and 24.
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, list, need);
  *size = need;
  return EFI_SUCCESS;
}

// Without a live platform there is no object that could record the call or hold a status for it,
// so the process stops here with a message instead of following a null pointer.
SmmPlatform &P() {
  if (gActive == nullptr) {
    std::fprintf(stderr, "sim: a platform service was called with no SmmPlatform alive\n");
    std::abort();
  }
  return *gActive;
}
}  // namespace

// The 16 raw bytes as a map key. The length is passed explicitly, so zero bytes inside the GUID do
// not cut it short, and the key can be copied back into an EFI_GUID, as GetNextVariableName does.
std::string GuidKey(const EFI_GUID &guid) { return std::string(reinterpret_cast<const char *>(&guid), sizeof guid); }

std::string GuidText(const EFI_GUID &g) {
  // The text takes 36 characters (8, 4, 4, 4 and 12 digits with four dashes) and a terminator, so
  // 37 bytes are used.
  char b[40];
  std::snprintf(b, sizeof b, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return b;
}

const char *ServiceName(Service s) {
  // Indexed by the numeric value of Service, so a name must stand at the same position as its
  // enumerator. A new service needs an entry here at the matching place.
  static const char *const kNames[] = {
      "AllocatePool", "FreePool", "AllocatePages", "FreePages", "SmmAllocatePool", "SmmFreePool",
      "SmmAllocatePages", "SmmFreePages", "InstallProtocolInterface", "UninstallProtocolInterface",
      "HandleProtocol", "LocateProtocol", "LocateHandle", "LocateHandleBuffer", "RegisterProtocolNotify",
      "CreateEvent", "CreateEventEx", "SignalEvent", "InstallConfigurationTable", "SmmInstallProtocolInterface",
      "SmmUninstallProtocolInterface", "SmmHandleProtocol", "SmmLocateProtocol", "SmmLocateHandle",
      "SmmRegisterProtocolNotify", "SmmInstallConfigurationTable", "SmiHandlerRegister", "SmiHandlerUnRegister",
      "SmmStartupThisAp", "GetSmstLocation", "InSmm", "GetCapabilities", "GetMemorySpaceDescriptor",
      "ReadSection", "GetVariable", "GetNextVariableName", "SetVariable", "QueryVariableInfo", "ConvertPointer",
      "SwRegister", "SwUnRegister", "ValidateBuffer", "CloseEvent", "Stall"};
  // Compares the number of names with the enumeration's count; the order is up to whoever edits
  // the two lists.
  static_assert(sizeof kNames / sizeof kNames[0] == static_cast<size_t>(Service::Count));
  return static_cast<size_t>(s) < static_cast<size_t>(Service::Count) ? kNames[static_cast<size_t>(s)] : "?";
}

// ---- Internal state ----------------------------------------------------------

struct SmmPlatform::Impl {
  // The address of this record is the EFI_HANDLE given to the driver. When its last protocol goes,
  // the record is marked dead but kept, so its address cannot come back as another handle while
  // the platform lives.
  struct HandleRec {
    std::vector<std::pair<EFI_GUID, void *>> Protocols;
    bool Alive = true;
  };
  // A protocol notification. SMM ones call Function; boot-time ones signal
  // Event. Both queue the new handles for LocateProtocol/LocateHandle with the
  // registration as key.
  struct NotifyRec {
    EFI_GUID Guid;
    EFI_SMM_NOTIFY_FN Function = nullptr;
    EFI_EVENT Event = nullptr;
    // Handles announced but not yet fetched with this registration, oldest first. LocateProtocol
    // and Search take them from the front; the record's own address is the registration key.
    std::deque<EFI_HANDLE> Pending;
    bool Active = true;
  };
  // One protocol database. Boot time and SMM each have their own, so a protocol installed in one
  // is not found in the other. The Smm flag decides how Notify announces an install: by a direct
  // call in SMM or by signalling an event.
  struct Database {
    bool Smm;
    std::vector<std::unique_ptr<HandleRec>> Handles;  // never freed while the platform lives
    std::vector<std::unique_ptr<NotifyRec>> Notifies;
    // Compares addresses and does not follow h, so a null, stale or made-up handle simply gives
    // null.
    HandleRec *Find(EFI_HANDLE h) {
      for (auto &r : Handles)
        if (r.get() == h && r->Alive) return r.get();
      return nullptr;
    }
    // Null can also mean a protocol installed with a null interface, so callers that must tell the
    // two apart ask Has first.
    void *Interface(HandleRec *h, const EFI_GUID &g) {
      for (auto &[pg, pi] : h->Protocols)
        if (GuidEq(pg, g)) return pi;
      return nullptr;
    }
    bool Has(HandleRec *h, const EFI_GUID &g) {
      for (auto &[pg, pi] : h->Protocols)
        if (GuidEq(pg, g)) return true;
      return false;
    }
    // A null GUID selects every live handle, also one that carries no protocol, such as the image
    // handle. The result follows the order of creation.
    std::vector<EFI_HANDLE> With(const EFI_GUID *g) {
      std::vector<EFI_HANDLE> out;
      for (auto &r : Handles)
        if (r->Alive && (g == nullptr || Has(r.get(), *g))) out.push_back(r.get());
      return out;
    }
    // Accepts the key by address alone; a registration that was withdrawn is treated like an
    // unknown one.
    NotifyRec *FindNotify(const void *reg) {
      for (auto &n : Notifies)
        if (n.get() == reg && n->Active) return n.get();
      return nullptr;
    }
  };
  // The address of this record is the EFI_EVENT. CloseEvent sets Closed and keeps the record, so a
  // signal in progress can still look at it.
  struct EventRec {
    UINT32 Type;
    EFI_TPL Tpl;
    EFI_EVENT_NOTIFY Function;
    void *Context;
    // Empty for an event outside a group. NewEvent also fills it for the two legacy signal types,
    // so one group signal reaches both kinds.
    std::optional<EFI_GUID> Group;
    bool Signaled = false;
    bool Closed = false;
    unsigned Order;
  };
  // The address of this record is the dispatch handle. A record without a Type is a root handler,
  // which DispatchSmi runs when it is called with a null type.
  struct SmiRec {
    std::optional<EFI_GUID> Type;
    EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
    bool Active = true;
  };
  struct SwRec {
    // Holds the SMI value finally assigned, in a copy of its own; RaiseSwSmi passes it to the
    // handler as the registration context.
    EFI_SMM_SW_REGISTER_CONTEXT Context;
    EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
    bool Active = true;
  };
  struct FwFile {
    // Kept in the order in which they were added, since ReadSection counts instances along this
    // list.
    std::vector<std::pair<EFI_SECTION_TYPE, std::vector<uint8_t>>> Sections;
  };
  struct MemSpace {
    EFI_PHYSICAL_ADDRESS Base;
    UINT64 Length;
    EFI_GCD_MEMORY_TYPE Type;
  };

  Database Boot{false, {}, {}};
  Database Smm{true, {}, {}};
  std::vector<std::unique_ptr<EventRec>> Events;
  std::vector<std::unique_ptr<SmiRec>> Smis;
  std::vector<std::unique_ptr<SwRec>> Sws;
  std::vector<EFI_CONFIGURATION_TABLE> SystemConfig;
  std::vector<EFI_CONFIGURATION_TABLE> SmmConfig;
  std::map<std::string, FwFile> Files;
  // Searched before the MMIO windows and the two arenas, so an added range overrides what
  // GetMemorySpaceDescriptor would otherwise report for an address.
  std::vector<MemSpace> AddedSpaces;
  unsigned EventOrder = 0;

  EFI_SMM_STATUS_CODE_PROTOCOL *SmmStatusCode = nullptr;
  EFI_STATUS_CODE_PROTOCOL *RuntimeStatusCode = nullptr;
  SMM_BUFFER_VALIDATION_PROTOCOL *Validation = nullptr;
  EFI_SMM_SW_DISPATCH2_PROTOCOL *SwDispatch = nullptr;
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = nullptr;

  // Must follow each change of SystemConfig: growing the vector can move its storage, and the
  // system table points straight into it. An empty list is published as null with a count of 0.
  void SyncSystemConfig(SmmPlatform &p) {
    p.st_->NumberOfTableEntries = SystemConfig.size();
    p.st_->ConfigurationTable = SystemConfig.empty() ? nullptr : SystemConfig.data();
  }
  // The same rule for the SMST, which points into SmmConfig's storage.
  void SyncSmmConfig(SmmPlatform &p) {
    p.smst_->NumberOfTableEntries = SmmConfig.size();
    p.smst_->SmmConfigurationTable = SmmConfig.empty() ? nullptr : SmmConfig.data();
  }

  // A closed event counts as unknown here, so signalling or closing it again is refused by the
  // services that look it up.
  EventRec *FindEvent(EFI_EVENT e) {
    for (auto &r : Events)
      if (r.get() == e && !r->Closed) return r.get();
    return nullptr;
  }

  void Notify(Database &db, const EFI_GUID &guid, void *iface, EFI_HANDLE handle) {
    // Notifications registered by a callback do not see the install that is
    // being announced; the list is fixed before the first call.
    std::vector<NotifyRec *> targets;
    for (auto &n : db.Notifies)
      if (n->Active && GuidEq(n->Guid, guid)) targets.push_back(n.get());
    // The pointers stay good while callbacks register more notifications: the vector may grow, but
    // the records are separate heap objects and are not erased.
    for (NotifyRec *n : targets) {
      // Tested again because a callback earlier in this loop may have unregistered this one.
      if (!n->Active) continue;
      // Queued before the announcement, so that the callback can already fetch the new handle with
      // its registration key.
      n->Pending.push_back(handle);
      if (db.Smm) {
        // SMM is entered and left around each callback, so the text given to LeaveSmm names the
        // protocol whose notification ran.
        P().EnterSmm();
        n->Function(&n->Guid, iface, handle);
        P().LeaveSmm([&] { return "the SMM notification for protocol " + GuidText(guid); });
      } else {
        // FindEvent gives null for an event closed since it was registered, and SignalOne ignores
        // null.
        SignalOne(FindEvent(n->Event));
      }
    }
  }

  static void SignalOne(EventRec *e) {
    if (e == nullptr) return;
    e->Signaled = true;
    // The function runs at once and on the caller's stack, and only for EVT_NOTIFY_SIGNAL events;
    // others are merely marked as signaled.
    if ((e->Type & EVT_NOTIFY_SIGNAL) && e->Function != nullptr) e->Function(e, e->Context);
  }

  void SignalGroup(const EFI_GUID &group) {
    // The members are collected before the first callback, so an event that a callback creates
    // waits for the next signal, and a growing Events vector does not disturb the loop.
    std::vector<EventRec *> list;
    for (auto &e : Events)
      if (!e->Closed && e->Group && GuidEq(*e->Group, group)) list.push_back(e.get());
    // Higher TPLs run first, and the stable sort keeps creation order among equals: events created
    // at TPL 8, 16 and 8 run as second, first, third.
    std::stable_sort(list.begin(), list.end(), [](EventRec *a, EventRec *b) { return a->Tpl > b->Tpl; });
    // A callback may close an event that is still waiting in the list, so the flag is read again
    // just before the signal.
    for (EventRec *e : list)
      if (!e->Closed) SignalOne(e);
  }

  // Adds a protocol to a handle and announces it. A null *handle asks for a new handle, whose
  // value is returned through it; otherwise the handle must be alive and must not carry the same
  // GUID yet.
  EFI_STATUS Install(SmmPlatform &p, Database &db, EFI_HANDLE *handle, const EFI_GUID *guid,
                     EFI_INTERFACE_TYPE type, void *iface) {
    if (handle == nullptr || guid == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
    HandleRec *h = nullptr;
    if (*handle != nullptr) {
      h = db.Find(*handle);
      if (h == nullptr) return EFI_INVALID_PARAMETER;
      if (db.Has(h, *guid)) return EFI_INVALID_PARAMETER;
    } else {
      db.Handles.push_back(std::make_unique<HandleRec>());
      h = db.Handles.back().get();
      *handle = h;
    }
    h->Protocols.push_back({*guid, iface});
    (void)p;
    // Runs after the protocol is stored and *handle is written: a callback that locates the
    // protocol would find nothing if it were announced earlier. What the callbacks do has no
    // effect on the status returned.
    Notify(db, *guid, iface, h);
    return EFI_SUCCESS;
  }

  EFI_STATUS Uninstall(Database &db, EFI_HANDLE handle, const EFI_GUID *guid, void *iface) {
    if (guid == nullptr) return EFI_INVALID_PARAMETER;
    HandleRec *h = db.Find(handle);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
    for (auto it = h->Protocols.begin(); it != h->Protocols.end(); ++it) {
      // Both the GUID and the interface pointer must match, so a caller cannot remove a protocol
      // by GUID alone; RemoveAll serves the host for that.
      if (GuidEq(it->first, *guid) && it->second == iface) {
        h->Protocols.erase(it);
        // A handle lives as long as it carries protocols. Removing the last one makes later calls
        // with this handle fail with EFI_INVALID_PARAMETER.
        if (h->Protocols.empty()) h->Alive = false;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }

  EFI_STATUS HandleProtocol(Database &db, EFI_HANDLE handle, const EFI_GUID *guid, void **iface) {
    if (guid == nullptr || iface == nullptr) return EFI_INVALID_PARAMETER;
    *iface = nullptr;
    HandleRec *h = db.Find(handle);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
    // Separates a live handle without this protocol (EFI_UNSUPPORTED) from a handle that is
    // unknown or dead (EFI_INVALID_PARAMETER above). In both cases *iface has already been set to
    // null.
    if (!db.Has(h, *guid)) return EFI_UNSUPPORTED;
    *iface = db.Interface(h, *guid);
    return EFI_SUCCESS;
  }

  EFI_STATUS LocateProtocol(Database &db, const EFI_GUID *guid, void *registration, void **iface) {
    if (guid == nullptr || iface == nullptr) return EFI_INVALID_PARAMETER;
    *iface = nullptr;
    // With a registration key the call walks through the installs announced to that registration,
    // one per call, and matches the registration's own GUID. EFI_NOT_FOUND tells the caller that
    // its queue is empty, which is how a notification loop ends.
    if (registration != nullptr) {
      NotifyRec *n = db.FindNotify(registration);
      if (n == nullptr) return EFI_NOT_FOUND;
      // A queued handle may have lost its protocol since it was announced. Such entries are
      // dropped and the search goes on with the next.
      while (!n->Pending.empty()) {
        HandleRec *h = db.Find(n->Pending.front());
        n->Pending.pop_front();
        if (h != nullptr && db.Has(h, n->Guid)) {
          *iface = db.Interface(h, n->Guid);
          return EFI_SUCCESS;
        }
      }
      return EFI_NOT_FOUND;
    }
    // Without a key the first live handle in creation order wins, so with two instances installed
    // the older one is returned each time.
    for (auto &r : db.Handles) {
      if (r->Alive && db.Has(r.get(), *guid)) {
        *iface = db.Interface(r.get(), *guid);
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }

  // Fills out with the matching handles for LocateHandle and LocateHandleBuffer. The caller passes
  // an empty vector, which the ByRegisterNotify loop depends on to know when it has found
  // something.
  EFI_STATUS Search(Database &db, EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, void *key,
                    std::vector<EFI_HANDLE> &out) {
    switch (type) {
      case AllHandles:
        out = db.With(nullptr);
        break;
      case ByProtocol:
        if (guid == nullptr) return EFI_INVALID_PARAMETER;
        out = db.With(guid);
        break;
      case ByRegisterNotify: {
        NotifyRec *n = db.FindNotify(key);
        if (n == nullptr) return EFI_INVALID_PARAMETER;
        // Takes at most one live handle off the queue per call and discards dead ones before it.
        // Two announced installs therefore need two calls.
        while (!n->Pending.empty() && out.empty()) {
          EFI_HANDLE h = n->Pending.front();
          n->Pending.pop_front();
          if (db.Find(h) != nullptr) out.push_back(h);
        }
        break;
      }
      default:
        return EFI_INVALID_PARAMETER;
    }
    // An empty result is an error, so a caller that gets EFI_SUCCESS has at least one handle.
    return out.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
  }

  EFI_STATUS LocateHandle(Database &db, EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, void *key,
                          UINTN *size, EFI_HANDLE *buffer) {
    if (size == nullptr) return EFI_INVALID_PARAMETER;
    std::vector<EFI_HANDLE> found;
    EFI_STATUS s = Search(db, type, guid, key, found);
    if (EFI_ERROR(s)) return s;
    // The size exchanged with the caller is in bytes, not in handles. LocateHandleBuffer, by
    // contrast, reports a count.
    return CopyOutList(found.data(), found.size() * sizeof(EFI_HANDLE), size, buffer);
  }

  EFI_STATUS RegisterSmmNotify(Database &db, const EFI_GUID *guid, EFI_SMM_NOTIFY_FN fn, void **registration) {
    if (guid == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
    // A null function means unregister: *registration is then an input, the key from an earlier
    // call, and the GUID must be the one it was registered with.
    if (fn == nullptr) {
      NotifyRec *n = db.FindNotify(*registration);
      if (n == nullptr || !GuidEq(n->Guid, *guid)) return EFI_NOT_FOUND;
      // Switched off but not erased, because Notify may be holding a pointer to this record at
      // that moment.
      n->Active = false;
      return EFI_SUCCESS;
    }
    auto n = std::make_unique<NotifyRec>();
    n->Guid = *guid;
    n->Function = fn;
    *registration = n.get();
    // Pending starts empty and nothing already installed is announced, so a driver that needs an
    // existing protocol has to locate it as well. Registering the same function twice makes two
    // records, hence two calls per install.
    db.Notifies.push_back(std::move(n));
    return EFI_SUCCESS;
  }

  // Memory-type rules: SMRAM takes runtime code/data only (as the SMM core
  // does); boot-services memory takes any defined type but conventional and
  // persistent memory.
  static bool SmmTypeOk(EFI_MEMORY_TYPE t) { return t == EfiRuntimeServicesCode || t == EfiRuntimeServicesData; }
  static bool BootTypeOk(EFI_MEMORY_TYPE t) {
    if (t >= 0x70000000u) return true;  // OEM and OS ranges
    // EfiMaxMemoryType itself and the values from there up to 0x6FFFFFFF name no type and are
    // refused.
    return t < EfiMaxMemoryType && t != EfiConventionalMemory && t != EfiPersistentMemory;
  }

  // Shared by the boot and SMM pool services and by the host-side helpers; the arena passed in
  // decides which memory is used. On failure *buffer keeps its old value.
  static EFI_STATUS PoolAlloc(SmmPlatform &p, Arena &arena, UINTN size, VOID **buffer, EFI_MEMORY_TYPE type) {
    if (buffer == nullptr) return EFI_INVALID_PARAMETER;
    // The arenas are changed under memory_'s lock. Code that already holds this std::mutex must
    // not call in here, because it cannot be locked twice by one thread.
    std::lock_guard<std::mutex> g(p.memory_.Lock());
    uintptr_t a = arena.AllocatePool(size, type);
    if (a == 0) return EFI_OUT_OF_RESOURCES;
    *buffer = reinterpret_cast<void *>(a);
    return EFI_SUCCESS;
  }
  static EFI_STATUS PoolFree(SmmPlatform &p, Arena &arena, VOID *buffer) {
    std::lock_guard<std::mutex> g(p.memory_.Lock());
    // A null pointer and a block that the arena refuses are counted as bad frees, besides the
    // error status, so a mistake shows even when the driver ignores the status.
    if (buffer == nullptr || !arena.FreePool(reinterpret_cast<uintptr_t>(buffer))) {
      p.memory_.CountBadFree();
      return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS PagesAlloc(SmmPlatform &p, Arena &arena, EFI_ALLOCATE_TYPE type, UINTN pages,
                               EFI_PHYSICAL_ADDRESS *memory, EFI_MEMORY_TYPE memoryType) {
    // Zero pages is an invalid request, not an empty success.
    if (memory == nullptr || type >= MaxAllocateType || pages == 0) return EFI_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(p.memory_.Lock());
    uintptr_t a = 0;
    // For AllocateAddress *memory is the exact address wanted, and it must lie on a page boundary:
    // 0x1800 with 4 KiB pages gives EFI_NOT_FOUND without asking the arena.
    if (type == AllocateAddress) {
      if (*memory % EFI_PAGE_SIZE != 0) return EFI_NOT_FOUND;
      a = arena.AllocatePages(pages, UINTPTR_MAX, static_cast<uintptr_t>(*memory), memoryType);
      if (a == 0) return EFI_NOT_FOUND;
    } else {
      // Here *memory is an upper limit for AllocateMaxAddress. For AllocateAnyPages its value is
      // ignored and UINTPTR_MAX stands for no limit; the 0 after it means that no fixed address is
      // wanted.
      a = arena.AllocatePages(pages, type == AllocateMaxAddress ? static_cast<uintptr_t>(*memory) : UINTPTR_MAX, 0,
                              memoryType);
      // A failure under a limit is reported as EFI_NOT_FOUND, since memory above the limit may
      // still be free; without a limit it means the arena is exhausted.
      if (a == 0) return type == AllocateMaxAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
    }
    *memory = a;
    return EFI_SUCCESS;
  }
  static EFI_STATUS PagesFree(SmmPlatform &p, Arena &arena, EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    if (memory % EFI_PAGE_SIZE != 0) return EFI_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(p.memory_.Lock());
    if (!arena.FreePages(static_cast<uintptr_t>(memory), pages)) {
      p.memory_.CountBadFree();
      return EFI_NOT_FOUND;
    }
    return EFI_SUCCESS;
  }

  // ---- Service thunks ----
// Boot services are gone once the platform left boot time: a call is
// recorded (BootServiceCallsAfterExit) and fails.
// After ready-to-lock they are poisoned: a call is a callout from SMM,
// recorded (CalloutsAfterLock) and refused.
#define SIM_BOOT_ONLY(svc)                                                        \
  do {                                                                            \
    if (P().bootServicesEnded_) {                                                 \
      P().bootCallsAfterExit_.push_back(Service::svc);                            \
      return EFI_UNSUPPORTED;                                                     \
    }                                                                             \
    SIM_NO_CALLOUT(svc);                                                          \
  } while (0)
// Used alone by the runtime variable services, which stay callable once boot services have ended
// but not as a callout from SMM. SIM_BOOT_ONLY can use it although it is defined above, because
// macros expand where they are used.
#define SIM_NO_CALLOUT(svc)                                                       \
  do {                                                                            \
    if (P().calloutsPoisoned_) {                                                  \
      P().calloutsAfterLock_.push_back(Service::svc);                             \
      return EFI_ACCESS_DENIED;                                                   \
    }                                                                             \
  } while (0)
// Makes the enclosing service return the armed status before it checks arguments or changes state.
// In boot services it follows the gate, so a refused call does not use up a fault meant for a
// later one.
#define SIM_FAULT(svc, guid, size)                          \
  do {                                                      \
    if (auto f_ = P().Fault(Service::svc, guid, size)) return *f_; \
  } while (0)

  // Boot services.
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
    SIM_BOOT_ONLY(AllocatePool);
    SIM_FAULT(AllocatePool, nullptr, size);
    if (!BootTypeOk(type)) return EFI_INVALID_PARAMETER;
    return PoolAlloc(P(), P().memory_.System(), size, buffer, type);
  }
  static EFI_STATUS EFIAPI FreePool(VOID *buffer) {
    SIM_BOOT_ONLY(FreePool);
    SIM_FAULT(FreePool, nullptr, 0);
    return PoolFree(P(), P().memory_.System(), buffer);
  }
  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mt, UINTN pages,
                                         EFI_PHYSICAL_ADDRESS *memory) {
    SIM_BOOT_ONLY(AllocatePages);
    // What a fault hook sees as size depends on the service: pages here, bytes for the pool, a CPU
    // number for SmmStartupThisAp.
    SIM_FAULT(AllocatePages, nullptr, pages);
    if (!BootTypeOk(mt)) return EFI_INVALID_PARAMETER;
    return PagesAlloc(P(), P().memory_.System(), type, pages, memory, mt);
  }
  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    SIM_BOOT_ONLY(FreePages);
    SIM_FAULT(FreePages, nullptr, pages);
    return PagesFree(P(), P().memory_.System(), memory, pages);
  }
  static EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID *ctx, EFI_EVENT *event) {
    SIM_BOOT_ONLY(CreateEvent);
    SIM_FAULT(CreateEvent, nullptr, 0);
    return P().Log(Service::CreateEvent, nullptr, NewEvent(type, tpl, fn, ctx, nullptr, event));
  }
  static EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID *ctx,
                                         const EFI_GUID *group, EFI_EVENT *event) {
    SIM_BOOT_ONLY(CreateEventEx);
    SIM_FAULT(CreateEventEx, group, 0);
    EFI_STATUS s;
    // These two types already imply a group, which NewEvent fills in, so naming another one in the
    // same call contradicts the type and is refused.
    if (group != nullptr && (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE))
      s = EFI_INVALID_PARAMETER;
    else
      s = NewEvent(type, tpl, fn, const_cast<VOID *>(ctx), group, event);
    return P().Log(Service::CreateEventEx, group, s);
  }
  // Shared by CreateEvent and CreateEventEx. A notify event needs a function and one of three
  // TPLs; for an event of neither notify kind, both are stored unchecked, as SignalOne will not
  // call the function.
  static EFI_STATUS NewEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID *ctx, const EFI_GUID *group,
                             EFI_EVENT *event) {
    if (event == nullptr) return EFI_INVALID_PARAMETER;
    bool signal = type & EVT_NOTIFY_SIGNAL, wait = type & EVT_NOTIFY_WAIT;
    if (signal && wait) return EFI_INVALID_PARAMETER;
    if (signal || wait) {
      if (fn == nullptr) return EFI_INVALID_PARAMETER;
      if (tpl != TPL_APPLICATION && tpl != TPL_CALLBACK && tpl != TPL_NOTIFY) return EFI_INVALID_PARAMETER;
    }
    auto &impl = P().I();
    auto e = std::make_unique<EventRec>();
    e->Type = type;
    e->Tpl = tpl;
    e->Function = fn;
    e->Context = ctx;
    e->Order = impl.EventOrder++;
    // An explicit group wins. Otherwise the two legacy types join the matching group, so events
    // made by CreateEvent and by CreateEventEx are reached by the same SignalEventGroup call.
    if (group != nullptr) e->Group = *group;
    else if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES) e->Group = gExitBootServicesEventGroupGuid;
    else if (type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) e->Group = gEfiEventVirtualAddressChangeGuid;
    *event = e.get();
    // The handle was taken before the move; moving the unique_ptr leaves the record at its
    // address, so the handle stays valid.
    impl.Events.push_back(std::move(e));
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event) {
    SIM_BOOT_ONLY(SignalEvent);
    SIM_FAULT(SignalEvent, nullptr, 0);
    auto &impl = P().I();
    EventRec *e = impl.FindEvent(event);
    if (e == nullptr) return EFI_INVALID_PARAMETER;
    // Signalling one member signals the whole group, this event included, in TPL order.
    if (e->Group) impl.SignalGroup(*e->Group);
    else SignalOne(e);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) {
    SIM_BOOT_ONLY(CloseEvent);
    EventRec *e = P().I().FindEvent(event);
    if (e == nullptr) return EFI_INVALID_PARAMETER;
    // The record stays because a SignalGroup in progress, possibly the caller of this very
    // function, still points to it and tests the flag.
    e->Closed = true;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *guid,
                                                    EFI_INTERFACE_TYPE type, VOID *iface) {
    SIM_BOOT_ONLY(InstallProtocolInterface);
    SIM_FAULT(InstallProtocolInterface, guid, 0);
    auto &p = P();
    // Install runs before Log, as its result is an argument of it. Service calls that notification
    // callbacks make are therefore recorded ahead of the install that caused them.
    return p.Log(Service::InstallProtocolInterface, guid, p.I().Install(p, p.I().Boot, handle, guid, type, iface));
  }
  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *guid, VOID *iface) {
    SIM_BOOT_ONLY(UninstallProtocolInterface);
    SIM_FAULT(UninstallProtocolInterface, guid, 0);
    return P().Log(Service::UninstallProtocolInterface, guid, P().I().Uninstall(P().I().Boot, handle, guid, iface));
  }
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID **iface) {
    SIM_BOOT_ONLY(HandleProtocol);
    SIM_FAULT(HandleProtocol, guid, 0);
    return P().Log(Service::HandleProtocol, guid, P().I().HandleProtocol(P().I().Boot, handle, guid, iface));
  }
  static EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *guid, EFI_EVENT event, VOID **registration) {
    SIM_BOOT_ONLY(RegisterProtocolNotify);
    SIM_FAULT(RegisterProtocolNotify, guid, 0);
    auto &impl = P().I();
    EFI_STATUS s = EFI_SUCCESS;
    // The event must exist and be open now. If it is closed later, the registration still queues
    // handles but signals nothing.
    if (guid == nullptr || registration == nullptr || impl.FindEvent(event) == nullptr) {
      s = EFI_INVALID_PARAMETER;
    } else {
      auto n = std::make_unique<NotifyRec>();
      n->Guid = *guid;
      n->Event = event;
      *registration = n.get();
      impl.Boot.Notifies.push_back(std::move(n));
    }
    return P().Log(Service::RegisterProtocolNotify, guid, s);
  }
  static EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, VOID *key, UINTN *size,
                                        EFI_HANDLE *buffer) {
    SIM_BOOT_ONLY(LocateHandle);
    SIM_FAULT(LocateHandle, guid, 0);
    return P().Log(Service::LocateHandle, guid, P().I().LocateHandle(P().I().Boot, type, guid, key, size, buffer));
  }
  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, VOID *key,
                                              UINTN *count, EFI_HANDLE **buffer) {
    SIM_BOOT_ONLY(LocateHandleBuffer);
    SIM_FAULT(LocateHandleBuffer, guid, 0);
    auto &p = P();
    EFI_STATUS s;
    std::vector<EFI_HANDLE> found;
    if (count == nullptr || buffer == nullptr) {
      s = EFI_INVALID_PARAMETER;
    } else {
      *count = 0;
      *buffer = nullptr;
      // Both outputs were reset before the search, so after a failure the caller sees a count of 0
      // and a null buffer.
      s = p.I().Search(p.I().Boot, type, guid, key, found);
      if (!EFI_ERROR(s)) {
        void *mem = nullptr;
        // The array comes from the simulated system pool, not the host heap, because the driver
        // releases it with FreePool, which knows just that arena.
        s = PoolAlloc(p, p.memory_.System(), found.size() * sizeof(EFI_HANDLE), &mem, EfiBootServicesData);
        if (!EFI_ERROR(s)) {
          std::memcpy(mem, found.data(), found.size() * sizeof(EFI_HANDLE));
          *buffer = static_cast<EFI_HANDLE *>(mem);
          *count = found.size();
        }
      }
    }
    return p.Log(Service::LocateHandleBuffer, guid, s);
  }
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *guid, VOID *registration, VOID **iface) {
    SIM_BOOT_ONLY(LocateProtocol);
    SIM_FAULT(LocateProtocol, guid, 0);
    return P().Log(Service::LocateProtocol, guid, P().I().LocateProtocol(P().I().Boot, guid, registration, iface));
  }
  static EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *guid, VOID *table) {
    SIM_BOOT_ONLY(InstallConfigurationTable);
    SIM_FAULT(InstallConfigurationTable, guid, 0);
    EFI_STATUS s = guid == nullptr ? EFI_INVALID_PARAMETER : P().InstallSystemConfigurationTable(*guid, table);
    return P().Log(Service::InstallConfigurationTable, guid, s);
  }
  // Returns at once, so a driver's delay loop costs no real time.
  static EFI_STATUS EFIAPI Stall(UINTN) {
    SIM_BOOT_ONLY(Stall);
    return EFI_SUCCESS;
  }

  // Runtime services of the system table: the boot-time variable service.
  static EFI_STATUS EFIAPI GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                       UINTN *dataSize, VOID *data) {
    SIM_NO_CALLOUT(GetVariable);
    SIM_FAULT(GetVariable, guid, 0);
    auto &p = P();
    EFI_STATUS s;
    if (name == nullptr || guid == nullptr || dataSize == nullptr) {
      s = EFI_INVALID_PARAMETER;
    } else {
      // Variables are identified by name and vendor GUID together; the same name under another
      // GUID is a different variable.
      auto it = p.bootVars_.find({std::u16string(name), GuidKey(*guid)});
      if (it == p.bootVars_.end()) {
        s = EFI_NOT_FOUND;
      } else if (*dataSize < it->second.Data.size()) {
        *dataSize = it->second.Data.size();
        // Attributes are delivered with the size query too. For a variable of 5 bytes and
        // *dataSize 0, the caller gets 5, the attributes and EFI_BUFFER_TOO_SMALL.
        if (attributes) *attributes = it->second.Attributes;
        s = EFI_BUFFER_TOO_SMALL;
      } else if (data == nullptr && !it->second.Data.empty()) {
        // A null buffer is an error only once the size is large enough and there are bytes to
        // copy; a variable with empty data can be read without a buffer.
        s = EFI_INVALID_PARAMETER;
      } else {
        if (!it->second.Data.empty()) std::memcpy(data, it->second.Data.data(), it->second.Data.size());
        *dataSize = it->second.Data.size();
        if (attributes) *attributes = it->second.Attributes;
        s = EFI_SUCCESS;
      }
    }
    return p.Log(Service::GetVariable, guid, s);
  }
  static EFI_STATUS EFIAPI GetNextVariableName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid) {
    SIM_NO_CALLOUT(GetNextVariableName);
    SIM_FAULT(GetNextVariableName, guid, 0);
    auto &p = P();
    if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
    std::u16string cur(name);
    auto it = p.bootVars_.begin();
    // An empty name starts the walk. Otherwise name and GUID must be those of an existing
    // variable, so deleting the current one in mid-walk ends it with EFI_INVALID_PARAMETER.
    if (!cur.empty()) {
      it = p.bootVars_.find({cur, GuidKey(*guid)});
      if (it == p.bootVars_.end()) return EFI_INVALID_PARAMETER;
      ++it;
    }
    if (it == p.bootVars_.end()) return EFI_NOT_FOUND;
    // Counts the terminator: "Lang" needs (4 + 1) * 2 = 10 bytes. A too small buffer leaves name
    // and guid untouched, so the caller can repeat the call with a larger one.
    UINTN need = (it->first.first.size() + 1) * sizeof(CHAR16);
    if (*nameSize < need) {
      *nameSize = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(name, it->first.first.c_str(), need);
    // The second half of the key is the raw GUID made by GuidKey, so its 16 bytes copy straight
    // back.
    std::memcpy(guid, it->first.second.data(), sizeof(EFI_GUID));
    *nameSize = need;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size,
                                       const VOID *data) {
    SIM_NO_CALLOUT(SetVariable);
    SIM_FAULT(SetVariable, guid, size);
    auto &p = P();
    EFI_STATUS s = EFI_SUCCESS;
    // An empty name is refused because GetNextVariableName uses it as the mark for the start of
    // the walk.
    if (name == nullptr || guid == nullptr || name[0] == 0 || (size != 0 && data == nullptr)) {
      s = EFI_INVALID_PARAMETER;
    } else {
      auto key = std::make_pair(std::u16string(name), GuidKey(*guid));
      auto it = p.bootVars_.find(key);
      bool append = attributes & EFI_VARIABLE_APPEND_WRITE;
      const uint8_t *b = static_cast<const uint8_t *>(data);
      // Two requests delete a variable: size 0 without the append bit, and attributes that hold
      // nothing besides that bit. Deleting a variable that does not exist gives EFI_NOT_FOUND.
      if ((size == 0 && !append) || (attributes & ~EFI_VARIABLE_APPEND_WRITE) == 0) {
        if (it == p.bootVars_.end()) s = EFI_NOT_FOUND;
        else p.bootVars_.erase(it);
      } else if (append && it != p.bootVars_.end()) {
        // Appending extends the data and keeps the stored attributes; those of the call are not
        // compared with them.
        it->second.Data.insert(it->second.Data.end(), b, b + size);
      } else {
        // Replaces the variable as a whole, or creates it, also for an append to a missing one.
        // The append bit describes the write, not the variable, so 0x47 is stored as 0x07.
        p.bootVars_[key] = BootVariable{attributes & ~EFI_VARIABLE_APPEND_WRITE, std::vector<uint8_t>(b, b + size)};
      }
    }
    return p.Log(Service::SetVariable, guid, s);
  }
  static EFI_STATUS EFIAPI QueryVariableInfo(UINT32, UINT64 *max, UINT64 *remaining, UINT64 *maxVar) {
    SIM_NO_CALLOUT(QueryVariableInfo);
    SIM_FAULT(QueryVariableInfo, nullptr, 0);
    if (max == nullptr || remaining == nullptr || maxVar == nullptr) return EFI_INVALID_PARAMETER;
    UINT64 used = 0;
    // Charges each variable its name with terminator, its data and a flat 32 bytes: "Lang" with 3
    // bytes of data costs 8 + 2 + 3 + 32 = 45. Nothing in SetVariable enforces these limits; they
    // are what a query reports.
    for (auto &[k, v] : P().bootVars_) used += k.first.size() * 2 + 2 + v.Data.size() + 32;
    *max = 0x10000;
    *remaining = used >= *max ? 0 : *max - used;
    *maxVar = 0x8000;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ConvertPointer(UINTN disposition, VOID **address) {
    SIM_FAULT(ConvertPointer, nullptr, 0);
    if (address == nullptr) return EFI_INVALID_PARAMETER;
    // Bit 0 of the disposition marks a pointer that may be null; without it a null pointer is an
    // error.
    if (*address == nullptr && !(disposition & 1)) return EFI_INVALID_PARAMETER;  // EFI_OPTIONAL_PTR
    return EFI_SUCCESS;  // the simulated machine never leaves physical mode
  }
  // This and the three functions after it fill the variable entries of the SMM runtime table, so
  // that a call through the table gets a status instead of jumping through a null pointer.
  static EFI_STATUS EFIAPI SmmGetVariableUnset(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, VOID *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SmmGetNextUnset(UINTN *, CHAR16 *, EFI_GUID *) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI SmmSetVariableUnset(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const VOID *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SmmQueryUnset(UINT32, UINT64 *, UINT64 *, UINT64 *) { return EFI_UNSUPPORTED; }

  // SMST.
  static EFI_STATUS EFIAPI SmmInstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2 *smst, const EFI_GUID *guid,
                                                        VOID *table, UINTN) {
    SIM_FAULT(SmmInstallConfigurationTable, guid, 0);
    auto &p = P();
    EFI_STATUS s = EFI_SUCCESS;
    auto &cfg = p.I().SmmConfig;
    // The caller must pass this platform's SMST, as the service gets no other sign of which table
    // is meant.
    if (guid == nullptr || smst != p.smst_) {
      s = EFI_INVALID_PARAMETER;
    } else {
      auto it = std::find_if(cfg.begin(), cfg.end(), [&](auto &e) { return GuidEq(e.VendorGuid, *guid); });
      // A null table removes the entry, a known GUID gets its pointer replaced and an unknown one
      // is appended. The pointer is stored, not the contents, so the table has to outlive its
      // entry.
      if (table == nullptr) {
        if (it == cfg.end()) s = EFI_NOT_FOUND;
        else cfg.erase(it);
      } else if (it != cfg.end()) {
        it->VendorTable = table;
      } else {
        cfg.push_back({*guid, table});
      }
      // Republishes the array after the change, since an append may have moved it.
      p.I().SyncSmmConfig(p);
    }
    return p.Log(Service::SmmInstallConfigurationTable, guid, s);
  }
  static EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
    SIM_FAULT(SmmAllocatePool, nullptr, size);
    // SMM services have no boot-time gate: they keep working after the lock and after boot
    // services end.
    if (!SmmTypeOk(type)) return EFI_INVALID_PARAMETER;
    return PoolAlloc(P(), P().memory_.Smram(), size, buffer, type);
  }
  static EFI_STATUS EFIAPI SmmFreePool(VOID *buffer) {
    SIM_FAULT(SmmFreePool, nullptr, 0);
    return PoolFree(P(), P().memory_.Smram(), buffer);
  }
  static EFI_STATUS EFIAPI SmmAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mt, UINTN pages,
                                            EFI_PHYSICAL_ADDRESS *memory) {
    SIM_FAULT(SmmAllocatePages, nullptr, pages);
    if (!SmmTypeOk(mt)) return EFI_INVALID_PARAMETER;
    return PagesAlloc(P(), P().memory_.Smram(), type, pages, memory, mt);
  }
  static EFI_STATUS EFIAPI SmmFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    SIM_FAULT(SmmFreePages, nullptr, pages);
    return PagesFree(P(), P().memory_.Smram(), memory, pages);
  }
  static EFI_STATUS EFIAPI SmmStartupThisAp(EFI_AP_PROCEDURE proc, UINTN cpu, VOID *arg) {
    SIM_FAULT(SmmStartupThisAp, nullptr, cpu);
    auto &p = P();
    // The target must be another existing processor. With two CPUs and CPU 0 running, 1 is the
    // only number accepted.
    if (proc == nullptr || cpu >= p.smst_->NumberOfCpus || cpu == p.smst_->CurrentlyExecutingCpu)
      return EFI_INVALID_PARAMETER;
    if (p.startupThisAp_) return p.startupThisAp_(proc, cpu, arg);
    // Without a replacement the procedure runs right here, on the caller's thread, and is finished
    // when the service returns. CurrentlyExecutingCpu is not changed for it.
    proc(arg);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SmmInstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *guid,
                                                       EFI_INTERFACE_TYPE type, VOID *iface) {
    SIM_FAULT(SmmInstallProtocolInterface, guid, 0);
    auto &p = P();
    // As at boot time, the notifications run and log their calls before this call is logged.
    return p.Log(Service::SmmInstallProtocolInterface, guid, p.I().Install(p, p.I().Smm, handle, guid, type, iface));
  }
  static EFI_STATUS EFIAPI SmmUninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *guid, VOID *iface) {
    SIM_FAULT(SmmUninstallProtocolInterface, guid, 0);
    return P().Log(Service::SmmUninstallProtocolInterface, guid, P().I().Uninstall(P().I().Smm, handle, guid, iface));
  }
  static EFI_STATUS EFIAPI SmmHandleProtocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID **iface) {
    SIM_FAULT(SmmHandleProtocol, guid, 0);
    return P().Log(Service::SmmHandleProtocol, guid, P().I().HandleProtocol(P().I().Smm, handle, guid, iface));
  }
  static EFI_STATUS EFIAPI SmmRegisterProtocolNotify(const EFI_GUID *guid, EFI_SMM_NOTIFY_FN fn, VOID **reg) {
    SIM_FAULT(SmmRegisterProtocolNotify, guid, 0);
    return P().Log(Service::SmmRegisterProtocolNotify, guid, P().I().RegisterSmmNotify(P().I().Smm, guid, fn, reg));
  }
  static EFI_STATUS EFIAPI SmmLocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, VOID *key,
                                           UINTN *size, EFI_HANDLE *buffer) {
    SIM_FAULT(SmmLocateHandle, guid, 0);
    return P().Log(Service::SmmLocateHandle, guid, P().I().LocateHandle(P().I().Smm, type, guid, key, size, buffer));
  }
  static EFI_STATUS EFIAPI SmmLocateProtocol(const EFI_GUID *guid, VOID *registration, VOID **iface) {
    SIM_FAULT(SmmLocateProtocol, guid, 0);
    return P().Log(Service::SmmLocateProtocol, guid, P().I().LocateProtocol(P().I().Smm, guid, registration, iface));
  }
  // The SMM core's SmiManage: the handlers run in SMM, the communication
  // buffer being the one OS memory they may write.
  static EFI_STATUS EFIAPI SmiManage(const EFI_GUID *type, const VOID *ctx, VOID *buf, UINTN *size) {
    return ManageInSmm(type, ctx, buf, size);
  }
  // The body of SmiManage in the host's calling convention: ManageSmi and
  // Communicate call it straight, so that the simulated SMI does not pay
  // for saving the registers an EFIAPI function must keep around every call
  // into host code.
  static EFI_STATUS ManageInSmm(const EFI_GUID *type, const VOID *ctx, VOID *buf, UINTN *size) {
    // Opens the buffer to the handlers for the size at entry. A missing buffer or size gives a
    // window of 0 bytes.
    P().EnterSmm(buf, size != nullptr && buf != nullptr ? *size : 0);
    EFI_STATUS s = DispatchSmi(type, ctx, buf, size);
    P().LeaveSmm([type] {
      return type != nullptr ? "the SMI for handler type " + GuidText(*type) : std::string("a root SMI");
    });
    return s;
  }
  // Runs the handlers of one type, or the root handlers for a null type, until one returns
  // EFI_SUCCESS. With results pending, quiesced, pending the answer is quiesced; if no handler
  // matches, it is EFI_INTERRUPT_PENDING.
  static EFI_STATUS DispatchSmi(const EFI_GUID *type, const VOID *ctx, VOID *buf, UINTN *size) {
    auto &impl = P().I();
    // The handlers registered when the SMI arrives, in order: one that a
    // handler registers runs from the next SMI on. Records are only ever
    // appended (unregistering clears Active), so the first `registered`
    // entries are that list, and one unregistered meanwhile is skipped.
    const size_t registered = impl.Smis.size();
    bool quiesced = false;
    for (size_t i = 0; i < registered; ++i) {
      // Fetched by index each time round, because a handler that registers another may make the
      // vector move. The record itself stays where it is.
      SmiRec *r = impl.Smis[i].get();
      if (!r->Active) continue;
      if (!(type == nullptr ? !r->Type.has_value() : (r->Type && GuidEq(*r->Type, *type)))) continue;
      // The first argument is the handler's own dispatch handle, which it can pass to
      // SmiHandlerUnRegister to remove itself while it runs.
      EFI_STATUS s = r->Handler(r, ctx, buf, size);
      if (s == EFI_SUCCESS) return EFI_SUCCESS;
      if (s == EFI_WARN_INTERRUPT_SOURCE_QUIESCED) quiesced = true;
    }
    return quiesced ? EFI_WARN_INTERRUPT_SOURCE_QUIESCED : EFI_INTERRUPT_PENDING;
  }
  static EFI_STATUS EFIAPI SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 handler, const EFI_GUID *type,
                                              EFI_HANDLE *dispatch) {
    SIM_FAULT(SmiHandlerRegister, type, 0);
    EFI_STATUS s = EFI_SUCCESS;
    if (handler == nullptr || dispatch == nullptr) {
      s = EFI_INVALID_PARAMETER;
    } else {
      auto r = std::make_unique<SmiRec>();
      // A null type leaves Type empty, which makes this a root handler.
      if (type != nullptr) r->Type = *type;
      r->Handler = handler;
      *dispatch = r.get();
      P().I().Smis.push_back(std::move(r));
    }
    return P().Log(Service::SmiHandlerRegister, type, s);
  }
  static EFI_STATUS EFIAPI SmiHandlerUnRegister(EFI_HANDLE dispatch) {
    SIM_FAULT(SmiHandlerUnRegister, nullptr, 0);
    for (auto &r : P().I().Smis) {
      if (r.get() == dispatch && r->Active) {
        r->Active = false;
        // The record is kept, so its GUID can still be logged here. A second unregister with the
        // same handle finds it inactive and is refused.
        return P().Log(Service::SmiHandlerUnRegister, r->Type ? &*r->Type : nullptr, EFI_SUCCESS);
      }
    }
    return P().Log(Service::SmiHandlerUnRegister, nullptr, EFI_INVALID_PARAMETER);
  }

  // SMM base 2, SMM access 2.
  static EFI_STATUS EFIAPI InSmm(const EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *inSmram) {
    SIM_FAULT(InSmm, nullptr, 0);
    if (inSmram == nullptr) return EFI_INVALID_PARAMETER;
    *inSmram = P().inSmm_ ? TRUE : FALSE;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **smst) {
    SIM_FAULT(GetSmstLocation, nullptr, 0);
    if (smst == nullptr) return EFI_INVALID_PARAMETER;
    // The SMST is handed out only in SMM, so a driver that asks from its boot-time entry sees
    // EFI_UNSUPPORTED.
    if (!P().inSmm_) return EFI_UNSUPPORTED;
    *smst = P().smst_;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI AccessOpen(EFI_SMM_ACCESS2_PROTOCOL *This) {
    // The state lives in the protocol instance itself. Build sets LockState, and no function here
    // clears it, so Open is refused from the start unless a test changes the field.
    if (This->LockState) return EFI_ACCESS_DENIED;
    This->OpenState = TRUE;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI AccessClose(EFI_SMM_ACCESS2_PROTOCOL *This) {
    This->OpenState = FALSE;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI AccessLock(EFI_SMM_ACCESS2_PROTOCOL *This) {
    // Locking also closes, as an open and locked SMRAM could not be reopened after the next Close.
    This->OpenState = FALSE;
    This->LockState = TRUE;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL *, UINTN *size,
                                           EFI_SMRAM_DESCRIPTOR *map) {
    SIM_FAULT(GetCapabilities, nullptr, 0);
    if (size == nullptr) return EFI_INVALID_PARAMETER;
    auto &d = P().smram_;
    // Works in two calls like LocateHandle: one for the size in bytes, one for the descriptors.
    return CopyOutList(d.data(), d.size() * sizeof(EFI_SMRAM_DESCRIPTOR), size, map);
  }

  // DXE services.
  static EFI_STATUS EFIAPI GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *d) {
    SIM_FAULT(GetMemorySpaceDescriptor, nullptr, 0);
    if (d == nullptr) return EFI_INVALID_PARAMETER;
    auto &p = P();
    auto fill = [&](EFI_PHYSICAL_ADDRESS b, UINT64 len, EFI_GCD_MEMORY_TYPE t) {
      // Fields that are not set below, such as the attributes, read as zero instead of keeping the
      // caller's old bytes.
      std::memset(d, 0, sizeof *d);
      d->BaseAddress = b;
      d->Length = len;
      d->GcdMemoryType = t;
      return EFI_SUCCESS;
    };
    // The first match wins, so the order of the searches sets the priority: added ranges, MMIO
    // windows, system memory, SMRAM. The test subtracts the base instead of adding the length,
    // because a sum could wrap for a range at the top of the address space.
    for (auto &s : p.I().AddedSpaces)
      if (base >= s.Base && base - s.Base < s.Length) return fill(s.Base, s.Length, s.Type);
    for (auto &w : p.memory_.MmioWindows())
      if (base >= w.Base && base - w.Base < w.Size) return fill(w.Base, w.Size, EfiGcdMemoryTypeMemoryMappedIo);
    auto &sys = p.memory_.System();
    if (sys.Contains(base)) return fill(sys.Base(), sys.Size(), EfiGcdMemoryTypeSystemMemory);
    auto &sm = p.memory_.Smram();
    // SMRAM is reported as reserved, so a caller can tell it from ordinary system memory by the
    // type.
    if (sm.Contains(base)) return fill(sm.Base(), sm.Size(), EfiGcdMemoryTypeReserved);
    return EFI_NOT_FOUND;
  }

  // Firmware volume 2.
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *file,
                                       EFI_SECTION_TYPE type, UINTN instance, VOID **buffer, UINTN *size,
                                       UINT32 *auth) {
    SIM_FAULT(ReadSection, file, 0);
    auto &p = P();
    EFI_STATUS s = EFI_SUCCESS;
    if (file == nullptr || buffer == nullptr || size == nullptr || auth == nullptr) return EFI_INVALID_PARAMETER;
    auto it = p.I().Files.find(GuidKey(*file));
    if (it == p.I().Files.end()) return p.Log(Service::ReadSection, file, EFI_NOT_FOUND);
    const std::vector<uint8_t> *data = nullptr;
    UINTN seen = 0;
    for (auto &[t, bytes] : it->second.Sections) {
      // Sections of another type are passed over without being counted. With types A, B, A,
      // instance 1 of A is the third section, while instance 1 of EFI_SECTION_ALL is the second.
      if (type != EFI_SECTION_ALL && t != type) continue;
      if (seen++ == instance) {
        data = &bytes;
        break;
      }
    }
    if (data == nullptr) return p.Log(Service::ReadSection, file, EFI_NOT_FOUND);
    *auth = 0;
    // A null *buffer asks the service to allocate; the block comes from the boot pool and the
    // caller frees it with FreePool.
    if (*buffer == nullptr) {
      s = PoolAlloc(p, p.memory_.System(), data->size(), buffer, EfiBootServicesData);
      if (EFI_ERROR(s)) return p.Log(Service::ReadSection, file, s);
      std::memcpy(*buffer, data->data(), data->size());
      *size = data->size();
    } else if (*size < data->size()) {
      // Delivers what fits and reports the full size: a 100-byte section read into 64 bytes copies
      // 64 and sets *size to 100. The status is a warning, so EFI_ERROR does not catch it.
      std::memcpy(*buffer, data->data(), *size);
      *size = data->size();
      s = EFI_WARN_BUFFER_TOO_SMALL;
    } else {
      std::memcpy(*buffer, data->data(), data->size());
      *size = data->size();
    }
    return p.Log(Service::ReadSection, file, s);
  }
  static EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, VOID **, UINTN *,
                                    EFI_FV_FILETYPE *, EFI_FV_FILE_ATTRIBUTES *, UINT32 *) {
    return EFI_UNSUPPORTED;
  }

  // Status codes.
  static EFI_STATUS EFIAPI SmmReportStatusCode(const EFI_SMM_STATUS_CODE_PROTOCOL *, EFI_STATUS_CODE_TYPE type,
                                               EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID *caller,
                                               EFI_STATUS_CODE_DATA *) {
    // Both reporting paths append to one list; the last field is true for the SMM protocol and
    // false for the runtime one. The caller's GUID is copied, and extended data is dropped.
    P().statusCodes_.push_back({type, value, instance, caller ? std::optional<EFI_GUID>(*caller) : std::nullopt, true});
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI RuntimeReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                                                   UINT32 instance, const EFI_GUID *caller, EFI_STATUS_CODE_DATA *) {
    P().statusCodes_.push_back(
        {type, value, instance, caller ? std::optional<EFI_GUID>(*caller) : std::nullopt, false});
    return EFI_SUCCESS;
  }

  // Buffer validation.
  // Every SMI of the variable driver asks this. Without an armed fault or a
  // replaced decision the answer is computed inline, calling no host
  // function: an EFIAPI function that calls one saves ten vector registers
  // and two others first.
  static EFI_STATUS EFIAPI ValidateBuffer(const VOID *buffer, UINTN size) {
    SmmPlatform *active = gActive;
    // With no live platform the hosted path is taken on purpose: P() stops the process there with
    // its message.
    if (active == nullptr || active->FaultArmed() || active->validator_) return ValidateBufferHosted(buffer, size);
    // This path skips SIM_FAULT, so it has to count the call itself.
    active->CountCall(Service::ValidateBuffer);
    return DecideBuffer(*active, buffer, size);
  }
  // EFIAPI as well: the register saves happen in here, on the way to host
  // code, not in the fast path above.
  __attribute__((noinline)) static EFI_STATUS EFIAPI ValidateBufferHosted(const VOID *buffer, UINTN size) {
    SIM_FAULT(ValidateBuffer, nullptr, size);
    auto &p = P();
    // A replaced decision takes over completely; the built-in checks do not run before or after
    // it.
    if (p.validator_) return p.validator_(buffer, size);
    return DecideBuffer(p, buffer, size);
  }
  static EFI_STATUS DecideBuffer(const SmmPlatform &p, const VOID *buffer, UINTN size) {
    uintptr_t a = reinterpret_cast<uintptr_t>(buffer);
    // The sum is smaller than the start when the range wraps: 0xFFFFFFFFFFFFF000 with size 0x2000
    // ends at 0x1000. Without this test such a range could look as if it missed SMRAM. Null is
    // refused even with size 0.
    if (buffer == nullptr || a + size < a) return EFI_INVALID_PARAMETER;
    // One byte of overlap is enough to refuse. A range outside SMRAM is accepted without asking
    // whether memory exists there.
    if (p.memory_.OverlapsSmram(buffer, size)) return EFI_ACCESS_DENIED;
    return EFI_SUCCESS;
  }

  // Software-SMI dispatch.
  static EFI_STATUS EFIAPI SwRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL *This, EFI_SMM_HANDLER_ENTRY_POINT2 fn,
                                      EFI_SMM_SW_REGISTER_CONTEXT *ctx, EFI_HANDLE *handle) {
    SIM_FAULT(SwRegister, nullptr, ctx ? ctx->SwSmiInputValue : 0);
    auto &impl = P().I();
    EFI_STATUS s = EFI_SUCCESS;
    if (This == nullptr || fn == nullptr || ctx == nullptr || handle == nullptr) {
      s = EFI_INVALID_PARAMETER;
    } else {
      UINTN value = ctx->SwSmiInputValue;
      // The value -1 asks the dispatcher to choose. It takes the lowest free value from 1 up, so
      // with 1 and 2 in use the driver gets 3; 0 is never chosen, although it can be requested
      // explicitly.
      if (value == static_cast<UINTN>(-1)) {
        // Any free value: the dispatcher chooses and reports it back.
        for (UINTN v = 1; v <= This->MaximumSwiValue; ++v) {
          if (!P().SwSmiRegistered(v)) {
            value = v;
            break;
          }
        }
        if (value == static_cast<UINTN>(-1)) s = EFI_OUT_OF_RESOURCES;
      } else if (value > This->MaximumSwiValue || P().SwSmiRegistered(value)) {
        s = EFI_INVALID_PARAMETER;
      }
      if (!EFI_ERROR(s)) {
        // The caller's context is updated because a driver that asked for a free value learns it
        // from there. The record gets its own copy, so later changes to the caller's context do
        // not move the registration.
        ctx->SwSmiInputValue = value;
        auto r = std::make_unique<SwRec>();
        r->Context.SwSmiInputValue = value;
        r->Handler = fn;
        *handle = r.get();
        impl.Sws.push_back(std::move(r));
      }
    }
    return P().Log(Service::SwRegister, nullptr, s);
  }
  static EFI_STATUS EFIAPI SwUnRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL *, EFI_HANDLE handle) {
    SIM_FAULT(SwUnRegister, nullptr, 0);
    for (auto &r : P().I().Sws) {
      if (r.get() == handle && r->Active) {
        // Makes the value available again, since SwSmiRegistered looks at active records alone.
        r->Active = false;
        return P().Log(Service::SwUnRegister, nullptr, EFI_SUCCESS);
      }
    }
    return P().Log(Service::SwUnRegister, nullptr, EFI_INVALID_PARAMETER);
  }
#undef SIM_FAULT
#undef SIM_BOOT_ONLY
};

// ---- SmmPlatform -------------------------------------------------------------

SmmPlatform *SmmPlatform::Active() { return gActive; }

// Places a zeroed T in an arena. No constructor or destructor runs, so T must be a plain table
// structure; function entries that Build does not set stay null. Throws when the arena is full, as
// a half-built platform is of no use.
template <class T>
T *SmmPlatform::NewIn(Arena &arena, EFI_MEMORY_TYPE type) {
  std::lock_guard<std::mutex> g(memory_.Lock());
  uintptr_t a = arena.AllocatePool(sizeof(T), type);
  if (a == 0) throw std::bad_alloc();
  std::memset(reinterpret_cast<void *>(a), 0, sizeof(T));
  return reinterpret_cast<T *>(a);
}

SmmPlatform::SmmPlatform(const SmmPlatformOptions &options)
    : options_(options), memory_(options.Memory), impl_(std::make_unique<Impl>()), inSmm_(options.InSmm) {
  // Thrown before gActive is touched, so the platform that is already alive stays active.
  if (gActive != nullptr) throw std::logic_error("SmmPlatform: another platform is alive");
  if (options.SmramRangeCount < 1 || options.SmramRangeCount > 8)
    throw std::invalid_argument("SmmPlatform: SmramRangeCount must be 1..8");
  gActive = this;
  try {
    Build();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the pointer is reset
    // here. Otherwise a later platform would be refused.
    gActive = nullptr;
    throw;
  }
}

// Lays out the tables first and the protocols after them: publishing a configuration table writes
// to st_ or smst_, so these must exist by then. The options decide which optional protocols
// appear, so a driver can be started on a platform that lacks them.
void SmmPlatform::Build() {
  using I = Impl;
  const SmmPlatformOptions &options = options_;

  // Boot-time tables live in system memory, SMM ones in SMRAM, as on a
  // machine (the SMST and the SMM protocol instances are SMRAM objects).
  bs_ = NewIn<EFI_BOOT_SERVICES>(memory_.System(), EfiBootServicesData);
  bs_->Hdr.Signature = kBootServicesSignature;
  bs_->Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  bs_->AllocatePages = I::AllocatePages;
  bs_->FreePages = I::FreePages;
  bs_->AllocatePool = I::AllocatePool;
  bs_->FreePool = I::FreePool;
  bs_->CreateEvent = I::CreateEvent;
  bs_->SignalEvent = I::SignalEvent;
  bs_->CloseEvent = I::CloseEvent;
  bs_->InstallProtocolInterface = I::InstallProtocolInterface;
  bs_->UninstallProtocolInterface = I::UninstallProtocolInterface;
  bs_->HandleProtocol = I::HandleProtocol;
  bs_->RegisterProtocolNotify = I::RegisterProtocolNotify;
  bs_->LocateHandle = I::LocateHandle;
  bs_->InstallConfigurationTable = I::InstallConfigurationTable;
  bs_->Stall = I::Stall;
  bs_->LocateHandleBuffer = I::LocateHandleBuffer;
  bs_->LocateProtocol = I::LocateProtocol;
  bs_->CreateEventEx = I::CreateEventEx;

  rt_ = NewIn<EFI_RUNTIME_SERVICES>(memory_.System(), EfiRuntimeServicesData);
  rt_->Hdr.Signature = kRuntimeServicesSignature;
  rt_->Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  rt_->ConvertPointer = I::ConvertPointer;
  rt_->GetVariable = I::GetVariable;
  rt_->GetNextVariableName = I::GetNextVariableName;
  rt_->SetVariable = I::SetVariable;
  rt_->QueryVariableInfo = I::QueryVariableInfo;

  st_ = NewIn<EFI_SYSTEM_TABLE>(memory_.System(), EfiRuntimeServicesData);
  st_->Hdr.Signature = kSystemTableSignature;
  st_->Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  // The major version is in the upper 16 bits and the minor one, in tenths, in the lower: 2 and 90
  // give 0x0002005A, UEFI 2.9.
  st_->Hdr.Revision = (2u << 16) | 90u;
  st_->RuntimeServices = rt_;
  st_->BootServices = bs_;

  smst_ = NewIn<EFI_SMM_SYSTEM_TABLE2>(memory_.Smram(), EfiRuntimeServicesData);
  smst_->Hdr.Signature = SMM_SMST_SIGNATURE;
  smst_->Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE2);
  smst_->SmmInstallConfigurationTable = I::SmmInstallConfigurationTable;
  smst_->SmmAllocatePool = I::SmmAllocatePool;
  smst_->SmmFreePool = I::SmmFreePool;
  smst_->SmmAllocatePages = I::SmmAllocatePages;
  smst_->SmmFreePages = I::SmmFreePages;
  smst_->SmmStartupThisAp = I::SmmStartupThisAp;
  smst_->CurrentlyExecutingCpu = 0;
  // At least one processor, so that CurrentlyExecutingCpu, which is 0, names an existing one.
  smst_->NumberOfCpus = options.NumberOfCpus == 0 ? 1 : options.NumberOfCpus;
  smst_->SmmInstallProtocolInterface = I::SmmInstallProtocolInterface;
  smst_->SmmUninstallProtocolInterface = I::SmmUninstallProtocolInterface;
  smst_->SmmHandleProtocol = I::SmmHandleProtocol;
  smst_->SmmRegisterProtocolNotify = I::SmmRegisterProtocolNotify;
  smst_->SmmLocateHandle = I::SmmLocateHandle;
  smst_->SmmLocateProtocol = I::SmmLocateProtocol;
  smst_->SmiManage = I::SmiManage;
  smst_->SmiHandlerRegister = I::SmiHandlerRegister;
  smst_->SmiHandlerUnRegister = I::SmiHandlerUnRegister;

  // SMRAM descriptors: the SMRAM arena, split into equal ranges when asked.
  {
    auto &sm = memory_.Smram();
    // Rounded down to whole pages, and the last range takes the rest, so the ranges are adjacent
    // and cover the arena. 256 pages in three ranges give 85, 85 and 86.
    UINT64 part = (sm.Size() / options.SmramRangeCount) & ~(UINT64)(EFI_PAGE_SIZE - 1);
    for (unsigned i = 0; i < options.SmramRangeCount; ++i) {
      EFI_SMRAM_DESCRIPTOR d{};
      d.PhysicalStart = d.CpuStart = sm.Base() + i * part;
      d.PhysicalSize = i + 1 == options.SmramRangeCount ? sm.Size() - i * part : part;
      d.RegionState = EFI_SMRAM_CLOSED | EFI_SMRAM_LOCKED | EFI_CACHEABLE | EFI_ALLOCATED;
      smram_.push_back(d);
    }
  }

  // The image handle of the driver under test.
  impl_->Boot.Handles.push_back(std::make_unique<Impl::HandleRec>());
  // It carries no protocol, so Install can add protocols to it when the driver passes it as the
  // handle.
  imageHandle_ = impl_->Boot.Handles.back().get();

  base2_ = NewIn<EFI_SMM_BASE2_PROTOCOL>(memory_.System(), EfiBootServicesData);
  base2_->InSmm = I::InSmm;
  base2_->GetSmstLocation = I::GetSmstLocation;
  access2_ = NewIn<EFI_SMM_ACCESS2_PROTOCOL>(memory_.System(), EfiBootServicesData);
  access2_->Open = I::AccessOpen;
  access2_->Close = I::AccessClose;
  access2_->Lock = I::AccessLock;
  access2_->GetCapabilities = I::GetCapabilities;
  // SMRAM starts out locked, matching the region state in the descriptors.
  access2_->LockState = TRUE;
  InstallBootProtocol(gEfiSmmBase2ProtocolGuid, base2_);
  InstallBootProtocol(gEfiSmmAccess2ProtocolGuid, access2_);

  if (options.SmmRuntimeServices) {
    smmRt_ = NewIn<EFI_RUNTIME_SERVICES>(memory_.Smram(), EfiRuntimeServicesData);
    smmRt_->Hdr.Signature = kRuntimeServicesSignature;
    smmRt_->Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
    smmRt_->ConvertPointer = I::ConvertPointer;
    smmRt_->GetVariable = I::SmmGetVariableUnset;
    smmRt_->GetNextVariableName = I::SmmGetNextUnset;
    smmRt_->SetVariable = I::SmmSetVariableUnset;
    smmRt_->QueryVariableInfo = I::SmmQueryUnset;
    // Added to the list directly and not through the SMST service, so the SMST has to be
    // synchronised by hand.
    impl_->SmmConfig.push_back({gSmmRuntimeServicesTableGuid, smmRt_});
    impl_->SyncSmmConfig(*this);
  }
  if (options.DxeServices) {
    dxe_ = NewIn<DXE_SERVICES>(memory_.System(), EfiBootServicesData);
    dxe_->Hdr.Signature = DXE_SERVICES_SIGNATURE;
    dxe_->Hdr.HeaderSize = sizeof(DXE_SERVICES);
    dxe_->GetMemorySpaceDescriptor = I::GetMemorySpaceDescriptor;
    InstallSystemConfigurationTable(gEfiDxeServicesTableGuid, dxe_);
  }
  // A minimal HOB list: the hand-off information table and the end.
  {
    // 56 bytes for the hand-off table and 8 for the end marker. The table's body stays zero; its
    // length of 56 leads a reader to the end marker at offset 56.
    std::vector<uint8_t> hobs(56 + 8, 0);
    WriteHobHeader(hobs.data(), EFI_HOB_TYPE_HANDOFF, 56);
    WriteHobHeader(hobs.data() + 56, EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
    // SetHobList copies the bytes into system memory, so the local vector may go out of scope.
    SetHobList(hobs);
  }
  if (options.SmmStatusCode) {
    impl_->SmmStatusCode = NewIn<EFI_SMM_STATUS_CODE_PROTOCOL>(memory_.Smram(), EfiRuntimeServicesData);
    impl_->SmmStatusCode->ReportStatusCode = I::SmmReportStatusCode;
    InstallSmmProtocol(gEfiSmmStatusCodeProtocolGuid, impl_->SmmStatusCode);
  }
  if (options.RuntimeStatusCode) {
    impl_->RuntimeStatusCode = NewIn<EFI_STATUS_CODE_PROTOCOL>(memory_.System(), EfiRuntimeServicesData);
    impl_->RuntimeStatusCode->ReportStatusCode = I::RuntimeReportStatusCode;
    InstallBootProtocol(gEfiStatusCodeRuntimeProtocolGuid, impl_->RuntimeStatusCode);
  }
  if (options.BufferValidation) {
    impl_->Validation = NewIn<SMM_BUFFER_VALIDATION_PROTOCOL>(memory_.Smram(), EfiRuntimeServicesData);
    impl_->Validation->ValidateBuffer = I::ValidateBuffer;
    InstallSmmProtocol(gSmmBufferValidationProtocolGuid, impl_->Validation);
  }
  if (options.SwDispatch) {
    impl_->SwDispatch = NewIn<EFI_SMM_SW_DISPATCH2_PROTOCOL>(memory_.Smram(), EfiRuntimeServicesData);
    impl_->SwDispatch->Register = I::SwRegister;
    impl_->SwDispatch->UnRegister = I::SwUnRegister;
    // The highest value SwRegister hands out or accepts; it fits the one-byte command port that
    // RaiseSwSmi reports.
    impl_->SwDispatch->MaximumSwiValue = 0xFF;
    InstallSmmProtocol(gEfiSmmSwDispatch2ProtocolGuid, impl_->SwDispatch);
  }
  if (options.FirmwareVolume) {
    impl_->Fv = NewIn<EFI_FIRMWARE_VOLUME2_PROTOCOL>(memory_.System(), EfiBootServicesData);
    impl_->Fv->ReadFile = I::ReadFile;
    impl_->Fv->ReadSection = I::ReadSection;
    InstallBootProtocol(gEfiFirmwareVolume2ProtocolGuid, impl_->Fv);
  }
  // The record starts empty for the driver, whatever was done while the platform was put together.
  calls_.clear();
}

SmmPlatform::~SmmPlatform() {
  if (gActive == this) gActive = nullptr;
}

std::optional<EFI_STATUS> SmmPlatform::ArmedFault(Service which, const EFI_GUID *guid, UINTN size) {
  // The hook is asked first, and whatever status it returns ends the service, EFI_SUCCESS
  // included. The queued faults are left as they were for that call.
  if (faultHook_) {
    if (auto s = faultHook_(which, guid, size)) {
      Log(which, guid, *s);
      return s;
    }
  }
  auto it = faults_.find(which);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  auto &front = it->second.front();
  // Only the front entry counts down. With a skip of 0 and a skip of 1 queued, the first call
  // fails, the second goes through and the third fails.
  if (front.first > 0) {
    --front.first;
    return std::nullopt;
  }
  EFI_STATUS s = front.second;
  it->second.pop_front();
  // A faulted service returns before its own Log, so the call is recorded here.
  Log(which, guid, s);
  return s;
}

// Hands the status back so a service can log and return in one expression. The GUID is copied
// because the caller's pointer may not last.
EFI_STATUS SmmPlatform::Log(Service which, const EFI_GUID *guid, EFI_STATUS status) {
  calls_.push_back({which, guid ? std::optional<EFI_GUID>(*guid) : std::nullopt, status});
  return status;
}

void SmmPlatform::FailService(Service which, EFI_STATUS status, unsigned skip) {
  // Faults for one service queue up. The skip of a later entry starts to count once the entries
  // before it have fired.
  faults_[which].push_back({skip, status});
}

// Lists failed calls too, in call order and with repeats; calls logged without a GUID are left
// out.
std::vector<EFI_GUID> SmmPlatform::CallGuids(Service which) const {
  std::vector<EFI_GUID> out;
  for (auto &c : calls_)
    if (c.Which == which && c.Guid) out.push_back(*c.Guid);
  return out;
}

// Follows the same three cases as the SMST service: null removes, a known GUID is replaced, a new
// one is appended. The boot service ends up here as well, but the host can call it after boot
// services have ended.
EFI_STATUS SmmPlatform::InstallSystemConfigurationTable(const EFI_GUID &guid, void *table) {
  auto &cfg = impl_->SystemConfig;
  auto it = std::find_if(cfg.begin(), cfg.end(), [&](auto &e) { return GuidEq(e.VendorGuid, guid); });
  if (table == nullptr) {
    if (it == cfg.end()) return EFI_NOT_FOUND;
    cfg.erase(it);
  } else if (it != cfg.end()) {
    it->VendorTable = table;
  } else {
    cfg.push_back({guid, table});
  }
  impl_->SyncSystemConfig(*this);
  return EFI_SUCCESS;
}

void *SmmPlatform::FindSystemConfigurationTable(const EFI_GUID &guid) const {
  for (auto &e : impl_->SystemConfig)
    if (GuidEq(e.VendorGuid, guid)) return e.VendorTable;
  return nullptr;
}

void *SmmPlatform::FindSmmConfigurationTable(const EFI_GUID &guid) const {
  for (auto &e : impl_->SmmConfig)
    if (GuidEq(e.VendorGuid, guid)) return e.VendorTable;
  return nullptr;
}

uint8_t *SmmPlatform::SetHobList(const std::vector<uint8_t> &hobs) {
  if (hobList_ != nullptr) {
    // The entry is withdrawn before the memory is freed, so the system table does not point at a
    // freed list in between.
    InstallSystemConfigurationTable(gHobListGuid, nullptr);
    FreeBootPool(hobList_);
    hobList_ = nullptr;
  }
  // An empty list leaves the platform without a HOB entry, which lets a test start a driver with
  // no HOBs.
  if (hobs.empty()) return nullptr;
  hobList_ = static_cast<uint8_t *>(AllocateBootPool(hobs.size()));
  std::memcpy(hobList_, hobs.data(), hobs.size());
  InstallSystemConfigurationTable(gHobListGuid, hobList_);
  return hobList_;
}

// Goes straight to the pool, past gates, faults and the call record, so a test can allocate at
// every stage without using up a fault. Exhaustion is thrown, not returned as null.
void *SmmPlatform::AllocateBootPool(size_t size, EFI_MEMORY_TYPE type) {
  void *p = nullptr;
  if (EFI_ERROR(Impl::PoolAlloc(*this, memory_.System(), size, &p, type))) throw std::bad_alloc();
  return p;
}
void SmmPlatform::FreeBootPool(void *p) { Impl::PoolFree(*this, memory_.System(), p); }
// Uses runtime data, one of the two types that SMRAM takes.
void *SmmPlatform::AllocateSmramPool(size_t size) {
  void *p = nullptr;
  if (EFI_ERROR(Impl::PoolAlloc(*this, memory_.Smram(), size, &p, EfiRuntimeServicesData))) throw std::bad_alloc();
  return p;
}
void SmmPlatform::FreeSmramPool(void *p) { Impl::PoolFree(*this, memory_.Smram(), p); }

EFI_STATUS SmmPlatform::InstallBootProtocol(const EFI_GUID &guid, void *iface, EFI_HANDLE *handle) {
  EFI_HANDLE h = handle ? *handle : nullptr;
  // A null handle pointer, or one to a null handle, creates a new handle. Passing the same
  // variable again adds a second protocol to that handle. Notifications have run by the time this
  // returns.
  EFI_STATUS s = impl_->Install(*this, impl_->Boot, &h, &guid, EFI_NATIVE_INTERFACE, iface);
  if (handle) *handle = h;
  return s;
}

EFI_STATUS SmmPlatform::InstallSmmProtocol(const EFI_GUID &guid, void *iface, EFI_HANDLE *handle) {
  EFI_HANDLE h = handle ? *handle : nullptr;
  // Registered SMM callbacks run inside this call, with SMM entered around them, so a test uses it
  // to let a waiting driver continue.
  EFI_STATUS s = impl_->Install(*this, impl_->Smm, &h, &guid, EFI_NATIVE_INTERFACE, iface);
  if (handle) *handle = h;
  return s;
}

void *SmmPlatform::FindBootProtocol(const EFI_GUID &guid) const {
  void *i = nullptr;
  // No registration key is given, so looking from the host does not consume handles queued for the
  // driver.
  impl_->LocateProtocol(impl_->Boot, &guid, nullptr, &i);
  return i;
}

void *SmmPlatform::FindSmmProtocol(const EFI_GUID &guid) const {
  void *i = nullptr;
  impl_->LocateProtocol(impl_->Smm, &guid, nullptr, &i);
  return i;
}

namespace {
// Takes the protocol off each handle whatever its interface pointer is, which suits a test that
// wants it gone without knowing who installed it. No notification is sent.
template <class Db>
void RemoveAll(Db &db, const EFI_GUID &guid) {
  for (auto &h : db.Handles) {
    auto &v = h->Protocols;
    v.erase(std::remove_if(v.begin(), v.end(), [&](auto &e) { return GuidEq(e.first, guid); }), v.end());
    if (v.empty() && h->Alive) h->Alive = false;
  }
}
template <class Db>
size_t CountNotifies(const Db &db, const EFI_GUID &guid) {
  size_t n = 0;
  // The condition adds 1 or 0, so withdrawn registrations are not counted.
  for (auto &r : db.Notifies) n += r->Active && GuidEq(r->Guid, guid);
  return n;
}
}  // namespace

void SmmPlatform::RemoveBootProtocol(const EFI_GUID &guid) { RemoveAll(impl_->Boot, guid); }
void SmmPlatform::RemoveSmmProtocol(const EFI_GUID &guid) { RemoveAll(impl_->Smm, guid); }
size_t SmmPlatform::SmmNotifyCount(const EFI_GUID &guid) const { return CountNotifies(impl_->Smm, guid); }
size_t SmmPlatform::BootNotifyCount(const EFI_GUID &guid) const { return CountNotifies(impl_->Boot, guid); }

EFI_STATUS SmmPlatform::ManageSmi(const EFI_GUID *type, const void *context, void *buffer, UINTN *size) {
  return Impl::ManageInSmm(type, context, buffer, size);
}

EFI_STATUS SmmPlatform::Communicate(const EFI_GUID &type, void *body, UINTN size) {
  // The handlers get a pointer to this copy, so a size they write back does not reach the caller.
  // Use ManageSmi when the returned size matters.
  UINTN s = size;
  return Impl::ManageInSmm(&type, nullptr, body, &s);
}

// A null type counts the root handlers, not the total, in line with the way DispatchSmi selects
// them.
size_t SmmPlatform::SmiHandlerCount(const EFI_GUID *type) const {
  size_t n = 0;
  for (auto &r : impl_->Smis)
    if (r->Active && (type == nullptr ? !r->Type : (r->Type && GuidEq(*r->Type, *type)))) ++n;
  return n;
}

// SwRegister relies on this to keep a value with one active handler at most.
bool SmmPlatform::SwSmiRegistered(UINTN value) const {
  for (auto &r : impl_->Sws)
    if (r->Active && r->Context.SwSmiInputValue == value) return true;
  return false;
}

void SmmPlatform::EndBootServices() {
  // From here on SIM_BOOT_ONLY refuses boot services and records the attempt.
  bootServicesEnded_ = true;
  // Must come before Arm, which takes its pages from OsPages after the memory has been passed
  // over.
  memory_.PassToOs();
  osGuard_.Arm(memory_.OsPages());
}

void SmmPlatform::RecordOsMemoryWrites(const std::vector<OsMemoryGuard::Hit> &hits, const std::string &during) {
  // Marks where the new entries begin, so earlier ones are not reported twice: with 3 on record
  // and 2 hits, entries 3 and 4 are reported.
  const size_t first = osMemoryWrites_.size();
  for (const OsMemoryGuard::Hit &h : hits)
    osMemoryWrites_.push_back({h.Address, h.Pc, during, memory_.Describe(h.Address)});
  for (size_t i = first; i < osMemoryWrites_.size(); ++i) ReportOsMemoryWrite(osMemoryWrites_[i]);
}

// Simulates a write to the SMI command port. SMM is entered and left even when no handler has the
// value, in which case the result is EFI_NOT_FOUND.
EFI_STATUS SmmPlatform::RaiseSwSmi(UINTN value, std::optional<UINTN> cpu, UINT8 dataPort) {
  EnterSmm();
  // The CPU number is changed for this SMI alone and put back afterwards, so a later call does not
  // inherit it.
  UINTN saved = smst_->CurrentlyExecutingCpu;
  if (cpu) smst_->CurrentlyExecutingCpu = *cpu;
  EFI_STATUS result = EFI_NOT_FOUND;
  for (auto &r : impl_->Sws) {
    if (!r->Active || r->Context.SwSmiInputValue != value) continue;
    EFI_SMM_SW_CONTEXT ctx{};
    // Tells the handler which processor caused the SMI; together with the two port bytes this is
    // the communication buffer it receives.
    ctx.SwSmiCpuIndex = smst_->CurrentlyExecutingCpu;
    ctx.CommandPort = static_cast<UINT8>(value);
    ctx.DataPort = dataPort;
    UINTN size = sizeof ctx;
    result = r->Handler(r.get(), &r->Context, &ctx, &size);
    // A value has one active handler at most, so nothing is missed. Leaving at once also matters
    // because the handler may have registered another SMI and moved the vector this loop runs
    // over.
    break;
  }
  smst_->CurrentlyExecutingCpu = saved;
  LeaveSmm([value] {
    char during[48];
    std::snprintf(during, sizeof during, "software SMI 0x%02llX", static_cast<unsigned long long>(value));
    return std::string(during);
  });
  return result;
}

void SmmPlatform::SetNumberOfCpus(UINTN n) { smst_->NumberOfCpus = n; }
void SmmPlatform::SetCurrentCpu(UINTN cpu) { smst_->CurrentlyExecutingCpu = cpu; }

// Works after boot services have ended, unlike the SignalEvent service, so the host can still
// announce a group such as the virtual address change.
void SmmPlatform::SignalEventGroup(const EFI_GUID &group) { impl_->SignalGroup(group); }

// Without a group this counts the open events of all kinds; with one, just its open members.
size_t SmmPlatform::EventCount(const std::optional<EFI_GUID> &group) const {
  size_t n = 0;
  for (auto &e : impl_->Events)
    if (!e->Closed && (!group || (e->Group && GuidEq(*e->Group, *group)))) ++n;
  return n;
}

size_t SmmPlatform::CountStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) const {
  size_t n = 0;
  // Reports from SMM and from the runtime protocol are counted together.
  for (auto &r : statusCodes_) n += r.Type == type && r.Value == value;
  return n;
}

void SmmPlatform::AddFirmwareFile(const EFI_GUID &file, EFI_SECTION_TYPE type, std::vector<uint8_t> data) {
  // Repeated calls for one file add sections to it. The order of the calls decides the instance
  // number under which ReadSection finds them.
  impl_->Files[GuidKey(file)].Sections.push_back({type, std::move(data)});
}

void SmmPlatform::RemoveFirmwareFile(const EFI_GUID &file) { impl_->Files.erase(GuidKey(file)); }

void SmmPlatform::AddMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length, EFI_GCD_MEMORY_TYPE type) {
  // Overlaps are allowed; the range added first answers for an address in both.
  impl_->AddedSpaces.push_back({base, length, type});
}

void SmmPlatform::SetBootVariable(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
                                  std::vector<uint8_t> data) {
  // Replaces the variable outright and stores the attributes as given. Empty data makes an empty
  // variable here, whereas the SetVariable service would delete it.
  bootVars_[{name, GuidKey(guid)}] = BootVariable{attributes, std::move(data)};
}

// Returns a copy, so the result does not follow later writes by the driver; a missing variable
// gives nullopt, an empty one a value with no data.
std::optional<BootVariable> SmmPlatform::GetBootVariable(const std::u16string &name, const EFI_GUID &guid) const {
  auto it = bootVars_.find({name, GuidKey(guid)});
  if (it == bootVars_.end()) return std::nullopt;
  return it->second;
}

}  // namespace sim
