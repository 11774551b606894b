// The debug table of the core library: debugger breaks, messages, value
// dumps, the call stack, watches and the performance counter.
#include <iterator>
#include <vector>

#include "platform/kernel/kernel.h"
#include "runtime/base/text_builder.h"
#include "script/library/builtin_functions.h"
#include "script/library/builtin_support.h"
#include "script/script_namespace.h"
#include "script/vm/native_function.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_error_hooks.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "script/vm/script_run_hooks.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_node.h"

namespace script {

namespace {

constexpr char kInvalidParameter[] = "invalid parameter";

// A dump read as a property of the value is its result; called as a
// function it is a notice of the caller.
void GiveOrReport(NativeCall* call, TextRef text) {
    if ((call->options & kNativeOptionsRead) == kNativeOptionsRead) {
        call->result->SetString(text);
    } else {
        call->caller->ReportWithFlags(text, kScriptReportNotice);
    }
}

int32_t DebugFn(NativeCall* call) {
    RunHooks().DebuggerHook(*call->caller);
    return 0;
}

int32_t Msg(NativeCall* call) {
    call->caller->ReportWithFlags(call->arguments[0].text.View(), kScriptReportNotice);
    return 0;
}

int32_t ErrorOfCaller(NativeCall* call) {
    call->caller->ReportError(call->arguments[0].text.View());
    return 0;
}

int32_t ErrorWithSource(NativeCall* call) {
    RunHooks().ReportMessage(call->arguments[0].text.View(),
                             TruncateToInt32(call->arguments[1].number),
                             call->arguments[2].text.View());
    return 0;
}

int32_t Dump(NativeCall* call) {
    const ScriptValue& value = call->arguments[0];
    if (value.elements.count == 0) {
        const String text = ScriptValue::DumpText(value);
        GiveOrReport(call, text.View());
        return 0;
    }
    // Pieces that would not fit the line are left out whole. A piece is
    // built within the line's size too: an element's text can grow far
    // beyond it (arrays that hold one shared array several times over, level
    // after level, double it with each level), and what would not fit
    // is not written out.
    char buffer[kTextBuilderLong];
    TextBuilder line = TextBuilder::OnEmptyBuffer1024(buffer);
    for (int32_t i = 0; i < value.elements.count; ++i) {
        ScriptElementSlot& slot = call->arguments[0].elements[i];
        char pieceBuffer[kTextBuilderLong];
        TextBuilder piece = TextBuilder::OnEmptyBuffer1024(pieceBuffer);
        if (i > 0) piece.Append(TextRef("  "));
        if (!slot.name.IsEmpty()) piece.Append(slot.name.View()).Append(TextRef(": "));
        if (slot.node != nullptr) {
            ScriptValue element;
            element.BindVariable(&slot);
            ScriptValue::DumpInto(piece, element);
            element.Clear();
        } else {
            piece.Append(TextRef("<0>"));
        }
        if (!piece.Failed()) line.Append(piece.Text());
    }
    GiveOrReport(call, line.Text());
    return 0;
}

int32_t DumpPtr(NativeCall* call) {
    const ScriptValue& value = call->arguments[0];
    if (value.variable == nullptr) {
        ReportCallError(call, kVariableRequired);
        return 0;
    }
    TextBuilder text;
    text.Append(TextRef("0x%08X"))
        .ArgInt(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value.variable->node)));
    GiveOrReport(call, text.Text());
    return 0;
}

int32_t DumpStack(NativeCall* call) {
    std::vector<ProgramInstance*> chain;
    for (ProgramInstance* i = call->caller;
         i != nullptr && chain.size() <= size_t(kMaxModuleInstances); i = i->waitedBy) {
        chain.push_back(i);
    }
    for (size_t depth = chain.size(); depth-- > 0;) {
        ProgramInstance& instance = *chain[depth];
        TextBuilder text;
        if (depth > 0) text.Append(TextRef("[+%d] ")).ArgInt(static_cast<int32_t>(depth));
        const ScriptImage* image = instance.image;
        if (image != nullptr && instance.programIndex >= 0 &&
            instance.programIndex < image->ProgramCount()) {
            text.Append(image->ProgramName(instance.programIndex));
        }
        instance.ReportWithFlags(text.Text(), kScriptReportPosition);
    }
    return 0;
}

int32_t Watch(NativeCall* call) {
    const ScriptValue& value = call->arguments[0];
    if (value.variable == nullptr || !RunHooks().Watch(*call->caller, value)) {
        ReportCallError(call, kInvalidParameter);
    }
    return 0;
}

int32_t PerfcounterGet(NativeCall* call) {
    SetBinaryInt64(*call->result, platform::QueryPerformanceCounter());
    return 0;
}

int32_t PerfcounterDeltaMS(NativeCall* call) {
    const int64_t first = BinaryToInt64(call->arguments[0].text.View());
    const int64_t second = BinaryToInt64(call->arguments[1].text.View());
    const double frequency = static_cast<double>(platform::QueryPerformanceFrequency());
    // Two 64-bit counters can lie further apart than 64 bits hold.
    const __int128 ticks = static_cast<__int128>(second) - first;
    call->result->SetNumber(static_cast<float>(static_cast<double>(ticks) / frequency * 1000.0));
    return 0;
}

const NativeFunctionRecord kDebugFunctions[] = {
    {DebugFn, 0, "debug_fn", {kArgAny | kArgOptional}},
    {Msg, 0, "Msg", {kScriptString}},
    {ErrorOfCaller, 0, "Error", {kScriptString}},
    {ErrorWithSource, 0, "Error", {kScriptString, kScriptNumber, kScriptString}},
    {Dump, 0, "Dump", {kArgAny}},
    {DumpPtr, 0, "DumpPtr", {kArgAny}},
    {DumpStack, 0, "DumpStack", {}},
    {Watch, 0, "Watch", {kArgAny}},
    {PerfcounterGet, 0, "PerfcounterGet", {}},
    {PerfcounterDeltaMS, 0, "PerfcounterDeltaMS", {kScriptBinary, kScriptBinary}},
};

}  // namespace

void RegisterDebugFunctions(NativeModuleTable& table) {
    table.RegisterFunctions(TextRef(), kDebugFunctions,
                            static_cast<int32_t>(std::size(kDebugFunctions)));
}

}  // namespace script
