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
#include "tools/store_session.h"

namespace varstore::tool {
namespace {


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

// Where the records of S begin (its header cut at its end, as the driver's
// walks start).
UINT8 *RecordsFrom(const VarStore *s) {
  return s->StoreBase + std::min<UINT64>(s->HeaderLength, s->StoreSize);
}

// The records the driver's walk takes, in address order: FirstRecord when
// it is usable, then NextRecord from there (which steps over unusable
// records whose Size it trusts and resumes behind the others), as
// FirstVariable and every enumeration walk.
std::vector<UINT8 *> DriverWalk(const VarStore *s) {
  std::vector<UINT8 *> out;
  VarRecord *r = s->FirstRecord;
  if (r == nullptr || r < s->StoreBase || r >= s->FreePtr) return out;
  if (IsRecordUsable(r, s)) out.push_back(r);
  for (r = NextRecord(r, s); r != nullptr; r = NextRecord(r, s)) out.push_back(r);
  return out;
}

// GUID table entries in use by the records a scan of S reads (the walk
// ScanStore makes): one past the highest index a record without a full GUID
// carries, deleted heads included; none when every record stores its GUID in
// full. ScanStore counts entry 0 even then, which is harmless for the driver
// (its walks are bounded by FreePtr) but would put a phantom entry over the
// last 16 bytes of a store whose records run to its end.
UINT16 GuidEntriesInUse(const VarStore *s) {
  std::vector<UINT8 *> records;
  if (s->StoreFlags & STORE_FLAG_DEFAULTS) {
    if (!IsRecordWellFormed(s->FirstRecord, s)) return 0;
    VarRecord *r = RecordsFrom(s);
    if (r > s->FirstRecord || !IsRecordWellFormed(r, s)) r = s->FirstRecord;
    for (; r != nullptr; r = NextRecord(r, s)) records.push_back(r);
  } else {
    records = DriverWalk(s);
  }
  int highest = -1;
  for (const UINT8 *r : records) {
    if (RecordFlags(r) & (NVAR_FLAG_GUID | NVAR_FLAG_DATA_ONLY)) continue;
    highest = std::max<int>(highest, r[NVAR_OFFSET_GUID]);
  }
  return static_cast<UINT16>(highest + 1);
}

// The free space of a scanned store, as offsets from its StoreBase: from the
// free pointer to the GUID table's lowest entry. The end lies below the
// begin when the table the indices need overlaps the records; nothing is
// free then.
struct FreeSpan {
  uint64_t begin = 0, end = 0;
  uint64_t programmed = 0;  // bytes other than 0xFF in [begin, end)
  std::optional<uint64_t> firstProgrammed;
};

FreeSpan FreeSpanOf(const VarStore *s, UINT16 guidCount) {
  FreeSpan f;
  const uint64_t table = GUID_TABLE_ENTRY_SIZE * static_cast<uint64_t>(guidCount);
  const uint64_t recordsFrom = static_cast<uint64_t>(RecordsFrom(s) - s->StoreBase);
  f.begin = static_cast<uint64_t>(s->FreePtr - s->StoreBase);
  f.end = std::max(recordsFrom, table < s->StoreSize ? s->StoreSize - table : 0);
  for (uint64_t i = f.begin; i < f.end; ++i) {
    if (s->StoreBase[i] == 0xFF) continue;
    if (!f.firstProgrammed) f.firstProgrammed = i;
    ++f.programmed;
  }
  return f;
}

constexpr const char *kNotWellFormed = "not well-formed";

// The first rule of IsRecordWellFormed that a record of a plausible Size
// (11 .. bytes left before the walk's bound) breaks.
std::string WellFormedProblem(const VarRecord *r, UINT16 size) {
  const UINT32 signature = RecordSignature(r);
  if (signature == 0xFFFFFFFFu) return "signature never written";
  if (signature != NVAR_SIGNATURE) return "signature " + HexNumber(signature, 8) + " is not \"NVAR\"";
  const UINT8 flags = RecordFlags(r);
  if (flags == NVAR_FLAGS_ERASED) return "flags erased (0xff)";
  if (flags & NVAR_FLAG_EXT_HEADER) {
    const UINT32 ext = ReadLe16(r + size - NVAR_EXT_SIZE_FIELD);
    if (ext == 0 || ext > size - NVAR_HEADER_SIZE) {
      return "extended header size " + std::to_string(ext) + " does not fit the record";
    }
    if ((flags & NVAR_FLAG_VALID) && (r[size - ext] & NVAR_EXT_FLAG_CHECKSUM) && RecordChecksum(r) != 0) {
      return "checksum does not add up (sum " + HexNumber(RecordChecksum(r), 2) + ")";
    }
  }
  return kNotWellFormed;
}

// What the walk could not pass at P, the first byte of a gap that does not
// begin with a record.
std::string GapCause(const UINT8 *p, const UINT8 *end) {
  const uint64_t left = static_cast<uint64_t>(end - p);
  if (left < NVAR_HEADER_SIZE && std::all_of(p, p + std::min<uint64_t>(left, 4), [](UINT8 b) { return b == 0xFF; })) {
    return "a torn record header";
  }
  if (left >= 4 && RecordSignature(p) == 0xFFFFFFFFu) {
    if (left >= NVAR_HEADER_SIZE && RecordSize(p) != 0xFFFF) return "an unfinished record whose Size leads to no record";
    return "erased bytes";
  }
  return "programmed bytes that are no record";
}

// The main store's records as the driver's walk meets them. Between two
// records the walk takes (and from the last one to the free pointer) the
// dump steps by Size over the damaged and unfinished records the walk
// steps over; where a Size leads nowhere a record begins, the bytes up to
// the record the walk resumes at are a gap: the record with that Size is
// shown as malformed (its variable is lost), and the well-formed records
// inside the gap (none when the Size was merely wrong) as records the
// driver never reads. Records nested in a variable's data (a default store)
// lie inside the record the walk takes and are not looked at.
template <typename Describe>
void WalkMainStore(const VarStore *s, UINT8 *recordsFrom, const UINT8 *base, Describe &&describe, StoreDump *d) {
  const std::vector<UINT8 *> taken = DriverWalk(s);
  UINT8 *const end = s->FreePtr;
  auto at = [&](const UINT8 *p) { return static_cast<uint64_t>(p - base); };
  // Where a Size the walk trusts may lead: the record it takes next, the
  // end of the records, a record's signature or erased bytes.
  auto lands = [&](const UINT8 *l, const UINT8 *target) {
    if (l == target || l == end) return true;
    if (l > end || static_cast<uint64_t>(end - l) < 4) return false;
    const UINT32 sig = RecordSignature(l);
    return sig == NVAR_SIGNATURE || sig == 0xFFFFFFFFu;
  };
  size_t next = 0;
  UINT8 *p = recordsFrom;
  while (p < end) {
    while (next < taken.size() && taken[next] < p) ++next;  // never: no step passes a taken record
    UINT8 *const target = next < taken.size() ? taken[next] : end;
    if (p == target) {
      d->records.push_back(describe(p, true));
      p += RecordSize(p);
      ++next;
      continue;
    }
    const bool header = static_cast<uint64_t>(end - p) >= NVAR_HEADER_SIZE;
    const UINT16 size = header ? RecordSize(p) : 0;
    const bool plausible = header && size >= NVAR_MIN_SIZE && size <= NVAR_MAX_SIZE && p + size <= target;
    // A well-formed record the walk does not take is one whose Size it does
    // not trust; a damaged one is stepped over when its Size lands.
    const bool wellFormed = header && IsRecordWellFormed(p, s);
    if (plausible && !wellFormed && lands(p + size, target)) {
      d->records.push_back(describe(p, true));
      p += size;
      continue;
    }
    WalkGap g;
    g.begin = at(p);
    g.end = at(target);
    if (target != end) g.resumedAt = at(target);
    const bool damagedRecord = header && RecordSignature(p) == NVAR_SIGNATURE && size >= NVAR_MIN_SIZE &&
                               size <= NVAR_MAX_SIZE;
    std::vector<std::pair<uint64_t, uint64_t>> covered;  // records of the dump inside the gap
    UINT8 *q = p;
    if (damagedRecord) {
      RecordInfo info = describe(p, true);
      const std::string sizeProblem =
          "Size " + HexNumber(size) + " leads to no record" +
          (g.resumedAt ? " (the walk resumes at " + HexNumber(*g.resumedAt, 4) + ")" : " (the walk ends)");
      // A Size that runs past the records fails the well-formed test too;
      // that is the same fault, told once.
      info.problem = info.kind == "malformed" && info.problem != kNotWellFormed ? info.problem + "; " + sizeProblem
                                                                                : sizeProblem;
      info.kind = "malformed";
      info.checksumOk.reset();
      info.head.reset();
      g.damaged = at(p);
      g.why = "bad Size " + HexNumber(size) + " at " + HexNumber(at(p), 4);
      covered.emplace_back(at(p), at(p) + NVAR_HEADER_SIZE);
      d->records.push_back(std::move(info));
      q = p + 1;
      // A variable whose data is a store (a default store) holds records of
      // its own, from its data's first byte; they belong to that variable
      // and are lost with it, not records of this store.
      UINTN nameSize = 0;
      UINT8 *data = nullptr;
      if (RecordFlags(p) & NVAR_FLAG_DATA_ONLY) {
        data = p + NVAR_OFFSET_DATA_ONLY;
      } else if (GetStoredNameSize(p, s, &nameSize)) {
        data = p + RecordNameOffset(p) + nameSize;
      }
      UINT8 *nested = data;
      while (nested != nullptr && nested + NVAR_HEADER_SIZE <= target && RecordSignature(nested) == NVAR_SIGNATURE &&
             IsRecordWellFormed(nested, s) && nested + RecordSize(nested) <= target) {
        nested += RecordSize(nested);
      }
      if (nested != data) {
        covered.emplace_back(at(p), at(nested));
        q = nested;
      }
    } else {
      g.why = GapCause(p, end);
    }
    // Signatures inside the gap: well-formed records there are never read;
    // a damaged one (its Size leads nowhere either) is shown as malformed.
    while (q + NVAR_HEADER_SIZE <= target) {
      if (RecordSignature(q) != NVAR_SIGNATURE) {
        ++q;
        continue;
      }
      const UINT16 qSize = RecordSize(q);
      const bool fits = qSize >= NVAR_MIN_SIZE && qSize <= NVAR_MAX_SIZE && q + qSize <= target;
      RecordInfo info = describe(q, false);
      if (info.problem.empty() && fits) {
        g.hidden.push_back(at(q));
        covered.emplace_back(at(q), at(q) + qSize);
        d->records.push_back(std::move(info));
        q += qSize;
        continue;
      }
      if (info.problem == kNotWellFormed) info.problem = "Size " + HexNumber(qSize) + " leads to no record";
      info.kind = "malformed";
      info.problem += " (inside bytes the walk passes over)";
      covered.emplace_back(at(q), at(q) + (fits ? qSize : NVAR_HEADER_SIZE));
      d->records.push_back(std::move(info));
      q += fits ? qSize : 1;
    }
    // Programmed bytes of no record. Behind a record whose Size leads
    // nowhere they are most likely its own bytes, which is not counted.
    for (UINT8 *b = g.damaged ? target : p; b < target; ++b) {
      if (*b == 0xFF) continue;
      const uint64_t o = at(b);
      if (std::none_of(covered.begin(), covered.end(), [&](const auto &c) { return o >= c.first && o < c.second; })) {
        ++g.programmed;
      }
    }
    d->store.gaps.push_back(std::move(g));
    p = target;
  }
  d->store.walkEnd = at(p);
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

  s->volatileImage.assign(kToolVolatileStoreSize, 0xFF);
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
  const FreeSpan mainFree = FreeSpanOf(main, GuidEntriesInUse(main));

  AreaInfo &a = d.area;
  a.size = main->StoreSize;
  a.fvHeaderLength = FvHeaderLength(base, main->StoreSize);
  a.headerLength = main->HeaderLength;
  a.stateByte = base[a.fvHeaderLength + FFS_OFFSET_STATE];
  a.state = AreaFileState(base, main->StoreSize);
  a.hasBackup = state_->file.hasBackup;
  a.which = state_->file.usingBackup ? "backup" : "main";
  if (a.hasBackup) a.otherState = state_->file.usingBackup ? state_->file.mainState : state_->file.backupState;
  a.freeOffset = mainFree.begin;
  a.freeEnd = mainFree.end;
  a.freeBytes = mainFree.end > mainFree.begin ? mainFree.end - mainFree.begin : 0;
  a.freeErased = mainFree.programmed == 0;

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
  const UINT16 guidCount = GuidEntriesInUse(&scanned);
  const FreeSpan free = FreeSpanOf(&scanned, guidCount);
  const uint64_t storeOffset = static_cast<uint64_t>(s->StoreBase - base);
  UINT8 *const recordsFrom = RecordsFrom(s);
  d.store.name = storeName;
  d.store.offset = storeOffset;
  d.store.size = s->StoreSize;
  d.store.recordsFrom = storeOffset + static_cast<uint64_t>(recordsFrom - s->StoreBase);
  d.store.freeOffset = storeOffset + free.begin;
  d.store.freeEnd = storeOffset + free.end;
  d.store.freeBytes = free.end > free.begin ? free.end - free.begin : 0;
  d.store.freeErased = free.programmed == 0;
  d.store.programmedBytes = free.programmed;
  if (free.firstProgrammed) d.store.firstProgrammed = storeOffset + *free.firstProgrammed;

  const uint64_t bound = std::max(free.begin, free.end);
  VarStore judged = scanned;
  judged.FreePtr = s->StoreBase + bound;
  // One record as the dump shows it: its kind by the driver's well-formed
  // test on a copy of the descriptor whose free pointer is the dump's bound,
  // so that a record keeps its kind wherever it lies.
  auto describe = [&](UINT8 *r, bool read) {
    const UINT16 size = RecordSize(r);
    RecordInfo info;
    info.offset = static_cast<uint64_t>(r - base);
    info.size = size;
    info.next = RecordNext(r);
    info.flags = RecordFlags(r);
    info.read = read;
    if (IsRecordWellFormed(r, &judged)) {
      info.kind = (info.flags & NVAR_FLAG_DATA_ONLY) ? "update" : (info.flags & NVAR_FLAG_VALID) ? "head" : "deleted";
      UINTN extSize = 0;
      const UINT8 *ext = GetRecordExtHeader(r, &judged, &extSize);
      if (ext && (ext[0] & NVAR_EXT_FLAG_CHECKSUM)) info.checksumOk = RecordChecksum(r) == 0;
    } else {
      info.kind = RecordSignature(r) == 0xFFFFFFFFu ? "unfinished" : "malformed";
      // The rules past the Size apply to a record that fits (a Size that
      // runs past the records is told by the walk that meets it).
      const bool fits = size >= NVAR_MIN_SIZE && size <= NVAR_MAX_SIZE && size <= static_cast<UINT64>(judged.FreePtr - r);
      info.problem = fits ? WellFormedProblem(r, size) : kNotWellFormed;
    }
    UINTN nameSize = 0;
    EFI_GUID guid{};
    if (!(info.flags & NVAR_FLAG_DATA_ONLY) && info.flags != NVAR_FLAGS_ERASED &&
        GetStoredNameSize(r, &judged, &nameSize) && GetRecordGuid(r, &judged, &guid)) {
      std::vector<CHAR16> name(nameSize + 1, 0);  // a one-byte name widens to twice its stored size
      UINTN bytes = name.size() * sizeof(CHAR16);
      if (GetRecordName(r, name.data(), &bytes, &guid, &judged, FALSE) == EFI_SUCCESS && judged.LastEnumerated == r) {
        info.id = VariableId{std::u16string(name.data()), guid};
      }
      judged.LastEnumerated = nullptr;
    }
    if (info.kind == "head" || info.kind == "update" || info.kind == "deleted") DescribeContents(r, &judged, &info);
    return info;
  };

  UINT8 *r = recordsFrom;
  if (s->StoreFlags & STORE_FLAG_DEFAULTS) {
    // A default store is read by the format test alone: the walk steps by
    // Size, over records that fail the test too, and ends at the first
    // implausible Size. The dump's walk goes on past the store's free
    // pointer (up to the GUID table) so that bytes the driver no longer
    // counts as records still show; the store reads as empty when its first
    // record is not well-formed.
    UINT8 *const driverEnd = IsRecordWellFormed(s->FirstRecord, s) ? s->FreePtr : recordsFrom;
    while (r + NVAR_HEADER_SIZE <= judged.FreePtr) {
      const UINT16 size = RecordSize(r);
      if (size < NVAR_MIN_SIZE || size > NVAR_MAX_SIZE || size > static_cast<UINT64>(judged.FreePtr - r)) break;
      d.records.push_back(describe(r, r < driverEnd));
      r += size;
    }
    d.store.walkEnd = static_cast<uint64_t>(r - base);
    // Signatures behind the point where the walk ended: records cut off from
    // every walk by the Size before them.
    for (UINT8 *p = r; p + NVAR_HEADER_SIZE <= judged.FreePtr; ++p) {
      if (RecordSignature(p) == NVAR_SIGNATURE) d.store.strayRecords.push_back(static_cast<uint64_t>(p - base));
    }
  } else {
    WalkMainStore(s, recordsFrom, base, describe, &d);
  }

  // Tie each update record to the head whose chain reaches it, following
  // Next while the records are ones the walks take (the chains FindChainEnd
  // walks: a Next to a head record ends the chain).
  std::map<uint64_t, RecordInfo *> byOffset;
  for (RecordInfo &r : d.records) byOffset[r.offset] = &r;
  const VarStore *links = (s->StoreFlags & STORE_FLAG_DEFAULTS) ? &judged : s;
  for (const RecordInfo &h : d.records) {
    if ((h.kind != "head" && h.kind != "deleted") || !h.read) continue;
    UINT8 *p = base + h.offset;
    while (IsRecordUsable(p, links) && RecordLinksForward(p, links)) {
      p += RecordNext(p);
      if (!IsRecordUsable(p, links)) break;
      auto it = byOffset.find(static_cast<uint64_t>(p - base));
      if (it == byOffset.end() || it->second->kind != "update" || it->second->head) break;
      it->second->head = h.offset;
    }
  }
  for (UINT16 i = 0; i < guidCount; ++i) {
    if (GUID_TABLE_ENTRY_SIZE * (i + 1u) > s->StoreSize) break;
    EFI_GUID g;
    CopyMem(&g, StoreEnd(s) - GUID_TABLE_ENTRY_SIZE * (i + 1u), sizeof g);
    d.guids.push_back(g);
  }
  return d;
}

std::vector<std::string> StoreView::Stores() const {
  std::vector<std::string> out = {"main"};
  if (state_->haveStd) out.push_back("StdDefaults");
  if (state_->haveMfg) out.push_back("MfgDefaults");
  return out;
}

const std::string &StoreView::Warning() const { return state_->warning; }

}  // namespace varstore::tool
