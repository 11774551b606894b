// Random programs run four times, from a new context each: by the plain
// run loop with its short ways, with every instance line traced (the loop
// that takes each instruction alone, the debugger hook called at each new
// line), with watching on and with every instance's locals traced (both
// keep the plain loop off its stores and declarations without a call). The
// programs lean on what the short ways take together: constants as right
// operands followed by tests, stores and call arguments; headers of
// constant declarations; calls in loops with their results read by name;
// counting loops, with-blocks, elements, shared values, texts, vectors,
// empty values, sleeps and the errors of mixed types. Every run must leave
// the same globals, report the same errors on the same lines, count the
// same steps and nodes and leave the same instances.
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "run_outcome.h"
#include "script/library/builtin_script_fixture.h"
#include "script/vm/script_run_hooks.h"

using namespace script;

namespace builtin_test {
namespace {

// Writes one script text from a seed: the globals, then one to three helper programs, then main. A
// Scope lists the names a statement may use, so the text mostly refers to things it has declared.
// The choices are drawn in sequence from random_, so one more draw anywhere changes the programs
// of the seeds that reach it.
class Generator {
public:
    // numeric: the programs hold numbers and lists of numbers mostly, so
    // that fewer of their statements end in errors.
    Generator(uint32_t seed, bool numeric) : random_(seed), numeric_(numeric) {}

    // With programs_ at 2 the text holds p0, p1 and main. While they are written current_ is 0, 1
    // and 2, and a call picks from 0 to current_ - 1: p0 calls nothing, p1 calls p0 and main calls
    // either. Calls only go to earlier programs, so no program can recurse.
    std::string Source() {
        std::ostringstream out;
        out << "var g0 = 0\nvar g1 = \"s\"\nvar g2 = (1, 2, 3)\nvar g3 = {1, {2, 3}, \"x\"}\n"
               "var g4\nvar g5 = {.a = 1, .b = 2}\nvar g6 = 3\n";
        // Must be set before a block is written, since Statement knows main by current_ being
        // equal to programs_.
        programs_ = Pick(1, 3);
        for (int k = 0; k < programs_; ++k) {
            current_ = k;
            out << "p" << k << ": { var a = " << Constant() << "\n var b = " << Constant()
                << "\n var c = " << (Chance(40) ? "{1, 2}" : Constant()) << " }\n";
            Scope scope;
            // a and b are listed twice and so make up four draws in six; the globals take the
            // rest.
            scope.names = {"a", "b", "g0", "g6", "a", "b"};
            // c is offered as a list although it starts as one only in about 40 of 100 programs.
            // Indexing it otherwise is one source of the mixed-type errors.
            scope.arrays = {"g3", "c"};
            Block(out, scope, 1, Pick(2, 6));
            out << "  return\n";
        }
        current_ = programs_;
        out << "main:";
        // m and n join no scope, so the drawn statements do not name them; the block is there for
        // its constant declarations.
        if (Chance(50)) out << " { var m = " << Constant() << "\n var n = 2 }";
        out << "\n";
        Scope scope;
        scope.names = {"g0", "g6", "g1", "g2", "g4"};
        // Leaves out the text, the vector and the empty global, which would make arithmetic fail;
        // g0 is then two draws in three.
        if (numeric_) scope.names = {"g0", "g6", "g0"};
        scope.arrays = {"g3"};
        Block(out, scope, 1, Pick(3, 8));
        out << "  return\n";
        return out.str();
    }

private:
    // Block takes a Scope by value and Statement takes it by reference. A declared name is
    // therefore known to the later statements of its block and to the blocks inside it, and is
    // forgotten when that block ends.
    struct Scope {
        std::vector<std::string> names;   // assignable
        // Never drawn as the target of an assignment, which keeps random statements from resetting
        // a loop's counter.
        std::vector<std::string> reads;   // result fields, loop variables
        std::vector<std::string> arrays;  // lists
        bool with = false;
    };

    // Both ends are included, and lo must not be above hi.
    int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }
    bool Chance(int percent) { return Pick(0, 99) < percent; }
    // The list must not be empty, or Pick gets the range 0 to -1. names and arrays start filled
    // and only grow; reads can be empty and is checked before use.
    template <typename T>
    const T& One(const std::vector<T>& v) {
        return v[size_t(Pick(0, int(v.size()) - 1))];
    }

    std::string Constant() {
        static const char* const constants[] = {"0", "1",     "2",      "-1",   "0.5",  "3",
                                                "7", "\"t\"", "(1, 2)", "\"\"", "-0.5", "100"};
        // The first seven entries are plain numbers, so the order of the table matters. A numeric
        // program draws from all twelve in one case of ten, and three of those are texts or a
        // vector: about 2.5 constants in 100, against 25 in other programs.
        return constants[numeric_ && Chance(90) ? Pick(0, 6) : Pick(0, 11)];
    }
    // Serves mostly as an index, so -1 and 0.5 are there on purpose: whatever a run does with an
    // odd index, the other runs must do too.
    std::string Number() {
        static const char* const numbers[] = {"0", "1", "2", "-1", "0.5", "3"};
        return numbers[Pick(0, 5)];
    }

    std::string Atom(const Scope& scope) {
        switch (Pick(0, 9)) {
            case 0:
            case 1:
                return Constant();
            case 2:
            case 3:
            case 4:
                return One(scope.names);
            case 5:
                if (!scope.reads.empty()) return One(scope.reads);
                return "&" + One(scope.names);
            case 6:
                return One(scope.arrays) + "[" + (Chance(70) ? Number() : One(scope.names)) + "]";
            case 7:
                return One(scope.arrays) + ".count";
            case 8:
                // A name with a leading dot needs an enclosing with-block; elsewhere the field is
                // written with its list, g5.
                if (scope.with) return Chance(50) ? ".a" : ".b";
                return Chance(50) ? "g5.a" : "g5.b";
            default:
                return "g3[1][" + Number() + "]";
        }
    }

    // The depth falls by one at each operator, so depth 2 gives at most four atoms. Each binary
    // expression has its own brackets, which makes the result independent of the operators'
    // precedence.
    std::string Expr(const Scope& scope, int depth) {
        if (depth <= 0 || Chance(30)) return Atom(scope);
        static const char* const ops[] = {"+",  "-", "*",  "/",   "<",  "<=", ">",
                                          ">=", "=", "<>", "and", "or", "+",  "-"};
        const std::string op = ops[Pick(0, 13)];
        if (Chance(10)) return (Chance(50) ? "-" : "not ") + Atom(scope);
        // The right operand is a constant more often than not.
        const std::string right = Chance(60) ? Constant() : Expr(scope, depth - 1);
        // Drawn after the right operand though written before it; swapping the two lines would
        // change the programs of the seeds.
        std::string left = Expr(scope, depth - 1);
        return "(" + left + " " + op + " " + right + ")";
    }

    void Indent(std::ostream& out, int depth) {
        for (int i = 0; i < depth; ++i) out << "  ";
    }

    void Block(std::ostream& out, Scope scope, int depth, int count) {
        for (int i = 0; i < count; ++i) Statement(out, scope, depth);
    }

    // The number runs on through the whole text and is not reset between programs, so no two
    // generated names are the same.
    std::string Fresh(const char* prefix) { return prefix + std::to_string(names_++); }

    void Statement(std::ostream& out, Scope& scope, int depth) {
        Indent(out, depth);
        // From depth 4 on only the kinds that open no block are left, which bounds the nesting.
        // Kinds 10 to 12 have no case of their own and go to the default, so a call is three draws
        // in seventeen.
        const int kind = depth >= 4 ? Pick(0, 4) : Pick(0, 16);
        switch (kind) {
            case 0:
            case 1:
                out << One(scope.names) << " = " << Expr(scope, 2) << "\n";
                break;
            case 2: {
                const std::string name = Fresh("v");
                out << "var " << name;
                if (Chance(85)) out << " = " << (Chance(50) ? Constant() : Expr(scope, 2));
                out << "\n";
                // Added after the initial value has been drawn, so a declaration cannot read its
                // own name.
                scope.names.push_back(name);
                break;
            }
            case 3:
                out << One(scope.arrays) << "[" << (Chance(70) ? Number() : One(scope.names))
                    << "] = " << Expr(scope, 1) << "\n";
                break;
            case 4: {
                const std::string name = Fresh("l");
                out << "var " << name << " = {";
                // n counts down, and the comma follows each element but the last: n = 3 gives two
                // commas, n = 0 an empty list.
                for (int n = Pick(0, 3); n > 0; --n) out << Expr(scope, 1) << (n > 1 ? ", " : "");
                out << "}\n";
                scope.arrays.push_back(name);
                break;
            }
            case 5:
            case 6:
                out << "if " << Expr(scope, 2) << "\n";
                Block(out, scope, depth + 1, Pick(1, 3));
                if (Chance(40)) {
                    Indent(out, depth);
                    out << "else\n";
                    Block(out, scope, depth + 1, Pick(1, 2));
                }
                Indent(out, depth);
                out << "end\n";
                break;
            case 7: {
                const std::string name = Fresh("i");
                // The start can lie above the end, as in 1 to 0, so loops with an empty range are
                // tried too.
                out << "for " << name << " = " << Pick(-1, 1) << " to " << Pick(0, 3) << "\n";
                Scope inner = scope;
                inner.reads.push_back(name);
                Block(out, inner, depth + 1, Pick(1, 3));
                Indent(out, depth);
                out << "end\n";
                break;
            }
            case 8: {
                // Sets the length directly, from 0 to 4, so that a list can shrink below or grow
                // past the elements it was written with.
                out << One(scope.arrays) << ".count = " << Pick(0, 4) << "\n";
                break;
            }
            case 13: {
                // A counting loop whose variable the body may move on, with
                // a call whose result name is taken again on every turn.
                const std::string name = Fresh("i");
                out << "for " << name << " = " << Pick(0, 1) << " to " << Pick(1, 4) << "\n";
                Scope inner = scope;
                inner.reads.push_back(name);
                if (Chance(50)) {
                    Indent(out, depth + 1);
                    // The variable is only ever moved upwards, so this cannot keep the loop going
                    // for ever.
                    out << name << " = " << name << " + " << Pick(1, 2) << "\n";
                }
                Block(out, inner, depth + 1, Pick(1, 3));
                Indent(out, depth);
                out << "end\n";
                break;
            }
            case 14: {
                const std::string name = Fresh("w");
                out << "var " << name << " = 0\n";
                Indent(out, depth);
                out << "while " << name << " < " << Pick(1, 3) << "\n";
                Indent(out, depth + 1);
                // The counter goes up before the drawn statements, so a continue cannot skip it,
                // and it is kept in reads, so no drawn assignment lowers it. The loop ends
                // whatever the body holds.
                out << name << " = " << name << " + 1\n";
                Scope inner = scope;
                inner.reads.push_back(name);
                Block(out, inner, depth + 1, Pick(1, 3));
                if (Chance(30)) {
                    Indent(out, depth + 1);
                    out << "if " << Expr(inner, 1) << "\n";
                    Indent(out, depth + 2);
                    out << (Chance(50) ? "break" : "continue") << "\n";
                    Indent(out, depth + 1);
                    out << "end\n";
                }
                Indent(out, depth);
                out << "end\n";
                break;
            }
            case 15:
                // Only main sleeps. A helper program, and main in the other half of the draws,
                // reads an element into a new variable instead.
                if (current_ == programs_ && Chance(50)) {
                    out << "sleep " << Pick(0, 1) << "\n";
                    break;
                }
                out << "var " << Fresh("v") << " = " << One(scope.arrays) << "["
                    << (Chance(70) ? Number() : One(scope.names)) << "]\n";
                break;
            case 16:
                // From here on a name that expressions use like a number may hold a list, which
                // leads to errors of mixed types.
                out << One(scope.names) << " = " << One(scope.arrays) << "\n";
                break;
            case 9: {
                // A with-block on the named list or on an element of a list.
                out << (Chance(60) ? "g5" : One(scope.arrays) + "[" + Number() + "]") << " {\n";
                Scope inner = scope;
                inner.with = true;
                for (int n = Pick(1, 3); n > 0; --n) {
                    Indent(out, depth + 1);
                    if (Chance(50)) {
                        out << (Chance(50) ? ".a" : ".b") << " = " << Expr(inner, 1) << "\n";
                    } else {
                        out << One(inner.names) << " = " << Expr(inner, 1) << "\n";
                    }
                }
                Indent(out, depth);
                out << "}\n";
                break;
            }
            default: {
                // p0 has no earlier program to call, and Pick(0, -1) would be out of range, so it
                // gets an assignment.
                if (current_ == 0) {
                    out << One(scope.names) << " = " << Expr(scope, 1) << "\n";
                    break;
                }
                const int program = Pick(0, current_ - 1);
                const bool named = Chance(70);
                const std::string result = named ? Fresh("r") : "";
                out << "call ";
                if (named) out << result << " = ";
                out << "p" << program << " {";
                bool first = true;
                // A call inside the argument block of another call. It needs a program before the
                // called one, so that this call also goes to an earlier program.
                if (program > 0 && Chance(20)) {
                    const std::string inner = Fresh("r");
                    out << " call " << inner << " = p" << Pick(0, program - 1)
                        << " { .a = " << Expr(scope, 1) << " }\n";
                    Indent(out, depth + 1);
                    out << ".a = " << inner << ".b + " << Constant();
                    first = false;
                }
                // Each argument is left out in four cases of ten. first picks the separator: a and
                // c alone give " .a = 1; .c = 2".
                for (const char* p : {"a", "b", "c"}) {
                    if (!Chance(60)) continue;
                    out << (first ? " " : "; ") << "." << p << " = "
                        << (Chance(50) ? Constant() : Expr(scope, 1));
                    first = false;
                }
                out << " }\n";
                if (named) {
                    scope.reads.push_back(result + ".a");
                    scope.reads.push_back(result + ".b");
                    // Half of the named results are read in the very next statement, the sequence
                    // the short ways can take together; about 15 in 100 are copied whole or by
                    // their first c element.
                    if (Chance(50)) {
                        Indent(out, depth);
                        out << One(scope.names) << " = " << result << "."
                            << (Chance(50) ? "a" : "b") << " + " << Constant() << "\n";
                    } else if (Chance(30)) {
                        Indent(out, depth);
                        out << One(scope.names) << " = " << result << (Chance(50) ? ".c[0]" : "")
                            << "\n";
                    }
                }
                break;
            }
        }
    }

    std::mt19937 random_;
    bool numeric_ = false;
    int programs_ = 0;
    int current_ = 0;
    int names_ = 0;
};

// Errors with their lines; the debugger hook does nothing but count.
class TraceHooks : public LineHooks {
public:
    using LineHooks::LineHooks;
    void DebuggerHook(ProgramInstance&) override { ++hooked; }
    int hooked = 0;
};

class ScriptTraceDifferentialTest : public BuiltinScriptTest {
protected:
    void SetUp() override {
        BuiltinScriptTest::SetUp();
        InstallScriptRunHooks(&trace_);
    }
    void TearDown() override {
        // Also covers a run that returned early, without its module, while watching was still on.
        trace_.watching = false;
        BuiltinScriptTest::TearDown();
    }

    // Mode 0 runs plain, 1 with every instance line traced, 2 with watching
    // on, 3 with every instance's locals traced.
    // False when the source did not compile.
    bool RunOnce(const std::string& source, int mode, RunOutcome* outcome) {
        ScriptImage* image = test_support::CompileScriptModuleImage(source, "d.script");
        if (image == nullptr) return false;
        context_ = std::make_unique<ScriptContext>();
        trace_.errors.clear();
        trace_.watching = mode == 2;
        const uint32_t trace =
            mode == 1 ? kInstanceLineTrace : (mode == 3 ? kInstanceLocalTrace : 0);
        ScriptModule* module = context_->CreateModule(image, kModuleNamed);
        if (module == nullptr) return false;
        module->AddRef();
        module->clock = &now_;
        // The top level runs before main because it declares the globals that main and the helpers
        // use.
        if (ProgramInstance* top = module->StartTopLevel()) {
            // Set before Execute, so that the first instruction already runs in the chosen mode.
            top->flags |= trace;
            top->Execute(false);
        }
        const int32_t program = image->FindProgram(TextRef("main"));
        ProgramInstance* main = module->CreateProgramInstance(program, nullptr);
        if (main != nullptr) {
            // Holds main past its end: its steps, state and line are read below, before Release
            // gives this count back.
            ++main->referenceCount;
            main->SetSelf(module->ownValue);
            main->clock = module->clock;
            main->flags |= trace;
            main->Execute(true);
            main->Resume();
            // Five updates of 1.0 each are the limit. A main that sleeps more often is left
            // unfinished, and mainStopped records that; the other modes must then be unfinished at
            // the same place.
            for (int update = 0; update < 5 && !main->IsStopped(); ++update) {
                now_ += 1.0;
                context_->Update();
            }
            outcome->mainSteps = main->stepCounter;
            outcome->mainStopped = main->IsStopped();
            outcome->mainLine = main->line;
            main->Release();
        }
        trace_.watching = false;
        outcome->errors = trace_.errors;
        // Needs the module and the context alive, so both are let go only after this.
        CollectOutcome(module, *context_, outcome);
        module->Release();
        context_.reset();
        return true;
    }

    TraceHooks trace_{table_};
};

TEST_F(ScriptTraceDifferentialTest, EveryRunLeavesWhatThePlainRunLeaves) {
    constexpr int kPrograms = 500;
    int compiled = 0;
    int withErrors = 0;
    for (uint32_t seed = 1; seed <= kPrograms; ++seed) {
        // Even seeds give numeric programs, half of the 500.
        Generator generator(seed, seed % 2 == 0);
        const std::string source = generator.Source();
        RunOutcome outcomes[4];
        bool ran = true;
        for (int mode = 0; mode < 4 && ran; ++mode) ran = RunOnce(source, mode, &outcomes[mode]);
        // A text that does not compile is passed over here; the floor on compiled below keeps that
        // from hiding a broken generator.
        if (!ran) continue;
        ++compiled;
        if (!outcomes[0].errors.empty()) ++withErrors;
        for (int mode = 1; mode < 4; ++mode) {
            EXPECT_TRUE(outcomes[0] == outcomes[mode])
                << "seed " << seed << " mode " << mode << "\n"
                << source << "plain:\n"
                << Text(outcomes[0]) << "mode " << mode << ":\n"
                << Text(outcomes[mode]);
        }
        // One failing seed already prints its source and outcomes for each differing mode, so the
        // rest are not run. The counts below then cover only the seeds up to that one.
        if (HasFailure()) break;
    }
    // 500 * 9 / 10 is 450, so at least 451 programs must compile. The next two checks want some
    // programs with errors and some without, or one of the two paths would go untested.
    EXPECT_GT(compiled, kPrograms * 9 / 10);
    EXPECT_GT(withErrors, 0);
    EXPECT_LT(withErrors, compiled);
}

}  // namespace
}  // namespace builtin_test
