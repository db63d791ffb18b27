// Seeded model test: random stores laid out by the builder (creations,
// update chains with unfinished, damaged and unlinked records, deletions and
// re-creations, duplicates between the main store and StdDefaults) against a
// plain model of what a reader must see: the copy in the earliest store, and
// an enumeration listing each variable once in store and address order.
#include <algorithm>
#include <map>
#include <random>
#include <tuple>

#include "sim/store_audit_host.h"
#include "store_fixture.h"

namespace storetest {
namespace {

const EFI_GUID kGuids[] = {kGuidA, kGuidB, kGuidC};

struct Key {
  std::u16string Name;
  int Guid;  // index into kGuids; -1 = DefaultsVariableGuid
  bool operator<(const Key &O) const { return std::tie(Name, Guid) < std::tie(O.Name, O.Guid); }
};

struct Live {
  Key K;
  Bytes Value;
  bool Runtime;
};

EFI_GUID GuidOf(int G) { return G < 0 ? gDefaultsVariableGuid : kGuids[G]; }

// Lays out Count random operations into B with GUIDs kGuids[First ..
// First + Span); returns the live variables in address order of their heads.
std::vector<Live> Populate(std::mt19937 &Rng, StoreImageBuilder &B, int Count, int First, int Span) {
  static const std::u16string Names[] = {u"Boot0000", u"boot0000",          u"BootOrder", u"Lang",
                                         u"LongVariableName1", u"LongVariableName2", u"$Meta", u"9Lives",
                                         u"\u0101Wide", u"Z"};
  struct State {
    size_t Head;
    Live L;
    bool Cut;  // a damaged record is linked: later updates are unreachable
  };
  std::map<Key, State> Open;
  auto R = [&](int N) { return int(Rng() % unsigned(N)); };
  for (int I = 0; I < Count; I++) {
    Key K{Names[R(10)], First + R(Span)};
    auto It = Open.find(K);
    if (It == Open.end()) {
      Bytes V(1 + R(6), uint8_t(R(256)));
      bool Runtime = R(2);
      size_t H = B.Head(Var(K.Name, GuidOf(K.Guid), V, Runtime));
      Open[K] = State{H, Live{K, V, Runtime}, false};
      continue;
    }
    State &S = It->second;
    int Op = R(10);
    if (Op < 6) {
      UpdateSpec U = Upd(Bytes(1 + R(6), uint8_t(R(256))));
      int Kind = R(8);
      if (Kind == 0) U.Raw.Signature = false;  // unfinished write, linked
      if (Kind == 1) {                         // damaged (bad checksum), linked
        U.Raw.Checksum = true;
        U.Raw.CorruptChecksum = true;
      }
      if (Kind == 2) U.Link = false;  // written, never linked
      B.Update(S.Head, U);
      if (Kind <= 1) S.Cut = true;
      if (Kind >= 3 && !S.Cut) S.L.Value = U.Data;
    } else if (Op < 8) {
      B.Delete(S.Head);
      Open.erase(It);
    }
  }
  std::vector<State> Ordered;
  for (auto &[K, S] : Open) Ordered.push_back(S);
  std::sort(Ordered.begin(), Ordered.end(), [](const State &A, const State &C) { return A.Head < C.Head; });
  std::vector<Live> Out;
  for (auto &S : Ordered) Out.push_back(S.L);
  return Out;
}

class StoreModel : public StoreFixture {};

TEST_F(StoreModel, RandomStoresMatchTheModel) {
  for (uint32_t Seed = 1; Seed <= 400; Seed++) {
    SCOPED_TRACE(testing::Message() << "seed " << Seed);
    std::mt19937 Rng(Seed);
    // Main store and StdDefaults share GUIDs A and B (so they share
    // variables); the volatile store uses all three, so it shares names and
    // GUIDs with the main store too (two variables to an enumeration, the
    // main copy first to a reader).
    StoreImageBuilder D(0x800);
    std::vector<Live> Defaults = Populate(Rng, D, 1 + Rng() % 12, 0, 2);
    auto M = StoreImageBuilder::NvramArea(0x8000);
    std::vector<Live> MainVars = Populate(Rng, M, 1 + Rng() % 40, 0, 2);
    M.Head(Var(u"StdDefaults", gDefaultsVariableGuid, D.Image(), false));
    MainVars.push_back(Live{Key{u"StdDefaults", -1}, D.Image(), false});
    StoreImageBuilder V(0x1000);
    std::vector<Live> VolVars = Populate(Rng, V, Rng() % 10, 0, 3);
    bool DefaultsFirst = Rng() % 2;
    size_t Pool = (Rng() % 3 == 0) ? 5 * sizeof(NameCacheNode) : ((Rng() % 2) ? NAME_CACHE_POOL_SIZE : 0);
    bool Runtime = Rng() % 4 == 0;

    VarstoreContextReset();
    Bytes VI = V.Image();
    Start(M.Image(), (uint32_t)M.HeaderLength(), DefaultsFirst ? STORE_CONFIG_DEFAULTS_FIRST : 0, &VI, Pool);
    gFlags->AtRuntime = Runtime;
    // The builder's images hold damaged, unfinished and unlinked records:
    // the strict rules do not apply; nothing writes, so the searches do.
    ASSERT_EQ(sim::AuditDriver(nullptr, sim::kAuditSearch), "") << "after start";

    struct ModelStore {
      const std::vector<Live> *Vars;
      bool SkipDuplicates;
      bool NonVolatile;
    };
    std::vector<ModelStore> Order;
    if (DefaultsFirst) {
      Order = {{&Defaults, true, true}, {&MainVars, true, true}, {&VolVars, false, false}};
    } else {
      Order = {{&MainVars, false, true}, {&Defaults, true, true}, {&VolVars, false, false}};
    }

    // Reads: the earliest store holding the variable decides.
    std::map<Key, std::pair<const Live *, bool>> Visible;
    for (const auto &S : Order) {
      for (const Live &L : *S.Vars) Visible.emplace(L.K, std::make_pair(&L, S.NonVolatile));
    }
    for (const auto &[K, Found] : Visible) {
      const Live *L = Found.first;
      std::string Label(K.Name.begin(), K.Name.end());
      ReadResult R = Read(K.Name, GuidOf(K.Guid));
      if (Runtime && !L->Runtime) {
        EXPECT_EQ(R.Status, EFI_NOT_FOUND) << Label;
        continue;
      }
      ASSERT_EQ(R.Status, EFI_SUCCESS) << Label;
      EXPECT_EQ(R.Data, L->Value) << Label;
      EXPECT_EQ(R.Attributes, (L->Runtime ? 0x04u : 0u) | 0x02u | (Found.second ? 0x01u : 0u)) << Label;
    }
    EXPECT_EQ(Read(u"NeverWritten", kGuidA).Status, EFI_NOT_FOUND);

    // Enumeration: store order, address order, a skipping store drops what
    // any earlier store holds (listed or not), runtime-only at run time.
    std::vector<Key> Expected;
    for (size_t S = 0; S < Order.size(); S++) {
      for (const Live &L : *Order[S].Vars) {
        if (Runtime && !L.Runtime) continue;
        bool Held = false;
        for (size_t E = 0; E < S && Order[S].SkipDuplicates; E++) {
          if (Order[E].NonVolatile != Order[S].NonVolatile) continue;
          for (const Live &P : *Order[E].Vars) Held = Held || !(P.K < L.K || L.K < P.K);
        }
        if (!Held) Expected.push_back(L.K);
      }
    }
    std::vector<Key> Listed;
    CHAR16 Name[64] = {0};
    EFI_GUID G{};
    for (int Guard = 0; Guard < 500; Guard++) {
      UINTN Size = sizeof(Name);
      EFI_STATUS St = SmmGetNextVariableName(&Size, Name, &G);
      if (St != EFI_SUCCESS) {
        EXPECT_EQ(St, EFI_NOT_FOUND);
        break;
      }
      int Index = -1;
      for (int I = 0; I < 3; I++) Index = GuidEqual(&G, &kGuids[I]) ? I : Index;
      Listed.push_back(Key{Name, Index});
    }
    ASSERT_EQ(sim::AuditDriver(nullptr, sim::kAuditSearch), "") << "after the reads";
    ASSERT_EQ(Listed.size(), Expected.size());
    for (size_t I = 0; I < Listed.size(); I++) {
      EXPECT_EQ(Listed[I].Name, Expected[I].Name) << I;
      EXPECT_EQ(Listed[I].Guid, Expected[I].Guid) << I;
    }
  }
}

}  // namespace
}  // namespace storetest
