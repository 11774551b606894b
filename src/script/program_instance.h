// One run of one program of a module: code pointer, value slots, named
// variables, flags, wait links and clock. The record and its value slots
// are one allocation (ScriptModule::CreateProgramInstance makes it).
#pragma once

#include <cstdint>

#include "runtime/counted_string.h"
#include "script/script_value.h"
#include "script/script_value_array.h"

struct ScriptModule;
struct ScriptContext;
struct ScriptImage;
struct ScriptSlice;
struct ProgramInstance;

// Instance flags.
constexpr uint32_t kInstanceStopped = 0x1;
constexpr uint32_t kInstanceConditionWait = 0x2;
constexpr uint32_t kInstanceFunctionWait = 0x4;
constexpr uint32_t kInstanceTimeWait = 0x8;
constexpr uint32_t kInstanceSliceWait = 0x10;
constexpr uint32_t kInstanceRunning = 0x20;
constexpr uint32_t kInstanceInNative = 0x40;
constexpr uint32_t kInstanceConditionMet = 0x80;
constexpr uint32_t kInstanceStarted = 0x100;
constexpr uint32_t kInstanceKeepLocals = 0x200;
constexpr uint32_t kInstanceUnlinked = 0x400;
constexpr uint32_t kInstanceLineTrace = 0x800;
constexpr uint32_t kInstanceLocalTrace = 0x1000;
constexpr uint32_t kInstanceLoopCheck = 0x2000;
// The waits that end the run loop at once.
constexpr uint32_t kInstanceBlockingWaits =
    kInstanceConditionWait | kInstanceFunctionWait | kInstanceSliceWait;
// Debug directive bits an instance takes over.
constexpr uint32_t kInstanceDirectiveBits = 0x3800;
// What an instance made by another inherits.
constexpr uint32_t kInstanceInheritedTrace = kInstanceLineTrace | kInstanceLocalTrace;

// Steps between two readings of a slice's timer.
constexpr int32_t kSliceCheckSteps = 1024;

// A place in a doubly linked list of instances (a module's, a slice's).
struct InstanceLink {
    ProgramInstance* self = nullptr;
    ProgramInstance* prev = nullptr;
    ProgramInstance* next = nullptr;
};

struct InstanceList {
    ProgramInstance* head = nullptr;
    ProgramInstance* tail = nullptr;
    int32_t count = 0;
};

struct ProgramInstance {
    int32_t referenceCount = 0;
    ScriptModule* module = nullptr;
    ScriptContext* context = nullptr;
    ScriptSlice* slice = nullptr;
    int32_t stepCounter = 0;
    InstanceLink sliceLink;
    InstanceLink moduleLink;
    const ScriptImage* image = nullptr;
    uint32_t flags = 0;
    const uint32_t* code = nullptr;
    int32_t operandCursor = 0;
    const uint32_t* lineStart = nullptr;
    const uint32_t* breakPosition = nullptr;
    TextRef sourceName;
    int32_t programIndex = -1;
    int32_t line = -1;
    int32_t valueCount = 0;
    ScriptValue* values = nullptr;
    ScriptValueArray variables;
    ProgramInstance* waitsFor = nullptr;
    ProgramInstance* waitedBy = nullptr;
    const double* clock = nullptr;
    double wakeTime = 0.0;

    ProgramInstance() = default;
    ProgramInstance(const ProgramInstance&) = delete;
    ProgramInstance& operator=(const ProgramInstance&) = delete;

    bool IsStopped() const { return (flags & kInstanceStopped) != 0; }
    bool IsWaiting() const { return waitsFor != nullptr; }
    // Not stopped, not waiting for a call, no blocking wait, wake time come.
    bool IsReady() const;

    // The run loop; with stopAtMarker it also ends right after the first
    // start marker it executes.
    void Execute(bool stopAtMarker);
    void Resume();
    void RunKeepLocals();

    void Stop();
    // Count - 1; an unlinked instance is freed at 0.
    void Release();
    void FinishKeptRun();
    void Rewind();
    // This instance waits for callee and the callee knows its waiter.
    void WaitFor(ProgramInstance* callee);

    void SetSelf(const ScriptValue& value);
    // The public variable of that name, null when absent or without node.
    ScriptElementSlot* FindVariable(TextRef name);
    // Assigns bound arguments to the public variables of the same names.
    void BindArguments(const ScriptValueArray& arguments);

    // The one assignment into a variable slot (copy, share or replace).
    void AssignVariable(ScriptElementSlot* slot, ScriptValue& value, bool notify);
    void ReportError(TextRef message);
    // message + the dump of value.
    void ReportValueError(const char* message, const ScriptValue& value);

    // Named variable x, its node made on first use.
    ScriptElementSlot* Local(int32_t x);
    ScriptElementSlot* LocalSlot(int32_t x) {
        ScriptElementSlot* slot = &variables.data[x];
        return slot->node != nullptr ? slot : Local(x);
    }

    // Flags 0, stopped, names and slot parts freed; the memory stays.
    void Destroy();
    // Destroy and free the allocation.
    static void Free(ProgramInstance* instance);

private:
    // Opcode helpers of the run loop.
    bool SliceCheck();
    void Directive(const uint32_t* pc, int32_t directive);
    void LoadProgram(ScriptValue& slot);
    void Goto(ScriptValue& slot);
    void CallHeld(ScriptValue& slot);
    void ResumeOther(ProgramInstance* other);
    void CollectResults(ScriptValue& result, ScriptValue& held);
};

// The node-level step of an assignment into slot.
void StoreIntoSlot(ScriptContext* context, ScriptElementSlot* slot, ScriptValue& value,
                   bool replace, bool share);
