// Run-time errors, notices and debugger positions of scripts, written to the
// shell's message sink with the source name and line of the program they
// belong to; the debugger hook; the loop check of arrays that contain
// themselves. Built over the native call hooks, so that a shell installs one
// object for both.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "script/script_namespace.h"
#include "script/vm/native_call_hooks.h"
#include "script/vm/script_watch.h"

namespace script {

class MessageSink_script;
struct ScriptContext;

// Flags of a report.
constexpr uint32_t kScriptReportNotice = 0;
constexpr uint32_t kScriptReportError = 1;
constexpr uint32_t kScriptReportPosition = 2;

class ScriptErrorHooks : public NativeCallHooks {
public:
    // sink null drops every report.
    ScriptErrorHooks(const NativeModuleTable& table, MessageSink_script* sink)
        : NativeCallHooks(table), sink_(sink) {
        loopChecking = false;
    }

    void ReportMessage(TextRef sourceName, int32_t line, TextRef text) override {
        ReportWithFlags(sourceName, line, text, kScriptReportError);
    }
    void ReportWithFlags(TextRef sourceName, int32_t line, TextRef text, uint32_t flags);
    void ReportPlainError(TextRef text) { ReportPlain(text, kScriptReportError); }
    void ReportPlain(TextRef text, uint32_t flags) { ReportWithFlags(TextRef(), -1, text, flags); }
    // With the instance's module name and current line.
    void ReportInstance(ProgramInstance& instance, TextRef text, uint32_t flags) override;
    // Flags 0, with the instance's source when there is one.
    void ReportNotice(ProgramInstance* instance, TextRef text) override;

    // The error, then the debugger hook when the context breaks on errors.
    void ReportError(ProgramInstance& instance, TextRef message) override;
    void ReportModuleError(ScriptModule& module, int32_t line, TextRef message) override;
    // The current program's name as a debugger position, then the
    // debugger's own hook.
    void DebuggerHook(ProgramInstance& instance) override;
    void LoopCheck(ProgramInstance& instance) override;
    // The switch is the run hooks' own loopChecking: off until a debug
    // directive turns it on.
    void EnableLoopCheck() override { loopChecking = true; }

    // Walks every node of the context that holds elements; a node that its
    // own elements lead back to is reported once, then the check turns off.
    void CheckLoops(ProgramInstance& instance);

    // Where a debugger attaches; the shells of this program leave it empty.
    virtual void OnDebuggerPosition(ProgramInstance& instance) {}

    // Watches. The list is the hooks' own unless UseWatchList gave another
    // (null returns to the own one). Assignments are checked while
    // watching is set: whenever the list holds anything; a host that makes
    // modules with kModuleWatch sets watching itself.
    void WatchNotify(ProgramInstance& instance, ScriptElementSlot* slot, TextRef suffix,
                     const ScriptValue& value) override;
    void CloseWatches(ProgramInstance& instance) override;
    void CloseModuleWatches(ScriptModule& module) override;
    bool Watch(ProgramInstance& caller, const ScriptValue& value) override;
    ScriptWatchList& Watches() { return *watches_; }
    void UseWatchList(ScriptWatchList* list);
    // The watched nodes go (shell shut-down).
    void ReleaseWatchedNodes();

private:
    void UpdateWatching() { watching = !watches_->IsEmpty(); }

    MessageSink_script* sink_;
    ScriptWatchList ownWatches_;
    ScriptWatchList* watches_ = &ownWatches_;
};

}  // namespace script
