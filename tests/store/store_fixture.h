// Shared set-up for the store tests: images built byte by byte with
// sim::StoreImageBuilder, descriptors opened over them, and a fresh driver
// context per test. Images live in exactly-sized heap buffers so that ASan
// reports any read past a store.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/guids.h"
#include "sim/store_image_builder.h"
#include "startup/varstore_context.h"
#include "store/store_array.h"
#include "store/variable_read.h"
#include "store/var_store.h"

namespace storetest {

using sim::Bytes;
using sim::HeadSpec;
using sim::StoreImageBuilder;
using sim::UpdateSpec;

inline constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
inline constexpr EFI_GUID kGuidB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
inline constexpr EFI_GUID kGuidC = {0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};

inline EFI_GUID NumberedGuid(uint32_t N) {
  EFI_GUID G = kGuidC;
  G.Data1 = 0x70000000u + N;
  return G;
}

inline HeadSpec Var(std::u16string Name, EFI_GUID Guid, Bytes Data, bool Runtime = true) {
  HeadSpec S;
  S.Name = std::move(Name);
  S.Guid = Guid;
  S.Data = std::move(Data);
  S.Runtime = Runtime;
  return S;
}

inline UpdateSpec Upd(Bytes Data) {
  UpdateSpec U;
  U.Data = std::move(Data);
  return U;
}

// An image copied into a buffer of exactly its size.
struct Image {
  explicit Image(const Bytes &B) : Size(B.size()), Data(new uint8_t[B.size() ? B.size() : 1]) {
    std::copy(B.begin(), B.end(), Data.get());
  }
  size_t Size;
  std::unique_ptr<uint8_t[]> Data;
  uint8_t *Ptr() { return Data.get(); }
};

// A descriptor over Img, opened (and scanned when Scan).
inline VarStore OpenOver(Image &Img, uint32_t HeaderLength = 0, uint8_t Flags = STORE_FLAG_NON_VOLATILE,
                         bool Scan = true) {
  VarStore S{};
  S.StoreBase = Img.Ptr();
  S.StoreSize = Img.Size;
  S.HeaderLength = HeaderLength;
  S.StoreFlags = Flags;
  OpenStore(&S);
  if (Scan) ScanStore(&S);
  return S;
}

inline std::u16string ToU16(const CHAR16 *S) { return std::u16string(S); }

// Reads a variable through GetVariableCore; empty optional-like pair.
struct ReadResult {
  EFI_STATUS Status;
  Bytes Data;
  UINT32 Attributes;
};

inline ReadResult Read(const std::u16string &Name, const EFI_GUID &Guid, bool Hooks = false) {
  UINTN Size = 0;
  UINT32 Attr = 0;
  auto Fn = Hooks ? SmmGetVariable : GetVariableCore;
  EFI_STATUS St = Fn(Name.c_str(), &Guid, &Attr, &Size, nullptr);
  ReadResult R{St, {}, Attr};
  if (St != EFI_BUFFER_TOO_SMALL) return R;
  Bytes Buf(Size ? Size : 1);
  R.Status = Fn(Name.c_str(), &Guid, &R.Attributes, &Size, Buf.data());
  Buf.resize(Size);
  R.Data = Buf;
  return R;
}

// Driver state around a main store (an NVRAM-area or plain image), an
// optional volatile store and an optional name cache.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { VarstoreContextReset(); }

  // Opens the main image, builds StoreArray with Config, appends the volatile
  // image (when given) and publishes the cache over a pool of PoolSize bytes
  // (0: no cache).
  void Start(const Bytes &MainImage, uint32_t HeaderLength, uint8_t Config, const Bytes *Volatile = nullptr,
             size_t PoolSize = NAME_CACHE_POOL_SIZE) {
    Main = std::make_unique<Image>(MainImage);
    gStore->StoreConfig = Config;
    VarStore M = OpenOver(*Main, HeaderLength, STORE_FLAG_NON_VOLATILE, false);
    BuildStoreArray(&M);
    if (Volatile != nullptr) {
      Vol = std::make_unique<Image>(*Volatile);
      VarStore *V = &gStore->StoreArray[gStore->StoreCount];
      *V = VarStore{};
      V->StoreBase = Vol->Ptr();
      V->StoreSize = Vol->Size;
      V->StoreFlags = 0;
      OpenStore(V);
      ScanStore(V);
      gStore->StoreCount++;
      gStore->VolatileStore = V;
    }
    if (PoolSize != 0) {
      Pool.assign(PoolSize, 0);
      NameCacheInstall(Pool.data(), PoolSize);
      NameCacheRebuild();
    }
  }

  std::unique_ptr<Image> Main, Vol;
  std::vector<uint8_t> Pool;
};

}  // namespace storetest
