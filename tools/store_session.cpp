/*
 * Runs the driver's own store code on an image file by building, in memory, what that code expects
 * at start-up. Open copies the file into a simulated chip, then sets up the scratch pool, flash
 * layer, main store, store array, volatile store and name cache, in that order. The driver's
 * globals point into buffers held by State, so those buffers must live as long as the session.
 * Changes stay on the chip until Save compares it with the bytes first read.
 */
#include "tools/store_session.h"

#include <algorithm>

#include "platform/base_lib.h"
#include "sim/flash_chip.h"
#include "sim/flash_device_protocol.h"
#include "startup/varstore_context.h"
#include "store/record_format.h"
#include "store/store_array.h"
#include "store/var_store.h"
#include "tools/command.h"
#include "tools/image_file.h"
#include "tools/output_format.h"
#include "write/flash_area.h"
#include "write/scratch_pool.h"

namespace varstore::tool {
namespace {
// Where the simulated chip lies; any 4 KiB aligned address would do.
constexpr uint64_t kChipBase = 0xFF000000ull;
}  // namespace

std::string StatusText(EFI_STATUS status) {
  const char *name = EfiStatusName(status);
  return name ? name : HexNumber(status, 16);
}

struct StoreSession::State {
  NvramImageFile file;
  std::unique_ptr<sim::FlashChip> chip;
  std::unique_ptr<sim::FlashDeviceService> device;
  std::vector<uint8_t> image, volatileImage, scratch, cachePool;
  // The body runs before the members are destroyed, so the context lets go of the chip and buffers
  // while they still exist.
  ~State() { VarstoreContextReset(); }
};

std::unique_ptr<StoreSession> StoreSession::Open(const std::string &path, uint8_t storeConfig, uint64_t scratchSlot) {
  std::unique_ptr<StoreSession> session(new StoreSession());
  session->path_ = path;
  // State exists before the first step that can throw, so a failed Open also resets the context.
  session->state_ = std::make_unique<State>();
  State &s = *session->state_;
  s.file = ReadNvramImageFile(path);
  const uint64_t area = s.file.areaSize;
  // Rounds up to whole erase blocks: a file one byte longer than a block gets two.
  const uint64_t chipSize = (s.file.bytes.size() + sim::kFlashBlockSize - 1) / sim::kFlashBlockSize * sim::kFlashBlockSize;
  s.chip = std::make_unique<sim::FlashChip>(kChipBase, chipSize);
  std::copy(s.file.bytes.begin(), s.file.bytes.end(), s.chip->Data(kChipBase));
  s.device = std::make_unique<sim::FlashDeviceService>(*s.chip);

  VarstoreContextReset();
  const uint64_t slot = std::max(area, scratchSlot);
  // The pool size is passed as a UINT32, so a slot may be at most 0x55555555 bytes.
  if (3 * slot > 0xFFFFFFFFull) BadInput(path + ": area too large for the scratch pool");
  s.scratch.assign(3 * slot, 0);
  ScratchPoolSet(s.scratch.data(), static_cast<UINT32>(s.scratch.size()));
  // A backup address of 0 stands for an image with a single area.
  FlashAreaInit(kChipBase, s.file.hasBackup ? kChipBase + area : 0, s.device->Device());

  s.image.assign(area, 0xFF);
  VarStore main{};
  main.StoreBase = s.image.data();
  main.StoreSize = s.image.size();
  main.StoreFlags = STORE_FLAG_NON_VOLATILE;
  main.Ops = &gFlash->Area.Ops;
  EFI_STATUS st = main.Ops->LoadArea(main.Ops, main.StoreBase, main.StoreSize, TRUE, &main.HeaderLength);
  if (EFI_ERROR(st)) BadInput(path + ": no usable NVRAM area (" + StatusText(st) + ")");
  OpenStore(&main);
  gStore->StoreConfig = storeConfig;
  BuildStoreArray(&main);

  s.volatileImage.assign(kToolVolatileStoreSize, 0xFF);
  // With a full array the session opens without a volatile store.
  if (gStore->StoreCount < STORE_ARRAY_MAX) {
    VarStore *v = &gStore->StoreArray[gStore->StoreCount];
    *v = VarStore{};
    v->StoreBase = s.volatileImage.data();
    v->StoreSize = s.volatileImage.size();
    v->Ops = &MemoryStoreOps;
    OpenStore(v);
    ScanStore(v);
    gStore->VolatileStore = v;
    gStore->StoreCount++;
  }
  s.cachePool.assign(NAME_CACHE_POOL_SIZE, 0);
  NameCacheInstall(s.cachePool.data(), s.cachePool.size());
  // Comes last, when the store array is complete.
  NameCacheRebuild();
  return session;
}

StoreSession::~StoreSession() = default;

VarStore *StoreSession::Main() { return gStore->MainStore; }
uint64_t StoreSession::AreaSize() const { return state_->file.areaSize; }
bool StoreSession::UsingBackup() const { return state_->file.hasBackup && gFlash->Area.MainArea != kChipBase; }

sim::FlashChip &StoreSession::Chip() { return *state_->chip; }

void StoreSession::Save() {
  // Takes only the file's length, leaving out the padding of the last block.
  std::vector<uint8_t> bytes = state_->chip->Snapshot(kChipBase, state_->file.bytes.size());
  if (bytes == state_->file.bytes) return;  // flash did not change: leave the file alone
  WriteFileAtomically(path_, bytes);
}

}  // namespace varstore::tool
