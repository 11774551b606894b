#include "script/vm/program_instance.h"
#include "script/vm/program_instance_stop.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include "runtime/base/text_builder.h"
#include "script/vm/script_context.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "script/vm/script_run_hooks.h"
#include "script/vm/script_slice.h"
#include "script/vm/script_value_node.h"

namespace script {

namespace {

ScriptRunHooks g_defaultHooks;

}  // namespace

ScriptRunHooks* g_runHooks = &g_defaultHooks;

void InstallScriptRunHooks(ScriptRunHooks* hooks) {
    g_runHooks = hooks != nullptr ? hooks : &g_defaultHooks;
}

void ScriptRunHooks::ResolveImport(ScriptModule& module, int32_t importIndex) {
    if (module.importedObjects[importIndex] != nullptr) module.BindImport(importIndex);
    module.CheckImports(importIndex);
}

void ScriptRunHooks::ReadProperty(ProgramInstance&, ScriptValue& dest, const ScriptValue&,
                                  TextRef) {
    dest.Clear();
}

void ScriptRunHooks::WriteProperty(ProgramInstance&, const ScriptValue&, ScriptValue& value,
                                   TextRef) {
    value.ReleaseUnstored();
}

// ---------------------------------------------------------------------------

bool ProgramInstance::IsReady() const {
    if ((flags & (kInstanceStopped | kInstanceBlockingWaits | kInstanceAwaitsStart)) != 0 ||
        waitsFor != nullptr) {
        return false;
    }
    // Only a time wait reads the wake time: a sleep of 0 or less leaves
    // one set (NaN for 0/0), and the clock may have gone back since a
    // sleep ended.
    return (flags & kInstanceTimeWait) == 0 || clock == nullptr || *clock >= wakeTime;
}

bool ProgramInstance::IsWaiting() {
    if (waitsFor != nullptr || (flags & kInstanceBlockingWaits) != 0) return true;
    if ((flags & kInstanceTimeWait) == 0) return false;
    if (clock != nullptr && *clock < wakeTime) return true;
    flags &= ~kInstanceTimeWait;
    return false;
}

void ProgramInstance::RunKeepLocals() {
    flags |= kInstanceKeepLocals;
    Resume();
}

void ProgramInstance::ReleaseVariables() {
    LetVariablesGo(*this);
}

void ReleaseValueSlot(ScriptValue& value) {
    // Letting go of nodes or of an owned object can run outside code (a
    // slice let go of stops its members, and their close hooks run) that
    // stops this instance again, and that stop walks these slots too. The
    // contents leave the slot before they are released, so that such a
    // stop finds the slot empty and nothing is released twice.
    ScriptValue taken;
    taken.type = value.type;
    taken.object = value.object;
    taken.flags = value.flags & kValueOwned;
    taken.elements = std::move(value.elements);
    value.Clear();
    taken.ReleaseContents();
}

void ProgramInstance::DropHeld() {
    baseArray<ProgramInstance*>& held = module->heldInstances;
    for (int i = 0; i < held.count; ++i) {
        if (held[i] != this) continue;
        for (int j = i + 1; j < held.count; ++j) held[j - 1] = held[j];
        if (--held.count == 0) held.clear();
        break;
    }
}

void ProgramInstance::StopLinks() {
    if (waitsFor != nullptr) {
        ProgramInstance* callee = waitsFor;
        waitsFor = nullptr;
        callee->waitedBy = nullptr;
        callee->Stop();
    }
    if (slice != nullptr) {
        slice->stepCounter += stepCounter;
        stepCounter = 0;
        slice->Remove(this);
        slice = nullptr;
        flags &= ~kInstanceSliceWait;
    }
}

void ProgramInstance::Stop() {
    // The stop's releases can run code that ends the scene, whose shutdown
    // unlinks this instance and would free it under the stop: it is held
    // meanwhile, and freed here once it is no longer listed and nobody
    // else holds it. One that was unlinked before (a purge's Destroy) is
    // left to its caller, and one whose run is still on the stack to the
    // run's end.
    const bool linked = (flags & kInstanceUnlinked) == 0;
    ++referenceCount;
    StopInline();
    if (--referenceCount <= 0 && linked &&
        (flags & (kInstanceUnlinked | kInstanceRunning)) == kInstanceUnlinked) [[unlikely]] {
        Free(this);
    }
}

void ProgramInstance::FinishKeptRun() {
    if (!IsStopped()) return;
    flags &= ~kInstanceKeepLocals;
    Stop();
}

void ProgramInstance::Rewind() {
    // An instance the purge or its module's end took from the list is out
    // of reach of the module's shutdown, which releases the globals it
    // would read: it stays stopped.
    if ((flags & kInstanceUnlinked) != 0 || module == nullptr ||
        (module->flags & kModuleShutDown) != 0) {
        return;
    }
    // A stop this rewind cuts short (its hook or one of its releases asked
    // for it) has not emptied the value slots: a list a call collected
    // there still holds its nodes, which the new run's stores into the slot
    // would drop unreleased. They go here as the stop would let them go;
    // the self value stays for the new run.
    if (IsStopped() && (flags & kInstanceValuesClear) == 0) {
        for (int32_t i = 1; i < valueCount; ++i) {
            ScriptValue& value = values[i];
            if ((reinterpret_cast<uintptr_t>(value.text.Data()) |
                 reinterpret_cast<uintptr_t>(value.elements.data) | value.flags) == 0) {
                continue;
            }
            ReleaseValueSlot(value);
            // What the release ran rewound the instance already, or took it
            // out of reach as above.
            if (!IsStopped() || (flags & kInstanceUnlinked) != 0 ||
                (module->flags & kModuleShutDown) != 0) {
                return;
            }
        }
    }
    if (image != nullptr && programIndex >= 0) {
        // A stop that let the variables go leaves none for the new run.
        const auto n = static_cast<int32_t>(image->Program(programIndex).variables.count);
        if (variables.count == 0 && n > 0 && !MakeVariables(n)) return;
        code = image->ProgramCode(programIndex);
    }
    flags &= ~(kInstanceStopped | kInstanceValuesClear);
}

ScriptElementSlot* ProgramInstance::FindVariable(TextRef name) {
    if (image == nullptr || programIndex < 0) return nullptr;
    return PublicVariable(image->FindVariable(programIndex, name));
}

void ProgramInstance::BindArguments(const ScriptValueArray& arguments) {
    for (const ScriptElementSlot& argument : arguments) {
        ScriptElementSlot* target = FindVariable(argument.name.View());
        if (target == nullptr) {
            TextBuilder out;
            out.Append(TextRef("cannot match argument: "));
            out.Append(argument.name.View());
            out.Append(TextRef(" = "));
            if (argument.node != nullptr) {
                ScriptValue shown;
                shown.BindVariable(const_cast<ScriptElementSlot*>(&argument));
                out.Append(ScriptValue::DumpText(shown).View());
            } else {
                out.Append(TextRef("<0>"));
            }
            ReportError(out.Text());
            continue;
        }
        ScriptValue loaded;
        loaded.BindVariable(const_cast<ScriptElementSlot*>(&argument));
        AssignVariable(target, loaded, true);
    }
}

void ProgramInstance::DropKeptNames() {
    if (variables.count == 0 && variables.data != nullptr) {
        for (int32_t i = 0; i < variableCapacity; ++i) variables.data[i].name.Release();
    }
    variableCapacity = 0;
}

bool ProgramInstance::MakeVariables(int32_t n) {
    if (variables.count == 0 && variables.data != nullptr && variableCapacity >= n) {
        for (int32_t i = n; i < variableCapacity; ++i) variables.data[i].name.Release();
        variableCapacity = n;
        variables.count = n;
        return true;
    }
    DropKeptNames();
    return variables.Resize(n);
}

ScriptElementSlot* ProgramInstance::Local(int32_t x) {
    ScriptElementSlot* slot = &variables[x];
    if (slot->node == nullptr) {
        ScriptValueNode::NewElementNode(slot, &context->nodes);
        if (slot->name.IsEmpty()) {
            const String* shared =
                module != nullptr ? module->SharedVariableName(programIndex, x) : nullptr;
            if (shared != nullptr) {
                slot->name = *shared;
            } else {
                slot->name.AssignRef(image->VariableName(programIndex, x));
            }
        }
    }
    return slot;
}

void ProgramInstance::ReportError(TextRef message) {
    RunHooks().ReportError(*this, message);
}

void ProgramInstance::ReportValueError(const char* message, const ScriptValue& value) {
    // The dump's own builder bounds it: an error line does not carry the
    // whole of a large array.
    TextBuilder out;
    out.Append(TextRef(message));
    out.Append(ScriptValue::DumpText(value).View());
    ReportError(out.Text());
}

void ProgramInstance::AssignVariable(ScriptElementSlot* slot, ScriptValue& value, bool notify) {
    ScriptRunHooks& hooks = RunHooks();
    if (notify && hooks.watching) hooks.WatchNotify(*this, slot, TextRef(), value);
    bool share = (value.flags & kValueShare) != 0;
    if (value.variable != nullptr && (value.type == kScriptArray || value.type == kScriptProgram) &&
        (value.flags & kValueReplace) != 0) {
        value.ReleaseContents();
        value.Clear();
        ReportError(TextRef("invalid operation: replace with array"));
        share = true;
    }
    const bool replace = (value.flags & kValueReplace) != 0;
    const ScriptValueNode* old = slot->node;
    // The store's releases can run code that frees the array holding the
    // slot: what it left in the node is learnt from the store itself.
    bool leftElements;
    if (old != nullptr && old->elements.count > 0) [[unlikely]] {
        leftElements = StoreOverElements(slot, value, replace, share);
    } else {
        leftElements = StoreIntoSlot(context, slot, value, replace, share);
    }
    if (hooks.loopChecking && leftElements) hooks.LoopCheck(*this);
}

bool StoreIntoSlot(ScriptContext* context, ScriptElementSlot* slot, ScriptValue& value,
                   bool replace, bool share) {
    if (value.variable != nullptr && (value.type == kScriptArray || value.type == kScriptProgram)) {
        share = true;
    }
    ScriptValueNode* node = slot->node;
    // A plain value copied over a node that holds no object and no
    // elements: nothing to count or release.
    if (!share && node != nullptr && value.object == nullptr && value.elements.count == 0 &&
        node->object == nullptr && node->elements.count == 0) {
        node->type = value.type;
        node->number = value.number;
        if (node->text.Data() != value.text.Data() || node->text.Length() != value.text.Length()) {
            node->text = value.text;
        }
        return false;
    }
    ScriptValueNode* source = value.variable != nullptr ? value.variable->node : nullptr;
    if (share && !replace && source != nullptr) {
        // Both names now refer to one node, which already holds its object.
        // The old node leaves the slot before its release, which can run
        // outside code that stops the storing instance and lets its
        // variables go.
        ++source->referenceCount;
        const bool shared = source->elements.count > 0;
        ScriptValueNode* const old = slot->node;
        slot->node = source;
        if (old != nullptr) old->Release();
        return shared;
    }
    // Letting the old contents go can run outside code (a slice let go of
    // stops its members), which may stop the storing instance: its stop
    // clears its value slots, the value among them, and lets its variables'
    // nodes go. So the value's parts are taken first, the new object's
    // reference with them (which also keeps a variable stored into itself
    // from freeing what it holds), and the node is held across the release.
    const int32_t type = value.type;
    const float number = value.number;
    String text = value.text;
    void* const object = value.object;
    ScriptValueArray elements = std::move(value.elements);
    AddRefScriptObject(type, object);
    // A share gives the slot a node of its own; the old one goes last, once
    // the slot holds the new one, so that a stop its release causes lets
    // the new one go as well.
    ScriptValueNode* replaced = nullptr;
    if (share && !replace) {
        replaced = node;
        node = nullptr;
        slot->node = nullptr;
    }
    bool held = false;
    if (node == nullptr) {
        node = ScriptValueNode::NewElementNode(slot, &context->nodes);
        if (node == nullptr) {
            ReleaseScriptObject(type, object);
            // A failed write leaves the list to the value's releases.
            value.elements = std::move(elements);
            if (replaced != nullptr) replaced->Release();
            return false;
        }
    } else {
        ++node->referenceCount;
        held = true;
        node->ClearContents();
    }
    node->type = type;
    node->number = number;
    node->text = std::move(text);
    node->object = object;
    node->elements = std::move(elements);
    const bool stored = node->elements.count > 0;
    // A node its instance's stop let go meanwhile goes now, with the value.
    if (held) node->Release();
    if (replaced != nullptr) replaced->Release();
    return stored;
}

void ProgramInstance::Destroy() {
    // A run that stopped as usual left nothing that Stop would release
    // again.
    if (StoppedClean()) {
        flags = kInstanceStopped;
        return;
    }
    flags = 0;
    Stop();
    ReleaseVariables();
    for (int32_t i = 0; i < valueCount; ++i) {
        ScriptValue& value = values[i];
        if (value.text.Data() != nullptr || value.elements.data != nullptr) value.FreeParts();
    }
}

void ProgramInstance::Free(ProgramInstance* instance) {
    // Read first: Destroy resets the flags.
    ScriptModule* const held =
        (instance->flags & kInstanceHoldsModule) != 0 ? instance->module : nullptr;
    instance->Destroy();
    FreeRecord(instance);
    if (held != nullptr) {
        --held->instanceHolds;
        held->Release();
    }
}

void ProgramInstance::FreeRecord(ProgramInstance* instance) {
    for (int32_t i = 0; i < instance->valueCount; ++i) instance->values[i].~ScriptValue();
    instance->~ProgramInstance();
    ::operator delete(static_cast<void*>(instance));
}

}  // namespace script
