// Random programs of the script language's statements (nested if/else,
// while and for loops with break and continue, block variables, arrays and
// program calls with results, small recursion) against a tree-walking
// evaluator of the same program. Numbers stay integers below 2^20, so the
// interpreter's float arithmetic is exact and both sides must agree.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "script/library/builtin_script_fixture.h"

using namespace script;

namespace builtin_test {
namespace {

// The kind of a node decides which fields of Expr count: kNum uses number, kName and kCount only
// name, kField name and field, kIndex name and a, kUnary op and a, kBinary op, a and b.
enum ExprKind { kNum, kName, kField, kIndex, kCount, kUnary, kBinary };
// The order matters twice. OpText uses the value as an index into its table, and GenExpr draws a
// binary operator from the range kAdd to kOr, so a new binary operator belongs inside that range
// and a unary one after it.
enum Op { kAdd, kSub, kMul, kLt, kLe, kGt, kGe, kEq, kNe, kAnd, kOr, kNeg, kNot };

struct Expr {
    ExprKind kind = kNum;
    int64_t number = 0;
    std::string name;   // variable, result or array
    std::string field;  // of a result
    int op = kAdd;
    // Nodes may be shared between trees: the guard of a recursive call and its depth argument use
    // the same node for d. A finished node must therefore not be changed.
    std::shared_ptr<Expr> a, b;
    // Changes only the printed text, never the value, so the interpreter's parser also meets
    // parentheses that the operators do not need.
    bool parens = false;  // extra parentheses
};
using ExprPtr = std::shared_ptr<Expr>;

enum StmtKind {
    kAssign,
    kDeclare,
    kDeclareArray,
    kIf,
    kWhile,
    kFor,
    kBreak,
    kContinue,
    kCall,
    kAppend,
    kSetIndex,
    kReturn,
    kSleep
};

struct Stmt;
using Block = std::vector<std::shared_ptr<Stmt>>;

// One record serves each kind of statement, so most fields are idle in a given one. For
// kDeclareArray a non-null e1 names an existing array to share and list stays empty; with e1 null
// the elements come from list.
struct Stmt {
    StmtKind kind = kAssign;
    std::string name;           // target, declared name, loop variable, result
    ExprPtr e1, e2, e3;         // value / condition / from, to / index
    std::vector<ExprPtr> list;  // array elements
    int64_t limit = 0;          // while: most passes
    int number = 0;             // while: 1 for "while 1", 2 for "while 0"
    int program = -1;           // call
    // The order of the pairs is the order of printing and of evaluation. An entry "@" has a null
    // expression and stands where the next call of argCalls goes, so the number of "@" entries
    // must equal the size of argCalls.
    std::vector<std::pair<std::string, ExprPtr>> args;  // "@": the next of argCalls
    std::vector<std::shared_ptr<Stmt>> argCalls;        // calls among the arguments
    Block body, other;
    bool hasElse = false;
};

// Binding strength of an expression's outermost operator, higher binding tighter: and/or 1,
// comparisons 2, sums 3, products 4, unary 5, names and plain numbers 6. "and" and "or" share a
// level, so a mix of them groups from the left unless parentheses say otherwise.
int Level(const Expr& e) {
    switch (e.kind) {
        case kBinary:
            switch (e.op) {
                case kAnd:
                case kOr:
                    return 1;
                case kAdd:
                case kSub:
                    return 3;
                case kMul:
                    return 4;
                default:
                    return 2;
            }
        case kUnary:
            return 5;
        case kNum:
            // A negative number prints with a minus sign in front, so it ranks with the unary
            // operators and not with the plain numbers.
            return e.number < 0 ? 5 : 6;
        default:
            return 6;
    }
}

const char* OpText(int op) {
    // In the order of Op. "not " brings its own space because Print writes a unary operator
    // directly before its operand, and equality is a single "=".
    static const char* const texts[] = {
        "+", "-", "*", "<", "<=", ">", ">=", "=", "<>", "and", "or", "-", "not "};
    return texts[op];
}

// Writes e so that parsing it gives the same tree back. minLevel is the lowest level that may
// stand bare at this place; anything weaker gets parentheses, as does a node that asks for them.
void Print(std::ostream& out, const Expr& e, int minLevel) {
    const bool parens = e.parens || Level(e) < minLevel;
    if (parens) out << "(";
    switch (e.kind) {
        case kNum:
            out << e.number;
            break;
        case kName:
            out << e.name;
            break;
        case kField:
            out << e.name << "." << e.field;
            break;
        case kIndex:
            out << e.name << "[";
            Print(out, *e.a, 0);
            out << "]";
            break;
        case kCount:
            out << e.name << ".count";
            break;
        case kUnary:
            out << OpText(e.op);
            // Keeps two minus signs from touching: the negation of -3 prints as "- -3". An operand
            // with parentheses of its own already has a bracket in between.
            if (e.op == kNeg && Level(*e.a) == 5 && !e.a->parens) out << " ";
            Print(out, *e.a, 5);
            break;
        case kBinary:
            Print(out, *e.a, Level(e));
            out << " " << OpText(e.op) << " ";
            // One level more on the right keeps the grouping of equal operators. For a - (b - c)
            // the right side has level 3 against a minimum of 4 and gets parentheses, while (a -
            // b) - c needs a minimum of only 3 on the left and prints as a - b - c.
            Print(out, *e.b, Level(e) + 1);
            break;
    }
    if (parens) out << ")";
}

std::string Text(const ExprPtr& e, int minLevel = 0) {
    std::ostringstream out;
    Print(out, *e, minLevel);
    return out.str();
}

struct Program {
    std::string name;
    Block body;
};

// What the generator knows at a point of a program.
struct Scope {
    // Scopes are copied for each nested block, so names added inside it vanish from the
    // generator's view when the block ends.
    std::vector<std::string> numbers;  // assignable
    // Result fields are held here as one dotted name such as "r2.a", which GenExpr splits at the
    // dot.
    std::vector<std::string> reads;    // loop variables, result fields
    // Holds plain names and the dotted ones of result arrays, such as "r2.c".
    std::vector<std::string> arrays;
    std::vector<std::string> results;  // call results named in this block
    int loops = 0;                     // loops around
};

// Builds random programs from a seed and prints them as script source; Generate has to run before
// Source. Programs p0, p1 and so on come first and main last, and a program calls only earlier
// ones or itself with a smaller d, so the chain of calls is finite. Names are drawn only from what
// Scope says is visible, so a program never refers to something undeclared.
class Generator {
public:
    explicit Generator(uint32_t seed) : random_(seed) {}

    std::vector<Program> programs;

    void Generate() {
        const int count = Pick(1, 3);
        for (int k = 0; k < count; ++k) {
            // A call picks its target below current_, which makes the index of a program in the
            // vector also the number in its name.
            current_ = k;
            names_ = 0;
            Program p{"p" + std::to_string(k), {}};
            Scope scope;
            scope.numbers = {"a", "b", "x", "g0", "g1"};
            // d can be read but is not among the assignable names. If a body could raise it, the
            // guard "d > 0" would no longer bound the recursion.
            scope.reads = {"d"};
            scope.arrays = {"ga", "c"};
            p.body = GenBlock(scope, 0, Pick(2, 5));
            programs.push_back(p);
        }
        // With current_ at count, main may call each of p0 to p(count - 1). isMain_ rules out a
        // call of itself, as main has no d to guard it.
        current_ = count;
        isMain_ = true;
        names_ = 0;
        Program m{"main", {}};
        Scope scope;
        scope.numbers = {"g0", "g1"};
        scope.arrays = {"ga"};
        m.body = GenBlock(scope, 0, Pick(3, 7));
        programs.push_back(m);
    }

    // Prints the generated programs after the globals. The starting values here and the parameter
    // defaults below must match those in Evaluator's constructor and in Call, or the two sides
    // start from different states.
    std::string Source() const {
        std::ostringstream out;
        out << "var g0 = 0\nvar g1 = 0\nvar ga = {1, 2, 3}\nvar done = 0\n";
        for (const Program& p : programs) {
            // The generated main is printed under the label top, so that the real main can call it
            // and set done afterwards. The evaluator runs the same body directly and has no done.
            if (p.name == "main") {
                out << "top:\n";
            } else {
                out << p.name
                    << ": { var a = 0\n var b = 0\n var d = 0\n var x = 0\n var c = {} }\n";
            }
            PrintBlock(out, p.body, 1);
            out << "  return\n";
        }
        // done tells when top has run to its end, which may take updates.
        out << "main:\n  call top\n  done = 1\n  return\n";
        return out.str();
    }

private:
    // Both ends are included. Each random choice comes through here, so a seed fixes the whole set
    // of programs, and an added or removed draw changes everything generated after it.
    int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }
    bool Chance(int percent) { return Pick(0, 99) < percent; }
    // The count is shared by all prefixes and starts again only with a new program, so a name such
    // as v0, arr1 or w2 is not given out twice within one program.
    std::string Fresh(const char* prefix) { return prefix + std::to_string(names_++); }

    ExprPtr Num(int64_t n) {
        auto e = std::make_shared<Expr>();
        e->number = n;
        return e;
    }

    // Builds a random expression whose operators nest at most depth deep. At depth 0 only numbers,
    // names, counts and indexes are left; an index may hold another such leaf, with a small chance
    // each time, so this ends too.
    ExprPtr GenExpr(const Scope& scope, int depth) {
        auto e = std::make_shared<Expr>();
        // Above depth 0, four draws in ten give a leaf, one a unary operator and five a binary
        // one.
        const int kind = depth <= 0 ? Pick(0, 3) : Pick(0, 9);
        if (kind == 0) {
            e->number = Pick(-6, 9);
        } else if (kind == 1 || kind == 2) {
            std::vector<std::string> all = scope.numbers;
            all.insert(all.end(), scope.reads.begin(), scope.reads.end());
            const std::string& name = all[size_t(Pick(0, int(all.size()) - 1))];
            // "r2.a" becomes the name r2 with the field a. A name without a dot is a plain
            // variable.
            const size_t dot = name.find('.');
            if (dot != std::string::npos) {
                e->kind = kField;
                e->name = name.substr(0, dot);
                e->field = name.substr(dot + 1);
            } else {
                e->kind = kName;
                e->name = name;
            }
        } else if (kind == 3) {
            e->kind = Chance(50) ? kCount : kIndex;
            e->name = scope.arrays[size_t(Pick(0, int(scope.arrays.size()) - 1))];
            // Mostly 0 to 2, which ga always has, as it starts with three elements and never
            // shrinks. Other arrays may be shorter, and an index that misses makes the evaluator
            // reject the program.
            if (e->kind == kIndex) e->a = Chance(70) ? Num(Pick(0, 2)) : GenExpr(scope, 0);
        } else if (kind == 4) {
            e->kind = kUnary;
            e->op = Chance(50) ? kNeg : kNot;
            e->a = GenExpr(scope, depth - 1);
        } else {
            e->kind = kBinary;
            e->op = Pick(kAdd, kOr);
            e->a = GenExpr(scope, depth - 1);
            e->b = GenExpr(scope, depth - 1);
        }
        e->parens = Chance(8);
        return e;
    }

    // The scope comes by value, so declarations in the block stay there. Jumps are placed only at
    // the end, so the statements before them are not cut off, and a return is added only in nested
    // blocks, since a program's own end gets one from Source.
    Block GenBlock(Scope scope, int depth, int count) {
        // Only a result first named in this same block may be reused, so those of outer blocks are
        // forgotten here. They stay readable, because reads and arrays are kept.
        scope.results.clear();
        Block block;
        for (int i = 0; i < count; ++i) block.push_back(GenStmt(scope, depth));
        // loops counts through nested ifs as well, so a break inside an if leaves the loop around
        // it. The second jump needs two loops around it, hence the stricter test.
        if (scope.loops > 0 && Chance(25)) {
            auto s = std::make_shared<Stmt>();
            s->kind = Chance(50) ? kBreak : kContinue;
            block.push_back(s);
            // The same jump again leaves the next loop out too.
            if (scope.loops > 1 && Chance(40)) block.push_back(s);
        } else if (depth > 0 && Chance(5)) {
            auto s = std::make_shared<Stmt>();
            s->kind = kReturn;
            block.push_back(s);
        }
        return block;
    }

    // The scope comes by reference, so a name declared here is visible to the later statements of
    // the block. From depth 3 on only the kinds 0 to 5 are drawn, which hold no blocks, and this
    // bounds the nesting.
    std::shared_ptr<Stmt> GenStmt(Scope& scope, int depth) {
        auto s = std::make_shared<Stmt>();
        const int kind = depth >= 3 ? Pick(0, 5) : Pick(0, 11);
        switch (kind) {
            case 0:
                if (Chance(30)) {
                    // The program waits; its caller goes on once it stops.
                    s->kind = kSleep;
                    break;
                }
                [[fallthrough]];
            case 1:
                s->kind = kAssign;
                s->name = scope.numbers[size_t(Pick(0, int(scope.numbers.size()) - 1))];
                s->e1 = GenExpr(scope, 2);
                break;
            case 2:
                s->kind = kDeclare;
                // Generated before the new name enters the scope, so the variable cannot appear in
                // its own first value.
                s->e1 = GenExpr(scope, 2);
                // A name in use outside the block cannot be declared again.
                s->name = Fresh("v");
                scope.numbers.push_back(s->name);
                break;
            case 3:
                s->kind = kAppend;
                s->name = scope.arrays[size_t(Pick(0, int(scope.arrays.size()) - 1))];
                s->e1 = GenExpr(scope, 1);
                break;
            case 4:
                s->kind = kSetIndex;
                s->name = scope.arrays[size_t(Pick(0, int(scope.arrays.size()) - 1))];
                s->e3 = Chance(70) ? Num(Pick(0, 2)) : GenExpr(scope, 0);
                s->e1 = GenExpr(scope, 1);
                break;
            case 5:
                s->kind = kDeclareArray;
                s->name = Fresh("arr");
                if (Chance(30)) {
                    // Another name for an array in sight: both share it.
                    s->e1 = std::make_shared<Expr>();
                    s->e1->kind = kName;
                    // The new name is not in the scope yet, so an array cannot be declared as
                    // itself. The source may also be the array of a result, with a dotted name.
                    s->e1->name = scope.arrays[size_t(Pick(0, int(scope.arrays.size()) - 1))];
                } else {
                    for (int n = Pick(0, 3); n > 0; --n) s->list.push_back(GenExpr(scope, 1));
                }
                scope.arrays.push_back(s->name);
                break;
            case 6:
            case 7: {
                s->kind = kIf;
                s->e1 = GenExpr(scope, 2);
                s->body = GenBlock(scope, depth + 1, Pick(1, 3));
                s->hasElse = Chance(50);
                if (s->hasElse) s->other = GenBlock(scope, depth + 1, Pick(1, 3));
                break;
            }
            case 8: {
                s->kind = kWhile;
                s->name = Fresh("w");
                // The counter in name stops the loop after at most this many passes, whatever the
                // random condition says.
                s->limit = Pick(0, 4);
                // Or a loop on a constant: "while 1", left by a break, or
                // "while 0", never entered.
                s->number = Chance(20) ? (Chance(80) ? 1 : 2) : 0;
                // Counts only when number is 0; a loop on a constant neither prints nor evaluates
                // it.
                s->e1 = GenExpr(scope, 1);
                Scope inner = scope;
                ++inner.loops;
                // The body can read the counter but not assign it. Setting it back would undo the
                // limit on the passes.
                inner.reads.push_back(s->name);
                s->body = GenBlock(inner, depth + 1, Pick(1, 3));
                break;
            }
            case 9: {
                s->kind = kFor;
                s->name = Fresh("i");
                // Small constants make empty and short loops common: 2 to -1 runs no pass, -1 to 4
                // runs six. The bounds are built from the outer scope, so they cannot read the
                // loop variable.
                s->e1 = Chance(60) ? Num(Pick(-1, 2)) : GenExpr(scope, 1);
                s->e2 = Chance(60) ? Num(Pick(-1, 4)) : GenExpr(scope, 1);
                Scope inner = scope;
                ++inner.loops;
                // The body may move the loop variable on.
                (Chance(30) ? inner.numbers : inner.reads).push_back(s->name);
                s->body = GenBlock(inner, depth + 1, Pick(1, 3));
                break;
            }
            default: {
                // A call of an earlier program, or of this one one level down.
                s->kind = kCall;
                // p0 has no earlier program to call, so it always takes the recursive form; the
                // pick from 0 to current_ - 1 further down would have an empty range.
                const bool self = !isMain_ && (current_ == 0 || Chance(30));
                if (self) {
                    // Recursion guarded by the depth parameter.
                    s->kind = kIf;
                    auto cond = std::make_shared<Expr>();
                    cond->kind = kBinary;
                    cond->op = kGt;
                    cond->a = std::make_shared<Expr>();
                    cond->a->kind = kName;
                    cond->a->name = "d";
                    cond->b = Num(0);
                    s->e1 = cond;
                    // This body is put together by hand, so it repeats what GenBlock does for a
                    // block: a copy of the scope with no results to reuse.
                    Scope inner = scope;
                    inner.results.clear();
                    auto call = std::make_shared<Stmt>();
                    call->kind = kCall;
                    call->program = current_;
                    auto down = std::make_shared<Expr>();
                    down->kind = kBinary;
                    down->op = kSub;
                    down->a = cond->a;
                    down->b = Num(1);
                    FillCall(*call, inner, down);
                    s->body.push_back(call);
                    // Depth 3 allows only simple statements. They follow the call and use inner,
                    // so they can read its result if it was given a name.
                    for (int n = Pick(0, 2); n > 0; --n) s->body.push_back(GenStmt(inner, 3));
                    break;
                }
                // Either main or a program with at least one before it gets here, so the range is
                // never empty. The depth of 0 to 2 passed next limits how often the called program
                // can recurse.
                s->program = Pick(0, current_ - 1);
                FillCall(*s, scope, Num(Pick(0, 2)));
                break;
            }
        }
        return s;
    }

    // Fills in the arguments of a call and the name of its result. Arguments are generated from a
    // copy of the scope, and the result enters the caller's scope only at the end, so no argument
    // can read the result of its own call.
    void FillCall(Stmt& s, Scope& scope, const ExprPtr& depth) {
        // The name of an earlier result of this block may take the new one;
        // the old result goes before the arguments, which cannot read it.
        std::string reused;
        if (!scope.results.empty() && Chance(20)) {
            reused = scope.results[size_t(Pick(0, int(scope.results.size()) - 1))];
        }
        Scope arguments = scope;
        arguments.results.clear();
        if (!reused.empty()) {
            auto& reads = arguments.reads;
            reads.erase(std::remove_if(reads.begin(), reads.end(),
                                       [&](const std::string& name) {
                                           return name.rfind(reused + ".", 0) == 0;
                                       }),
                        reads.end());
            auto& arrays = arguments.arrays;
            // The search always succeeds, because a name is added to results together with its
            // ".c" in arrays.
            arrays.erase(std::find(arrays.begin(), arrays.end(), reused + ".c"));
        }
        s.args.push_back({"d", depth});
        if (!Chance(25)) {
            if (current_ > 0 && Chance(20)) {
                // A call among the arguments, its result read by those after it.
                auto inner = std::make_shared<Stmt>();
                inner->kind = kCall;
                inner->program = Pick(0, current_ - 1);
                // The result goes into arguments and not into scope, so only the later arguments
                // of this call can read it. The nested call may hold another one in turn, with a
                // chance low enough for this to end.
                FillCall(*inner, arguments, Num(Pick(0, 1)));
                s.argCalls.push_back(inner);
                s.args.push_back({"@", nullptr});
            }
            if (Chance(70)) s.args.push_back({"a", GenExpr(arguments, 1)});
            if (Chance(50)) s.args.push_back({"b", GenExpr(arguments, 1)});
            if (Chance(30)) {
                // c takes the bare name of an array and not an expression. Caller and callee then
                // share the array, so what the callee appends shows up in the caller.
                auto array = std::make_shared<Expr>();
                array->kind = kName;
                array->name = arguments.arrays[size_t(Pick(0, int(arguments.arrays.size()) - 1))];
                s.args.push_back({"c", array});
            }
        }
        // The fields and the array of a reused name are already in the scope; adding them again
        // would only list them twice.
        if (!reused.empty()) {
            s.name = reused;
            return;
        }
        if (Chance(60)) {
            s.name = Fresh("r");
            scope.results.push_back(s.name);
            // d is left out, which matches the fields the evaluator's Call stores for a result.
            for (const char* field : {"a", "b", "x"}) scope.reads.push_back(s.name + "." + field);
            scope.arrays.push_back(s.name + ".c");
        }
    }

    static void Indent(std::ostream& out, int depth) {
        for (int i = 0; i < depth; ++i) out << "  ";
    }

    void PrintBlock(std::ostream& out, const Block& block, int depth) const {
        for (const auto& s : block) PrintStmt(out, *s, depth);
    }

    // Writes a statement with its own indentation and a closing newline. Nested calls rely on that
    // newline, as they take exactly one character off the end.
    void PrintStmt(std::ostream& out, const Stmt& s, int depth) const {
        Indent(out, depth);
        switch (s.kind) {
            case kAssign:
                out << s.name << " = " << Text(s.e1) << "\n";
                break;
            case kDeclare:
                out << "var " << s.name << " = " << Text(s.e1) << "\n";
                break;
            case kDeclareArray: {
                if (s.e1 != nullptr) {
                    out << "var " << s.name << " = " << s.e1->name << "\n";
                    break;
                }
                out << "var " << s.name << " = {";
                for (size_t i = 0; i < s.list.size(); ++i) {
                    // "name = value" in a list names the element.
                    out << (i ? ", " : "") << Text(s.list[i], 3);
                }
                out << "}\n";
                break;
            }
            case kAppend:
                out << "appendValue(" << s.name << ", " << Text(s.e1) << ")\n";
                break;
            case kSetIndex:
                out << s.name << "[" << Text(s.e3) << "] = " << Text(s.e1) << "\n";
                break;
            case kIf:
                out << "if " << Text(s.e1) << "\n";
                PrintBlock(out, s.body, depth + 1);
                if (s.hasElse) {
                    Indent(out, depth);
                    out << "else\n";
                    PrintBlock(out, s.other, depth + 1);
                }
                Indent(out, depth);
                out << "end\n";
                break;
            case kWhile:
                // The counter is declared in the block around the loop and not inside it, so it is
                // set to 0 once each time the statement is reached.
                out << "var " << s.name << " = 0\n";
                Indent(out, depth);
                // A constant condition cannot hold the limit, so the body begins with its own
                // exit. With a limit of 2 the body runs for counter values 1 and 2, and at 3 the
                // break comes first. The evaluator's counter stops at 2 instead, but nothing
                // outside the loop reads it.
                if (s.number != 0) {
                    out << "while " << (s.number == 1 ? 1 : 0) << "\n";
                    Indent(out, depth + 1);
                    out << s.name << " = " << s.name << " + 1\n";
                    Indent(out, depth + 1);
                    out << "if " << s.name << " > " << s.limit << "\n";
                    Indent(out, depth + 2);
                    out << "break\n";
                    Indent(out, depth + 1);
                    out << "end\n";
                } else {
                    // The parentheses are needed because "and" and "or" have the same level:
                    // without them "w0 < 2 and x or y" would group as (w0 < 2 and x) or y and
                    // could pass the limit.
                    out << "while " << s.name << " < " << s.limit << " and (" << Text(s.e1)
                        << ")\n";
                    Indent(out, depth + 1);
                    out << s.name << " = " << s.name << " + 1\n";
                }
                PrintBlock(out, s.body, depth + 1);
                Indent(out, depth);
                out << "end\n";
                break;
            case kFor:
                out << "for " << s.name << " = " << Text(s.e1) << " to " << Text(s.e2) << "\n";
                PrintBlock(out, s.body, depth + 1);
                Indent(out, depth);
                out << "end\n";
                break;
            case kBreak:
                out << "break\n";
                break;
            case kContinue:
                out << "continue\n";
                break;
            case kReturn:
                out << "return\n";
                break;
            case kSleep:
                out << "sleep 1\n";
                break;
            case kCall:
                out << "call ";
                if (!s.name.empty()) out << s.name << " = ";
                out << "p" << s.program << " {";
                size_t calls = 0;
                for (size_t i = 0; i < s.args.size(); ++i) {
                    // The first argument follows the brace after a space and each later one starts
                    // a new line, as in "call r3 = p1 { .d = 2", then ".a = 5 }".
                    out << (i ? "\n" : " ");
                    if (s.args[i].first == "@") {
                        std::ostringstream inner;
                        PrintStmt(inner, *s.argCalls[calls++], 0);
                        std::string text = inner.str();
                        // Drops the newline that ends the nested statement, since the separator or
                        // the closing brace comes next.
                        text.pop_back();
                        out << text;
                    } else {
                        out << "." << s.args[i].first << " = " << Text(s.args[i].second);
                    }
                }
                out << " }\n";
                break;
        }
    }

    std::mt19937 random_;
    int current_ = 0;
    int names_ = 0;
    bool isMain_ = false;
};

// ---------------------------------------------------------------------------
// The evaluator

struct Reject {};  // a program outside the exact range or the step budget

// A number leaves array null. Arrays are held by shared pointer, so copying a Value gives a second
// name for the same elements, as "var arr1 = ga" does in the script.
struct Value {
    int64_t number = 0;
    std::shared_ptr<std::vector<int64_t>> array;
};

// The state of one running call. Results are not removed when their block ends, but the generator
// lets nothing outside that block read them, and a later pass of a loop writes them anew.
struct Frame {
    std::map<std::string, Value> variables;
    std::map<std::string, std::map<std::string, int64_t>> results;
    std::map<std::string, std::shared_ptr<std::vector<int64_t>>> resultArrays;
};

// How a block was left: levels counts the loops a break or continue
// leaves (one more for each repeated jump).
struct Flow {
    StmtKind kind = kAssign;  // kAssign: on to the next statement
    int levels = 0;
};

// Walks the generated trees directly and leaves the expected globals in globals_. Each call has
// its own Frame, while the globals and the step count are shared by the whole run, so an object
// serves for one Run. It keeps a reference to the programs, which must outlive it. A Reject thrown
// from anywhere abandons the run with the state half done.
class Evaluator {
public:
    explicit Evaluator(const std::vector<Program>& programs) : programs_(programs) {
        globals_["g0"] = Value{};
        globals_["g1"] = Value{};
        globals_["ga"].array =
            std::make_shared<std::vector<int64_t>>(std::vector<int64_t>{1, 2, 3});
    }

    void Run() {
        Frame frame;
        // Generate puts main last, so the back of the vector is where the run begins.
        Exec(programs_.back().body, frame);
    }

    std::map<std::string, Value> globals_;

private:
    // Both ends are excluded: 1048575 passes and 1048576 is rejected. Operands are themselves
    // below 2^20 in size, so even a product stays under 2^40 and cannot overflow before it is
    // tested.
    static int64_t Check(int64_t n) {
        if (n >= (1 << 20) || n <= -(1 << 20)) throw Reject{};
        return n;
    }
    // Counts statements, loop passes and calls among arguments. The budget also ends loops that
    // would never stop, such as a for loop whose body keeps setting its variable back.
    void Step() {
        if (++steps_ > 20000) throw Reject{};
    }

    // Variables of the frame hide globals. A name found in neither makes at() throw
    // std::out_of_range, which the test does not catch as a Reject, so a mistake in the generator
    // is not skipped as an unsuitable program.
    Value& Find(const std::string& name, Frame& frame) {
        auto it = frame.variables.find(name);
        if (it != frame.variables.end()) return it->second;
        return globals_.at(name);
    }

    std::vector<int64_t>& Array(const std::string& name, Frame& frame) {
        const size_t dot = name.find('.');
        // c is the one array among the result fields, so the part before the dot is enough to find
        // it.
        if (dot != std::string::npos) return *frame.resultArrays.at(name.substr(0, dot));
        return *Find(name, frame).array;
    }

    // Computes a value without changing any state. Comparisons and logic give 1 or 0, which can be
    // used as numbers again: (2 < 3) + 1 is 2.
    int64_t Eval(const Expr& e, Frame& frame) {
        switch (e.kind) {
            case kNum:
                return e.number;
            case kName:
                return Find(e.name, frame).number;
            case kField:
                return frame.results.at(e.name).at(e.field);
            case kIndex: {
                const int64_t i = Eval(*e.a, frame);
                const auto& array = Array(e.name, frame);
                if (i < 0 || i >= int64_t(array.size())) throw Reject{};
                return array[size_t(i)];
            }
            case kCount:
                return int64_t(Array(e.name, frame).size());
            case kUnary: {
                const int64_t v = Eval(*e.a, frame);
                // Negation needs no range check, because the allowed range is the same on both
                // sides of zero.
                return e.op == kNeg ? -v : (v == 0 ? 1 : 0);
            }
            case kBinary: {
                const int64_t x = Eval(*e.a, frame);
                // Both operands are computed before the operator is looked at, for "and" and "or"
                // too. An index out of range on the right thus rejects the program even if the
                // left side already decides the result.
                const int64_t y = Eval(*e.b, frame);
                switch (e.op) {
                    case kAdd:
                        return Check(x + y);
                    case kSub:
                        return Check(x - y);
                    case kMul:
                        return Check(x * y);
                    case kLt:
                        return x < y;
                    case kLe:
                        return x <= y;
                    case kGt:
                        return x > y;
                    case kGe:
                        return x >= y;
                    case kEq:
                        return x == y;
                    case kNe:
                        return x != y;
                    case kAnd:
                        return x != 0 && y != 0;
                    default:
                        return x != 0 || y != 0;
                }
            }
        }
        return 0;
    }

    // Block variables: a declaration keeps what the name stood for outside
    // the block, which comes back when the block is left.
    using Saved = std::vector<std::pair<std::string, std::shared_ptr<Value>>>;
    static void Declare(Frame& frame, Saved& saved, const std::string& name, Value value) {
        bool held = false;
        for (const auto& entry : saved) held = held || entry.first == name;
        if (!held) {
            auto it = frame.variables.find(name);
            // Null marks a name that did not exist before, so that Exec erases it instead of
            // restoring a value. Only the first declaration in a block is recorded, as that is the
            // one that saw the outer value.
            saved.push_back({name, it != frame.variables.end() ? std::make_shared<Value>(it->second)
                                                               : nullptr});
        }
        frame.variables[name] = std::move(value);
    }

    // Runs a block and then undoes its declarations, however the block was left. Assignments to
    // outer variables and changes to array elements stay, since only declared names are put back.
    Flow Exec(const Block& block, Frame& frame) {
        Saved saved;
        const Flow flow = ExecIn(block, frame, saved);
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second != nullptr) {
                frame.variables[it->first] = *it->second;
            } else {
                frame.variables.erase(it->first);
            }
        }
        return flow;
    }

    // Whether the loop ends after its body left with flow; *out is what the
    // loop itself passes on.
    static bool LoopEnds(const Flow& flow, Flow* out) {
        *out = Flow{};
        // A return passes through any number of loops unchanged until the program's own block
        // ends.
        if (flow.kind == kReturn) {
            *out = flow;
            return true;
        }
        if (flow.kind != kBreak && flow.kind != kContinue) return false;
        // With two continues in a row levels is 2: this loop ends and hands on a continue of level
        // 1, which makes the loop around it go on with its next pass. Two breaks end both loops in
        // the same way.
        if (flow.levels > 1) {
            *out = Flow{flow.kind, flow.levels - 1};
            return true;
        }
        return flow.kind == kBreak;
    }

    Flow ExecIn(const Block& block, Frame& frame, Saved& saved) {
        for (size_t k = 0; k < block.size(); ++k) {
            const auto& s = block[k];
            Step();
            switch (s->kind) {
                case kAssign:
                    Find(s->name, frame).number = Eval(*s->e1, frame);
                    break;
                case kDeclare:
                    Declare(frame, saved, s->name, Value{Eval(*s->e1, frame), nullptr});
                    break;
                case kDeclareArray: {
                    // Either the list is filled in or, when e1 is set, the new array is dropped
                    // for the shared one, so that changes through one name show through the other.
                    auto array = std::make_shared<std::vector<int64_t>>();
                    for (const ExprPtr& e : s->list) array->push_back(Eval(*e, frame));
                    if (s->e1 != nullptr) {
                        const size_t dot = s->e1->name.find('.');
                        array = dot != std::string::npos
                                    ? frame.resultArrays.at(s->e1->name.substr(0, dot))
                                    : Find(s->e1->name, frame).array;
                    }
                    Declare(frame, saved, s->name, Value{0, array});
                    break;
                }
                case kAppend: {
                    // Computed before the append, so appending ga.count to an array ga of 3
                    // elements adds 3.
                    const int64_t v = Eval(*s->e1, frame);
                    auto& array = Array(s->name, frame);
                    // Long arrays are cut short in dumps.
                    if (array.size() >= 40) throw Reject{};
                    array.push_back(v);
                    break;
                }
                case kSetIndex: {
                    const int64_t i = Eval(*s->e3, frame);
                    const int64_t v = Eval(*s->e1, frame);
                    auto& array = Array(s->name, frame);
                    if (i < 0 || i >= int64_t(array.size())) throw Reject{};
                    array[size_t(i)] = v;
                    break;
                }
                case kIf: {
                    const Flow flow =
                        Eval(*s->e1, frame) != 0 ? Exec(s->body, frame) : Exec(s->other, frame);
                    // An if is not a loop, so a jump or return from its branch goes on unchanged.
                    // Without an else, other is empty and running it changes nothing.
                    if (flow.kind != kAssign) return flow;
                    break;
                }
                case kWhile: {
                    // Goes into the saved names of the enclosing block, where PrintStmt puts the
                    // counter's declaration too.
                    Declare(frame, saved, s->name, Value{});
                    for (;;) {
                        // Each test of the condition costs a step, also when the body is empty.
                        Step();
                        if (s->number == 2) break;
                        // "and" evaluates both of its operands.
                        const bool more = s->number == 1 || Eval(*s->e1, frame) != 0;
                        if (!(frame.variables[s->name].number < s->limit && more)) break;
                        // Raised before the body, as in the printed source, so the body sees 1 up
                        // to the limit.
                        frame.variables[s->name].number += 1;
                        Flow out;
                        if (LoopEnds(Exec(s->body, frame), &out)) {
                            // Anything but kAssign is meant for an outer loop or is a return, so
                            // this block is left as well. After a plain break the run goes on with
                            // the statement behind the loop.
                            if (out.kind != kAssign) return out;
                            break;
                        }
                    }
                    break;
                }
                case kFor: {
                    const int64_t from = Eval(*s->e1, frame);
                    // Both bounds are computed once, before the loop variable exists. A body that
                    // changes a name used in the end value does not move the end.
                    const int64_t to = Eval(*s->e2, frame);
                    Declare(frame, saved, s->name, Value{from, nullptr});
                    bool left = false;
                    while (!left && frame.variables[s->name].number <= to) {
                        Step();
                        Flow out;
                        if (LoopEnds(Exec(s->body, frame), &out)) {
                            if (out.kind != kAssign) return out;
                            left = true;
                            break;
                        }
                        // Counts on from whatever the body left in the variable: in a loop from 0
                        // to 4 whose first pass sets it to 3, the next pass has 4 and is the last.
                        // A plain continue gets here too.
                        frame.variables[s->name].number =
                            Check(frame.variables[s->name].number + 1);
                    }
                    break;
                }
                case kBreak:
                case kContinue: {
                    // Repeated jumps of the same kind leave one loop more each.
                    int levels = 1;
                    // Two breaks in a row give levels 2. The generator ends a block with such a
                    // pair, so a run of equal jumps is one jump out of several loops.
                    while (k + 1 < block.size() && block[k + 1]->kind == s->kind) {
                        ++levels;
                        ++k;
                    }
                    return Flow{s->kind, levels};
                }
                case kReturn:
                    return Flow{kReturn, 0};
                // Waiting changes no value. Since a caller goes on only after the called program
                // has stopped, the order of effects is the same without the wait.
                case kSleep:
                    break;
                case kCall:
                    Call(*s, frame);
                    break;
            }
        }
        return Flow{};
    }

    // Runs a program in a new frame. Arguments are evaluated in the caller's frame in the order
    // written, so a nested call has stored its result before a later argument reads it.
    void Call(const Stmt& s, Frame& frame) {
        Frame callee;
        // The same defaults as the parameter block that Source prints, for the arguments a call
        // leaves out.
        for (const char* p : {"a", "b", "d", "x"}) callee.variables[p] = Value{};
        callee.variables["c"].array = std::make_shared<std::vector<int64_t>>();
        size_t calls = 0;
        for (const auto& [name, e] : s.args) {
            if (name == "@") {
                // A nested call does not pass through ExecIn as a statement, so it is counted
                // here.
                Step();
                Call(*s.argCalls[calls++], frame);
            } else if (name == "c") {
                const size_t dot = e->name.find('.');
                callee.variables[name].array = dot != std::string::npos
                                                   ? frame.resultArrays.at(e->name.substr(0, dot))
                                                   : Find(e->name, frame).array;
            } else {
                callee.variables[name].number = Eval(*e, frame);
            }
        }
        // The returned Flow is dropped, which is what makes a return end only the called program.
        // Its block variables are gone afterwards, while the parameters keep their last values for
        // the result.
        Exec(programs_[size_t(s.program)].body, callee);
        if (!s.name.empty()) {
            auto& fields = frame.results[s.name];
            for (const char* p : {"a", "b", "x"}) {
                fields[p] = callee.variables[p].number;
            }
            // The numbers of a result are copies, but its array is shared with any other holder,
            // for example the array the caller passed as c.
            frame.resultArrays[s.name] = callee.variables["c"].array;
        }
    }

    const std::vector<Program>& programs_;
    int steps_ = 0;
};

// Must follow the format of the script's own dump, as the two texts are compared directly: "{1, 2,
// 3}", or "{}" for an empty array.
std::string ArrayText(const std::vector<int64_t>& array) {
    std::string text = "{";
    for (size_t i = 0; i < array.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(array[i]);
    }
    return text + "}";
}

// The dump with negative zeros (of -0 and 0 * -1, which the evaluator's
// integers do not have) written as 0.
std::string WithoutNegativeZeros(std::string text) {
    for (size_t at = text.find("-0"); at != std::string::npos; at = text.find("-0", at + 1)) {
        // Only a whole "-0" counts, bounded by the ends of the text, a space, a comma or braces.
        // "{-0, 5}" becomes "{0, 5}", while "-0.5" keeps its sign because a dot follows.
        const bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == '{';
        const bool ends = at + 2 == text.size() || text[at + 2] == ',' || text[at + 2] == '}';
        if (starts && ends) text.erase(at, 1);
    }
    return text;
}

using ScriptControlFlowTest = BuiltinScriptTest;

// Each program runs main to its end within the one run, leaves the globals
// the evaluator computed and no nodes but those of the elements appended to
// ga once its stopped instances are purged.
TEST_F(ScriptControlFlowTest, RandomProgramsMatchTheEvaluator) {
    constexpr int kPrograms = 300;
    int checked = 0;
    // Rejected seeds do not count, so up to 2999 seeds are tried for 300 usable programs. The
    // check after the loop fails if the generator yields too few.
    for (uint32_t seed = 1; checked < kPrograms && seed < 10 * kPrograms; ++seed) {
        Generator generator(seed);
        generator.Generate();
        Evaluator evaluator(generator.programs);
        try {
            // The evaluator goes first, so a program it rejects never reaches the interpreter.
            evaluator.Run();
        } catch (const Reject&) {
            continue;
        }
        ++checked;
        const std::string source = generator.Source();
        SCOPED_TRACE(source);
        SCOPED_TRACE(seed);
        // Each program gets a new context and an empty error list, so node counts and errors
        // cannot carry over from the one before.
        context_ = std::make_unique<ScriptContext>();
        hooks_.errors.clear();
        ScriptModule* module = Run(source);
        ASSERT_NE(module, nullptr);
        // Held until Release at the end of the pass, because the globals and the instances are
        // read after the program has run.
        module->AddRef();
        // Taken after loading and before main runs, so it already includes the three starting
        // elements of ga.
        const int32_t nodes = context_->NodeCount();
        ASSERT_TRUE(module->RunProgram(TextRef("main")));
        // Programs that sleep need further updates with now_ moved on. The cap keeps a program
        // that never finishes from hanging the test; done then stays 0 and the check below fails.
        for (int update = 0; update < 10000 && module->GetGlobalNumber(TextRef("done")) == 0.0f;
             ++update) {
            now_ += 1.0;
            context_->Update();
        }
        EXPECT_EQ(module->GetGlobalNumber(TextRef("done")), 1.0f);
        // The message is built only when the check fails, so errors[0] is not read from an empty
        // list.
        EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
        const std::vector<int64_t>& ga = *evaluator.globals_["ga"].array;
        EXPECT_EQ(WithoutNegativeZeros(Dump(module, "g0")),
                  std::to_string(evaluator.globals_["g0"].number));
        EXPECT_EQ(WithoutNegativeZeros(Dump(module, "g1")),
                  std::to_string(evaluator.globals_["g1"].number));
        EXPECT_EQ(WithoutNegativeZeros(Dump(module, "ga")), ArrayText(ga));
        module->PurgeStopped();
        EXPECT_EQ(module->instances.count, 0);
        // The baseline contains three elements of ga, so only the growth is added: if ga ends with
        // 5 elements, 2 more nodes are expected. This holds only after PurgeStopped, once the
        // stopped instances have given up their nodes.
        EXPECT_EQ(context_->NodeCount(), nodes + int32_t(ga.size()) - 3);
        module->Release();
        // Stops at the first program that disagrees, so the report shows one source and its seed.
        if (HasFailure()) break;
    }
    EXPECT_EQ(checked, kPrograms);
}

}  // namespace
}  // namespace builtin_test
