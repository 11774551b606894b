// Walks and stores whose step lets a counted object go, while the object's
// last release runs code: it starts programs of the same module (whose
// purge may take the records a walk stands on), writes the globals, ends
// the scene (the modules dropped, the nodes collected), watches further
// nodes or makes new ones. The walks over a module's instances, its
// globals, the watched nodes and the context's nodes still reach what
// they were asked for, and nothing is freed twice or left behind.
#include <functional>
#include <string>
#include <vector>

#include "script/library/builtin_script_fixture.h"
#include "script/vm/script_watch.h"

using namespace script;

namespace builtin_test {
namespace {

// A counted native object; its last release runs the test's action.
constexpr int32_t kTokenType = 0x73000;
struct Token {
    int32_t references = 0;
};
Token g_tokens[4];
std::function<void(int32_t)> g_onLastRelease;

void TokenAddRef(void* object) {
    ++static_cast<Token*>(object)->references;
}
void TokenRelease(void* object) {
    auto* token = static_cast<Token*>(object);
    if (--token->references != 0 || !g_onLastRelease) return;
    g_onLastRelease(static_cast<int32_t>(token - g_tokens));
}
const ScriptObjectClass kTokenClass{kTokenType, "Token", TokenAddRef, TokenRelease, nullptr,
                                    nullptr,    nullptr, nullptr,     nullptr};

// MakeToken(i): token i (of 4).
int32_t MakeToken(NativeCall* call) {
    const int32_t i = static_cast<int32_t>(call->arguments[0].number) & 3;
    call->result->SetObject(kTokenType, &g_tokens[i]);
    return 0;
}
const NativeFunctionRecord kTokenNatives[] = {
    {MakeToken, 0, "MakeToken", {kScriptNumber}},
};

class ReleaseRunsCodeTest : public BuiltinScriptTest {
protected:
    void SetUp() override {
        BuiltinScriptTest::SetUp();
        RegisterScriptObjectClass(&kTokenClass);
        ASSERT_TRUE(
            table_.RegisterFunctions(TextRef(), kTokenNatives, int32_t(std::size(kTokenNatives))));
        for (Token& token : g_tokens) token = Token{};
        g_onLastRelease = nullptr;
    }
    void TearDown() override {
        g_onLastRelease = nullptr;
        BuiltinScriptTest::TearDown();
    }

    // A fresh context (the modules of the last case go with the old one),
    // unused tokens and no errors.
    void NewScene() {
        context_ = std::make_unique<ScriptContext>();
        for (Token& token : g_tokens) token = Token{};
        hooks_.errors.clear();
    }

    int32_t Running(ScriptModule* module, const char* program) const {
        const int32_t index = module->image->FindProgram(TextRef(program));
        int32_t n = 0;
        for (ProgramInstance* p = module->instances.head; p != nullptr; p = p->moduleLink.next) {
            if (p->programIndex == index && !p->IsStopped()) ++n;
        }
        return n;
    }
};

// clearState stops every started instance of the program, also when the
// stop of one lets go of a token whose release starts another program of
// the module: that start purges the stopped instance, whose record leaves
// the list (for the spare list, or as the new instance's record).
TEST_F(ReleaseRunsCodeTest, ClearStateStopsEveryInstanceWhenAStopStartsAProgram) {
    const char* const started[] = {
        "other",  // fewer value slots than a worker: the record is kept spare
        "twin",   // as many: the new instance takes the worker's record
    };
    for (const char* start : started) {
        SCOPED_TRACE(start);
        NewScene();
        ScriptModule* module =
            Run("var log = \"\"\n"
                "worker: { var k = 0 }\n"
                "  var t = MakeToken(k)\n  sleep 100\n  log = log + \"w\"\n  return\n"
                "twin: { var k = 0 }\n"
                "  var t = k\n  log = log + \"t\"\n  return\n"
                "other:\n  log = log + \"o\"\n  return\n"
                "setup:\n  for i = 0 to 2\n    fork worker { .k = i }\n  end\n  return\n"
                "stopper:\n  clearState(program worker)\n  return\n");
        ASSERT_NE(module, nullptr);
        module->AddRef();
        ASSERT_TRUE(module->RunProgram(TextRef("setup")));
        context_->Update();
        ASSERT_EQ(Running(module, "worker"), 3);
        for (int32_t k = 0; k < 3; ++k) EXPECT_EQ(g_tokens[k].references, 1) << k;

        g_onLastRelease = [&](int32_t k) {
            if (k == 0) module->RunProgram(TextRef(start));
        };
        ASSERT_TRUE(module->RunProgram(TextRef("stopper")));
        g_onLastRelease = nullptr;
        EXPECT_EQ(Running(module, "worker"), 0);
        for (int32_t k = 0; k < 3; ++k) EXPECT_EQ(g_tokens[k].references, 0) << k;
        EXPECT_EQ(Dump(module, "log"), start[0] == 'o' ? "\"o\"" : "\"t\"");

        now_ += 200.0;
        context_->Update();
        EXPECT_EQ(Dump(module, "log"), start[0] == 'o' ? "\"o\"" : "\"t\"");
        module->PurgeStopped();
        EXPECT_EQ(module->instances.count, 0);
        EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
        module->Release();
    }
}

// clearData gives each global a fresh node before the old one goes: the
// release of what a global held may write the global again (the write
// lands in the fresh node, which the top level then sets anew) or end the
// scene, which releases the globals under the loop.
TEST_F(ReleaseRunsCodeTest, ClearDataLetsEachGlobalGoOutOfItsSlot) {
    const char* const actions[] = {"rearm", "drop"};
    for (const char* action : actions) {
        SCOPED_TRACE(action);
        NewScene();
        ScriptModule* module =
            Run("var g = MakeToken(0)\n"
                "var h = 2\n"
                "rearm:\n  g = MakeToken(1)\n  return\n"
                "main:\n  clearData()\n  return\n");
        ASSERT_NE(module, nullptr);
        module->AddRef();
        ASSERT_EQ(g_tokens[0].references, 1);
        const bool drop = action[0] == 'd';
        int32_t calls = 0;
        g_onLastRelease = [&](int32_t k) {
            if (k != 0 || calls++ > 0) return;
            if (drop) {
                context_->DropModules();
            } else {
                module->RunProgram(TextRef("rearm"));
            }
        };
        ASSERT_TRUE(module->RunProgram(TextRef("main")));
        g_onLastRelease = nullptr;
        EXPECT_EQ(calls, 1);
        if (drop) {
            EXPECT_NE(module->flags & kModuleShutDown, 0u);
        } else {
            // The top level ran again over the fresh nodes.
            EXPECT_EQ(g_tokens[0].references, 1);
            EXPECT_EQ(Dump(module, "h"), "2");
        }
        module->Release();
        context_.reset();
        for (int32_t k = 0; k < 4; ++k) EXPECT_EQ(g_tokens[k].references, 0) << k;
        EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    }
}

// The host's global setters release what the global held before they
// store: a release that ends the scene lets the global's node and the
// list of globals go meanwhile.
TEST_F(ReleaseRunsCodeTest, GlobalSettersOutliveAReleaseThatEndsTheScene) {
    for (const bool text : {false, true}) {
        SCOPED_TRACE(text);
        NewScene();
        ScriptModule* module = Run("var g = MakeToken(0)\n");
        ASSERT_NE(module, nullptr);
        module->AddRef();
        g_onLastRelease = [&](int32_t) { context_->DropModules(); };
        if (text) {
            EXPECT_EQ(module->SetGlobalString(TextRef("g"), TextRef("s")), 0);
        } else {
            module->SetGlobalNumber(TextRef("g"), 3.0f);
        }
        g_onLastRelease = nullptr;
        EXPECT_NE(module->flags & kModuleShutDown, 0u);
        EXPECT_EQ(g_tokens[0].references, 0);
        module->Release();
        context_.reset();
    }
}

// The watch list's release of its nodes: a node's release may run code
// that watches further nodes (the list grows and moves while it is
// walked). Those go too, and the list ends empty.
TEST_F(ReleaseRunsCodeTest, WatchedNodesAddedWhileTheListIsReleasedGoToo) {
    ScriptWatchList watches;
    ScriptValueNode* holder = context_->NewNode();
    ASSERT_NE(holder, nullptr);
    holder->referenceCount = 1;
    holder->type = kTokenType;
    holder->object = &g_tokens[0];
    holder->AddRefObject();
    ASSERT_TRUE(watches.AddNode(holder));
    holder->Release();
    std::vector<ScriptValueNode*> later;
    for (int i = 0; i < 8; ++i) {
        ScriptValueNode* node = context_->NewNode();
        ASSERT_NE(node, nullptr);
        node->referenceCount = 1;
        later.push_back(node);
    }
    g_onLastRelease = [&](int32_t) {
        for (ScriptValueNode* node : later) EXPECT_TRUE(watches.AddNode(node));
    };
    watches.ReleaseNodes();
    g_onLastRelease = nullptr;
    EXPECT_EQ(g_tokens[0].references, 0);
    EXPECT_TRUE(watches.IsEmpty());
    for (ScriptValueNode* node : later) {
        EXPECT_EQ(node->referenceCount, 1);
        node->Release();
    }
}

// A variable's node at its last release, whose object's release ends the
// scene (the modules dropped, the nodes collected): the collection finds
// the node in the context's list with its count at 0 and leaves it to the
// release under way, which frees it once. Every instance and token goes.
TEST_F(ReleaseRunsCodeTest, ASceneEndedByANodesLastReleaseLeavesThatNodeToIt) {
    for (const bool outer : {false, true}) {
        SCOPED_TRACE(outer);
        ScriptContext outerContext;
        NewScene();
        if (outer) context_->outer = &outerContext;
        ScriptModule* module =
            Run("var g = {1}\n"
                "main:\n  var t = MakeToken(0)\n  var u = {MakeToken(1), g}\n  return\n");
        ASSERT_NE(module, nullptr);
        module->AddRef();
        int32_t ends = 0;
        g_onLastRelease = [&](int32_t k) {
            if (k != 0 || ends++ > 0) return;
            context_->DropModules();
            context_->CollectNodes();
        };
        ASSERT_TRUE(module->RunProgram(TextRef("main")));
        g_onLastRelease = nullptr;
        EXPECT_EQ(ends, 1);
        EXPECT_NE(module->flags & kModuleShutDown, 0u);
        for (int32_t k = 0; k < 4; ++k) EXPECT_EQ(g_tokens[k].references, 0) << k;
        module->Release();
        context_.reset();
        EXPECT_EQ(outerContext.NodeCount(), 0);
        EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    }
}

// A node made while the collection runs (by code that a release in it
// ran) is not the collection's: its holder keeps it.
TEST_F(ReleaseRunsCodeTest, ANodeMadeDuringTheCollectionStaysWithItsHolder) {
    ScriptValueNode* holder = context_->NewNode();
    ASSERT_NE(holder, nullptr);
    holder->referenceCount = 1;
    holder->type = kTokenType;
    holder->object = &g_tokens[0];
    holder->AddRefObject();
    ScriptValueNode* made = nullptr;
    g_onLastRelease = [&](int32_t) {
        made = context_->NewNode();
        if (made != nullptr) made->referenceCount = 1;
    };
    context_->CollectNodes();
    g_onLastRelease = nullptr;
    EXPECT_EQ(g_tokens[0].references, 0);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->referenceCount, 1);
    EXPECT_EQ(context_->NodeCount(), 2);
    made->Release();
    holder->Release();
    EXPECT_EQ(context_->NodeCount(), 0);
}

// Writes, cuts and collections whose old contents hold the token's last
// reference: its release shrinks or clears the array that holds the slot
// being written, stops the running instance, or ends the scene, all
// inside the statement. The statement ends without touching what went,
// and every token is let go once.
TEST_F(ReleaseRunsCodeTest, WritesOutliveAReleaseThatChangesWhatHoldsTheirSlot) {
    struct Statement {
        const char* globals;  // defines m, whose token 0 the statement lets go
        const char* main;     // the statement and what follows it
    };
    const Statement statements[] = {
        // Element and member writes over the token.
        {"var m = {MakeToken(0), 1}\n", "  m[0] = 2\n"},
        {"var m = {.a = MakeToken(0), .b = 1}\n", "  m.a = 2\n"},
        {"var m = {{MakeToken(0)}, 1}\n", "  m[0] = 2\n"},
        {"var m = {{MakeToken(0)}, 1}\n", "  m[0][0] = 2\n"},
        {"var m = {{MakeToken(0)}, 1}\n", "  m[(0, 0)] = 2\n"},
        {"var m = {{.a = MakeToken(0)}, 1}\n", "  m[0].a = 2\n"},
        {"var m = {MakeToken(0), 1}\n", "  m = 2\n"},
        {"var m = {MakeToken(0), 1}\n", "  m = {3, 4, 5}\n"},
        // Counts that cut the token off or change the element's type.
        {"var m = {MakeToken(0), 1}\n", "  m.count = 0\n"},
        {"var m = {{1, MakeToken(0)}, 1}\n", "  m[0].count = 1\n"},
        {"var m = {MakeToken(0), 1}\n", "  m[0].count = 2\n"},
        {"var m = MakeToken(0)\n", "  m.count = 2\n"},
        // Locals over the token.
        {"var m = {1, 2}\n", "  var t = MakeToken(0)\n  t = 1\n"},
        {"var m = {1, 2}\n", "  var t = {MakeToken(0)}\n  t[0] = 1\n"},
        {"var m = {1, 2}\n", "  var t = {MakeToken(0)}\n  t.count = 0\n"},
        // A call's results: the callee's locals cut, the result let go.
        {"var m = {1, 2}\n", "  call r = f { .a = 1 }\n  m[1] = r.a\n"},
        {"var m = {1, 2}\n", "  call r = g { .a = MakeToken(0) }\n"},
        {"var m = {1, 2}\n", "  for i = 0 to 1\n    call r = g { .a = MakeToken(i) }\n  end\n"},
    };
    const char* const actions[] = {"shrink", "clear", "stop", "drop", "grow", "rearm"};
    for (const Statement& statement : statements) {
        for (const char* action : actions) {
            SCOPED_TRACE(std::string(statement.main) + action);
            NewScene();
            const std::string source = std::string(statement.globals) +
                                       "shrink:\n  m.count = 0\n  return\n"
                                       "clear:\n  m = 0\n  return\n"
                                       "grow:\n  m.count = 5\n  return\n"
                                       "rearm:\n  m = {MakeToken(1), MakeToken(2)}\n  return\n"
                                       "f: { var a = 0 }\n  var t = MakeToken(0)\n  return\n"
                                       "g: { var a = 0 }\n  return\n"
                                       "main:\n" +
                                       statement.main + "  return\n";
            ScriptModule* module = Run(source);
            ASSERT_NE(module, nullptr);
            module->AddRef();
            const int32_t main = module->image->FindProgram(TextRef("main"));
            int32_t calls = 0;
            g_onLastRelease = [&](int32_t k) {
                if (k != 0 || calls++ > 0) return;
                switch (action[0]) {
                    case 's':
                        if (action[1] == 'h') {
                            module->RunProgram(TextRef("shrink"));
                        } else {
                            module->StopProgramInstances(main);
                        }
                        break;
                    case 'c':
                    case 'g':
                    case 'r':
                        module->RunProgram(TextRef(action));
                        break;
                    default:
                        context_->DropModules();
                        break;
                }
            };
            module->RunProgram(TextRef("main"));
            g_onLastRelease = nullptr;
            EXPECT_EQ(calls, 1);
            // With m let go, nothing holds a token (the scene's end let
            // go of them all already).
            if ((module->flags & kModuleShutDown) == 0) module->RunProgram(TextRef("clear"));
            for (int32_t k = 0; k < 4; ++k) EXPECT_EQ(g_tokens[k].references, 0) << k;
            module->Release();
            context_.reset();
            for (int32_t k = 0; k < 4; ++k) EXPECT_EQ(g_tokens[k].references, 0) << k;
        }
    }
}

// Name(added): the host names element 1 of the global m (made an array of
// two) and sets it to 3; with added, it adds an element x to m instead.
int32_t Name(NativeCall* call) {
    ProgramInstance* self = call->caller;
    ScriptElementSlot* m = self->module->FindVariable(TextRef("m"));
    if (call->arguments[0].number == 0.0f) {
        self->SetNamedElement(m, 1, TextRef("x"), 3.0f);
    } else if (ScriptElementSlot* x = self->GetOrAddElement(m, TextRef("x"))) {
        self->SetNumber(x, 3.0f);
    }
    return 0;
}
const NativeFunctionRecord kNamingNatives[] = {
    {Name, 0, "Name", {kScriptNumber}},
};

// The host's naming of an element makes the variable an array: the release
// of what it held may stop the caller, write the variable or end the scene.
TEST_F(ReleaseRunsCodeTest, HostNamingOutlivesAReleaseOfWhatTheVariableHeld) {
    ASSERT_TRUE(
        table_.RegisterFunctions(TextRef(), kNamingNatives, int32_t(std::size(kNamingNatives))));
    const char* const actions[] = {"stop", "drop", "clear", "rearm"};
    for (const bool added : {false, true}) {
        for (const char* action : actions) {
            SCOPED_TRACE(std::string(action) + (added ? " added" : " named"));
            NewScene();
            ScriptModule* module = Run(std::string("var m = MakeToken(0)\n"
                                                   "clear:\n  m = 0\n  return\n"
                                                   "rearm:\n  m = {MakeToken(1), MakeToken(2)}\n"
                                                   "  return\n"
                                                   "main:\n  Name(") +
                                       (added ? "1" : "0") + ")\n  return\n");
            ASSERT_NE(module, nullptr);
            module->AddRef();
            const int32_t main = module->image->FindProgram(TextRef("main"));
            int32_t calls = 0;
            g_onLastRelease = [&](int32_t k) {
                if (k != 0 || calls++ > 0) return;
                if (action[0] == 's') {
                    module->StopProgramInstances(main);
                } else if (action[0] == 'd') {
                    context_->DropModules();
                } else {
                    module->RunProgram(TextRef(action));
                }
            };
            module->RunProgram(TextRef("main"));
            g_onLastRelease = nullptr;
            EXPECT_EQ(calls, 1);
            if ((module->flags & kModuleShutDown) == 0) {
                EXPECT_EQ(Dump(module, "m"), added ? "{x: 3}" : "{<0>, x: 3}");
            }
            module->Release();
            context_.reset();
            for (int32_t k = 0; k < 4; ++k) EXPECT_EQ(g_tokens[k].references, 0) << k;
        }
    }
}

}  // namespace
}  // namespace builtin_test
