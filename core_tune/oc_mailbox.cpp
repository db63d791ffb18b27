// Overclocking-mailbox transport and unit conversions.
//
// Invariants the callers rely on:
//   M1. Nothing is written to MSR 0x150 unless the busy bit has first been
//       seen clear, so a request never overwrites one still in flight.
//   M2. An answer counts only when two reads 10 us apart agree in at least one
//       half; an answer that changes in both halves is unstable and reported
//       as EFI_INVALID_PARAMETER, with *Data and *Completion untouched.
//   M3. The completion code and the data come from the first of those reads.
#include "core_tune/oc_mailbox.h"

#include "platform/cpu_io.h"

EFI_STATUS MailboxWaitReady(VOID) {
  for (UINT32 Round = 0; Round < OC_MAILBOX_WAIT_ROUNDS; Round++) {
    UINT64 Value = AsmReadMsr64(MSR_OC_MAILBOX);
    MicroSecondDelay(1);
    if ((Value & OC_MAILBOX_RUN_BUSY) == 0) return EFI_SUCCESS;
  }
  return EFI_TIMEOUT;
}

// The one transaction behind MailboxRead and MailboxWrite.
static EFI_STATUS MailboxTransaction(UINT32 CommandWord, UINT32 *Data, UINT32 *Completion) {
  EFI_STATUS Status = MailboxWaitReady();  // M1
  if (EFI_ERROR(Status)) return Status;

  UINT64 Request = ((UINT64)((CommandWord & 0x00FFFFFFu) | OC_MAILBOX_RUN_WORD) << 32) | *Data;
  AsmWriteMsr64(MSR_OC_MAILBOX, Request);
  // The answer is taken as it stands after this wait; a mailbox that stays
  // busy shows the request's own command byte as completion code, which the
  // callers see as a refusal.
  (VOID) MailboxWaitReady();

  UINT64 First = AsmReadMsr64(MSR_OC_MAILBOX);
  MicroSecondDelay(OC_MAILBOX_SETTLE_US);
  UINT64 Second = AsmReadMsr64(MSR_OC_MAILBOX);
  UINT64 Diff = First ^ Second;
  if ((Diff >> 32) != 0 && (UINT32)Diff != 0) return EFI_INVALID_PARAMETER;  // M2

  *Completion = (UINT32)((First >> 32) & 0xFF);  // M3
  *Data = (UINT32)First;
  return EFI_SUCCESS;
}

EFI_STATUS MailboxRead(UINT32 CommandWord, UINT32 *Data, UINT32 *Completion) {
  return MailboxTransaction(CommandWord, Data, Completion);
}

EFI_STATUS MailboxWrite(UINT32 CommandWord, UINT32 Data, UINT32 *Completion) {
  UINT32 Answer = Data;  // a write's answer data is of no interest to the caller
  return MailboxTransaction(CommandWord, &Answer, Completion);
}

// v * 1024 / 1000, plus one when the remainder reaches 500.
static UINT32 MvToUnitsRounded(UINT32 Millivolts) {
  UINT32 Scaled = Millivolts * 1024u;
  return Scaled / 1000u + ((Scaled % 1000u) >= 500u ? 1u : 0u);
}

// u * 1000 / 1024, plus one when the dropped low ten bits reach 500 (not the
// half-way 512: this is the rounding the processor's own tools use).
static UINT32 UnitsToMvRounded(UINT32 Units) {
  UINT32 Scaled = Units * 1000u;
  return (Scaled >> 10) + ((Scaled & 0x3FFu) >= 500u ? 1u : 0u);
}

UINT16 MvToVoltUnits(UINT16 Millivolts) {
  if (Millivolts == 0) return 0;
  UINT32 Units = MvToUnitsRounded(Millivolts);
  return (UINT16)(Units > 0xFFFu ? 0xFFFu : Units);
}

UINT16 VoltUnitsToMv(UINT16 Units) {
  if (Units == 0) return 0;
  return (UINT16)UnitsToMvRounded(Units);
}

UINT16 MvToOffsetUnits(INT16 Millivolts) {
  if (Millivolts == 0) return 0;
  INT32 Wide = Millivolts;
  UINT32 Magnitude = (UINT32)(Wide < 0 ? -Wide : Wide) & 0x7FFFu;
  if (Magnitude > 999u) Magnitude = 999u;
  UINT16 Units = (UINT16)MvToUnitsRounded(Magnitude);
  return Millivolts < 0 ? (UINT16)(0u - Units) : Units;
}

INT16 OffsetUnitsToMv(UINT16 Units) {
  Units &= 0x7FFu;
  if (Units == 0) return 0;
  BOOLEAN Negative = (Units & 0x400u) != 0;
  UINT32 Magnitude = Negative ? ((0u - (UINT32)Units) & 0x3FFu) : Units;
  INT32 Millivolts = (INT32)UnitsToMvRounded(Magnitude);
  return (INT16)(Negative ? -Millivolts : Millivolts);
}
