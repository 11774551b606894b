// The set-up module's script functions that the shell serves: SystemCrash,
// which writes the crash report archive and ends the process. The profiles
// own the rest of the module; their registration replaces this one and
// carries SystemCrash on.
#pragma once

#include "script/script_namespace.h"

namespace script {
class Shell;
struct NativeFunctionRecord;

// SystemCrash(): no arguments; never returns to the script.
extern const NativeFunctionRecord kSystemCrashRecord;

// Registers kSystemCrashRecord in the global module.
void RegisterSetupFunctions(Shell& shell);

}  // namespace script
