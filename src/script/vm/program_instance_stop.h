// ProgramInstance::Stop, inline for the run loop's return and end
// instructions, which end most runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "script/script_namespace.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_module.h"
#include "script/vm/script_run_hooks.h"
#include "script/vm/script_value_node.h"

namespace script {

// Stop's release of a value slot that holds something (out of line: most
// slots hold nothing, and their loop keeps no state for this one).
void ReleaseValueSlot(ScriptValue& value);

// ReleaseVariables, which every stop runs.
inline void LetVariablesGo(ProgramInstance& instance) {
    ScriptValueArray& variables = instance.variables;
    if (variables.data == nullptr) return;
    const bool stopping = instance.IsStopped();
    // The list is read anew after each release: the code a release runs
    // may take the storage away (a caller collects it as a call result).
    for (int32_t i = 0; i < variables.count; ++i) {
        // Out of the slot before its release, which can run outside code
        // that stops this instance again: that stop finds it gone.
        ScriptElementSlot& slot = variables.data[i];
        ScriptValueNode* const node = slot.node;
        if (node == nullptr) continue;
        slot.node = nullptr;
        node->Release();
        // That code rewound the instance: its new run keeps its variables
        // (as a rewind after the stop gives them back), the slots not yet
        // reached with what it may have stored there, and makes the nodes
        // of the others.
        if (stopping && !instance.IsStopped()) [[unlikely]] {
            return;
        }
    }
    // The storage holds exactly count slots (every change reallocates it);
    // at count 0 it is still the one recorded at the last release. The
    // names stay for the next run made in this record.
    if (variables.count > 0) instance.variableCapacity = variables.count;
    variables.count = 0;
}

[[gnu::always_inline]] inline void ProgramInstance::StopInline() {
    flags |= kInstanceStopped;
    flags &= ~kInstanceInheritedTrace;
    if (module != nullptr) {
        // Still listed: the next purge has work.
        if (moduleLink.prev != nullptr || module->instances.head == this) {
            module->QueueStopped(this);
        }
        if (module->heldInstances.count != 0) DropHeld();
    }
    if (waitedBy != nullptr) {
        waitedBy->waitsFor = nullptr;
        waitedBy = nullptr;
    }
    // A called instance it waits for, and a slice, in one test: most runs
    // have neither.
    if ((reinterpret_cast<uintptr_t>(waitsFor) | reinterpret_cast<uintptr_t>(slice)) != 0) {
        StopLinks();
    }
    RunHooks().CloseWatches(*this);
    // A hook rewound the instance: the stop ends here, and the new run
    // keeps what the old one left.
    if (!IsStopped()) return;
    // Releases below may run code outside too: a rewind there ends the
    // stop the same way.
    if ((flags & kInstanceKeepLocals) == 0) {
        LetVariablesGo(*this);
        if (!IsStopped()) [[unlikely]] {
            return;
        }
    }
    // The slots stay allocated with the record, so a rewound instance can
    // run again.
    // The bounds are read once: the stores into the slots cannot change
    // them.
    for (ScriptValue *value = values, *end = values + valueCount; value != end; ++value) {
        // Elements come with their storage, so one test finds anything
        // counted or allocated; the flags join it, so that a slot that
        // passes has none left to clear.
        const uintptr_t held = reinterpret_cast<uintptr_t>(value->text.Data()) |
                               reinterpret_cast<uintptr_t>(value->elements.data) | value->flags;
        if (held != 0) [[unlikely]] {
            ReleaseValueSlot(*value);
            if (!IsStopped()) return;
            continue;
        }
        // Nothing counted left: Clear without its calls (type and number,
        // side by side, in one store).
        static_assert(offsetof(ScriptValue, number) == offsetof(ScriptValue, type) + 4);
        const uint64_t zero = 0;
        memcpy(static_cast<void*>(&value->type), &zero, sizeof(zero));
        // Object and variable, side by side, in one store too.
        static_assert(offsetof(ScriptValue, variable) == offsetof(ScriptValue, object) + 8);
        memset(static_cast<void*>(&value->object), 0, 2 * sizeof(void*));
    }
    flags |= kInstanceValuesClear;
}

}  // namespace script
