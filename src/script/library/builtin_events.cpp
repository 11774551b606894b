// Main table: CreateEvent, active, signal, discard.
#include <iterator>

#include "script/library/builtin_functions.h"
#include "script/script_namespace.h"
#include "script/vm/native_function.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_context.h"
#include "script/vm/script_event.h"

namespace script {

namespace {

// The cast checks no type. It relies on the kArgEvent entry in the record of each function that
// calls it. The object may be null, so the callers test for that.
ScriptEvent* EventArgument(const NativeCall* call) {
    return static_cast<ScriptEvent*>(call->arguments[0].object);
}

// Without a caller, a context or a new event the result is left unset. The function still returns
// 0 and reports nothing.
int32_t CreateEvent(NativeCall* call) {
    ScriptContext* context = call->caller != nullptr ? call->caller->context : nullptr;
    ScriptEvent* event = context != nullptr ? context->NewEvent() : nullptr;
    if (event != nullptr) call->result->SetObject(kScriptEvent, event);
    return 0;
}

// A null event reads as 0, the same as an event that is not active, so a script cannot tell the
// two apart here.
int32_t IsActive(NativeCall* call) {
    const ScriptEvent* event = EventArgument(call);
    call->result->SetNumber(event != nullptr && event->IsActive() ? 1.0f : 0.0f);
    return 0;
}

// A null event is passed over without a report.
int32_t Signal(NativeCall* call) {
    if (ScriptEvent* event = EventArgument(call)) event->Signal();
    return 0;
}

int32_t Discard(NativeCall* call) {
    if (ScriptEvent* event = EventArgument(call)) event->Discard();
    return 0;
}

constexpr uint32_t kArgEvent = static_cast<uint32_t>(kScriptEvent);

const NativeFunctionRecord kEventFunctions[] = {
    {CreateEvent, 'c', "CreateEvent", {}},
    {IsActive, 0, "active", {kArgEvent}},
    {Signal, 0, "signal", {kArgEvent}},
    {Discard, 0, "discard", {kArgEvent}},
};

}  // namespace

void RegisterEventFunctions(NativeModuleTable& table) {
    table.RegisterFunctions(TextRef(), kEventFunctions,
                            static_cast<int32_t>(std::size(kEventFunctions)));
}

}  // namespace script
