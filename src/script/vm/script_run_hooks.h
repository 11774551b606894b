// What the run loop and the module code ask of the parts of the script
// system above them: error reports and the debugger (errors and debugger
// state), native calls, the shell's import resolution and release, watch
// notifications and the loop check. Those parts install one object; until
// then every call does nothing, so that programs run on their own.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "script/script_namespace.h"

namespace script {

struct ProgramInstance;
struct ScriptModule;
struct ScriptValue;
struct ScriptElementSlot;

// The frame of one native call of opcodes 144-151.
struct NativeCallFrame {
    int32_t lookupMask;  // 5 plain and constructor natives, 2 wait-call natives
    int32_t options;     // opcode & 7
    int32_t conversions;
    int32_t native;  // index into the image's native names
    ScriptValue* result;
    ScriptValue* arguments;
    int32_t argumentCount;
};

constexpr int32_t kNativeLookupPlain = 5;
constexpr int32_t kNativeLookupWait = 2;

class ScriptRunHooks {
public:
    virtual ~ScriptRunHooks() = default;

    // Assignments call WatchNotify only while watching is set, so that
    // plain runs pay no call per assignment; LoopCheck runs only for
    // variables left holding elements, and only while loopChecking is set.
    bool watching = false;
    bool loopChecking = true;

    // A run-time error of the instance (module name and current line are
    // the instance's); execution goes on unless the caller stops it.
    virtual void ReportError(ProgramInstance& instance, TextRef message) {}
    // An error of a module outside any instance (imports): the line is
    // the import statement's.
    virtual void ReportModuleError(ScriptModule& module, int32_t line, TextRef message) {}
    // Line trace, break directives, instance overflow.
    virtual void DebuggerHook(ProgramInstance& instance) {}
    // Finds and calls the native named by frame.native.
    virtual void CallNative(ProgramInstance& instance, NativeCallFrame& frame) {}
    // The shell's resolution of import i whose object is still null (the
    // default binds script imports whose object is already there and
    // checks the unnamed symbols).
    virtual void ResolveImport(ScriptModule& module, int32_t importIndex);
    // An import object of a kind the module does not release itself.
    virtual void ReleaseImport(ScriptModule& module, int32_t importIndex, void* object) {}
    // Before a variable is assigned with notification (suffix ".count"
    // when only an array's length is set).
    virtual void WatchNotify(ProgramInstance& instance, ScriptElementSlot* slot, TextRef suffix,
                             const ScriptValue& value) {}
    // After an assignment left elements in the variable's node (which the
    // assignment's releases may have freed since, with its slot).
    virtual void LoopCheck(ProgramInstance& instance) {}
    // Debug directive 0x2000.
    virtual void EnableLoopCheck() {}
    // Member access on objects whose properties are natives (events,
    // program instances, engine objects); the defaults read empty and
    // release the value.
    virtual void ReadProperty(ProgramInstance& instance, ScriptValue& dest,
                              const ScriptValue& object, TextRef name);
    virtual void WriteProperty(ProgramInstance& instance, const ScriptValue& object,
                               ScriptValue& value, TextRef name);
    // The watches on named variables close when their owner stops, those
    // on globals when the module shuts down.
    virtual void CloseWatches(ProgramInstance& instance) {}
    virtual void CloseModuleWatches(ScriptModule& module) {}
    // The "Watch" function: watches the variable the value was loaded from
    // (caller's local or its module's global), else keeps its node watched.
    // False when nothing could be watched.
    virtual bool Watch(ProgramInstance& caller, const ScriptValue& value) { return false; }
    // A notice (no error) with the instance's source when there is one.
    virtual void ReportNotice(ProgramInstance* instance, TextRef text) {}
    // A report with the given flags and the instance's module and line.
    virtual void ReportInstance(ProgramInstance& instance, TextRef text, uint32_t flags) {}
    // An error with a source name and line of the caller's choosing.
    virtual void ReportMessage(TextRef sourceName, int32_t line, TextRef text) {}
};

// The installed hooks (the do-nothing ones when none are): read on every
// assignment, so the accessor is inline.
extern ScriptRunHooks* g_runHooks;
inline ScriptRunHooks& RunHooks() {
    return *g_runHooks;
}
// Null puts the do-nothing hooks back.
void InstallScriptRunHooks(ScriptRunHooks* hooks);

}  // namespace script
