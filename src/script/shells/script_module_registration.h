// The one place where every native module and script object class of the
// program is handed to the global script shell, in a fixed order: the core
// library first, then each subsystem's step. The order, the module names and
// the classes of each step stand in every build; a step whose subsystem is
// not part of the program yet still makes its classes known by code and name
// and its named modules exist, empty, so that imports bind the same way.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "script/script_namespace.h"

namespace script {
class Shell;

// A class a step registers.
struct ScriptStepClass {
    int32_t typeCode;
    const char* name;
};

// One native table of a step: its module ("" is the global module) and the
// number of records the finished table holds.
struct ScriptStepTable {
    const char* module;
    int32_t count;
};

using ScriptModuleRegistration = void (*)(Shell& shell);

struct ScriptModuleStep {
    const char* name;
    const ScriptStepClass* classes;
    int32_t classCount;
    const ScriptStepTable* tables;
    int32_t tableCount;
};

constexpr int32_t kScriptModuleStepCount = 22;
// Steps 1 to 3 are the core library's debug, main and table functions.
constexpr int32_t kCoreLibrarySteps = 3;
// Records of every finished table, core library included.
constexpr int32_t kScriptModuleRecordTotal = 1012;
constexpr int32_t kCoreLibraryRecordTotal = 142;

const ScriptModuleStep& ScriptModuleStepAt(int32_t index);
// The step of that registration name ("RegisterSoundScript", ...); -1 when
// none.
int32_t FindScriptModuleStep(TextRef name);
// A subsystem installs its registration for its step (null takes it out);
// false for a name that is not a step or one of the core library's.
bool SetScriptModuleRegistration(TextRef stepName, ScriptModuleRegistration registration);

// Every step in order into the shell: the core classes and library, then
// each step's installed registration, or else its classes by name and its
// named modules, empty. Once per shell: a second call appends again.
void RegisterScriptModules(Shell& shell);

}  // namespace script
