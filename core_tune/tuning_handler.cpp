// TuningSmiHandler: reads the settings and programs every logical processor.
//
// Work is spread over the processors one at a time:
//
//   handler (processor that took the SMI)          target processor j
//   ------------------------------------------     -----------------------
//   TuningLockAcquire            (1 -> 2)
//   SmmStartupThisAp(Procedure, j, &Arg)  ------>  Procedure(&Arg)
//   TuningLockAcquire  (polls while 2, bounded)    ... mailbox of j ...
//                                         <------  TuningLockRelease (-> 1)
//   (acquired: the procedure has ended)
//   TuningLockRelease            (-> 1)
//
// Invariants:
//   H1. At most one procedure runs at any moment, and the handler never reads
//       an argument record before the procedure that fills it has released
//       the lock (the acquire after SmmStartupThisAp waits for that).
//   H2. Performance cores are numbered i = 0, 1, ... and efficient cores
//       k = 0, 1, ... in processor order, counting only processors that
//       answered the probe and, with sibling threads, only the even thread of
//       a performance core; module m = k / 4. Only i < 8 and m < 8 have
//       settings.
//   H3. Every buffer and the lock page of a run are freed before it returns,
//       on every path.
//   H4. Nothing outside SMRAM is called: the settings come only from the
//       GetVariable of the SMM runtime services table; without that table the
//       run proceeds with zero settings.
//   H5. Settings are used only from a variable without
//       EFI_VARIABLE_RUNTIME_ACCESS. The setup program stores them without
//       it; the variable has no default, so once the operating system runs it
//       can create one with runtime access and choose the voltages. Such a
//       variable is treated as absent: zero settings.
//   H6. Every wait for another processor is bounded (TuningLockAcquire): a
//       processor that never runs or never ends its procedure ends the run
//       with EFI_TIMEOUT, and H3 holds on that path too.
#include "core_tune/tuning_handler.h"

#include "core_tune/core_procedures.h"
#include "core_tune/oc_mailbox.h"
#include "core_tune/tuning_context.h"
#include "core_tune/tuning_settings.h"
#include "platform/base_lib.h"
#include "platform/cpu_io.h"

namespace {

struct TuningRun {
  EFI_SMM_SYSTEM_TABLE2 *Smst;
  UINTN Self;             // the processor running the handler
  EFI_STATUS LastStatus;  // the first settings read, then each SmmStartupThisAp
  UINT8 *Settings;
  EFI_PHYSICAL_ADDRESS LockPage;
};

// Zeroes Buffer and reads the settings variable into it. The status is only
// reported: a failed read leaves the buffer zero, which programs nothing.
// Only a GetVariable inside SMRAM is called (H4). A variable with runtime
// access is not the setup program's (H5): its bytes are wiped and the read
// answers EFI_NOT_FOUND, exactly as for an absent variable.
EFI_STATUS ReadSettings(UINT8 *Buffer) {
  ZeroMem(Buffer, TUNING_SETTINGS_SIZE);
  if (!gTuning.RuntimeServicesInSmram) return EFI_ACCESS_DENIED;
  EFI_RUNTIME_SERVICES *Runtime = gTuning.Platform.RuntimeServices;
  if (Runtime == 0 || Runtime->GetVariable == 0) return EFI_NOT_READY;  // no variable service yet
  UINTN Size = TUNING_SETTINGS_SIZE;
  // Until the service reports the attributes, the variable counts as one the
  // operating system could have written.
  UINT32 Attributes = EFI_VARIABLE_RUNTIME_ACCESS;
  EFI_STATUS Status = Runtime->GetVariable(TUNING_SETTINGS_NAME, &gTuningSettingsGuid, &Attributes, &Size, Buffer);
  if (!EFI_ERROR(Status) && (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) {
    ZeroMem(Buffer, TUNING_SETTINGS_SIZE);
    return EFI_NOT_FOUND;
  }
  return Status;
}

UINT8 *AllocateSettings(EFI_SMM_SYSTEM_TABLE2 *Smst) {
  VOID *Buffer = 0;
  if (EFI_ERROR(Smst->SmmAllocatePool(EfiRuntimeServicesData, TUNING_SETTINGS_SIZE, &Buffer))) return 0;
  return (UINT8 *)Buffer;
}

// H3: the run's buffer and lock page.
VOID EndRun(TuningRun *Run) {
  if (Run->Settings != 0) Run->Smst->SmmFreePool(Run->Settings);
  Run->Settings = 0;
  if (Run->LockPage != 0) Run->Smst->SmmFreePages(Run->LockPage, 1);
  Run->LockPage = 0;
  gTuning.TuningLock = 0;
}

// Runs Procedure on processor Cpu and returns when it has ended (H1). A
// failing SmmStartupThisAp is an error, and so is a procedure that does not
// release the lock within the bounded wait (H6): EFI_TIMEOUT, the status PI
// gives a processor that did not finish in time. The lock then stays
// acquired, which no longer matters because the run ends.
EFI_STATUS RunOnProcessor(TuningRun *Run, UINTN Cpu, EFI_AP_PROCEDURE Procedure, VOID *Argument) {
  if (Cpu == Run->Self) {
    Procedure(Argument);
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = TuningLockAcquire(gTuning.TuningLock);
  if (EFI_ERROR(Status)) return Status;
  Status = Run->Smst->SmmStartupThisAp(Procedure, Cpu, Argument);
  Run->LastStatus = Status;
  if (EFI_ERROR(Status)) return Status;
  Status = TuningLockAcquire(gTuning.TuningLock);  // waits for the procedure's release
  if (EFI_ERROR(Status)) return Status;
  TuningLockRelease(gTuning.TuningLock);
  return EFI_SUCCESS;
}

struct CoreCounters {
  UINTN Performance;  // i
  UINTN Efficient;    // k
};

// The per-processor sequence for processor Cpu (H2).
EFI_STATUS TuneProcessor(TuningRun *Run, UINTN Cpu, CoreCounters *Counters) {
  const UINT8 *Settings = Run->Settings;
  RatioArg Probe = {0, 0};
  EFI_STATUS Status = RunOnProcessor(Run, Cpu, ProbeCoreMailbox, &Probe);
  if (EFI_ERROR(Status)) return Status;
  if (Probe.Completion != 0) return EFI_SUCCESS;  // no usable mailbox: skipped, not counted

  CoreTypeArg Type = {0};
  Status = RunOnProcessor(Run, Cpu, GetCoreType, &Type);
  if (EFI_ERROR(Status)) return Status;

  if (Type.CoreType == CORE_TYPE_PERFORMANCE) {
    if (gTuning.SiblingThreadsPresent && (Cpu & 1) != 0) return EFI_SUCCESS;  // second thread of a core
    UINTN I = Counters->Performance++;
    if (I >= TUNING_MAX_PERFORMANCE_CORES) return EFI_SUCCESS;
    VfRequest Request;
    if (BuildVfRequest(Settings, TuningDomainCore, I, &Request)) {
      Status = RunOnProcessor(Run, Cpu, ApplyVoltageFrequency, &Request);
      if (EFI_ERROR(Status)) return Status;
    }
    if (CoreRatioStepWanted(Settings, I)) {
      RatioArg Ratio = {CoreRatioValue(Settings, I, gTuning.DefaultCoreRatio), 0};
      Status = RunOnProcessor(Run, Cpu, WriteCoreRatio, &Ratio);
      if (EFI_ERROR(Status)) return Status;
    }
  } else if (Type.CoreType == CORE_TYPE_EFFICIENT) {
    UINTN K = Counters->Efficient++;
    UINTN M = K / TUNING_CORES_PER_MODULE;
    if (M >= TUNING_MAX_MODULES) return EFI_SUCCESS;
    VfRequest Request;
    if (BuildVfRequest(Settings, TuningDomainModule, M, &Request)) {
      Status = RunOnProcessor(Run, Cpu, ApplyVoltageFrequency, &Request);
      if (EFI_ERROR(Status)) return Status;
    }
    if (ModuleRatioStepWanted(Settings, K)) {
      RatioArg Ratio = {ModuleRatioValue(Settings, M, gTuning.DefaultModuleRatio), 0};
      Status = RunOnProcessor(Run, Cpu, WriteCoreRatio, &Ratio);
      if (EFI_ERROR(Status)) return Status;
    }
  }
  // Any other core type: nothing to program.
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI TuningSmiHandler(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                                   UINTN *CommBufferSize) {
  (VOID) DispatchHandle;
  (VOID) Context;
  (VOID) CommBuffer;
  (VOID) CommBufferSize;
  EFI_SMM_SYSTEM_TABLE2 *Smst = gTuning.Platform.Smst;
  if (Smst == 0) return EFI_NOT_READY;  // registered only by an entry that found the SMST

  TuningRun Run = {Smst, Smst->CurrentlyExecutingCpu, EFI_SUCCESS, 0, 0};
  Run.Settings = AllocateSettings(Smst);
  if (Run.Settings == 0) return EFI_OUT_OF_RESOURCES;
  Run.LastStatus = ReadSettings(Run.Settings);

  UINT64 Counts = AsmReadMsr64(MSR_CORE_THREAD_COUNT);
  UINTN Threads = (UINTN)(Counts & 0xFFFF);
  UINTN Cores = (UINTN)((Counts >> 16) & 0xFFFF);
  if (Cores < Threads) gTuning.SiblingThreadsPresent = TRUE;

  EFI_PHYSICAL_ADDRESS LockPage = 0;
  if (EFI_ERROR(Smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &LockPage)) || LockPage == 0) {
    EndRun(&Run);
    return EFI_OUT_OF_RESOURCES;
  }
  Run.LockPage = LockPage;
  gTuning.TuningLock = (volatile UINT64 *)(UINTN)LockPage;
  *gTuning.TuningLock = TUNING_LOCK_RELEASED;  // no procedure runs yet

  if (TuningSettingGet(Run.Settings, TuningMiscConfigMode, 0) == 2) SetMiscConfigBit();
  gTuning.DefaultCoreRatio = (UINT8)AsmReadMsr64(MSR_TURBO_RATIO_LIMIT);
  gTuning.DefaultModuleRatio = (UINT8)AsmReadMsr64(MSR_SECONDARY_TURBO_RATIO_LIMIT);

  CoreCounters Counters = {0, 0};
  for (UINTN Cpu = 0; Cpu < Threads; Cpu++) {
    EFI_STATUS Status = TuneProcessor(&Run, Cpu, &Counters);
    if (EFI_ERROR(Status)) {  // a failing SmmStartupThisAp or a processor that never answered ends the run
      EndRun(&Run);
      return Status;
    }
  }
  EFI_STATUS Status = TuningLockAcquire(gTuning.TuningLock);  // every procedure has ended
  if (EFI_ERROR(Status)) {
    EndRun(&Run);
    return Status;
  }
  TuningLockRelease(gTuning.TuningLock);

  (VOID) ProgramRatioGroups(Run.Settings);
  WriteBackDomain2();

  // The final step works on a fresh copy of the variable.
  UINT8 *Second = AllocateSettings(Smst);
  if (Second != 0) {
    (VOID) ReadSettings(Second);
    ApplyConfigBit(Second);
    Smst->SmmFreePool(Second);
  }
  EndRun(&Run);
  return Run.LastStatus;
}
