// Main table: createSlice, clear (slice), finished, execute, timeDelta.
#include <iterator>
#include <new>

#include "script/library/builtin_functions.h"
#include "script/script_namespace.h"
#include "script/vm/native_function.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_module.h"
#include "script/vm/script_slice.h"

namespace script {

namespace {

// Unchecked cast that relies on kArgSlice in the records. The callers handle a null object
// themselves.
ScriptSlice* SliceArgument(const NativeCall* call) {
    return static_cast<ScriptSlice*>(call->arguments[0].object);
}

int32_t CreateSlice(NativeCall* call) {
    ScriptHandlerRef handler;
    // The handler takes the program argument first, since Start runs on what it holds. If no
    // instance comes back, the result stays unset.
    call->TakeProgramArgument(0, handler);
    ProgramInstance* instance = handler.Start();
    if (instance == nullptr) return 0;
    auto* slice = new (std::nothrow) ScriptSlice();
    if (slice == nullptr) {
        // The instance has already started, so without a slice to hold it, it is stopped here
        // rather than left running.
        instance->Stop();
        return 0;
    }
    // The instance may already have stopped by the time Start returns. It is then not added, and
    // the script still gets a slice, an empty one.
    if (!instance->IsStopped()) slice->Add(instance);
    // Count 0: the reserved result or the variable that takes the value
    // holds the first reference, so the last value to go frees it.
    call->result->SetObject(kScriptSlice, slice);
    return 0;
}

int32_t ClearSlice(NativeCall* call) {
    if (ScriptSlice* slice = SliceArgument(call)) slice->StopAll();
    return 0;
}

int32_t Finished(NativeCall* call) {
    const ScriptSlice* slice = SliceArgument(call);
    // A null slice counts as finished and gives 1, so a script that waits for the end does not
    // wait on nothing.
    call->result->SetNumber(slice == nullptr || slice->Finished() ? 1.0f : 0.0f);
    return 0;
}

int32_t Execute(NativeCall* call) {
    if (ScriptSlice* slice = SliceArgument(call)) slice->Run(call->arguments[1].number);
    return 0;
}

int32_t TimeDelta(NativeCall* call) {
    // The pointer must lead to at least two doubles, as the second is the one read. A clock of
    // {12.5, 0.25} gives 0.25.
    const double* clock = call->caller != nullptr ? call->caller->clock : nullptr;
    if (clock == nullptr) {
        // The report goes through the caller, so without one the function returns silently with
        // the result unset.
        if (call->caller != nullptr) call->caller->ReportError(TextRef("Time not available"));
        return 0;
    }
    // A clock is the time followed by the last step.
    call->result->SetNumber(static_cast<float>(clock[1]));
    return 0;
}

constexpr uint32_t kArgProgram = static_cast<uint32_t>(kScriptProgram);
constexpr uint32_t kArgNumber = static_cast<uint32_t>(kScriptNumber);
constexpr uint32_t kArgSlice = static_cast<uint32_t>(kScriptSlice);

const NativeFunctionRecord kSliceFunctions[] = {
    {CreateSlice, 'c', "createSlice", {kArgProgram}},
    {ClearSlice, 0, "clear", {kArgSlice}},
    {Finished, 0, "finished", {kArgSlice}},
    {Execute, 0, "execute", {kArgSlice, kArgNumber}},
    {TimeDelta, 0, "timeDelta", {}},
};

}  // namespace

void RegisterSliceFunctions(NativeModuleTable& table) {
    table.RegisterFunctions(TextRef(), kSliceFunctions,
                            static_cast<int32_t>(std::size(kSliceFunctions)));
}

}  // namespace script
