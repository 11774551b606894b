/*
 * Puts script errors, notices and debugger positions into the shell's message sink, finds arrays
 * that contain themselves, and reports assignments to watched variables. Reports of each kind end
 * in ReportWithFlags, which sets the source position on the sink before passing the text on. The
 * loop check and the watches finish in DebuggerHook once they have something to show. The watch
 * methods share one list, and after changing or swapping it they refresh the watching flag, since
 * assignments are checked only while that is set.
 */
#include "script/vm/script_error_hooks.h"

#include <vector>

#include "runtime/base/text_builder.h"
#include "script/compiler/source_message.h"
#include "script/vm/opcodes.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_context.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_node.h"

namespace script {

namespace {

// An instance without a module gets an empty source name, so its report still goes out.
TextRef ModuleName(const ProgramInstance& instance) {
    return instance.module != nullptr ? instance.module->Name() : TextRef();
}

// Depth-first through the element nodes below node; true when the walk
// reaches start again. Every node it enters keeps its visit flag until the
// walk from start is over (marked lists them), so that a node that several
// arrays share is walked once, not once per path that leads to it.
bool LeadsBackTo(ScriptValueNode* node, const ScriptValueNode* start, int32_t depth,
                 std::vector<ScriptValueNode*>& marked) {
    // Element chains deeper than any script builds are not followed (and a
    // node met too deep stays unmarked, for a shorter path to it).
    constexpr int32_t kMaxLoopDepth = 4096;
    for (const ScriptElementSlot& slot : node->elements) {
        ScriptValueNode* child = slot.node;
        if (child == nullptr) continue;
        // This test comes before the one on the visit flag because CheckLoops has already flagged
        // start: the other way round, the way back to start would be skipped as visited. With a
        // holding b and b holding a, the walk from a flags b, then finds a in b's slots and
        // returns true.
        if (child == start) return true;
        if (child->visitFlag != 0 || child->elements.count == 0 || depth >= kMaxLoopDepth) {
            continue;
        }
        // Flagged before going down, so a loop that does not pass through start also ends: with
        // start holding b, b holding c and c holding b, the second meeting with b is skipped.
        child->visitFlag = 1;
        marked.push_back(child);
        if (LeadsBackTo(child, start, depth + 1, marked)) return true;
    }
    // False means only that no path leads back to start. A loop further down is found when
    // CheckLoops starts from one of its own nodes.
    return false;
}

}  // namespace

void ScriptErrorHooks::ReportWithFlags(TextRef sourceName, int32_t line, TextRef text,
                                       uint32_t flags) {
    // Without a sink the report is dropped before anything is built.
    if (sink_ == nullptr) return;
    sink_->source.sourceName = String(sourceName.data, sourceName.length);
    sink_->source.line = line;
    ReportInfo info;
    info.flags = flags;
    sink_->Report(info, text);
}

void ScriptErrorHooks::ReportInstance(ProgramInstance& instance, TextRef text, uint32_t flags) {
    ReportWithFlags(ModuleName(instance), instance.line, text, flags);
}

void ScriptErrorHooks::ReportNotice(ProgramInstance* instance, TextRef text) {
    if (instance != nullptr) {
        ReportInstance(*instance, text, kScriptReportNotice);
    } else {
        // With no instance the report carries an empty source name and line -1.
        ReportPlain(text, kScriptReportNotice);
    }
}

void ScriptErrorHooks::ReportError(ProgramInstance& instance, TextRef message) {
    ReportInstance(instance, message, kScriptReportError);
    // The error is already written when the hook runs, so the debugger position follows it in the
    // output.
    if (instance.context != nullptr && (instance.context->flags & kContextBreakOnError) != 0) {
        DebuggerHook(instance);
    }
}

void ScriptErrorHooks::ReportModuleError(ScriptModule& module, int32_t line, TextRef message) {
    ReportWithFlags(module.Name(), line, message, kScriptReportError);
}

void ScriptErrorHooks::DebuggerHook(ProgramInstance& instance) {
    const ScriptImage* image = instance.image;
    const int32_t program = instance.programIndex;
    // The index is checked against the image first; outside its range the position is still
    // reported, with an empty name.
    const TextRef name = image != nullptr && program >= 0 && program < image->ProgramCount()
                             ? image->ProgramName(program)
                             : TextRef();
    ReportInstance(instance, name, kScriptReportPosition);
    OnDebuggerPosition(instance);
}

void ScriptErrorHooks::LoopCheck(ProgramInstance& instance) {
    if (loopChecking) CheckLoops(instance);
}

// Gives each node that holds elements a walk of its own, so the cost grows with the number of
// nodes times what each can reach. It stops at the first loop found.
void ScriptErrorHooks::CheckLoops(ProgramInstance& instance) {
    ScriptContext* context = instance.context;
    if (context == nullptr) return;
    bool found = false;
    std::vector<ScriptValueNode*> marked;
    for (ScriptValueNode* node = context->nodes.head.next;
         node != nullptr && node != &context->nodes.tail && !found; node = node->next) {
        if (node->elements.count == 0) continue;
        node->visitFlag = 1;
        marked.push_back(node);
        found = LeadsBackTo(node, node, 0, marked);
        // All flags must be back to 0 before the next walk, or that walk would take these nodes as
        // visited and miss loops through them.
        for (ScriptValueNode* visited : marked) visited->visitFlag = 0;
        marked.clear();
        if (!found) continue;
        TextBuilder error;
        // The address is cut to its low 32 bits to fit the format. The notice below prints the
        // same number, which ties the dump to this error.
        error.Append(TextRef("value has loop: %08X"))
            .ArgInt(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(node)));
        ReportInstance(instance, error.Text(), kScriptReportError);
        ScriptValue value;
        ScriptElementSlot slot{String(), node};
        value.BindVariable(&slot);
        const String dump = ScriptValue::DumpText(value);
        // The value refers to a slot on this stack frame that was declared after it and so is
        // destroyed first; it has to let go of the slot here.
        value.Clear();
        TextBuilder notice;
        notice.Append(TextRef("%08X: %s"))
            .ArgInt(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(node)))
            .ArgText(dump.View());
        ReportPlain(notice.Text(), kScriptReportNotice);
    }
    if (found) {
        DebuggerHook(instance);
        // Off after the first find, so the same loop is not reported at every later check;
        // EnableLoopCheck turns it on again.
        loopChecking = false;
    }
}

void ScriptErrorHooks::WatchNotify(ProgramInstance& instance, ScriptElementSlot* slot,
                                   TextRef suffix, const ScriptValue& value) {
    // Set by the report lambda. It decides whether the node watches are tried at all and makes the
    // debugger hook run once, however many watches reported.
    bool matched = false;
    const auto report = [&](TextBuilder& text) {
        text.Append(suffix).Append(TextRef(" = "));
        text.Append(ScriptValue::DumpText(value).View());
        ReportNotice(&instance, text.Text());
        matched = true;
    };
    const auto fromSlot = [&](const ScriptElementSlot& watched) {
        TextBuilder text;
        // The path is built by the same call that tests for a match: text holds the name of the
        // assigned place when it returns true, and report adds the suffix, " = " and the dumped
        // value.
        if (WatchPathFromSlot(text, &watched, slot)) report(text);
    };
    ScriptModule* module = instance.module;
    if (module != nullptr && (module->flags & kModuleWatch) != 0) {
        for (const ScriptElementSlot& variable : instance.variables) {
            if (variable.node != nullptr) fromSlot(variable);
        }
        for (const ScriptElementSlot& global : module->globals) fromSlot(global);
    }
    for (const ScriptElementSlot* watched : watches_->slots) fromSlot(*watched);
    // Node watches are a fallback, tried when no slot gave a path to the assigned place.
    if (!matched) {
        for (ScriptValueNode* node : watches_->nodes) {
            TextBuilder text;
            if (WatchPathFromNode(text, node, slot)) report(text);
        }
    }
    if (matched) DebuggerHook(instance);
}

void ScriptErrorHooks::CloseWatches(ProgramInstance& instance) {
    if (watches_->slots.count == 0) return;
    std::vector<String> closed;
    // When nothing was closed, neither the flag nor the debugger needs telling.
    if (watches_->Close(instance.variables, closed) == 0) return;
    for (const String& text : closed) ReportNotice(&instance, text.View());
    // Closing may have emptied the list, so the flag is refreshed before the debugger hook runs.
    UpdateWatching();
    DebuggerHook(instance);
}

void ScriptErrorHooks::CloseModuleWatches(ScriptModule& module) {
    if (watches_->slots.count == 0) return;
    std::vector<String> closed;
    if (watches_->Close(module.globals, closed) == 0) return;
    // No instance to name: the notices carry no source and no debugger
    // position follows.
    for (const String& text : closed) ReportNotice(nullptr, text.View());
    UpdateWatching();
}

bool ScriptErrorHooks::Watch(ProgramInstance& caller, const ScriptValue& value) {
    ScriptElementSlot* variable = value.variable;
    if (variable == nullptr) return false;
    // A slot among the caller's variables or its module's globals is watched as a slot, since
    // CloseWatches and CloseModuleWatches can take it off by those same arrays. For another slot
    // the node it holds is watched instead; without a node there is nothing to watch and the call
    // fails.
    const bool own = caller.variables.IndexOf(variable) >= 0 ||
                     (caller.module != nullptr && caller.module->globals.IndexOf(variable) >= 0);
    if (own) {
        watches_->AddSlot(variable);
    } else if (variable->node != nullptr) {
        watches_->AddNode(variable->node);
    } else {
        return false;
    }
    UpdateWatching();
    return true;
}

void ScriptErrorHooks::UseWatchList(ScriptWatchList* list) {
    // The list given is not owned here and must stay alive while it is in use.
    watches_ = list != nullptr ? list : &ownWatches_;
    UpdateWatching();
}

void ScriptErrorHooks::ReleaseWatchedNodes() {
    watches_->ReleaseNodes();
    UpdateWatching();
}

void ProgramInstance::ReportWithFlags(TextRef text, uint32_t reportFlags) {
    RunHooks().ReportInstance(*this, text, reportFlags);
}

void ProgramInstance::ClearDebug() {
    flags &= ~kInstanceInheritedTrace;
    // The directive's operand lives in the image's code, which every
    // instance of the program shares: it stays disarmed for all of them.
    if (breakPosition != nullptr && CodeWordOpcode(*breakPosition) == kOpDebug) {
        // Writes into code that CheckScriptImage has passed. The word is the directive's operand,
        // and the code check accepts kOpDebug with any operand, so the code stays valid.
        const_cast<uint32_t*>(breakPosition)[1] = 0;
    }
}

}  // namespace script
