/*
 * Registers no vector functions: the table passed in stays unchanged.
 */
#include "script/builtin_functions.h"

void RegisterVectorFunctions(NativeModuleTable&) {}
