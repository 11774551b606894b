/*
 * Registers no debug functions: the table passed in stays unchanged.
 */
#include "script/builtin_functions.h"

void RegisterDebugFunctions(NativeModuleTable&) {}
