// Processor and board operations: port I/O, MSRs, CPUID, pause, locked
// compare-exchange and a microsecond delay.
//
// One backend, chosen at link time: the firmware image links cpu_io_hw.cpp
// (the instructions themselves); the host build links the simulator's
// implementation, which routes every access to the simulated processor that
// the calling host thread stands for and to the simulated port bus.
#pragma once

#include "platform/uefi_base.h"

UINT8 IoRead8(UINT16 Port);
VOID IoWrite8(UINT16 Port, UINT8 Value);

UINT64 AsmReadMsr64(UINT32 Index);
VOID AsmWriteMsr64(UINT32 Index, UINT64 Value);

// CPUID leaf/subleaf; any output pointer may be null.
VOID AsmCpuidEx(UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);

VOID CpuPause(VOID);

// Atomically: if *Value == Compare then *Value = Exchange. Returns the value
// *Value held before the operation.
UINT64 InterlockedCompareExchange64(volatile UINT64 *Value, UINT64 Compare, UINT64 Exchange);

VOID MicroSecondDelay(UINTN Microseconds);
