// The life of program instances after they stop: queued for the module's
// next purge, unlinked there (freed unless someone still holds them),
// spared when rewound or still running, all freed at the module's
// shut-down; and the value nodes' per-thread block lists, across threads
// and at a context's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/heap_scope.h"
#include "runtime/base/mspace.h"
#include "runtime/base/thread_memory.h"
#include "script/compiler/module_compile.h"
#include "script/compiler/program_builder.h"
#include "script/vm/native_call_hooks.h"
#include "script/vm/native_function.h"
#include "script/vm/opcodes.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_context.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "script/vm/script_object_class.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_node.h"
#include "script/vm/script_value_services.h"
#include "support/script_compile.h"
#include "support/script_report_recorder.h"

using namespace runtime;
using namespace script;

namespace {

// Listed instances of the caller's module at each Depth() call.
std::vector<int32_t>* g_depths = nullptr;

int32_t Depth(NativeCall* call) {
    if (g_depths != nullptr) g_depths->push_back(call->caller->module->instances.count);
    return 0;
}

// Stops its caller, then gives a list of one element as its result: a
// slot written after the stop.
int32_t StopWithList(NativeCall* call) {
    ProgramInstance* caller = call->caller;
    caller->Stop();
    ScriptValue& result = *call->result;
    result.Clear();
    result.type = kScriptArray;
    if (result.elements.AddSlot() == 0) {
        ScriptValueNode::NewElementNode(&result.elements[0], &caller->context->nodes);
    }
    return 0;
}

// Stops its caller.
int32_t StopMe(NativeCall* call) {
    call->caller->Stop();
    return 0;
}

// A wait call that the host finishes later.
ProgramInstance* g_waiting = nullptr;

int32_t Hold(NativeCall* call) {
    g_waiting = call->caller;
    call->caller->flags |= kInstanceFunctionWait;
    return 0;
}

// Host code run from inside a program's run.
std::function<void(ProgramInstance&)> g_host;

int32_t Host(NativeCall* call) {
    if (g_host) g_host(*call->caller);
    return 0;
}

// A counted native object whose last release runs host code.
constexpr int32_t kProbeType = 0x74000;
struct Probe {
    int32_t references = 0;
};
std::vector<std::unique_ptr<Probe>> g_probes;
std::function<void()> g_onProbeRelease;

void ProbeAddRef(void* object) {
    ++static_cast<Probe*>(object)->references;
}
void ProbeRelease(void* object) {
    if (--static_cast<Probe*>(object)->references != 0 || !g_onProbeRelease) return;
    const std::function<void()> run = g_onProbeRelease;
    run();
}
const ScriptObjectClass kProbeClass{kProbeType, "Probe", ProbeAddRef, ProbeRelease, nullptr,
                                    nullptr,    nullptr, nullptr,     nullptr};

// Probe(): a new probe.
int32_t MakeProbe(NativeCall* call) {
    g_probes.push_back(std::make_unique<Probe>());
    call->result->SetObject(kProbeType, g_probes.back().get());
    return 0;
}

const NativeFunctionRecord kNatives[] = {
    {Depth, 0, "Depth", {}},   {StopWithList, 0, "StopWithList", {}},
    {StopMe, 0, "StopMe", {}}, {Hold, 'h', "Hold", {kArgAny}},
    {Host, 0, "Host", {}},     {MakeProbe, 0, "Probe", {}}};

// Gives the result of a wait call a list of one element.
void SetListResult(NativeCall& frame, ScriptContext& context) {
    ScriptValue& result = *frame.result;
    result.Clear();
    result.type = kScriptArray;
    if (result.elements.AddSlot() == 0) {
        ScriptValueNode::NewElementNode(&result.elements[0], &context.nodes);
    }
}

class Hooks : public test_support::RecordingHooks<> {
public:
    using RecordingHooks::RecordingHooks;
    // The "debug" directive.
    void DebuggerHook(ProgramInstance& instance) override {
        if (onDebug) onDebug(instance);
    }
    // Called by every stop: rewinds the stopping instance while asked to.
    void CloseWatches(ProgramInstance& instance) override {
        if (onClose) onClose(instance);
        if (rewinds > 0) {
            --rewinds;
            instance.Rewind();
        }
    }
    std::function<void(ProgramInstance&)> onDebug;
    std::function<void(ProgramInstance&)> onClose;
    int rewinds = 0;
};

bool Listed(const ScriptModule* module, const ProgramInstance* instance) {
    for (const ProgramInstance* i = module->instances.head; i != nullptr; i = i->moduleLink.next) {
        if (i == instance) return true;
    }
    return false;
}

// The listed instances in order; the backward links, the tail and the
// count must agree with it.
std::vector<ProgramInstance*> Listing(const ScriptModule* module) {
    std::vector<ProgramInstance*> order;
    const ProgramInstance* prev = nullptr;
    for (ProgramInstance* i = module->instances.head; i != nullptr; i = i->moduleLink.next) {
        EXPECT_EQ(i->moduleLink.prev, prev);
        order.push_back(i);
        prev = i;
    }
    EXPECT_EQ(module->instances.tail, prev);
    EXPECT_EQ(module->instances.count, int32_t(order.size()));
    return order;
}

// The value slots of the module's spare records, record by record.
std::vector<const ScriptValue*> SpareValueSlots(const ScriptModule* module) {
    std::vector<const ScriptValue*> slots;
    for (const ProgramInstance* spare = module->spareInstances; spare != nullptr;
         spare = spare->moduleLink.next) {
        for (int32_t i = 0; i < spare->valueCount; ++i) slots.push_back(&spare->values[i]);
    }
    return slots;
}

int32_t Queued(const ScriptModule* module) {
    int32_t n = 0;
    for (const ProgramInstance* i = module->stoppedInstances; i != nullptr; i = i->nextStopped) {
        EXPECT_TRUE(i->purgeQueued);
        ++n;
    }
    return n;
}

const char kPrograms[] =
    "var runs = 0\n"
    "w:\n"
    "  sleep 100\n"
    "  return\n"
    "q:\n"
    "  runs = runs + 1\n"
    "  return\n";

class InstancePurgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallModuleServices();
        RegisterCoreScriptClasses();
        RegisterScriptObjectClass(&kProbeClass);
        ASSERT_TRUE(table_.RegisterFunctions(TextRef(), kNatives, int32_t(std::size(kNatives))));
        InstallScriptRunHooks(&hooks_);
        g_depths = &depths_;
    }
    void TearDown() override {
        g_depths = nullptr;
        g_host = nullptr;
        g_onProbeRelease = nullptr;
        context_.reset();
        g_probes.clear();
        InstallScriptRunHooks(nullptr);
        ResetScriptValueServices();
    }
    // Holds the module for the test (an update frees modules nobody holds),
    // purges what its top level left, and returns the context's node count.
    int32_t HoldAndCountNodes(ScriptModule* module) {
        module->AddRef();
        module->PurgeStopped();
        return context_->nodes.Count();
    }
    // Every instance ended and every node made since the count went; the
    // module is let go.
    void ExpectAllEnded(ScriptModule* module, int32_t nodes) {
        module->PurgeStopped();
        EXPECT_EQ(module->instances.count, 0);
        EXPECT_EQ(context_->nodes.Count(), nodes);
        module->Release();
    }

    ScriptModule* Run(const std::string& source) { return RunIn(*context_, source); }
    ScriptModule* RunIn(ScriptContext& context, const std::string& source) {
        ScriptModule* module = test_support::LoadTestModule(context, source, "purge.script");
        if (module == nullptr) return nullptr;
        module->clock = &now_;
        module->RunTopLevel();
        return module;
    }

    // Instances of k, which will keep its variables, and of q, which will
    // stop clean, started in that order in a module without others.
    ScriptModule* StartKeptAndLast(ProgramInstance** kept, ProgramInstance** last) {
        ScriptModule* module =
            Run(std::string(kPrograms) + "k: { var kk = 1 }\n  kk = kk + 1\n  return\n");
        if (module == nullptr) return nullptr;
        module->PurgeStopped();
        *kept = module->StartProgram(TextRef("k"));
        *last = module->StartProgram(TextRef("q"));
        return *kept != nullptr && *last != nullptr ? module : nullptr;
    }

    NativeModuleTable table_;
    Hooks hooks_{table_};
    std::vector<int32_t> depths_;
    std::unique_ptr<ScriptContext> context_ = std::make_unique<ScriptContext>();
    double now_ = 100.0;
};

// ---------------------------------------------------------------------------
// Stopped instances and the purge

TEST_F(InstancePurgeTest, AHeldStoppedInstanceIsUnlinkedButFreedOnlyByItsRelease) {
    ScriptModule* module = Run(kPrograms);
    ASSERT_NE(module, nullptr);
    module->PurgeStopped();  // the top level
    ProgramInstance* held = module->StartProgram(TextRef("w"));
    ProgramInstance* other = module->StartProgram(TextRef("w"));
    ASSERT_NE(held, nullptr);
    ASSERT_NE(other, nullptr);
    ++held->referenceCount;
    held->Stop();
    EXPECT_TRUE(held->purgeQueued);
    EXPECT_EQ(Queued(module), 1);
    // Stopping again queues nothing more.
    held->Stop();
    EXPECT_EQ(Queued(module), 1);
    EXPECT_EQ(module->instances.count, 2);

    module->PurgeStopped();
    EXPECT_EQ(module->instances.count, 1);
    EXPECT_EQ(module->instances.head, other);
    EXPECT_FALSE(Listed(module, held));
    EXPECT_EQ(Queued(module), 0);
    // Still ours to read.
    EXPECT_NE(held->flags & kInstanceUnlinked, 0u);
    EXPECT_FALSE(held->purgeQueued);
    EXPECT_EQ(held->nextStopped, nullptr);
    EXPECT_EQ(held->referenceCount, 1);
    EXPECT_EQ(held->module, module);
    // A stop of an unlinked instance queues nothing.
    held->Stop();
    EXPECT_EQ(Queued(module), 0);
    held->Release();  // freed here
    EXPECT_EQ(module->instances.count, 1);
    EXPECT_TRUE(hooks_.errors.empty());
}

TEST_F(InstancePurgeTest, ARewoundInstanceIsNotPurged) {
    ScriptModule* module = Run(kPrograms);
    ASSERT_NE(module, nullptr);
    module->PurgeStopped();
    ProgramInstance* instance = module->StartProgram(TextRef("q"));
    ASSERT_NE(instance, nullptr);
    ++instance->referenceCount;
    instance->RunKeepLocals();
    ASSERT_TRUE(instance->IsStopped());
    EXPECT_EQ(Queued(module), 1);
    instance->Rewind();
    module->PurgeStopped();
    // Listed still, and runs again.
    EXPECT_TRUE(Listed(module, instance));
    EXPECT_EQ(instance->flags & kInstanceUnlinked, 0u);
    EXPECT_EQ(Queued(module), 0);
    instance->Resume();
    EXPECT_EQ(module->GetGlobalNumber(TextRef("runs")), 2.0f);
    ASSERT_TRUE(instance->IsStopped());
    // Its second stop queued it again: the next purge unlinks it.
    EXPECT_EQ(Queued(module), 1);
    instance->FinishKeptRun();
    module->PurgeStopped();
    EXPECT_FALSE(Listed(module, instance));
    EXPECT_EQ(module->instances.count, 0);
    instance->Release();

    // Stopped, rewound and stopped again before a purge: queued once,
    // unlinked once.
    ProgramInstance* again = module->StartProgram(TextRef("w"));
    ASSERT_NE(again, nullptr);
    again->Stop();
    again->Rewind();
    again->Stop();
    EXPECT_EQ(Queued(module), 1);
    module->PurgeStopped();
    EXPECT_EQ(module->instances.count, 0);
    EXPECT_EQ(Queued(module), 0);
}

// A new instance of the program that stopped last takes its record: at the
// list's end it stays there, elsewhere it moves to the end, as a new
// instance is listed; the other stopped instances are purged as ever.
TEST_F(InstancePurgeTest, TheLastStoppedRecordServesTheNextInstanceAtTheListsEnd) {
    ScriptModule* module = Run(kPrograms);
    ASSERT_NE(module, nullptr);
    module->PurgeStopped();
    ProgramInstance* sleeper = module->StartProgram(TextRef("w"));
    ASSERT_TRUE(module->RunProgram(TextRef("q")));
    ProgramInstance* ran = module->instances.tail;
    ASSERT_TRUE(ran->IsStopped());

    ProgramInstance* next = module->StartProgram(TextRef("q"));
    EXPECT_EQ(next, ran);
    EXPECT_EQ(Listing(module), (std::vector<ProgramInstance*>{sleeper, next}));
    EXPECT_FALSE(next->IsStopped());
    EXPECT_EQ(Queued(module), 0);
    next->Resume();
    EXPECT_EQ(module->GetGlobalNumber(TextRef("runs")), 2.0f);

    // Stopped before a later instance: the record moves to the end.
    ProgramInstance* first = module->StartProgram(TextRef("q"));
    EXPECT_EQ(first, next);
    ProgramInstance* later = module->StartProgram(TextRef("w"));
    first->Resume();
    ASSERT_TRUE(first->IsStopped());
    ASSERT_EQ(module->instances.tail, later);
    ProgramInstance* moved = module->StartProgram(TextRef("q"));
    EXPECT_EQ(moved, first);
    EXPECT_EQ(Listing(module), (std::vector<ProgramInstance*>{sleeper, later, moved}));

    // Two stopped: the last one is taken, the other purged.
    moved->Resume();
    sleeper->Stop();
    later->Stop();
    EXPECT_EQ(Queued(module), 3);
    ProgramInstance* taken = module->StartProgram(TextRef("w"));
    EXPECT_EQ(taken, later);
    EXPECT_EQ(Listing(module), std::vector<ProgramInstance*>{taken});
    EXPECT_EQ(Queued(module), 0);
    EXPECT_TRUE(hooks_.errors.empty());
}

// At the instance limit the purge decides, whether or not a stopped
// record is taken.
TEST_F(InstancePurgeTest, AStoppedRecordAtTheInstanceLimitCountsAsThePurgeCountsIt) {
    ScriptModule* module = Run(kPrograms);
    ASSERT_NE(module, nullptr);
    module->PurgeStopped();
    for (int i = 0; i < kMaxModuleInstances; ++i) {
        ASSERT_NE(module->StartProgram(TextRef("w")), nullptr);
    }
    // One more than the limit, the last one stopped.
    ASSERT_TRUE(module->RunProgram(TextRef("q")));
    ASSERT_EQ(module->instances.count, kMaxModuleInstances + 1);
    ProgramInstance* again = module->StartProgram(TextRef("q"));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(module->instances.count, kMaxModuleInstances + 1);
    again->Resume();
    ASSERT_NE(module->StartProgram(TextRef("w")), nullptr);
    EXPECT_TRUE(hooks_.errors.empty());
    EXPECT_EQ(module->StartProgram(TextRef("q")), nullptr);
    EXPECT_EQ(hooks_.errors, std::vector<std::string>{"commandState overflow"});
    EXPECT_EQ(module->instances.count, kMaxModuleInstances + 1);
}

// The record taken for a new instance is out of the list before the purge
// that runs with it calls any hook (a stop of an instance that kept its
// variables calls them), so the hooks see the list as the purge leaves it,
// and what they start is listed before the new instance.
TEST_F(InstancePurgeTest, HooksOfThePurgeDoNotSeeTheTakenRecord) {
    ProgramInstance* kept = nullptr;
    ProgramInstance* last = nullptr;
    ScriptModule* module = StartKeptAndLast(&kept, &last);
    ASSERT_NE(module, nullptr);
    kept->RunKeepLocals();  // stopped with its variables: the purge stops it again
    last->Resume();         // stopped clean, at the list's end
    ASSERT_EQ(module->instances.tail, last);

    std::vector<ProgramInstance*> seen;
    ProgramInstance* started = nullptr;
    hooks_.onClose = [&](ProgramInstance& stopping) {
        if (stopping.module != module || started != nullptr) return;
        seen = Listing(module);
        started = module->StartProgram(TextRef("w"));
    };
    ProgramInstance* next = module->StartProgram(TextRef("q"));
    hooks_.onClose = nullptr;
    ASSERT_NE(next, nullptr);
    ASSERT_NE(started, nullptr);
    // k left the list before its stop; q's record before the purge.
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(Listing(module), (std::vector<ProgramInstance*>{started, next}));
    EXPECT_FALSE(next->IsStopped());
    next->Resume();
    EXPECT_EQ(module->GetGlobalNumber(TextRef("runs")), 2.0f);
    EXPECT_TRUE(hooks_.errors.empty());
}

// When what the purge's hooks start fills the list, the new instance is
// refused and the record taken for it is kept as a spare.
TEST_F(InstancePurgeTest, ARecordTakenBeforeAnOverflowIsKept) {
    ProgramInstance* kept = nullptr;
    ProgramInstance* last = nullptr;
    ScriptModule* module = StartKeptAndLast(&kept, &last);
    ASSERT_NE(module, nullptr);
    for (int i = 0; i < kMaxModuleInstances - 2; ++i) {
        ASSERT_NE(module->StartProgram(TextRef("w")), nullptr);
    }
    kept->RunKeepLocals();
    last->Resume();
    ASSERT_EQ(module->instances.count, kMaxModuleInstances);
    const int32_t spares = module->spareCount;
    bool started = false;
    hooks_.onClose = [&](ProgramInstance& stopping) {
        if (stopping.module != module || started) return;
        started = true;
        for (int i = 0; i < 3; ++i) module->StartProgram(TextRef("w"));
    };
    EXPECT_EQ(module->StartProgram(TextRef("q")), nullptr);
    hooks_.onClose = nullptr;
    EXPECT_EQ(hooks_.errors, std::vector<std::string>{"commandState overflow"});
    EXPECT_EQ(module->instances.count, kMaxModuleInstances + 1);
    // The records of q and k, both spare now.
    EXPECT_EQ(module->spareCount, spares + 2);
    for (ProgramInstance* i = module->instances.head; i != nullptr; i = i->moduleLink.next) {
        EXPECT_EQ(i->module, module);
    }
}

// An instance stopped while its run is on the stack stays listed through
// the purges of that run, and goes at the first purge after it.
TEST_F(InstancePurgeTest, AnInstanceStoppedWhileRunningIsPurgedLater) {
    ScriptModule* module =
        Run("var after = 0\n"
            "main:\n"
            "  debug\n"
            "  after = 1\n"
            "  return\n");
    ASSERT_NE(module, nullptr);
    module->PurgeStopped();
    int purgesInRun = 0;
    hooks_.onDebug = [&](ProgramInstance& instance) {
        ASSERT_NE(instance.flags & kInstanceRunning, 0u);
        instance.Stop();
        instance.module->PurgeStopped();
        EXPECT_TRUE(Listed(instance.module, &instance));
        EXPECT_TRUE(instance.purgeQueued);
        instance.module->PurgeStopped();
        EXPECT_TRUE(Listed(instance.module, &instance));
        ++purgesInRun;
    };
    ASSERT_TRUE(module->RunProgram(TextRef("main")));
    EXPECT_EQ(purgesInRun, 1);
    // Stopped by the hook before the next instruction.
    EXPECT_EQ(module->GetGlobalNumber(TextRef("after")), 0.0f);
    EXPECT_EQ(module->instances.count, 1);
    EXPECT_EQ(Queued(module), 1);
    module->PurgeStopped();
    EXPECT_EQ(module->instances.count, 0);
    EXPECT_EQ(Queued(module), 0);

    // The same through the per-frame loop, which holds what it runs.
    ProgramInstance* waiting = nullptr;
    ScriptModule* sleeper =
        Run("var after = 0\n"
            "main:\n"
            "  sleep 1\n"
            "  debug\n"
            "  after = 1\n"
            "  return\n");
    ASSERT_NE(sleeper, nullptr);
    sleeper->AddRef();  // the update frees modules nobody holds
    ASSERT_TRUE(sleeper->RunProgram(TextRef("main")));
    waiting = sleeper->instances.tail;
    ASSERT_NE(waiting, nullptr);
    now_ += 2.0;
    context_->Update();
    EXPECT_EQ(purgesInRun, 2);
    EXPECT_EQ(sleeper->GetGlobalNumber(TextRef("after")), 0.0f);
    // The frame's own purge after its runs took it.
    EXPECT_EQ(sleeper->instances.count, 0);
    sleeper->Release();
    EXPECT_TRUE(hooks_.errors.empty());
}

// A slot written after the stop, in the same run, is emptied when the
// record is kept for the next instance: the list's node goes.
TEST_F(InstancePurgeTest, ASlotWrittenAfterTheStopIsReleasedByThePurge) {
    ScriptModule* module =
        Run("main:\n"
            "  var x = StopWithList()\n"
            "  return\n"
            "caller:\n"
            "  call main\n"
            "  return\n");
    ASSERT_NE(module, nullptr);
    module->PurgeStopped();
    const int32_t nodes = context_->nodes.Count();
    for (const char* program : {"main", "caller"}) {
        ASSERT_TRUE(module->RunProgram(TextRef(program)));
        module->PurgeStopped();
        EXPECT_EQ(module->instances.count, 0) << program;
        EXPECT_EQ(context_->nodes.Count(), nodes) << program;
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// A host may write a stopped record's own value (its self): the record
// then holds text and no longer counts as clean, so the next call that
// takes it clears it first and the text goes, with nothing left behind.
TEST_F(InstancePurgeTest, ASelfWrittenAfterTheStopIsClearedForTheNextCall) {
    ScriptModule* module = Run("p: { var a = 1 }\n  return\nmain:\n  call p\n  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(module->RunProgram(TextRef("main")));
    const int32_t p = module->image->FindProgram(TextRef("p"));
    ProgramInstance* callee = module->stoppedInstances;
    while (callee != nullptr && callee->programIndex != p) callee = callee->nextStopped;
    ASSERT_NE(callee, nullptr);
    ASSERT_TRUE(callee->StoppedClean());
    ScriptValue text;
    text.SetString(TextRef("junk"));
    callee->SetSelf(text);
    EXPECT_FALSE(callee->StoppedClean());
    const int32_t nodes = context_->nodes.Count();
    ASSERT_TRUE(module->RunProgram(TextRef("main")));
    module->PurgeStopped();
    EXPECT_EQ(module->instances.count, 0);
    EXPECT_EQ(context_->nodes.Count(), nodes);
    for (const ScriptValue* value : SpareValueSlots(module)) {
        EXPECT_EQ(value->text.Data(), nullptr);
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// The host may finish a wait call of an instance stopped meanwhile: the
// result it writes goes with the record's purge too.
TEST_F(InstancePurgeTest, AWaitCallFinishedAfterTheStopIsReleasedByThePurge) {
    ScriptModule* module = Run("main:\n  var r = 0\n  r = hook Hold(1)\n  return\n");
    ASSERT_NE(module, nullptr);
    module->PurgeStopped();
    const int32_t nodes = context_->nodes.Count();
    g_waiting = nullptr;
    ASSERT_TRUE(module->RunProgram(TextRef("main")));
    ASSERT_NE(g_waiting, nullptr);
    g_waiting->Stop();
    NativeCall frame;
    ASSERT_TRUE(PendingWaitCall(*g_waiting, frame));
    ASSERT_NE(frame.result, nullptr);
    SetListResult(frame, *context_);
    module->PurgeStopped();
    EXPECT_EQ(module->instances.count, 0);
    EXPECT_EQ(context_->nodes.Count(), nodes);
    const std::vector<const ScriptValue*> slots = SpareValueSlots(module);
    for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i]->elements.data, nullptr) << i;
}

// A callee that stops in its parameter block gives an empty result, and
// the names its variables took go with its storage.
TEST_F(InstancePurgeTest, ACalleeStoppedBeforeItsStartLeavesNoNamesBehind) {
    ScriptModule* module =
        Run("var r = 0\n"
            "p: { var n = 1\n var m = StopMe() }\n"
            "  return\n"
            "main:\n"
            "  call x = p\n"
            "  r = r + 1 + x.count\n"
            "  return\n");
    ASSERT_NE(module, nullptr);
    const String* name = module->SharedVariableName(module->image->FindProgram(TextRef("p")), 0);
    ASSERT_NE(name, nullptr);
    ASSERT_NE(name->CountedBlock(), nullptr);
    const uint32_t holders = *name->CountedBlock();
    for (int run = 0; run < 3; ++run) {
        ASSERT_TRUE(module->RunProgram(TextRef("main")));
        module->PurgeStopped();
    }
    EXPECT_EQ(*name->CountedBlock(), holders);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("r")), 3.0f);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// While a called program runs its parameter block, its caller stands at
// the start instruction, whose slot holds the new instance.
TEST_F(InstancePurgeTest, ACallerStandsAtItsStartWhileTheCalleeStarts) {
    ScriptModule* module =
        Run("main:\n  var a = 7\n  call p\n  return\np: { var n = 0\n debug }\n  return\n");
    ASSERT_NE(module, nullptr);
    module->PurgeStopped();
    int32_t seen = 0;
    hooks_.onDebug = [&](ProgramInstance& callee) {
        ProgramInstance* caller = callee.module->instances.head;
        ASSERT_NE(caller, &callee);
        ASSERT_NE(caller->code, nullptr);
        EXPECT_EQ(CodeWordOpcode(*caller->code), kOpLoadProgram);
        const ScriptValue& slot = caller->values[caller->code[1]];
        EXPECT_EQ(slot.type, kScriptCommandState);
        EXPECT_EQ(slot.object, &callee);
        ++seen;
    };
    ASSERT_TRUE(module->RunProgram(TextRef("main")));
    EXPECT_EQ(seen, 1);
}

// A hook that rewinds an instance while its return or end stops it: the
// run goes on from the program's start, never past its end into the code
// that follows (the next program's, for an end).
TEST_F(InstancePurgeTest, AnInstanceRewoundByItsLastStopRunsFromItsStart) {
    const char* sources[] = {
        "var r = 0\nmain:\n  r = r + 1\n  return\n  r = r + 100\n  return\n",
        "var r = 0\nmain:\n  r = r + 1\nq:\n  var a = 1\n  var b = 2\n  r = r + 1000\n"
        "  return\n",
        "var r = 0\nmain:\n  var k = 1\n  r = r + k\n  return\n",
    };
    for (const char* source : sources) {
        SCOPED_TRACE(source);
        ScriptModule* module = Run(source);
        ASSERT_NE(module, nullptr);
        module->PurgeStopped();
        const int32_t nodes = context_->nodes.Count();
        ProgramInstance* main = module->StartProgram(TextRef("main"));
        ASSERT_NE(main, nullptr);
        ++main->referenceCount;
        hooks_.rewinds = 1;
        main->Resume();
        EXPECT_EQ(module->GetGlobalNumber(TextRef("r")), 2.0f);
        EXPECT_TRUE(main->IsStopped());
        main->Release();
        module->PurgeStopped();
        EXPECT_EQ(module->instances.count, 0);
        // Everything the runs made went with them.
        EXPECT_EQ(context_->nodes.Count(), nodes);
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// A host may rewind an instance whose stop let its variables go: the new
// run has them again.
TEST_F(InstancePurgeTest, ARewindAfterAStopGivesTheVariablesBack) {
    ScriptModule* module = Run("var r = 0\nmain:\n  var k = 1\n  r = r + k\n  return\n");
    ASSERT_NE(module, nullptr);
    ProgramInstance* main = module->StartProgram(TextRef("main"));
    ASSERT_NE(main, nullptr);
    ++main->referenceCount;
    main->Resume();
    ASSERT_TRUE(main->IsStopped());
    EXPECT_EQ(main->variables.count, 0);
    main->Rewind();
    ASSERT_FALSE(main->IsStopped());
    EXPECT_EQ(main->variables.count, 1);
    main->Resume();
    EXPECT_TRUE(main->IsStopped());
    EXPECT_EQ(module->GetGlobalNumber(TextRef("r")), 2.0f);
    main->Release();
    module->PurgeStopped();
    EXPECT_EQ(module->instances.count, 0);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// A hook that rewinds a callee as its return stops it lets the caller go
// on to collect the result while the callee runs again: the result shares
// the callee's public variables, and the callee keeps them for its run.
TEST_F(InstancePurgeTest, AResultCollectedFromARewoundCalleeLeavesItItsVariables) {
    const char* callees[] = {
        // Public variables only.
        "p: { var a = 1\n var b = 2 }\n  sleep 1\n  b = a + 10\n  return\n",
        // A private one after them.
        "p: { var a = 1\n var b = 2 }\n  sleep 1\n  var k = a + 10\n  b = k\n  return\n",
        // No public one.
        "p:\n  sleep 1\n  var k = 7\n  g = g + k\n  return\n",
    };
    for (const char* callee : callees) {
        SCOPED_TRACE(callee);
        context_ = std::make_unique<ScriptContext>();
        ScriptModule* module =
            Run(std::string("var g = 0\nvar seen = 0\nvar later = 0\n") + callee +
                "main:\n"
                "  call x = p\n"
                "  seen = x.count\n"
                "  if seen > 0\n"
                "    g = x.b\n"
                "  end\n"
                "  sleep 3\n"
                "  if seen > 0\n"
                "    later = x.b\n"
                "  end\n"
                "  return\n");
        ASSERT_NE(module, nullptr);
        const int32_t nodes = HoldAndCountNodes(module);
        const int32_t p = module->image->FindProgram(TextRef("p"));
        int rewinds = 1;
        hooks_.onClose = [&](ProgramInstance& stopping) {
            if (stopping.programIndex == p && rewinds > 0) {
                --rewinds;
                stopping.Rewind();
            }
        };
        ASSERT_TRUE(module->RunProgram(TextRef("main")));
        // The first frame: p returns and is rewound, runs its header again
        // and sleeps; the caller collects. The second: p's run ends. The
        // third: the caller reads its result again.
        for (int frame = 0; frame < 3; ++frame) {
            now_ += 2.0;
            context_->Update();
        }
        hooks_.onClose = nullptr;
        EXPECT_EQ(rewinds, 0);
        module->PurgeStopped();
        EXPECT_EQ(module->instances.count, 0);
        if (module->GetGlobalNumber(TextRef("seen")) > 0.0f) {
            EXPECT_EQ(module->GetGlobalNumber(TextRef("seen")), 2.0f);
            // b as the rewound run's header left it, then as its end left
            // it: the result holds p's own variable.
            EXPECT_EQ(module->GetGlobalNumber(TextRef("g")), 2.0f);
            EXPECT_EQ(module->GetGlobalNumber(TextRef("later")), 11.0f);
        } else {
            // Both runs of p went to their end.
            EXPECT_EQ(module->GetGlobalNumber(TextRef("g")), 14.0f);
        }
        // Everything the runs made went with them.
        EXPECT_EQ(context_->nodes.Count(), nodes);
        module->Release();
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// A hook that rewinds a caller as its return stops it cuts the stop short
// of its value slots, which still hold the list a call collected: the new
// run calls again over that slot, and the old list's nodes go with it
// rather than stay behind in the context.
TEST_F(InstancePurgeTest, ARewoundCallerLetsGoOfTheResultItCollectedBefore) {
    const char* callers[] = {
        // The call's argument overwrites the slot that held the result.
        "  call x = p { .a = 2 }\n  g = g + x.a\n",
        // Without arguments.
        "  call x = p\n  g = g + x.a\n",
        // The result read only after a second call.
        "  call x = p { .a = 2 }\n  call y = p { .a = 3 }\n  g = g + x.a + y.a\n",
    };
    for (const char* caller : callers) {
        SCOPED_TRACE(caller);
        context_ = std::make_unique<ScriptContext>();
        ScriptModule* module = Run(std::string("var g = 0\np: { var a = 1 }\n  return\nmain:\n") +
                                   caller + "  return\n");
        ASSERT_NE(module, nullptr);
        const int32_t nodes = HoldAndCountNodes(module);
        const int32_t program = module->image->FindProgram(TextRef("main"));
        int rewinds = 1;
        hooks_.onClose = [&](ProgramInstance& stopping) {
            if (stopping.programIndex == program && rewinds > 0) {
                --rewinds;
                stopping.Rewind();
            }
        };
        ASSERT_TRUE(module->RunProgram(TextRef("main")));
        hooks_.onClose = nullptr;
        EXPECT_EQ(rewinds, 0);
        EXPECT_GT(module->GetGlobalNumber(TextRef("g")), 0.0f);
        ExpectAllEnded(module, nodes);
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// A probe let go by a stop rewinds the stopping instance and runs it
// again before the stop has walked all of its variables: the slots it has
// not reached belong to the new run, which keeps what it stored there.
TEST_F(InstancePurgeTest, AStopRewoundAmongItsVariablesLeavesTheRestToTheNewRun) {
    ScriptModule* module =
        Run("var g = 0\n"
            "main:\n"
            "  var a = Probe()\n"
            "  var b = 1\n"
            "  b = b + 1\n"
            "  sleep 1\n"
            "  g = g + b\n"
            "  return\n");
    ASSERT_NE(module, nullptr);
    const int32_t nodes = HoldAndCountNodes(module);
    ASSERT_TRUE(module->RunProgram(TextRef("main")));
    ProgramInstance* main = module->instances.tail;
    ASSERT_NE(main, nullptr);
    ASSERT_FALSE(main->IsStopped());
    // Its sleep is over when the stop comes.
    now_ += 2.0;
    int runs = 1;
    g_onProbeRelease = [&] {
        if (runs-- <= 0) return;
        main->Rewind();
        main->Resume();
    };
    main->Stop();
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(main->IsStopped());
    now_ += 2.0;
    context_->Update();
    g_onProbeRelease = nullptr;
    EXPECT_EQ(module->GetGlobalNumber(TextRef("g")), 2.0f);
    ExpectAllEnded(module, nodes);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// A probe let go by the stop that ends a callee's kept run resumes the
// caller, which collects the callee's variables as its result: the stop
// goes no further into the list the result now holds.
TEST_F(InstancePurgeTest, AResultCollectedDuringTheCalleesStopKeepsItsValues) {
    ScriptModule* module =
        Run("var g = 0\n"
            "p: { var a = Probe()\n var b = 2 }\n"
            "  sleep 1\n"
            "  return\n"
            "main:\n"
            "  call x = p\n"
            "  sleep 1\n"
            "  g = g + x.b\n"
            "  return\n");
    ASSERT_NE(module, nullptr);
    const int32_t nodes = HoldAndCountNodes(module);
    ASSERT_TRUE(module->RunProgram(TextRef("main")));
    const int32_t program = module->image->FindProgram(TextRef("p"));
    std::vector<ProgramInstance*> listed = Listing(module);
    ASSERT_EQ(listed.size(), 2u);
    ProgramInstance* main = listed[0]->programIndex == program ? listed[1] : listed[0];
    ProgramInstance* callee = listed[0]->programIndex == program ? listed[0] : listed[1];
    ASSERT_EQ(callee->programIndex, program);
    ASSERT_EQ(main->waitsFor, callee);
    // The callee's stop keeps its variables for the caller; the end of its
    // kept run lets them go.
    callee->Stop();
    ASSERT_EQ(main->waitsFor, nullptr);
    int resumes = 1;
    g_onProbeRelease = [&] {
        if (resumes-- > 0) main->Resume();
    };
    callee->FinishKeptRun();
    EXPECT_EQ(resumes, 0);
    now_ += 2.0;
    context_->Update();
    g_onProbeRelease = nullptr;
    EXPECT_EQ(module->GetGlobalNumber(TextRef("g")), 2.0f);
    ExpectAllEnded(module, nodes);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// A probe let go as the caller collects a callee's result (one of the
// callee's private variables) rewinds the callee and runs it again: the
// collection lets go of no variable of the new run, which goes on with
// what it stored.
TEST_F(InstancePurgeTest, ACalleeRewoundWhileItsResultIsCollectedKeepsItsNewVariables) {
    const char* headers[] = {
        // A public variable: the result is cut after it.
        "p: { var a = 1 }\n",
        // None: the result is empty.
        "p:\n",
    };
    for (const char* header : headers) {
        SCOPED_TRACE(header);
        context_ = std::make_unique<ScriptContext>();
        ScriptModule* module = Run(std::string("var g = 0\nvar h = 0\n") + header +
                                   "  var k = Probe()\n"
                                   "  var m = g + 5\n"
                                   "  if g > 0\n"
                                   "    sleep 1\n"
                                   "    h = m\n"
                                   "  end\n"
                                   "  return\n"
                                   "main:\n"
                                   "  call x = p\n"
                                   "  return\n");
        ASSERT_NE(module, nullptr);
        const int32_t nodes = HoldAndCountNodes(module);
        const int32_t program = module->image->FindProgram(TextRef("p"));
        ProgramInstance* callee = nullptr;
        hooks_.onClose = [&](ProgramInstance& stopping) {
            if (stopping.programIndex == program && callee == nullptr) callee = &stopping;
        };
        int runs = 1;
        g_onProbeRelease = [&] {
            if (runs-- <= 0 || callee == nullptr) return;
            module->SetGlobalNumber(TextRef("g"), 1.0f);
            callee->Rewind();
            callee->Resume();
        };
        ASSERT_TRUE(module->RunProgram(TextRef("main")));
        hooks_.onClose = nullptr;
        // The new run's probe is still held.
        EXPECT_EQ(runs, 0);
        now_ += 2.0;
        context_->Update();
        g_onProbeRelease = nullptr;
        EXPECT_EQ(module->GetGlobalNumber(TextRef("h")), 6.0f);
        ExpectAllEnded(module, nodes);
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// Shutting a module down frees every instance, queued or not; the ones
// someone holds are freed by their release. Run under the sanitizers, this
// shows nothing leaked and nothing freed twice.
TEST_F(InstancePurgeTest, ShutDownFreesQueuedAndListedInstances) {
    ScriptModule* module = Run(kPrograms);
    ASSERT_NE(module, nullptr);
    module->AddRef();
    std::vector<ProgramInstance*> sleeping;
    for (int i = 0; i < 4; ++i) sleeping.push_back(module->StartProgram(TextRef("w")));
    ProgramInstance* heldStopped = module->StartProgram(TextRef("q"));
    ProgramInstance* stopped = module->StartProgram(TextRef("q"));
    ASSERT_NE(heldStopped, nullptr);
    ASSERT_NE(stopped, nullptr);
    ++heldStopped->referenceCount;
    ProgramInstance* heldLive = sleeping[1];
    ++heldLive->referenceCount;
    // Stopped after the last instance was made: no purge has run since.
    heldStopped->Resume();
    stopped->Resume();
    sleeping[2]->Stop();
    EXPECT_EQ(Queued(module), 3);
    EXPECT_EQ(module->instances.count, 6);

    module->Shutdown();
    EXPECT_EQ(module->instances.count, 0);
    EXPECT_EQ(module->instances.head, nullptr);
    EXPECT_EQ(Queued(module), 0);
    EXPECT_EQ(module->spareInstances, nullptr);
    for (ProgramInstance* held : {heldStopped, heldLive}) {
        EXPECT_TRUE(held->IsStopped());
        EXPECT_NE(held->flags & kInstanceUnlinked, 0u);
        held->Release();
    }
    // A purge after the shut-down finds nothing to do.
    module->PurgeStopped();
    module->Release();
    context_.reset();
    EXPECT_TRUE(hooks_.errors.empty());
}

// An instance that left its module's list (purged, or stopped by the
// module's end) is out of reach of the shutdown that releases the globals
// it reads: a rewind leaves it stopped, and its holder's resume runs
// nothing once the scene has ended.
TEST_F(InstancePurgeTest, AnInstanceOffTheListStaysStoppedWhenRewound) {
    const char* source = "var g = 1\nvar r = 0\np:\n  Depth()\n  r = g + 1\n  return\n";
    // Rewound by its holder after the purge took it.
    {
        ScriptModule* module = Run(source);
        ASSERT_NE(module, nullptr);
        ProgramInstance* p = module->StartProgram(TextRef("p"));
        ASSERT_NE(p, nullptr);
        ++p->referenceCount;
        p->RunKeepLocals();
        ASSERT_TRUE(p->IsStopped());
        EXPECT_EQ(module->GetGlobalNumber(TextRef("r")), 2.0f);
        module->PurgeStopped();
        ASSERT_NE(p->flags & kInstanceUnlinked, 0u);
        p->FinishKeptRun();
        p->Rewind();
        EXPECT_TRUE(p->IsStopped());
        context_->DropModules();
        context_->CollectNodes();
        p->Resume();
        EXPECT_TRUE(p->IsStopped());
        EXPECT_EQ(depths_.size(), 1u);
        p->Release();
    }
    // Rewound by a hook while the module's end stops it.
    {
        ScriptModule* module = Run(source);
        ASSERT_NE(module, nullptr);
        ProgramInstance* p = module->StartProgram(TextRef("p"));
        ASSERT_NE(p, nullptr);
        ++p->referenceCount;
        hooks_.onClose = [p](ProgramInstance& stopping) {
            if (&stopping != p) return;
            stopping.Rewind();
            EXPECT_TRUE(stopping.IsStopped());
        };
        context_->DropModules();
        hooks_.onClose = nullptr;
        context_->CollectNodes();
        EXPECT_TRUE(p->IsStopped());
        p->Resume();
        EXPECT_TRUE(p->IsStopped());
        EXPECT_EQ(depths_.size(), 1u);
        p->Release();
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// A module shut down from inside one of its runs: the running instance
// is unlinked and freed by the loop that holds it.
TEST_F(InstancePurgeTest, ShutDownDuringARunLeavesTheRunningInstanceToItsHolder) {
    ScriptModule* module =
        Run("var after = 0\n"
            "main:\n"
            "  sleep 1\n"
            "  debug\n"
            "  after = 1\n"
            "  return\n"
            "w:\n"
            "  sleep 100\n"
            "  return\n");
    ASSERT_NE(module, nullptr);
    module->AddRef();
    ASSERT_NE(module->StartProgram(TextRef("w")), nullptr);
    ASSERT_TRUE(module->RunProgram(TextRef("main")));
    ASSERT_NE(module->StartProgram(TextRef("w")), nullptr);
    hooks_.onDebug = [&](ProgramInstance& instance) {
        instance.module->Shutdown();
        EXPECT_NE(instance.flags & kInstanceUnlinked, 0u);
        EXPECT_EQ(instance.module->instances.count, 0);
    };
    now_ += 2.0;
    context_->Update();
    EXPECT_EQ(module->instances.count, 0);
    module->Release();
    context_.reset();
}

// Host code run from a program that the host runs itself (the top level,
// a header, RunProgram) may stop it and start another program of its
// module: the stopped run is still on the stack, so its record is neither
// freed nor handed to the new instance.
TEST_F(InstancePurgeTest, ARunStoppedByHostCodeKeepsItsRecordUntilItReturns) {
    const std::string programs =
        "q:\n  n = n + 10\n  return\n"
        "s: { var a = Host() }\n  n = n + 100\n  return\n"
        "r:\n  Host()\n  n = n + 1000\n  return\n";
    struct Case {
        const char* run;  // program run by RunProgram, or null for the top level
    };
    for (const Case& c : {Case{nullptr}, Case{"s"}, Case{"r"}}) {
        const std::string label = c.run != nullptr ? c.run : "top level";
        ScriptModule* module = Run(std::string("var n = 0\n") +
                                   (c.run == nullptr ? "Host()\nn = n + 1\n" : "") + programs);
        ASSERT_NE(module, nullptr);
        ProgramInstance* stopped = nullptr;
        ProgramInstance* started = nullptr;
        g_host = [&](ProgramInstance& caller) {
            if (stopped != nullptr) return;
            stopped = &caller;
            caller.Stop();
            started = caller.module->StartProgram(TextRef("q"));
        };
        if (c.run == nullptr) {
            // The top level runs again.
            module->ClearData();
        } else {
            ASSERT_TRUE(module->RunProgram(TextRef(c.run)));
        }
        ASSERT_NE(started, nullptr) << label;
        EXPECT_NE(started, stopped) << label;
        // Started and left at its start marker; the stopped run went no
        // further.
        EXPECT_FALSE(started->IsStopped()) << label;
        EXPECT_EQ(module->GetGlobalNumber(TextRef("n")), 0.0f) << label;
        started->Resume();
        EXPECT_EQ(module->GetGlobalNumber(TextRef("n")), 10.0f) << label;
        g_host = nullptr;
        context_->DropModules();
        context_->CollectNodes();
        EXPECT_TRUE(context_->nodes.IsEmpty()) << label;
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// The scene may end inside a run the host started, in the run's body or
// in its header: the run ends there, its instance goes with it, and the
// module whether or not the host still holds it.
TEST_F(InstancePurgeTest, ASceneEndInsideAHostsRunFreesItsInstance) {
    const char* source =
        "var n = 0\n"
        "r:\n  Host()\n  n = n + 1\n  return\n"
        "s: { var a = Host() }\n  n = n + 1\n  return\n";
    struct Case {
        const char* program;
        bool held;
        bool handler;
    };
    const Case cases[] = {{"r", false, false}, {"r", true, false}, {"s", false, false},
                          {"s", true, false},  {"r", false, true}, {"s", false, true}};
    for (const Case& c : cases) {
        const std::string label =
            std::string(c.program) + (c.held ? " held" : "") + (c.handler ? " handler" : "");
        ScriptModule* module = Run(source);
        ASSERT_NE(module, nullptr);
        if (c.held) module->AddRef();
        int ends = 0;
        g_host = [&](ProgramInstance&) {
            ++ends;
            context_->DropModules();
        };
        const int32_t program = module->image->FindProgram(TextRef(c.program));
        if (c.handler) {
            ScriptHandlerRef handler;
            handler.Set(module, program);
            if (c.program[0] == 's') {
                // Shut down in its header: nothing to return.
                EXPECT_EQ(handler.Start(), nullptr) << label;
            } else {
                module->CallHandler(handler);
            }
            handler.Clear();
            EXPECT_EQ(ends, 1) << label;
        } else {
            EXPECT_TRUE(module->RunProgram(TextRef(c.program))) << label;
            EXPECT_EQ(ends, 1) << label;
            EXPECT_EQ(module->instances.count, 0) << label;
        }
        EXPECT_EQ(module->GetGlobalNumber(TextRef("n")), 0.0f) << label;
        if (c.held) module->Release();
        g_host = nullptr;
        context_->CollectNodes();
        EXPECT_TRUE(context_->nodes.IsEmpty()) << label;
        EXPECT_EQ(context_->released.count, 0) << label;
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// The scene may end inside the frame's step, in a program its module's
// instances run, and the next scene's modules may be made there as well:
// the step leaves the dropped module to the release list and goes on with
// what the list holds now.
TEST_F(InstancePurgeTest, ASceneEndInsideTheFrameStepLeavesTheDroppedModules) {
    for (const bool held : {false, true}) {
        for (const bool next : {false, true}) {
            const std::string label =
                std::string(held ? "held" : "unheld") + (next ? " next scene" : "");
            ScriptModule* module = Run("var n = 0\nr:\n  sleep 1\n  Host()\n  n = 1\n  return\n");
            ScriptModule* other = Run("var m = 0\nq:\n  sleep 1\n  m = 1\n  return\n");
            ASSERT_NE(module, nullptr);
            ASSERT_NE(other, nullptr);
            if (held) module->AddRef();
            now_ = 0.0;
            EXPECT_TRUE(module->RunProgram(TextRef("r"))) << label;
            EXPECT_TRUE(other->RunProgram(TextRef("q"))) << label;
            ScriptModule* loaded = nullptr;
            g_host = [&](ProgramInstance&) {
                context_->DropModules();
                if (!next) return;
                // Held, as the new scene holds its modules.
                loaded = Run("var k = 0\n");
                if (loaded != nullptr) loaded->AddRef();
            };
            now_ = 5.0;
            context_->Update();
            g_host = nullptr;
            ASSERT_EQ(context_->modules.count, next ? 1 : 0) << label;
            if (next) {
                EXPECT_EQ(context_->modules[0], loaded) << label;
                loaded->Release();
            }
            if (held) {
                EXPECT_EQ(module->GetGlobalNumber(TextRef("n")), 0.0f) << label;
                module->Release();
            }
            context_->DropModules();
            context_->CollectNodes();
            EXPECT_EQ(context_->modules.count, 0) << label;
            EXPECT_EQ(context_->released.count, 0) << label;
            EXPECT_TRUE(context_->nodes.IsEmpty()) << label;
        }
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// The scene may end inside a program called from the run the host started:
// the callee's run, which holds no reference of its own, outlives the
// caller's hold on it and frees it when it returns.
TEST_F(InstancePurgeTest, ASceneEndInsideACalledProgramFreesTheCallee) {
    for (const char* call : {"call c", "call r = c { .y = 2 }"}) {
        ScriptModule* module =
            Run(std::string("var n = 0\nc: { var y = 1 }\n  Host()\n  n = y\n  return\nb:\n  ") +
                call + "\n  n = n + 10\n  return\n");
        ASSERT_NE(module, nullptr);
        module->AddRef();
        g_host = [&](ProgramInstance&) { context_->DropModules(); };
        EXPECT_TRUE(module->RunProgram(TextRef("b"))) << call;
        EXPECT_EQ(module->GetGlobalNumber(TextRef("n")), 0.0f) << call;
        g_host = nullptr;
        module->Release();
        context_->CollectNodes();
        EXPECT_TRUE(context_->nodes.IsEmpty()) << call;
        EXPECT_EQ(context_->released.count, 0) << call;
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// A host may still hold a module, or a handler of it, after the scene
// ended: its shutdown let the globals go, so none of its programs starts
// again.
TEST_F(InstancePurgeTest, NothingStartsInAModuleThatWasShutDown) {
    ScriptModule* module = Run("var n = 0\nvar a = 0\nr:\n  n = n + 1\n  a[3] = 2\n  return\n");
    ASSERT_NE(module, nullptr);
    module->AddRef();
    ScriptHandlerRef handler;
    handler.Set(module, module->image->FindProgram(TextRef("r")));
    context_->DropModules();
    context_->CollectNodes();
    EXPECT_EQ(module->StartProgram(TextRef("r")), nullptr);
    EXPECT_TRUE(module->RunProgram(TextRef("r")));
    EXPECT_EQ(handler.Start(), nullptr);
    module->CallHandler(handler);
    module->ClearData();
    EXPECT_EQ(module->instances.count, 0);
    EXPECT_TRUE(context_->nodes.IsEmpty());
    handler.Clear();
    module->Release();
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// Calls recurse through fresh instances; each purge takes the callees that
// returned, so the list holds the live chain at every depth and nothing
// once the run is over.
TEST_F(InstancePurgeTest, DeepRecursionLeavesOnlyLiveInstancesListed) {
    ScriptModule* module =
        Run("var result = 0\n"
            "fib: { var n = 0\n var r = 0 }\n"
            "  if n < 2\n"
            "    Depth()\n"
            "    r = n\n"
            "  else\n"
            "    call a = fib { .n = n - 1 }\n"
            "    call b = fib { .n = n - 2 }\n"
            "    r = a.r + b.r\n"
            "  end\n"
            "  return\n"
            "main:\n"
            "  call x = fib { .n = 10 }\n"
            "  result = x.r\n"
            "  return\n"
            "w:\n"
            "  sleep 100\n"
            "  return\n");
    ASSERT_NE(module, nullptr);
    module->PurgeStopped();
    ProgramInstance* sleeper = module->StartProgram(TextRef("w"));
    ASSERT_NE(sleeper, nullptr);
    for (int run = 0; run < 2; ++run) {
        depths_.clear();
        ASSERT_TRUE(module->RunProgram(TextRef("main")));
        EXPECT_EQ(module->GetGlobalNumber(TextRef("result")), 55.0f);
        // 89 leaves; the deepest, fib(1) under fib(2) ... fib(10), under
        // main, beside the sleeper.
        ASSERT_EQ(depths_.size(), 89u);
        EXPECT_EQ(*std::max_element(depths_.begin(), depths_.end()), 12);
        // The shallowest: fib(0) under fib(2), fib(4) ... fib(10).
        EXPECT_EQ(*std::min_element(depths_.begin(), depths_.end()), 8);
        module->PurgeStopped();
        EXPECT_EQ(module->instances.count, 1);
        EXPECT_EQ(module->instances.head, sleeper);
        EXPECT_EQ(Queued(module), 0);
        EXPECT_LE(module->spareCount, kMaxSpareInstances);
        // The results read after each call (n, r) leave their storage for
        // the next calls' variables, a bounded number of blocks of it; the
        // second run's results come out of it.
        EXPECT_GT(module->spareListCounts[2], 0);
        EXPECT_LE(module->spareListCounts[2], kSpareListsPerSize);
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// Kept variable storage carries the names of the list it came from: a
// result array or another program's variables. Each new
// instance's variables and results must still bear its own program's
// names, in kept records and in kept result storage alike.
TEST_F(InstancePurgeTest, KeptVariableStorageTakesEachProgramsOwnNames) {
    ScriptModule* module =
        Run("var result = 0\n"
            "one: { var x = 0\n var y = 0 }\n"
            "  y = x + 1\n"
            "  return\n"
            "two: { var p = 0\n var q = 0 }\n"
            "  q = p * 2\n"
            "  return\n"
            "plain: { var q = 0\n var p = 0 }\n"
            "  p = q - 1\n"
            "  return\n"
            "main:\n"
            "  var s = 0\n"
            "  for i = 1 to 3\n"
            "    call a = one { .x = i }\n"
            "    s = s + a.y\n"
            "    call b = two { .p = a.y }\n"
            "    s = s + b.q\n"
            "    call c = plain { .q = b.q }\n"
            "    s = s + c.p\n"
            "    call one { .x = c.p }\n"
            "  end\n"
            "  call d = two { .p = 5 }\n"
            "  result = s + d.p * 1000 + d.q * 100000\n"
            "  return\n");
    ASSERT_NE(module, nullptr);
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(module->RunProgram(TextRef("main")));
        // i = 1..3: a.y = i + 1, b.q = 2 (i + 1), c.p = b.q - 1.
        EXPECT_EQ(module->GetGlobalNumber(TextRef("result")), 42.0f + 5000.0f + 1000000.0f);
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// A temporary module the host still holds at the scene end moves to the
// outer context with its running instances: what they make afterwards goes
// to the outer context, which outlives the collected one.
TEST_F(InstancePurgeTest, AModuleMovedToTheOuterContextTakesItsInstancesAlong) {
    ScriptContext outer;
    context_->outer = &outer;
    ScriptModule* module = test_support::LoadTestModule(
        *context_, "var n = 0\nw:\n  sleep 100\n  var x = 2\n  n = x + 1\n  return\n",
        "moved.script", kModuleTemporary);
    ASSERT_NE(module, nullptr);
    module->AddRef();
    module->clock = &now_;
    ASSERT_TRUE(module->RunProgram(TextRef("w")));
    ProgramInstance* sleeper = module->instances.tail;
    ASSERT_NE(sleeper, nullptr);
    ASSERT_FALSE(sleeper->IsStopped());
    context_->DropModules();
    context_->CollectNodes();
    EXPECT_EQ(module->context, &outer);
    EXPECT_EQ(sleeper->context, &outer);
    context_.reset();
    now_ = 300.0;
    EXPECT_TRUE(module->RunReady());
    EXPECT_EQ(module->GetGlobalNumber(TextRef("n")), 3.0f);
    module->Release();
    EXPECT_EQ(outer.released.count, 0);
    EXPECT_TRUE(outer.nodes.IsEmpty());
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// ---------------------------------------------------------------------------
// Node blocks and threads

// Nodes made on one thread and released on another go back to their
// context's spare blocks and from there to their heap. Run under the
// sanitizers, this shows every block freed once.
TEST_F(InstancePurgeTest, NodesMadeOnOneThreadMayBeReleasedOnAnother) {
    ScriptModule* module =
        Run("var a = 0\nvar sum = 0\n"
            "make:\n  a = {}\n  a.count = 300\n  for i = 0 to 299\n    a[i] = {i, \"x\" + i}\n"
            "  end\n  return\n"
            "drop:\n  a = 0\n  return\n"
            "add:\n  sum = 0\n  for i = 0 to a.count - 1\n    sum = sum + a[i][0]\n  end\n"
            "  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(module->RunProgram(TextRef("make")));
    std::thread([&] { EXPECT_TRUE(module->RunProgram(TextRef("drop"))); }).join();
    // Made on a thread that has ended, dropped here, made again here from
    // the blocks the context keeps.
    std::thread([&] { EXPECT_TRUE(module->RunProgram(TextRef("make"))); }).join();
    ASSERT_TRUE(module->RunProgram(TextRef("drop")));
    ASSERT_TRUE(module->RunProgram(TextRef("make")));
    ASSERT_TRUE(module->RunProgram(TextRef("add")));
    EXPECT_EQ(module->GetGlobalNumber(TextRef("sum")), 299.0f * 300.0f / 2.0f);
    // The whole context ends on another thread.
    std::thread([&] { context_.reset(); }).join();
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// A context's end gives the blocks it kept for its nodes back to the heap
// they came from.
TEST_F(InstancePurgeTest, AContextsEndGivesItsNodeBlocksBack) {
    bool routed = true;
    HeapStats before{};
    HeapStats during{};
    HeapStats after{};
    std::thread([&] {
        ThreadMemory memory;
        memory.Attach(0);
        Mspace* heap = CreateMspace(nullptr, 0, true);
        ASSERT_NE(heap, nullptr);
        {
            HeapScope scope(heap);
            // The sanitizer builds leave operator new to the C library.
            MspaceStats(&before, heap);
            delete new int(1);
            auto* probe = new int(2);
            MspaceStats(&during, heap);
            routed = during.usedBlocks > before.usedBlocks;
            delete probe;
            MspaceStats(&before, heap);
            {
                ScriptContext context;
                ScriptModule* module =
                    RunIn(context,
                          "var a = {}\na.count = 2000\nfor i = 0 to 1999\n  a[i] = {i}\nend\n"
                          "a = 0\n");
                ASSERT_NE(module, nullptr);
                MspaceStats(&during, heap);
            }
            MspaceStats(&after, heap);
        }
        DestroyMspace(heap);
        memory.Detach();
    }).join();
    if (!routed) GTEST_SKIP() << "operator new does not use the engine's heaps in this build";
    // The dropped nodes' blocks may be kept for reuse while the context
    // lives; none is left once it is gone.
    EXPECT_GT(during.usedBlocks, before.usedBlocks);
    EXPECT_EQ(after.usedBlocks, before.usedBlocks);
    EXPECT_EQ(after.usedBytes, before.usedBytes);
}

}  // namespace
