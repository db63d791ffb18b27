// MemoryStoreOps: the StoreOps of stores that live only in memory (the
// volatile store, the scratch stores of a rebuild, and the main store when
// the platform has no usable flash). Writes cannot fail; the rewrite and area
// operations have nothing to do beyond clearing the record area.
#include "platform/base_lib.h"
#include "store/driver_state.h"
#include "store/store_state.h"
#include "write/flash_area.h"

namespace {

BOOLEAN MemoryBeginWrite(const StoreOps *This, UINT8 *Start, UINTN Length) {
  StoreChanged();  // [K7]
  (VOID) This;
  (VOID) Start;
  (VOID) Length;
  return TRUE;
}

BOOLEAN MemoryEndWrite(const StoreOps *This, UINT8 *Start, UINTN Length) {
  StoreChanged();  // [K7]
  (VOID) This;
  (VOID) Start;
  (VOID) Length;
  return TRUE;
}

BOOLEAN MemoryEraseRange(const StoreOps *This, UINT8 *Start, UINTN Length) {
  StoreChanged();  // [K7]
  (VOID) This;
  SetMem(Start, Length, 0xFF);
  return TRUE;
}

BOOLEAN MemoryWriteRange(const StoreOps *This, UINT8 *Destination, UINTN Length, const VOID *Source) {
  StoreChanged();  // [K7]
  (VOID) This;
  if (Length != 0 && Destination != Source) CopyMem(Destination, Source, Length);
  return TRUE;
}

// A memory image with a volume header keeps its two headers (volume and FFS
// file header); one without (the volatile store, a scratch store) is cleared
// whole.
EFI_STATUS MemoryBeginRewrite(const StoreOps *This, UINT8 *Image, UINTN Length) {
  StoreChanged();  // [K7]
  ReportStoreStatusCode(STATUS_STORE_ERASE_TYPE, STATUS_STORE_ERASE_VALUE, FALSE);
  UINT32 H = FvHeaderLength(Image, Length);
  UINTN Keep = H == 0 ? 0 : (UINTN)H + FFS_FILE_HEADER_SIZE;  // fits: FvHeaderLength checked it
  if (!This->BeginWrite(This, Image, Length)) return EFI_DEVICE_ERROR;
  BOOLEAN Ok = This->EraseRange(This, Image + Keep, Length - Keep);
  This->EndWrite(This, Image, Length);
  return Ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS MemoryEndRewrite(const StoreOps *This, BOOLEAN Failed, UINT8 *Image) {
  StoreChanged();  // [K7]
  (VOID) This;
  (VOID) Failed;
  (VOID) Image;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryConvertPointers(const StoreOps *This, UINT8 *NewImage) {
  StoreChanged();  // [K7]
  (VOID) This;
  (VOID) NewImage;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryCheckArea(const StoreOps *This, UINT8 *Image) {
  StoreChanged();  // [K7]
  (VOID) This;
  (VOID) Image;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryLoadArea(const StoreOps *This, UINT8 *Image, UINTN Length, BOOLEAN NoRepair,
                          UINT32 *HeaderLength) {
  StoreChanged();  // [K7]
  (VOID) This;
  (VOID) Image;
  (VOID) Length;
  (VOID) NoRepair;
  (VOID) HeaderLength;
  return EFI_SUCCESS;
}

}  // namespace

extern const StoreOps MemoryStoreOps = {
    MemoryBeginWrite,   MemoryEndWrite,        MemoryEraseRange, MemoryWriteRange, MemoryBeginRewrite,
    MemoryEndRewrite,   MemoryConvertPointers, MemoryCheckArea,  MemoryLoadArea,
};
