// The board's Super I/O sequences that bracket every SetVariable.
//
// The platform requires logical device 8's register 0xF6 to hold 0x0F for the
// whole time a SetVariable is processed and 0x00 outside it; the pre-write
// sequence also arms a few control bits of logical devices 0x0B, 0x0D and 8
// that the post-write sequence releases again. Both sequences leave the chip's
// configuration mode as they found it: they enter it (0x87 0x87 on the index
// port) and leave it again (0xAA) only when a probe read before entering shows
// that the chip was not in configuration mode (the probe reads 0xFF then).
//
// The meaning of the individual registers belongs to the board; only the
// order of the accesses is fixed. All accesses go through platform/cpu_io.h.
#pragma once

#include "platform/uefi_base.h"

#define SUPER_IO_INDEX_PORT 0x2E
#define SUPER_IO_DATA_PORT 0x2F
#define SUPER_IO_LDN_SELECT 0x07      // index of the logical-device select register
#define SUPER_IO_ENTER_KEY 0x87       // written twice to the index port
#define SUPER_IO_EXIT_KEY 0xAA        // written once to the index port
#define SUPER_IO_PROBE_UNCONFIGURED 0xFF
#define POST_CODE_PORT 0xED

// Run by SetVariableEntry before anything else.
VOID SuperIoPreWriteSequence(VOID);
// Run by SetVariableEntry after the post-write hooks.
VOID SuperIoPostWriteSequence(VOID);
