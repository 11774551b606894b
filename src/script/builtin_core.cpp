/*
 * Registers no core functions: the table passed in stays unchanged.
 */
#include "script/builtin_functions.h"

void RegisterCoreFunctions(NativeModuleTable&) {}
