/*
 * Joins the native module table, the event list and the attached contexts in one shell and lets
 * the virtual machine reach them. Calls from the machine arrive at ShellHooks and are forwarded to
 * the shell's virtual methods, so a derived shell changes import handling without changing the
 * hooks. AttachContext and DetachContext keep the context list and the pointers inside each
 * context in step. Update drives the listed contexts and then frees events that nothing else
 * holds.
 */
#include "script/shells/script_shell.h"

#include <cstring>

#include "runtime/base/text_builder.h"
#include "script/table/value_dumper.h"
#include "script/vm/script_context.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "script/vm/script_run_hooks.h"

namespace script {

namespace {

bool KindIs(TextRef kind, const char* text) {
    const TextRef other(text);
    return kind.length == other.length &&
           memcmp(kind.data, other.data, static_cast<size_t>(kind.length)) == 0;
}

}  // namespace

void ShellHooks::ResolveImport(ScriptModule& module, int32_t importIndex) {
    shell_.ResolveImport(module, importIndex);
}

void ShellHooks::ReleaseImport(ScriptModule& module, int32_t importIndex, void* object) {
    shell_.ReleaseImport(module, importIndex, object);
}

void ShellHooks::OnDebuggerPosition(ProgramInstance& instance) {
    shell_.OnDebugBreak(instance);
}

// hooks_ receives a reference to natives_, so natives_ has to stay declared before it in the
// class.
Shell::Shell(MessageSink_script* sink) : sink_(sink), hooks_(*this, natives_, sink) {}

Shell::~Shell() {
    if (HooksInstalled()) InstallScriptRunHooks(nullptr);
    // Contexts may outlive the shell, so their pointers back to it are cleared. The event list is
    // taken away only where it is still this shell's own.
    for (ScriptContext* context : contexts_) {
        context->shell = nullptr;
        if (context->events == &events_) context->events = nullptr;
    }
    contexts_.clear();
}

void Shell::ResolveImport(ScriptModule& module, int32_t importIndex) {
    const ScriptImport& record = module.image->Import(importIndex);
    const TextRef kind = record.importer.View();
    if (kind.IsEmpty()) {
        module.BindImport(importIndex);
    } else if (KindIs(kind, "classes")) {
        ImportClasses(module, importIndex);
    } else if (KindIs(kind, "table") && record.tableEntry != kNoTableEntry) {
        module.LoadTableImport(importIndex);
    }
    CheckImports(module, importIndex);
}

// Looks the module up by name and stores its index in the native module table. When the name is
// unknown, the import's line is reported and the module's list stays as it was.
void Shell::ImportClasses(ScriptModule& module, int32_t importIndex) {
    const ScriptImport& record = module.image->Import(importIndex);
    const TextRef name = record.module.View();
    const int32_t found = natives_.FindNativeModule(name);
    if (found < 0) {
        TextBuilder text;
        text.Append(TextRef("missing: "));
        text.Append(name);
        ReportModule(module, record.line, text.Text());
        return;
    }
    module.nativeModules.Add(found);
}

void Shell::CheckImports(ScriptModule& module, int32_t importIndex) {
    module.CheckImports(importIndex);
}

void Shell::AttachContext(ScriptContext& context) {
    // A repeated attach does nothing, which keeps a context from being listed twice; DetachContext
    // relies on this and stops at the first match.
    if (context.shell == this) return;
    if (context.shell != nullptr) context.shell->DetachContext(context);
    context.shell = this;
    context.events = &events_;
    contexts_.Add(&context);
}

void Shell::DetachContext(ScriptContext& context) {
    for (int32_t i = 0; i < contexts_.count; ++i) {
        if (contexts_[i] != &context) continue;
        // The later entries move down one place, so the order of running is kept: A, B, C without
        // B becomes A, C.
        for (int32_t j = i + 1; j < contexts_.count; ++j) contexts_[j - 1] = contexts_[j];
        if (--contexts_.count == 0) contexts_.clear();
        break;
    }
    if (context.shell == this) context.shell = nullptr;
    if (context.events == &events_) context.events = nullptr;
}

bool Shell::Update() {
    // Each call stands to the left of the || so that it still runs when any is already true; the
    // other way round, the first busy context would keep the rest from running.
    bool any = false;
    // A context's step may attach or detach contexts: walk by index.
    for (int32_t i = 0; i < contexts_.count; ++i) any = contexts_[i]->RunInstances() || any;
    // A program that stops frees its caller, which may live in another
    // context: the ready passes go over every context until a whole pass
    // runs nothing, so chains of calls across contexts end in this frame.
    for (bool ran = true; ran;) {
        ran = false;
        for (int32_t i = 0; i < contexts_.count; ++i) ran = contexts_[i]->RunReadyPass() || ran;
        any = any || ran;
    }
    events_.FreeUnreferenced();
    return any;
}

void Shell::ReleaseEvents() {
    hooks_.ReleaseWatchedNodes();
    events_.ReleaseAll();
}

void Shell::WriteOverview(BlockArena& arena) const {
    // The script:: prefix is needed because the member of the same name hides the free function.
    script::WriteOverview(arena, contexts_.data, contexts_.count);
}

void Shell::ClearVisitFlags() const {
    script::ClearVisitFlags(contexts_.data, contexts_.count);
}

void Shell::InstallHooks() {
    InstallScriptRunHooks(&hooks_);
}

bool Shell::HooksInstalled() const {
    return &RunHooks() == &hooks_;
}

}  // namespace script
