// Hooks behind platform/cpu_io.h on the host: a processor model per host
// thread (the thread stands for that logical processor) and one port bus.
#pragma once

#include <cstdint>

#include "platform/cpu_io.h"

namespace sim {

struct CpuidResult {
  uint32_t eax, ebx, ecx, edx;
};

// One logical processor as the driver code sees it.
class CpuModel {
 public:
  virtual ~CpuModel() = default;
  virtual uint64_t ReadMsr(uint32_t index) = 0;
  virtual void WriteMsr(uint32_t index, uint64_t value) = 0;
  virtual CpuidResult Cpuid(uint32_t leaf, uint32_t subleaf) = 0;
  virtual void Delay(uint64_t microseconds) { (void)microseconds; }
};

// The board's I/O ports.
class PortBus {
 public:
  virtual ~PortBus() = default;
  virtual uint8_t Read8(uint16_t port) = 0;
  virtual void Write8(uint16_t port, uint8_t value) = 0;
};

void SetThreadCpu(CpuModel *cpu);  // null: no processor model on this thread
CpuModel *ThreadCpu();
void SetPortBus(PortBus *bus);  // null: ports float high
PortBus *CurrentPortBus();
// Host threads that stand for processors (CpuPackage's ApMode::Threads
// workers), counted while they live. CpuPause yields the host core only while
// one lives: a spinning processor then waits for another host thread to make
// progress. With none, nothing else can change what the spin polls, and
// CpuPause returns at once: a yield per poll (a system call each) made a
// bounded wait of a hundred thousand polls cost tens of milliseconds.
void ProcessorThreadStarted();
void ProcessorThreadEnded();

}  // namespace sim
