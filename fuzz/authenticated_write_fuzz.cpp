// libFuzzer target: CheckAuthenticatedWrite on arbitrary descriptors,
// authentication data and stored key variables, with a signature service
// that answers from the input.
//
// Input layout:
//   byte 0      variable: bits 0..2 pick the name/GUID (a private variable,
//               PK, KEK, db, dbx, OsRecoveryOrder, OsRecovery00A1, dbr);
//               bit 3 the pre-boot phase has ended; bit 4 "SystemAccess" = 0
//               with attributes BS (access granted); bit 5 "SecureBootSetup"
//               with byte 1 = 1 and attributes BS; bit 6 the signature
//               service is not bound
//   byte 1      the write's attributes (low byte; bit 0x10 included)
//   byte 2      existing AuthKind (0x01, 0x10, 0x20 bits as stored); bit
//               0x80: the variable exists (its data is chunk 3)
//   bytes 3..10 existing AuthCounter; bytes 11..42 existing KeyDigest
//   then four chunks, each a u16 length and its bytes: PK data, KEK data,
//   dbr data (each stored as that variable when not empty; lengths modulo
//   0x7000), the existing
//   variable's data; then a u16 length and the service script; the rest is
//   the write's data.
//
// The service reads one script byte per call: bit 0 set fails the call;
// for the digest-algorithm query the next byte is the algorithm; for the
// signer certificate and modulus, bit 1 answers the enrolled PK entry (as a
// genuine signer would), else the next byte is a length and that many
// script bytes are the answer; for the signer identity 32 script bytes (or
// zeros) are copied into the buffer, and bit 2 answers 31 bytes.
//
// Checked beyond the sanitizers (the data, key variables and existing data
// are exactly sized allocations or lie in an exactly sized store image):
//   - the result is one of the statuses the check documents;
//   - on EFI_SUCCESS the payload lies inside the caller's data, the counter
//     of an existing variable never moves back, and a write that the
//     service verified in no call was one that needs no verification (a
//     key variable in Setup Mode or unlocked, or an unsigned delete);
//   - a write asking for the count-based attribute is EFI_UNSUPPORTED.
//
// Campaign: scripts/fuzz authenticated_write_fuzz --seconds N (seeds from scripts/fuzz-seeds).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "auth/authenticated_write.h"
#include "auth/work_pool.h"
#include "auth/secure_boot_state.h"
#include "platform/base_lib.h"
#include "platform/guids.h"
#include "platform/signature_service.h"
#include "sim/store_image_builder.h"
#include "startup/varstore_context.h"
#include "store/store_array.h"

namespace {

constexpr EFI_GUID kVendor = {0x6D3F1A52, 0x0B4E, 0x4C8A, {0x9A, 0x1D, 0x2E, 0x57, 0xC0, 0x33, 0x81, 0x4F}};

struct Target {
  const char16_t *Name;
  const EFI_GUID *Guid;
};
const Target kTargets[8] = {
    {u"Var", &kVendor},
    {u"PK", &gEfiGlobalVariableGuid},
    {u"KEK", &gEfiGlobalVariableGuid},
    {u"db", &gEfiImageSecurityDatabaseGuid},
    {u"dbx", &gEfiImageSecurityDatabaseGuid},
    {u"OsRecoveryOrder", &gEfiGlobalVariableGuid},
    {u"OsRecovery00A1", &kVendor},
    {u"dbr", &gEfiImageSecurityDatabaseGuid},
};

struct Reader {
  const uint8_t *P;
  size_t N;
  uint8_t Byte() {
    if (N == 0) return 0;
    N--;
    return *P++;
  }
  std::vector<uint8_t> Take(size_t Want) {
    size_t K = Want < N ? Want : N;
    std::vector<uint8_t> V(P, P + K);
    P += K;
    N -= K;
    return V;
  }
  std::vector<uint8_t> Chunk() {
    size_t L = Byte();
    L |= (size_t)Byte() << 8;
    return Take(L % 0x7000);  // a stored variable must fit one record
  }
};

struct FuzzService {
  SIGNATURE_SERVICE_PROTOCOL Protocol;  // first: the driver holds a pointer to it
  Reader Script;
  std::vector<uint8_t> Pk;      // PK's data, for answers that name the enrolled key
  std::vector<uint8_t> Answer;  // service-owned bytes handed back
  uint8_t Algorithm;
  unsigned Verified;  // verification calls that succeeded
};
FuzzService gService;

// The enrolled key as the check reads it: the first entry of PK's first list.
std::vector<uint8_t> EnrolledKey() {
  const std::vector<uint8_t> &P = gService.Pk;
  if (P.size() < 28) return {};
  uint32_t ListSize = ReadLe32(P.data() + 16), Header = ReadLe32(P.data() + 20), Sig = ReadLe32(P.data() + 24);
  if (Sig < 16 || ListSize > P.size() || 28ull + Header + Sig > ListSize) return {};
  const uint8_t *K = P.data() + 28 + Header + 16;
  return std::vector<uint8_t>(K, K + Sig - 16);
}

EFI_STATUS EFIAPI FuzzCheckRsa(SIGNATURE_SERVICE_PROTOCOL *, const SIGNATURE_SERVICE_DESCRIPTOR *Key,
                               const SIGNATURE_SERVICE_DESCRIPTOR *Digest, const UINT8 *Signature, UINT64 Size,
                               UINT32) {
  if (Key->Size != 256 || Digest->Size != 32 || Size != 256 || Signature == nullptr) __builtin_trap();
  if (gService.Script.Byte() & 1) return EFI_SECURITY_VIOLATION;
  gService.Verified++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FuzzCheckSignedData(SIGNATURE_SERVICE_PROTOCOL *, const UINT8 *SignedData, UINT64 SignedSize,
                                      const UINT8 *Trusted, UINT64 TrustedSize, UINT8 **InOut, UINT64 *InOutSize,
                                      UINT8 Operation, UINT32) {
  // Touch what the driver hands over: ASan checks the ranges.
  volatile uint8_t Sink = 0;
  for (UINT64 I = 0; I < SignedSize; I++) Sink ^= SignedData[I];
  for (UINT64 I = 0; I < TrustedSize; I++) Sink ^= Trusted[I];
  (void)Sink;
  const uint8_t B = gService.Script.Byte();
  if (B & 1) return EFI_SECURITY_VIOLATION;
  switch (Operation) {
    case SIGNATURE_OP_DIGEST_ALGORITHM:
      **InOut = gService.Script.Byte() % 5;
      return EFI_SUCCESS;
    case SIGNATURE_OP_VERIFY_TRUSTED:
      if (TrustedSize == 0) __builtin_trap();
      gService.Verified++;
      return EFI_SUCCESS;
    case SIGNATURE_OP_SIGNER_CERTIFICATE:
    case SIGNATURE_OP_SIGNER_MODULUS:
      gService.Answer = (B & 2) ? EnrolledKey() : gService.Script.Take(gService.Script.Byte());
      *InOut = gService.Answer.data();
      *InOutSize = gService.Answer.size();
      gService.Verified++;
      return EFI_SUCCESS;
    case SIGNATURE_OP_SIGNER_IDENTITY: {
      std::vector<uint8_t> Id = gService.Script.Take(32);
      Id.resize(32);
      std::memcpy(*InOut, Id.data(), 32);  // the driver's 64-byte buffer
      *InOutSize = (B & 4) ? 31 : 32;
      gService.Verified++;
      return EFI_SUCCESS;
    }
    default:
      __builtin_trap();  // no other operation is ever asked for
  }
}

EFI_STATUS EFIAPI FuzzComputeDigest(SIGNATURE_SERVICE_PROTOCOL *, const EFI_GUID *, UINT64 Count,
                                    const VOID *const *Pieces, const UINT64 *Sizes, UINT8 *Output) {
  uint8_t H = 0;
  for (UINT64 I = 0; I < Count; I++) {
    const uint8_t *P = (const uint8_t *)Pieces[I];
    for (UINT64 J = 0; J < Sizes[I]; J++) H = (uint8_t)(H * 31 + P[J]);
  }
  if (gService.Script.Byte() & 1) return EFI_DEVICE_ERROR;
  std::memset(Output, H, 32);  // 32 bytes fit every buffer the driver passes
  return EFI_SUCCESS;
}

void Plant(sim::StoreImageBuilder &B, const char16_t *Name, const EFI_GUID &Guid, const std::vector<uint8_t> &Data,
           uint8_t Attrs) {
  sim::HeadSpec H;
  H.Name = Name;
  H.Guid = Guid;
  H.Data = Data;
  H.Runtime = false;
  if (Attrs != 0) H.Auth = sim::AuthSpec{Attrs, 0, {}};
  B.Head(H);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Input, size_t Length) {
  if (Length < 43 || Length > 0x30000) return 0;
  VarstoreContextReset();
  // The certificate check's work pool, as start-up sets it up.
  alignas(16) static UINT8 Pool[WORK_POOL_SIZE];
  PoolInitialize(Pool);
  const uint8_t Mode = Input[0];
  const Target &T = kTargets[Mode & 7];
  const UINT32 Attributes = Input[1];
  VarAuthInfo Info{};
  Info.AuthKind = Input[2] & 0x31;
  const bool Exists = (Input[2] & 0x80) != 0;
  std::memcpy(&Info.AuthCounter, Input + 3, 8);
  std::memcpy(Info.KeyDigest, Input + 11, 32);
  Reader R{Input + 43, Length - 43};
  std::vector<uint8_t> Pk = R.Chunk(), Kek = R.Chunk(), Dbr = R.Chunk(), Current = R.Chunk();
  std::vector<uint8_t> Script = R.Chunk();
  std::vector<uint8_t> Data = R.Take(R.N);

  // The stored key variables and access variables, in a store of exactly
  // the size they need.
  sim::StoreImageBuilder B(Pk.size() + Kek.size() + Dbr.size() + 0x400, 0);
  if (!Pk.empty()) Plant(B, u"PK", gEfiGlobalVariableGuid, Pk, 0x20);
  if (!Kek.empty()) Plant(B, u"KEK", gEfiGlobalVariableGuid, Kek, 0x20);
  if (!Dbr.empty()) Plant(B, u"dbr", gEfiImageSecurityDatabaseGuid, Dbr, 0x20);
  std::vector<uint8_t> Image = B.Image();
  VarStore Main{};
  Main.StoreBase = Image.data();
  Main.StoreSize = Image.size();
  Main.StoreFlags = STORE_FLAG_NON_VOLATILE;
  OpenStore(&Main);
  BuildStoreArray(&Main);
  // Volatile access variables in a store of their own.
  sim::StoreImageBuilder V(0x400, 0);
  if (Mode & 0x10) {
    sim::HeadSpec H;
    H.Name = u"SystemAccess";
    H.Guid = gSystemAccessGuid;
    H.Data = {0};
    H.Runtime = false;
    V.Head(H);
  }
  if (Mode & 0x20) {
    sim::HeadSpec H;
    H.Name = u"SecureBootSetup";
    H.Guid = gSecureBootVendorGuid;
    H.Data = {0, 1, 1, 1, 4, 4, 4};
    H.Runtime = false;
    V.Head(H);
  }
  std::vector<uint8_t> VolatileImage = V.Image();
  VarStore &Vol = gStore->StoreArray[gStore->StoreCount];
  Vol = VarStore{};
  Vol.StoreBase = VolatileImage.data();
  Vol.StoreSize = VolatileImage.size();
  OpenStore(&Vol);
  ScanStore(&Vol);
  gStore->VolatileStore = &Vol;
  gStore->StoreCount++;
  gSecureBoot->PreBootEnded = (Mode & 0x08) != 0;

  gService = FuzzService{};
  gService.Protocol = {FuzzCheckRsa, FuzzCheckSignedData, FuzzComputeDigest};
  gService.Script = Reader{Script.data(), Script.size()};
  gService.Pk = Pk;
  if (!(Mode & 0x40)) gSecureBoot->SignatureService = &gService.Protocol;

  const bool Enrolled = !Pk.empty();
  const bool Unlocked = UnsignedKeyUpdateAllowed();
  std::vector<uint8_t> CurrentCopy = Current;
  CurrentCopy.reserve(1);  // an existing variable with no data still has a data pointer
  const VOID *P = Data.empty() ? nullptr : Data.data();
  UINTN Size = Data.size();
  const UINT64 OldCounter = Info.AuthCounter;
  const EFI_STATUS S = CheckAuthenticatedWrite((const CHAR16 *)T.Name, T.Guid, Attributes, &P, &Size,
                                               Exists ? CurrentCopy.data() : nullptr, CurrentCopy.size(), &Info);

  if (S != EFI_SUCCESS && S != EFI_ALREADY_STARTED && S != EFI_UNSUPPORTED && S != EFI_SECURITY_VIOLATION &&
      S != EFI_INVALID_PARAMETER) {
    __builtin_trap();
  }
  if ((Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) && S != EFI_UNSUPPORTED) __builtin_trap();
  if (S == EFI_SUCCESS) {
    const uint8_t *Begin = Data.data();
    const uint8_t *Got = (const uint8_t *)P;
    const bool Untouched = Got == Begin && Size == Data.size();
    if (!Untouched && (Got < Begin || Got + Size > Begin + Data.size())) __builtin_trap();
    const bool Authenticated = ((Attributes | Info.AuthKind) & 0x30) != 0;
    if (Authenticated && Exists && Info.AuthCounter < OldCounter) __builtin_trap();
    const bool KeyVariable = (Mode & 7) != 0;
    const bool NeedsNoSignature = KeyVariable ? (!Enrolled || Unlocked) : (Unlocked && Exists);
    if (Authenticated && gService.Verified == 0 && !NeedsNoSignature) __builtin_trap();
  }
  return 0;
}
