/*
 * Lets scripts call SystemCrash: the registered record takes no arguments, and its function passes
 * control to the crash report, which ends the process.
 */
#include "script/shells/setup_script_functions.h"

#include "script/shells/script_shell.h"
#include "script/vm/native_function.h"
#include "shell/reports/crash_report.h"

namespace script {

namespace {

int32_t SystemCrashFunction(NativeCall*) {
    SystemCrash();
}

}  // namespace

const NativeFunctionRecord kSystemCrashRecord = {SystemCrashFunction, 0, kSystemCrashName, {}};

void RegisterSetupFunctions(Shell& shell) {
    shell.RegisterFunctions(TextRef(), &kSystemCrashRecord, 1);
}

}  // namespace script
