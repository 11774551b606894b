// The formula environments of character tables: formulas written in table
// text, compiled by the table compiler, evaluated by the script language's
// expression evaluator against a package's modes, groups and key table.
// Messages are checked against Python's % formatting of "%s %03d: %s".

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character/character_package.h"
#include "character/package_script.h"
#include "compiled_table.h"
#include "script/compiler/expression_compiler.h"
#include "script/compiler/module_compile.h"
#include "script/compiler/source_message.h"
#include "script/vm/opcodes.h"
#include "script/vm/script_object_class.h"
#include "shell/input/key_table.h"
#include "support/line_recorder.h"
#include "support/python_reference.h"

using namespace character;

namespace {

// A new item built in place: arrays copy items as bytes.
template <typename T>
T& Append(baseArray<T>& array) {
    const int at = array.Grow(1);
    return *new (&array.data[at]) T();
}

void AddMode(CharacterPackage& package, const char* name) {
    StateMode& mode = Append(package.modes);
    mode.index = package.modes.count - 1;
    mode.name = String::FromCString(name);
}

StateBits BitsOf(std::initializer_list<int32_t> bits) {
    StateBits set;
    for (const int32_t bit : bits) set.Set(bit);
    return set;
}

std::string BitList(const StateBits& bits) {
    std::string text;
    for (int32_t bit = 0; bit < kStateBitCount; ++bit) {
        if (bits.Test(bit)) text += (text.empty() ? "" : " ") + std::to_string(bit);
    }
    return text;
}

// Modes "" (0), "walk" (1), "run" (2). Mode 0 has "idle", the named states
// "fast" and "slow" and a group named "walk" like mode 1; mode 1 has "fast"
// and "either" (bit 33 or bit 34); mode 2 has "fast".
class PackageFormulas : public ::testing::Test {
protected:
    void SetUp() override {
        AddMode(package_, "");
        AddMode(package_, "walk");
        AddMode(package_, "run");
        GroupList& groups = package_.stateGroups;
        int32_t counters[3] = {kFirstNamedState, kFirstNamedState, kFirstNamedState};
        GroupForNumber(groups, 0, TextRef("idle"), 0);
        NewNamedState(groups, 0, TextRef("fast"), counters[0]);
        NewNamedState(groups, 0, TextRef("slow"), counters[0]);
        NewNamedState(groups, 0, TextRef("walk"), counters[0]);
        NewNamedState(groups, 1, TextRef("fast"), counters[1]);
        const StateBits either[] = {BitsOf({33}), BitsOf({34})};
        GroupForSets(groups, 1, TextRef("either"), either, 2);
        NewNamedState(groups, 2, TextRef("fast"), counters[2]);
    }

    using GroupList = StateGroupList;

    // Every unnamed formula value of every row, in order, evaluated by env;
    // what the sink was told goes to messages.
    // before(row) runs ahead of each row's evaluation.
    template <typename Before, typename Check>
    void EvaluateRows(const std::string& text, ExpressionEval& env, const Before& before,
                      const Check& check) {
        DataTable table;
        std::string output;
        ASSERT_TRUE(test_support::CompileTableText(text, table, &output)) << output;
        test_support::RecordingSink forward;
        MessageSink_script sink(&forward);
        env.sink = &sink;
        for (int32_t row = 0; row < table.root.Count(); ++row) {
            const TableNode& node = table.root.ChildAt(row);
            ASSERT_GE(node.Count(), 1) << row;
            ASSERT_EQ(node.ChildAt(0).Type(), kScriptFormula) << row;
            forward.lines.clear();
            before(row);
            env.SetSource(TextRef("soldier.state.table"), row);
            ScriptCompiler host;
            ExpressionCompiler compiler;
            host.CompileExpressions(node.ChildAt(0).value.text.View(), compiler);
            // Table formulas keep a prefix "+": it marks states and modifiers.
            compiler.keepUnaryPlus = true;
            ScriptValue value;
            EvaluateExpressionItem(compiler, value, compiler.ParseStatement(), env);
            std::vector<std::string> messages;
            for (const test_support::Line& line : forward.lines) messages.push_back(line.text);
            check(row, value, messages);
            value.ReleaseContents();
        }
        env.sink = nullptr;
    }

    CharacterPackage package_;
};

// Reported lines are "%s %03d: %s" of the file, the 1-based line and the
// text; Python's % formatting of each (row, text) gives what they must be.
void ExpectPercentFormatted(const std::vector<std::string>& ours,
                            const std::vector<std::pair<int32_t, std::string>>& expected) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    std::vector<std::string> arguments;
    for (const auto& [row, text] : expected) {
        arguments.push_back(std::to_string(row));
        arguments.push_back(text);
    }
    const std::string script = R"(
import sys
a = sys.argv[1:]
for row, text in zip(a[0::2], a[1::2]):
    print('%s %03d: %s' % ('soldier.state.table', int(row) + 1, text))
)";
    std::string joined;
    for (const std::string& line : ours) joined += line + "\n";
    bool ok = false;
    EXPECT_EQ(joined, RunPython(script, arguments, &ok));
    EXPECT_TRUE(ok);
}

}  // namespace

TEST_F(PackageFormulas, StateFormulasResolveCombineAndReport) {
    constexpr int32_t kNumber = -1;  // sign column of a plain number result
    constexpr int32_t kNone = -2;    // no result
    const struct {
        const char* formula;
        int32_t key;  // current group key while evaluating
        int32_t sign;
        int32_t groupKey;
        const char* bits;          // bit list, or the number for kNumber
        int32_t alternatives;      // count of alternative sets
        const char* packageGroup;  // "" a group of the environment, else the package's "key name"
        const char* message;       // text reported, "" none
    } cases[] = {
        // A mode name is its mode's base group, even where a group of the
        // current key has that name too.
        {"walk", 0, kStatePlain, 1, "", 0, "1 ", ""},
        {"run", 1, kStatePlain, 2, "", 0, "2 ", ""},
        {"fast", 0, kStatePlain, 0, "32", 0, "0 fast", ""},
        {"fast", 1, kStatePlain, 1, "32", 0, "1 fast", ""},
        {"either", 1, kStatePlain, 1, "33 34", 2, "1 either", ""},
        // Members look in the object's own mode.
        {"walk.either", 0, kStatePlain, 1, "33 34", 2, "1 either", ""},
        {"run.fast", 0, kStatePlain, 2, "32", 0, "2 fast", ""},
        {"walk.slow", 0, kNone, 0, "", 0, "", "Undefined: slow"},
        {"either", 0, kNone, 0, "", 0, "", "Undefined: either"},
        // Prefixes copy the group.
        {"+fast", 0, kStateAdded, 0, "32", 0, "", ""},
        {"-walk.either", 0, kStateRemoved, 1, "33 34", 2, "", ""},
        {"+0", 0, kStateAdded, 0, "", 0, "", ""},
        {"+1", 0, kNone, 0, "", 0, "", "invalid operation: + 1"},
        // Unions: one mode gives key 0, two modes the left one's.
        {"walk.fast + walk.either", 0, kStateUnion, 0, "32 33 34", 0, "", ""},
        {"walk.either + run.fast", 0, kStateUnion, 1, "32 33 34", 2, "", ""},
        {"fast + slow + walk", 0, kStateUnion, 0, "32 33", 0, "", ""},
        // Everything else is the common arithmetic.
        {"2 * 3 + 1", 0, kNumber, 0, "7", 0, "", ""},
        {"fast - slow", 0, kNone, 0, "", 0, "", "invalid operation: state - state"},
    };
    std::string text;
    for (const auto& c : cases) text += std::string("f: {") + c.formula + "}\r\n";

    StateScript_package env(&package_);
    std::vector<std::string> lines;
    std::vector<std::pair<int32_t, std::string>> reference;
    const auto before = [&](int32_t row) { env.groupKey = cases[row].key; };
    EvaluateRows(
        text, env, before,
        [&](int32_t row, const ScriptValue& value, const std::vector<std::string>& messages) {
            const auto& c = cases[row];
            SCOPED_TRACE(c.formula);
            if (c.message[0] != 0) {
                ASSERT_EQ(messages.size(), 1u);
                lines.push_back(messages[0]);
                reference.push_back({row, c.message});
            } else {
                EXPECT_TRUE(messages.empty()) << messages[0];
            }
            const StateValue* state = StateScript_package::ValueOf(value);
            if (c.sign == kNumber) {
                ASSERT_EQ(value.type, kScriptNumber);
                EXPECT_EQ(std::to_string(int(value.number)), c.bits);
                return;
            }
            if (c.sign == kNone) {
                EXPECT_EQ(state, nullptr);
                return;
            }
            ASSERT_NE(state, nullptr);
            EXPECT_EQ(value.type, kScriptStateObject);
            EXPECT_EQ(state->sign, c.sign);
            EXPECT_EQ(state->group->key, c.groupKey);
            EXPECT_EQ(BitList(state->group->bits), c.bits);
            EXPECT_EQ(state->group->alternatives.count, c.alternatives);
            bool inPackage = false;
            for (const StateGroup* group : package_.stateGroups) inPackage |= group == state->group;
            if (c.packageGroup[0] == 0) {
                EXPECT_FALSE(inPackage);
            } else {
                EXPECT_TRUE(inPackage);
                const std::string place =
                    std::to_string(state->group->key) + " " + test_support::Str(state->group->name);
                EXPECT_EQ(place, c.packageGroup);
            }
        });
    ExpectPercentFormatted(lines, reference);
}

TEST_F(PackageFormulas, UnionsOrTheRightSideIntoEveryAlternative) {
    StateScript_package env(&package_);
    env.groupKey = 1;
    const std::string text = test_support::TableLines({"f: {either + fast}"});
    EvaluateRows(
        text, env, [](int32_t) {},
        [&](int32_t, const ScriptValue& value, const auto& messages) {
            EXPECT_TRUE(messages.empty());
            const StateValue* state = StateScript_package::ValueOf(value);
            ASSERT_NE(state, nullptr);
            ASSERT_EQ(state->group->alternatives.count, 2);
            EXPECT_EQ(BitList(state->group->alternatives[0]), "32 33");
            EXPECT_EQ(BitList(state->group->alternatives[1]), "32 34");
        });
    // The environment owns the groups and values it made; the package
    // keeps its own.
    EXPECT_EQ(env.groups.Count(), 1);
    EXPECT_EQ(env.values.Count(), 3);
    EXPECT_EQ(package_.stateGroups.count, 7);
}

TEST_F(PackageFormulas, ListsGrowInStepsAndDieWithTheEnvironment) {
    auto* env = new StateScript_package(&package_);
    ScriptValue zero;
    zero.SetNumber(0.0f);
    ScriptValue out;
    for (int32_t i = 0; i < kOwnedObjectsStep + 5; ++i) {
        ASSERT_TRUE(env->Unary(out, zero, kOperatorAdd));
    }
    EXPECT_EQ(env->groups.Count(), kOwnedObjectsStep + 5);
    EXPECT_EQ(env->values.Count(), kOwnedObjectsStep + 5);
    EXPECT_EQ(package_.stateGroups.count, 7);
    delete env;
}

TEST_F(PackageFormulas, StateClassIsRegisteredAgainAfterARestart) {
    ClearScriptObjectClasses();
    RegisterCoreScriptClasses();
    EXPECT_EQ(ScriptObjectClass::Get(kScriptStateObject), nullptr);
    {
        StateScript_package first(&package_);
        StateScript_package second(&package_);
    }
    const ScriptObjectClass* record = ScriptObjectClass::Get(kScriptStateObject);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->name, "state");
    EXPECT_EQ(record->release, nullptr);
    // A restart rebuilds the table without it; the next environment
    // brings it back.
    ClearScriptObjectClasses();
    RegisterCoreScriptClasses();
    EXPECT_EQ(ScriptObjectClass::Get(kScriptStateObject), nullptr);
    StateScript_package after(&package_);
    EXPECT_EQ(ScriptObjectClass::Get(kScriptStateObject), record);
}

TEST_F(PackageFormulas, InputFormulasNameSlotsAndModifiers) {
    KeyTable keys(&g_keyTableOwner);
    keys.slots[4].name = String::FromCString("fire");
    keys.slots[9].name = String::FromCString("crouch");
    package_.keyTable = &keys;
    const struct {
        const char* formula;
        int32_t type;
        float number;
        const char* message;
    } cases[] = {
        {"fire", kKeySlotValue, 4.0f, ""},
        {"crouch", kKeySlotValue, 9.0f, ""},
        {"+crouch", kModifierRefValue, 0.0f, ""},
        {"+fire", kModifierRefValue, 1.0f, ""},
        {"jump", kScriptEmpty, 0.0f, "Undefined: jump"},
        {"+jump", kScriptEmpty, 0.0f, "Undefined: jump"},
        {"-fire", kScriptEmpty, 0.0f, "invalid operation: - "},
        {"fire.x", kScriptEmpty, 0.0f, "Undefined: x"},
        {"2 + 2", kScriptNumber, 4.0f, ""},
    };
    std::string text;
    for (const auto& c : cases) text += std::string("f: {") + c.formula + "}\r\n";
    KeyScript_package env(&package_);
    std::vector<std::string> lines;
    std::vector<std::pair<int32_t, std::string>> reference;
    const auto check = [&](int32_t row, const ScriptValue& value, const auto& messages) {
        const auto& c = cases[row];
        SCOPED_TRACE(c.formula);
        if (c.message[0] != 0) {
            ASSERT_FALSE(messages.empty());
            // The operand's text is the value's own; the head is checked.
            lines.push_back(messages[0].substr(0, messages[0].find(c.message) + strlen(c.message)));
            reference.push_back({row, c.message});
        } else {
            EXPECT_TRUE(messages.empty());
        }
        if (c.type == kScriptEmpty) {
            EXPECT_NE(value.type, kKeySlotValue);
            EXPECT_NE(value.type, kModifierRefValue);
            return;
        }
        EXPECT_EQ(value.type, c.type);
        EXPECT_EQ(value.number, c.number);
    };
    EvaluateRows(
        text, env, [](int32_t) {}, check);
    ExpectPercentFormatted(lines, reference);
    // Every "+" on a known action appended its table's mask: none here.
    ASSERT_EQ(env.masks.count, 2);
    EXPECT_EQ(env.masks[0], 0u);
    EXPECT_EQ(env.masks[1], 0u);
    package_.keyTable = nullptr;
}
