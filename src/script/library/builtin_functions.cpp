/*
 * Runs the family registrations one after another on a single table, so records that share a name
 * keep this order of precedence.
 */
#include "script/library/builtin_functions.h"

namespace script {

void RegisterBuiltinFunctions(NativeModuleTable& table) {
    RegisterDebugFunctions(table);
    RegisterCoreFunctions(table);
    RegisterEventFunctions(table);
    RegisterArrayFunctions(table);
    RegisterVectorFunctions(table);
    RegisterProgramFunctions(table);
    RegisterSliceFunctions(table);
    RegisterTableFunctions(table);
}

}  // namespace script
