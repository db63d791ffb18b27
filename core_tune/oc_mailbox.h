// The processor's overclocking mailbox (MSR 0x150) and the unit conversions
// of the values that cross it.
//
// Register layout (64 bits), as written / as read back:
//   31..0   data                     | data
//   39..32  command                  | completion code (0 = success)
//   47..40  parameter 1              |
//   55..48  parameter 2              |
//   62..56  0                        |
//   63      1 (run)                  | 1 while the processor is busy
//
// Every logical processor has its own mailbox: a transaction always talks to
// the mailbox of the processor that executes it.
#pragma once

#include "platform/uefi_base.h"

// Model-specific registers the tuning driver uses.
#define MSR_CORE_THREAD_COUNT 0x35u              // 15..0 threads, 31..16 cores
#define MSR_OC_MAILBOX 0x150u
#define MSR_FLEX_RATIO 0x194u                    // bit 20: ratio writes locked out; 19..17 config
#define MSR_TURBO_RATIO_LIMIT 0x1ADu             // low byte: performance-core default ratio
#define MSR_SECONDARY_TURBO_RATIO_LIMIT 0x650u   // low byte: efficient-module default ratio

#define OC_MAILBOX_RUN_BUSY 0x8000000000000000ULL
#define OC_MAILBOX_RUN_WORD 0x80000000u
#define OC_MAILBOX_WAIT_ROUNDS 1000u
#define OC_MAILBOX_SETTLE_US 10u

// A command word: byte 0 command, byte 1 parameter 1, byte 2 parameter 2.
#define OC_COMMAND_WORD(Command, Param1, Param2) \
  ((UINT32)(UINT8)(Command) | ((UINT32)(UINT8)(Param1) << 8) | ((UINT32)(UINT8)(Param2) << 16))

// Command words (parameters 0 unless given).
#define OC_CMD_READ_CAPABILITIES 0x0001u  // data bits 8..10: voltage/frequency capability
#define OC_CMD_READ_VF 0x0010u            // voltage/frequency word of the executing processor
#define OC_CMD_WRITE_VF 0x0011u
#define OC_CMD_READ_MISC_CONFIG 0x0014u
#define OC_CMD_WRITE_MISC_CONFIG 0x0015u
#define OC_CMD_READ_CONFIG 0x001Au
#define OC_CMD_WRITE_CONFIG 0x001Bu
#define OC_CMD_READ_CORE_RATIO 0x001Cu
#define OC_CMD_WRITE_CORE_RATIO 0x001Du
#define OC_CMD_READ_GROUP(G) (0x0024u + 0x100u * (UINT32)(G))  // G = 1..8
#define OC_CMD_WRITE_GROUP(G) (0x0025u + 0x100u * (UINT32)(G))
#define OC_CMD_READ_VF_DOMAIN2 0x0210u
#define OC_CMD_WRITE_VF_DOMAIN2 0x0211u

#define OC_CAPABILITY_MASK 0x00000700u  // any of bits 8, 9, 10
#define OC_MISC_BIT2 0x00000004u
#define OC_MISC_BIT3 0x00000008u
#define OC_CONFIG_BIT 0x00000400u
#define MSR_FLEX_RATIO_LOCK_BIT 0x00100000ULL  // bit 20

// Voltage/frequency word: 7..0 ratio; 19..8 voltage (1/1024 V); bit 20 fixed
// voltage mode; 31..21 offset (1/1024 V, 11-bit two's complement).
#define OC_VF_RATIO(W) ((UINT8)((W)&0xFF))
#define OC_VF_VOLTAGE_UNITS(W) ((UINT16)(((W) >> 8) & 0xFFF))
#define OC_VF_FIXED_MODE(W) ((UINT8)(((W) >> 20) & 1))
#define OC_VF_OFFSET_UNITS(W) ((UINT16)(((W) >> 21) & 0x7FF))

// Waits until the run/busy bit reads clear: up to 1000 reads, 1 us apart.
// EFI_SUCCESS, or EFI_TIMEOUT after 1000 busy reads.
EFI_STATUS MailboxWaitReady(VOID);

// One mailbox transaction. *Data is the request's data on entry and, for
// MailboxRead, the answer's data on success; *Completion receives the
// completion code on success and is left untouched on failure. EFI_TIMEOUT
// when the mailbox never became ready (nothing was written),
// EFI_INVALID_PARAMETER when the answer was unstable. A call has worked only
// when the status is EFI_SUCCESS and the completion code is 0.
EFI_STATUS MailboxRead(UINT32 CommandWord, UINT32 *Data, UINT32 *Completion);
EFI_STATUS MailboxWrite(UINT32 CommandWord, UINT32 Data, UINT32 *Completion);

// Unit conversions (integer arithmetic; 1 unit = 1/1024 V).
UINT16 MvToVoltUnits(UINT16 Millivolts);    // 0 -> 0; at most 0xFFF
UINT16 VoltUnitsToMv(UINT16 Units);         // 0 -> 0
UINT16 MvToOffsetUnits(INT16 Millivolts);   // two's complement units; |mV| limited to 999
INT16 OffsetUnitsToMv(UINT16 Units);        // Units: the 11-bit field
