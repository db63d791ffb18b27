// Model-based soak of varstore_mm: a seeded generator of random operation
// sequences, run through the communication buffer of a simulated reference
// machine and, side by side, against a small reference model of UEFI
// variable semantics that knows nothing of the driver's code.
//
// The model is a map from (name, vendor GUID) to (attributes, data) for the
// variables the soak itself writes (random names under random GUIDs, so that
// no global, Secure Boot or platform variable is touched); the variables the
// platform keeps on its own (defaults, SetupMode ...) are recorded on the
// first boot of each phase and must never change. Where the outcome is left
// open by UEFI or by the platform's documented rules, the model accepts what
// the driver shows only when it is one of the allowed outcomes:
//   - after a power cut or a flash failure, the variable being written holds
//     its old or its new value;
//   - a write into a store whose live variables plus the new record would
//     not fit may be refused with EFI_OUT_OF_RESOURCES, or succeed after the
//     emergency rebuild, which keeps only protected variables (no soak
//     variable is protected);
//   - without a backup area, a power cut during the in-place rewrite of the
//     area may lose variables not yet rewritten (each one is then absent,
//     never changed).
// Any other difference is a divergence: the run stops, and the engine looks
// for the shortest sequence that still diverges by replaying prefixes and
// dropping operations from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/uefi_base.h"

namespace soak {

struct Options {
  uint64_t Seed = 1;
  uint64_t Ops = 1000;
  // Machine shape: 0 picks one from the seed (64 KiB or 192 KiB area, with
  // or without a backup area).
  uint32_t AreaSize = 0;
  int Backup = -1;  // -1: from the seed
  // Progress lines every this many operations (0: none).
  uint64_t ProgressEvery = 0;
  // Replays spent on shrinking a divergence (0: report the failing prefix).
  uint64_t ShrinkBudget = 400;
  // For the engine's own test: after every reboot operation a soak variable
  // is written behind the model's back, a fault the next check must find.
  bool TamperAfterReboot = false;
};

// One operation, fully determined (the names, data, cut points and tear
// seeds are drawn when the sequence is generated, so a recorded sequence
// replays exactly).
struct Op {
  enum class Kind : uint8_t {
    Get,          // GetVariable with a data room of Room bytes
    Walk,         // a whole GetNextVariableName walk (name room Room)
    Set,          // SetVariable
    SetPowerCut,  // SetVariable with the power cut at its CutAt-th flash operation, then a reboot
    SetFlashFail, // SetVariable with its FailAt-th program (or erase) failing
    Query,        // QueryVariableInfo(Attributes)
    ReadyToLock,
    ExitBootServices,
    Reboot,
  };
  Kind What = Kind::Get;
  std::u16string Name;
  EFI_GUID Guid{};
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
  uint64_t Room = 0;
  uint64_t CutAt = 0;       // SetPowerCut: 1-based flash mutation of the write
  uint64_t TearSeed = 0;    // SetPowerCut
  uint64_t FailAt = 0;      // SetFlashFail: 1-based program/erase of the write
  bool FailErase = false;   // SetFlashFail: an erase fails instead of a program
  uint64_t FailPrefix = 0;  // SetFlashFail: bytes the failing program still programs
};

std::string Describe(const Op &op);

struct Result {
  bool Diverged = false;
  uint64_t OpsRun = 0;        // operations completed without divergence
  std::string Divergence;     // what differed, at which operation
  std::vector<Op> Shrunk;     // the shortest diverging sequence found
  std::string ShrunkDivergence;
  // Figures of the run.
  uint64_t Sets = 0, PowerCuts = 0, CutsThatFired = 0, FlashFailures = 0, FailuresReported = 0, Reboots = 0,
           Walks = 0, Gets = 0, Queries = 0, OutOfResources = 0, EmergencyRebuilds = 0, InPlaceLosses = 0;
  uint64_t MaxBlockErases = 0;  // wear of the most-erased block at the end
  uint64_t FlashPhysicsViolations = 0;
  std::string Summary() const;
};

// Generates and runs Options.Ops operations; on a divergence shrinks it.
Result Run(const Options &options);
// Runs a given sequence (a replay); Divergence is empty when it matches.
Result Replay(const Options &options, const std::vector<Op> &ops);

}  // namespace soak
