// Host backend of platform/cpu_io.h. Every access goes to the processor model
// installed for the calling host thread and to the board's port bus; with none
// installed, ports float high (0xFF), MSRs and CPUID read zero, and writes are
// dropped.
#include "sim/cpu_backend.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace sim {
namespace {
thread_local CpuModel *tCpu = nullptr;
PortBus *gPorts = nullptr;
std::atomic<int> gProcessorThreads{0};
}  // namespace

void SetThreadCpu(CpuModel *cpu) { tCpu = cpu; }
CpuModel *ThreadCpu() { return tCpu; }
void SetPortBus(PortBus *bus) { gPorts = bus; }
PortBus *CurrentPortBus() { return gPorts; }
void ProcessorThreadStarted() { gProcessorThreads.fetch_add(1); }
void ProcessorThreadEnded() { gProcessorThreads.fetch_sub(1); }
}  // namespace sim

UINT8 IoRead8(UINT16 Port) { return sim::gPorts ? sim::gPorts->Read8(Port) : 0xFF; }
VOID IoWrite8(UINT16 Port, UINT8 Value) {
  if (sim::gPorts) sim::gPorts->Write8(Port, Value);
}
UINT64 AsmReadMsr64(UINT32 Index) { return sim::tCpu ? sim::tCpu->ReadMsr(Index) : 0; }
VOID AsmWriteMsr64(UINT32 Index, UINT64 Value) {
  if (sim::tCpu) sim::tCpu->WriteMsr(Index, Value);
}
VOID AsmCpuidEx(UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  sim::CpuidResult r{};
  if (sim::tCpu) r = sim::tCpu->Cpuid(Leaf, SubLeaf);
  if (Eax) *Eax = r.eax;
  if (Ebx) *Ebx = r.ebx;
  if (Ecx) *Ecx = r.ecx;
  if (Edx) *Edx = r.edx;
}
VOID CpuPause(VOID) {
  // With no other host thread standing for a processor, nothing can change
  // what the caller polls: the pause is a no-op (simulated time passes
  // through MicroSecondDelay, not here). A pause instruction per poll made a
  // bounded wait of a hundred thousand polls cost milliseconds.
  if (sim::gProcessorThreads.load(std::memory_order_relaxed) > 0) std::this_thread::yield();
  else std::atomic_signal_fence(std::memory_order_seq_cst);
}
UINT64 InterlockedCompareExchange64(volatile UINT64 *Value, UINT64 Compare, UINT64 Exchange) {
  // The word is shared by the host threads that stand for processors.
  auto *a = reinterpret_cast<std::atomic<UINT64> *>(const_cast<UINT64 *>(Value));
  a->compare_exchange_strong(Compare, Exchange);
  return Compare;
}
VOID MicroSecondDelay(UINTN Microseconds) {
  // Simulated time: the models count delays; the host does not sleep.
  if (sim::tCpu) sim::tCpu->Delay(Microseconds);
}
