// Random expressions over number, text, vector and empty constants and
// every arithmetic, comparison and logical operator, each compiled three
// ways: as written, where the compiler folds unary minus and not of a
// number and decides a while on a lone number, and the run loop takes a
// constant right operand into its operator at once; with every constant read from a variable, so
// that each operator runs through the operator rules; and with a part of the constants read from
// variables, so that folded and unfolded operands meet. Every way must leave the same results (the
// same type, the same bits of a number, NaN taken as equal to NaN, the same text) and report the
// same errors, at the top level (globals) and in a program (locals).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "script/library/builtin_script_fixture.h"

using namespace script;

namespace builtin_test {
namespace {

// Number literals the lexer takes: signed zeros, fractions with more
// digits than a float holds, integers past 2^24, 2^31 and 2^64, the
// largest float and one past it (it reads as infinity), and a fraction too
// small for the digits read. Besides them texts (some with the "#" a
// numbered name fills in), vectors and "00", the empty value.
const char* const kNumbers[] = {"0",
                                "-0",
                                "1",
                                "2",
                                "3",
                                "7",
                                "-1",
                                "0.5",
                                "-2.5",
                                "100",
                                "0.1",
                                "0.0",
                                "000",
                                "3.14159265358979323846264338327950288",
                                "16777217",
                                "2147483647",
                                "2147483648",
                                "4294967296",
                                "99999999999999999999",
                                "340282346638528859811704183484516925440",
                                "1000000000000000000000000000000000000000",
                                "0.000000000000000000000000000001",
                                "1.999999999999999999999"};
const char* const kTexts[] = {"\"\"",     "\"a\"", "\"abc\"", "\"n#\"",
                              "\"n##x\"", "\"#\"", "\"0\"",   "\"7\""};
const char* const kOthers[] = {"00", "(1, 2)", "(0.5, -1, 3)", "(0, -0)"};
const char* const kBinary[] = {"+", "-", "*", "/", "<", "<=", ">", ">=", "=", "<>", "and", "or"};

struct Node {
    int leaf = -1;   // index into the case's literals, or -1
    std::string op;  // the operator of a unary or binary node
    bool unary = false;
    bool group = false;  // written in parentheses
    std::vector<Node> operands;
};

// One expression: the literals its leaves read, and the trees.
struct Expression {
    std::vector<std::string> literals;
    Node result;         // stored into r
    Node condition;      // tested by an if (t) and a while (w)
    std::string before;  // r's value before the store, or "" for none
};

class Generator {
public:
    explicit Generator(uint32_t seed) : random_(seed) {}

    Expression Make() {
        Expression c;
        literals_ = &c.literals;
        // Some cases only numbers, some numbers and a few texts, the rest
        // all kinds.
        mix_ = Pick(0, 2);
        deep_ = Pick(1, 6);
        c.result = Expr(deep_);
        c.condition = Expr(Pick(0, 3));
        static const char* const before[] = {"", "5", "\"old\"", "\"\"", "(1, 2)", "00", "{1, 2}"};
        c.before = before[Pick(0, 6)];
        return c;
    }

    int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }
    bool Chance(int percent) { return Pick(0, 99) < percent; }

private:
    std::string Literal() {
        const int kind = mix_ == 0 ? 0 : (mix_ == 1 ? Pick(0, 3) : Pick(0, 5));
        if (kind <= 1 || (mix_ == 1 && kind == 2)) {
            return kNumbers[Pick(0, int(std::size(kNumbers)) - 1)];
        }
        if (kind <= 4) return kTexts[Pick(0, int(std::size(kTexts)) - 1)];
        return kOthers[Pick(0, int(std::size(kOthers)) - 1)];
    }

    Node Leaf() {
        Node n;
        n.leaf = int(literals_->size());
        literals_->push_back(Literal());
        return n;
    }

    Node Expr(int depth) {
        if (depth <= 0 || Chance(25)) return Leaf();
        Node n;
        if (Chance(25)) {
            // A unary chain: - - x, not not x, - not x, ...
            n.unary = true;
            n.op = Chance(55) ? "-" : (Chance(90) ? "not" : "+");
            n.operands.push_back(Chance(40) ? Leaf() : Expr(depth - 1));
            n.group = Chance(20);
            return n;
        }
        n.op = kBinary[Pick(0, int(std::size(kBinary)) - 1)];
        n.operands.push_back(Expr(depth - 1));
        n.operands.push_back(Expr(depth - 1));
        // Without parentheses the text's precedence and left-to-right
        // grouping decide, the same for every way of writing it.
        n.group = Chance(60);
        return n;
    }

    std::mt19937 random_;
    std::vector<std::string>* literals_ = nullptr;
    int mix_ = 0;
    int deep_ = 1;
};

// Writes a tree with each leaf as its literal or as the variable c<leaf>.
void Write(std::ostream& out, const Node& n, const std::vector<bool>& named,
           const std::vector<std::string>& literals) {
    if (n.leaf >= 0) {
        if (named[size_t(n.leaf)]) {
            out << "c" << n.leaf;
        } else {
            out << literals[size_t(n.leaf)];
        }
        return;
    }
    if (n.group) out << "(";
    if (n.unary) {
        out << n.op << " ";
        Write(out, n.operands[0], named, literals);
    } else {
        Write(out, n.operands[0], named, literals);
        out << " " << n.op << " ";
        Write(out, n.operands[1], named, literals);
    }
    if (n.group) out << ")";
}

// The source of a case: at the top level the variables are globals, in
// main they are locals, and main stores the result through a local first;
// r, t and w are globals either way. The while tests the condition once (a
// lone number is decided by the compiler).
std::string Source(const Expression& c, const std::vector<bool>& named, bool inProgram) {
    std::ostringstream out;
    out << "var r";
    if (!c.before.empty()) out << " = " << c.before;
    out << "\nvar t\nvar w = 0\n";
    if (inProgram) out << "main:\n";
    for (size_t i = 0; i < named.size(); ++i) {
        if (named[i]) out << "var c" << i << " = " << c.literals[i] << "\n";
    }
    out << (inProgram ? "var l = " : "r = ");
    Write(out, c.result, named, c.literals);
    if (inProgram) out << "\nr = l";
    out << "\nif ";
    Write(out, c.condition, named, c.literals);
    out << "\n  t = 1\nelse\n  t = 2\nend\nwhile ";
    Write(out, c.condition, named, c.literals);
    out << "\n  w = 1\n  break\nend\n";
    if (inProgram) out << "return\n";
    return out.str();
}

struct Result {
    bool compiled = false;
    std::vector<std::string> messages;  // compiler messages, without lines
    int32_t type[3] = {-1, -1, -1};     // r, t, w
    uint32_t bits[3] = {0, 0, 0};
    std::string text[3];
    std::string dump[3];
    std::vector<std::string> errors;
};

bool SameNumber(uint32_t a, uint32_t b) {
    float x;
    float y;
    memcpy(&x, &a, sizeof(x));
    memcpy(&y, &b, sizeof(y));
    return a == b || (std::isnan(x) && std::isnan(y));
}

bool Same(const Result& a, const Result& b) {
    if (a.compiled != b.compiled) return false;
    if (!a.compiled) return true;
    if (a.errors != b.errors) return false;
    for (int k = 0; k < 3; ++k) {
        if (a.type[k] != b.type[k] || a.text[k] != b.text[k]) return false;
        if (a.type[k] == kScriptNumber && !SameNumber(a.bits[k], b.bits[k])) return false;
    }
    return true;
}

std::string Describe(const Result& r) {
    if (!r.compiled) return "  (not compiled)\n";
    std::ostringstream out;
    const char* const names[] = {"r", "t", "w"};
    for (int k = 0; k < 3; ++k) {
        out << "  " << names[k] << " = " << r.dump[k] << " (type " << r.type[k] << ", bits 0x"
            << std::hex << r.bits[k] << std::dec << ")\n";
    }
    for (const std::string& e : r.errors) out << "  error " << e << "\n";
    return out.str();
}

class ScriptFoldDifferentialTest : public BuiltinScriptTest {
protected:
    Result RunSource(const std::string& source, bool inProgram) {
        Result result;
        ScriptImage* image =
            test_support::CompileScriptModuleImage(source, "fold.script", &result.messages);
        if (!result.messages.empty()) return result;
        result.compiled = true;
        if (image == nullptr) {
            ADD_FAILURE() << "image refused\n" << source;
            return result;
        }
        context_ = std::make_unique<ScriptContext>();
        hooks_.errors.clear();
        ScriptModule* module = context_->CreateModule(image, kModuleNamed);
        if (module == nullptr) {
            ADD_FAILURE() << "module refused\n" << source;
            return result;
        }
        module->AddRef();
        module->clock = &now_;
        module->RunTopLevel();
        if (inProgram) {
            const int32_t program = image->FindProgram(TextRef("main"));
            ProgramInstance* main = module->CreateProgramInstance(program, nullptr);
            if (main == nullptr) {
                ADD_FAILURE() << "main not started\n" << source;
            } else {
                ++main->referenceCount;
                main->SetSelf(module->ownValue);
                main->clock = module->clock;
                main->Execute(true);
                main->Resume();
                EXPECT_TRUE(main->IsStopped()) << source;
                main->Release();
            }
        }
        const char* const names[] = {"r", "t", "w"};
        for (int k = 0; k < 3; ++k) {
            ScriptElementSlot* slot = module->FindVariable(TextRef(names[k]));
            if (slot == nullptr) {
                ADD_FAILURE() << "no variable " << names[k] << "\n" << source;
                continue;
            }
            ScriptValue value;
            value.BindVariable(slot);
            result.type[k] = value.type;
            memcpy(&result.bits[k], &value.number, sizeof(uint32_t));
            result.text[k] = Str(value.text.View());
            result.dump[k] = Str(ScriptValue::DumpText(value).View());
            value.Clear();
        }
        result.errors = hooks_.errors;
        module->Release();
        context_.reset();
        return result;
    }

    // Runs the case with its constants as written, all named and named as
    // given by mixed; false after a difference, which it reports.
    bool Compare(const Expression& c, const std::vector<bool>& mixed, bool inProgram,
                 const std::string& label) {
        const size_t n = c.literals.size();
        const std::vector<bool> written(n, false);
        const std::vector<bool> named(n, true);
        const std::string reference = Source(c, named, inProgram);
        const Result expected = RunSource(reference, inProgram);
        EXPECT_TRUE(expected.compiled) << label << "\n" << reference;
        for (const std::vector<bool>* way : {&written, &mixed}) {
            const std::string source = Source(c, *way, inProgram);
            const Result got = RunSource(source, inProgram);
            if (Same(expected, got)) continue;
            ADD_FAILURE() << label << (inProgram ? " (in main)" : " (top level)")
                          << "\nwith variables:\n"
                          << reference << Describe(expected) << "as written:\n"
                          << source << Describe(got);
            return false;
        }
        return true;
    }

    // Tallies of the random run, to see that the cases reach what they
    // should.
    int numbers_ = 0;
    int nans_ = 0;
    int texts_ = 0;
    int withErrors_ = 0;
    int cases_ = 0;

    void Count(const Expression& c) {
        const Result r =
            RunSource(Source(c, std::vector<bool>(c.literals.size(), true), false), false);
        ++cases_;
        if (!r.errors.empty()) ++withErrors_;
        if (r.type[0] == kScriptNumber) {
            ++numbers_;
            float x;
            memcpy(&x, &r.bits[0], sizeof(x));
            if (std::isnan(x)) ++nans_;
        }
        if (r.type[0] == kScriptString) ++texts_;
    }
};

// One hand-written case: its literals and its expression, stored into r
// and tested by the if. The expression is in a small prefix form: "L" a
// leaf (the next literal), "u-" or "unot" a unary operator, "b+" a binary
// one, "(" the parentheses around what follows.
struct Written {
    std::vector<std::string> literals;
    const char* expression;
};

// Parses the prefix form of Written into a tree.
Node Parse(std::istringstream& in, int* leaves) {
    std::string word;
    in >> word;
    Node n;
    if (word == "(") {
        n = Parse(in, leaves);
        n.group = true;
        return n;
    }
    if (word == "L") {
        n.leaf = (*leaves)++;
        return n;
    }
    n.unary = word[0] == 'u';
    n.op = word.substr(1);
    n.operands.push_back(Parse(in, leaves));
    if (!n.unary) n.operands.push_back(Parse(in, leaves));
    return n;
}

TEST_F(ScriptFoldDifferentialTest, WrittenEdgeCasesMatchTheOperatorRules) {
    // Unary chains over signed zeros and extremes, division by zero,
    // numbered names past int32, comparisons of NaN, and the precedence
    // between unary and binary operators.
    const std::vector<Written> cases = {
        {{"0"}, "u- u- L"},
        {{"-0"}, "u- L"},
        {{"0"}, "unot unot L"},
        {{"0.5"}, "u- unot u- L"},
        {{"-0"}, "unot L"},
        {{"1", "0"}, "b/ L L"},
        {{"-1", "0"}, "b/ L L"},
        {{"0", "0"}, "b/ L L"},
        {{"0", "-0"}, "b/ L L"},
        {{"0", "0"}, "u- ( b/ L L"},
        {{"0", "0"}, "unot ( b/ L L"},
        {{"0", "0", "1"}, "b= ( b/ L L L"},
        {{"0", "0", "0", "0"}, "b<> ( b/ L L ( b/ L L"},
        {{"0", "0", "0", "0"}, "b= ( b/ L L ( b/ L L"},
        {{"0", "0", "1"}, "band ( b/ L L L"},
        {{"1000000000000000000000000000000000000000", "1000000000000000000000000000000000000000"},
         "b- L L"},
        {{"340282346638528859811704183484516925440", "2"}, "b* L L"},
        {{"\"n#\"", "2147483647"}, "b+ L L"},
        {{"\"n#\"", "2147483648"}, "b+ L L"},
        {{"\"n##x\"", "0.5"}, "b+ L L"},
        {{"\"n\"", "-0"}, "b+ L L"},
        {{"\"n\"", "-1"}, "b+ L L"},
        {{"\"n\"", "0", "0"}, "b+ L ( b/ L L"},
        {{"\"a\"", "\"a\""}, "b= L L"},
        {{"\"a\"", "1"}, "b- L L"},
        {{"\"\"", "1"}, "bor L L"},
        {{"00", "1"}, "bor L L"},
        {{"00", "00"}, "b= L L"},
        {{"00"}, "u- L"},
        {{"00"}, "unot L"},
        {{"\"a\""}, "u- L"},
        {{"\"\""}, "unot L"},
        {{"(1, 2)"}, "u- L"},
        {{"(1, 2)", "0"}, "b/ L L"},
        {{"(0, -0)", "(0, 0)"}, "b= L L"},
        {{"2", "3", "4"}, "b- b- L L L"},
        {{"2", "3", "4"}, "b- L ( b- L L"},
        {{"1", "2", "3"}, "b- u- L b* L L"},
        {{"1", "2", "3"}, "b< L b= L L"},
        {{"16777217", "1"}, "b+ L L"},
        {{"3.14159265358979323846264338327950288", "0.1"}, "b* L L"},
        {{"0.000000000000000000000000000001", "0"}, "b= L L"},
        {{"1.999999999999999999999", "2"}, "b= L L"},
    };
    for (const Written& w : cases) {
        Expression c;
        c.literals = w.literals;
        std::istringstream in(w.expression);
        int leaves = 0;
        c.result = Parse(in, &leaves);
        ASSERT_EQ(size_t(leaves), c.literals.size()) << w.expression;
        c.condition = c.result;
        std::vector<bool> mixed(c.literals.size(), false);
        mixed[0] = true;
        for (bool inProgram : {false, true}) {
            if (!Compare(c, mixed, inProgram, std::string("case ") + w.expression)) break;
        }
    }
}

TEST_F(ScriptFoldDifferentialTest, RandomExpressionsLeaveWhatTheirVariablesLeave) {
    constexpr uint32_t kCases = 2000;
    for (uint32_t seed = 1; seed <= kCases; ++seed) {
        Generator generator(seed);
        const Expression c = generator.Make();
        std::vector<bool> mixed(c.literals.size());
        const int percent = generator.Pick(1, 3) * 25;
        for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = generator.Chance(percent);
        const bool inProgram = seed % 3 == 0;
        if (!Compare(c, mixed, inProgram, "seed " + std::to_string(seed))) break;
        Count(c);
    }
    // The cases reach numbers, NaN, texts and errors, and not only errors.
    EXPECT_GT(numbers_, cases_ / 5);
    EXPECT_GT(nans_, 0);
    EXPECT_GT(texts_, 0);
    EXPECT_GT(withErrors_, 0);
    EXPECT_LT(withErrors_, cases_);
}

}  // namespace
}  // namespace builtin_test
