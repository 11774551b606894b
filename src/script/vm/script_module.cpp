#include "script/vm/script_module.h"

#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "runtime/base/mspace.h"
#include "runtime/base/text_builder.h"
#include "script/library/builtin_support.h"
#include "script/table/table_node.h"
#include "script/vm/script_context.h"
#include "script/vm/script_image.h"
#include "script/vm/script_run_hooks.h"
#include "script/vm/script_slice.h"
#include "script/vm/script_value_node.h"
#include "script/vm/script_value_services.h"

namespace script {

namespace {

// An instance that leaves the list while someone holds it is freed by its
// last holder, which may come after the module's end: it keeps the module
// until then.
void KeepModule(ScriptModule& module, ProgramInstance* instance) {
    module.AddRef();
    ++module.instanceHolds;
    instance->flags |= kInstanceHoldsModule;
}

// A stopped instance leaves the list and is freed unless someone holds it.
void Unlink(ScriptModule& module, ProgramInstance* instance) {
    instance->flags |= kInstanceUnlinked;
    UnlinkInstance(module.instances, instance);
    if (instance->referenceCount <= 0) {
        ProgramInstance::Free(instance);
    } else {
        KeepModule(module, instance);
    }
}

// Unlink, keeping the record of a freed instance for the next one made.
// A kept record is not reset here: StartRecord sets every field when a
// new instance takes it.
void UnlinkKeepSpare(ScriptModule& module, ProgramInstance* instance) {
    instance->flags |= kInstanceUnlinked;
    UnlinkInstance(module.instances, instance);
    if (instance->referenceCount > 0) {
        KeepModule(module, instance);
        return;
    }
    if (module.spareCount >= kMaxSpareInstances || (module.flags & kModuleShutDown) != 0) {
        ProgramInstance::Free(instance);
        return;
    }
    // Destroy leaves the value slots empty, as constructed: they stay so
    // in the kept record. The emptied variable list keeps its storage. A
    // record its stop left clean has nothing for Destroy to do.
    // Either way it ends with no slice and no wait links, as every spare
    // must (a call takes a spare without clearing them): a clean stop had
    // none, and Destroy's stop lets them go.
    if (!instance->StoppedClean()) instance->Destroy();
    KeepSpare(module, instance);
}

// A kept record with room for exactly valueCount slots, unlinked from the
// spare list; null when there is none.
ProgramInstance* TakeSpare(ScriptModule& module, int32_t valueCount) {
    ProgramInstance** link = &module.spareInstances;
    for (ProgramInstance* spare = *link; spare != nullptr; spare = *link) {
        if (spare->valueCount == valueCount) {
            *link = spare->moduleLink.next;
            --module.spareCount;
            return spare;
        }
        link = &spare->moduleLink.next;
    }
    return nullptr;
}

// The purge and the spare list in one step, for the usual call: the
// instance that stopped last ran the same program, nobody holds it and its
// stop left nothing to release. Its record leaves the queue and the list,
// as the purge would have made it a spare before anything else it does;
// null when there is no such record. The record is not reset: StartRecord
// sets it for the new instance. When every other queued record is quiet
// too, their purge runs no code outside the module: it runs here, as the
// purge would have, and when the taken record is then the list's last the
// new instance takes its place there, so it stays listed (linked set).
ProgramInstance* TakeStoppedRecord(ScriptModule& module, int32_t programIndex, bool* linked) {
    ProgramInstance* stopped = module.stoppedInstances;
    if (stopped == nullptr || stopped->programIndex != programIndex ||
        module.spareCount >= kMaxSpareInstances || (module.flags & kModuleShutDown) != 0 ||
        module.instances.count > kMaxModuleInstances || !QuietStopped(stopped)) {
        return nullptr;
    }
    ProgramInstance* rest = stopped->nextStopped;
    const ProgramInstance* loud = rest;
    while (loud != nullptr && QuietStopped(loud)) loud = loud->nextStopped;
    if (loud != nullptr) {
        module.stoppedInstances = rest;
        *linked = false;
        UnlinkInstance(module.instances, stopped);
        return stopped;
    }
    module.stoppedInstances = nullptr;
    PurgeQuiet(module, rest);
    *linked = module.instances.tail == stopped;
    if (!*linked) UnlinkInstance(module.instances, stopped);
    return stopped;
}

}  // namespace

void NameVariablesFirst(ScriptModule& module, ScriptValueArray& list, int32_t program) {
    if (module.SharedVariableNames(program) != nullptr) {
        NameVariables(module, list, program);
        return;
    }
    for (ScriptElementSlot& slot : list) {
        slot.node = nullptr;
        slot.name.Release();
    }
}

namespace {

void ReleaseSlots(ScriptValueArray& list) {
    for (ScriptElementSlot& slot : list) {
        // Out of the slot before its release, which can run code that finds
        // the slot by name (a host setting a global): that code finds it
        // empty instead of taking and freeing the node a second time.
        ScriptValueNode* const node = slot.node;
        slot.node = nullptr;
        if (node != nullptr) node->Release();
    }
    list.clear();
}

TextRef KindText(const ScriptImage* image, int32_t importIndex) {
    return image->Import(importIndex).importer.View();
}

bool SameText(TextRef a, const char* b) {
    const TextRef other(b);
    return a.length == other.length &&
           memcmp(a.data, other.data, static_cast<size_t>(a.length)) == 0;
}

// Module and instance functions handed to script values.
void AddRefModuleService(ScriptModule* module) {
    module->AddRef();
}
void ReleaseModuleService(ScriptModule* module) {
    module->Release();
}
TextRef ModuleNameService(const ScriptModule* module) {
    return module != nullptr ? module->Name() : TextRef();
}
TextRef ProgramNameService(const ScriptModule* module, int32_t program) {
    if (module == nullptr || module->image == nullptr || program < 0 ||
        program >= module->image->ProgramCount()) {
        return TextRef();
    }
    return module->image->ProgramName(program);
}
void AddRefInstanceService(ProgramInstance* instance) {
    ++instance->referenceCount;
}
void ReleaseInstanceService(ProgramInstance* instance) {
    // A value that held a loaded instance lets it go: it runs on its own.
    instance->flags &= ~kInstanceStartMarks;
    instance->Release();
}
TextRef InstanceNameService(const ProgramInstance* instance) {
    return instance != nullptr ? instance->sourceName : TextRef();
}
void AddRefSliceService(ScriptSlice* slice) {
    slice->AddRef();
}
void ReleaseSliceService(ScriptSlice* slice) {
    slice->Release();
}

}  // namespace

void InstallModuleServices() {
    ScriptValueServices services{};
    services.addRefModule = AddRefModuleService;
    services.releaseModule = ReleaseModuleService;
    services.moduleName = ModuleNameService;
    services.programName = ProgramNameService;
    services.addRefInstance = AddRefInstanceService;
    services.releaseInstance = ReleaseInstanceService;
    services.instanceSourceName = InstanceNameService;
    services.addRefSlice = AddRefSliceService;
    services.releaseSlice = ReleaseSliceService;
    InstallScriptValueServices(services);
}

uint64_t NextModuleSerial() {
    static std::atomic<uint64_t> next{0};
    return ++next;
}

TextRef ScriptModule::Name() const {
    return image != nullptr ? image->path.View() : TextRef();
}

// ---------------------------------------------------------------------------
// Starting

ProgramInstance* ScriptModule::StartTopLevel() {
    if ((flags & kModuleTopLevelStarted) != 0 || image == nullptr) return nullptr;
    flags |= kModuleTopLevelStarted;
    // An imported module's top level may end the scene: held so that the
    // drop cannot free this one under the loop, which then binds nothing
    // more (a shut-down module releases no further imports). Let go
    // without a release: one the drop left unreferenced waits on the
    // release list for the scene's collection.
    ++referenceCount;
    for (int32_t i = 0; i < importedObjects.count && (flags & kModuleShutDown) == 0; ++i) {
        if (importedObjects[i] == nullptr) RunHooks().ResolveImport(*this, i);
    }
    --referenceCount;
    ProgramInstance* instance = CreateProgramInstance(0, nullptr);
    if (instance == nullptr) return nullptr;
    instance->SetSelf(ownValue);
    instance->clock = clock;
    return instance;
}

void ScriptModule::RunTopLevel() {
    ProgramInstance* instance = StartTopLevel();
    if (instance != nullptr) instance->Execute(false);
}

ProgramInstance* ScriptModule::StartInstance(int32_t programIndex, const ScriptValue& self,
                                             const double* clockOf) {
    ProgramInstance* instance = CreateProgramInstance(programIndex, nullptr);
    if (instance == nullptr) return nullptr;
    instance->SetSelf(self);
    instance->clock = clockOf;
    // Held across the header: code it runs may shut the module down, which
    // lets the instance go; there is then none to return.
    ++instance->referenceCount;
    instance->Execute(true);
    if ((instance->flags & kInstanceUnlinked) != 0) {
        instance->Release();
        return nullptr;
    }
    --instance->referenceCount;
    return instance;
}

ProgramInstance* ScriptModule::StartProgram(TextRef name) {
    RunTopLevel();
    const int32_t program = image != nullptr ? image->FindProgram(name) : -1;
    if (program < 0) return nullptr;
    return StartInstance(program, ownValue, clock);
}

bool ScriptModule::RunProgram(TextRef name) {
    RunTopLevel();
    const int32_t program = image != nullptr ? image->FindProgram(name) : -1;
    if (program < 0) return false;
    // No instance when none could be made or its header shut the module
    // down: the program exists all the same.
    ProgramInstance* instance = StartInstance(program, ownValue, clock);
    if (instance != nullptr) instance->Resume();
    return true;
}

bool ScriptModule::CallHandler(const ScriptHandlerRef& handler) {
    if (handler.IsEmpty()) return true;
    ScriptModule* target = handler.module;
    target->RunTopLevel();
    ProgramInstance* instance =
        target->StartInstance(handler.programIndex, target->ownValue, target->clock);
    if (instance == nullptr) return true;
    ++instance->referenceCount;
    instance->BindArguments(handler.arguments);
    instance->Execute(true);
    instance->Resume();
    instance->Release();
    return true;
}

bool ScriptModule::CallHandlerOn(const ScriptHandlerRef& handler, const ScriptValue& self) {
    if (handler.IsEmpty()) return true;
    ScriptModule* target = handler.module;
    target->RunTopLevel();
    ProgramInstance* instance = target->StartInstance(handler.programIndex, self, nullptr);
    if (instance == nullptr) return true;
    ++instance->referenceCount;
    instance->BindArguments(handler.arguments);
    instance->Execute(true);
    instance->Resume();
    instance->Release();
    return true;
}

ProgramInstance* ScriptModule::CreateProgramInstance(int32_t programIndex,
                                                     ProgramInstance* caller) {
    // A module that was shut down let its globals go: none of its programs
    // runs again (a host or a program value may still hold it).
    if (programIndex >= 0 && (flags & kModuleShutDown) != 0) return nullptr;
    bool linked = false;
    ProgramInstance* instance =
        programIndex >= 0 ? TakeStoppedRecord(*this, programIndex, &linked) : nullptr;
    const bool sameProgram = instance != nullptr;
    if (stoppedInstances != nullptr) PurgeStopped();
    // The purge's stops let go of what the records held, which can run
    // code that shuts the module down: then no instance is made either (a
    // taken record is unlinked when a purge ran, and is freed here).
    if (programIndex >= 0 && (flags & kModuleShutDown) != 0) [[unlikely]] {
        if (instance != nullptr) KeepSpare(*this, instance);
        return nullptr;
    }
    if (instances.count > kMaxModuleInstances) {
        // What the purge's stops started filled the list: a taken record
        // is a spare again (a linked one cannot be here, no purge ran).
        if (instance != nullptr) KeepSpare(*this, instance);
        ProgramInstance* reporter = caller != nullptr ? caller : instances.tail;
        if (reporter != nullptr) {
            reporter->ReportError(TextRef("commandState overflow"));
            RunHooks().DebuggerHook(*reporter);
        }
        return nullptr;
    }
    const ScriptProgram* program = programIndex >= 0 ? &image->Program(programIndex) : nullptr;
    const int32_t valueCount = program != nullptr ? program->bufferSize : 0;
    const auto variableCount =
        program != nullptr ? static_cast<int32_t>(program->variables.count) : 0;
    if (instance == nullptr) instance = TakeSpare(*this, valueCount);
    if (instance == nullptr) {
        void* raw = ::operator new(
            sizeof(ProgramInstance) + sizeof(ScriptValue) * static_cast<size_t>(valueCount),
            std::nothrow);
        if (raw == nullptr) return nullptr;
        instance = new (raw) ProgramInstance();
        instance->values =
            reinterpret_cast<ScriptValue*>(static_cast<char*>(raw) + sizeof(ProgramInstance));
        instance->valueCount = valueCount;
        ScriptValue::ConstructArray(instance->values, valueCount);
    }
    // ResetRecord's one step that the variables below depend on.
    if (instance->variables.data == nullptr) instance->variableCapacity = 0;
    if (variableCount > 0) {
        // A record of this program that kept its own storage kept its
        // slots as its run left them: named for the program, without
        // nodes (the stop let them go).
        bool named = false;
        if (instance->ReuseVariables(variableCount)) {
            named = sameProgram;
        } else if (!TakeListStorage(instance->variables, variableCount) &&
                   !instance->MakeVariables(variableCount)) {
            if (linked) UnlinkInstance(instances, instance);
            // Freed as a reset record, as it always was.
            instance->ResetRecord();
            ProgramInstance::Free(instance);
            return nullptr;
        }
        if (!named) NameVariables(*this, instance->variables, programIndex);
    }
    if (!linked) LinkInstance(instances, instance);
    uint32_t startFlags = 0;
    if (caller != nullptr) startFlags = caller->flags & kInstanceInheritedTrace;
    StartRecord(instance, this, programIndex,
                program != nullptr ? image->ProgramCode(programIndex) : nullptr, startFlags);
    if (caller != nullptr && caller->slice != nullptr) {
        instance->slice = caller->slice;
        caller->slice->Add(instance);
    }
    return instance;
}

ProgramInstance* ScriptModule::NewInstance(const ProgramInstance* traceFrom) {
    ProgramInstance* instance = CreateProgramInstance(-1, nullptr);
    if (instance == nullptr) return nullptr;
    instance->flags |= kInstanceStopped;
    QueueStopped(instance);
    if (traceFrom != nullptr) instance->flags |= traceFrom->flags & kInstanceInheritedTrace;
    return instance;
}

// ---------------------------------------------------------------------------
// Per-frame running

bool ScriptModule::RunInstances() {
    bool any = false;
    ProgramInstance* instance = instances.head;
    while (instance != nullptr) {
        if (!instance->IsStopped() && instance->slice == nullptr) {
            any = true;
            ++instance->referenceCount;
            instance->Resume();
            ProgramInstance* next = instance->moduleLink.next;
            instance->Release();
            instance = next;
            continue;
        }
        instance = instance->moduleLink.next;
    }
    PurgeStopped();
    return any;
}

bool ScriptModule::RunReady() {
    bool any = false;
    for (bool ran = true; ran;) {
        ran = false;
        ProgramInstance* instance = instances.head;
        while (instance != nullptr) {
            if ((instance->flags & kInstanceRunning) == 0 && instance->IsReady()) {
                ran = true;
                ++instance->referenceCount;
                instance->flags |= kInstanceRunning;
                instance->flags &= ~(kInstanceTimeWait | kInstanceConditionMet);
                instance->Execute(false);
                instance->flags &= ~kInstanceRunning;
                ProgramInstance* next = instance->moduleLink.next;
                instance->Release();
                instance = next;
                continue;
            }
            instance = instance->moduleLink.next;
        }
        any = any || ran;
    }
    PurgeStopped();
    return any;
}

void ScriptModule::PurgeStopped() {
    // The shutdown unlinks every listed instance itself, each after its
    // stop: a purge run by code that stop's releases ran would take the
    // instance under the shutdown's loop, and the stop's end would free it.
    if ((flags & kModuleShutDown) != 0) [[unlikely]] {
        return;
    }
    ProgramInstance* queue = stoppedInstances;
    stoppedInstances = nullptr;
    while (queue != nullptr) {
        ProgramInstance* instance = queue;
        queue = instance->nextStopped;
        instance->nextStopped = nullptr;
        instance->purgeQueued = false;
        // A rewound instance runs again; an unlinked one is gone already.
        if (!instance->IsStopped() || (instance->flags & kInstanceUnlinked) != 0) continue;
        // A running instance stays listed until its run returns, so the
        // loops over the list never step from a freed record.
        if ((instance->flags & kInstanceRunning) != 0) {
            QueueStopped(instance);
            continue;
        }
        UnlinkKeepSpare(*this, instance);
        // The record's stop let go of what it held, which can run code that
        // shuts the module down: the shutdown stopped and unlinked the rest
        // of the queue (every queued instance is listed) and freed those
        // nobody holds.
        if ((flags & kModuleShutDown) != 0) [[unlikely]] {
            return;
        }
    }
}

void ScriptModule::ReleaseSpareNodes() {
    spareNodes = false;
    for (int32_t n = 1; n <= kSpareListSlots; ++n) {
        for (int32_t k = 0; k < spareListCounts[n]; ++k) ReleaseSlotNodes(spareLists[n][k], n);
    }
}

void ScriptModule::FreeSpareInstances() {
    if (spareNodes) ReleaseSpareNodes();
    while (spareInstances != nullptr) {
        ProgramInstance* spare = spareInstances;
        spareInstances = spare->moduleLink.next;
        ProgramInstance::FreeRecord(spare);
    }
    spareCount = 0;
    for (int32_t n = 1; n <= kSpareListSlots; ++n) {
        while (spareListCounts[n] > 0) {
            // The list's end releases the kept names and frees the block.
            ScriptValueArray list;
            list.data = spareLists[n][--spareListCounts[n]];
            list.count = n;
        }
    }
}

void ScriptModule::StopProgramInstances(int32_t programIndex) {
    // A stop lets go of what the instance held, which can run code that
    // starts programs here: their purge takes stopped records out of the
    // list (for the spare list, or as the new instance's record). The
    // instances to stop are taken first, each held until all are stopped.
    baseArray<ProgramInstance*> taken;
    for (ProgramInstance* instance = instances.head; instance != nullptr;
         instance = instance->moduleLink.next) {
        if (instance->programIndex != programIndex || instance->IsStopped() ||
            (instance->flags & kInstanceStarted) == 0) {
            continue;
        }
        if (taken.Add(instance) < 0) break;
        ++instance->referenceCount;
    }
    for (ProgramInstance* instance : taken) {
        if (!instance->IsStopped()) instance->Stop();
    }
    for (ProgramInstance* instance : taken) instance->Release();
}

// ---------------------------------------------------------------------------
// Globals by name

ScriptElementSlot* ScriptModule::FindVariable(TextRef name) {
    if (image == nullptr) return nullptr;
    const int32_t index = image->FindGlobal(name);
    return index >= 0 && index < globals.count ? &globals[index] : nullptr;
}

int32_t ScriptModule::FindVariableIndex(const ScriptModule& other, int32_t program, int32_t name) {
    const int32_t index = other.image->FindVariable(program, image->StringAt(name));
    if (index >= 0 && index < other.image->Program(program).publicCount) {
        variableLookups[VariableLookupSlot(program, name)] =
            VariableLookup{other.serial, program, name, index};
    }
    return index;
}

TextRef ScriptModule::VariableName(int32_t program, int32_t x) {
    const String* shared = SharedVariableName(program, x);
    return shared != nullptr ? shared->View() : image->VariableName(program, x);
}

bool ScriptModule::MakeSharedVariableNames() {
    const int32_t programs = image->ProgramCount();
    int32_t total = 0;
    for (int32_t p = 0; p < programs; ++p) {
        total += static_cast<int32_t>(image->Program(p).variables.count);
    }
    if (programs == 0 || variableNameStarts.Grow(programs) < 0 ||
        (total > 0 && !variableNames.Resize(total))) {
        variableNameStarts.clear();
        return false;
    }
    int32_t at = 0;
    for (int32_t p = 0; p < programs; ++p) {
        variableNameStarts[p] = at;
        const auto n = static_cast<int32_t>(image->Program(p).variables.count);
        for (int32_t i = 0; i < n; ++i) {
            variableNames[at++].name.AssignRef(image->VariableName(p, i));
        }
    }
    return true;
}

bool ScriptModule::MakeProgramStarts() {
    const int32_t programs = image != nullptr ? image->ProgramCount() : 0;
    if (programs == 0 || programStarts.Grow(programs) < 0) return false;
    for (int32_t p = 0; p < programs; ++p) {
        const ScriptProgram& program = image->Program(p);
        // The storage comes uninitialised: every field starts from its default.
        ProgramStartInfo& info = programStarts[p];
        info = ProgramStartInfo{};
        info.code = image->ProgramCode(p);
        info.variableCount = static_cast<int32_t>(program.variables.count);
        info.bufferSize = program.bufferSize;
    }
    return true;
}

const String* ScriptModule::SharedVariableName(int32_t program, int32_t x) {
    const ScriptElementSlot* names = SharedVariableNames(program);
    return names != nullptr ? &names[x].name : nullptr;
}

void* ScriptModule::FindGlobalObject(TextRef name, int32_t typeCode) {
    const ScriptElementSlot* slot = FindVariable(name);
    if (slot == nullptr || slot->node == nullptr || slot->node->type != typeCode) return nullptr;
    return slot->node->object;
}

float ScriptModule::GetGlobalNumber(TextRef name) {
    const ScriptElementSlot* slot = FindVariable(name);
    if (slot == nullptr || slot->node == nullptr || slot->node->type != kScriptNumber) return 0.0f;
    return slot->node->number;
}

String ScriptModule::GetGlobalString(TextRef name) {
    const ScriptElementSlot* slot = FindVariable(name);
    if (slot == nullptr || slot->node == nullptr || slot->node->type != kScriptString) {
        return String();
    }
    return slot->node->text;
}

void ScriptModule::SetGlobalNumber(TextRef name, float number) {
    ScriptElementSlot* slot = FindVariable(name);
    if (slot == nullptr || slot->node == nullptr) return;
    // What the node held may run code as it goes, which can end the scene
    // (the shutdown lets the node and the list of globals go): the node is
    // held meanwhile, and the slot is not read again.
    ScriptValueNode* const node = slot->node;
    ++node->referenceCount;
    node->ClearContents();
    node->text.Release();
    node->type = kScriptNumber;
    node->number = number;
    node->Release();
}

int32_t ScriptModule::SetGlobalString(TextRef name, TextRef text) {
    ScriptElementSlot* slot = FindVariable(name);
    if (slot == nullptr || slot->node == nullptr) return -1;
    // Held across the release, as SetGlobalNumber does.
    ScriptValueNode* const node = slot->node;
    ++node->referenceCount;
    node->ClearContents();
    node->type = kScriptString;
    node->number = 0.0f;
    node->text.AssignRef(text);
    node->Release();
    return 0;
}

bool ScriptModule::HasProgram(TextRef name) const {
    return image != nullptr && image->FindProgram(name) >= 0;
}

void ScriptModule::SetObject(int32_t typeCode, void* object) {
    ownValue.SetObject(typeCode, object);
}

void ScriptModule::ClearData() {
    // What a global held may run code as it goes, which reads or writes the
    // globals or ends the scene (the shutdown lets the list go): each
    // global has its fresh node before the old one goes, and the list is
    // read again after each release. Held meanwhile as the top-level start
    // holds it: one the drop left unreferenced waits on the release list.
    ++referenceCount;
    for (int32_t i = 0; i < globals.count && (flags & kModuleShutDown) == 0; ++i) {
        ScriptElementSlot& slot = globals[i];
        ScriptValueNode* const old = slot.node;
        slot.node = nullptr;
        ScriptValueNode::NewElementNode(&slot, &context->nodes);
        if (old != nullptr) old->Release();
    }
    --referenceCount;
    ProgramInstance* instance = CreateProgramInstance(0, nullptr);
    if (instance == nullptr) return;
    instance->SetSelf(ownValue);
    instance->clock = clock;
    instance->Execute(false);
}

// ---------------------------------------------------------------------------
// Imports

int32_t ScriptModule::ImportValueIndex(int32_t importIndex, int32_t symbol) const {
    return image->Import(importIndex).firstSymbol + symbol;
}

void ScriptModule::BindImport(int32_t importIndex) {
    auto* imported = static_cast<ScriptModule*>(importedObjects[importIndex]);
    if (imported == nullptr) return;
    const ScriptImport& record = image->Import(importIndex);
    for (uint32_t j = 0; j < record.symbols.count; ++j) {
        ScriptValue& value = importValues[record.firstSymbol + static_cast<int32_t>(j)];
        const TextRef name = record.symbols[j].name.View();
        if (name.IsEmpty()) {
            value.SetObject(kScriptModuleType, imported);
            continue;
        }
        if (ScriptElementSlot* global = imported->FindVariable(name)) {
            value.BindVariable(global);
            continue;
        }
        const int32_t program = imported->image->FindProgram(name);
        if (program >= 0) {
            value.SetProgram(imported, program);
            continue;
        }
        TextBuilder out;
        out.Append(TextRef("undefined symbol: "));
        out.Append(name);
        RunHooks().ReportModuleError(*this, record.line, out.Text());
    }
    imported->RunTopLevel();
}

void ScriptModule::LoadTableImport(int32_t importIndex) {
    if (importedObjects[importIndex] != nullptr) return;
    // The image check has made sure the entry names a child of the
    // embedded table's group root and has a run-time slot.
    const int32_t entry = image->Import(importIndex).tableEntry;
    if (entry < 0 || entry >= image->TableSlotCount()) return;
    DataTable* table = image->TableSlot(entry);
    if (table == nullptr) {
        table = new (std::nothrow) DataTable();
        if (table == nullptr) return;
        table->root.LoadImage(image->table.children[static_cast<uint32_t>(entry)]);
        // Its nodes name it, so that values holding them keep it alive.
        table->root.SetOwner(table);
        table->AddRef();  // the image's use
        if (!image->SetTableSlot(entry, table)) {
            table->Release();
            return;
        }
    }
    ScriptServices().addRefTable(&table->root);
    importedObjects[importIndex] = &table->root;
    BindTableImport(importIndex);
}

void ScriptModule::BindTableImport(int32_t importIndex) {
    auto* table = static_cast<TableNode*>(importedObjects[importIndex]);
    if (table == nullptr) return;
    const ScriptImport& record = image->Import(importIndex);
    const ScriptValueServices& services = ScriptServices();
    for (uint32_t j = 0; j < record.symbols.count; ++j) {
        ScriptValue& value = importValues[record.firstSymbol + static_cast<int32_t>(j)];
        const TextRef name = record.symbols[j].name.View();
        if (name.IsEmpty()) {
            value.SetObject(kScriptTable, table);
            continue;
        }
        const TableNode* found = nullptr;
        const int32_t n = services.tableChildCount(table);
        for (int32_t i = 0; i < n && found == nullptr; ++i) {
            TextRef childName;
            const TableNode* child = services.tableChild(table, i, &childName);
            if (childName.length == name.length &&
                memcmp(childName.data, name.data, static_cast<size_t>(name.length)) == 0) {
                found = child;
            }
        }
        if (found == nullptr) {
            TextBuilder out;
            out.Append(TextRef("undefined symbol: "));
            out.Append(name);
            RunHooks().ReportModuleError(*this, record.line, out.Text());
            continue;
        }
        LoadTableChild(value, found);
    }
}

void ScriptModule::CheckImports(int32_t importIndex) {
    const ScriptImport& record = image->Import(importIndex);
    for (uint32_t j = 0; j < record.symbols.count; ++j) {
        if (!record.symbols[j].name.View().IsEmpty()) continue;
        if (importValues[record.firstSymbol + static_cast<int32_t>(j)].type != kScriptEmpty) {
            continue;
        }
        RunHooks().ReportModuleError(*this, record.line, TextRef("invalid use of import symbol"));
    }
}

// ---------------------------------------------------------------------------
// End

void ScriptModule::Release() {
    --referenceCount;
    if (referenceCount - instanceHolds > 0 || (flags & kModuleTemporary) == 0) return;
    // Instances the shutdown leaves held keep the module (KeepModule): the
    // last one's free ends it.
    Shutdown();
    if (referenceCount > 0) return;
    if (context != nullptr) context->RemoveReleased(this);
    Destroy();
    delete this;
}

void ScriptModule::Shutdown() {
    if ((flags & kModuleShutDown) != 0) return;
    flags |= kModuleShutDown;
    // Held so that releases below cannot free the module under us.
    ++referenceCount;
    RunHooks().CloseModuleWatches(*this);
    ReleaseSlots(globals);
    while (instances.head != nullptr) {
        ProgramInstance* instance = instances.head;
        instance->Stop();
        if ((instance->flags & kInstanceRunning) != 0) {
            // Its run is still on the stack: it is freed by its last
            // holder, or at its run's end when none is left, unlinked now.
            instance->flags |= kInstanceUnlinked;
            UnlinkInstance(instances, instance);
            if (instance->referenceCount > 0) KeepModule(*this, instance);
            continue;
        }
        Unlink(*this, instance);
    }
    // Every queued instance was listed, and the list is empty now.
    stoppedInstances = nullptr;
    FreeSpareInstances();
    for (int32_t i = 0; i < importedObjects.count; ++i) {
        void* object = importedObjects[i];
        if (object == nullptr) continue;
        importedObjects[i] = nullptr;
        const TextRef kind = KindText(image, i);
        if (kind.IsEmpty() || SameText(kind, "base")) {
            static_cast<ScriptModule*>(object)->Release();
        } else if (SameText(kind, "table")) {
            ScriptServices().releaseTable(static_cast<TableNode*>(object));
        } else {
            RunHooks().ReleaseImport(*this, i, object);
        }
    }
    --referenceCount;
}

void ScriptModule::Destroy() {
    Shutdown();
    for (ScriptValue& value : importValues) {
        value.ReleaseContents();
        value.~ScriptValue();
    }
    importValues.count = 0;
    importValues.clear();
    importedObjects.clear();
    nativeModules.clear();
    heldInstances.clear();
    variableNames.clear();
    variableNameStarts.clear();
    programStarts.clear();
    if (image != nullptr) image->Release();
    image = nullptr;
    ownValue.ReleaseContents();
    ownValue.FreeParts();
}

// ---------------------------------------------------------------------------
// Handler references

void ScriptHandlerRef::Clear() {
    ReleaseSlots(arguments);
    ScriptModule* held = module;
    type = 0;
    module = nullptr;
    programIndex = -1;
    if (held != nullptr) held->Release();
}

void ScriptHandlerRef::Set(ScriptModule* target, int32_t program) {
    Clear();
    if (target == nullptr || program < 0) return;
    target->AddRef();
    type = kHandlerProgram;
    module = target;
    programIndex = program;
}

namespace {

// Every argument gets a fresh node holding a copy of the value; an array
// (or a program's bound arguments) is copied with its elements, as "copy"
// copies one.
void CopyArguments(ScriptValueArray& to, const ScriptValueArray& from, ScriptContext* context) {
    if (from.count == 0 || !to.Resize(from.count)) return;
    for (int32_t i = 0; i < from.count; ++i) {
        to[i].name = from[i].name;
        to[i].node = CopyValueNode(&context->nodes, from[i].node);
    }
}

}  // namespace

void ScriptHandlerRef::CopyFrom(const ScriptHandlerRef& other, ScriptContext* context) {
    if (&other == this) return;
    Clear();
    if (other.IsEmpty()) return;
    Set(other.module, other.programIndex);
    CopyArguments(arguments, other.arguments, context);
}

void ScriptHandlerRef::AssignFromNode(const ScriptValueNode* node, ScriptContext* context) {
    if (node == nullptr || node->type != kScriptProgram) return;
    int32_t program;
    memcpy(&program, &node->number, sizeof(program));
    Set(static_cast<ScriptModule*>(node->object), program);
    CopyArguments(arguments, node->elements, context);
}

ProgramInstance* ScriptHandlerRef::Start() const {
    if (IsEmpty()) return nullptr;
    // As every start: the module's top level runs first.
    module->RunTopLevel();
    ProgramInstance* instance =
        module->StartInstance(programIndex, module->ownValue, module->clock);
    if (instance != nullptr) instance->BindArguments(arguments);
    return instance;
}

int32_t ScriptHandlerRef::ParameterIndex(TextRef name) const {
    if (IsEmpty()) return -1;
    const int32_t index = module->image->FindVariable(programIndex, name);
    return index < module->image->Program(programIndex).publicCount ? index : -1;
}

}  // namespace script
