// StoreView over the driver's store code.
//
// Opening follows what the driver does with an NVRAM area at start-up, minus
// every write: the current area is copied into memory, a non-volatile
// descriptor without StoreOps (read-only) is opened over it, the hand-over
// StoreConfig is set and BuildStoreArray arranges the main store and its
// default stores (scanning the main store); an empty volatile store is
// appended as start-up appends it. No name cache is published, so every
// lookup searches the stores as FindVariable does without one.
//
// The driver keeps its stores in the global context gVarstore; a StoreView
// owns that context between Open and its destruction, which resets it.
#include "tools/store_view.h"

#include <algorithm>
#include <map>
#include <vector>

#include "platform/base_lib.h"
#include "startup/varstore_context.h"
#include "store/record_format.h"
#include "store/store_array.h"
#include "store/var_store.h"
#include "store/variable_read.h"
#include "tools/command.h"
#include "tools/image_file.h"
#include "tools/output_format.h"

namespace varstore::tool {
namespace {

constexpr size_t kVolatileStoreSize = 0x10000;

std::string StatusText(EFI_STATUS status) {
  const char *name = EfiStatusName(status);
  return name ? name : HexNumber(status, 16);
}

// The attributes, the record's own value bytes and the authentication data
// of a well-formed record (a head's value lies between its name and its
// extended header, an update's between its 10-byte header and its extended
// header). Parts that do not fit the record are left out.
void DescribeContents(VarRecord *r, const VarStore *s, RecordInfo *info) {
  const UINT16 size = RecordSize(r);
  UINTN extSize = 0;
  UINT8 *ext = GetRecordExtHeader(r, s, &extSize);
  if (ext && extSize >= 1) info->extFlags = ext[0];
  if (ext && extSize >= NVAR_EXT_OFFSET_AUTH_COUNTER + 8 + NVAR_EXT_SIZE_FIELD && (RecordFlags(r) & NVAR_FLAG_AUTH_WRITE)) {
    info->authCounter = ReadLe64(ext + NVAR_EXT_OFFSET_AUTH_COUNTER);
  }
  uint64_t begin = NVAR_OFFSET_DATA_ONLY;
  if (!(RecordFlags(r) & NVAR_FLAG_DATA_ONLY)) {
    UINT32 attributes = 0;
    if (GetRecordAttributes(r, s, &attributes) == EFI_SUCCESS) info->attributes = attributes;
    UINTN nameSize = 0;
    if (!GetStoredNameSize(r, s, &nameSize)) return;
    begin = RecordNameOffset(r) + nameSize;
  }
  const uint64_t end = size - (ext ? extSize : 0);
  if (begin <= end) info->data.assign(r + begin, r + end);
}

}  // namespace

struct StoreView::State {
  NvramImageFile file;
  std::vector<uint8_t> image;      // the current area, as the driver's SMRAM copy would hold it
  std::vector<uint8_t> volatileImage;
  VarStore stdDefaults{}, mfgDefaults{};  // where the two default stores lie, to name them
  bool haveStd = false, haveMfg = false;
  std::string warning;

  ~State() { VarstoreContextReset(); }

  std::string Label(const VarStore *s) const {
    if (s == gStore->MainStore) return "main";
    if (s == gStore->VolatileStore) return "volatile";
    if (haveMfg && s->StoreBase == mfgDefaults.StoreBase && s->StoreSize == mfgDefaults.StoreSize) return "MfgDefaults";
    if (haveStd && s->StoreBase == stdDefaults.StoreBase && s->StoreSize == stdDefaults.StoreSize) return "StdDefaults";
    return "store " + std::to_string(StoreIndexOf(s));
  }
};

StoreView::StoreView(std::unique_ptr<State> state) : state_(std::move(state)) {}
StoreView::StoreView(StoreView &&) noexcept = default;
StoreView &StoreView::operator=(StoreView &&) noexcept = default;
StoreView::~StoreView() = default;

StoreView StoreView::Open(const std::string &path, uint8_t storeConfig) {
  auto s = std::make_unique<State>();
  s->file = ReadNvramImageFile(path);
  s->warning = s->file.warning;
  const uint8_t *area = s->file.Current();
  s->image.assign(area, area + s->file.areaSize);

  VarstoreContextReset();
  VarStore main{};
  main.StoreBase = s->image.data();
  main.StoreSize = s->image.size();
  main.HeaderLength = FvHeaderLength(main.StoreBase, main.StoreSize) + FFS_FILE_HEADER_SIZE;
  main.StoreFlags = STORE_FLAG_NON_VOLATILE;
  main.Ops = nullptr;  // read-only: nothing may change the image
  OpenStore(&main);
  s->haveStd = OpenDefaultsStore(u"StdDefaults", &main, &s->stdDefaults);
  s->haveMfg = OpenDefaultsStore(u"MfgDefaults", &main, &s->mfgDefaults);

  gStore->StoreConfig = storeConfig;
  BuildStoreArray(&main);

  s->volatileImage.assign(kVolatileStoreSize, 0xFF);
  if (gStore->StoreCount < STORE_ARRAY_MAX) {
    VarStore *v = &gStore->StoreArray[gStore->StoreCount];
    *v = VarStore{};
    v->StoreBase = s->volatileImage.data();
    v->StoreSize = s->volatileImage.size();
    v->HeaderLength = 0;
    v->StoreFlags = 0;
    OpenStore(v);
    ScanStore(v);
    gStore->VolatileStore = v;
    gStore->StoreCount++;
  }
  return StoreView(std::move(s));
}

std::vector<ListedVariable> StoreView::List() {
  std::vector<ListedVariable> out;
  std::vector<CHAR16> name(128, 0);
  EFI_GUID guid{};
  // Every listed name is a distinct live head of some store, so the walk
  // cannot list more names than the stores have records of 11 bytes.
  uint64_t bound = 16;
  for (uint32_t i = 0; i < gStore->StoreCount; ++i) bound += gStore->StoreArray[i].StoreSize / NVAR_MIN_SIZE;
  while (true) {
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS st = SmmGetNextVariableName(&size, name.data(), &guid);
    if (st == EFI_BUFFER_TOO_SMALL) {
      name.resize(size / sizeof(CHAR16) + 1, 0);
      continue;
    }
    if (st == EFI_NOT_FOUND) break;
    if (EFI_ERROR(st)) Fail("GetNextVariableName failed: " + StatusText(st));
    if (out.size() >= bound) Fail("GetNextVariableName does not come to an end");

    ListedVariable v;
    v.id = VariableId{std::u16string(name.data()), guid};
    UINTN dataSize = 0;
    st = GetVariableCore(name.data(), &guid, &v.attributes, &dataSize, nullptr);
    if (st != EFI_SUCCESS && st != EFI_BUFFER_TOO_SMALL) {
      Fail("GetVariable of listed " + EfivarName(v.id) + " failed: " + StatusText(st));
    }
    v.size = dataSize;
    VarStore *store = nullptr;
    if (FindVariable(name.data(), &guid, nullptr, &store, nullptr, nullptr, nullptr, nullptr, nullptr) && store) {
      v.store = state_->Label(store);
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::optional<VariableValue> StoreView::Get(const VariableId &id) {
  VariableValue v;
  v.id = id;
  UINTN size = 0;
  EFI_STATUS st = GetVariableCore(id.name.c_str(), &id.guid, &v.attributes, &size, nullptr);
  if (st == EFI_NOT_FOUND) return std::nullopt;
  if (st == EFI_BUFFER_TOO_SMALL) {
    v.data.resize(size);
    st = GetVariableCore(id.name.c_str(), &id.guid, &v.attributes, &size, v.data.data());
    v.data.resize(size);
  }
  if (st != EFI_SUCCESS) Fail("GetVariable of " + EfivarName(id) + " failed: " + StatusText(st));
  VarStore *store = nullptr;
  if (FindVariable(id.name.c_str(), &id.guid, nullptr, &store, nullptr, nullptr, nullptr, nullptr, nullptr) && store) {
    v.store = state_->Label(store);
  }
  return v;
}

StoreDump StoreView::Dump(const std::string &storeName) {
  StoreDump d;
  VarStore *main = gStore->MainStore;
  UINT8 *base = main->StoreBase;
  const UINT8 *mainGuidBottom = StoreEnd(main) - GUID_TABLE_ENTRY_SIZE * static_cast<UINT64>(main->GuidCount);

  AreaInfo &a = d.area;
  a.size = main->StoreSize;
  a.fvHeaderLength = FvHeaderLength(base, main->StoreSize);
  a.headerLength = main->HeaderLength;
  a.stateByte = base[a.fvHeaderLength + FFS_OFFSET_STATE];
  a.state = AreaFileState(base, main->StoreSize);
  a.hasBackup = state_->file.hasBackup;
  a.which = state_->file.usingBackup ? "backup" : "main";
  if (a.hasBackup) a.otherState = state_->file.usingBackup ? state_->file.mainState : state_->file.backupState;
  a.freeOffset = static_cast<uint64_t>(main->FreePtr - base);
  a.freeEnd = static_cast<uint64_t>(mainGuidBottom - base);
  a.freeErased = std::all_of(static_cast<const UINT8 *>(main->FreePtr), mainGuidBottom, [](UINT8 b) { return b == 0xFF; });

  // The store to walk, as readers see it (s), and a scanned copy of it
  // (scanned) for the GUID count and the free pointer: a default store is
  // never scanned by the driver (its records are bounded by its end and it
  // has no GUID count of its own), so the copy tells where its records end.
  VarStore *s = main;
  VarStore scanned = *main;
  if (storeName != "main") {
    const bool isStd = storeName == "StdDefaults", isMfg = storeName == "MfgDefaults";
    if (!isStd && !isMfg) BadInput("unknown store '" + storeName + "' (main, StdDefaults, MfgDefaults)");
    if (!(isStd ? state_->haveStd : state_->haveMfg)) Fail("the image has no " + storeName + " variable");
    s = isStd ? &state_->stdDefaults : &state_->mfgDefaults;
    scanned = *s;
    ScanStore(&scanned);
  }
  const UINT8 *guidBottom = StoreEnd(s) - GUID_TABLE_ENTRY_SIZE * static_cast<UINT64>(scanned.GuidCount);
  d.store.name = storeName;
  d.store.offset = static_cast<uint64_t>(s->StoreBase - base);
  d.store.size = s->StoreSize;
  d.store.freeOffset = static_cast<uint64_t>(scanned.FreePtr - base);
  d.store.freeEnd = static_cast<uint64_t>(guidBottom - base);
  d.store.freeErased = std::all_of(static_cast<const UINT8 *>(scanned.FreePtr), guidBottom,
                                   [](UINT8 b) { return b == 0xFF; });

  // Records in address order, each judged by the driver's well-formed test.
  // The walk steps by Size as NextRecord does, past FreePtr too (up to the
  // GUID table) so that bytes the driver no longer counts as records still
  // show; it ends at the first implausible Size.
  UINT8 *r = s->StoreBase + s->HeaderLength;
  while (r + NVAR_HEADER_SIZE <= guidBottom) {
    const UINT16 size = RecordSize(r);
    if (size < NVAR_MIN_SIZE || size > NVAR_MAX_SIZE || size > static_cast<UINT64>(guidBottom - r)) break;
    RecordInfo info;
    info.offset = static_cast<uint64_t>(r - base);
    info.size = size;
    info.next = RecordNext(r);
    info.flags = RecordFlags(r);
    if (IsRecordWellFormed(r, s)) {
      info.kind = (info.flags & NVAR_FLAG_DATA_ONLY) ? "update" : (info.flags & NVAR_FLAG_VALID) ? "head" : "deleted";
    } else {
      info.kind = RecordSignature(r) == 0xFFFFFFFFu ? "unfinished" : "malformed";
    }
    UINTN nameSize = 0;
    EFI_GUID guid{};
    if (!(info.flags & NVAR_FLAG_DATA_ONLY) && info.flags != NVAR_FLAGS_ERASED && GetStoredNameSize(r, s, &nameSize) &&
        GetRecordGuid(r, s, &guid)) {
      std::vector<CHAR16> name(nameSize + 1, 0);  // a one-byte name widens to twice its stored size
      UINTN bytes = name.size() * sizeof(CHAR16);
      VarRecord *saved = s->LastEnumerated;
      if (GetRecordName(r, name.data(), &bytes, &guid, s, FALSE) == EFI_SUCCESS && s->LastEnumerated == r) {
        info.id = VariableId{std::u16string(name.data()), guid};
      }
      s->LastEnumerated = saved;
    }
    if (info.kind == "head" || info.kind == "update" || info.kind == "deleted") DescribeContents(r, s, &info);
    d.records.push_back(std::move(info));
    r += size;
  }
  // Tie each update record to the head whose chain reaches it, following
  // Next while the records are well-formed (the chains FindChainEnd walks).
  std::map<uint64_t, RecordInfo *> byOffset;
  for (RecordInfo &r : d.records) byOffset[r.offset] = &r;
  for (const RecordInfo &h : d.records) {
    if (h.kind != "head" && h.kind != "deleted") continue;
    UINT8 *p = base + h.offset;
    while (IsRecordWellFormed(p, s) && RecordNext(p) != NVAR_NEXT_NONE) {
      p += RecordNext(p);
      if (!IsRecordWellFormed(p, s)) break;
      auto it = byOffset.find(static_cast<uint64_t>(p - base));
      if (it == byOffset.end() || it->second->kind != "update" || it->second->head) break;
      it->second->head = h.offset;
    }
  }
  for (UINT16 i = 0; i < scanned.GuidCount; ++i) {
    EFI_GUID g;
    CopyMem(&g, StoreEnd(s) - GUID_TABLE_ENTRY_SIZE * (i + 1u), sizeof g);
    d.guids.push_back(g);
  }
  return d;
}

const std::string &StoreView::Warning() const { return state_->warning; }

}  // namespace varstore::tool
