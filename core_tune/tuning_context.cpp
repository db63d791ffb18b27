/*
 * Defines the driver's one shared state object and zeroes it on request.
 */
#include "core_tune/tuning_context.h"

#include "platform/base_lib.h"

TuningContext gTuning;

VOID TuningContextReset(VOID) { ZeroMem(&gTuning, sizeof(gTuning)); }
