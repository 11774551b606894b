// A compiled script image loaded for running: its globals with their
// nodes, its bound imports, its list of program instances and the time
// spent in them. Modules live in a ScriptContext.
#pragma once

#include <cstdint>

#include "runtime/base/base_array.h"
#include "runtime/base/perf_timer.h"
#include "script/script_namespace.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_node.h"

namespace script {

struct ScriptContext;
struct ScriptImage;

// Module flags.
constexpr uint32_t kModuleTopLevelStarted = 0x1;
constexpr uint32_t kModuleTemporary = 0x2;
constexpr uint32_t kModuleNamed = 0x4;
constexpr uint32_t kModuleWatch = 0x1000;
constexpr uint32_t kModuleShutDown = 0x40000000;

// More listed instances than this and no new one is made.
constexpr int32_t kMaxModuleInstances = 1000;
// Freed instance records a module keeps for its next instances.
constexpr int32_t kMaxSpareInstances = 16;

struct ScriptHandlerRef;

// The serial number of the next module made (from 1).
uint64_t NextModuleSerial();

// Dropped lists of at most this many slots (the results taken from calls)
// leave their storage with the module for the variables of its next
// instances, this many of each size.
constexpr int32_t kSpareListSlots = 8;
constexpr int32_t kSpareListsPerSize = 16;

// Slots of a module's cache of variable lookups by name.
constexpr int32_t kVariableLookups = 64;

// One remembered lookup: string name of this module's image is variable
// index of program of the module with that serial number.
struct VariableLookup {
    uint64_t module = 0;
    int32_t program = -1;
    int32_t name = -1;
    int32_t index = -1;
};

// What a call needs of a program of a module's image, read from the image
// once: a module keeps its image for its whole life.
struct ProgramStartInfo {
    const uint32_t* code = nullptr;
    int32_t variableCount = 0;
    int32_t bufferSize = 0;
    // How many declarations of a variable with a constant its code opens
    // with (what a start runs before the start marker without the run
    // loop), counted at its first start; -1 before.
    int32_t headerDeclarations = -1;
    // Counted with them: the value slot every one of them loads its
    // constant into (-1 when they differ or there are none), and the line
    // and line start the run loop leaves after them and the start marker,
    // from a new instance's line -1.
    int32_t headerValueSlot = -1;
    int32_t headerLine = -1;
    const uint32_t* headerLineStart = nullptr;
    // The start marker follows them, and they (if any) share one value
    // slot: what they leave is the noted line and the one slot's constant.
    bool headerPlain = false;
    // When they are of every variable, in order (the header's run reaches
    // each variable slot once, first), the program's shared variable
    // names, none of them empty: the header's loop gives them. Null else,
    // and before the count.
    const ScriptElementSlot* dueNames = nullptr;
    // headerDeclarations when the header is plain and the program has
    // code, -1 else (and before the count): a taken record's one test.
    int32_t plainDeclarations = -1;
    // The steps the declarations and the start marker count.
    int32_t headerSteps = 0;
    // Whether a call of the program runs as a pure run (TakesPureRuns): 0
    // before it is worked out, 1 when it does, -1 when not, or once a pure
    // run of it was abandoned.
    int8_t pureRuns = 0;
};

struct ModuleLink {
    ScriptModule* self = nullptr;
    ScriptModule* prev = nullptr;
    ScriptModule* next = nullptr;
};

struct ScriptModule {
    // Never reused, so that what is remembered of a module cannot be taken
    // for another made where a freed one was.
    const uint64_t serial = NextModuleSerial();
    int32_t referenceCount = 0;
    // Of those, the ones instances hold that left the list while still
    // held (KeepModule). A module nothing else holds is shut down all the
    // same, which lets go of what it holds of them.
    int32_t instanceHolds = 0;
    ScriptContext* context = nullptr;
    ModuleLink releaseLink;
    ScriptImage* image = nullptr;
    uint32_t flags = 0;
    ScriptValue ownValue;
    const double* clock = nullptr;
    ScriptValueArray globals;
    baseArray<ScriptValue> importValues;
    baseArray<void*> importedObjects;
    baseArray<int32_t> nativeModules;
    InstanceList instances;
    baseArray<ProgramInstance*> heldInstances;
    PerfTimer timer;
    int32_t stepCounter = 0;
    // Records of purged instances, linked through moduleLink.next, so that
    // a call does no heap work for its instance.
    ProgramInstance* spareInstances = nullptr;
    int32_t spareCount = 0;
    // Storage of dropped lists of 1..kSpareListSlots slots by slot count,
    // spareListCounts[n] of them for n slots. The slots keep their names
    // (nodes released), which the next instance of the same program finds
    // in place.
    ScriptElementSlot* spareLists[kSpareListSlots + 1][kSpareListsPerSize] = {};
    int32_t spareListCounts[kSpareListSlots + 1] = {};
    // Set while a kept list's slots may still hold nodes: a dropped result
    // keeps those that only it held, each a plain number (count 1), for the
    // next instance's header. They go at the end of the run
    // (ReleaseSpareNodes), so no node outlives a run this way.
    bool spareNodes = false;
    // Listed instances that stopped since the last purge, linked through
    // nextStopped: the purge before each new instance looks at these only.
    ProgramInstance* stoppedInstances = nullptr;
    // Counted copies of the names of every program's variables (slot names
    // only), made on first use, so that locals share their names instead
    // of copying them on every call.
    ScriptValueArray variableNames;
    baseArray<int32_t> variableNameStarts;
    // Per program, what a call reads of it (ProgramStartInfo), made for
    // every program at the first call.
    baseArray<ProgramStartInfo> programStarts;
    // The variables this module's code named in other programs' instances
    // (arguments set, instance variables read), so that a call looks no
    // name up.
    VariableLookup variableLookups[kVariableLookups];

    ScriptModule() = default;
    ScriptModule(const ScriptModule&) = delete;
    ScriptModule& operator=(const ScriptModule&) = delete;

    TextRef Name() const;

    ProgramInstance* StartTopLevel();
    void RunTopLevel();
    ProgramInstance* StartProgram(TextRef name);
    bool RunProgram(TextRef name);
    bool CallHandler(const ScriptHandlerRef& handler);
    bool CallHandlerOn(const ScriptHandlerRef& handler, const ScriptValue& self);

    // Null when the module lists too many instances already.
    ProgramInstance* CreateProgramInstance(int32_t programIndex, ProgramInstance* caller);
    // An instance of program p with V[0] = self and the clock, run up to
    // its start marker; null when none could be made.
    ProgramInstance* StartInstance(int32_t programIndex, const ScriptValue& self,
                                   const double* clockOf);
    ProgramInstance* NewInstance(const ProgramInstance* traceFrom);
    bool RunInstances();
    bool RunReady();
    void PurgeStopped();
    // Queues a listed instance that stopped for the next purge.
    void QueueStopped(ProgramInstance* instance) {
        if (instance->purgeQueued) return;
        instance->purgeQueued = true;
        instance->nextStopped = stoppedInstances;
        stoppedInstances = instance;
    }
    // Frees the kept instance records and list storage.
    void FreeSpareInstances();
    // Empties list, whose nodes are released and cleared, keeping its storage
    // when there is room.
    inline void KeepListStorage(ScriptValueArray& list);
    // KeepListStorage of a list of n slots, 1..kSpareListSlots.
    inline void KeepSpareList(ScriptValueArray& list, int32_t n);
    // An empty list without storage becomes n slots in kept storage, without
    // nodes and with whatever names they kept; false when there is none.
    // With kKeepNodes the slots keep the plain nodes the storage may hold
    // (spareNodes), for a header that takes them.
    template <bool kKeepNodes = false>
    [[gnu::always_inline]] inline bool TakeListStorage(ScriptValueArray& list, int32_t n);
    // Releases the nodes kept in the slots of dropped lists.
    void ReleaseSpareNodes();
    void StopProgramInstances(int32_t programIndex);

    ScriptElementSlot* FindVariable(TextRef name);
    // The index of the variable of program p of module other that string
    // name of this module's image names; -1 when it has none.
    int32_t LookupVariable(const ScriptModule& other, int32_t program, int32_t name) {
        const VariableLookup& entry = VariableLookupEntry(program, name);
        if (entry.module == other.serial && entry.program == program && entry.name == name) {
            return entry.index;
        }
        return FindVariableIndex(other, program, name);
    }
    // The entry of variableLookups for program p's variable named by string
    // name; it holds that lookup when its module, program and name match.
    VariableLookup& VariableLookupEntry(int32_t program, int32_t name) {
        return variableLookups[VariableLookupSlot(program, name)];
    }
    static uint32_t VariableLookupSlot(int32_t program, int32_t name) {
        return (static_cast<uint32_t>(program) * 31u + static_cast<uint32_t>(name)) %
               kVariableLookups;
    }
    // LookupVariable's search when the entry holds another name. It
    // remembers public variables only: the run loop takes a remembered
    // index without a public test.
    int32_t FindVariableIndex(const ScriptModule& other, int32_t program, int32_t name);
    // Name of variable x of program p, counted when memory allowed.
    TextRef VariableName(int32_t program, int32_t x);
    // The module's counted copy of that name; null when memory ran out.
    const String* SharedVariableName(int32_t program, int32_t x);
    // The slots whose names are program p's variable names, in order; null
    // when memory ran out.
    const ScriptElementSlot* SharedVariableNames(int32_t program) {
        if (variableNameStarts.count == 0 && !MakeSharedVariableNames()) return nullptr;
        return &variableNames.data[variableNameStarts[program]];
    }
    // Makes those names for every program; false when memory ran out.
    bool MakeSharedVariableNames();
    // Program p's entry of programStarts; null when memory ran out.
    ProgramStartInfo* StartInfo(int32_t program) {
        if (programStarts.count == 0 && !MakeProgramStarts()) return nullptr;
        return &programStarts.data[program];
    }
    // Makes programStarts for every program; false when memory ran out.
    bool MakeProgramStarts();
    void* FindGlobalObject(TextRef name, int32_t typeCode);
    float GetGlobalNumber(TextRef name);
    String GetGlobalString(TextRef name);
    void SetGlobalNumber(TextRef name, float number);
    int32_t SetGlobalString(TextRef name, TextRef text);
    bool HasProgram(TextRef name) const;
    void SetObject(int32_t typeCode, void* object);
    void ClearData();

    // Import i: values of imported module p bound by name.
    void BindImport(int32_t importIndex);
    // Import i of kind "table": the image's embedded table entry it names,
    // made into a tree once per image and kept in the image's table slot;
    // this module holds a further use of it, then binds its symbols.
    void LoadTableImport(int32_t importIndex);
    void BindTableImport(int32_t importIndex);
    // Reports "invalid use of import symbol" for unnamed symbols still empty.
    void CheckImports(int32_t importIndex);
    int32_t ImportValueIndex(int32_t importIndex, int32_t symbol) const;

    void AddRef() { ++referenceCount; }
    void Release();
    void Shutdown();
    // Shutdown, then the image and every list go.
    void Destroy();
};

inline void ScriptModule::KeepSpareList(ScriptValueArray& list, int32_t n) {
    if (spareListCounts[n] >= kSpareListsPerSize || (flags & kModuleShutDown) != 0) {
        list.clear();
        return;
    }
    // Every change of a list reallocates it: the block holds exactly n.
    spareLists[n][spareListCounts[n]++] = list.data;
    list.data = nullptr;
    list.count = 0;
}

inline void ScriptModule::KeepListStorage(ScriptValueArray& list) {
    const int32_t n = list.count;
    if (n <= 0 || n > kSpareListSlots) {
        list.clear();
        return;
    }
    KeepSpareList(list, n);
}

// The nodes n slots hold go (kept plain nodes: no code outside runs).
inline void ReleaseSlotNodes(ScriptElementSlot* slots, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        ScriptValueNode* const node = slots[i].node;
        slots[i].node = nullptr;
        if (node != nullptr) node->Release();
    }
}
inline void ReleaseListNodes(ScriptValueArray& list) {
    ReleaseSlotNodes(list.data, list.count);
}

template <bool kKeepNodes>
inline bool ScriptModule::TakeListStorage(ScriptValueArray& list, int32_t n) {
    if (n <= 0 || n > kSpareListSlots || list.data != nullptr || spareListCounts[n] == 0) {
        return false;
    }
    list.data = spareLists[n][--spareListCounts[n]];
    list.count = n;
    if (!kKeepNodes && spareNodes) ReleaseListNodes(list);
    return true;
}

// Defined here, where the module is known.
inline bool ProgramInstance::StoppedClean() const {
    if (!IsStopped() || variables.count != 0 || waitsFor != nullptr || waitedBy != nullptr ||
        slice != nullptr || (module != nullptr && module->heldInstances.count != 0)) {
        return false;
    }
    if ((flags & kInstanceValuesClear) != 0) return true;
    // One test per slot: every field of an empty slot is zero.
    static_assert(kScriptEmpty == 0);
    for (int32_t i = 0; i < valueCount; ++i) {
        const ScriptValue& value = values[i];
        const uintptr_t pointers = reinterpret_cast<uintptr_t>(value.object) |
                                   reinterpret_cast<uintptr_t>(value.variable) |
                                   reinterpret_cast<uintptr_t>(value.text.Data()) |
                                   reinterpret_cast<uintptr_t>(value.elements.data);
        if ((pointers | static_cast<uint32_t>(value.type) | value.flags) != 0) return false;
    }
    return true;
}

inline void LinkInstance(InstanceList& list, ProgramInstance* instance) {
    LinkInstanceAt<&ProgramInstance::moduleLink>(list, instance);
}

inline void UnlinkInstance(InstanceList& list, ProgramInstance* instance) {
    UnlinkInstanceAt<&ProgramInstance::moduleLink>(list, instance);
}

// A record reset and out of every list goes to the spare list, or is freed
// when that is full or the module shuts down.
template <bool kOpen = false>
inline void KeepSpare(ScriptModule& module, ProgramInstance* instance) {
    if (module.spareCount >= kMaxSpareInstances ||
        (!kOpen && (module.flags & kModuleShutDown) != 0)) {
        ProgramInstance::FreeRecord(instance);
        return;
    }
    instance->moduleLink.next = module.spareInstances;
    module.spareInstances = instance;
    ++module.spareCount;
}

// A stopped record the purge would make a spare at once: listed, queued,
// nobody holds it, not running, and its stop left nothing to release (so
// its purge runs no code outside the module).
inline bool QuietStopped(const ProgramInstance* instance) {
    return instance->referenceCount <= 0 &&
           (instance->flags & (kInstanceStopped | kInstanceRunning | kInstanceUnlinked)) ==
               kInstanceStopped &&
           instance->StoppedClean();
}

// The purge of queued records that are all quiet (rest and those linked
// after it through nextStopped), in queue order: each leaves the list for
// the spare list, or is freed when that is full (all Free does for a quiet
// record). No code outside the module runs. With kOpen the caller found the
// module not shut down (nothing in the purge shuts it down).
template <bool kOpen = false>
inline void PurgeQuiet(ScriptModule& module, ProgramInstance* rest) {
    while (rest != nullptr) {
        ProgramInstance* instance = rest;
        rest = instance->nextStopped;
        instance->nextStopped = nullptr;
        instance->purgeQueued = false;
        instance->flags |= kInstanceUnlinked;
        UnlinkInstance(module.instances, instance);
        KeepSpare<kOpen>(module, instance);
    }
}

// What a caller that starts the record at once sets in StartRecord in place
// of the defaults (context, clock and references it would write again right
// after), and what StartRecord may leave as it is.
struct RecordStart {
    ScriptContext* context;
    const double* clock = nullptr;
    int32_t references = 0;
    // The record's slice and wait links are null already (a quiet stopped
    // record's are, and a spare's), and so its slice link is empty: a
    // record leaves a slice only through ScriptSlice::Remove, which empties
    // it.
    bool linksClear = false;
    // The record last ran the same program (programIndex is set).
    bool programSet = false;
    // The caller runs the header at once and sets flags, code, line, line
    // start and steps itself, on every way on (RunPlainHeader's kTaken).
    bool headerDue = false;
};

// A record taken for a new instance of program (fresh, kept or the last
// stopped one): every field ResetRecord sets, set once to the new run's
// value. The module links are set by LinkInstance (or kept in place), the
// variables by the caller. A record that last ran in this module (kOwn)
// has its image and source name already: a module keeps its image for its
// whole life. With start.headerDue the record keeps its last run's flags
// (stopped among them), code, line, line start and steps until the
// caller's header run sets them: no code may run in between that could
// see the record.
template <bool kOwn = false>
inline void StartRecord(ProgramInstance* instance, ScriptModule* module, int32_t programIndex,
                        const uint32_t* code, uint32_t flags, const RecordStart& start) {
    instance->referenceCount = start.references;
    instance->module = module;
    instance->context = start.context;
    if (!start.linksClear) {
        instance->slice = nullptr;
        instance->sliceLink = InstanceLink();
    }
    if constexpr (!kOwn) {
        instance->image = module->image;
        instance->sourceName = module->Name();
    }
    if (!start.headerDue) {
        instance->stepCounter = 0;
        instance->flags = flags;
        instance->code = code;
        instance->lineStart = nullptr;
        instance->line = -1;
    }
    instance->operandCursor = 0;
    instance->breakPosition = nullptr;
    if (!start.programSet) instance->programIndex = programIndex;
    if (!start.linksClear) {
        instance->waitsFor = nullptr;
        instance->waitedBy = nullptr;
    }
    instance->nextStopped = nullptr;
    instance->purgeQueued = false;
    instance->clock = start.clock;
    instance->wakeTime = 0.0;
}

template <bool kOwn = false>
inline void StartRecord(ProgramInstance* instance, ScriptModule* module, int32_t programIndex,
                        const uint32_t* code, uint32_t flags) {
    StartRecord<kOwn>(instance, module, programIndex, code, flags,
                      RecordStart{.context = module->context});
}

// NameVariables when the module has no shared names yet: they are made
// first, and without them the slots are unnamed.
void NameVariablesFirst(ScriptModule& module, ScriptValueArray& list, int32_t program);

// The variable slots of a new instance of the program lose their nodes
// and take its shared names; kept storage mostly has them already (a call's
// results come back as storage of the same program), so a slot is written
// only when its name is another. Without shared names the slots are
// unnamed, and Local names each from the image.
inline void NameVariables(ScriptModule& module, ScriptValueArray& list, int32_t program) {
    if (module.variableNameStarts.count == 0) [[unlikely]] {
        NameVariablesFirst(module, list, program);
        return;
    }
    const ScriptElementSlot* names =
        &module.variableNames.data[module.variableNameStarts.data[program]];
    ScriptElementSlot* slot = list.data;
    ScriptElementSlot* const end = slot + list.count;
    for (; slot != end; ++slot, ++names) {
        slot->node = nullptr;
        if (slot->name.Data() != names->name.Data() || slot->name.Length() != names->name.Length())
            [[unlikely]] {
            slot->name = names->name;
        }
    }
}

// What host code keeps to start a script program later.
struct ScriptHandlerRef {
    int32_t type = 0;
    ScriptModule* module = nullptr;
    int32_t programIndex = -1;
    ScriptValueArray arguments;

    ScriptHandlerRef() = default;
    ~ScriptHandlerRef() { Clear(); }
    ScriptHandlerRef(const ScriptHandlerRef&) = delete;
    ScriptHandlerRef& operator=(const ScriptHandlerRef&) = delete;

    bool IsEmpty() const { return type == 0; }
    void Clear();
    void Set(ScriptModule* module, int32_t programIndex);
    void CopyFrom(const ScriptHandlerRef& other, ScriptContext* context);
    void AssignFromNode(const ScriptValueNode* node, ScriptContext* context);
    ProgramInstance* Start() const;
    int32_t ParameterIndex(TextRef name) const;
};

constexpr int32_t kHandlerProgram = 0x10;

// Module, instance and slice functions for script values (names, references).
void InstallModuleServices();

}  // namespace script
