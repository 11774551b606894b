// One run of one program of a module: code pointer, value slots, named
// variables, flags, wait links and clock. The record and its value slots
// are one allocation (ScriptModule::CreateProgramInstance makes it).
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "script/script_namespace.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_array.h"

namespace script {

struct ScriptModule;
struct ScriptContext;
struct ScriptImage;
struct ScriptSlice;
struct ProgramInstance;
struct ProgramStartInfo;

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
// Set by Stop once it has emptied the value slots, and cleared by any run
// of the instance that goes on after a stop, since what runs after one
// may write into the slots again.
constexpr uint32_t kInstanceValuesClear = 0x4000;
// Left its module's list while someone still held it: it holds a reference
// on its module, which its free lets go (a holder may outlive the module's
// own end, and the instance's stop reads the module).
constexpr uint32_t kInstanceHoldsModule = 0x8000;
// Loaded by a starter whose call, fork or goto has not come yet (the
// statements of its call block run first, and may wait): it runs only once
// that comes or the starter lets it go, not when its module's instances run.
constexpr uint32_t kInstanceAwaitsStart = 0x10000;
// Loaded so, while its parameters still wait: once they reach the start
// marker it stops there and awaits the call, fork or goto as above.
constexpr uint32_t kInstanceStartPending = 0x20000;
// Both marks, which the starter's call, fork, goto or release clears.
constexpr uint32_t kInstanceStartMarks = kInstanceAwaitsStart | kInstanceStartPending;
// The waits that end the run loop at once.
constexpr uint32_t kInstanceBlockingWaits =
    kInstanceConditionWait | kInstanceFunctionWait | kInstanceSliceWait;
// Debug directive bits an instance takes over.
constexpr uint32_t kInstanceDirectiveBits = 0x3800;
// What an instance made by another inherits.
constexpr uint32_t kInstanceInheritedTrace = kInstanceLineTrace | kInstanceLocalTrace;

// Steps between two readings of a slice's timer.
constexpr int32_t kSliceCheckSteps = 1024;

// Most elements an array index or length may ask for.
constexpr int32_t kMaxArrayElements = 100000000;

// The slot an index number reaches in a list of limit slots: the number
// truncated toward zero. False for numbers that reach none (NaN too),
// and so for every number when the list is empty.
inline bool ElementIndex(float x, int32_t limit, int32_t* k) {
    if (!(x > -1.0f && x < 2147483648.0f)) return false;
    *k = static_cast<int32_t>(x);
    return *k < limit;
}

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
    // Slots the storage of variables holds, each with its name kept, while
    // its count is 0 between runs made in this record.
    int32_t variableCapacity = 0;
    ProgramInstance* waitsFor = nullptr;
    ProgramInstance* waitedBy = nullptr;
    // The module's queue of listed instances that stopped since its last
    // purge (ScriptModule::stoppedInstances).
    ProgramInstance* nextStopped = nullptr;
    bool purgeQueued = false;
    const double* clock = nullptr;
    double wakeTime = 0.0;

    ProgramInstance() = default;
    ~ProgramInstance() { DropKeptNames(); }
    ProgramInstance(const ProgramInstance&) = delete;
    ProgramInstance& operator=(const ProgramInstance&) = delete;

    bool IsStopped() const { return (flags & kInstanceStopped) != 0; }
    // Waits for a called program, in a condition, function or slice
    // wait, or sleeps with its wake time still ahead. A sleep whose wake
    // time has come ends here (time wait cleared).
    bool IsWaiting();
    // Not stopped, not waiting for a call, no blocking wait, and no time
    // wait or its wake time come.
    bool IsReady() const;

    // The run loop; with stopAtMarker it also ends right after the first
    // start marker it executes.
    void Execute(bool stopAtMarker);
    void Resume();
    void RunKeepLocals();

    void Stop();
    // Stop's body: inline where a run ends (the return and end
    // instructions) and in Stop (program_instance_stop.h).
    inline void StopInline();
    // Count - 1; an unlinked instance is freed at 0.
    void Release() {
        if (--referenceCount <= 0 && (flags & kInstanceUnlinked) != 0) Free(this);
    }
    // The end of a run that holds no reference (a call inside the caller's
    // run): the module's shutdown may have unlinked the instance meanwhile,
    // and its holders let it go; the last of them ends here.
    void EndUnheldRun() {
        flags &= ~kInstanceRunning;
        if ((flags & kInstanceUnlinked) != 0 && referenceCount <= 0) [[unlikely]] {
            Free(this);
        }
    }
    void FinishKeptRun();
    // Back to the program's first word, not stopped. An instance no longer
    // listed (purged or ended with its module) or of a module that was
    // shut down stays stopped.
    void Rewind();
    // A start that ran the parameters to the start marker leaves the
    // instance to its starter's call, fork or goto; one whose parameters
    // wait leaves it so once they reach the marker.
    void AwaitStart() {
        if (IsStopped()) return;
        if (waitsFor == nullptr && (flags & (kInstanceBlockingWaits | kInstanceTimeWait)) == 0) {
            flags |= kInstanceAwaitsStart;
        } else {
            flags |= kInstanceStartPending;
        }
    }
    // This instance waits for callee and the callee knows its waiter.
    void WaitFor(ProgramInstance* callee) {
        waitsFor = callee;
        callee->waitedBy = this;
    }

    // A stopped record written this way no longer counts as holding empty
    // slots: the next start would copy over the slot, not clear it.
    void SetSelf(const ScriptValue& value) {
        if (valueCount == 0) return;
        values[0].Assign(value);
        flags &= ~kInstanceValuesClear;
    }
    // The public variable of that name, null when absent or without node.
    ScriptElementSlot* FindVariable(TextRef name);
    // Assigns bound arguments to the public variables of the same names.
    void BindArguments(const ScriptValueArray& arguments);

    // The one assignment into a variable slot (copy, share or replace).
    void AssignVariable(ScriptElementSlot* slot, ScriptValue& value, bool notify);
    // AssignVariable's store over a node that holds elements; returns what
    // StoreIntoSlot does.
    bool StoreOverElements(ScriptElementSlot* slot, ScriptValue& value, bool replace, bool share);

    // Member and indexed access of opcodes 9-11 and 22-25: a failed read
    // leaves dest empty, a failed write releases value.
    void ReadMember(ScriptValue& dest, const ScriptValue& object, TextRef name);
    void WriteMember(const ScriptValue& object, ScriptValue& value, TextRef name);
    void IndexRead(ScriptValue& dest, const ScriptValue& container, const ScriptValue& index);
    // container refers to a variable.
    void IndexWrite(ScriptValue& container, const ScriptValue& index, ScriptValue& value);
    // Component or byte c of a vector or binary variable.
    void ConstIndexWrite(ScriptValue& container, ScriptValue& value, int32_t c);
    // The length of the array the variable array refers to (opcode 22).
    void ArrayCountWrite(const ScriptValue& array, const ScriptValue& count);
    // The slot's node becomes an array of n elements.
    void SetArrayCount(ScriptElementSlot* slot, int32_t n);
    // After list grew from old (oldCount slots), its storage perhaps moved:
    // the value slots loaded from one of its elements (a with-block's
    // object, an element read earlier in the statement) refer to it where
    // it is now.
    void FollowElements(uintptr_t old, int32_t oldCount, const ScriptValueArray& list);
    // Before list loses n slots from first on (the slots after them moving
    // down): the value slots loaded from a lost slot, or from a list that
    // goes with a lost slot's node, become empty; those loaded from a later
    // slot follow it.
    void DropElements(const ScriptValueArray& list, int32_t first, int32_t n);
    // Before n slots of list from `from` on move down to `to` (the slots
    // from `to` on moving up past them, as MoveSlotsTo does): the value
    // slots loaded from one of the moving slots follow it.
    void FollowMovedSlots(const ScriptValueArray& list, int32_t from, int32_t n, int32_t to);
    // The element of that name of the array value (its variable's, else its
    // own list); null when absent.
    static ScriptElementSlot* FindElement(const ScriptValue& value, TextRef name);
    ScriptElementSlot* GetOrAddElement(ScriptElementSlot* slot, TextRef name);
    // Names slot index of list and makes it an array of n elements.
    ScriptElementSlot* SetNamedArray(ScriptValueArray& list, int32_t index, TextRef name,
                                     int32_t n);
    // A fresh node for named variable x (opcode 18).
    void NewLocal(int32_t x);

    // Host setters; each assigns with watch notification.
    void SetFromElement(ScriptElementSlot* slot, ScriptElementSlot* element);
    void SetValue(ScriptElementSlot* slot, ScriptValue& value);
    void SetNumber(ScriptElementSlot* slot, float x);
    void SetBool(ScriptElementSlot* slot, float x);
    void SetString(ScriptElementSlot* slot, TextRef text);
    void SetWideString(ScriptElementSlot* slot, WTextRef text);
    void SetObject(ScriptElementSlot* slot, int32_t typeCode, void* object);
    void SetVector(ScriptElementSlot* slot, int32_t n, const float* components);
    // Element i of the array variable gets the name, then the value (the
    // array grows to reach i).
    void SetNamedElementFromElement(ScriptElementSlot* array, int32_t i, TextRef name,
                                    ScriptElementSlot* element);
    void SetNamedElementValue(ScriptElementSlot* array, int32_t i, TextRef name,
                              ScriptValue& value);
    void SetNamedElement(ScriptElementSlot* array, int32_t i, TextRef name, float x);
    void SetNamedElementBool(ScriptElementSlot* array, int32_t i, TextRef name, float x);
    void SetNamedElementString(ScriptElementSlot* array, int32_t i, TextRef name, TextRef text);
    void SetNamedElementWide(ScriptElementSlot* array, int32_t i, TextRef name, WTextRef text);
    void SetNamedElementObject(ScriptElementSlot* array, int32_t i, TextRef name, int32_t typeCode,
                               void* object);
    void SetNamedElementVector(ScriptElementSlot* array, int32_t i, TextRef name, int32_t n,
                               const float* components);
    // The element of that name of the array variable; nothing when absent.
    void SetElementNumber(ScriptElementSlot* array, TextRef name, float x);
    void SetElementBool(ScriptElementSlot* array, TextRef name, float x);
    void SetElementString(ScriptElementSlot* array, TextRef name, TextRef text);
    void SetElementWide(ScriptElementSlot* array, TextRef name, WTextRef text);
    void SetElementObject(ScriptElementSlot* array, TextRef name, int32_t typeCode, void* object);
    void SetElementVector(ScriptElementSlot* array, TextRef name, int32_t n,
                          const float* components);

    // Clears line and local trace and disarms the debug directive at the
    // break position.
    void ClearDebug();
    void ReportError(TextRef message);
    // A report with its flags (notice, error, debugger position) and this
    // instance's module name and current line.
    void ReportWithFlags(TextRef text, uint32_t reportFlags);
    // message + the dump of value.
    void ReportValueError(const char* message, const ScriptValue& value);

    // The nodes of the variables go and the list is empty; its storage
    // stays with the record, names and all, for the next run made in it
    // (the record's destruction frees it).
    void ReleaseVariables();
    // The names an emptied list kept in its storage go.
    void DropKeptNames();
    // The variables become n slots without nodes, in the kept storage when
    // it is large enough (with the names it kept; fresh storage has none);
    // false when memory ran out.
    bool MakeVariables(int32_t n);
    // MakeVariables when the kept storage holds exactly n slots (kept from
    // a run of the same program, mostly); false, with nothing done, else.
    bool ReuseVariables(int32_t n) {
        if (variables.count != 0 || variables.data == nullptr || variableCapacity != n) {
            return false;
        }
        variables.count = n;
        return true;
    }
    // Named variable x, its node made on first use.
    ScriptElementSlot* Local(int32_t x);
    ScriptElementSlot* LocalSlot(int32_t x) {
        ScriptElementSlot* slot = &variables.data[x];
        return slot->node != nullptr ? slot : Local(x);
    }

    // Flags 0, stopped, names and slot parts freed; the memory stays.
    void Destroy();
    // A destroyed record back to the state of a new one, keeping its value
    // slots and its variable storage. Every field not kept is set here: a
    // field added above needs its line, and one in StartRecord
    // (script_module.h), which sets the same fields once when a new
    // instance takes a record: kept and taken records are not reset.
    inline void ResetRecord();
    // Stopped with nothing left for Stop to release: no variables (kept
    // ones taken as results count as none), no links, no slice, every
    // value slot empty.
    // (Defined in script_module.h, which its callers include.)
    inline bool StoppedClean() const;
    // Destroy and free the allocation.
    static void Free(ProgramInstance* instance);
    // Frees the allocation of a record that holds nothing any more
    // (destroyed, or kept reset).
    static void FreeRecord(ProgramInstance* instance);

private:
    // Stop's rare parts, out of line: this instance leaves the module's
    // held list; the instance it waits for stops and its slice lets it go.
    void DropHeld();
    void StopLinks();
    // The run loop of Execute. The plain one returns true when line
    // tracing was switched on, for the traced one to go on from code.
    template <bool kTraced>
    bool RunLoop(bool stopAtMarker);
    // The run loop's side of the steps it shares with the pure run
    // (instruction_steps.h).
    template <bool kTraced>
    struct InstanceRun;
    // Variable index when it is public and has its node; null otherwise.
    ScriptElementSlot* PublicVariable(int32_t index);
    // FindVariable for the name given as string s of caller's image; the
    // run loop's, defined with it.
    ScriptElementSlot* FindVariable(ScriptModule& caller, int32_t s);
    // Resume's first step: false when the instance waits for a call or
    // runs already, else it is marked running with its condition wait
    // over. The run loops of Execute, without the timer.
    bool BeginResume();
    void RunLoops(bool stopAtMarker);
    // Execute's run, holding the instance; runningAfter is the running
    // flag it leaves (the instance may be freed when it returns).
    void RunHeld(bool stopAtMarker, uint32_t runningAfter);
    // Opcode helpers of the run loop.
    bool SliceCheck();
    void Directive(const uint32_t* pc, int32_t directive);
    void LoadProgram(ScriptValue& slot);
    // Makes an instance of the target's program, runs it to its start
    // marker and binds the argument list of variable (when not null); slot,
    // which held the program's value or name, then holds it. A program
    // started from a program value (byValue) runs with its module's own
    // value and clock when the module has them.
    void StartProgram(ScriptValue& slot, ScriptModule* target, int32_t program, bool byValue,
                      ScriptElementSlot* variable);
    // StartProgram of program of this module by value into slot, without
    // arguments: the run loop's program load and start on one line. True
    // when no code outside the module ran (the new instance's header ran
    // plainly), so that nothing the loop checks after a call can have
    // changed; slot then holds the new instance.
    bool StartHere(ScriptValue& slot, int32_t program);
    // RunPlainHeader with what is noted of the instance's program (null
    // when nothing is). With names, the variable slots (which hold no
    // nodes) are not named yet: each takes its shared name from names
    // before anything else reads it (NameVariables' work).
    // kTaken: the record was just taken with RecordStart::headerDue, its
    // flags to be takenFlags.
    template <bool kTaken>
    bool RunPlainHeader(const ProgramStartInfo* info, const ScriptElementSlot* names,
                        uint32_t takenFlags = 0);
    // StartProgram's steps once the record is taken (null: none could be).
    void StartTaken(ProgramInstance* started, ScriptValue& slot, ScriptModule* target,
                    const ScriptValue* self, const double* clockOf, ScriptElementSlot* variable);
    // Runs a new instance's leading declarations of constants and its start
    // marker, as the run loop would, when nothing traces or watches them;
    // false when the loop must go on from code (all or some of them run).
    bool RunPlainHeader();
    // RunPlainHeader's steps once the declarations before the first one
    // whose variable has a node or no name (or whose node memory did not
    // give) made their nodes, at pc, from the first on.
    bool FinishPlainHeader(int32_t made, const uint32_t* pc, int32_t declarations);
    void Goto(ScriptValue& slot);
    void CallHeld(ScriptValue& slot, uint32_t calleeMarks);
    void ResumeOther(ProgramInstance* other);
    void IndexPathWrite(ScriptValue& container, const ScriptValue& index, ScriptValue& value);
    ScriptElementSlot* NamedElement(ScriptElementSlot* array, int32_t i, TextRef name);
    static ScriptElementSlot* ElementNamed(ScriptElementSlot* array, TextRef name);
};

// The end of a list of instances, through the instance's link kLink
// (moduleLink for a module's list, sliceLink for a slice's).
template <InstanceLink ProgramInstance::*kLink>
inline void LinkInstanceAt(InstanceList& list, ProgramInstance* instance) {
    InstanceLink& link = instance->*kLink;
    link.self = instance;
    link.prev = list.tail;
    link.next = nullptr;
    if (list.tail != nullptr) {
        (list.tail->*kLink).next = instance;
    } else {
        list.head = instance;
    }
    list.tail = instance;
    ++list.count;
}

// Out of the list; the link keeps self.
template <InstanceLink ProgramInstance::*kLink>
inline void UnlinkInstanceAt(InstanceList& list, ProgramInstance* instance) {
    InstanceLink& link = instance->*kLink;
    if (link.prev != nullptr) {
        (link.prev->*kLink).next = link.next;
    } else {
        list.head = link.next;
    }
    if (link.next != nullptr) {
        (link.next->*kLink).prev = link.prev;
    } else {
        list.tail = link.prev;
    }
    link.prev = nullptr;
    link.next = nullptr;
    --list.count;
}

// A field added to the record needs its line in ResetRecord and in
// StartRecord (script_module.h); the size below then changes, and is set
// again here once both have it.
static_assert(sizeof(ProgramInstance) == 248, "new field: see ResetRecord and StartRecord");

inline void ProgramInstance::ResetRecord() {
    referenceCount = 0;
    module = nullptr;
    context = nullptr;
    slice = nullptr;
    stepCounter = 0;
    sliceLink = InstanceLink();
    moduleLink = InstanceLink();
    image = nullptr;
    flags = 0;
    code = nullptr;
    operandCursor = 0;
    lineStart = nullptr;
    breakPosition = nullptr;
    sourceName = TextRef();
    programIndex = -1;
    line = -1;
    if (variables.data == nullptr) variableCapacity = 0;
    waitsFor = nullptr;
    waitedBy = nullptr;
    nextStopped = nullptr;
    purgeQueued = false;
    clock = nullptr;
    wakeTime = 0.0;
}

// The node-level step of an assignment into slot; true when the node it
// stored into holds elements (the slot itself may be gone after it: its
// releases can run code that frees the array holding it).
bool StoreIntoSlot(ScriptContext* context, ScriptElementSlot* slot, ScriptValue& value,
                   bool replace, bool share);

}  // namespace script
