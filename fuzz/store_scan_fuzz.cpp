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
// Short run (fuzz preset):
//   build/fuzz/store_scan_fuzz -dict=fuzz/store_scan_fuzz.dict -max_len=4096 -max_total_time=120 CORPUS_DIR
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "startup/varstore_context.h"
#include "store/store_array.h"
#include "store/variable_read.h"

namespace {

constexpr int kMaxSteps = 4096;  // an enumeration of a 64 KiB image cannot list more

void ReadAll(VarStore *S) {
  CHAR16 Name[0x8000];
  Name[0] = 0;
  EFI_GUID Guid{};
  std::vector<uint8_t> Data(0x10000);
  for (int Step = 0; Step < kMaxSteps; Step++) {
    UINTN Size = sizeof(Name);
    if (GetNextNameInStore(&Size, Name, &Guid, S) != EFI_SUCCESS) return;
    UINTN DataSize = Data.size();
    UINT32 Attr = 0;
    GetVariableFromStore(Name, &Guid, &Attr, &DataSize, Data.data(), S, nullptr);
    DataSize = 0;
    GetVariableFromStore(Name, &Guid, nullptr, &DataSize, nullptr, S, nullptr);
  }
  __builtin_trap();  // the walk must end
}

void ReadThroughDriver(bool RuntimeRule) {
  CHAR16 Name[0x8000];
  Name[0] = 0;
  EFI_GUID Guid{};
  std::vector<uint8_t> Data(0x10000);
  for (int Step = 0; Step < kMaxSteps; Step++) {
    UINTN Size = sizeof(Name);
    EFI_STATUS St = SmmGetNextVariableName(&Size, Name, &Guid);
    if (St != EFI_SUCCESS) return;
    UINTN DataSize = Data.size();
    UINT32 Attr = 0;
    St = SmmGetVariable(Name, &Guid, &Attr, &DataSize, Data.data());
    // Every listed variable can be read. Under the run-time rule a crafted
    // image can list a runtime copy whose name an earlier non-runtime copy
    // in another name form shadows, so only then may it be hidden.
    if (St != EFI_SUCCESS && St != EFI_ABORTED && !(RuntimeRule && St == EFI_NOT_FOUND)) __builtin_trap();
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
  if (Mode & 0x10) gFlags->AtRuntime = TRUE;
  ReadThroughDriver(Mode & 0x10);
  RefreshDefaultsStores();
  NameCacheRebuild();
  ReadThroughDriver(Mode & 0x10);
  return 0;
}
