// The run loop of ProgramInstance: one jump per instruction through a table
// indexed by the opcode byte, with the operands read in place from the
// image. The image was checked when it was taken (CheckScriptImage), so
// slot, variable, string, import, native and program operands and jump
// targets are trusted here; what only the run time knows (element and
// component indices, value types) is checked. The instructions the pure
// run carries out too take their work from the steps they share
// (instruction_steps.h, over InstanceRun); their general ways, and the
// other instructions, are here.
#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>

#include "runtime/base/text_builder.h"
#include "script/script_namespace.h"
#include "script/vm/instruction_steps.h"
#include "script/vm/opcodes.h"
#include "script/vm/program_instance.h"
#include "script/vm/program_instance_stop.h"
#include "script/vm/pure_run.h"
#include "script/vm/script_context.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "script/vm/script_operators.h"
#include "script/vm/script_run_hooks.h"
#include "script/vm/script_slice.h"
#include "script/vm/script_value_node.h"
#include "script/vm/script_value_services.h"

namespace script {

namespace {

inline int32_t Operand(const uint32_t* pc, int i) {
    return static_cast<int32_t>(pc[i]);
}

// Type and number lie side by side in values and nodes: one move copies
// the pair.
static_assert(offsetof(ScriptValue, number) == offsetof(ScriptValue, type) + 4);
static_assert(offsetof(ScriptValueNode, number) == offsetof(ScriptValueNode, type) + 4);
inline void CopyTypeAndNumber(int32_t* dest, const int32_t* source) {
    memcpy(dest, source, sizeof(int32_t) + sizeof(float));
}

// ScriptValue::BindVariable without the string calls when neither the
// value nor the node holds text.
inline void BindSlot(ScriptValue& dest, ScriptElementSlot* slot) {
    const ScriptValueNode* node = slot->node;
    if (node == nullptr || (reinterpret_cast<uintptr_t>(dest.text.Data()) |
                            reinterpret_cast<uintptr_t>(node->text.Data())) != 0) [[unlikely]] {
        dest.BindVariable(slot);
        return;
    }
    CopyTypeAndNumber(&dest.type, &node->type);
    dest.object = node->object;
    dest.variable = slot;
    dest.flags &= ~(kValueShare | kValueReplace);
}

// The assignment of a value that holds no object, no element list and
// neither share nor replace into a node that holds no object and no
// elements, while nobody watches: only the node's contents change, with
// nothing to count, release or check for loops. False when the full
// assignment is needed.
inline bool StorePlain(ScriptElementSlot* slot, const ScriptValue& value) {
    ScriptValueNode* node = slot->node;
    if (node == nullptr) return false;
    // The other tests as one or of the fields.
    if (((reinterpret_cast<uintptr_t>(value.object) | reinterpret_cast<uintptr_t>(node->object)) |
         static_cast<uint32_t>(value.elements.count | node->elements.count) |
         (value.flags & (kValueShare | kValueReplace))) != 0) {
        return false;
    }
    if (value.variable != nullptr && (value.type == kScriptArray || value.type == kScriptProgram)) {
        return false;
    }
    if (RunHooks().watching) return false;
    CopyTypeAndNumber(&node->type, &value.type);
    if (node->text.Data() != value.text.Data() || node->text.Length() != value.text.Length()) {
        node->text = value.text;
    }
    return true;
}

// A fresh node for variable x, as opcode 18 makes it, when nothing of the
// instance is seen from outside: no local trace, and no object or element
// to let go with the old node. False when the full step is needed.
inline bool NewLocalQuietly(ProgramInstance& self, int32_t x) {
    ScriptElementSlot* slot = &self.variables[x];
    ScriptValueNode* old = slot->node;
    if ((self.flags & kInstanceLocalTrace) != 0 ||
        (old != nullptr && old->referenceCount <= 1 &&
         (old->object != nullptr || old->elements.count != 0))) {
        return false;
    }
    if (old != nullptr) old->Release();
    slot->node = nullptr;
    // A named slot needs only its node (Local names the others).
    if (!slot->name.IsEmpty()) {
        ScriptValueNode::NewElementNode(slot, &self.context->nodes);
    } else {
        self.Local(x);
    }
    return true;
}

// The three steps of DeclaresWithLoaded at pc, as the run loop takes them,
// while nobody watches: 3 when all ran, 2 when the variable got no node
// (the assignment, which makes one or reports, is left to the loop), 0
// when the full steps are needed.
template <bool kHeader>
inline int32_t DeclareQuietly(ProgramInstance& self, const uint32_t* pc) {
    const int32_t x = DeclaredVariable(pc);
    ScriptElementSlot* slot = &self.variables[x];
    ScriptValueNode* node;
    if constexpr (kHeader) {
        // A new instance's variable has no node yet, and a name from the
        // shared names: only the node is made (as NewLocalQuietly would).
        // RunPlainHeader, the only caller, runs without local trace.
        if (slot->node != nullptr || slot->name.IsEmpty()) {
            if (!NewLocalQuietly(self, x)) return 0;
            node = slot->node;
        } else {
            node = ScriptValueNode::NewElementNode(slot, &self.context->nodes);
        }
    } else {
        if (!NewLocalQuietly(self, x)) return 0;
        node = slot->node;
    }
    // The node as the declaration left it (the value slot below is no
    // variable's).
    const float constant = DeclaredConstant(pc);
    SetNumberValue(self.values[Operand(pc, 1)], constant);
    if (node == nullptr) return 2;
    node->type = kScriptNumber;
    node->number = constant;
    return 3;
}

// HeaderDeclarations at a program's first start: counted, and what they
// leave noted with the count.
[[gnu::noinline]] int32_t CountHeaderDeclarations(ScriptModule& m, int32_t program,
                                                  const uint32_t* code) {
    int32_t n = 0;
    int32_t valueSlot = -1;
    int32_t line = -1;
    const uint32_t* lineStart = nullptr;
    const uint32_t* pc = code;
    for (; CodeWordOpcode(*pc) == kOpNumber && DeclaresWithLoaded(pc); pc += kDeclarationWords) {
        valueSlot = n == 0 || Operand(pc, 1) == valueSlot ? Operand(pc, 1) : -2;
        if (CodeWordLine(*pc) != line) {
            line = CodeWordLine(*pc);
            lineStart = pc;
        }
        ++n;
    }
    const bool marker = CodeWordOpcode(*pc) == kOpStartMarker;
    if (marker && CodeWordLine(*pc) != line) {
        line = CodeWordLine(*pc);
        lineStart = pc;
    }
    ProgramStartInfo* info = m.StartInfo(program);
    if (info != nullptr) {
        info->headerDeclarations = n;
        info->headerValueSlot = valueSlot < 0 ? -1 : valueSlot;
        info->headerPlain = marker && (n == 0 || valueSlot >= 0);
        info->plainDeclarations = info->headerPlain && info->code != nullptr ? n : -1;
        info->headerSteps = n * 3 + 1;
        bool inOrder = n == info->variableCount;
        for (int32_t i = 0; inOrder && i < n; ++i) {
            inOrder = DeclaredVariable(code + i * kDeclarationWords) == i;
        }
        // Made here if not yet: they stay as long as the start infos. Only
        // names none of which is empty are given in the header's loop.
        const ScriptElementSlot* due =
            inOrder && info->variableCount > 0 ? m.SharedVariableNames(program) : nullptr;
        for (int32_t i = 0; due != nullptr && i < n; ++i) {
            if (due[i].name.IsEmpty()) due = nullptr;
        }
        info->dueNames = due;
        info->headerLine = line;
        info->headerLineStart = lineStart;
    }
    return n;
}

// The number of declarations with a constant (DeclaresWithLoaded, eight
// words each) that program's code opens with, counted once per module and
// program: the image's code does not change.
[[gnu::always_inline]] inline int32_t HeaderDeclarations(ScriptModule& m, int32_t program,
                                                         const uint32_t* code) {
    if (program < m.programStarts.count) {
        const int32_t n = m.programStarts.data[program].headerDeclarations;
        if (n >= 0) return n;
    }
    return CountHeaderDeclarations(m, program, code);
}

// StorePlain of a plain number (no text, object, elements, variable or
// flags) into slot: the node it may be written into as StorePlain would
// write it, or null. A condition added to StorePlain belongs here too.
inline ScriptValueNode* PlainNumberNode(ScriptElementSlot* slot) {
    ScriptValueNode* node = slot->node;
    if (node == nullptr ||
        (reinterpret_cast<uintptr_t>(node->object) |
         reinterpret_cast<uintptr_t>(node->text.Data()) |
         static_cast<uint32_t>(node->elements.count)) != 0 ||
        RunHooks().watching) {
        return nullptr;
    }
    return node;
}

// A plain number into slot as StorePlain would store it; false when its
// node may not take one (PlainNumberNode).
inline bool StoreNumberInto(ScriptElementSlot* slot, float number) {
    ScriptValueNode* const node = PlainNumberNode(slot);
    if (node == nullptr) return false;
    node->type = kScriptNumber;
    node->number = number;
    return true;
}

// An empty array in a slot that holds no text and no list: Clear's stores,
// then the type (type and number in one store).
inline void SetEmptyArray(ScriptValue& value) {
    static_assert(offsetof(ScriptValue, number) == offsetof(ScriptValue, type) + 4);
    const uint64_t emptyArray = static_cast<uint32_t>(kScriptArray);
    memcpy(static_cast<void*>(&value.type), &emptyArray, sizeof(emptyArray));
    value.object = nullptr;
    value.variable = nullptr;
    value.flags = 0;
}

// dest holds no element list and owns nothing: binding it to a slot in
// place (BindSlot) gives what assigning a freshly bound value would.
inline bool BindsInPlace(const ScriptValue& dest) {
    return dest.elements.data == nullptr && (dest.flags & kValueOwned) == 0;
}

ProgramInstance* HeldInstance(const ScriptValue& value) {
    return value.type == kScriptCommandState ? static_cast<ProgramInstance*>(value.object)
                                             : nullptr;
}

// Drops the owned instance reference a slot holds (opcodes 38, 39).
void ReleaseHeld(ScriptValue& value) {
    ProgramInstance* held = HeldInstance(value);
    if (held != nullptr && (value.flags & kValueOwned) != 0) {
        value.flags &= ~kValueOwned;
        held->flags &= ~kInstanceStartMarks;
        held->Release();
    }
}

// A started program waits for the starter's call, fork or goto only while
// the starter's slot still holds it: parameters that stopped the starter
// released the slot, and the program then runs on its own.
void AwaitStartIfHeld(const ScriptValue& slot, ProgramInstance* started) {
    if (HeldInstance(slot) == started && (slot.flags & kValueOwned) != 0) started->AwaitStart();
}

void ReportIndex(ProgramInstance& self, const char* message, float index) {
    TextBuilder out;
    out.Append(TextRef(message));
    AppendFormatFloat(out, index);
    self.ReportError(out.Text());
}

void ReportName(ProgramInstance& self, const char* message, TextRef name) {
    TextBuilder out;
    out.Append(TextRef(message));
    out.Append(name);
    self.ReportError(out.Text());
}

// A vector or binary that refers to a variable holds the text the variable
// had when it was read. A with-block reads its object once and copies it
// for every "." while its statements write components through the
// variable, so the copy takes what the variable holds now (the
// destination keeps its own list and owned bit, as in a move).
[[gnu::noinline]] void MoveFromVariable(ScriptValue& dest, ScriptElementSlot* variable) {
    const uint32_t flags = dest.flags;
    dest.BindVariable(variable);
    dest.flags = flags & ~(kValueShare | kValueReplace);
}

// Whether a value's object is one whose references are counted (what
// AddRefScriptObject and ReleaseScriptObject count).
inline bool HoldsCountedObject(const ScriptValue& value) {
    return value.object != nullptr &&
           (value.type == kScriptProgram || value.type == kScriptEvent ||
            value.type == kScriptTable || value.type >= kScriptClassStep);
}

// An operator whose destination holds a list of its own (a temporary
// array or a program value's bound arguments; the operand itself when the
// result goes back into its slot): the result is made beside it, from the
// operands as they are, and the list is let go of once the result took its
// place.
[[gnu::noinline]] void PlaceResultOverList(ScriptValue& dest, ScriptValue& result) {
    ScriptValue old;
    old.elements = std::move(dest.elements);
    dest.Assign(result);
    dest.elements = std::move(result.elements);
    dest.flags = result.flags;
    old.ReleaseContents();
}

// What a move gives its destination: the source's type, number, text,
// object and variable (the destination keeps its own list and owned bit).
// The share and replace flags said how to store the value the slot held
// before: the slot is a temporary an earlier statement may have used for
// "&" or "*", and the moved value is stored as it is.
inline void MoveFields(ScriptValue& dest, const ScriptValue& source) {
    dest.type = source.type;
    dest.number = source.number;
    dest.text = source.text;
    dest.object = source.object;
    dest.variable = source.variable;
    dest.flags &= ~(kValueShare | kValueReplace);
}

// The owned object of value leaves it for held (which then owns it).
void TakeOwnedObject(ScriptValue& value, ScriptValue& held) {
    if ((value.flags & kValueOwned) == 0) return;
    held.type = value.type;
    held.object = value.object;
    held.flags = kValueOwned;
    value.flags &= ~kValueOwned;
}

// The refusal of opcodes 133 and 134: an array that refers to no variable
// is not moved, and the destination is left empty.
void RefuseMove(ProgramInstance& self, ScriptValue& dest, const ScriptValue& source) {
    const String dump = ScriptValue::DumpText(source);
    // What the destination held goes with it.
    if (&dest != &source) ReleaseValueSlot(dest);
    dest.Clear();
    ReportName(self, "move not supported: ", dump.View());
}

// Opcode 134 once the value holds a counted object or the slot owns one:
// the slot takes the value as a move would and a reference of its own on
// the new object, and the object it owned before goes last (its release
// may run code outside the loop). The new reference comes first, as the
// slot may own the same object.
void SetContextValue(ScriptValue& dest, const ScriptValue& source) {
    const bool counted = HoldsCountedObject(source);
    if (counted) AddRefScriptObject(source.type, source.object);
    ScriptValue held;
    TakeOwnedObject(dest, held);
    MoveFields(dest, source);
    if (counted) dest.flags |= kValueOwned;
    held.ReleaseContents();
}

// The element list an array value stands for: its variable's node's, or
// its own when it refers to no variable.
ScriptValueArray* ArrayElements(ScriptValue& value) {
    if (value.variable != nullptr) {
        return value.variable->node != nullptr ? &value.variable->node->elements : nullptr;
    }
    return &value.elements;
}

// The result of a call shares the first n public variables of a callee
// that runs again (one without its node gives an unnamed empty slot).
void ShareRewoundVariables(ScriptValue& result, const ScriptValueArray& list, int32_t n) {
    if (n > list.count) n = list.count;
    if (n <= 0 || !result.elements.Resize(n)) return;
    for (int32_t i = 0; i < n; ++i) {
        ScriptValueNode* const node = list[i].node;
        if (node == nullptr) continue;
        result.elements[i].name = list[i].name;
        result.elements[i].node = node;
        ++node->referenceCount;
    }
}

// The release of a result list's nodes from slot first on, then of the
// value, once a release may run code outside the loop (a close hook, an
// object's own release) that may stop this instance or start others; the
// list's storage is kept for the module's next instance. dying, when not
// null, is slot first's node, whose count already reached 0. The list
// leaves the value first: a stop finds nothing of it in the slot, and no
// new instance's variables can take the storage walked here.
[[gnu::noinline]] void ReleaseResultList(ScriptModule& module, ScriptValue& value, int32_t first,
                                         ScriptValueNode* dying) {
    ScriptValueArray list = std::move(value.elements);
    if (dying != nullptr) {
        list.data[first++].node = nullptr;
        dying->ReleaseLast();
    }
    for (int32_t i = first; i < list.count; ++i) {
        ScriptValueNode* const node = list.data[i].node;
        list.data[i].node = nullptr;
        if (node != nullptr) node->Release();
    }
    module.KeepListStorage(list);
    value.ReleaseContents();
}

// Gives every slot of list a fresh node (count 1).
void FreshNodes(ProgramInstance& self, ScriptValueArray& list, int32_t n) {
    for (ScriptElementSlot& slot : list) {
        if (slot.node != nullptr) slot.node->Release();
        slot.node = nullptr;
    }
    list.clear();
    if (n <= 0 || !list.Resize(n)) return;
    for (int32_t i = 0; i < n; ++i) ScriptValueNode::NewElementNode(&list[i], &self.context->nodes);
}

int32_t CountOf(ScriptValue& value, bool* has) {
    *has = true;
    switch (value.type) {
        case kScriptArray: {
            const ScriptValueArray* list = ArrayElements(value);
            return list != nullptr ? list->count : 0;
        }
        case kScriptTable:
            return ScriptServices().tableChildCount(static_cast<TableNode*>(value.object));
        case kScriptVector:
            return value.VectorCount();
        default:
            *has = false;
            return 0;
    }
}

// The first slot of the list named name (FindElement of a value that
// refers to no variable); null when absent.
inline ScriptElementSlot* OwnElementNamed(ScriptValueArray& list, TextRef name) {
    for (int32_t i = 0; i < list.count; ++i) {
        ScriptElementSlot* slot = &list.data[i];
        if (slot->name.Equals(name)) return slot;
    }
    return nullptr;
}

// Variable index of the instance when it is public and has its node.
inline ScriptElementSlot* PublicSlot(ProgramInstance& instance, int32_t index) {
    if (index < 0 || index >= instance.variables.count ||
        index >= instance.image->Program(instance.programIndex).publicCount) {
        return nullptr;
    }
    ScriptElementSlot* slot = &instance.variables[index];
    return slot->node != nullptr ? slot : nullptr;
}

}  // namespace

ScriptElementSlot* ProgramInstance::PublicVariable(int32_t index) {
    return PublicSlot(*this, index);
}

// The run loop reads and sets the variables of the instances it holds
// (only this file does).
inline ScriptElementSlot* ProgramInstance::FindVariable(ScriptModule& caller, int32_t s) {
    if (module == nullptr || image != module->image) return FindVariable(caller.image->StringAt(s));
    // Entries name programs from 0 up: an instance without a program
    // (programIndex -1) matches none.
    const VariableLookup& entry = caller.VariableLookupEntry(programIndex, s);
    if (entry.module == module->serial && entry.program == programIndex && entry.name == s) {
        // A remembered variable is public (PublicSlot's other tests).
        if (entry.index >= variables.count) return nullptr;
        ScriptElementSlot* slot = &variables.data[entry.index];
        return slot->node != nullptr ? slot : nullptr;
    }
    if (programIndex < 0) return nullptr;
    return PublicSlot(*this, caller.FindVariableIndex(*module, programIndex, s));
}

// The run loop's calls: the callee, when there is one, takes the flags
// calleeMarks first.
[[gnu::always_inline]] inline void ProgramInstance::CallHeld(ScriptValue& slot,
                                                             uint32_t calleeMarks) {
    ProgramInstance* callee = HeldInstance(slot);
    if (callee == nullptr) return;
    callee->flags &= ~kInstanceStartMarks;
    // A callee of this module that is stopped, runs, waits or is traced by
    // none of the flags (BeginResume's and RunLoops' tests in one) runs at
    // once, inside the timer this run keeps going.
    const uint32_t calleeFlags = callee->flags;
    if ((calleeFlags & (kInstanceStopped | kInstanceRunning | kInstanceFunctionWait |
                        kInstanceSliceWait | kInstanceTimeWait | kInstanceLineTrace)) == 0 &&
        callee->waitsFor == nullptr && callee->module == module) {
        WaitFor(callee);
        callee->flags = (calleeFlags | calleeMarks | kInstanceRunning) &
                        ~(kInstanceConditionWait | kInstanceConditionMet);
        // A callee that only computes runs to its end without records for
        // its own calls; the loop then takes its stop.
        const int32_t program = callee->programIndex;
        if (program >= 0 && program < module->programStarts.count &&
            module->programStarts.data[program].pureRuns >= 0) {
            RunPure(*callee);
        }
        if (callee->RunLoop<false>(false)) callee->RunLoop<true>(false);
        callee->EndUnheldRun();
        return;
    }
    callee->flags |= calleeMarks;
    if (callee->IsStopped()) return;
    WaitFor(callee);
    ResumeOther(callee);
}

inline void ProgramInstance::ResumeOther(ProgramInstance* other) {
    // The timer pauses only for another module's run: time in this one's
    // own programs is this module's either way, and the counter is read
    // only by outermost runs.
    ScriptModule* const m = module;
    if (other->module == m) {
        // Resume inside the timer this run keeps going.
        if (!other->BeginResume()) return;
        other->RunLoops(false);
        other->EndUnheldRun();
        return;
    }
    m->timer.Stop();
    other->Resume();
    m->timer.Start();
}

inline void ProgramInstance::RunLoops(bool stopAtMarker) {
    const bool traced = (flags & kInstanceLineTrace) != 0 || RunLoop<false>(stopAtMarker);
    if (traced) RunLoop<true>(stopAtMarker);
}

void ProgramInstance::Execute(bool stopAtMarker) {
    RunHeld(stopAtMarker, flags & kInstanceRunning);
}

// What the run calls out to (natives, hooks, other programs) may stop this
// instance and purge its module, start programs that would take its record,
// or shut its module down. The run marks the instance running and holds a
// reference, so that its record stays listed, is not handed out again and,
// once its module lets it go, is freed here rather than under the loop.
void ProgramInstance::RunHeld(bool stopAtMarker, uint32_t runningAfter) {
    ScriptModule* const m = module;
    ++referenceCount;
    flags |= kInstanceRunning;
    m->timer.Start();
    RunLoops(stopAtMarker);
    m->timer.Stop();
    // Nodes kept in dropped lists outlive no run of the module.
    if (m->spareNodes) m->ReleaseSpareNodes();
    flags = (flags & ~kInstanceRunning) | runningAfter;
    Release();
}

inline bool ProgramInstance::BeginResume() {
    if (waitsFor != nullptr || (flags & (kInstanceRunning | kInstanceAwaitsStart)) != 0) {
        return false;
    }
    flags |= kInstanceRunning;
    flags &= ~(kInstanceConditionWait | kInstanceConditionMet);
    return true;
}

void ProgramInstance::Resume() {
    if (!BeginResume()) return;
    RunHeld(false, 0);
}

// The run loop's side of the shared steps (instruction_steps.h): the
// instance's value slots and variables, read and written as the loop's
// quick ways do, and the loop's step counts, which a step stores (Sync)
// before it calls out of the loop. A quick way that does not apply ends
// the step with Step::kGeneral, for the loop's general way.
template <bool kTraced>
struct ProgramInstance::InstanceRun {
    using Variable = ScriptElementSlot*;
    // The traced loop takes no fused instruction, so that each has its line.
    static constexpr bool kFuses = !kTraced;
    [[gnu::always_inline]] static constexpr bool Handles(int32_t) { return true; }

    ProgramInstance& self;
    ScriptValue* const V;
    const bool stopAtMarker;
    int32_t& steps;
    int32_t& moduleSteps;

    [[gnu::always_inline]] void AddSteps(int32_t n) { steps += n; }
    // The code pointer and the steps counted so far stored, at the
    // instruction at.
    [[gnu::always_inline]] void Sync(const uint32_t* at) {
        self.code = at;
        self.stepCounter += steps;
        moduleSteps += steps;
        steps = 0;
    }

    [[gnu::always_inline]] static constexpr bool Writable(uint32_t) { return true; }
    [[gnu::always_inline]] void SetNumber(uint32_t v, float x) { SetNumberValue(V[v], x); }
    [[gnu::always_inline]] void SetProgram(uint32_t v, int32_t program) {
        V[v].SetProgram(self.module, program);
    }
    // Numbers without the share flag: rule 2 decides at once.
    [[gnu::always_inline]] bool Number(uint32_t v, float* x) const {
        const ScriptValue& value = V[v];
        if (value.type != kScriptNumber || (value.flags & kValueShare) != 0) return false;
        *x = value.number;
        return true;
    }
    [[gnu::always_inline]] bool Numbers(uint32_t v, uint32_t w, float* x, float* y) const {
        const ScriptValue& left = V[v];
        const ScriptValue& right = V[w];
        if (left.type != kScriptNumber || right.type != kScriptNumber ||
            ((left.flags | right.flags) & kValueShare) != 0) {
            return false;
        }
        *x = left.number;
        *y = right.number;
        return true;
    }
    [[gnu::always_inline]] bool Truth(uint32_t v, float* truth) const {
        const ScriptValue& condition = V[v];
        *truth = condition.type == kScriptNumber ? condition.number : ScriptValue::Truth(condition);
        return true;
    }
    // Only a counting loop's increment takes the quick way: the general
    // way also lets go of an object the destination owns.
    [[gnu::always_inline]] bool UnaryOperand(uint32_t v, int32_t code, float* x) const {
        if (code != kOperatorIncrement || V[v].type != kScriptNumber) return false;
        *x = V[v].number;
        return true;
    }

    [[gnu::always_inline]] bool Local(uint32_t x, ScriptElementSlot** variable) {
        *variable = self.LocalSlot(static_cast<int32_t>(x));
        return true;
    }
    [[gnu::always_inline]] bool Load(uint32_t v, ScriptElementSlot* variable) {
        BindSlot(V[v], variable);
        return true;
    }
    // An element in range of the array variable, bound in place.
    [[gnu::always_inline]] bool LoadElement(ScriptElementSlot* variable, uint32_t i, uint32_t v) {
        ScriptValueNode* const node = variable->node;
        if (node == nullptr || node->type != kScriptArray) return false;
        const ScriptValue& index = V[i];
        ScriptValue& dest = V[v];
        int32_t k;
        if (index.type != kScriptNumber || !ElementIndex(index.number, node->elements.count, &k) ||
            !BindsInPlace(dest)) {
            return false;
        }
        BindSlot(dest, &node->elements[k]);
        return true;
    }
    [[gnu::always_inline]] bool NewLocal(uint32_t x) {
        return NewLocalQuietly(self, static_cast<int32_t>(x));
    }
    [[gnu::always_inline]] bool StoreLocal(uint32_t x, uint32_t v) {
        return StorePlain(self.LocalSlot(static_cast<int32_t>(x)), V[v]);
    }
    // Into a local (opcode 19) or a global (17), when its node may take a
    // plain number.
    [[gnu::always_inline]] bool StoreNumber(int32_t opcode, uint32_t x, float number) {
        return StoreNumberInto(
            opcode == kOpSetLocal ? &self.variables.data[x] : &self.module->globals[x], number);
    }
    // As the run loop's declarations do, while nobody watches.
    [[gnu::always_inline]] int32_t DeclareWithConstant(const uint32_t* pc) {
        return RunHooks().watching ? 0 : DeclareQuietly<false>(self, pc);
    }

    // Public variable s of the instance slot held holds; null when none.
    [[gnu::always_inline]] ScriptElementSlot* HeldVariable(uint32_t held, int32_t s) {
        ProgramInstance* const instance = HeldInstance(V[held]);
        return instance != nullptr ? instance->FindVariable(*self.module, s) : nullptr;
    }
    [[gnu::always_inline]] bool StoreArgument(uint32_t held, uint32_t v, int32_t s) {
        ScriptElementSlot* const slot = HeldVariable(held, s);
        return slot != nullptr && StorePlain(slot, V[v]);
    }
    [[gnu::always_inline]] bool StoreArgumentNumber(uint32_t held, int32_t s, float number) {
        ScriptElementSlot* const slot = HeldVariable(held, s);
        return slot != nullptr && StoreNumberInto(slot, number);
    }

    // Opcode 35: a start may run any code.
    [[gnu::always_inline]] Step Start(const uint32_t* at) {
        Sync(at);
        self.LoadProgram(V[at[1]]);
        self.code = at + 2;
        return Step::kChecked;
    }
    [[gnu::always_inline]] Step StartLoaded(const uint32_t* at, int32_t program) {
        Sync(at);
        // A start that ran no code outside the module changed nothing
        // Check tests.
        if (self.StartHere(V[at[1]], program)) return Step::kNext;
        self.code = at + 2;
        return Step::kChecked;
    }
    [[gnu::always_inline]] Step Call(uint32_t held, bool keep, const uint32_t* at,
                                     const uint32_t* next) {
        Sync(at);
        self.code = next;
        self.CallHeld(V[held], keep ? kInstanceKeepLocals : 0);
        return Step::kChecked;
    }
    // The held reference goes; only a last one on an unlinked instance
    // frees it (and so may reach other code): that is the general way.
    [[gnu::always_inline]] Step Drop(uint32_t v) {
        ScriptValue& held = V[v];
        ProgramInstance* const callee = HeldInstance(held);
        if (callee == nullptr || (held.flags & kValueOwned) == 0) return NextWay(0);
        if ((callee->flags & kInstanceUnlinked) != 0 && callee->referenceCount <= 1) {
            return Step::kGeneral;
        }
        held.flags &= ~kValueOwned;
        --callee->referenceCount;
        return NextWay(1);
    }
    // The usual call, in one pass of tests: a result slot holding nothing
    // counted, a stopped callee whose variables are all public, and a held
    // reference that is not the last. Nothing here can reach code outside
    // the loop. The slots are told apart by address, and the callee's stop
    // and link by one mask, to keep the pass short.
    [[gnu::always_inline]] bool Collect(uint32_t r, uint32_t h) {
        ScriptValue& result = V[r];
        ScriptValue& held = V[h];
        ProgramInstance* const callee = HeldInstance(held);
        if (callee == nullptr || callee->programIndex < 0 || &result == &held ||
            (reinterpret_cast<uintptr_t>(result.text.Data()) |
             reinterpret_cast<uintptr_t>(result.elements.data) | (result.flags & kValueOwned)) !=
                0 ||
            (held.flags & kValueOwned) == 0 ||
            !((callee->flags & (kInstanceStopped | kInstanceUnlinked)) == kInstanceStopped ||
              ((callee->flags & (kInstanceStopped | kInstanceUnlinked)) ==
                   (kInstanceStopped | kInstanceUnlinked) &&
               callee->referenceCount > 1))) {
            return false;
        }
        ScriptValueArray& list = callee->variables;
        const int32_t count = list.count;
        const ScriptElementSlot* slot = list.data;
        const ScriptElementSlot* const end = slot + count;
        // A variable never declared, whose slot loses its name, takes the
        // general way (a search without calls keeps the loop's registers).
        if (count > 0 && count <= callee->image->Program(callee->programIndex).publicCount) {
            while (slot != end && slot->node != nullptr) ++slot;
        }
        if (slot != end || count <= 0) return false;
        SetEmptyArray(result);
        // The list becomes the result; the callee keeps no storage, and so
        // no names.
        result.elements.count = count;
        result.elements.data = list.data;
        list.count = 0;
        list.data = nullptr;
        callee->variableCapacity = 0;
        held.flags &= ~kValueOwned;
        --callee->referenceCount;
        return true;
    }
    // A named element that is there (a result read after a call): nothing
    // to report.
    [[gnu::always_inline]] bool ReadNamed(uint32_t v, uint32_t c, int32_t s) {
        ScriptValue& container = V[c];
        if (container.type != kScriptArray) return false;
        const TextRef name = self.image->StringAt(s);
        ScriptElementSlot* const slot = container.variable == nullptr
                                            ? OwnElementNamed(container.elements, name)
                                            : FindElement(container, name);
        ScriptValue& dest = V[v];
        if (slot == nullptr || !BindsInPlace(dest)) return false;
        BindSlot(dest, slot);
        return true;
    }
    [[gnu::always_inline]] Step Release(uint32_t v, const uint32_t* at) {
        ScriptValue& value = V[v];
        ScriptModule* const m = self.module;
        const int32_t n = value.elements.count;
        if (static_cast<uint32_t>(n - 1) < static_cast<uint32_t>(kSpareListSlots) &&
            (value.flags & kValueOwned) == 0) {
            // A result array of a call: its storage stays with the module
            // for the variables of the next instance. Nodes that die
            // holding nothing owned go back to their list without a call;
            // only the release of one that holds more can reach code
            // outside the loop, so only then is the run synced and checked
            // afterwards.
            ScriptElementSlot* const first = value.elements.data;
            if (m->spareListCounts[n] < kSpareListsPerSize) {
                // Nodes that only the list holds, each a plain number (or
                // none), stay in its slots while the run lasts: the next
                // instance's header takes them instead of making new ones.
                const ScriptElementSlot* slot = first;
                const ScriptElementSlot* const end = first + n;
                for (; slot != end; ++slot) {
                    const ScriptValueNode* const node = slot->node;
                    if (node != nullptr && ((static_cast<uint32_t>(node->referenceCount - 1) |
                                             reinterpret_cast<uintptr_t>(node->object) |
                                             reinterpret_cast<uintptr_t>(node->elements.data) |
                                             reinterpret_cast<uintptr_t>(node->text.Data())) != 0 ||
                                            node->list == nullptr)) {
                        break;
                    }
                }
                if (slot == end && (m->flags & kModuleShutDown) == 0) {
                    m->spareLists[n][m->spareListCounts[n]++] = first;
                    m->spareNodes = true;
                    value.elements.data = nullptr;
                    value.elements.count = 0;
                    return NextWay(0);
                }
            }
            for (ScriptElementSlot *slot = first, *end = slot + n; slot != end; ++slot) {
                ScriptValueNode* const node = slot->node;
                if (node != nullptr && --node->referenceCount <= 0) {
                    if ((reinterpret_cast<uintptr_t>(node->object) |
                         reinterpret_cast<uintptr_t>(node->elements.data) |
                         reinterpret_cast<uintptr_t>(node->text.Data())) != 0 ||
                        node->list == nullptr) [[unlikely]] {
                        // From here on code outside the loop may run.
                        Sync(at);
                        ReleaseResultList(*m, value,
                                          static_cast<int32_t>(slot - value.elements.data), node);
                        self.code = at + 2;
                        return Step::kChecked;
                    }
                    node->prev->next = node->next;
                    node->next->prev = node->prev;
                    node->list->RecycleEmpty(node);
                }
                slot->node = nullptr;
            }
            m->KeepSpareList(value.elements, n);
            return NextWay(1);
        }
        // Nothing counted to drop.
        if (n == 0 && (value.flags & kValueOwned) == 0) return NextWay(2);
        return Step::kGeneral;
    }
    // The stop is the run's last step: the slots stay as it left them. A
    // hook it called may have rewound the instance, which then goes on from
    // where the rewind put it, never past its end.
    [[gnu::always_inline]] Step Stop(const uint32_t* at) {
        Sync(at);
        // Inline where most runs end; the traced loop keeps the call.
        if constexpr (kTraced) {
            self.Stop();
        } else {
            self.StopInline();
        }
        if (!self.IsStopped()) return Step::kChecked;
        self.code = at + 1;
        return Step::kEnd;
    }
    [[gnu::always_inline]] Step ReachStart(const uint32_t* at) {
        self.flags |= kInstanceStarted;
        if (!stopAtMarker && (self.flags & kInstanceStartPending) == 0) return Step::kNext;
        // Parameters that waited end here until the starter's call, fork or
        // goto comes.
        if ((self.flags & kInstanceStartPending) != 0) {
            self.flags = (self.flags & ~kInstanceStartPending) | kInstanceAwaitsStart;
        }
        Sync(at);
        self.code = at + 1;
        return Step::kLeave;
    }
};

// The loop keeps the code pointer and the steps not yet counted in
// locals. Instructions that call out of the loop (hooks, natives, other
// instances, error reports) first store them (Sync), run, set code to
// where execution goes on and come back through Check, which ends the run
// when the instance stopped or waits. The others
// cannot change what Check tests and go straight on to the next
// instruction. While lines are traced, the traced loop checks every
// instruction and calls the debugger hook at each new line.
template <bool kTraced>
bool ProgramInstance::RunLoop(bool stopAtMarker) {
    // Where each opcode byte goes; codes without an instruction are
    // one-word no-ops.
    // clang-format off
    static const void* const kTargets[256] = {
        &&op_default, &&op_Number, &&op_String, &&op_Empty,  // 0
        &&op_GlobalRef, &&op_LocalRef, &&op_Program, &&op_TypeName,  // 4
        &&op_Count, &&op_Member, &&op_Element, &&op_ConstIndex,  // 8
        &&op_ImportRef, &&op_Array, &&op_Vector, &&op_default,  // 12
        &&op_default, &&op_SetGlobal, &&op_NewLocal, &&op_SetLocal,  // 16
        &&op_Assign, &&op_SetElementCount, &&op_SetArrayCount, &&op_SetMember,  // 20
        &&op_SetElement, &&op_SetConstIndex, &&op_SetImport, &&op_SetListElement,  // 24
        &&op_SetComponent, &&op_default, &&op_default, &&op_default,  // 28
        &&op_default, &&op_Jump, &&op_IfNot, &&op_LoadProgram,  // 32
        &&op_Goto, &&op_Call, &&op_Resume, &&op_Fork,  // 36
        &&op_CallKeep, &&op_Collect, &&op_InstanceVar, &&op_SetInstanceVar,  // 40
        &&op_default, &&op_default, &&op_default, &&op_default,  // 44
        &&op_Wait, &&op_Sleep, &&op_Debug, &&op_Return,  // 48
        &&op_End, &&op_default, &&op_default, &&op_default,  // 52
        &&op_default, &&op_default, &&op_default, &&op_default,  // 56
        &&op_default, &&op_default, &&op_default, &&op_default,  // 60
        &&op_default, &&op_default, &&op_default, &&op_default,  // 64
        &&op_default, &&op_default, &&op_default, &&op_default,  // 68
        &&op_default, &&op_default, &&op_default, &&op_default,  // 72
        &&op_default, &&op_default, &&op_default, &&op_default,  // 76
        &&op_default, &&op_default, &&op_default, &&op_default,  // 80
        &&op_default, &&op_default, &&op_default, &&op_default,  // 84
        &&op_default, &&op_default, &&op_default, &&op_default,  // 88
        &&op_default, &&op_default, &&op_default, &&op_default,  // 92
        &&op_default, &&op_default, &&op_default, &&op_default,  // 96
        &&op_default, &&op_default, &&op_default, &&op_default,  // 100
        &&op_default, &&op_default, &&op_default, &&op_default,  // 104
        &&op_default, &&op_default, &&op_default, &&op_default,  // 108
        &&op_default, &&op_default, &&op_default, &&op_default,  // 112
        &&op_default, &&op_default, &&op_default, &&op_default,  // 116
        &&op_default, &&op_default, &&op_default, &&op_default,  // 120
        &&op_default, &&op_default, &&op_default, &&op_default,  // 124
        &&op_default, &&op_Release, &&op_Timeout, &&op_Unary,  // 128
        &&op_Binary, &&op_Move, &&op_SetContext, &&op_default,  // 132
        &&op_default, &&op_default, &&op_default, &&op_default,  // 136
        &&op_default, &&op_default, &&op_default, &&op_default,  // 140
        &&op_native, &&op_native, &&op_native, &&op_native,  // 144
        &&op_native, &&op_native, &&op_native, &&op_native,  // 148
        &&op_default, &&op_default, &&op_default, &&op_default,  // 152
        &&op_default, &&op_default, &&op_default, &&op_default,  // 156
        &&op_default, &&op_default, &&op_default, &&op_default,  // 160
        &&op_default, &&op_default, &&op_default, &&op_default,  // 164
        &&op_default, &&op_default, &&op_default, &&op_default,  // 168
        &&op_default, &&op_default, &&op_default, &&op_default,  // 172
        &&op_default, &&op_default, &&op_default, &&op_default,  // 176
        &&op_default, &&op_default, &&op_default, &&op_default,  // 180
        &&op_default, &&op_default, &&op_default, &&op_default,  // 184
        &&op_default, &&op_default, &&op_default, &&op_default,  // 188
        &&op_default, &&op_default, &&op_default, &&op_default,  // 192
        &&op_default, &&op_default, &&op_default, &&op_default,  // 196
        &&op_default, &&op_default, &&op_default, &&op_default,  // 200
        &&op_default, &&op_default, &&op_default, &&op_default,  // 204
        &&op_default, &&op_default, &&op_default, &&op_default,  // 208
        &&op_default, &&op_default, &&op_default, &&op_default,  // 212
        &&op_default, &&op_default, &&op_default, &&op_default,  // 216
        &&op_default, &&op_default, &&op_default, &&op_default,  // 220
        &&op_default, &&op_default, &&op_default, &&op_default,  // 224
        &&op_default, &&op_default, &&op_default, &&op_default,  // 228
        &&op_default, &&op_default, &&op_default, &&op_default,  // 232
        &&op_default, &&op_default, &&op_default, &&op_default,  // 236
        &&op_default, &&op_default, &&op_default, &&op_default,  // 240
        &&op_default, &&op_StartMarker, &&op_SliceCheck, &&op_default,  // 244
        &&op_default, &&op_default, &&op_default, &&op_default,  // 248
        &&op_default, &&op_default, &&op_default, &&op_default,  // 252
    };
    // clang-format on
    // Read through the record where used: a record goes back only to its
    // own module's spare list and is only started again on that module's
    // image, so neither changes under the loop. Copies would only be
    // spilled, at a store each on every entry.
    ScriptModule* const& m = module;
    const ScriptImage* const& img = image;
    ScriptValue* const V = values;
    const uint32_t* pc = code;
    int32_t currentLine = line;
    uint32_t word = 0;
    bool handOver = false;
    // Steps not yet added to the instance's counter, and all steps of this
    // run for the module's (a store through the module pointer on every
    // step would not stay in a register).
    int32_t steps = 0;
    int32_t moduleSteps = 0;
    InstanceRun<kTraced> run{*this, V, stopAtMarker, steps, moduleSteps};

#define SYNC() run.Sync(pc)
// Loads the instruction at pc and jumps to its handler; every handler
// ends in its own copy, so that each has its own branch history.
// Untraced, a new line is only noted, in place.
#define DISPATCH()                                                     \
    do {                                                               \
        word = *pc;                                                    \
        ++steps;                                                       \
        if constexpr (kTraced) {                                       \
            if (CodeWordLine(word) != currentLine) goto newLine;       \
            goto* kTargets[CodeWordOpcode(word)];                      \
        } else {                                                       \
            const void* const target = kTargets[CodeWordOpcode(word)]; \
            if (CodeWordLine(word) != currentLine) [[unlikely]] {      \
                currentLine = CodeWordLine(word);                      \
                line = currentLine;                                    \
                lineStart = pc;                                        \
            }                                                          \
            goto* target;                                              \
        }                                                              \
    } while (false)
// Straight on to the next instruction (traced: through Check).
#define NEXT(words)              \
    do {                         \
        pc += (words);           \
        if constexpr (kTraced) { \
            code = pc;           \
            goto check;          \
        } else {                 \
            DISPATCH();          \
        }                        \
    } while (false)
// After an instruction that synced: on at code, once Check passes.
#define CHECKED(words)       \
    do {                     \
        code = pc + (words); \
        goto check;          \
    } while (false)
// On as a shared step ended (instruction_steps.h), each way on through
// its own dispatch; on Step::kGeneral, on below, to the instruction's
// general way.
#define STEP(step)                                     \
    do {                                               \
        static_assert(kNextWays == 12);                \
        switch (static_cast<int32_t>(step)) {          \
            case static_cast<int32_t>(Step::kGeneral): \
                break;                                 \
            case static_cast<int32_t>(Step::kChecked): \
                goto check;                            \
            case static_cast<int32_t>(Step::kLeave):   \
                goto done;                             \
            case static_cast<int32_t>(Step::kEnd):     \
                goto finished;                         \
            case static_cast<int32_t>(NextWay(0)):     \
                NEXT(0);                               \
            case static_cast<int32_t>(NextWay(1)):     \
                NEXT(0);                               \
            case static_cast<int32_t>(NextWay(2)):     \
                NEXT(0);                               \
            case static_cast<int32_t>(NextWay(3)):     \
                NEXT(0);                               \
            case static_cast<int32_t>(NextWay(4)):     \
                NEXT(0);                               \
            case static_cast<int32_t>(NextWay(5)):     \
                NEXT(0);                               \
            case static_cast<int32_t>(NextWay(6)):     \
                NEXT(0);                               \
            case static_cast<int32_t>(NextWay(7)):     \
                NEXT(0);                               \
            case static_cast<int32_t>(NextWay(8)):     \
                NEXT(0);                               \
            case static_cast<int32_t>(NextWay(9)):     \
                NEXT(0);                               \
            case static_cast<int32_t>(NextWay(10)):    \
                NEXT(0);                               \
            case static_cast<int32_t>(NextWay(11)):    \
                NEXT(0);                               \
            default:                                   \
                __builtin_unreachable();               \
        }                                              \
    } while (false)
// A step that has no general way.
#define STEP_ONLY(step)          \
    do {                         \
        STEP(step);              \
        __builtin_unreachable(); \
    } while (false)

check:
    // One test of the flags and the call link in the usual case.
    if ((flags & (kInstanceStopped | kInstanceBlockingWaits | kInstanceTimeWait |
                  kInstanceLineTrace)) != 0 ||
        waitsFor != nullptr) {
        if ((flags & (kInstanceStopped | kInstanceBlockingWaits)) != 0 || waitsFor != nullptr) {
            goto done;
        }
        if ((flags & kInstanceTimeWait) != 0) {
            if (clock != nullptr && *clock < wakeTime) goto done;
            flags &= ~kInstanceTimeWait;
        }
        if constexpr (!kTraced) {
            if ((flags & kInstanceLineTrace) != 0) {
                handOver = true;
                goto done;
            }
        }
    }
    pc = code;
    currentLine = line;
    DISPATCH();
// Only the traced loop comes here: untraced, DISPATCH notes a new line
// itself, and the label is unused.
newLine:
    __attribute__((unused));
    // The line and where it began are stored when the line changes; the
    // comparison runs on the copy in a register. Traced, every new line
    // goes to the hook, unless a hook cleared the trace.
    currentLine = CodeWordLine(word);
    line = currentLine;
    lineStart = pc;
    if constexpr (kTraced) {
        if ((flags & kInstanceLineTrace) != 0) {
            SYNC();
            RunHooks().DebuggerHook(*this);
        }
    }
    goto* kTargets[CodeWordOpcode(word)];
op_Number:
    STEP_ONLY(NumberStep(run, pc, word));
op_String:
    V[Operand(pc, 1)].SetString(img->StringAt(Operand(pc, 2)));
    NEXT(3);
op_Empty:
    V[Operand(pc, 1)].Clear();
    NEXT(2);
op_GlobalRef:
    BindSlot(V[Operand(pc, 1)], &m->globals[Operand(pc, 2)]);
    NEXT(3);
op_LocalRef:
    STEP_ONLY(LocalRefStep(run, pc));
op_Program:
    STEP_ONLY(ProgramStep(run, pc));
op_TypeName:
    V[Operand(pc, 1)].Clear();
    NEXT(3);
op_Count : {
    bool has;
    const int32_t n = CountOf(V[Operand(pc, 2)], &has);
    if (has) {
        V[Operand(pc, 1)].SetNumber(static_cast<float>(n));
    } else {
        V[Operand(pc, 1)].Clear();
    }
    NEXT(3);
}
op_Member : {
    SYNC();
    ScriptValue& object = V[Operand(pc, 2)];
    ScriptValue loaded;
    ReadMember(loaded, object, img->StringAt(Operand(pc, 3)));
    ScriptValue& dest = V[Operand(pc, 1)];
    dest.Assign(loaded);
    dest.elements = std::move(loaded.elements);
    CHECKED(4);
}
op_Element : {
    const ScriptValue& container = V[Operand(pc, 2)];
    const ScriptValue& index = V[Operand(pc, 3)];
    // An element of an array variable by a number in range.
    if (container.type == kScriptArray && index.type == kScriptNumber &&
        container.variable != nullptr && container.variable->node != nullptr) {
        ScriptValueArray& list = container.variable->node->elements;
        int32_t k;
        if (ElementIndex(index.number, list.count, &k)) {
            ScriptValue& dest = V[Operand(pc, 1)];
            ScriptElementSlot* slot = &list[k];
            if (BindsInPlace(dest)) {
                BindSlot(dest, slot);
            } else {
                ScriptValue loaded;
                loaded.BindVariable(slot);
                dest.Assign(loaded);
            }
            NEXT(4);
        }
    }
    SYNC();
    ScriptValue loaded;
    IndexRead(loaded, container, index);
    V[Operand(pc, 1)].Assign(loaded);
    CHECKED(4);
}
op_ConstIndex : {
    STEP(ConstIndexStep(run, pc));
    SYNC();
    const ScriptValue& container = V[Operand(pc, 2)];
    const int32_t c = Operand(pc, 3);
    ScriptValue loaded;
    if (container.type == kScriptVector) {
        if (c >= 0 && c < container.VectorCount()) {
            loaded.SetNumber(container.VectorData()[c]);
        }
    } else if (container.type == kScriptBinary) {
        if (c >= 0 && c < container.text.Length()) {
            loaded.SetNumber(static_cast<float>(static_cast<uint8_t>(container.text.Data()[c])));
        }
    } else {
        ReadMember(loaded, container, img->StringAt(Operand(pc, 4)));
    }
    ScriptValue& dest = V[Operand(pc, 1)];
    dest.Assign(loaded);
    // A property read's result may be a new array (as for opcode 9).
    dest.elements = std::move(loaded.elements);
    CHECKED(5);
}
op_ImportRef : {
    ScriptValue& source = m->importValues[m->ImportValueIndex(Operand(pc, 2), Operand(pc, 3))];
    ScriptValue& dest = V[Operand(pc, 1)];
    if (source.variable != nullptr) {
        dest.BindVariable(source.variable);
    } else {
        dest.Assign(source);
    }
    NEXT(4);
}
op_Array : {
    ScriptValue& dest = V[Operand(pc, 1)];
    dest.Clear();
    dest.type = kScriptArray;
    FreshNodes(*this, dest.elements, Operand(pc, 2));
    NEXT(3);
}
op_Vector : {
    const int32_t n = Operand(pc, 2);
    float* components = V[Operand(pc, 1)].MakeVector(n);
    if (components != nullptr) memset(components, 0, sizeof(float) * size_t(n));
    NEXT(3);
}
op_SetGlobal : {
    ScriptElementSlot* const slot = &m->globals[Operand(pc, 1)];
    ScriptValue& value = V[Operand(pc, 2)];
    if (StorePlain(slot, value)) NEXT(3);
    SYNC();
    AssignVariable(slot, value, true);
    CHECKED(3);
}
op_NewLocal:
    STEP(NewLocalStep(run, pc));
    SYNC();
    NewLocal(Operand(pc, 1));
    CHECKED(2);
op_SetLocal:
    STEP(SetLocalStep(run, pc));
    SYNC();
    AssignVariable(LocalSlot(Operand(pc, 1)), V[Operand(pc, 2)], true);
    CHECKED(3);
op_Assign : {
    ScriptValue& target = V[Operand(pc, 1)];
    ScriptValue& source = V[Operand(pc, 2)];
    if (target.variable != nullptr && StorePlain(target.variable, source)) NEXT(3);
    SYNC();
    if (target.variable != nullptr) {
        AssignVariable(target.variable, source, true);
    } else {
        ReportError(TextRef("variable required"));
        source.ReleaseUnstored();
    }
    CHECKED(3);
}
op_SetElementCount : {
    // Nodes let go may hold objects whose release reaches other code.
    ScriptValueArray& list = V[Operand(pc, 1)].elements;
    if (list.count == 0) {
        FreshNodes(*this, list, Operand(pc, 2));
        NEXT(3);
    }
    SYNC();
    FreshNodes(*this, list, Operand(pc, 2));
    CHECKED(3);
}
op_SetArrayCount:
    SYNC();
    ArrayCountWrite(V[Operand(pc, 1)], V[Operand(pc, 2)]);
    CHECKED(3);
op_SetMember:
    SYNC();
    WriteMember(V[Operand(pc, 1)], V[Operand(pc, 2)], img->StringAt(Operand(pc, 3)));
    CHECKED(4);
op_SetElement : {
    ScriptValue& container = V[Operand(pc, 1)];
    const ScriptValue& index = V[Operand(pc, 2)];
    ScriptValue& value = V[Operand(pc, 3)];
    // A plain value into an element in range of an array variable.
    if (container.variable != nullptr && index.type == kScriptNumber) {
        ScriptValueNode* node = container.variable->node;
        if (node != nullptr && node->type == kScriptArray) {
            ScriptValueArray& list = node->elements;
            int32_t k;
            if (ElementIndex(index.number, list.count, &k) && StorePlain(&list[k], value)) {
                NEXT(4);
            }
        }
    }
    SYNC();
    if (container.variable != nullptr) {
        IndexWrite(container, index, value);
    } else {
        ReportError(TextRef("variable required"));
        value.ReleaseUnstored();
    }
    CHECKED(4);
}
op_SetConstIndex : {
    SYNC();
    ScriptValue& container = V[Operand(pc, 1)];
    ScriptValue& value = V[Operand(pc, 2)];
    if (container.type == kScriptVector || container.type == kScriptBinary) {
        ConstIndexWrite(container, value, Operand(pc, 3));
    } else {
        WriteMember(container, value, img->StringAt(Operand(pc, 4)));
    }
    CHECKED(5);
}
op_SetImport : {
    SYNC();
    ScriptValue& target = m->importValues[m->ImportValueIndex(Operand(pc, 1), Operand(pc, 3))];
    ScriptValue& source = V[Operand(pc, 2)];
    if (target.variable != nullptr) {
        AssignVariable(target.variable, source, true);
    } else {
        ReportError(TextRef("variable required"));
        source.ReleaseUnstored();
    }
    CHECKED(4);
}
op_SetListElement : {
    SYNC();
    ScriptValue& list = V[Operand(pc, 1)];
    const int32_t b = Operand(pc, 2);
    if (b >= 0 && b < list.elements.count) {
        ScriptElementSlot* slot = &list.elements[b];
        if (slot->node == nullptr) {
            ScriptValueNode::NewElementNode(slot, &context->nodes);
        }
        AssignVariable(slot, V[Operand(pc, 3)], false);
        const int32_t d = Operand(pc, 4);
        if (d != -1) slot->name.AssignRef(img->StringAt(d));
    } else {
        ReportIndex(*this, "invalid array index: ", static_cast<float>(b));
        V[Operand(pc, 3)].ReleaseUnstored();
    }
    CHECKED(5);
}
op_SetComponent : {
    SYNC();
    ScriptValue& vector = V[Operand(pc, 1)];
    const ScriptValue& value = V[Operand(pc, 2)];
    const int32_t c = Operand(pc, 3);
    if (vector.type == kScriptVector) {
        if (value.type != kScriptNumber) {
            const String dump = ScriptValue::DumpText(value);
            vector.Clear();
            ReportName(*this, "value not a number: ", dump.View());
        } else if (c >= 0 && c < vector.VectorCount()) {
            memcpy(vector.text.MakeWritable() + 4 * c, &value.number, sizeof(float));
        }
    }
    CHECKED(4);
}
op_Jump:
    STEP_ONLY(JumpStep(pc));
op_IfNot:
    STEP_ONLY(IfNotStep(run, pc));
op_LoadProgram:
    STEP_ONLY(LoadProgramStep(run, pc));
op_Goto:
    SYNC();
    Goto(V[Operand(pc, 1)]);
    CHECKED(2);
op_Call:
    STEP_ONLY(CallStep<false>(run, pc));
op_Resume:
    STEP(ResumeStep(run, pc));
    SYNC();
    ReleaseHeld(V[Operand(pc, -1)]);
    CHECKED(1);
op_Fork:
    SYNC();
    ReleaseHeld(V[Operand(pc, 1)]);
    CHECKED(2);
op_CallKeep:
    STEP_ONLY(CallStep<true>(run, pc));
op_Collect : {
    // The result array of a call: the callee's public variables. Most
    // collections release nothing that holds more than a number and keep
    // the callee alive, and so go straight on; the others may reach code
    // outside the loop, which is synced first and checked after.
    STEP(CollectStep(run, pc));
    ScriptValue& result = V[Operand(pc, -2)];
    ScriptValue& held = V[Operand(pc, -1)];
    bool reachedOut = false;
#define REACH_OUT()              \
    do {                         \
        if (!reachedOut) SYNC(); \
        reachedOut = true;       \
    } while (false)
    if ((reinterpret_cast<uintptr_t>(result.text.Data()) |
         reinterpret_cast<uintptr_t>(result.elements.data) | (result.flags & kValueOwned)) != 0) {
        if (result.elements.count > 0 || (result.flags & kValueOwned) != 0) {
            REACH_OUT();
            result.ReleaseContents();
        }
        result.Clear();
    }
    SetEmptyArray(result);
    ProgramInstance* const callee = HeldInstance(held);
    // Held while its variables' nodes go: a release may run code outside
    // the loop that stops this instance, and the stop lets go of the slot's
    // reference, which may be the last one on an unlinked callee.
    if (callee != nullptr) ++callee->referenceCount;
    if (callee != nullptr && callee->programIndex >= 0) {
        ScriptValueArray& list = callee->variables;
        const int32_t publicCount = callee->image->Program(callee->programIndex).publicCount;
        const int32_t n = publicCount < list.count ? publicCount : list.count;
        if (!callee->IsStopped()) [[unlikely]] {
            // The callee runs again (a hook rewound it after its stop ended
            // the call) and needs its variables: the result shares the
            // public ones, and the callee keeps its list.
            ShareRewoundVariables(result, list, n);
        } else if (n > 0) {
            // The public slots lead the list: the list itself becomes the
            // result, cut after them.
            const bool cut = n < list.count;
            if (cut) {
                REACH_OUT();
                // Each node leaves its slot before its release, and a
                // release that rewound the callee ends the loop: the slots
                // not reached are the new run's.
                for (int32_t i = n; i < list.count && callee->IsStopped(); ++i) {
                    ScriptValueNode* const node = list[i].node;
                    list[i].node = nullptr;
                    if (node != nullptr) node->Release();
                }
            }
            // A release above ran code that rewound the callee: its new run
            // keeps the whole list (the slots let go get fresh nodes on
            // use), as above.
            if (!callee->IsStopped()) [[unlikely]] {
                ShareRewoundVariables(result, list, n);
            } else {
                if (cut) list.Resize(n);
                // A variable never declared gives an unnamed empty slot.
                for (ScriptElementSlot& slot : list) {
                    if (slot.node == nullptr) slot.name.Release();
                }
                // The move leaves the callee no storage, and so no kept names.
                // Unless the cut above reached out, the result slot's list is
                // still the empty one its clear left.
                if (reachedOut) {
                    result.elements = std::move(list);
                } else {
                    result.elements.count = list.count;
                    result.elements.data = list.data;
                    list.count = 0;
                    list.data = nullptr;
                }
                callee->variableCapacity = 0;
            }
        } else {
            if (list.count > 0) REACH_OUT();
            // As the cut above.
            for (int32_t i = 0; i < list.count && callee->IsStopped(); ++i) {
                ScriptValueNode* const node = list[i].node;
                list[i].node = nullptr;
                if (node != nullptr) node->Release();
            }
            // A callee stopped before its start kept its names with the
            // storage. One that a release above rewound keeps its list.
            if (callee->IsStopped()) {
                callee->DropKeptNames();
                list.clear();
            }
        }
    }
    // ReleaseHeld, with the instance already at hand: only a last
    // reference on an unlinked instance frees it.
    if (callee != nullptr && (held.flags & kValueOwned) != 0) {
        held.flags &= ~kValueOwned;
        if ((callee->flags & kInstanceUnlinked) == 0 || callee->referenceCount > 1) {
            --callee->referenceCount;
        } else {
            REACH_OUT();
            callee->Release();
        }
    }
    if (callee != nullptr) {
        if ((callee->flags & kInstanceUnlinked) == 0 || callee->referenceCount > 1) {
            --callee->referenceCount;
        } else {
            REACH_OUT();
            callee->Release();
        }
    }
#undef REACH_OUT
    if (!reachedOut) NEXT(1);
    CHECKED(1);
}
op_InstanceVar : {
    ScriptValue& dest = V[Operand(pc, 1)];
    ProgramInstance* held = HeldInstance(V[Operand(pc, 2)]);
    ScriptElementSlot* slot = held != nullptr ? held->FindVariable(*m, Operand(pc, 3)) : nullptr;
    if (slot != nullptr) {
        dest.BindVariable(slot);
        NEXT(4);
    }
    SYNC();
    dest.Clear();
    ReportName(*this, "missing variable: ", img->StringAt(Operand(pc, 3)));
    CHECKED(4);
}
op_SetInstanceVar : {
    STEP(SetInstanceVarStep(run, pc));
    SYNC();
    ScriptElementSlot* const slot = run.HeldVariable(pc[1], Operand(pc, 3));
    ScriptValue& value = V[Operand(pc, 2)];
    if (slot != nullptr) {
        AssignVariable(slot, value, true);
    } else {
        ReportName(*this, "missing variable: ", img->StringAt(Operand(pc, 3)));
        value.ReleaseUnstored();
    }
    CHECKED(4);
}
op_Wait : {
    SYNC();
    const ScriptValue& condition = V[Operand(pc, 2)];
    if (condition.type == kScriptEmpty) {
        Stop();
        CHECKED(3);
    }
    if (condition.number == 0.0f) {
        flags |= kInstanceConditionWait;
        code = pc + 1 + Operand(pc, 1);
        goto check;
    }
    flags &= ~kInstanceConditionWait;
    flags |= kInstanceConditionMet;
    CHECKED(3);
}
op_Sleep : {
    SYNC();
    const ScriptValue& duration = V[Operand(pc, 1)];
    if (clock == nullptr) {
        ReportError(TextRef("Time not available"));
    } else if (duration.type != kScriptNumber) {
        const String type = ScriptValue::TypeText(duration.type);
        ReportName(*this, "invalid operation: sleep ", type.View());
    } else {
        wakeTime = *clock + static_cast<double>(duration.number);
        if (duration.number > 0.0f) flags |= kInstanceTimeWait;
    }
    CHECKED(2);
}
op_Debug:
    SYNC();
    Directive(pc, Operand(pc, 1));
    CHECKED(2);
op_Return:
op_End:
    STEP_ONLY(ReturnStep(run, pc));
op_Release : {
    STEP(ReleaseStep(run, pc));
    SYNC();
    ScriptValue& value = V[Operand(pc, 1)];
    // A list too long to keep is freed by the keep.
    if (value.elements.count > 0) {
        ReleaseResultList(*m, value, 0, nullptr);
    } else {
        value.ReleaseContents();
    }
    CHECKED(2);
}
op_Timeout : {
    SYNC();
    ScriptValue& dest = V[Operand(pc, 1)];
    const ScriptValue& duration = V[Operand(pc, 2)];
    if (clock == nullptr) {
        dest.Clear();
        ReportError(TextRef("Time not available"));
    } else if (duration.type != kScriptNumber) {
        const String type = ScriptValue::TypeText(duration.type);
        dest.Clear();
        ReportName(*this, "invalid operation: sleep ", type.View());
    } else {
        const bool due = !(wakeTime + static_cast<double>(duration.number) > *clock);
        dest.SetNumber(due ? 1.0f : 0.0f);
    }
    CHECKED(3);
}
op_Unary:
    STEP(UnaryStep(run, pc, word));
    SYNC();
    {
        // A loop variable that owns its object (an assignment gave it one)
        // lets it go once the operator wrote over it, unless the result is
        // the same object.
        ScriptValue& dest = V[Operand(pc, 1)];
        ScriptValue held;
        TakeOwnedObject(dest, held);
        if (dest.elements.count > 0) [[unlikely]] {
            ScriptValue result;
            ApplyUnaryOperator(*this, result, Operand(pc, 2), V[Operand(pc, 3)]);
            PlaceResultOverList(dest, result);
        } else {
            ApplyUnaryOperator(*this, dest, Operand(pc, 2), V[Operand(pc, 3)]);
        }
        if (held.object != nullptr && dest.type == held.type && dest.object == held.object) {
            dest.flags |= kValueOwned;
        } else {
            held.ReleaseContents();
        }
    }
    CHECKED(4);
op_Binary : {
    STEP(BinaryStep(run, pc, word));
    SYNC();
    const ScriptValue& left = V[Operand(pc, 3)];
    const ScriptValue& right = V[Operand(pc, 4)];
    if (V[Operand(pc, 1)].elements.count > 0) [[unlikely]] {
        ScriptValue result;
        ApplyBinaryOperator(*this, result, Operand(pc, 2), left, right);
        PlaceResultOverList(V[Operand(pc, 1)], result);
    } else {
        ApplyBinaryOperator(*this, V[Operand(pc, 1)], Operand(pc, 2), left, right);
    }
    CHECKED(5);
}
op_Move : {
    ScriptValue& dest = V[Operand(pc, 1)];
    const ScriptValue& source = V[Operand(pc, 2)];
    if (source.type == kScriptArray && source.variable == nullptr) goto refuseMove;
    if ((source.type == kScriptVector || source.type == kScriptBinary) &&
        source.variable != nullptr) [[unlikely]] {
        MoveFromVariable(dest, source.variable);
        NEXT(3);
    }
    if (&dest != &source) MoveFields(dest, source);
    NEXT(3);
}
op_SetContext : {
    // An assignment to a context symbol (a call's result name, a loop
    // variable), which lives past the statement: a move, except that the
    // slot holds its objects as a variable's node would.
    ScriptValue& dest = V[Operand(pc, 1)];
    const ScriptValue& source = V[Operand(pc, 2)];
    if (source.type == kScriptArray && source.variable == nullptr) goto refuseMove;
    if (&dest == &source) NEXT(3);
    if (!HoldsCountedObject(source) && (dest.flags & kValueOwned) == 0) {
        MoveFields(dest, source);
        NEXT(3);
    }
    SYNC();
    SetContextValue(dest, source);
    CHECKED(3);
}
refuseMove:
    // Opcodes 133 and 134 with an array that refers to no variable.
    SYNC();
    RefuseMove(*this, V[Operand(pc, 1)], V[Operand(pc, 2)]);
    CHECKED(3);
op_native : {
    SYNC();
    const int32_t options = CodeWordOpcode(word) & 7;
    ScriptValue& result = V[Operand(pc, 1)];
    // The result slot may still hold a temporary of the statement (a
    // program value whose bound arguments stayed behind when it was moved
    // into the argument run): what it holds is let go of once the call is
    // done, not dropped.
    ScriptValue held;
    if (result.elements.count > 0 || (result.flags & kValueOwned) != 0) [[unlikely]] {
        held.type = result.type;
        held.object = result.object;
        held.flags = result.flags & kValueOwned;
        held.elements = std::move(result.elements);
    }
    result.Clear();
    NativeCallFrame frame{(options & kNativeWaitCall) != 0 ? kNativeLookupWait : kNativeLookupPlain,
                          options,
                          0,
                          Operand(pc, 2),
                          &result,
                          &V[Operand(pc, 3)],
                          Operand(pc, 4)};
    operandCursor = 5;
    code = pc + 5;
    RunHooks().CallNative(*this, frame);
    held.ReleaseContents();
    goto check;
}
op_StartMarker:
    STEP_ONLY(StartMarkerStep(run, pc));
op_SliceCheck:
    // A start runs the parameters to the start marker in one go: its
    // starter binds the arguments as soon as it returns. The steps are
    // counted at the next check.
    if (slice == nullptr || stopAtMarker) NEXT(1);
    SYNC();
    if (SliceCheck()) {
        code = pc + 1;
        goto done;
    }
    CHECKED(1);
op_default:
    NEXT(1);
done:
    // Whatever ran after a stop in this run may have written the slots.
    flags &= ~kInstanceValuesClear;
finished:
    stepCounter += steps;
    moduleSteps += steps;
#undef SYNC
#undef DISPATCH
#undef NEXT
#undef CHECKED
#undef STEP
#undef STEP_ONLY
    m->stepCounter += moduleSteps;
    return handOver;
}

bool ProgramInstance::SliceCheck() {
    ScriptSlice* s = slice;
    s->stepCounter += stepCounter;
    stepCounter = 0;
    if (!s->Expired()) {
        if (s->stepCounter <= kSliceCheckSteps) return false;
        s->stepCounter = 0;
        if (s->timer.Seconds() < static_cast<double>(s->limit)) return false;
        ++s->expiryCount;
    }
    flags |= kInstanceSliceWait;
    return true;
}

void ProgramInstance::Directive(const uint32_t* pc, int32_t directive) {
    if (directive == kDebugBreak) {
        breakPosition = pc;
        RunHooks().DebuggerHook(*this);
        return;
    }
    if (directive == kDebugBreakOnError) {
        context->flags |= kContextBreakOnError;
        return;
    }
    flags |= static_cast<uint32_t>(directive) & kInstanceDirectiveBits;
    breakPosition = pc;
    if ((flags & kInstanceLineTrace) != 0) RunHooks().DebuggerHook(*this);
    if ((directive & kDebugLoopCheck) != 0) RunHooks().EnableLoopCheck();
}

void ProgramInstance::LoadProgram(ScriptValue& slot) {
    if (slot.type == kScriptProgram) {
        StartProgram(slot, slot.Module(), slot.ProgramIndex(), true, slot.variable);
        return;
    }
    if (slot.type == kScriptString) {
        const int32_t program = image->FindProgram(slot.text.View());
        if (program < 0) {
            ReportName(*this, "missing program: ", slot.text.View());
            Stop();
            return;
        }
        StartProgram(slot, module, program, false, nullptr);
        return;
    }
    ReportError(TextRef("invalid program expression"));
    Stop();
}

// Only StartProgram runs it.
[[gnu::always_inline]] inline bool ProgramInstance::RunPlainHeader() {
    return RunPlainHeader<false>(programIndex >= 0 && programIndex < module->programStarts.count
                                     ? &module->programStarts.data[programIndex]
                                     : nullptr,
                                 nullptr);
}

namespace {

// The variable slots from the first on take their shared names, as
// NameVariables gives them.
[[gnu::noinline]] void NameVariablesFrom(ScriptValueArray& list, int32_t first,
                                         const ScriptElementSlot* names) {
    for (int32_t i = first; i < list.count; ++i) {
        ScriptElementSlot& slot = list.data[i];
        // A kept plain node (ScriptModule::spareNodes) goes.
        ScriptValueNode* const kept = slot.node;
        slot.node = nullptr;
        if (kept != nullptr) kept->Release();
        if (slot.name.Data() != names[i].name.Data() ||
            slot.name.Length() != names[i].name.Length()) {
            slot.name = names[i].name;
        }
    }
}

// RunPlainHeader's steps. A record just taken (kTaken) has not had its
// flags, code, line, line start and steps set (RecordStart::headerDue):
// they are known there (the flags are takenFlags, the code the program's
// own), and stored once, as the header leaves them or, on the longer ways,
// as a new instance has them (SetTakenStart). A taken record always comes
// with its start info (TakeCalledRecord takes none without); only an
// untaken one may have none.

// The declarations the header runs here, with the program's code from its
// start (a new instance's): its leading declarations are known, counted
// at the first start, which takes a longer way. -1 when it takes one
// (LongerHeaderWay).
template <bool kTaken>
[[gnu::always_inline]] inline int32_t PlainHeaderDeclarations(const ProgramInstance& self,
                                                              const ProgramStartInfo* info,
                                                              uint32_t takenFlags) {
    if constexpr (kTaken) {
        // One test for what a taken record's header needs of its program
        // (counted, plain, with code): plainDeclarations is -1 else.
        if ((takenFlags & (kInstanceLineTrace | kInstanceLocalTrace)) != 0 || RunHooks().watching) {
            return -1;
        }
        return info->plainDeclarations;
    } else {
        if ((self.flags & (kInstanceLineTrace | kInstanceLocalTrace | kInstanceStopped)) != 0 ||
            RunHooks().watching || self.code == nullptr || info == nullptr) {
            return -1;
        }
        return info->headerDeclarations;
    }
}

// A taken record's flags, code, line, line start and steps, as a new
// instance has them.
[[gnu::always_inline]] inline void SetTakenStart(ProgramInstance& self,
                                                 const ProgramStartInfo& info,
                                                 uint32_t takenFlags) {
    self.flags = takenFlags;
    self.code = info.code;
    self.lineStart = nullptr;
    self.line = -1;
    self.stepCounter = 0;
}

// The header's ways when PlainHeaderDeclarations gives none, once the
// slots have their names: while something traces or watches it, the loop
// runs it (-1); else its declarations run as the run loop runs them
// (FinishPlainHeader), and their count is returned (counted here at the
// first start).
template <bool kTaken>
[[gnu::always_inline]] inline int32_t LongerHeaderWay(ProgramInstance& self,
                                                      const ProgramStartInfo* info,
                                                      const ScriptElementSlot* names,
                                                      uint32_t takenFlags) {
    if constexpr (kTaken) SetTakenStart(self, *info, takenFlags);
    if (names != nullptr) NameVariablesFrom(self.variables, 0, names);
    if ((self.flags & (kInstanceLineTrace | kInstanceLocalTrace | kInstanceStopped)) != 0 ||
        RunHooks().watching || self.code == nullptr) {
        return -1;
    }
    // Not counted yet, or not plain.
    const int32_t n = info != nullptr ? info->headerDeclarations : -1;
    return n >= 0 ? n : HeaderDeclarations(*self.module, self.programIndex, self.code);
}

// Storage kept from a dropped result mostly holds a plain node of this
// context in every slot (ScriptModule::spareNodes), named already: the
// leading declarations (from pc on) whose slots hold one give it their
// constants, with nothing of the node list held. Names are due (names not
// null) only when declaration i is of slot i. Returns how many did.
[[gnu::always_inline]] inline int32_t TakeKeptNodes(ProgramInstance& self,
                                                    const ScriptElementSlot* names,
                                                    int32_t declarations, const uint32_t*& pc) {
    ScriptNodeList* const nodes = &self.context->nodes;
    ScriptElementSlot* const slots = self.variables.data;
    int32_t taken = 0;
    for (; taken < declarations; ++taken, pc += kDeclarationWords) {
        ScriptElementSlot* const slot = &slots[taken];
        ScriptValueNode* const node = slot->node;
        if (node == nullptr || node->list != nodes ||
            slot->name.Data() != names[taken].name.Data() ||
            slot->name.Length() != names[taken].name.Length()) {
            break;
        }
        node->type = kScriptNumber;
        node->number = DeclaredConstant(pc);
    }
    return taken;
}

// A new instance's variables have no nodes yet, and names from the shared
// names: the declarations from first on (pc at it) make only their nodes
// (as NewLocalQuietly would), the rest follows once all have. Names still
// due (names not null) are given first: the declarations reach every slot,
// in order (dueNames). Making nodes writes no slot list: its storage is
// read once, and the loop is made once with names and once without. The
// node list's spare blocks and last node are held here and stored once
// after the loop (NewNumberNode's steps, node by node): nothing else reads
// the list meanwhile. A declaration that finds no spare block ends the
// loop, and FinishPlainHeader makes its node as the run loop would.
// Returns the declaration the loop ended at.
[[gnu::always_inline]] inline int32_t MakeHeaderNodes(ProgramInstance& self,
                                                      const ScriptElementSlot* names, int32_t first,
                                                      int32_t declarations, const uint32_t*& pc) {
    ScriptNodeList* const nodes = &self.context->nodes;
    ScriptElementSlot* const slots = self.variables.data;
    ScriptValueNode* const tail = &nodes->tail;
    void* block = nodes->spareBlocks;
    ScriptValueNode* last = tail->prev;
    // Nodes made from spare blocks (kept ones are taken as they are).
    int32_t made = 0;
    const auto make = [&]<bool kNamed>() __attribute__((always_inline))->int32_t {
        int32_t i = first;
        for (; i < declarations; ++i, pc += kDeclarationWords) {
            ScriptElementSlot* slot;
            if constexpr (kNamed) {
                // Names are due only when declaration i is of slot i, and
                // none of them is empty (dueNames).
                slot = &slots[i];
                const String& name = names[i].name;
                if (slot->name.Data() != name.Data() || slot->name.Length() != name.Length())
                    [[unlikely]] {
                    slot->name = name;
                }
                // Storage kept from a dropped result may still hold its
                // plain nodes (ScriptModule::spareNodes): one of this
                // context's takes the constant as a new node would.
                if (ScriptValueNode* const kept = slot->node; kept != nullptr) {
                    if (kept->list == nodes) [[likely]] {
                        kept->type = kScriptNumber;
                        kept->number = DeclaredConstant(pc);
                        continue;
                    }
                    slot->node = nullptr;
                    kept->Release();
                }
                if (block == nullptr) [[unlikely]] {
                    break;
                }
            } else {
                slot = &slots[DeclaredVariable(pc)];
                if (slot->node != nullptr || slot->name.IsEmpty() || block == nullptr)
                    [[unlikely]] {
                    break;
                }
            }
            void* const next = *static_cast<void**>(block);
            ScriptValueNode* const node =
                new (block) ScriptValueNode(last, tail, nodes, DeclaredConstant(pc));
            last->next = node;
            slot->node = node;
            last = node;
            block = next;
            ++made;
        }
        return i;
    };
    const int32_t reached =
        names != nullptr ? make.template operator()<true>() : make.template operator()<false>();
    nodes->spareBlocks = block;
    nodes->spareCount -= made;
    tail->prev = last;
    return reached;
}

// What the declarations and the start marker at marker leave, as noted
// with their count: the one value slot holds the last constant, the line
// is the one noted from line -1 (which a new instance has), the code goes
// on past the marker, and the steps are counted.
template <bool kTaken>
[[gnu::always_inline]] inline void LeavePlainHeader(ProgramInstance& self,
                                                    const ProgramStartInfo& info,
                                                    const uint32_t* marker, int32_t declarations) {
    if (declarations > 0) {
        const int32_t k = info.headerValueSlot;
        const float constant = LastDeclaredConstant(marker);
        if (kTaken && k != 0) {
            // A taken record's value slots are empty (all but self, which
            // the start's copy of the self value may have written): only
            // type and number change.
            self.values[k].type = kScriptNumber;
            self.values[k].number = constant;
        } else {
            SetNumberValue(self.values[k], constant);
        }
    }
    self.line = info.headerLine;
    self.lineStart = info.headerLineStart;
    self.code = marker + 1;
    const int32_t steps = info.headerSteps;
    if constexpr (kTaken) {
        // takenFlags held no trace bit (else the header ran no plain way).
        self.flags = kInstanceStarted;
        self.stepCounter = steps;
    } else {
        self.flags |= kInstanceStarted;
        self.stepCounter += steps;
    }
    self.module->stepCounter += steps;
}

}  // namespace

// What the run loop would do, instruction for instruction: the same
// values, nodes, line, line start and steps.
template <bool kTaken>
[[gnu::always_inline]] inline bool ProgramInstance::RunPlainHeader(const ProgramStartInfo* info,
                                                                   const ScriptElementSlot* names,
                                                                   uint32_t takenFlags) {
    const uint32_t* pc = kTaken ? info->code : code;
    const int32_t declarations = PlainHeaderDeclarations<kTaken>(*this, info, takenFlags);
    if (declarations < 0) [[unlikely]] {
        const int32_t n = LongerHeaderWay<kTaken>(*this, info, names, takenFlags);
        return n >= 0 && FinishPlainHeader(0, pc, n);
    }
    int32_t reached = names != nullptr ? TakeKeptNodes(*this, names, declarations, pc) : 0;
    if (reached != declarations) reached = MakeHeaderNodes(*this, names, reached, declarations, pc);
    if (reached != declarations) [[unlikely]] {
        if (names != nullptr) NameVariablesFrom(variables, reached + 1, names);
        if constexpr (kTaken) SetTakenStart(*this, *info, takenFlags);
        return FinishPlainHeader(reached, pc, declarations);
    }
    // A header that is not plain (ProgramStartInfo::headerPlain), or an
    // instance whose line is no longer a new one's, finishes as the run
    // loop would.
    if constexpr (!kTaken) {
        if (!info->headerPlain || line != -1) [[unlikely]] {
            return FinishPlainHeader(reached, pc, declarations);
        }
    }
    LeavePlainHeader<kTaken>(*this, *info, pc, declarations);
    return true;
}

bool ProgramInstance::FinishPlainHeader(int32_t made, const uint32_t* pc, int32_t declarations) {
    // The declarations that made their nodes, as the run loop would have
    // finished them.
    int32_t steps = 0;
    for (const uint32_t* at = code; at != pc; at += kDeclarationWords) {
        SetNumberValue(values[Operand(at, 1)], DeclaredConstant(at));
        if (CodeWordLine(*at) != line) {
            line = CodeWordLine(*at);
            lineStart = at;
        }
        steps += 3;
    }
    int32_t i = made;
    for (; i < declarations; ++i) {
        const uint32_t word = *pc;
        const int32_t done = DeclareQuietly<true>(*this, pc);
        if (done == 0) break;
        if (CodeWordLine(word) != line) {
            line = CodeWordLine(word);
            lineStart = pc;
        }
        steps += done;
        if (done == 2) {
            pc += 3 + 2;
            break;
        }
        pc += kDeclarationWords;
    }
    bool started = false;
    if (i == declarations && CodeWordOpcode(*pc) == kOpStartMarker) {
        const uint32_t word = *pc;
        if (CodeWordLine(word) != line) {
            line = CodeWordLine(word);
            lineStart = pc;
        }
        flags |= kInstanceStarted;
        ++steps;
        ++pc;
        started = true;
    }
    code = pc;
    stepCounter += steps;
    module->stepCounter += steps;
    return started;
}

namespace {

// QuietStopped of a record of target's queue of stopped records, for a
// caller that found target's held list empty: one test of the flags and one
// of the links for a record whose stop emptied its value slots. True only
// for a record that ran in target's image: one whose module is target did
// (StartRecord sets the two together, and a module keeps its image).
[[gnu::always_inline]] inline bool QuietQueued(const ScriptModule& target,
                                               const ProgramInstance* record) {
    if ((record->flags & (kInstanceStopped | kInstanceRunning | kInstanceUnlinked |
                          kInstanceValuesClear)) != (kInstanceStopped | kInstanceValuesClear) ||
        record->module != &target) [[unlikely]] {
        return record->image == target.image && QuietStopped(record);
    }
    return record->referenceCount <= 0 && (reinterpret_cast<uintptr_t>(record->waitsFor) |
                                           reinterpret_cast<uintptr_t>(record->waitedBy) |
                                           reinterpret_cast<uintptr_t>(record->slice) |
                                           static_cast<uint32_t>(record->variables.count)) == 0;
}

// NameVariables for a record taken for a call, or, when the caller runs the
// header (due not null) and the header's declarations reach every slot
// first, the shared names left for it in *due.
[[gnu::always_inline]] inline void NameTaken(ScriptModule& target, ScriptValueArray& list,
                                             int32_t program, const ProgramStartInfo& info,
                                             const ScriptElementSlot** due) {
    if (due != nullptr && info.dueNames != nullptr) {
        *due = info.dueNames;
        return;
    }
    if (target.spareNodes) ReleaseListNodes(list);
    NameVariables(target, list, program);
}

// CreateProgramInstance for a call when no stopped record is queued (so no
// purge runs) and the first kept record has room for the program's value
// slots: it is taken as TakeSpare would, when it last ran in this module's
// image, its variable storage is at hand and no slice takes the new
// instance. Null, with nothing done, else. Context, clock and references
// are start's (StartProgram sets its own after).
[[gnu::always_inline]] inline ProgramInstance* TakeSpareRecord(
    ScriptModule& target, int32_t program, const ProgramInstance& caller,
    const ProgramStartInfo& info, const ScriptElementSlot** due, const RecordStart& start) {
    ProgramInstance* record = target.spareInstances;
    if (record == nullptr || record->image != target.image || caller.slice != nullptr ||
        target.instances.count > kMaxModuleInstances || record->valueCount != info.bufferSize) {
        return nullptr;
    }
    const int32_t n = info.variableCount;
    ScriptValueArray& list = record->variables;
    if (list.data == nullptr) {
        if (n > 0 && !target.TakeListStorage<true>(list, n)) return nullptr;
        record->variableCapacity = 0;
    } else if (n > 0) {
        if (list.count != 0 || record->variableCapacity != n) return nullptr;
        list.count = n;
    }
    target.spareInstances = record->moduleLink.next;
    --target.spareCount;
    if (n > 0) NameTaken(target, list, program, info, due);
    LinkInstance(target.instances, record);
    // A spare's slice and wait links are null (UnlinkKeepSpare).
    RecordStart spareStart = start;
    spareStart.linksClear = true;
    StartRecord<true>(record, &target, program, info.code, caller.flags & kInstanceInheritedTrace,
                      spareStart);
    return record;
}

// CreateProgramInstance for the usual call, inline and with no repeated
// stores: the record that stopped last ran this program of the module's
// image, and it and every other queued record are quiet, so the purge runs
// here with no code outside the module and the record takes the new
// instance's place at the list's end (it stays there when it is the last
// already); its variable storage is at hand and no slice takes the new
// instance. Null, with nothing done, else. Context, clock and references
// are start's (StartProgram sets its own after).
[[gnu::always_inline]] inline ProgramInstance* TakeCalledRecord(
    ScriptModule& target, int32_t program, const ProgramInstance& caller,
    const ProgramStartInfo& startInfo, const ScriptElementSlot** due, RecordStart start) {
    const ProgramStartInfo* const info = &startInfo;
    ProgramInstance* record = target.stoppedInstances;
    if (record == nullptr) return TakeSpareRecord(target, program, caller, *info, due, start);
    // A held list that is not empty makes no record quiet.
    // QuietQueued tests the record's image.
    if (record->programIndex != program || caller.slice != nullptr ||
        target.spareCount >= kMaxSpareInstances || (target.flags & kModuleShutDown) != 0 ||
        target.instances.count > kMaxModuleInstances || target.heldInstances.count != 0 ||
        !QuietQueued(target, record)) {
        return nullptr;
    }
    ProgramInstance* rest = record->nextStopped;
    if (rest != nullptr) {
        for (const ProgramInstance* other = rest; other != nullptr; other = other->nextStopped) {
            if (!QuietQueued(target, other)) return nullptr;
        }
    }
    const int32_t n = info->variableCount;
    ScriptValueArray& list = record->variables;
    bool taken = false;
    if (list.data == nullptr) {
        if (n > 0) {
            if (!target.TakeListStorage<true>(list, n)) return nullptr;
            taken = true;
        } else {
            record->variableCapacity = 0;
        }
    } else if (n > 0 && record->variableCapacity != n) {
        return nullptr;
    }
    if (taken) {
        record->variableCapacity = 0;
        NameTaken(target, list, program, *info, due);
    } else if (n > 0) {
        list.count = n;
    }
    // QuietQueued found its slice and wait links null; the program is the
    // record's last.
    start.linksClear = true;
    start.programSet = true;
    StartRecord<true>(record, &target, program, info->code, caller.flags & kInstanceInheritedTrace,
                      start);
    // The purge reads none of what was set above (it moves the other
    // records, and at most the module links of this one), and runs last
    // so that little is kept across its loop.
    target.stoppedInstances = nullptr;
    PurgeQuiet<true>(target, rest);
    if (target.instances.tail != record) [[unlikely]] {
        UnlinkInstance(target.instances, record);
        LinkInstance(target.instances, record);
    }
    return record;
}

}  // namespace

void ProgramInstance::StartProgram(ScriptValue& slot, ScriptModule* target, int32_t program,
                                   bool byValue, ScriptElementSlot* variable) {
    // A program value runs with its module's own value and clock when the
    // module has them; a program named by text runs with this one's.
    const ScriptValue* self = &values[0];
    const double* clockOf = clock;
    if (byValue) {
        if (target->ownValue.type != kScriptEmpty) self = &target->ownValue;
        if (target->clock != nullptr) clockOf = target->clock;
    }
    // A record of no program (NewInstance's) is never taken for a call.
    const ProgramStartInfo* const info = program >= 0 ? target->StartInfo(program) : nullptr;
    ProgramInstance* started = info != nullptr
                                   ? TakeCalledRecord(*target, program, *this, *info, nullptr,
                                                      RecordStart{.context = target->context})
                                   : nullptr;
    if (started == nullptr) started = target->CreateProgramInstance(program, this);
    StartTaken(started, slot, target, self, clockOf, variable);
}

void ProgramInstance::StartTaken(ProgramInstance* started, ScriptValue& slot, ScriptModule* target,
                                 const ScriptValue* self, const double* clockOf,
                                 ScriptElementSlot* variable) {
    slot.ReleaseContents();
    slot.Clear();
    if (started == nullptr) {
        // No instance for the asker: it ends here rather than run on with
        // a slot that holds no program.
        Stop();
        return;
    }
    started->context = context;
    started->SetSelf(*self);
    started->clock = clockOf;
    slot.type = kScriptCommandState;
    slot.object = started;
    slot.flags = kValueOwned;
    ++started->referenceCount;
    // A program of this module runs inside this run's module timer.
    if (target != module || !started->RunPlainHeader()) started->Execute(true);
    AwaitStartIfHeld(slot, started);
    if (variable != nullptr && variable->node != nullptr && !started->IsStopped()) {
        started->BindArguments(variable->node->elements);
    }
}

bool ProgramInstance::StartHere(ScriptValue& slot, int32_t program) {
    ScriptModule* const target = module;
    if (target->programStarts.count == 0 && !target->MakeProgramStarts()) [[unlikely]] {
        // No start info: a call as the run loop's load and start make it.
        slot.SetProgram(target, program);
        StartProgram(slot, target, program, true, nullptr);
        return false;
    }
    const ProgramStartInfo* const info = &target->programStarts.data[program];
    // Names the header gives (its declarations reach every slot first).
    const ScriptElementSlot* names = nullptr;
    // The module's own clock when it has one (as for any start by value);
    // taking a record runs no code, so it is the same after. The new
    // instance runs in this one's context, with this one's reference.
    const double* clockOf = target->clock != nullptr ? target->clock : clock;
    const uint32_t takenFlags = flags & kInstanceInheritedTrace;
    ProgramInstance* started = TakeCalledRecord(
        *target, program, *this, *info, &names,
        RecordStart{.context = context, .clock = clockOf, .references = 1, .headerDue = true});
    // The module's own value when it has one, read once the record is taken.
    const ScriptValue* self =
        target->ownValue.type != kScriptEmpty ? &target->ownValue : &values[0];
    if (started == nullptr) [[unlikely]] {
        // The purge may run other code, which may see the slot: it holds
        // the program first, as the load left it.
        slot.SetProgram(target, program);
        StartTaken(target->CreateProgramInstance(program, this), slot, target, self, clockOf,
                   nullptr);
        return false;
    }
    // What the load (SetProgram) and the start's own clearing leave: the
    // old contents' text and list dropped, nothing else released. Most
    // slots hold neither, and get their fields once, after the self copy;
    // a slot that is the self is cleared first, as the copy reads it.
    if (self == &slot || (reinterpret_cast<uintptr_t>(slot.text.Data()) |
                          reinterpret_cast<uintptr_t>(slot.elements.data)) != 0) [[unlikely]] {
        slot.Clear();
    }
    // SetSelf into a taken record, whose value slots are all empty (a quiet
    // stop or Destroy left them so): its own text and list need no test.
    static_assert(offsetof(ScriptValue, number) == offsetof(ScriptValue, type) + 4);
    if (started->valueCount > 0) {
        ScriptValue& own = started->values[0];
        if (self->text.Data() == nullptr) [[likely]] {
            // Type and number, side by side, in one copy.
            memcpy(static_cast<void*>(&own.type), &self->type, sizeof(uint64_t));
            own.object = self->object;
            own.variable = self->variable;
        } else {
            own.Assign(*self);
        }
    }
    // Clear's fields and the instance's, each stored once (type and
    // number in one store).
    const uint64_t commandState = static_cast<uint32_t>(kScriptCommandState);
    memcpy(static_cast<void*>(&slot.type), &commandState, sizeof(commandState));
    slot.object = started;
    slot.variable = nullptr;
    slot.flags = kValueOwned;
    if (started->RunPlainHeader<true>(info, names, takenFlags)) {
        // At its start marker, neither stopped nor waiting (AwaitStart's
        // tests, known here).
        started->flags |= kInstanceAwaitsStart;
        return true;
    }
    started->Execute(true);
    AwaitStartIfHeld(slot, started);
    return false;
}

void ProgramInstance::Goto(ScriptValue& slot) {
    ProgramInstance* next = HeldInstance(slot);
    if (next != nullptr) {
        next->flags &= ~kInstanceStartMarks;
        // A program that ended in its parameters stops no more: its waiter
        // would wait for nothing. This instance's stop lets it go on.
        if (waitedBy != nullptr && !next->IsStopped()) {
            ProgramInstance* waiter = waitedBy;
            waitedBy = nullptr;
            waiter->waitsFor = next;
            next->waitedBy = waiter;
        }
        ResumeOther(next);
        ReleaseHeld(slot);
    }
    Stop();
}

}  // namespace script
