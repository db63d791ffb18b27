// Any bytes as a store image: open and scan it, enumerate it, read every
// variable it lists, then do the same through the whole driver read path
// (StoreArray with its default stores, name cache, GetVariable and
// GetNextVariableName). The image sits in an exactly-sized heap buffer, so
// ASan reports any read outside the store.
//
// The first input byte chooses the set-up: bit 0 = the image is an NVRAM area
// (records after the volume and file headers), bits 1..3 = StoreConfig bits
// (MFG_DEFAULTS, DEFAULTS_FIRST), bit 4 = run-time visibility rule on.
//
// Every listed name is read back, in both walks: the read answers
// EFI_SUCCESS or EFI_ABORTED (a record whose data cannot be located), a size
// query (no buffer) answers the same size as the read (EFI_BUFFER_TOO_SMALL,
// or EFI_SUCCESS for empty data), and no name/GUID is listed twice.
//
// Short run (fuzz preset):
//   build/fuzz/store_scan_fuzz -dict=fuzz/store_scan_fuzz.dict -max_len=4096 -max_total_time=120 CORPUS_DIR
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/store_audit_host.h"
#include "store/store_audit.h"
#include "startup/varstore_context.h"
#include "store/store_array.h"
#include "store/variable_read.h"

namespace {

constexpr int kMaxSteps = 4096;  // an enumeration of a 64 KiB image cannot list more

using Key = std::pair<std::u16string, std::string>;

// Records Name/Guid as listed; a name listed twice is a fault.
void ListedOnce(std::set<Key> &Seen, const CHAR16 *Name, const EFI_GUID &Guid) {
  std::u16string Text;
  for (UINTN I = 0; I < 0x8000 && Name[I] != 0; I++) Text.push_back(char16_t(Name[I]));
  if (!Seen.insert({Text, std::string(reinterpret_cast<const char *>(&Guid), sizeof Guid)}).second) __builtin_trap();
}

// The read of a listed variable and its size query agree: both locate the
// data, or both answer EFI_ABORTED.
void ReadAgrees(EFI_STATUS Read, UINTN ReadSize, EFI_STATUS Query, UINTN QuerySize) {
  if (Read == EFI_ABORTED) {
    if (Query != EFI_ABORTED) __builtin_trap();
    return;
  }
  if (Read != EFI_SUCCESS) __builtin_trap();
  if (ReadSize == 0 ? Query != EFI_SUCCESS : Query != EFI_BUFFER_TOO_SMALL) __builtin_trap();
  if (QuerySize != ReadSize) __builtin_trap();
}

void ReadAll(VarStore *S) {
  CHAR16 Name[0x8000];
  Name[0] = 0;
  EFI_GUID Guid{};
  std::vector<uint8_t> Data(0x10000);
  std::set<Key> Seen;
  for (int Step = 0; Step < kMaxSteps; Step++) {
    UINTN Size = sizeof(Name);
    if (GetNextNameInStore(&Size, Name, &Guid, S) != EFI_SUCCESS) return;
    ListedOnce(Seen, Name, Guid);
    UINTN DataSize = Data.size();
    UINT32 Attr = 0;
    const EFI_STATUS Read = GetVariableFromStore(Name, &Guid, &Attr, &DataSize, Data.data(), S, nullptr);
    UINTN QuerySize = 0;
    const EFI_STATUS Query = GetVariableFromStore(Name, &Guid, nullptr, &QuerySize, nullptr, S, nullptr);
    ReadAgrees(Read, DataSize, Query, QuerySize);
  }
  __builtin_trap();  // the walk must end
}

void ReadThroughDriver(bool RuntimeRule) {
  CHAR16 Name[0x8000];
  Name[0] = 0;
  EFI_GUID Guid{};
  std::vector<uint8_t> Data(0x10000);
  std::set<Key> Seen;
  for (int Step = 0; Step < kMaxSteps; Step++) {
    UINTN Size = sizeof(Name);
    EFI_STATUS St = SmmGetNextVariableName(&Size, Name, &Guid);
    if (St != EFI_SUCCESS) return;
    ListedOnce(Seen, Name, Guid);
    UINTN DataSize = Data.size();
    UINT32 Attr = 0;
    St = SmmGetVariable(Name, &Guid, &Attr, &DataSize, Data.data());
    // Every listed variable can be read. Under the run-time rule a crafted
    // image can list a runtime copy whose name an earlier non-runtime copy
    // in another name form shadows, so only then may it be hidden.
    if (RuntimeRule && St == EFI_NOT_FOUND) continue;
    UINTN QuerySize = 0;
    const EFI_STATUS Query = SmmGetVariable(Name, &Guid, nullptr, &QuerySize, nullptr);
    ReadAgrees(St, DataSize, Query, QuerySize);
  }
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Input, size_t Length) {
  if (Length < 1 || Length > 0x10001) return 0;
  uint8_t Mode = Input[0];
  size_t Size = Length - 1;
  std::unique_ptr<uint8_t[]> Image(new uint8_t[Size ? Size : 1]);
  if (Size) memcpy(Image.get(), Input + 1, Size);

  VarstoreContextReset();
  UINT32 Header = 0;
  if (Mode & 1) {
    UINT32 H = FvHeaderLength(Image.get(), Size);
    if (H != 0) Header = H + FFS_FILE_HEADER_SIZE;
    AreaFileState(Image.get(), Size);
  }

  // One store on its own.
  VarStore S{};
  S.StoreBase = Image.get();
  S.StoreSize = Size;
  S.HeaderLength = Header;
  S.StoreFlags = STORE_FLAG_NON_VOLATILE;
  OpenStore(&S);
  ScanStore(&S);
  if (S.FreePtr < S.StoreBase || S.FreePtr > StoreEnd(&S)) __builtin_trap();
  // The rules a scan guarantees on any image.
  if (StoreAuditFailure(&S, 0) != nullptr) __builtin_trap();
  ReadAll(&S);

  // The same image as the main store of the driver.
  gStore->StoreConfig = (Mode >> 1) & (STORE_CONFIG_MFG_DEFAULTS | STORE_CONFIG_DEFAULTS_FIRST);
  VarStore M{};
  M.StoreBase = Image.get();
  M.StoreSize = Size;
  M.HeaderLength = Header;
  M.StoreFlags = STORE_FLAG_NON_VOLATILE;
  OpenStore(&M);
  BuildStoreArray(&M);
  for (UINT32 I = 0; I < gStore->StoreCount; I++) ReadAll(&gStore->StoreArray[I]);
  std::vector<uint8_t> Pool(NAME_CACHE_POOL_SIZE);
  NameCacheInstall(Pool.data(), Pool.size());
  NameCacheRebuild();
  // Nothing writes here: the cache and the default stores agree with store
  // searches as well.
  if (!sim::AuditDriver(nullptr, sim::kAuditSearch).empty()) __builtin_trap();
  if (Mode & 0x10) gFlags->AtRuntime = TRUE;
  ReadThroughDriver(Mode & 0x10);
  RefreshDefaultsStores();
  NameCacheRebuild();
  ReadThroughDriver(Mode & 0x10);
  return 0;
}
