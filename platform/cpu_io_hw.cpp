// Firmware backend of cpu_io.h: the processor instructions themselves.
// Linked only into the PE32+ images; the host build uses the simulator.
#include "platform/cpu_io.h"

UINT8 IoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

VOID IoWrite8(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port)); }

UINT64 AsmReadMsr64(UINT32 Index) {
  UINT32 Lo, Hi;
  __asm__ __volatile__("rdmsr" : "=a"(Lo), "=d"(Hi) : "c"(Index));
  return ((UINT64)Hi << 32) | Lo;
}

VOID AsmWriteMsr64(UINT32 Index, UINT64 Value) {
  __asm__ __volatile__("wrmsr" : : "c"(Index), "a"((UINT32)Value), "d"((UINT32)(Value >> 32)));
}

VOID AsmCpuidEx(UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  UINT32 A, B, C, D;
  __asm__ __volatile__("cpuid" : "=a"(A), "=b"(B), "=c"(C), "=d"(D) : "a"(Leaf), "c"(SubLeaf));
  if (Eax) *Eax = A;
  if (Ebx) *Ebx = B;
  if (Ecx) *Ecx = C;
  if (Edx) *Edx = D;
}

VOID CpuPause(VOID) { __asm__ __volatile__("pause"); }

UINT64 InterlockedCompareExchange64(volatile UINT64 *Value, UINT64 Compare, UINT64 Exchange) {
  __asm__ __volatile__("lock cmpxchgq %2, %1" : "+a"(Compare), "+m"(*Value) : "r"(Exchange) : "memory", "cc");
  return Compare;
}

// Port 0x80-style delay is board specific; this calibrates on the POST port
// write taking about one microsecond, which is what legacy boards guarantee.
VOID MicroSecondDelay(UINTN Microseconds) {
  for (UINTN I = 0; I < Microseconds; I++) IoWrite8(0x80, 0);
}
