// Events and the waits of program instances: events made, signalled and
// discarded by scripts, the shell's event list, condition waits on events,
// sleeps on the module clock, and the two per-frame loops.
#include "script/vm/script_event.h"

#include <gtest/gtest.h>

#include "wait_test_fixture.h"

using namespace script;

namespace {

using wait_test::Str;
using wait_test::WaitTest;

using ScriptEventTest = WaitTest;

TEST_F(ScriptEventTest, ScriptsCreateSignalAndDiscardEvents) {
    ScriptModule* module =
        Run("var e = CreateEvent()\n"
            "var a0 = active(e)\n"
            "var d0 = e\n"
            "signal(e)\n"
            "var a1 = active(e)\n"
            "var d1 = e\n"
            "var f = CreateEvent()\n"
            "discard(f)\n"
            "var a2 = active(f)\n"
            "discard(e)\n");
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    EXPECT_EQ(Number(module, "a0"), 1.0f);
    EXPECT_EQ(Number(module, "a1"), 0.0f);
    EXPECT_EQ(Number(module, "a2"), 0.0f);
    // A copy shares the event, so it shows the later state too.
    EXPECT_EQ(Dump(module, "d0"), "event: signaled");
    EXPECT_EQ(Dump(module, "f"), "event: discarded");
    // Signalled is told before discarded.
    EXPECT_EQ(Dump(module, "e"), "event: signaled");
    ScriptEvent* e = Object<ScriptEvent>(module, "e", kScriptEvent);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->IsSignalled());
    EXPECT_TRUE(e->IsDiscarded());
    // The list's reference and one per variable that holds it.
    ASSERT_EQ(events_.Count(), 2);
    EXPECT_EQ(events_.At(0), e);
    EXPECT_EQ(e->referenceCount, 4);
}

TEST_F(ScriptEventTest, WrongArgumentsAreNotMatched) {
    ScriptModule* module = Run("var a = 5\na = active(1)\nsignal(\"x\")\n");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(hooks_.errors, (std::vector<std::string>{"Function not found: active(num)",
                                                       "Function not found: signal(str)"}));
    EXPECT_EQ(Dump(module, "a"), "<0>");
}

TEST_F(ScriptEventTest, TheListFreesEventsOnlyItHolds) {
    ScriptModule* module =
        Run("var kept = CreateEvent()\n"
            "var dropped = CreateEvent()\n"
            "dropped = 0\n"
            "CreateEvent()\n");
    ASSERT_NE(module, nullptr);
    ASSERT_EQ(events_.Count(), 3);
    // The temporary's reservation was released after the statement.
    EXPECT_EQ(events_.At(2)->referenceCount, 1);
    EXPECT_EQ(events_.At(1)->referenceCount, 1);
    ScriptEvent* kept = events_.At(0);
    EXPECT_EQ(kept->referenceCount, 2);
    events_.FreeUnreferenced();
    ASSERT_EQ(events_.Count(), 1);
    EXPECT_EQ(events_.At(0), kept);
    // Shut-down drops the list's reference; the variable still holds one.
    events_.ReleaseAll();
    EXPECT_EQ(events_.Count(), 0);
    EXPECT_EQ(kept->referenceCount, 1);
    EXPECT_EQ(Dump(module, "kept"), "event: active");
}

TEST_F(ScriptEventTest, WithoutAListValuesAloneHoldAnEvent) {
    context_.events = nullptr;
    ScriptModule* module = Run("var e = CreateEvent()\nvar c = e\n");
    ASSERT_NE(module, nullptr);
    ScriptEvent* e = Object<ScriptEvent>(module, "e", kScriptEvent);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->referenceCount, 2);
    EXPECT_EQ(events_.Count(), 0);
}

TEST_F(ScriptEventTest, ASharedOrReplacedNewEventIsHeldByItsVariable) {
    // The call's reserved result holds the only reference until the store.
    context_.events = nullptr;
    ScriptModule* module =
        Run("var e = *CreateEvent()\n"
            "var f\n"
            "f = &CreateEvent()\n"
            "var a = active(*CreateEvent())\n");
    ASSERT_NE(module, nullptr);
    for (const char* name : {"e", "f"}) {
        ScriptEvent* event = Object<ScriptEvent>(module, name, kScriptEvent);
        ASSERT_NE(event, nullptr) << name;
        EXPECT_EQ(event->referenceCount, 1) << name;
        EXPECT_TRUE(event->IsActive()) << name;
    }
    EXPECT_EQ(Number(module, "a"), 1.0f);
}

TEST_F(ScriptEventTest, ANewEventTestedAsAConditionIsReleased) {
    // A share or replace holds the call's event without a reference: the
    // call's result goes after the test, as a plain result does.
    struct Case {
        const char* source;
        float n;
        int32_t events;
    };
    const Case cases[] = {
        {"var n = 0\n"
         "if CreateEvent()\n"
         "  n = n + 1\n"
         "end\n"
         "if not CreateEvent()\n"
         "  n = n + 10\n"
         "end\n",
         1.0f, 2},
        {"var n = 0\n"
         "if &CreateEvent()\n"
         "  n = n + 1\n"
         "end\n"
         "while *CreateEvent()\n"
         "  n = n + 10\n"
         "  break\n"
         "end\n"
         "sleep &CreateEvent()\n",
         11.0f, 3},
    };
    for (const Case& c : cases) {
        const int32_t before = events_.Count();
        ScriptModule* module = Run(c.source);
        ASSERT_NE(module, nullptr) << c.source;
        EXPECT_EQ(Number(module, "n"), c.n) << c.source;
        // Only the list holds them.
        ASSERT_EQ(events_.Count() - before, c.events) << c.source;
        for (int32_t i = before; i < events_.Count(); ++i) {
            EXPECT_EQ(events_.At(i)->referenceCount, 1) << c.source << i;
        }
    }
}

// A call's result name and a loop variable hold what a statement assigns
// to them with a reference of their own, as a variable's node does: the
// event outlives the variable it came from, and the name lets it go when it
// takes another value, at its block's end, or, for a loop variable, at the
// loop's exit. Values alone hold the events here, so a missing reference
// frees an event that is still held.
TEST_F(ScriptEventTest, AssignedContextSymbolsHoldTheirOwnReference) {
    context_.events = nullptr;
    struct Case {
        const char* body;
        int32_t e;     // references on e's event at the end (-1: e is 0)
        int32_t kept;  // references on kept's event at the end
        bool errors;
    };
    const Case cases[] = {
        {"  call r = p\n  r = e\n  e = 0\n  signal(r)\n  kept = r\n", -1, 1, false},
        {"  for i = 1 to 3\n    i = e\n    e = 0\n    signal(i)\n    kept = i\n    break\n  end\n",
         -1, 1, false},
        {"  call r = p\n  r = e\n  r = CreateEvent()\n  signal(r)\n  kept = r\n", 1, 1, false},
        {"  for i = 1 to 1\n    i = e\n    kept = i\n    i = 5\n  end\n", 2, 2, false},
        // The loop's step reports the event and drops it.
        {"  for i = 1 to 1\n    i = e\n    kept = i\n  end\n", 2, 2, true},
        // Leaving two loops at once lets the inner variable go too, before
        // its slot takes other values.
        {"  for j = 1 to 1\n    for i = 1 to 1\n      i = e\n      kept = i\n"
         "      break break\n    end\n  end\n  var z = 1\n  z = z + 2 * z\n",
         2, 2, false},
        {"  for j = 1 to 2\n    for i = 1 to 1\n      i = e\n      kept = i\n"
         "      continue continue\n    end\n  end\n  var z = 1\n  z = z + 2 * z\n",
         2, 2, false},
    };
    for (const Case& c : cases) {
        hooks_.errors.clear();
        ScriptModule* module = Run(std::string("var e = CreateEvent()\nvar kept = 0\n"
                                               "p:\n  return\nm:\n") +
                                   c.body + "  return\n");
        ASSERT_NE(module, nullptr) << c.body;
        ASSERT_TRUE(Runs(module, "m")) << c.body;
        EXPECT_EQ(hooks_.errors.empty(), !c.errors) << c.body;
        ScriptEvent* kept = Object<ScriptEvent>(module, "kept", kScriptEvent);
        ASSERT_NE(kept, nullptr) << c.body;
        EXPECT_EQ(kept->referenceCount, c.kept) << c.body;
        ScriptEvent* e = Object<ScriptEvent>(module, "e", kScriptEvent);
        if (c.e < 0) {
            EXPECT_EQ(e, nullptr) << c.body;
            EXPECT_TRUE(kept->IsSignalled()) << c.body;
        } else {
            ASSERT_NE(e, nullptr) << c.body;
            EXPECT_EQ(e->referenceCount, c.e) << c.body;
        }
    }
}

TEST_F(ScriptEventTest, AnInnerContextUsesItsOuterContextsList) {
    ScriptContext inner;
    inner.outer = &context_;
    ScriptEvent* event = inner.NewEvent();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(events_.Count(), 1);
    EXPECT_EQ(event->referenceCount, 1);
    EXPECT_TRUE(event->IsActive());
    EXPECT_EQ(Str(event->StateText()), "event: active");
}

// An event as a condition: active keeps the program waiting, signalled
// lets it go on, discarded stops it. Nobody is resumed by the change
// itself; waiting programs see it at their next resume.
TEST_F(ScriptEventTest, WaitingProgramsSeeEventsAtTheirNextResume) {
    ScriptModule* module =
        Run("var e = CreateEvent()\n"
            "var f = CreateEvent()\n"
            "var passed = 0\n"
            "var ended = 0\n"
            "onE:\n"
            "  wait e\n"
            "  passed = passed + 1\n"
            "  return\n"
            "onF:\n"
            "  wait f\n"
            "  ended = 1\n"
            "  return\n"
            "fire:\n"
            "  signal(e)\n"
            "  discard(f)\n"
            "  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(Runs(module, "onE"));
    ASSERT_TRUE(Runs(module, "onF"));
    ProgramInstance* onE = module->instances.head;
    ProgramInstance* onF = onE->moduleLink.next;
    context_.Update();
    context_.Update();
    EXPECT_EQ(Number(module, "passed"), 0.0f);
    EXPECT_TRUE(onE->IsWaiting());
    EXPECT_NE(onE->flags & kInstanceConditionWait, 0u);

    ASSERT_TRUE(Runs(module, "fire"));
    // Still in their waits until resumed.
    EXPECT_NE(onE->flags & kInstanceConditionWait, 0u);
    EXPECT_FALSE(onF->IsStopped());
    EXPECT_EQ(Number(module, "passed"), 0.0f);

    context_.Update();
    EXPECT_EQ(Number(module, "passed"), 1.0f);
    EXPECT_EQ(Number(module, "ended"), 0.0f);
    EXPECT_EQ(module->instances.count, 0);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];

    // A signalled event lets a new waiter through without waiting.
    ASSERT_TRUE(Runs(module, "onE"));
    EXPECT_EQ(Number(module, "passed"), 2.0f);
    // A discarded one ends it at once.
    ASSERT_TRUE(Runs(module, "onF"));
    EXPECT_EQ(Number(module, "ended"), 0.0f);
    EXPECT_TRUE(module->instances.tail->IsStopped());
}

// A wait on a member of the started program's context (.name, its public
// variable) tests the value's signal form, as a wait on any other member
// does: a signalled event lets the call block go on.
TEST_F(ScriptEventTest, WaitsOnContextMembersTestTheSignal) {
    ScriptModule* module =
        Run("var passed = 0\n"
            "var read = 0\n"
            "go:\n"
            "  call p {\n"
            "    signal(.e)\n"
            "    wait .e\n"
            "    passed = 1\n"
            "  }\n"
            "  call r = p {\n"
            "    signal(.e)\n"
            "  }\n"
            "  wait r.e\n"
            "  read = 1\n"
            "  return\n"
            "p: { var e = CreateEvent() }\n"
            "  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(Runs(module, "go"));
    EXPECT_EQ(Number(module, "passed"), 1.0f);
    EXPECT_EQ(Number(module, "read"), 1.0f);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

TEST_F(ScriptEventTest, IsWaitingFollowsEveryKindOfWait) {
    ScriptModule* module =
        Run("var go = 0\n"
            "nap:\n"
            "  sleep 2\n"
            "  return\n"
            "cond:\n"
            "  wait go\n"
            "  return\n"
            "inner:\n"
            "  sleep 5\n"
            "  return\n"
            "outer:\n"
            "  call inner\n"
            "  return\n"
            "zero:\n"
            "  sleep 0\n"
            "  wait go\n"
            "  return\n");
    ASSERT_NE(module, nullptr);

    ASSERT_TRUE(Runs(module, "nap"));
    ProgramInstance* nap = module->instances.tail;
    EXPECT_TRUE(nap->IsWaiting());
    EXPECT_NE(nap->flags & kInstanceTimeWait, 0u);
    clock_[0] = 2.0;
    // The wake time has come: the sleep ends here, without a resume.
    EXPECT_FALSE(nap->IsWaiting());
    EXPECT_EQ(nap->flags & kInstanceTimeWait, 0u);
    EXPECT_FALSE(nap->IsStopped());

    ASSERT_TRUE(Runs(module, "cond"));
    EXPECT_TRUE(module->instances.tail->IsWaiting());

    ASSERT_TRUE(Runs(module, "outer"));
    ProgramInstance* outer = module->instances.tail->moduleLink.prev;
    ASSERT_NE(outer->waitsFor, nullptr);
    EXPECT_EQ(outer->waitsFor, module->instances.tail);
    EXPECT_TRUE(outer->IsWaiting());
    EXPECT_EQ(outer->flags & (kInstanceBlockingWaits | kInstanceTimeWait), 0u);

    // A sleep of 0 sets no time wait.
    ASSERT_TRUE(Runs(module, "zero"));
    ProgramInstance* zero = module->instances.tail;
    EXPECT_EQ(zero->flags & kInstanceTimeWait, 0u);
    EXPECT_EQ(zero->wakeTime, 2.0);
    EXPECT_TRUE(zero->IsWaiting());  // on its condition

    // Function wait, as a wait native leaves it.
    nap->flags |= kInstanceFunctionWait;
    EXPECT_TRUE(nap->IsWaiting());
}

TEST_F(ScriptEventTest, RunReadyRunsAnExpiredSleepInTheSameFrame) {
    ScriptModule* module =
        Run("var stage = 0\n"
            "nap:\n"
            "  sleep 1\n"
            "  stage = 1\n"
            "  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(Runs(module, "nap"));
    EXPECT_FALSE(module->RunReady());
    clock_[0] = 1.5;
    EXPECT_TRUE(module->RunReady());
    EXPECT_EQ(Number(module, "stage"), 1.0f);
    EXPECT_EQ(module->instances.count, 0);
    EXPECT_FALSE(module->RunReady());
}

// A caller whose callee stops is ready again unless it has a time wait:
// a sleep of 0 or less leaves a wake time (NaN for 0/0) but no wait, and
// the clock may go back once a sleep has ended. The frame that stops the
// callee runs the caller on.
TEST_F(ScriptEventTest, ACallerWithoutATimeWaitGoesOnWhenItsCalleeStops) {
    struct Case {
        const char* before;  // the caller's statement before its call
        double end;          // the clock at the frame the callee stops
    };
    const Case cases[] = {
        {"sleep 0", 4.0},
        {"sleep 0/0", 4.0},
        {"sleep -1", 0.5},
        {"sleep 1", 0.5},  // the clock went back past the ended sleep
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        clock_[0] = 2.0;
        ScriptModule* module = Run(std::string("var go = 0\nvar log = \"\"\n"
                                               "callee:\n  wait go\n  return\n"
                                               "main:\n  ") +
                                   c.before + "\n  call callee\n  log = \"done\"\n  return\n");
        ASSERT_NE(module, nullptr);
        ASSERT_TRUE(Runs(module, "main"));
        clock_[0] = 4.0;
        context_.Update();  // past any sleep: the caller waits for its callee
        ASSERT_EQ(module->instances.count, 2);
        EXPECT_NE(module->instances.head->waitsFor, nullptr);
        clock_[0] = c.end;
        module->SetGlobalNumber(TextRef("go"), 1.0f);
        context_.Update();
        EXPECT_EQ(Dump(module, "log"), "\"done\"");
        EXPECT_EQ(module->instances.count, 0);
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// A goto hands the caller's wait to the program it starts: the caller goes
// on when that program ends, at once when it ends in the same run (in its
// parameters, too, before its body ever runs).
TEST_F(ScriptEventTest, AGotoHandsItsCallersWaitToTheProgramItStarts) {
    struct Case {
        const char* target;  // program b
        const char* first;   // the log once main has run
        const char* later;   // the log at the next frame past b's sleep
    };
    const Case cases[] = {
        {"b:\n  sleep 1\n  log = log + \"b\"\n  return\n", "\"a\"", "\"abm\""},
        {"b:\n  log = log + \"b\"\n  return\n", "\"abm\"", "\"abm\""},
        {"b: { var x = 0\n  return }\n  log = log + \"b\"\n  return\n", "\"am\"", "\"am\""},
        {"b: { var x = 0\n  if x = 0\n    return\n  end }\n  log = log + \"b\"\n  return\n",
         "\"am\"", "\"am\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        clock_[0] = 0.0;
        ScriptModule* module = Run(std::string("var log = \"\"\n") + c.target +
                                   "a:\n  log = log + \"a\"\n  goto b\n  log = log + \"x\"\n"
                                   "  return\n"
                                   "main:\n  call a\n  log = log + \"m\"\n  return\n");
        ASSERT_NE(module, nullptr);
        ASSERT_TRUE(Runs(module, "main"));
        EXPECT_EQ(Dump(module, "log"), c.first);
        ProgramInstance* main = module->instances.head;
        ASSERT_NE(main, nullptr);
        if (main->IsStopped()) {
            // Nothing is left waiting for a program that has ended.
            EXPECT_EQ(main->waitsFor, nullptr);
            for (ProgramInstance* i = main; i != nullptr; i = i->moduleLink.next) {
                EXPECT_EQ(i->waitedBy, nullptr);
            }
        }
        clock_[0] = 1.0;
        context_.Update();
        EXPECT_EQ(Dump(module, "log"), c.later);
        EXPECT_EQ(module->instances.count, 0);
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// A program whose parameters stop its starter is let go with the
// starter's other values: no call, fork or goto of it comes, and it runs
// on its own at the next update with what its parameters set.
TEST_F(ScriptEventTest, AProgramWhoseParametersStopItsStarterRunsOnItsOwn) {
    RegisterProgramFunctions(table_);
    for (const char* start : {"call p", "fork p", "goto p", "call x = p", "call p { .a = 2 }"}) {
        SCOPED_TRACE(start);
        hooks_.errors.clear();
        ScriptModule* module = Run(std::string("var log = \"\"\n"
                                               "p: { var a = 1\n"
                                               "  clearState(program main) }\n"
                                               "  log = log + \"p\" + a\n"
                                               "  return\n"
                                               "main:\n  ") +
                                   start + "\n  log = log + \"m\"\n  return\n");
        ASSERT_NE(module, nullptr);
        // The second round starts in the records the first one left.
        std::string log;
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(Runs(module, "main"));
            EXPECT_EQ(Dump(module, "log"), "\"" + log + "\"");
            context_.Update();
            log += "p1";
            EXPECT_EQ(Dump(module, "log"), "\"" + log + "\"");
            EXPECT_EQ(module->instances.count, 0);
        }
        EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    }
}

// Parameters that wait (their program calls one that sleeps) reach the
// start marker only after the starter's run has gone on: a block that
// waits too still holds the program at its start marker until the call,
// fork or goto comes.
TEST_F(ScriptEventTest, ParametersThatWaitStillWaitForTheBlockToEnd) {
    for (const char* start :
         {"call p { .a = 1\n    call r\n    .a = 3 }", "fork p { .a = 1\n    call r\n    .a = 3 }",
          "goto p { .a = 1\n    call r\n    .a = 3 }"}) {
        SCOPED_TRACE(start);
        hooks_.errors.clear();
        clock_[0] = 0.0;
        ScriptModule* module = Run(std::string("var log = \"\"\n"
                                               "q:\n  sleep 1\n  log = log + \"q\"\n  return\n"
                                               "r:\n  sleep 2\n  log = log + \"r\"\n  return\n"
                                               "p: { var a = 0\n"
                                               "  call q }\n"
                                               "  log = log + \"p\" + a\n"
                                               "  return\n"
                                               "main:\n  ") +
                                   start + "\n  return\n");
        ASSERT_NE(module, nullptr);
        ASSERT_TRUE(Runs(module, "main"));
        for (int update = 1; update <= 4; ++update) {
            clock_[0] = update;
            context_.Update();
        }
        EXPECT_EQ(Dump(module, "log"), "\"qrp3\"");
        EXPECT_EQ(module->instances.count, 0);
        EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    }
}

// RunInstances resumes every instance once (conditions computed again);
// RunReady runs only ready ones and repeats until nothing runs, so that a
// chain of calls finishes within one frame.
TEST_F(ScriptEventTest, RunInstancesAndRunReadyDiffer) {
    ScriptModule* module =
        Run("var go = 0\n"
            "var done = 0\n"
            "var chain = 0\n"
            "cond:\n"
            "  wait go\n"
            "  done = 1\n"
            "  return\n"
            "leaf:\n"
            "  sleep 1\n"
            "  chain = chain + 1\n"
            "  return\n"
            "middle:\n"
            "  call leaf\n"
            "  chain = chain + 10\n"
            "  return\n"
            "top:\n"
            "  call middle\n"
            "  chain = chain + 100\n"
            "  return\n");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(Runs(module, "cond"));
    module->SetGlobalNumber(TextRef("go"), 1.0f);
    // A condition wait is not ready: RunReady leaves it alone.
    EXPECT_FALSE(module->RunReady());
    EXPECT_EQ(Number(module, "done"), 0.0f);
    // RunInstances computes the condition again.
    EXPECT_TRUE(module->RunInstances());
    EXPECT_EQ(Number(module, "done"), 1.0f);
    module->SetGlobalNumber(TextRef("go"), 0.0f);
    ASSERT_TRUE(Runs(module, "cond"));

    ASSERT_TRUE(Runs(module, "top"));
    EXPECT_EQ(module->instances.count, 4);
    context_.Update();
    EXPECT_EQ(Number(module, "chain"), 0.0f);
    clock_[0] = 1.0;
    context_.Update();
    EXPECT_EQ(Number(module, "chain"), 111.0f);
    EXPECT_EQ(module->instances.count, 1);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

TEST_F(ScriptEventTest, RunInstancesReportsWhetherAnyInstanceWasTaken) {
    ScriptModule* module = Run("var go = 0\nw:\n  wait go\n  return\n");
    ASSERT_NE(module, nullptr);
    EXPECT_FALSE(module->RunInstances());
    ASSERT_TRUE(Runs(module, "w"));
    EXPECT_TRUE(module->RunInstances());
    module->SetGlobalNumber(TextRef("go"), 1.0f);
    EXPECT_TRUE(module->RunInstances());
    // Stopped and purged.
    EXPECT_EQ(module->instances.count, 0);
    EXPECT_FALSE(module->RunInstances());
}

}  // namespace
