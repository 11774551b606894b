/*
 * Registers no event functions: the table passed in stays unchanged.
 */
#include "script/builtin_functions.h"

void RegisterEventFunctions(NativeModuleTable&) {}
