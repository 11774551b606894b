/*
 * Registers no array functions: the table passed in stays unchanged.
 */
#include "script/builtin_functions.h"

void RegisterArrayFunctions(NativeModuleTable&) {}
