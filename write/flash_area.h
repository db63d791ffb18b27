// Flash access layer: the two StoreOps implementations, the flash-backed
// store's FlashArea with its main and backup NVRAM areas, the area state
// bytes, the ScratchPool and the status codes reported on flash failures.
//
// MemoryStoreOps serves stores that live only in memory (the volatile store,
// scratch stores of a rebuild, and the main store when the platform has no
// usable flash). The flash area's table (a copy of the FlashStoreOps
// template, first member of FlashArea) serves the flash-backed main store: it
// keeps the store image in SMRAM and the NVRAM area in flash in step, so
// that the image always shows what flash holds, even after a failed flash
// operation. See write/flash_area.cpp for the numbered invariants.
#pragma once

#include "platform/flash_device.h"
#include "platform/status_code.h"
#include "store/record_format.h"
#include "store/store_ops.h"
#include "write/scratch_pool.h"

// ---- Area state (the FFS file State byte, read inverted) ----
//
// The state of an NVRAM area is the State byte of its FFS file header at
// area + H + 23 (H: FvHeaderLength, store/record_format.h), read inverted:
// value = stored byte XOR 0xFF; a stored 0xFF, or an area without a usable
// "_FVH" header, reads as EFI_FILE_HEADER_INVALID (AreaFileState). The bits
// are the PI file-state bits EFI_FILE_*; the values this system meets
// (inverted form; the stored byte in brackets):
#define AREA_STATE_REWRITING 0x03u   // [0xFC] headers written, records not yet complete
#define AREA_STATE_COMPLETE 0x07u    // [0xF8] complete, written by another agent, not yet taken over
#define AREA_STATE_IN_USE 0x0Fu      // [0xF0] complete and in use by this driver (also a rebuilt header)
#define AREA_STATE_SUPERSEDED 0x1Fu  // [0xE0] replaced by the other area

// TRUE when the main area is the one to use. An area is valid when its
// state has EFI_FILE_DATA_VALID and is below EFI_FILE_HEADER_INVALID;
// *BackupValid (optional) receives whether the backup is valid. A complete
// area not yet taken over (0x07) beats one in use (0x0F); a superseded one
// (0x1F) always loses; with two equal candidates the main area wins.
BOOLEAN PreferMainArea(UINT8 MainState, UINT8 BackupState, BOOLEAN *BackupValid);

// *Image in: an image start; out: the address of its state byte. *Bits in:
// the state bits to set; out: the stored byte with those bits set (setting a
// state bit clears the stored bit): (NOT bits) AND the stored byte.
// EFI_INVALID_PARAMETER for no bits, EFI_DEVICE_ERROR for an image without a
// usable header.
EFI_STATUS SetStateBits(UINT8 **Image, UINT8 *Bits);

// TRUE when the image already has a usable header whose FvLength is Length.
// Otherwise, with Rebuild, writes the minimal header into the image
// (FvLength = Length, "_FVH", HeaderLength 72, ExtHeaderOffset 0) and the
// state byte 0xF0 at image + 72 + 23; FALSE either way. Images too short to
// hold the two headers are never written.
BOOLEAN EnsureAreaHeader(UINT8 *Image, UINTN Length, BOOLEAN Rebuild);

// ---- FlashArea ----
//
// The flash-backed store's object. Its first member is its StoreOps table,
// so the table pointer the store descriptor holds is the object's address.
// Field order up to FlashDevice is fixed; later fields are this layer's own.
struct FlashArea {
  StoreOps Ops;
  EFI_PHYSICAL_ADDRESS BackupArea;  // the second NVRAM area, 0 when there is none
  INT64 ImageDelta;                 // MainArea - image address: image address + ImageDelta = flash address
  EFI_PHYSICAL_ADDRESS MainArea;    // the area that currently holds the main store
  struct FlashDevice *FlashDevice;  // the platform's flash functions
  // Length of the image last loaded or rewritten (0 before): bounds the
  // image re-read after a failed erase that touched bytes outside its range.
  UINT64 ImageSize;
  // TRUE between a BeginRewrite that swapped MainArea and BackupArea and the
  // EndRewrite that publishes or undoes that swap.
  BOOLEAN RewritePending;
};

// State of this layer inside the driver context.
struct FlashLayerState {
  FlashArea Area;
  ScratchPool Scratch;
};
extern FlashLayerState *const gFlash;

// The two implementations. FlashStoreOps is the template the flash area's
// table is filled from; a store descriptor of the flash-backed store points
// at gFlash->Area.Ops.
extern const StoreOps MemoryStoreOps;
extern const StoreOps FlashStoreOps;

// Fills gFlash->Area from the template with the two area addresses (Backup 0:
// none) and the platform's flash functions. LoadArea then reads the image.
VOID FlashAreaInit(EFI_PHYSICAL_ADDRESS MainArea, EFI_PHYSICAL_ADDRESS BackupArea, struct FlashDevice *Device);
// TRUE when Ops is the flash area's table (the store is flash-backed).
BOOLEAN IsFlashStoreOps(const StoreOps *Ops);
// Reads flash through the flash area's device. EFI_NOT_READY without one.
EFI_STATUS FlashAreaRead(EFI_PHYSICAL_ADDRESS Address, UINTN Length, VOID *Buffer);

// ---- Status codes ----
#define STATUS_FLASH_ERROR_TYPE ((EFI_STATUS_CODE_TYPE)(EFI_ERROR_CODE | EFI_ERROR_MAJOR))  // 0x80000002
#define STATUS_FLASH_ERROR_VALUE ((EFI_STATUS_CODE_VALUE)0x00051008u)
#define STATUS_STORE_ERASE_TYPE ((EFI_STATUS_CODE_TYPE)EFI_PROGRESS_CODE)
#define STATUS_STORE_ERASE_VALUE ((EFI_STATUS_CODE_VALUE)0x03108001u)
#define STATUS_DEFAULTS_REBUILD_TYPE ((EFI_STATUS_CODE_TYPE)EFI_PROGRESS_CODE)
#define STATUS_DEFAULTS_REBUILD_VALUE ((EFI_STATUS_CODE_VALUE)0x03108002u)

// Reports a write-engine status code; silent at run time unless EvenAtRuntime
// (only a failed erase is reported at run time).
VOID ReportStoreStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, BOOLEAN EvenAtRuntime);
