#include "script/library/builtin_functions.h"
#include "script/library/builtin_support.h"
#include "script/script_namespace.h"

namespace script {

// The text records come before the number records: that order decides which
// overload a call meets first.
void RegisterCoreFunctions(NativeModuleTable& table) {
    table.RegisterFunctions(TextRef(), kTextFunctionRecords, kTextFunctionCount);
    table.RegisterFunctions(TextRef(), kMathFunctionRecords, kMathFunctionCount);
}

}  // namespace script
