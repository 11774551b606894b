/*
 * Registers no slice functions: the table passed in stays unchanged.
 */
#include "script/builtin_functions.h"

void RegisterSliceFunctions(NativeModuleTable&) {}
