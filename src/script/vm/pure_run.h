// Calls that only compute. A program whose code works on numbers in its own
// variables and value slots, and calls programs of its module that do the
// same, changes nothing anyone else can see until it ends: its callees'
// instances are made, run and purged with no outside code in between. Such
// a run is carried out here as a stack of frames, with no instance records,
// and its outcome written into the instance at the end; anything else that
// comes up on the way abandons it untouched, for the run loop to run it.
#pragma once

#include "script/script_namespace.h"

#include <cstdint>

namespace script {

struct ProgramInstance;
struct ScriptModule;

// Runs instance, a call's callee of the caller's module just started (past
// its start marker, untraced, in no slice, marked running), on to the
// Return or End that ends it, and leaves it at that instruction with the
// value slots, variables, line, line start and steps the run loop would
// have left there (the loop then runs the stop). False, with nothing
// changed, when the program does not take pure runs (TakesPureRuns) or
// the run does anything but compute with numbers.
bool RunPure(ProgramInstance& instance);

// Whether a call of program p of module m runs as a pure run: p's code
// calls programs, and it and every program its code may load hold only
// instructions a pure run carries out (worked out once per program).
bool TakesPureRuns(ScriptModule& m, int32_t p);

}  // namespace script
