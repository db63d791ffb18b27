// Per-processor procedures, request building and the package-wide steps.
//
// Invariants:
//   P1. Every target procedure releases TuningLock exactly once, as its last
//       act, on every path (the handler waits for that release).
//   P2. A target procedure reads and writes only its argument record and the
//       executing processor's MSRs; driver state is only read.
//   P3. A voltage/frequency request equal to the current settings writes
//       nothing (ApplyVoltageFrequencyPass step 4).
#include "core_tune/core_procedures.h"

#include "core_tune/oc_mailbox.h"
#include "core_tune/tuning_context.h"
#include "core_tune/tuning_settings.h"
#include "platform/cpu_io.h"

// ---- TuningLock ---------------------------------------------------------------

EFI_STATUS TuningLockAcquire(volatile UINT64 *Lock) {
  // A null lock counts as already held, and TuningLockRelease ignores null too, so an acquire and
  // release pair does nothing when no lock word exists.
  if (Lock == 0) return EFI_SUCCESS;
  // Bounded: the word comes back only when another processor runs its
  // procedure, and one that never does must not hold every processor in SMM.
  for (UINT32 Poll = 0; Poll < TUNING_LOCK_WAIT_POLLS; Poll++) {
    // The exchange returns the word's previous value, so seeing 1 means this call changed it to 2.
    // Any other value is left in place and polled again. A lock word must therefore start as 1:
    // one that stays 0 is never acquired and ends in the timeout.
    if (InterlockedCompareExchange64(Lock, TUNING_LOCK_RELEASED, TUNING_LOCK_ACQUIRED) == TUNING_LOCK_RELEASED) {
      return EFI_SUCCESS;
    }
    CpuPause();
    MicroSecondDelay(1);
  }
  return EFI_TIMEOUT;
}

VOID TuningLockRelease(volatile UINT64 *Lock) {
  if (Lock == 0) return;
  // The word is 2 when a handler waits for this release and already 1 when
  // the procedure was called directly on the handler's processor; either way
  // it ends as 1.
  (VOID) InterlockedCompareExchange64(Lock, TUNING_LOCK_ACQUIRED, TUNING_LOCK_RELEASED);
}

// ---- Voltage/frequency words ------------------------------------------------------

VfSettings DecodeVfWord(UINT32 Word) {
  VfSettings S;
  S.Ratio = OC_VF_RATIO(Word);
  S.VoltageMode = OC_VF_FIXED_MODE(Word);
  S.VoltageMv = VoltUnitsToMv(OC_VF_VOLTAGE_UNITS(Word));
  S.OffsetMv = OffsetUnitsToMv(OC_VF_OFFSET_UNITS(Word));
  return S;
}

// The ratio takes bits 0-7, the voltage starts at bit 8, the mode is bit 20 and the offset fills
// bits 21-31. The voltage units are not masked, so they must stay below 4096 or they would reach
// the mode bit. The offset is cut to 11 bits of two's complement: -1 unit becomes 0x7FF and sets
// bits 21-31, giving 0xFFE00000.
UINT32 EncodeVfWord(const VfSettings *S) {
  return (UINT32)S->Ratio | ((UINT32)MvToVoltUnits(S->VoltageMv) << 8) | ((UINT32)(S->VoltageMode & 1) << 20) |
         ((UINT32)(MvToOffsetUnits(S->OffsetMv) & 0x7FFu) << 21);
}

// ---- Target procedures ----------------------------------------------------------

VOID EFIAPI ProbeCoreMailbox(VOID *Argument) {
  RatioArg *Arg = (RatioArg *)Argument;
  (VOID) MailboxRead(OC_CMD_READ_CORE_RATIO, &Arg->Data, &Arg->Completion);
  TuningLockRelease(gTuning.TuningLock);  // P1
}

VOID EFIAPI GetCoreType(VOID *Argument) {
  CoreTypeArg *Arg = (CoreTypeArg *)Argument;
  UINT32 Edx = 0;
  AsmCpuidEx(7, 0, 0, 0, 0, &Edx);
  // Leaf 7 EDX bit 15 marks a hybrid part. Leaf 0x1A is read only then, and its EAX bits 24-31
  // hold the core type.
  if ((Edx & (1u << 15)) != 0) {  // hybrid part: the core says what it is
    UINT32 Eax = 0;
    AsmCpuidEx(0x1A, 0, &Eax, 0, 0, 0);
    Arg->CoreType = (UINT8)(Eax >> 24);
  } else {
    UINT32 Signature = 0;
    AsmCpuidEx(1, 0, &Signature, 0, 0, 0);
    // The mask drops the stepping (bits 0-3) and the bits outside family and model, so 0x000B06E1
    // still matches 0x000B06E0.
    Arg->CoreType = (Signature & 0x0FFF0FF0u) == 0x000B06E0u ? CORE_TYPE_EFFICIENT : CORE_TYPE_PERFORMANCE;
  }
  TuningLockRelease(gTuning.TuningLock);  // P1
}

EFI_STATUS ApplyVoltageFrequencyPass(const VfRequest *Request) {
  UINT32 Data = 0;
  UINT32 Completion = 0;
  EFI_STATUS Status = MailboxRead(OC_CMD_READ_CAPABILITIES, &Data, &Completion);
  if (EFI_ERROR(Status)) return Status;
  // A refused command and a reply with no capability bit both mean unsupported. A mailbox call
  // that itself failed has already returned its own status above.
  if (Completion != 0 || (Data & OC_CAPABILITY_MASK) == 0) return EFI_UNSUPPORTED;

  Data = 0;
  Status = MailboxRead(OC_CMD_READ_VF, &Data, &Completion);
  if (EFI_ERROR(Status)) return Status;
  if (Completion != 0) return EFI_DEVICE_ERROR;
  VfSettings Current = DecodeVfWord(Data);

  VfSettings New;
  // The write replaces ratio, mode, voltage and offset in one word, so a request that leaves the
  // ratio at 0 has to carry the current one along.
  New.Ratio = Request->Ratio != 0 ? Request->Ratio : Current.Ratio;
  New.VoltageMode = Request->Mode;
  // The word has a single voltage field. The mode decides whether it holds the fixed or the target
  // voltage.
  New.VoltageMv = Request->Mode == VF_MODE_FIXED ? Request->FixedMv : Request->TargetMv;
  New.OffsetMv = Request->OffsetMv;
  if (New.Ratio == Current.Ratio && New.VoltageMode == Current.VoltageMode && New.VoltageMv == Current.VoltageMv &&
      New.OffsetMv == Current.OffsetMv) {
    return EFI_SUCCESS;  // P3
  }

  // The write's completion is not examined: the read-back decides.
  (VOID) MailboxWrite(OC_CMD_WRITE_VF, EncodeVfWord(&New), &Completion);
  Data = 0;
  return MailboxRead(OC_CMD_READ_VF, &Data, &Completion);
}

// The pass returns early in several places. Keeping the lock out of it lets one release cover all
// of them. Its status is dropped because a procedure of this type returns nothing.
VOID EFIAPI ApplyVoltageFrequency(VOID *Argument) {
  (VOID) ApplyVoltageFrequencyPass((const VfRequest *)Argument);
  TuningLockRelease(gTuning.TuningLock);  // P1
}

VOID EFIAPI WriteCoreRatio(VOID *Argument) {
  RatioArg *Arg = (RatioArg *)Argument;
  // With the lock bit set nothing is written and Completion keeps the value the caller gave it.
  // The release stays outside this test so that the waiting handler is still let go.
  if ((AsmReadMsr64(MSR_FLEX_RATIO) & MSR_FLEX_RATIO_LOCK_BIT) == 0) {
    (VOID) MailboxWrite(OC_CMD_WRITE_CORE_RATIO, Arg->Data, &Arg->Completion);
  }
  TuningLockRelease(gTuning.TuningLock);  // P1
}

// ---- Request building -------------------------------------------------------------

namespace {
// Names the settings fields of one domain so that BuildVfRequest has a single code path. All
// members share one type, so the initializers below must follow this order; the compiler would not
// notice a swap.
struct VfFieldSet {
  TUNING_FIELD Mode, Offset, OffsetNegative, Fixed, Target, Ratio;
};
constexpr VfFieldSet kCoreVfFields = {TuningCoreVoltageMode,  TuningCoreVoltageOffset, TuningCoreVoltageOffsetNegative,
                                      TuningCoreFixedVoltage, TuningCoreTargetVoltage, TuningCoreRatio};
constexpr VfFieldSet kModuleVfFields = {TuningModuleVoltageMode,  TuningModuleVoltageOffset,
                                        TuningModuleVoltageOffsetNegative, TuningModuleFixedVoltage,
                                        TuningModuleTargetVoltage, TuningModuleRatio};
}  // namespace

BOOLEAN BuildVfRequest(const UINT8 *Settings, TUNING_DOMAIN Domain, UINTN Index, VfRequest *Request) {
  const VfFieldSet &F = Domain == TuningDomainCore ? kCoreVfFields : kModuleVfFields;
  // Mode 1 asks for a fixed voltage and mode 3 for a target with an offset. Any other mode leaves
  // both at 0 and ends in FALSE.
  UINT8 ModeByte = (UINT8)TuningSettingGet(Settings, F.Mode, Index);
  Request->Ratio = (UINT8)TuningSettingGet(Settings, F.Ratio, Index);
  if (ModeByte == 1) {
    UINT16 Fixed = TuningSettingGet(Settings, F.Fixed, Index);
    if (Fixed == 0) return FALSE;
    Request->Mode = VF_MODE_FIXED;
    // Setting 1 gives 600 mV and 401 gives 1000 mV; 0 was taken above as no request.
    Request->FixedMv = (UINT16)(Fixed + 599u);  // 16-bit addition by definition of the field
    Request->TargetMv = 0;
    Request->OffsetMv = 0;
    return TRUE;
  }
  UINT16 Target = TuningSettingGet(Settings, F.Target, Index);
  UINT16 Offset = TuningSettingGet(Settings, F.Offset, Index);
  BOOLEAN Negative = TuningSettingGet(Settings, F.OffsetNegative, Index) != 0;
  Request->Mode = VF_MODE_TARGET_OFFSET;
  Request->FixedMv = 0;
  // Here the bias is 249: setting 1 gives 250 mV and 751 gives 1000 mV, while 0 stays 0 and means
  // no target.
  Request->TargetMv = (ModeByte == 3 && Target != 0) ? (UINT16)(Target + 249u) : (UINT16)0;
  // The sign is a separate setting. An offset of 50 with Negative set becomes 0xFFCE, which reads
  // as -50 in INT16.
  Request->OffsetMv = (ModeByte == 3 && Offset != 0) ? (INT16)(Negative ? (UINT16)(0u - Offset) : Offset) : (INT16)0;
  // The ratio does not count here: a ratio setting without a voltage or offset makes no request.
  return Request->TargetMv != 0 || Request->OffsetMv != 0;
}

UINT32 CoreRatioValue(const UINT8 *Settings, UINTN Index, UINT8 DefaultCoreRatio) {
  UINT32 Ratio = TuningSettingGet(Settings, TuningCoreRatio, Index);
  // The default is returned as it is, without the increments of modes 3 and 4.
  if (Ratio == 0) return DefaultCoreRatio;
  UINT8 Mode = (UINT8)TuningSettingGet(Settings, TuningRatioMode, 0);
  // A setting of 50 gives 51 in mode 3 and 52 in mode 4.
  if (Mode == 3) return Ratio + 1;
  if (Mode == 4) return Ratio + 2;
  return Ratio;
}

UINT32 ModuleRatioValue(const UINT8 *Settings, UINTN Index, UINT8 DefaultModuleRatio) {
  UINT32 Ratio = TuningSettingGet(Settings, TuningModuleRatio, Index);
  return Ratio != 0 ? Ratio : DefaultModuleRatio;
}

// Modes 3, 4 and 5 want the step even for a core with no ratio of its own; CoreRatioValue then
// supplies the default.
BOOLEAN CoreRatioStepWanted(const UINT8 *Settings, UINTN Index) {
  UINT8 Mode = (UINT8)TuningSettingGet(Settings, TuningRatioMode, 0);
  return TuningSettingGet(Settings, TuningCoreRatioEnable, 0) != 0 ||
         TuningSettingGet(Settings, TuningCoreRatio, Index) != 0 || Mode == 3 || Mode == 4 || Mode == 5;
}

BOOLEAN ModuleRatioStepWanted(const UINT8 *Settings, UINTN EfficientCore) {
  if (EfficientCore % TUNING_CORES_PER_MODULE != 0) return FALSE;
  // The ratio setting is indexed by module, not by core: efficient core TUNING_CORES_PER_MODULE is
  // the first core of module 1.
  UINTN Module = EfficientCore / TUNING_CORES_PER_MODULE;
  return TuningSettingGet(Settings, TuningModuleRatioEnable, 0) != 0 ||
         TuningSettingGet(Settings, TuningModuleRatio, Module) != 0;
}

// ---- Package-wide steps ---------------------------------------------------------

VOID SetMiscConfigBit(VOID) {
  UINT32 Data = 0;
  UINT32 Completion = 0;
  EFI_STATUS Status = MailboxRead(OC_CMD_READ_MISC_CONFIG, &Data, &Completion);
  // Completion is tested before Status, so it starts at 0 to let a failed read that leaves it
  // untouched go on to the write. That write carries only bits 2 and 3; the rest of the word goes
  // out as 0.
  if (Completion != 0) return;
  // A read that failed outright still leads to the write, with bit 2 clear.
  UINT32 Keep = EFI_ERROR(Status) ? 0 : (Data & OC_MISC_BIT2);
  (VOID) MailboxWrite(OC_CMD_WRITE_MISC_CONFIG, OC_MISC_BIT3 | Keep, &Completion);
}

EFI_STATUS ProgramRatioGroups(const UINT8 *Settings) {
  UINT8 Mode = (UINT8)TuningSettingGet(Settings, TuningRatioMode, 0);
  if (Mode < 2) return EFI_SUCCESS;
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINT32 Group = 1; Group <= TUNING_RATIO_GROUPS; Group++) {
    UINTN Index = Group - 1;
    // Only mode 2 consults the per-group enable. Higher modes go through every group.
    if (Mode == 2 && TuningSettingGet(Settings, TuningGroupEnable, Index) == 0) continue;
    UINT32 Word = 0;
    UINT32 Completion = 0;
    Status = MailboxRead(OC_CMD_READ_GROUP(Group), &Word, &Completion);
    if (EFI_ERROR(Status) || Completion != 0) continue;  // that group is left alone

    UINT8 Byte[4] = {(UINT8)Word, (UINT8)(Word >> 8), (UINT8)(Word >> 16), (UINT8)(Word >> 24)};
    UINT8 New0 = (UINT8)TuningSettingGet(Settings, TuningGroupByte0, Index);
    UINT8 New1 = (UINT8)TuningSettingGet(Settings, TuningGroupByte1, Index);
    UINT8 New2 = (UINT8)TuningSettingGet(Settings, TuningGroupByte2, Index);
    UINT8 New3 = (UINT8)TuningSettingGet(Settings, TuningGroupByte3, Index);
    // Settings that already match all four bytes cost no write.
    if (Byte[0] == New0 && Byte[3] == New3 && Byte[1] == New1 && Byte[2] == New2) continue;
    // Bytes 0 and 3 have their own enables, so 0 can be written to them. Bytes 1 and 2 have none,
    // and 0 there means keep. For example, 0x04030201 with New0 0x10 enabled, New3 disabled, New1
    // 0 and New2 0x20 becomes 0x04200210.
    if (TuningSettingGet(Settings, TuningGroupByte0Enable, Index) != 0) Byte[0] = New0;
    if (TuningSettingGet(Settings, TuningGroupByte3Enable, Index) != 0) Byte[3] = New3;
    if (New1 != 0) Byte[1] = New1;
    if (New2 != 0) Byte[2] = New2;
    Word = (UINT32)Byte[0] | ((UINT32)Byte[1] << 8) | ((UINT32)Byte[2] << 16) | ((UINT32)Byte[3] << 24);
    Status = MailboxWrite(OC_CMD_WRITE_GROUP(Group), Word, &Completion);
  }
  return Status;
}

VOID WriteBackDomain2(VOID) {
  UINT32 Data = 0;
  UINT32 Completion = 0;
  EFI_STATUS Status = MailboxRead(OC_CMD_READ_VF_DOMAIN2, &Data, &Completion);
  // The write below sends Data exactly as read, so it must not run on a word that the mailbox did
  // not deliver.
  if (EFI_ERROR(Status) || Completion != 0 || Data == 0) return;
  (VOID) MailboxWrite(OC_CMD_WRITE_VF_DOMAIN2, Data, &Completion);
}

UINT8 CpuGeneration(VOID) {
  UINT32 Signature = 0;
  AsmCpuidEx(1, 0, &Signature, 0, 0, 0);
  // The stepping is masked off, so 0x000906A3 is looked up as 0x000906A0.
  switch (Signature & 0x0FFF0FF0u) {
    case 0x00090670u:
    case 0x000906A0u:
    case 0x000B06E0u:
      return 0;
    case 0x000B0670u:
      return 1;
    case 0x000B06F0u:
      return 2;
    default:
      return CPU_GENERATION_UNKNOWN;
  }
}

// Reads the configuration word and writes it back with at most OC_CONFIG_BIT added. The bit is
// never cleared here: the disable setting only keeps it from being added.
VOID ApplyConfigBit(const UINT8 *Settings) {
  UINT8 Generation = CpuGeneration();
  UINT64 Flex = AsmReadMsr64(MSR_FLEX_RATIO);
  UINT32 Config = 0;
  UINT32 Completion = 0;
  EFI_STATUS Status = MailboxRead(OC_CMD_READ_CONFIG, &Config, &Completion);
  // Both kinds of write below are built from Config, so without a good read nothing is written.
  if (EFI_ERROR(Status) || Completion != 0) return;

  BOOLEAN Disabled = TuningSettingGet(Settings, TuningConfigBitDisable, 0) == 1;
  if (Generation == 0) {
    BOOLEAN RatioAsked = TuningSettingGet(Settings, TuningCoreRatioEnable, 0) != 0;
    // One core with a ratio is enough, and the loop stops at the first one found.
    for (UINTN I = 0; I < TUNING_MAX_PERFORMANCE_CORES && !RatioAsked; I++) {
      RatioAsked = TuningSettingGet(Settings, TuningCoreRatio, I) != 0;
    }
    BOOLEAN Blocked = TuningSettingGet(Settings, TuningConfigBitBlockA, 0) != 0 ||
                      TuningSettingGet(Settings, TuningConfigBitBlockB, 0) != 0;
    // Bits 17-19 of the MSR must all be set: 0x000E0000 yields 7 and passes, 0x00060000 yields 3
    // and does not. If any of the four conditions fails, the rewrite setting can still send the
    // word back unchanged.
    if (((Flex >> 17) & 7) == 7 && !Disabled && !Blocked && RatioAsked) {
      (VOID) MailboxWrite(OC_CMD_WRITE_CONFIG, Config | OC_CONFIG_BIT, &Completion);
    } else if (TuningSettingGet(Settings, TuningConfigRewrite, 0) != 0) {
      (VOID) MailboxWrite(OC_CMD_WRITE_CONFIG, Config, &Completion);
    }
  } else if (Generation == 1 || Generation == 2) {
    // These generations look only at the disable setting; the MSR bits, the block settings and the
    // ratios play no part, and there is no plain rewrite.
    if (!Disabled) (VOID) MailboxWrite(OC_CMD_WRITE_CONFIG, Config | OC_CONFIG_BIT, &Completion);
  }
  // Any other generation: the configuration word is not touched.
}
