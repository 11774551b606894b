// Calls of programs that only compute run as pure runs: each program here
// is run twice, from a new context each, once as it comes and once with
// every program marked as one that does not take pure runs (the run loop
// takes every call itself). Both runs must leave the same globals, report
// the same errors on the same lines, count the same steps and nodes and
// leave the same instances; the instance a pure run ends in must be left
// as the run loop would leave it at that instruction.
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "run_outcome.h"
#include "script/library/builtin_script_fixture.h"
#include "script/vm/opcodes.h"
#include "script/vm/pure_run.h"
#include "script/vm/script_run_hooks.h"

using namespace script;

namespace builtin_test {
namespace {

// Programs p0.. with parameters a, b and a depth d, whose bodies compute
// with numbers; main calls them and keeps what they give in globals. A few
// statements do what a pure run leaves to the run loop: a global read, a
// text, a member the result lacks, a native.
class Generator {
public:
    explicit Generator(uint32_t seed) : random_(seed) {}

    std::string Source() {
        std::ostringstream out;
        out << "var g0 = 2\nvar g1 = 0\nvar g2 = 0\nvar g3 = 0\n";
        programs_ = Pick(1, 4);
        for (int k = 0; k < programs_; ++k) {
            current_ = k;
            out << "p" << k << ": { var a = " << Constant() << "\n var b = " << Constant()
                << "\n var d = 0 }\n";
            std::vector<std::string> names = {"a", "b"};
            Block(out, names, 1, Pick(2, 6));
            out << "  return\n";
        }
        out << "main:\n";
        for (int n = Pick(1, 4); n > 0; --n) {
            const int program = Pick(0, programs_ - 1);
            out << "  call m" << n << " = p" << program << " { .a = " << Constant()
                << "; .b = " << Constant() << "; .d = " << Pick(0, 4) << " }\n";
            out << "  g" << Pick(1, 3) << " = m" << n << "." << (Chance(50) ? "a" : "b") << "\n";
        }
        out << "  return\n";
        return out.str();
    }

private:
    int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }
    bool Chance(int percent) { return Pick(0, 99) < percent; }
    template <typename T>
    const T& One(const std::vector<T>& v) {
        return v[size_t(Pick(0, int(v.size()) - 1))];
    }

    std::string Constant() {
        static const char* const constants[] = {"0", "1", "2", "-1", "0.5", "3", "7", "-0.5"};
        return constants[Pick(0, 7)];
    }

    // Only the parameters are written: loops count on their variables.
    const char* Target() { return Chance(50) ? "a" : "b"; }

    std::string Atom(const std::vector<std::string>& names) {
        if (Chance(3)) return Chance(50) ? "g0" : "\"t\"";
        if (Chance(35)) return Constant();
        return One(names);
    }

    std::string Expr(const std::vector<std::string>& names, int depth) {
        if (depth <= 0 || Chance(30)) return Atom(names);
        if (Chance(10)) return (Chance(50) ? "-" : "not ") + Atom(names);
        static const char* const ops[] = {"+",  "-", "*",  "/",   "<",  "<=", ">",
                                          ">=", "=", "<>", "and", "or", "+",  "-"};
        const std::string op = ops[Pick(0, 13)];
        const std::string right = Chance(60) ? Constant() : Expr(names, depth - 1);
        return "(" + Expr(names, depth - 1) + " " + op + " " + right + ")";
    }

    void Indent(std::ostream& out, int depth) {
        for (int i = 0; i < depth; ++i) out << "  ";
    }

    void Block(std::ostream& out, std::vector<std::string> names, int depth, int count) {
        for (int i = 0; i < count; ++i) Statement(out, names, depth);
    }

    std::string Fresh(const char* prefix) { return prefix + std::to_string(names_++); }

    // A call of program k (d one lower for a call of the program itself,
    // which only a positive d makes).
    void Call(std::ostream& out, std::vector<std::string>& names, int depth, int k) {
        const bool named = Chance(80);
        const std::string result = named ? Fresh("r") : "";
        out << "call ";
        if (named) out << result << " = ";
        out << "p" << k << " { .a = " << Expr(names, 1);
        if (Chance(60)) out << "; .b = " << Expr(names, 1);
        out << "; .d = " << (k == current_ ? "d - 1" : "d") << " }\n";
        if (!named) return;
        Indent(out, depth);
        const char* member = Chance(3) ? "zz" : (Chance(50) ? "a" : "b");
        out << Target() << " = " << result << "." << member << " + " << Constant() << "\n";
        names.push_back(result + ".a");
    }

    void Statement(std::ostream& out, std::vector<std::string>& names, int depth) {
        Indent(out, depth);
        switch (depth >= 3 ? Pick(0, 3) : Pick(0, 9)) {
            case 0:
            case 1:
                out << Target() << " = " << Expr(names, 2) << "\n";
                break;
            case 2: {
                // One declared without a value is not read (the compiler
                // refuses that).
                const std::string name = Fresh("v");
                out << "var " << name;
                if (Chance(85)) {
                    out << " = " << Expr(names, 2);
                    names.push_back(name);
                }
                out << "\n";
                break;
            }
            case 3:
                if (Chance(5)) {
                    out << "b = abs(a)\n";
                } else {
                    out << "a = a + " << Constant() << "\n";
                }
                break;
            case 4:
            case 5:
                out << "if " << Expr(names, 2) << "\n";
                Block(out, names, depth + 1, Pick(1, 3));
                if (Chance(40)) {
                    Indent(out, depth);
                    out << "else\n";
                    Block(out, names, depth + 1, Pick(1, 2));
                }
                Indent(out, depth);
                out << "end\n";
                break;
            case 6: {
                const std::string name = Fresh("i");
                out << "for " << name << " = " << Pick(-1, 1) << " to " << Pick(0, 3) << "\n";
                std::vector<std::string> inner = names;
                inner.push_back(name);
                Block(out, inner, depth + 1, Pick(1, 3));
                Indent(out, depth);
                out << "end\n";
                break;
            }
            case 7: {
                const std::string name = Fresh("w");
                out << "var " << name << " = 0\n";
                Indent(out, depth);
                out << "while " << name << " < " << Pick(1, 3) << "\n";
                Indent(out, depth + 1);
                out << name << " = " << name << " + 1\n";
                std::vector<std::string> inner = names;
                inner.push_back(name);
                Block(out, inner, depth + 1, Pick(1, 2));
                Indent(out, depth);
                out << "end\n";
                break;
            }
            default:
                // A call of an earlier program, or of this one while d lasts.
                if (current_ > 0 && Chance(60)) {
                    Call(out, names, depth, Pick(0, current_ - 1));
                } else {
                    out << "if d > 0\n";
                    Indent(out, depth + 1);
                    std::vector<std::string> inner = names;
                    Call(out, inner, depth + 1, current_);
                    Indent(out, depth);
                    out << "end\n";
                }
                break;
        }
    }

    std::mt19937 random_;
    int programs_ = 0;
    int current_ = 0;
    int names_ = 0;
};

class PureRunTest : public BuiltinScriptTest {
protected:
    void SetUp() override {
        BuiltinScriptTest::SetUp();
        InstallScriptRunHooks(&lines_);
    }

    // A module of the source in a new context; with pure false, no program
    // of it is run as a pure run.
    ScriptModule* Load(const std::string& source, bool pure) {
        ScriptImage* image = test_support::CompileScriptModuleImage(source, "p.script");
        if (image == nullptr) return nullptr;
        context_ = std::make_unique<ScriptContext>();
        ScriptModule* module = context_->CreateModule(image, kModuleNamed);
        if (module == nullptr) return nullptr;
        module->AddRef();
        module->clock = clock_;
        if (!pure) {
            EXPECT_TRUE(module->MakeProgramStarts());
            for (ProgramStartInfo& info : module->programStarts) info.pureRuns = -1;
        }
        module->RunTopLevel();
        return module;
    }

    // Runs main; false when the source did not compile. pureRuns counts
    // the programs whose calls ran as pure runs to their end.
    bool RunOnce(const std::string& source, bool pure, RunOutcome* outcome,
                 int* pureRuns = nullptr) {
        lines_.errors.clear();
        ScriptModule* module = Load(source, pure);
        if (module == nullptr) return false;
        const int32_t program = module->image->FindProgram(TextRef("main"));
        ProgramInstance* main = module->CreateProgramInstance(program, nullptr);
        if (main != nullptr) {
            ++main->referenceCount;
            main->SetSelf(module->ownValue);
            main->clock = module->clock;
            main->Execute(true);
            main->Resume();
            outcome->mainSteps = main->stepCounter;
            outcome->mainStopped = main->IsStopped();
            outcome->mainLine = main->line;
            main->Release();
        }
        outcome->errors = lines_.errors;
        CollectOutcome(module, *context_, outcome);
        if (pureRuns != nullptr) {
            for (const ProgramStartInfo& info : module->programStarts) {
                if (info.pureRuns > 0) ++*pureRuns;
            }
        }
        module->Release();
        context_.reset();
        return true;
    }

    // Both runs of the source; false when it did not compile.
    bool Compare(const std::string& source, int* pureRuns = nullptr) {
        RunOutcome pure;
        RunOutcome plain;
        if (!RunOnce(source, true, &pure, pureRuns)) return false;
        EXPECT_TRUE(RunOnce(source, false, &plain));
        EXPECT_TRUE(pure == plain) << source << "pure runs:\n"
                                   << Text(pure) << "run loop:\n"
                                   << Text(plain);
        return true;
    }

    LineHooks lines_{table_};
};

TEST_F(PureRunTest, RandomProgramsLeaveWhatTheRunLoopLeaves) {
    constexpr int kPrograms = 400;
    int compiled = 0;
    int withPureRuns = 0;
    for (uint32_t seed = 1; seed <= kPrograms; ++seed) {
        const std::string source = Generator(seed).Source();
        int pureRuns = 0;
        if (!Compare(source, &pureRuns)) continue;
        ++compiled;
        if (pureRuns > 0) ++withPureRuns;
        if (HasFailure()) break;
    }
    EXPECT_GT(compiled, kPrograms * 9 / 10);
    // Most programs compute only; the rest are left to the run loop.
    EXPECT_GT(withPureRuns, compiled / 2);
    EXPECT_LT(withPureRuns, compiled);
}

TEST_F(PureRunTest, ChosenProgramsLeaveWhatTheRunLoopLeaves) {
    const char* const kFib =
        "fib: { var n = 0\n var r = 0 }\n"
        "  if n < 2\n    r = n\n  else\n"
        "    call a = fib { .n = n - 1 }\n    call b = fib { .n = n - 2 }\n"
        "    r = a.r + b.r\n  end\n  return\n";
    struct Case {
        std::string source;
        // Whether any call runs as a pure run.
        bool pure;
    };
    const Case cases[] = {
        // Recursion, with its results held across the next call.
        {"var g = 0\n" + std::string(kFib) +
             "main:\n  call x = fib { .n = 12 }\n  g = x.r\n  return\n",
         true},
        // Deeper than the module may list instances: the run loop reports.
        {"var g = 0\ndeep: { var n = 0 }\n  if n > 0\n    call deep { .n = n - 1 }\n  end\n  "
         "return\n"
         "main:\n  call deep { .n = 1100 }\n  g = 1\n  return\n",
         false},
        // A text met at the bottom.
        {"var g = 0\ndown: { var n = 0\n var r = 0 }\n"
         "  if n > 0\n    call a = down { .n = n - 1 }\n    r = a.r + 1\n  else\n"
         "    r = \"bottom\"\n  end\n  return\n"
         "main:\n  call x = down { .n = 4 }\n  g = x.r\n  return\n",
         false},
        // A member the result does not have.
        {"var g = 0\np: { var a = 1 }\n  a = a * 2\n  return\n"
         "q: { var a = 1 }\n  call r = p { .a = a }\n  a = r.zz\n  return\n"
         "main:\n  call x = q { .a = 3 }\n  g = x.a\n  return\n",
         false},
        // A parameter declared without a value, a local of the callee, and
        // a result still held at the end.
        {"var g = 0\np: { var a }\n  var c = 2\n  return\n"
         "q: { var a = 1 }\n  call r = p { .a = a }\n  a = r.a\n  return\n"
         "main:\n  call x = q { .a = 3 }\n  g = x.a\n  return\n",
         true},
        // Division by zero, negation, not, a call without a result, a loop
        // whose body declares, a result slot taken again in a loop.
        {"var g = 0\nvar h = 0\n"
         "p: { var a = 1\n var b = 0 }\n  b = a / 0\n  a = -a\n  return\n"
         "q: { var a = 1\n var s = 0 }\n  for i = 1 to 5\n    var t = i * 2\n"
         "    call r = p { .a = t }\n    s = s + r.a\n    call p { .a = s }\n  end\n"
         "  a = not s\n  return\n"
         "main:\n  call x = q { .a = 3 }\n  g = x.s\n  h = x.a\n  return\n",
         true},
        // Nothing from a parameter declared without a value, tested,
        // negated and passed on.
        {"var g = 0\nvar h = 0\np: { var a\n var b = 1 }\n  b = 2\n  return\n"
         "q: { var a = 1\n var b = 1 }\n  call r = p { .b = a }\n  if r.a\n    a = 5\n  end\n"
         "  b = not r.a\n  call s = p { .b = r.a }\n  a = a + s.b\n  return\n"
         "main:\n  call x = q { .a = 3 }\n  g = x.a\n  h = x.b\n  return\n",
         true},
        // The callee stops in its parameters.
        {"var g = 0\np: { var a = 1\n return }\n  a = 2\n  return\n"
         "q: { var a = 1 }\n  call r = p { .a = a }\n  a = r.a\n  return\n"
         "main:\n  call x = q { .a = 3 }\n  g = x.a\n  return\n",
         false},
        // Not a number, infinities and minus zero through the operators,
        // the tests, the arguments and the results.
        {"var g1 = 0\nvar g2 = 0\nvar g3 = 0\n"
         "q: { var x = 0\n var y = 0 }\n  y = x = x\n  if x\n    y = y + 2\n  end\n"
         "  if not x\n    y = y + 4\n  end\n  x = -x\n  return\n"
         "p: { var a = 0\n var b = 0\n var c = 0 }\n  var z = a - a\n  var n = z / z\n"
         "  call r = q { .x = n }\n  call s = q { .x = z * -1 }\n  call t = q { .x = 1 / z }\n"
         "  a = r.x + r.y\n  b = (1 / s.x) + s.y\n  c = (t.x - t.x) + (n < 1) + (n <> n) + t.y\n"
         "  return\n"
         "main:\n  call m = p { .a = 0 }\n  g1 = m.a\n  g2 = m.b\n  g3 = m.c\n  return\n",
         true},
        // Results held across calls, in blocks and loops, let go in other
        // orders, and still held where the callee and the instance return.
        {"var g = 0\nq: { var x = 0 }\n  x = x + 1\n  return\n"
         "s: { var x = 0 }\n  call r = q { .x = x }\n  for i = 1 to 5\n"
         "    call t = q { .x = i }\n    if t.x > 2\n      x = t.x + r.x\n      return\n    end\n"
         "  end\n  return\n"
         "p: { var a = 0 }\n  call r1 = q { .x = 1 }\n  if a\n    call r2 = q { .x = r1.x }\n"
         "    for i = 1 to 3\n      call r3 = s { .x = i }\n      a = a + r3.x + r2.x\n"
         "      if a > 20\n        return\n      end\n    end\n  end\n"
         "  call r4 = q { .x = r1.x }\n  a = a + r4.x\n  return\n"
         "main:\n  call m = p { .a = 1 }\n  g = m.a\n  return\n",
         true},
        // Parameters that compute and call, a call inside a call's block,
        // and variables declared again in a loop of the instance itself.
        {"var g = 0\nvar h = 0\nu: { var k = 2 }\n  k = k * 3\n  return\n"
         "q: { var x = 1\n var y = x + 1\n var w\n call r = u { .k = y }\n var v = r.k }\n"
         "  x = x + y + v\n  return\n"
         "p: { var a = 0\n var b = 0 }\n  call r = q { .x = 5\n call s = u { .k = 1 }\n .y = s.k "
         "}\n"
         "  for i = 1 to 3\n    var t = 5\n    var e\n    e = i\n    a = a + t + e + r.v\n"
         "    t = t + 1\n  end\n  b = r.x + r.y\n  return\n"
         "main:\n  call m = p { .a = 1 }\n  g = m.a\n  h = m.b\n  return\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        int pureRuns = 0;
        EXPECT_TRUE(Compare(c.source, &pureRuns));
        EXPECT_EQ(pureRuns > 0, c.pure);
    }
}

// Recursion up to the module's limit on listed instances and past it: a
// pure run that would list more leaves the call to the run loop, which
// reports the overflow where it would have alone.
TEST_F(PureRunTest, RecursionAtTheInstanceLimitLeavesWhatTheRunLoopLeaves) {
    for (const int depth : {997, 998, 999, 1000, 1001}) {
        for (const char* body : {"    call deep { .n = n - 1 }\n",
                                 "    call r = deep { .n = n - 1 }\n    m = r.m + 1\n"}) {
            const std::string source = "var g = 0\ndeep: { var n = 0\n var m = 0 }\n  if n > 0\n" +
                                       std::string(body) +
                                       "  end\n  return\nmain:\n"
                                       "  call x = deep { .n = " +
                                       std::to_string(depth) + " }\n  g = x.m\n  return\n";
            SCOPED_TRACE(source);
            EXPECT_TRUE(Compare(source));
        }
    }
}

// The instance a pure run ends in, left at its end with keep locals set,
// against the same instance run by the run loop: the same line, line start,
// steps, variables, node count and module steps once both have stopped.
TEST_F(PureRunTest, TheInstanceIsLeftAsTheRunLoopLeavesIt) {
    const std::string source =
        "fib: { var n = 0\n var r = 0 }\n"
        "  if n < 2\n    r = n\n  else\n"
        "    call a = fib { .n = n - 1 }\n    call b = fib { .n = n - 2 }\n"
        "    r = a.r + b.r\n  end\n  var t = r * 2\n  return\n"
        "twice: { var x = 0 }\n  x = x * 2\n  return\n"
        "loop: { var n = 0\n var s = 0 }\n  for i = 1 to n\n    call t = twice { .x = i }\n"
        "    s = s + t.x\n  end\n"
        "  s = -s\n"
        // A call first notes the programs' headers, which the pure run's
        // callees then skip.
        "prime:\n  call x = fib { .n = 2 }\n  call y = loop { .n = 1 }\n  return\n";
    struct Run {
        int32_t line = 0;
        ptrdiff_t lineStart = 0;
        int32_t steps = 0;
        int32_t moduleSteps = 0;
        int32_t nodes = 0;
        std::vector<std::string> variables;
        bool operator==(const Run&) const = default;
    };
    for (const char* program : {"fib", "loop"}) {
        for (const float n : {0.0f, 1.0f, 7.0f}) {
            Run runs[2];
            for (int pure = 0; pure < 2; ++pure) {
                ScriptModule* module = Load(source, true);
                ASSERT_NE(module, nullptr);
                EXPECT_TRUE(module->RunProgram(TextRef("prime")));
                ProgramInstance* instance = module->StartProgram(TextRef(program));
                ASSERT_NE(instance, nullptr);
                ++instance->referenceCount;
                instance->SetNumber(instance->FindVariable(TextRef("n")), n);
                instance->flags |= kInstanceKeepLocals;
                if (pure == 1) {
                    ASSERT_TRUE(RunPure(*instance));
                    const int32_t opcode = CodeWordOpcode(*instance->code);
                    EXPECT_TRUE(opcode == kOpReturn || opcode == kOpEnd);
                }
                instance->Resume();
                EXPECT_TRUE(instance->IsStopped());
                Run& run = runs[pure];
                run.line = instance->line;
                run.lineStart = instance->lineStart - module->image->Code();
                run.steps = instance->stepCounter;
                run.moduleSteps = module->stepCounter;
                run.nodes = context_->NodeCount();
                for (ScriptElementSlot& variable : instance->variables) {
                    run.variables.push_back(Str(variable.name.View()) + " = " +
                                            DumpSlot(&variable));
                }
                instance->FinishKeptRun();
                instance->Release();
                module->Release();
                context_.reset();
            }
            EXPECT_TRUE(runs[0] == runs[1]) << program << " " << n;
            EXPECT_FALSE(runs[0].variables.empty());
        }
    }
}

// A run abandoned on the way (a text met deep down) changes nothing of the
// instance or the module, and marks the program for the run loop.
TEST_F(PureRunTest, AnAbandonedRunChangesNothing) {
    const std::string source =
        "down: { var n = 0\n var r = 0 }\n"
        "  if n > 0\n    call a = down { .n = n - 1 }\n    r = a.r + 1\n  else\n"
        "    r = \"bottom\"\n  end\n  return\n";
    ScriptModule* module = Load(source, true);
    ASSERT_NE(module, nullptr);
    ProgramInstance* instance = module->StartProgram(TextRef("down"));
    ASSERT_NE(instance, nullptr);
    ++instance->referenceCount;
    instance->SetNumber(instance->FindVariable(TextRef("n")), 5.0f);
    instance->flags |= kInstanceKeepLocals;
    const uint32_t* const code = instance->code;
    const int32_t line = instance->line;
    const int32_t steps = instance->stepCounter;
    const int32_t moduleSteps = module->stepCounter;
    const int32_t nodes = context_->NodeCount();
    const int32_t instances = module->instances.count;
    EXPECT_FALSE(RunPure(*instance));
    EXPECT_EQ(instance->code, code);
    EXPECT_EQ(instance->line, line);
    EXPECT_EQ(instance->stepCounter, steps);
    EXPECT_EQ(module->stepCounter, moduleSteps);
    EXPECT_EQ(context_->NodeCount(), nodes);
    EXPECT_EQ(module->instances.count, instances);
    EXPECT_EQ(DumpSlot(instance->FindVariable(TextRef("n"))), "5");
    const int32_t program = module->image->FindProgram(TextRef("down"));
    EXPECT_EQ(module->programStarts[program].pureRuns, -1);
    // The run loop then gives the text's result.
    instance->Resume();
    EXPECT_TRUE(instance->IsStopped());
    EXPECT_NE(DumpSlot(instance->FindVariable(TextRef("r"))).find("bottom"), std::string::npos);
    instance->FinishKeptRun();
    instance->Release();
    module->Release();
}

TEST_F(PureRunTest, OnlyProgramsThatComputeAndCallTakeTheWay) {
    const std::string source =
        "var g = 0\n"
        "leaf: { var a = 0 }\n  a = a + 1\n  return\n"
        "caller: { var a = 0 }\n  call r = leaf { .a = a }\n  a = r.a\n  return\n"
        "outer: { var a = 0 }\n  call caller { .a = a }\n  return\n"
        "global: { var a = 0 }\n  a = g\n  call leaf { .a = a }\n  return\n"
        "native: { var a = 0 }\n  a = abs(a)\n  return\n"
        "callsNative: { var a = 0 }\n  call native { .a = a }\n  return\n";
    ScriptModule* module = Load(source, true);
    ASSERT_NE(module, nullptr);
    // A program that calls none would gain nothing.
    const std::pair<const char*, bool> kCases[] = {{"leaf", false},   {"caller", true},
                                                   {"outer", true},   {"global", false},
                                                   {"native", false}, {"callsNative", false}};
    for (const auto& [name, takes] : kCases) {
        EXPECT_EQ(TakesPureRuns(*module, module->image->FindProgram(TextRef(name))), takes) << name;
    }
    module->Release();
}

}  // namespace
}  // namespace builtin_test
