/*
 * Registers no table functions: the table passed in stays unchanged.
 */
#include "script/builtin_functions.h"

void RegisterTableFunctions(NativeModuleTable&) {}
