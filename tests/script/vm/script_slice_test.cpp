// Time slices driven from scripts: createSlice, execute, finished, clear,
// timeDelta, the slice checks of loops, membership of started programs and
// the life of a slice with the values that hold it. Time limits are timed
// on the monotonic clock with bounds many times the limit.
#include "script/vm/script_slice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>

#include "wait_test_fixture.h"

using namespace script;

namespace {

using wait_test::WaitTest;

// Loops of a module in slice mode carry slice checks.
const std::string kSliceMode = "[mode] = {\r\nslice = 1\r\n}\r\n";

const std::string kSpinners =
    "var n = 0\n"
    "var m = 0\n"
    "var s = 0\n"
    "var fin = -1\n"
    "spin:\n"
    "  fork spin2\n"
    "  while 1\n"
    "    n = n + 1\n"
    "  end\n"
    "  return\n"
    "spin2:\n"
    "  while 1\n"
    "    m = m + 1\n"
    "  end\n"
    "  return\n"
    "nap:\n"
    "  sleep 100\n"
    "  return\n"
    "make:\n"
    "  s = createSlice(program spin)\n"
    "  return\n"
    "makeNap:\n"
    "  s = createSlice(program nap)\n"
    "  return\n"
    "go0:\n"
    "  execute(s, 0)\n"
    "  fin = finished(s)\n"
    "  return\n"
    "goShort:\n"
    "  execute(s, 0.05)\n"
    "  return\n"
    "goNaN:\n"
    "  var z = 0\n"
    "  execute(s, z / z)\n"
    "  return\n"
    "drop:\n"
    "  s = 0\n"
    "  return\n"
    "stopAll:\n"
    "  clear(s)\n"
    "  fin = finished(s)\n"
    "  return\n";

class ScriptSliceTest : public WaitTest {
protected:
    ScriptModule* Spinners() { return Run(kSliceMode + kSpinners); }
    ScriptSlice* SliceOf(ScriptModule* module) {
        return Object<ScriptSlice>(module, "s", kScriptSlice);
    }
    static double Timed(ScriptModule* module, const char* program) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(module->RunProgram(TextRef(program)));
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

TEST_F(ScriptSliceTest, ALimitOfZeroEndsAtTheFirstCheckPastTheSteps) {
    ScriptModule* module = Spinners();
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(Runs(module, "make"));
    ScriptSlice* slice = SliceOf(module);
    ASSERT_NE(slice, nullptr);
    EXPECT_EQ(slice->referenceCount, 1);
    ASSERT_EQ(slice->instances.count, 1);
    ProgramInstance* spin = slice->instances.head;
    EXPECT_EQ(spin->slice, slice);
    // Started up to its start marker only.
    EXPECT_EQ(Number(module, "n"), 0.0f);

    ASSERT_TRUE(Runs(module, "go0"));
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    // Each turn of the loop is at least its check and its jump back, and
    // the first check past 1024 steps ends the run.
    const float n = Number(module, "n");
    EXPECT_GT(n, 0.0f);
    EXPECT_LE(n, 513.0f);
    EXPECT_EQ(slice->expiryCount, 1);
    EXPECT_EQ(slice->runCount, 1);
    EXPECT_NE(spin->flags & kInstanceSliceWait, 0u);
    // The program spin started joined the slice, but the pass ended with
    // the expiry before reaching it.
    ASSERT_EQ(slice->instances.count, 2);
    EXPECT_EQ(Number(module, "m"), 0.0f);
    EXPECT_EQ(Number(module, "fin"), 0.0f);

    // The per-frame loops leave slice members in their slice wait alone;
    // the started one yields at its first check on the expired slice.
    EXPECT_FALSE(module->RunInstances());
    context_.Update();
    EXPECT_EQ(Number(module, "n"), n);
    EXPECT_EQ(Number(module, "m"), 0.0f);

    // The next run goes on where the last one stopped.
    ASSERT_TRUE(Runs(module, "go0"));
    EXPECT_GT(Number(module, "n"), n);
    EXPECT_EQ(slice->runCount, 2);
}

TEST_F(ScriptSliceTest, ARunUsesItsTimeLimit) {
    ScriptModule* module = Spinners();
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(Runs(module, "make"));
    const double seconds = Timed(module, "goShort");
    EXPECT_GE(seconds, 0.05);
    EXPECT_LT(seconds, 1.0);
    EXPECT_GT(Number(module, "n"), 0.0f);
    EXPECT_EQ(SliceOf(module)->expiryCount, 1);
}

// Members that only wait never reach a slice check; the run passes over
// them until its time is used, and then ends.
TEST_F(ScriptSliceTest, ARunOfWaitingMembersEndsWhenItsTimeIsUsed) {
    ScriptModule* module = Spinners();
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(Runs(module, "makeNap"));
    const double seconds = Timed(module, "goShort");
    EXPECT_GE(seconds, 0.05);
    EXPECT_LT(seconds, 1.0);
    ScriptSlice* slice = SliceOf(module);
    ASSERT_EQ(slice->instances.count, 1);
    EXPECT_NE(slice->instances.head->flags & kInstanceTimeWait, 0u);
    EXPECT_EQ(slice->runCount, 1);
    // A limit that is not a number is used up at once.
    EXPECT_LT(Timed(module, "goNaN"), 1.0);
    EXPECT_EQ(slice->runCount, 2);
}

TEST_F(ScriptSliceTest, ASliceWhoseMembersStopEndsItsRunEarly) {
    ScriptModule* module = Run(kSliceMode +
                               "var k = 0\n"
                               "var fin = 0\n"
                               "short:\n"
                               "  for i = 1 to 10\n"
                               "    k = k + 1\n"
                               "  end\n"
                               "  return\n"
                               "go:\n"
                               "  var s = createSlice(program short)\n"
                               "  fin = finished(s)\n"
                               "  execute(s, 30)\n"
                               "  fin = fin + 10 * finished(s)\n"
                               "  return\n");
    ASSERT_NE(module, nullptr);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Runs(module, "go"));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 3.0);
    EXPECT_EQ(Number(module, "k"), 10.0f);
    EXPECT_EQ(Number(module, "fin"), 10.0f);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// A member's program starts up to its start marker before its arguments
// are bound, however long its parameters take: a slice check there does
// not yield, or the arguments would find no variables and the rest of the
// parameters would overwrite them when the program goes on.
TEST_F(ScriptSliceTest, AProgramStartedInASliceTakesItsArgumentsAfterItsParameters) {
    for (const char* start : {"call p { .k = 1 }", "fork p { .k = 1 }"}) {
        SCOPED_TRACE(start);
        hooks_.errors.clear();
        ScriptModule* module = Run(kSliceMode + "var log = \"\"\nvar s\n" +
                                   "p: { var m = 0\n"
                                   "  for i = 1 to 3000\n"
                                   "    m = m + 1\n"
                                   "  end\n"
                                   "  var k = 5 }\n"
                                   "  log = log + \"k\" + k\n"
                                   "  return\n"
                                   "member:\n  " +
                                   start +
                                   "\n  return\n"
                                   "go:\n"
                                   "  s = createSlice(program member)\n"
                                   "  execute(s, 0)\n"
                                   "  execute(s, 30)\n"
                                   "  return\n");
        ASSERT_NE(module, nullptr);
        ASSERT_TRUE(Runs(module, "go"));
        EXPECT_EQ(Dump(module, "log"), "\"k1\"");
        EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    }
}

// A member's call, fork or goto whose block waits (a program it calls
// yields at a slice check) holds the started program until the block
// ends: the slice's passes meanwhile leave it alone, and it runs with
// every argument the block set.
TEST_F(ScriptSliceTest, AStartedProgramWaitsForItsBlockToEnd) {
    for (const char* start :
         {"call p { .a = 1\n    call q\n    .a = 3 }", "fork p { .a = 1\n    call q\n    .a = 3 }",
          "goto p { .a = 1\n    call q\n    .a = 3 }"}) {
        SCOPED_TRACE(start);
        hooks_.errors.clear();
        ScriptModule* module = Run(kSliceMode + "var log = \"\"\nvar s\n" +
                                   "q:\n"
                                   "  var m = 0\n"
                                   "  for i = 1 to 3000\n"
                                   "    m = m + 1\n"
                                   "  end\n"
                                   "  log = log + \"q\"\n"
                                   "  return\n"
                                   "p: { var a = 0 }\n"
                                   "  log = log + \"p\" + a\n"
                                   "  return\n"
                                   "member:\n  " +
                                   start +
                                   "\n  return\n"
                                   "go:\n"
                                   "  s = createSlice(program member)\n"
                                   "  execute(s, 0)\n"
                                   "  execute(s, 30)\n"
                                   "  return\n");
        ASSERT_NE(module, nullptr);
        ASSERT_TRUE(Runs(module, "go"));
        EXPECT_EQ(Dump(module, "log"), "\"qp3\"");
        EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
        EXPECT_TRUE(SliceOf(module)->Finished());
    }
}

// Records that ran as members of a slice become the module's spares once
// they stop, and calls from outside any slice take them: a spare holds no
// slice and no slice link, which such a call does not clear again.
TEST_F(ScriptSliceTest, RecordsOfStoppedMembersServeCallsOutsideTheSlice) {
    ScriptModule* module = Run(kSliceMode +
                               "var k = 0\n"
                               "inc: { var n = 0 }\n"
                               "  k = k + n\n"
                               "  return\n"
                               "member:\n"
                               "  call inc { .n = 1 }\n"
                               "  call inc { .n = 1 }\n"
                               "  return\n"
                               "go:\n"
                               "  var s = createSlice(program member)\n"
                               "  execute(s, 30)\n"
                               "  return\n"
                               "after:\n"
                               "  for i = 1 to 3\n"
                               "    call inc { .n = 100 }\n"
                               "  end\n"
                               "  return\n");
    ASSERT_NE(module, nullptr);
    const auto unsliced = [](const ProgramInstance* record) {
        return record->slice == nullptr && record->sliceLink.self == nullptr &&
               record->sliceLink.prev == nullptr && record->sliceLink.next == nullptr;
    };
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(Runs(module, "go"));
        context_.Update();
        EXPECT_GT(module->spareCount, 0);
        ASSERT_TRUE(Runs(module, "after"));
        for (const ProgramInstance* i = module->instances.head; i != nullptr;
             i = i->moduleLink.next) {
            EXPECT_TRUE(unsliced(i));
        }
        for (const ProgramInstance* spare = module->spareInstances; spare != nullptr;
             spare = spare->moduleLink.next) {
            EXPECT_TRUE(unsliced(spare));
        }
    }
    EXPECT_EQ(Number(module, "k"), 2.0f * (2.0f + 300.0f));
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

TEST_F(ScriptSliceTest, ClearStopsEveryMember) {
    ScriptModule* module = Spinners();
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(Runs(module, "make"));
    ASSERT_TRUE(Runs(module, "go0"));
    ScriptSlice* slice = SliceOf(module);
    ASSERT_EQ(slice->instances.count, 2);
    ProgramInstance* spin = slice->instances.head;
    ProgramInstance* spin2 = slice->instances.tail;
    ++spin->referenceCount;
    ++spin2->referenceCount;
    ASSERT_TRUE(Runs(module, "stopAll"));
    EXPECT_EQ(Number(module, "fin"), 1.0f);
    EXPECT_TRUE(spin->IsStopped());
    EXPECT_TRUE(spin2->IsStopped());
    EXPECT_EQ(spin->slice, nullptr);
    spin->Release();
    spin2->Release();
    // The slice lives on with its value, empty.
    EXPECT_EQ(SliceOf(module), slice);
    context_.Update();
    EXPECT_EQ(module->instances.count, 0);
}

TEST_F(ScriptSliceTest, TheLastValueToGoStopsTheMembers) {
    ScriptModule* module = Spinners();
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(Runs(module, "makeNap"));
    ProgramInstance* nap = SliceOf(module)->instances.head;
    ++nap->referenceCount;
    EXPECT_FALSE(nap->IsStopped());
    ASSERT_TRUE(Runs(module, "drop"));
    EXPECT_TRUE(nap->IsStopped());
    EXPECT_EQ(nap->slice, nullptr);
    nap->Release();

    // A slice made and not kept is gone with its statement.
    ScriptModule* other =
        Run("nap:\n  sleep 100\n  return\nloose:\n  createSlice(program nap)\n  return\n");
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(Runs(other, "loose"));
    // The caller and the program it put in the slice, both stopped.
    ASSERT_EQ(other->instances.count, 2);
    EXPECT_TRUE(other->instances.tail->IsStopped());
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// A store that fails leaves its value to nobody: a new slice that only the
// value held goes with it, and stops its member.
TEST_F(ScriptSliceTest, ANewSliceWhoseStoreFailsGoesWithTheValue) {
    // Each store's text before and after the new slice.
    const std::pair<const char*, const char*> stores[] = {
        {"a.x = ", ""},                // no such element
        {"a[-1] = ", ""},              // no such index
        {"n[0] = ", ""},               // not an array
        {"a[(0, 0)] = ", ""},          // a path into no array
        {"n.x = ", ""},                // not a vector
        {"timeDelta() = ", ""},        // not a variable
        {"a[-1] = &", ""},             // the same, shared
        {"call r = p { .z = ", " }"},  // no such variable in the callee
    };
    for (const auto& [before, after] : stores) {
        SCOPED_TRACE(before);
        hooks_.errors.clear();
        ScriptModule* module = Run(std::string("var a = {}\nvar n = 5\n"
                                               "nap:\n  sleep 100\n  return\n"
                                               "p:\n  return\n"
                                               "go:\n  ") +
                                   before + "createSlice(program nap)" + after + "\n  return\n");
        ASSERT_NE(module, nullptr);
        ASSERT_TRUE(Runs(module, "go"));
        EXPECT_EQ(hooks_.errors.size(), 1u);
        // Every instance stopped, the member among them.
        int32_t running = 0;
        for (ProgramInstance* i = module->instances.head; i != nullptr; i = i->moduleLink.next)
            running += i->IsStopped() ? 0 : 1;
        EXPECT_EQ(running, 0);
    }
}

// The new member's parameters stop the program that makes the slice, before
// createSlice returns: nothing takes the new slice, which goes with the call
// and stops its member. With the slice's value kept, or made by a caller
// that is not stopped, the member sleeps on.
TEST_F(ScriptSliceTest, ANewSliceWhoseCallerStoppedGoesWithTheCall) {
    RegisterProgramFunctions(table_);
    ScriptModule* module =
        Run("var s\n"
            "var stop = 1\n"
            "nap: { var x = 0\n"
            "  if stop\n"
            "    clearState(program main)\n"
            "  end }\n"
            "  sleep 100\n"
            "  return\n"
            "main:\n"
            "  s = createSlice(program nap)\n"
            "  return\n");
    ASSERT_NE(module, nullptr);
    const int32_t nap = module->image->FindProgram(TextRef("nap"));
    auto naps = [&](bool stopped) {
        int32_t n = 0;
        for (ProgramInstance* p = module->instances.head; p != nullptr; p = p->moduleLink.next) {
            if (p->programIndex == nap && p->IsStopped() == stopped) ++n;
        }
        return n;
    };
    ASSERT_TRUE(Runs(module, "main"));
    EXPECT_EQ(SliceOf(module), nullptr);
    EXPECT_EQ(naps(false), 0);
    EXPECT_EQ(naps(true), 1);

    module->SetGlobalNumber(TextRef("stop"), 0.0f);
    ASSERT_TRUE(Runs(module, "main"));
    ASSERT_NE(SliceOf(module), nullptr);
    EXPECT_EQ(naps(false), 1);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// The node list links both ways, and each spare block is kept once: a
// node released twice breaks one or the other.
void ExpectSoundNodeList(const ScriptNodeList& nodes) {
    for (const ScriptValueNode* node = &nodes.head; node != &nodes.tail; node = node->next) {
        ASSERT_NE(node->next, nullptr);
        ASSERT_EQ(node->next->prev, node);
    }
    std::set<const void*> spares;
    const void* block = nodes.spareBlocks;
    for (int32_t i = 0; i < nodes.spareCount; ++i) {
        ASSERT_NE(block, nullptr);
        ASSERT_TRUE(spares.insert(block).second) << "spare block kept twice";
        block = *static_cast<void* const*>(block);
    }
    EXPECT_EQ(block, nullptr);
}

// Hooks that let a test act when an instance stops, installed for their
// life: the hooks they replaced come back when they go, before the
// fixture's end drops the modules.
class StopActionHooks : public test_support::RecordingHooks<> {
public:
    explicit StopActionHooks(const NativeModuleTable& table)
        : RecordingHooks(table), replaced_(&RunHooks()) {
        InstallScriptRunHooks(this);
    }
    ~StopActionHooks() override { InstallScriptRunHooks(replaced_); }
    void CloseWatches(ProgramInstance& instance) override {
        if (onStop) onStop(instance);
    }
    std::function<void(ProgramInstance&)> onStop;

private:
    ScriptRunHooks* replaced_;
};

// A call's result holds the last value of a slice: its cleanup stops the
// slice's member, and what that stop runs stops the caller and starts a
// program whose variables may take the storage the caller's stop kept. The
// cleanup goes on without touching them, and releases each node once, for
// a result short enough to keep its storage and for one too long.
TEST_F(ScriptSliceTest, ACleanupThatStopsItsCallerLeavesTheNextInstanceAlone) {
    const char* results[] = {
        "p: { var sl = 0\n var b = 1\n var c = 2 }\n",
        "p: { var sl = 0\n var b = 1\n var c = 2\n var d = 3\n var e = 4\n var f = 5\n"
        " var h = 6\n var j = 7\n var k = 8 }\n",
    };
    for (const char* result : results) {
        SCOPED_TRACE(result);
        ScriptModule* module = Run(kSliceMode +
                                   "var g = 0\n"
                                   "spin:\n"
                                   "  sleep 100\n"
                                   "  return\n"
                                   "q: { var a = 7\n var b = 8\n var c = 9 }\n"
                                   "  sleep 100\n"
                                   "  return\n" +
                                   result +
                                   "  sl = createSlice(program spin)\n"
                                   "  return\n"
                                   "main:\n"
                                   "  for i = 1 to 1\n"
                                   "    call x = p\n"
                                   "    g = g + x.b\n"
                                   "  end\n"
                                   "  g = 100\n"
                                   "  return\n");
        ASSERT_NE(module, nullptr);
        const int32_t spin = module->image->FindProgram(TextRef("spin"));
        StopActionHooks stopHooks{table_};
        ProgramInstance* main = nullptr;
        ProgramInstance* q = nullptr;
        stopHooks.onStop = [&](ProgramInstance& instance) {
            if (instance.programIndex != spin || main == nullptr || q != nullptr) return;
            main->Stop();
            q = module->StartProgram(TextRef("q"));
            if (q != nullptr) ++q->referenceCount;
        };
        main = module->StartProgram(TextRef("main"));
        ASSERT_NE(main, nullptr);
        ++main->referenceCount;
        main->Resume();

        EXPECT_TRUE(main->IsStopped());
        EXPECT_EQ(Number(module, "g"), 1.0f);
        ExpectSoundNodeList(context_.nodes);
        ASSERT_NE(q, nullptr);
        ASSERT_EQ(q->variables.count, 3);
        const float expected[] = {7.0f, 8.0f, 9.0f};
        for (int32_t i = 0; i < 3; ++i) {
            const ScriptValueNode* node = q->variables[i].node;
            ASSERT_NE(node, nullptr) << i;
            EXPECT_EQ(node->type, kScriptNumber) << i;
            EXPECT_EQ(node->number, expected[i]) << i;
            EXPECT_EQ(node->referenceCount, 1) << i;
        }
        EXPECT_TRUE(stopHooks.errors.empty()) << stopHooks.errors[0];
        q->Stop();
        q->Release();
        main->Release();
        ExpectSoundNodeList(context_.nodes);
    }
}

// The stop of an instance lets go of its variable holding a slice, whose
// member's stop runs a hook that rewinds the instance: the new run keeps
// its variables and makes their nodes, and its own stop releases them.
TEST_F(ScriptSliceTest, AnInstanceRewoundWhileItsVariablesGoRunsAgainWithThem) {
    ScriptModule* module = Run(kSliceMode +
                               "var g = 0\n"
                               "spin:\n"
                               "  sleep 100\n"
                               "  return\n"
                               "main:\n"
                               "  var sl = createSlice(program spin)\n"
                               "  var k = 5\n"
                               "  g = g + k\n"
                               "  return\n");
    ASSERT_NE(module, nullptr);
    const int32_t spin = module->image->FindProgram(TextRef("spin"));
    const int32_t nodes = context_.nodes.Count();
    StopActionHooks stopHooks{table_};
    ProgramInstance* main = nullptr;
    int rewinds = 0;
    stopHooks.onStop = [&](ProgramInstance& instance) {
        if (instance.programIndex != spin || main == nullptr || rewinds > 0) return;
        ++rewinds;
        main->Rewind();
    };
    main = module->StartProgram(TextRef("main"));
    ASSERT_NE(main, nullptr);
    ++main->referenceCount;
    // The rewound run goes on in the same run loop, makes a slice of its
    // own and stops again.
    main->Resume();
    stopHooks.onStop = nullptr;
    ASSERT_EQ(rewinds, 1);
    EXPECT_TRUE(main->IsStopped());
    EXPECT_EQ(Number(module, "g"), 10.0f);
    EXPECT_EQ(main->variables.count, 0);
    main->Release();
    context_.Update();
    ExpectSoundNodeList(context_.nodes);
    EXPECT_EQ(context_.nodes.Count(), nodes);
    EXPECT_EQ(module->instances.count, 0);
    EXPECT_TRUE(stopHooks.errors.empty()) << stopHooks.errors[0];
}

TEST_F(ScriptSliceTest, AMemberMayDropTheLastValueWhileTheSliceRuns) {
    ScriptModule* module = Run(kSliceMode +
                               "var s = 0\n"
                               "var n = 0\n"
                               "var after = 0\n"
                               "selfDrop:\n"
                               "  s = 0\n"
                               "  while 1\n"
                               "    n = n + 1\n"
                               "  end\n"
                               "  return\n"
                               "go:\n"
                               "  var t = createSlice(program selfDrop)\n"
                               "  s = t\n"
                               "  t = 0\n"
                               "  execute(s, 0)\n"
                               "  after = 1\n"
                               "  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(Runs(module, "go"));
    EXPECT_EQ(Number(module, "after"), 1.0f);
    EXPECT_GT(Number(module, "n"), 0.0f);
    // The member was stopped when the run let go of the slice.
    context_.Update();
    EXPECT_EQ(module->instances.count, 0);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// "clear" stops the members one by one; a member's stop may let go of the
// last value that holds the slice (the member's own local, or a callee's
// that the member waits for): the slice outlives the loop and goes after
// it. (Run under valgrind: the loop read the freed slice.)
TEST_F(ScriptSliceTest, AClearWhoseStopsLetGoOfTheSliceEndsWithTheSlice) {
    for (const char* holder : {"member", "callee"}) {
        SCOPED_TRACE(holder);
        hooks_.errors.clear();
        ScriptModule* module =
            Run("var s = 0\n"
                "var log = \"\"\n"
                "drop:\n"
                "  var me = s\n"
                "  s = 0\n"
                "  clear(me)\n"
                "  log = log + \"d\"\n"
                "  return\n"
                "member:\n"
                "  call drop\n"
                "  log = log + \"m\"\n"
                "  return\n"
                "go:\n"
                "  s = createSlice(program " +
                std::string(holder == std::string("member") ? "drop" : "member") +
                ")\n"
                "  return\n");
        ASSERT_NE(module, nullptr);
        ASSERT_TRUE(Runs(module, "go"));
        ASSERT_NE(SliceOf(module), nullptr);
        // The frame's ready pass runs the member, which stops inside its
        // "clear" with everything it waits for.
        context_.Update();
        EXPECT_EQ(Dump(module, "log"), "\"\"");
        EXPECT_EQ(SliceOf(module), nullptr);
        context_.Update();
        EXPECT_EQ(module->instances.count, 0);
        EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    }
}

// A stop that lets go of a slice stops its members, and their close hooks
// may stop the first instance again while its stop still walks its locals
// or value slots: the nested stop finds them empty, and what each held is
// released once.
TEST_F(ScriptSliceTest, AStopReenteredFromItsSlotsReleasesEachSlotOnce) {
    StopActionHooks hooks{table_};
    int32_t member = -1;
    ProgramInstance* stopAgain = nullptr;
    hooks.onStop = [&](ProgramInstance& instance) {
        if (instance.programIndex == member && stopAgain != nullptr) {
            ProgramInstance* stopping = stopAgain;
            stopAgain = nullptr;
            stopping->Stop();
        }
    };
    // In go, hold's variables come back as the call's result, an array
    // whose node holds the slice, in a value slot that go's return
    // releases, with text slots before and after it. In keep, a local holds
    // the slice in an array, and the return lets the locals go.
    ScriptModule* module = Run(kSliceMode +
                               "var t = \"\"\n"
                               "var r = 0\n"
                               "nap:\n"
                               "  sleep 100\n"
                               "  return\n"
                               "hold: { var s = 0\n var k = 1 }\n"
                               "  s = createSlice(program nap)\n"
                               "  return\n"
                               "go:\n"
                               "  t = \"a\" + t\n"
                               "  call x = hold\n"
                               "  t = t + \"b\" + x.k\n"
                               "  return\n"
                               "keep:\n"
                               "  var v = {createSlice(program nap), 2}\n"
                               "  var w = \"c\"\n"
                               "  t = t + w + v[1]\n"
                               "  return\n"
                               "fill:\n"
                               "  r = {1, 2, 3, 4, 5, 6, 7, 8}\n"
                               "  return\n");
    ASSERT_NE(module, nullptr);
    member = module->image->FindProgram(TextRef("nap"));
    ASSERT_GE(member, 0);
    for (const char* program : {"go", "go", "keep", "keep"}) {
        SCOPED_TRACE(program);
        ProgramInstance* outer = module->StartProgram(TextRef(program));
        ASSERT_NE(outer, nullptr);
        ++outer->referenceCount;
        stopAgain = outer;
        outer->Resume();
        // The member's close stopped the instance again.
        EXPECT_EQ(stopAgain, nullptr);
        EXPECT_TRUE(outer->IsStopped());
        outer->Release();
        ExpectSoundNodeList(context_.nodes);
        context_.Update();
        EXPECT_EQ(module->instances.count, 0);
    }
    EXPECT_EQ(Dump(module, "t"), "\"aab1b1c2c2\"");
    // A node released twice would have gone back to the spare blocks twice,
    // and the next nodes made would share it.
    ASSERT_TRUE(Runs(module, "fill"));
    EXPECT_EQ(Dump(module, "r"), "{1, 2, 3, 4, 5, 6, 7, 8}");
    ExpectSoundNodeList(context_.nodes);
    EXPECT_TRUE(hooks.errors.empty()) << hooks.errors[0];
}

TEST_F(ScriptSliceTest, TimeDeltaIsTheClocksLastStep) {
    clock_[0] = 3.0;
    clock_[1] = 0.25;
    ScriptModule* module = Run("var d = -1\nstep:\n  d = timeDelta()\n  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(Runs(module, "step"));
    EXPECT_EQ(Number(module, "d"), 0.25f);
    module->clock = nullptr;
    ASSERT_TRUE(Runs(module, "step"));
    EXPECT_EQ(hooks_.errors, std::vector<std::string>{"Time not available"});
    EXPECT_EQ(Dump(module, "d"), "<0>");
}

// A store whose old value is the last hold on a slice that the storing
// instance is a member of: the slice's release stops that instance, and
// its stop clears its value slots and lets its variables go while the
// store is under way. The new value is stored all the same, into a global
// (where it stays) or into a variable of the stopped instance (which goes
// with it, and the new slice with it).
TEST_F(ScriptSliceTest, AStoreWhoseOldSliceStopsTheStorerKeepsTheNewValue) {
    // A global: p's first run makes the slice of the second, which stores
    // the next one over it.
    ScriptModule* module =
        Run("var s\nvar k = 0\n"
            "p:\n  k = k + 1\n  if k < 3\n    s = createSlice(program p)\n  end\n  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(Runs(module, "p"));
    ScriptSlice* first = SliceOf(module);
    ASSERT_NE(first, nullptr);
    context_.Update();
    EXPECT_EQ(module->GetGlobalNumber(TextRef("k")), 3.0f);
    ScriptSlice* second = SliceOf(module);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->referenceCount, 1);
    ExpectSoundNodeList(context_.nodes);

    // A variable: q holds its own slice in t, and only there; the new
    // value is stored plainly, and shared.
    for (const char* store : {"t = createSlice(program r)", "t = &createSlice(program r)"}) {
        SCOPED_TRACE(store);
        module = Run(std::string("var s\nvar made = 0\n"
                                 "q:\n  var t = s\n  s = 0\n  ") +
                     store +
                     "\n  made = 1\n  return\n"
                     "r:\n  sleep 100\n  return\n"
                     "go:\n  s = createSlice(program q)\n  return\n");
        ASSERT_NE(module, nullptr);
        const int32_t nodes = context_.NodeCount();
        ASSERT_TRUE(Runs(module, "go"));
        context_.Update();
        EXPECT_EQ(module->GetGlobalNumber(TextRef("made")), 0.0f);
        EXPECT_EQ(SliceOf(module), nullptr);
        // q, r and their slices are gone, and every node their stops let go.
        for (ProgramInstance* p = module->instances.head; p != nullptr; p = p->moduleLink.next) {
            EXPECT_TRUE(p->IsStopped());
        }
        EXPECT_EQ(context_.NodeCount(), nodes);
        ExpectSoundNodeList(context_.nodes);
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

}  // namespace

// A pass goes over the members in list order, oldest first, and reaches
// the members that runs of the pass made: with no time to spend, a
// program a member forked still runs before the run ends.
TEST_F(ScriptSliceTest, APassRunsTheMembersItsRunsMade) {
    ScriptModule* module = Run(kSliceMode +
                               "var log = \"\"\n"
                               "var fin = -1\n"
                               "c:\n"
                               "  log = log + \"c\"\n"
                               "  return\n"
                               "b:\n"
                               "  log = log + \"b\"\n"
                               "  fork c\n"
                               "  return\n"
                               "a:\n"
                               "  log = log + \"a\"\n"
                               "  fork b\n"
                               "  return\n"
                               "go:\n"
                               "  var s = createSlice(program a)\n"
                               "  execute(s, 0)\n"
                               "  fin = finished(s)\n"
                               "  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(Runs(module, "go"));
    EXPECT_EQ(Dump(module, "log"), "\"abc\"");
    EXPECT_EQ(Number(module, "fin"), 1.0f);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

TEST_F(ScriptSliceTest, ProgramsForkingOneAnotherWithoutEndUseUpThePass) {
    // Each run forks the next member and ends: the pass would never reach
    // its end, but the steps they leave bring the budget check.
    ScriptModule* module = Run(kSliceMode +
                               "var runs = 0\n"
                               "var fin = -1\n"
                               "a:\n"
                               "  runs = runs + 1\n"
                               "  fork a\n"
                               "  return\n"
                               "go:\n"
                               "  var s = createSlice(program a)\n"
                               "  execute(s, 0)\n"
                               "  fin = finished(s)\n"
                               "  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(Runs(module, "go"));
    EXPECT_GT(Number(module, "runs"), 1.0f);
    EXPECT_EQ(Number(module, "fin"), 0.0f);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}
