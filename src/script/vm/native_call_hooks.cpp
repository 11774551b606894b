#include "script/vm/native_call_hooks.h"

#include <utility>

#include "runtime/base/name_hash.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_context.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_node.h"

namespace script {

namespace {

bool HasAsciiCapital(TextRef text) {
    for (int32_t i = 0; i < text.length; ++i) {
        if (text.data[i] >= 'A' && text.data[i] <= 'Z') return true;
    }
    return false;
}

}  // namespace

// Words of a native-call instruction: code, result, native, first argument, count.
constexpr int32_t kNativeCallWords = 5;

void NativeCall::ReportNotFound() const {
    if (caller == nullptr) return;
    const String message = NotFoundText();
    caller->ReportError(message.View());
}

bool NativeCall::MakeResultArray(int32_t n) {
    if (result == nullptr || caller == nullptr || caller->context == nullptr || n < 0) {
        return false;
    }
    result->ReleaseContents();
    result->Clear();
    result->type = kScriptArray;
    if (!result->elements.Resize(n)) return false;
    for (int32_t i = 0; i < n; ++i) {
        ScriptValueNode* node = caller->context->NewNode();
        if (node == nullptr) {
            // Leave a shorter array that holds only real nodes.
            result->elements.Resize(i);
            return false;
        }
        node->referenceCount = 1;
        result->elements[i].node = node;
    }
    return true;
}

void NativeCall::TakeProgramArgument(int32_t i, ScriptHandlerRef& reference) {
    reference.Clear();
    if (i < 0 || i >= argumentCount) return;
    ScriptValue& argument = arguments[i];
    if (argument.type != kScriptProgram) return;
    reference.Set(argument.Module(), argument.ProgramIndex());
    const ScriptValueNode* node = argument.variable != nullptr ? argument.variable->node : nullptr;
    if (node != nullptr) {
        // The variable keeps its list: the reference counts each node too.
        if (reference.arguments.CopyFrom(node->elements)) {
            for (ScriptElementSlot& slot : reference.arguments) {
                if (slot.node != nullptr) ++slot.node->referenceCount;
            }
        }
    } else {
        reference.arguments = std::move(argument.elements);
    }
}

void NativeCall::TakeProgramByName(int32_t i, ScriptModule* module, ScriptHandlerRef& reference) {
    reference.Clear();
    if (i < 0 || i >= argumentCount || arguments[i].type != kScriptString || module == nullptr ||
        module->image == nullptr) {
        return;
    }
    const TextRef name = arguments[i].text.View();
    const int32_t program = module->image->FindProgram(name);
    if (program < 0) {
        if (caller != nullptr) {
            const String message = String::Concat(TextRef("missing: "), name);
            caller->ReportError(message.View());
        }
        return;
    }
    reference.Set(module, program);
}

void CallNative(ProgramInstance& instance, NativeCall& frame) {
    ConvertNativeArguments(frame);
    // A native that runs scripts itself must see its caller busy; the flag
    // is put back as it was for a call nested in another native.
    const uint32_t wasInNative = instance.flags & kInstanceInNative;
    instance.flags |= kInstanceInNative;
    frame.record->function(&frame);
    instance.flags = (instance.flags & ~kInstanceInNative) | wasInNative;
    if (frame.result != nullptr && NativeResultReserved(frame)) frame.result->Reserve();
    // What the call ran stopped its caller, whose stop has emptied the value
    // slots already: nothing stores or releases the result now. A new object
    // that only the result holds (count 0) would never go; it goes here. (A
    // wait call's result is the host's to write, later.)
    if (instance.IsStopped() && frame.result != nullptr && (frame.options & kNativeWaitCall) == 0)
        [[unlikely]] {
        ScriptValue& result = *frame.result;
        if ((result.flags & kValueOwned) == 0) result.Reserve();
        result.ReleaseContents();
        result.Clear();
    }
}

void ResolveNative(const NativeModuleTable& table, ProgramInstance& instance, NativeCall& frame,
                   int32_t nativeIndex) {
    const ScriptImage* image = instance.image;
    frame.caller = &instance;
    frame.record = nullptr;
    if (image == nullptr || nativeIndex < 0 || nativeIndex >= image->NativeCount()) return;
    const TextRef name = image->NativeName(nativeIndex);
    const baseArray<int32_t>* modules =
        instance.module != nullptr ? &instance.module->nativeModules : nullptr;
    // Images keep the name as the script wrote it (for messages); the
    // tables hold lower case, so a name with capitals is lowered here.
    String lower;
    TextRef key = name;
    uint32_t hash = image->natives.Hashes()[nativeIndex];
    if (HasAsciiCapital(name)) {
        lower = LowerNativeName(name);
        key = lower.View();
        hash = NameHash(lower);
    }
    table.Resolve(frame, modules != nullptr ? modules->data : nullptr,
                  modules != nullptr ? modules->count : 0, key, hash);
    frame.name = name;
    if (frame.record == nullptr || frame.record->function == nullptr) {
        frame.ReportNotFound();
        return;
    }
    CallNative(instance, frame);
}

bool PendingWaitCall(ProgramInstance& instance, NativeCall& frame) {
    if ((instance.flags & (kInstanceStopped | kInstanceFunctionWait)) == 0) return false;
    // The host writes the result slot, of a stopped instance too.
    instance.flags &= ~(kInstanceFunctionWait | kInstanceValuesClear);
    frame = NativeCall();
    frame.caller = &instance;
    frame.moduleIndex = -1;
    frame.lookupMask = kNativeLookupWait;
    const uint32_t* call = instance.code != nullptr ? instance.code - kNativeCallWords : nullptr;
    if (call == nullptr || instance.image == nullptr || instance.values == nullptr) return true;
    const int32_t opcode = static_cast<int32_t>(call[0] & 0xFF);
    if (!IsNativeCallOpcode(opcode)) return true;
    frame.options = opcode & 7;
    const int32_t resultSlot = static_cast<int32_t>(call[1]);
    const int32_t native = static_cast<int32_t>(call[2]);
    if (resultSlot >= 0 && resultSlot < instance.valueCount) {
        frame.result = &instance.values[resultSlot];
    }
    if (native >= 0 && native < instance.image->NativeCount()) {
        frame.name = instance.image->NativeName(native);
    }
    frame.argumentCount = static_cast<int32_t>(call[4]);
    return true;
}

namespace {

// Property reads and writes name the member as written in the script.
void ResolveByName(const NativeModuleTable& table, ProgramInstance& instance, NativeCall& frame,
                   TextRef name) {
    const baseArray<int32_t>* modules =
        instance.module != nullptr ? &instance.module->nativeModules : nullptr;
    const String lower = LowerNativeName(name);
    table.Resolve(frame, modules != nullptr ? modules->data : nullptr,
                  modules != nullptr ? modules->count : 0, lower.View(), NameHash(lower));
    frame.name = name;
    if (frame.record == nullptr || frame.record->function == nullptr) {
        frame.ReportNotFound();
        return;
    }
    CallNative(instance, frame);
}

}  // namespace

void NativeCallHooks::CallNative(ProgramInstance& instance, NativeCallFrame& callFrame) {
    NativeCall frame;
    frame.lookupMask = callFrame.lookupMask;
    frame.options = callFrame.options;
    frame.arguments = callFrame.arguments;
    frame.argumentCount = callFrame.argumentCount;
    frame.result = callFrame.result;
    ResolveNative(table_, instance, frame, callFrame.native);
}

void NativeCallHooks::ReadProperty(ProgramInstance& instance, ScriptValue& dest,
                                   const ScriptValue& object, TextRef name) {
    dest.Clear();
    NativeCall frame;
    frame.caller = &instance;
    frame.lookupMask = kNativeLookupRead;
    frame.options = kNativeOptionsRead;
    frame.arguments = const_cast<ScriptValue*>(&object);
    frame.argumentCount = 1;
    frame.result = &dest;
    ResolveByName(table_, instance, frame, name);
}

void NativeCallHooks::WriteProperty(ProgramInstance& instance, const ScriptValue& object,
                                    ScriptValue& value, TextRef name) {
    NativeCall frame;
    frame.caller = &instance;
    frame.lookupMask = kNativeLookupWrite;
    frame.arguments = const_cast<ScriptValue*>(&object);
    frame.argumentCount = 2;
    if (&value == &object + 1) {
        ResolveByName(table_, instance, frame, name);
    } else {
        // The value normally stands in the slot after the object; when it
        // does not, the native still gets the pair side by side. A
        // temporary's own elements (an array's, a program's bound arguments)
        // go with it, and what the setter leaves of them comes back to be
        // released below.
        ScriptValue pair[2];
        pair[0].Assign(object);
        pair[1].Assign(value);
        pair[1].elements = std::move(value.elements);
        frame.arguments = pair;
        ResolveByName(table_, instance, frame, name);
        value.elements = std::move(pair[1].elements);
        pair[0].Clear();
        pair[1].Clear();
    }
    // A setter that keeps the value holds it with a reference of its own.
    value.ReleaseUnstored();
}

}  // namespace script
