/*
 * Registers no program functions: the table passed in stays unchanged.
 */
#include "script/builtin_functions.h"

void RegisterProgramFunctions(NativeModuleTable&) {}
