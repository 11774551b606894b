// The run loop's native calls, property reads and writes on objects served
// by natives, and the host side of wait calls, over one native module table.
// A shell installs (or derives from) NativeCallHooks; the table outlives it.
#pragma once

#include <cstdint>

#include "script/script_namespace.h"
#include "script/vm/native_function.h"
#include "script/vm/script_run_hooks.h"

namespace script {

struct ProgramInstance;

// The lookup of native import k of the instance's image in the module's
// native modules, then the global table, and the call when a record with a
// function was found; otherwise "Function not found"/"not implemented"
// and the result stays empty.
void ResolveNative(const NativeModuleTable& table, ProgramInstance& instance, NativeCall& frame,
                   int32_t nativeIndex);
// Converts the marked arguments and calls the record's function with the
// in-native flag on the caller; reserves the result when the kind and the
// options ask for it.
void CallNative(ProgramInstance& instance, NativeCall& frame);
// For a host that finishes a wait call later: false unless the instance is
// stopped or in function wait; otherwise function wait is cleared and the
// frame rebuilt from the call instruction before the code pointer.
bool PendingWaitCall(ProgramInstance& instance, NativeCall& frame);

class NativeCallHooks : public ScriptRunHooks {
public:
    explicit NativeCallHooks(const NativeModuleTable& table) : table_(table) {}

    void CallNative(ProgramInstance& instance, NativeCallFrame& frame) override;
    void ReadProperty(ProgramInstance& instance, ScriptValue& dest, const ScriptValue& object,
                      TextRef name) override;
    void WriteProperty(ProgramInstance& instance, const ScriptValue& object, ScriptValue& value,
                       TextRef name) override;

    const NativeModuleTable& Table() const { return table_; }

private:
    const NativeModuleTable& table_;
};

}  // namespace script
