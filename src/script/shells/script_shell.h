// The host object of the script language. Every script context points to
// one shell; through it the virtual machine finds native functions, resolves
// the imports of a module and reports messages, and the shell keeps the
// lists that outlive single modules. The base resolves only the import kinds
// that need no file; ScriptShell2 (script_shell2.h) is the game's shell.
//
// The machine reaches the shell through the run hooks: a shell owns one
// hooks object that forwards to it, and InstallHooks makes it the one the
// machine calls (one shell at a time).
#pragma once

#include <cstdint>

#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "script/script_namespace.h"
#include "script/vm/native_function.h"
#include "script/vm/script_error_hooks.h"
#include "script/vm/script_event.h"

namespace runtime {
class BlockArena;
}  // namespace runtime

namespace script {

class MessageSink_script;
struct NativeCall;
struct ProgramInstance;
struct ScriptContext;
struct ScriptModule;

class Shell;

// The run hooks of one shell: errors, natives and the loop check as the
// error hooks have them; imports and the debugger go to the shell.
class ShellHooks : public ScriptErrorHooks {
public:
    ShellHooks(Shell& shell, const NativeModuleTable& table, MessageSink_script* sink)
        : ScriptErrorHooks(table, sink), shell_(shell) {}

    void ResolveImport(ScriptModule& module, int32_t importIndex) override;
    void ReleaseImport(ScriptModule& module, int32_t importIndex, void* object) override;
    void OnDebuggerPosition(ProgramInstance& instance) override;

private:
    Shell& shell_;
};

class Shell {
public:
    Shell() : Shell(nullptr) {}
    virtual ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Binds import i of the module's image (kinds: empty with the module
    // already stored, "classes", "table" with an embedded entry).
    virtual void ResolveImport(ScriptModule& module, int32_t importIndex);
    // An import the module does not release itself (any kind but empty,
    // "base" and "table"); the slot has been cleared already.
    virtual void ReleaseImport(ScriptModule& module, int32_t importIndex, void* object) {}
    // After a debugger position was reported. Both shells leave it empty.
    virtual void OnDebugBreak(ProgramInstance& instance) {}

    // Native modules.
    NativeModuleTable& Natives() { return natives_; }
    const NativeModuleTable& Natives() const { return natives_; }
    bool RegisterFunctions(TextRef moduleName, const NativeFunctionRecord* records, int32_t count) {
        return natives_.RegisterFunctions(moduleName, records, count);
    }
    int32_t FindNativeModule(TextRef name) const { return natives_.FindNativeModule(name); }
    void FindFunction(NativeCall& frame, TextRef name) const { natives_.FindFunction(frame, name); }

    // Import i of kind "classes": the native module it names joins the
    // module's native modules; "missing: " + name when there is none.
    void ImportClasses(ScriptModule& module, int32_t importIndex);
    // "invalid use of import symbol" for each unnamed symbol still empty.
    static void CheckImports(ScriptModule& module, int32_t importIndex);

    // Messages to the shell's sink (dropped without one). The line is
    // 0-based, -1 for none.
    void ReportMessage(TextRef sourceName, int32_t line, TextRef text) {
        hooks_.ReportMessage(sourceName, line, text);
    }
    void ReportWithFlags(TextRef sourceName, int32_t line, TextRef text, uint32_t flags) {
        hooks_.ReportWithFlags(sourceName, line, text, flags);
    }
    void ReportPlainError(TextRef text) { hooks_.ReportPlainError(text); }
    void ReportPlain(TextRef text, uint32_t flags) { hooks_.ReportPlain(text, flags); }
    // The module's name and the given line (imports and their symbols).
    void ReportModule(ScriptModule& module, int32_t line, TextRef text) {
        hooks_.ReportModuleError(module, line, text);
    }
    MessageSink_script* Sink() const { return sink_; }

    // Contexts: Attach points the context at this shell and its event list
    // and lists it; a context leaves the list when it is destroyed.
    void AttachContext(ScriptContext& context);
    void DetachContext(ScriptContext& context);
    int32_t ContextCount() const { return contexts_.count; }
    ScriptContext* Context(int32_t i) const { return contexts_[i]; }
    // The per-frame step: every attached context runs its instances, then
    // ready passes go over all contexts until one runs nothing; then the
    // events that only the shell still holds are freed. True when anything
    // ran.
    bool Update();

    // The events scripts made, each holding the shell's reference.
    ScriptEventList& Events() { return events_; }

    // The watched slots and nodes of the debug functions (the hooks' list).
    ScriptWatchList& Watches() { return hooks_.Watches(); }
    // Shut-down: the watched nodes' references go, then the shell's
    // reference on every event.
    void ReleaseEvents();

    // The overview and details pages of every attached context (the crash
    // report's script pages); the visit flags are cleared after.
    void WriteOverview(BlockArena& arena) const;
    // Clears the visit flag of every node of every attached context.
    void ClearVisitFlags() const;

    // The loop-check switch is the hooks' own.
    bool LoopCheck() const { return hooks_.loopChecking; }
    void SetLoopCheck(bool on) { hooks_.loopChecking = on; }

    ShellHooks& Hooks() { return hooks_; }
    // Makes this shell the one the machine reaches; a shell being destroyed
    // while installed puts the do-nothing hooks back.
    void InstallHooks();
    bool HooksInstalled() const;

protected:
    // The derived shell's embedded sink; it must outlive the hooks only as
    // a pointer (nothing reports while the shell is being built).
    explicit Shell(MessageSink_script* sink);

private:
    NativeModuleTable natives_;
    baseArray<ScriptContext*> contexts_;
    ScriptEventList events_;
    MessageSink_script* sink_;
    ShellHooks hooks_;
};

}  // namespace script
