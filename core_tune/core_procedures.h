// The per-processor procedures of core_tune_mm, the package-wide steps the
// handler runs on its own processor, and the TuningLock protocol.
//
// Procedures marked "target" run on the processor they program: the handler
// starts them there with SmmStartupThisAp (or calls them directly when the
// target is its own processor). Each releases TuningLock as its last act,
// which is how the waiting handler learns that it has ended; they touch only
// their argument record and the executing processor's MSRs.
#pragma once

#include "platform/uefi_base.h"

// ---- TuningLock ---------------------------------------------------------------
// The lock word holds 1 when released and 2 when acquired.
#define TUNING_LOCK_RELEASED 1ULL
#define TUNING_LOCK_ACQUIRED 2ULL

// How many times TuningLockAcquire tries the lock word, with a 1 us stall
// between tries, before it gives up: 100 ms of stalls. The longest procedure
// (ApplyVoltageFrequency on a slow mailbox: four transactions, each with up
// to two 1000-round waits of 1 us) ends within about 8 ms, so only a
// processor that never runs or never ends its procedure reaches the bound.
// The bound is a count of stalls, not a clock reading: the wait needs no
// timer beyond the platform's microsecond delay.
#define TUNING_LOCK_WAIT_POLLS 100000u

// Compare-exchange 1 -> 2, repeated with a pause hint and a 1 us stall until
// it succeeds (EFI_SUCCESS) or TUNING_LOCK_WAIT_POLLS tries have failed
// (EFI_TIMEOUT, the word left as it was). A null lock is acquired at once.
EFI_STATUS TuningLockAcquire(volatile UINT64 *Lock);
// Stores 1. Done as a locked exchange so that the procedure's writes to its
// argument record are ordered before the release the handler waits for.
VOID TuningLockRelease(volatile UINT64 *Lock);

// ---- Argument records -------------------------------------------------------------
struct RatioArg {
  UINT32 Data;        // the ratio to write, or the probe's data
  UINT32 Completion;  // the mailbox completion code
};

#define VF_MODE_TARGET_OFFSET 0
#define VF_MODE_FIXED 1

struct VfRequest {
  UINT8 Mode;  // VF_MODE_*
  UINT16 TargetMv;
  UINT16 FixedMv;
  INT16 OffsetMv;
  UINT8 Ratio;  // 0 = keep the current ratio
};

#define CORE_TYPE_EFFICIENT 0x20
#define CORE_TYPE_PERFORMANCE 0x40

struct CoreTypeArg {
  UINT8 CoreType;  // CORE_TYPE_*, or another value the processor reports
};

// Decoded voltage/frequency settings.
struct VfSettings {
  UINT8 Ratio;
  UINT8 VoltageMode;
  UINT16 VoltageMv;
  INT16 OffsetMv;
};

// ---- Target procedures (EFI_AP_PROCEDURE) ---------------------------------
// RatioArg: reads the per-core ratio word (0x001C); the handler skips the
// processor when Completion is not 0.
VOID EFIAPI ProbeCoreMailbox(VOID *Argument);
// CoreTypeArg: the hybrid core type from CPUID 0x1A, or on a non-hybrid part
// 0x20 for the all-efficient signature and 0x40 otherwise.
VOID EFIAPI GetCoreType(VOID *Argument);
// VfRequest: ApplyVoltageFrequencyPass, then releases the lock.
VOID EFIAPI ApplyVoltageFrequency(VOID *Argument);
// RatioArg: writes Data as the core ratio (0x001D) unless MSR_FLEX_RATIO
// bit 20 is set.
VOID EFIAPI WriteCoreRatio(VOID *Argument);

// The body of ApplyVoltageFrequency: one capability check, one read of the
// current settings, a write only when they differ, and a read-back whose
// status is the result. EFI_SUCCESS also when nothing needed to change;
// EFI_UNSUPPORTED when the processor has no voltage/frequency capability.
EFI_STATUS ApplyVoltageFrequencyPass(const VfRequest *Request);

// Decodes a voltage/frequency word; encodes settings into one.
VfSettings DecodeVfWord(UINT32 Word);
UINT32 EncodeVfWord(const VfSettings *Settings);

// ---- Request building (on the handler's processor) ----------------------------
enum TUNING_DOMAIN : UINT8 { TuningDomainCore, TuningDomainModule };

// Builds the voltage/frequency request of performance core Index or of
// efficient module Index from the settings. FALSE when the settings ask for
// nothing (then *Request is unspecified).
BOOLEAN BuildVfRequest(const UINT8 *Settings, TUNING_DOMAIN Domain, UINTN Index, VfRequest *Request);

// The value WriteCoreRatio writes for performance core Index / module Index,
// with the default ratios of the current run.
UINT32 CoreRatioValue(const UINT8 *Settings, UINTN Index, UINT8 DefaultCoreRatio);
UINT32 ModuleRatioValue(const UINT8 *Settings, UINTN Index, UINT8 DefaultModuleRatio);

// Whether the ratio step runs for performance core Index / the module of
// efficient core K (only its first core writes the module ratio).
BOOLEAN CoreRatioStepWanted(const UINT8 *Settings, UINTN Index);
BOOLEAN ModuleRatioStepWanted(const UINT8 *Settings, UINTN EfficientCore);

// ---- Package-wide steps (on the handler's processor) ----------------------------
// Sets bit 3 of the miscellaneous configuration word, keeping bit 2.
VOID SetMiscConfigBit(VOID);
// Programs the eight ratio groups per RatioMode; the status of the last
// mailbox call (EFI_SUCCESS when none was needed).
EFI_STATUS ProgramRatioGroups(const UINT8 *Settings);
// Writes the domain-2 voltage/frequency word back unchanged when it is set.
VOID WriteBackDomain2(VOID);
// The final configuration step, with the second copy of the settings.
VOID ApplyConfigBit(const UINT8 *Settings);

// 0, 1 or 2 for the processor signatures the configuration step knows, else
// CPU_GENERATION_UNKNOWN.
#define CPU_GENERATION_UNKNOWN 255
UINT8 CpuGeneration(VOID);
