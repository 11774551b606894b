// The core library: the native functions every script reaches without a
// module prefix. They go into the global table in a fixed order, which
// decides which overload matches first: the debug functions, then the main
// table by families, then the table functions.
#pragma once

#include "script/script_namespace.h"

namespace script {

class NativeModuleTable;

// Every family below, in registration order.
void RegisterBuiltinFunctions(NativeModuleTable& table);

// Debug table.
void RegisterDebugFunctions(NativeModuleTable& table);
// Main table: type tests, text, numbers, maths, random draws, Min/Max,
// Sign, Lerp, Inc/Dec.
void RegisterCoreFunctions(NativeModuleTable& table);
// Main table: events.
void RegisterEventFunctions(NativeModuleTable& table);
// Main table: compareEqual, copy and the named-array functions up to sort.
void RegisterArrayFunctions(NativeModuleTable& table);
// Main table: vectors, splines and 64-bit integers held as binaries.
void RegisterVectorFunctions(NativeModuleTable& table);
// Main table: findProgram, script, clearData, clearState, publicVar.
void RegisterProgramFunctions(NativeModuleTable& table);
// Main table: slices and timeDelta.
void RegisterSliceFunctions(NativeModuleTable& table);
// Table functions.
void RegisterTableFunctions(NativeModuleTable& table);

}  // namespace script
