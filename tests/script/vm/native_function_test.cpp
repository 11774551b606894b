/*
 * Checks how a native function is picked for a call, without running any script. Tests register
 * records in a NativeModuleTable, lay out argument values by hand, wrap them in a NativeCall frame
 * and pass that to the matching functions, which put the chosen record into the frame. A match
 * gives 1 when a record fits, 0 when the name and call kind exist but the arguments do not fit,
 * and -1 when no record has that name and kind. Later tests build on the filled frame: argument
 * conversion, error texts and the reserving of results.
 */
#include "script/vm/native_function.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/base/name_hash.h"
#include "script/vm/script_object_class.h"
#include "script/vm/script_value.h"
#include "support/text_string.h"

using namespace runtime;
using namespace script;

namespace {

// These two types share a bit (0x40000), yet a crate mask must not accept a box: class types are
// compared as whole values, as the mask table below checks.
constexpr int32_t kBoxType = 0x50000;
constexpr int32_t kCrateType = 0x60000;

// Counts the calls of CrateConvert; SetUp sets it back to 0.
int g_converted = 0;
// Only the addresses of g_box and g_crate matter. They stand in values as object pointers and are
// compared, not read.
int g_box;
int g_crate;

// A crate can be handed where a box is expected: it becomes the box.
bool CrateCanConvert(int32_t target) {
    return target == kBoxType;
}
// Rewrites the value in place, both type and object, so the caller's argument array holds a box
// afterwards.
void CrateConvert(int32_t target, ScriptValue* value) {
    ++g_converted;
    value->type = target;
    value->object = &g_box;
}

const ScriptObjectClass kBoxClass{kBoxType, "Box",   nullptr, nullptr, nullptr,
                                  nullptr,  nullptr, nullptr, nullptr};
// The last two callbacks are what lets a crate pass as a box in a converting match. The box class
// leaves them null and so converts to nothing.
const ScriptObjectClass kCrateClass{kCrateType, "Crate", nullptr,         nullptr,     nullptr,
                                    nullptr,    nullptr, CrateCanConvert, CrateConvert};

// Gives a record a function that is not null; a null one would make the error text say "not
// implemented" instead of "not found".
int32_t Nothing(NativeCall*) {
    return 0;
}

using test_support::Str;

// Builds a record from a kind letter and a list of masks. Masks not given stay zero, and a zero
// mask ends the parameter list. The tests pass at most eight.
NativeFunctionRecord Record(const char* name, int32_t kind, std::vector<uint32_t> masks,
                            NativeFunction function = Nothing) {
    NativeFunctionRecord record{function, kind, name, {}};
    for (size_t i = 0; i < masks.size(); ++i) record.argumentMasks[i] = masks[i];
    return record;
}

// The argument values of one call, side by side as the interpreter keeps them.
struct Arguments {
    explicit Arguments(int n) : values(new ScriptValue[size_t(n)]), count(n) {}
    ~Arguments() {
        // The values are cleared one by one while the array still exists, and only then is the
        // storage freed.
        for (int i = 0; i < count; ++i) values[i].Clear();
        delete[] values;
    }
    ScriptValue& operator[](int i) { return values[i]; }
    ScriptValue* values;
    int count;
};

// Clears the slot first, so one slot can take several kinds in turn. A kind not listed here leaves
// it empty. "zero" is kept apart from "num" because the number 0 also fits the mask for an empty
// value.
void SetKind(ScriptValue& v, const std::string& kind) {
    static const float xyzw[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    v.Clear();
    if (kind == "empty") {
    } else if (kind == "zero") {
        v.SetNumber(0.0f);
    } else if (kind == "num") {
        v.SetNumber(5.0f);
    } else if (kind == "str") {
        v.SetString(TextRef("abc"));
    } else if (kind == "wstr") {
        v.SetWString(WTextRef(u"abc"));
    } else if (kind == "vec2" || kind == "vec3" || kind == "vec4") {
        // The digit in the name gives the size: for "vec3", '3' - '0' is 3, so the first three of
        // the four numbers are meant.
        v.SetVector(kind[3] - '0', xyzw);
    } else if (kind == "box") {
        v.SetObject(kBoxType, &g_box);
    } else if (kind == "crate") {
        v.SetObject(kCrateType, &g_crate);
    }
}

class NativeFunctionTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterCoreScriptClasses();
        RegisterScriptObjectClass(&kBoxClass);
        RegisterScriptObjectClass(&kCrateClass);
        g_converted = 0;
    }

    // The frame points at the caller's values and does not copy them, so the Arguments object must
    // outlive it.
    NativeCall Frame(ScriptValue* arguments, int32_t count, int32_t lookup = kNativeLookupPlain) {
        NativeCall frame;
        frame.arguments = arguments;
        frame.argumentCount = count;
        frame.lookupMask = lookup;
        return frame;
    }

    // Passes the name on as it is, without lowering it. The table stores lowered names, so tests
    // using this helper give lower-case ones.
    int32_t Exact(NativeCall& frame, const char* name) {
        return table_.MatchExact(frame, TextRef(name), NameHash(TextRef(name)));
    }
    int32_t Converting(NativeCall& frame, const char* name) {
        return table_.MatchConverting(frame, TextRef(name), NameHash(TextRef(name)));
    }

    NativeModuleTable table_;
};

TEST(NativeKindBits, LettersBecomeCallKinds) {
    EXPECT_EQ(NativeKindBits(0), kNativeKindPlain);
    EXPECT_EQ(NativeKindBits('c'), kNativeKindConstructor);
    EXPECT_EQ(NativeKindBits('h'), kNativeKindWait);
    EXPECT_EQ(NativeKindBits('w'), kNativeKindWrite);
    EXPECT_EQ(NativeKindBits('x'), kNativeKindRemove);
    // Kind letters are case-sensitive, and an unknown letter gives no bits at all. A record with
    // such a kind can be registered, but a plain lookup does not find it, as "odd" shows further
    // down.
    EXPECT_EQ(NativeKindBits('C'), 0);
    EXPECT_EQ(NativeKindBits('a'), 0);
}

TEST_F(NativeFunctionTest, RegistrationMakesTheGlobalTableFirstAndLowersNames) {
    const NativeFunctionRecord mod[] = {Record("GetPos", 'c', {kArgAny})};
    // "actors" is registered first, yet the count becomes 2: the global table is made along with
    // it and takes index 0.
    ASSERT_TRUE(table_.RegisterFunctions(TextRef("actors"), mod, 1));
    ASSERT_EQ(table_.Count(), 2);
    EXPECT_EQ(table_.FindNativeModule(TextRef("")), 0);
    EXPECT_EQ(table_.FindNativeModule(TextRef("actors")), 1);
    // Module names are matched with their case, unlike function names, which are lowered.
    EXPECT_EQ(table_.FindNativeModule(TextRef("Actors")), -1);

    const NativeFunctionRecord more[] = {Record("Stop", 'x', {kArgAny}),
                                         Record("Odd", 'q', {kArgAny})};
    // Registering under an existing name appends, so "actors" goes from one record to three and
    // the table count stays at 2.
    ASSERT_TRUE(table_.RegisterFunctions(TextRef("actors"), more, 2));
    // The count of 1 hands over only "Stop", which is why the global entry holds a single record
    // below.
    ASSERT_TRUE(table_.RegisterFunctions(TextRef(""), more, 1));
    EXPECT_EQ(table_.Count(), 2);
    const NativeModuleEntry& actors = *table_.Entry(1);
    ASSERT_EQ(actors.records.count, 3);
    EXPECT_EQ(Str(actors.names[0]), "getpos");
    EXPECT_EQ(Str(actors.names[1]), "stop");
    // The table's copy has the kind letter replaced by its bits, and the unknown 'q' has become 0.
    EXPECT_EQ(actors.records[0].kind, kNativeKindConstructor);
    EXPECT_EQ(actors.records[1].kind, kNativeKindRemove);
    EXPECT_EQ(actors.records[2].kind, 0);
    EXPECT_EQ(actors.names.hashedCount, 3);
    EXPECT_EQ(actors.names.hashes[0], NameHash(TextRef("getpos")));
    EXPECT_EQ(table_.Entry(0)->records.count, 1);
    // The caller's array was copied, not altered.
    EXPECT_EQ(more[0].kind, 'x');
}

// Each argument kind against each parameter mask, with a record that has
// just that one parameter.
TEST_F(NativeFunctionTest, ArgumentKindsAgainstParameterMasks) {
    struct Case {
        uint32_t mask;
        std::string accepted;  // the kinds that fit, in the order of kinds below
    };
    const std::vector<std::string> kinds = {"empty", "zero", "num",  "str", "wstr",
                                            "vec2",  "vec3", "vec4", "box", "crate"};
    // The number 0 counts as empty as well as a number. A mask with every bit set still refuses
    // box and crate, because its class part equals neither type; kArgAny is the mask that takes
    // them.
    const std::vector<Case> cases = {
        {kArgEmpty, "empty zero"},
        {kScriptNumber, "zero num"},
        {kScriptString, "str"},
        {kScriptWString, "wstr"},
        {kScriptString | kScriptWString, "str wstr"},
        {kScriptVector, "vec2 vec3 vec4"},
        {kArgVector2, "vec2"},
        {kArgVector3, "vec3"},
        {kArgVector4, "vec4"},
        {kArgAny, "empty zero num str wstr vec2 vec3 vec4 box crate"},
        {0xFFFFFFFF, "empty zero num str wstr vec2 vec3 vec4"},
        {uint32_t(kBoxType), "box"},
        {uint32_t(kBoxType) | kScriptNumber, "zero num box"},
        {uint32_t(kCrateType), "crate"},
    };
    for (const Case& c : cases) {
        // A new table for each mask keeps "f" down to one record, so no other overload can accept
        // the value.
        NativeModuleTable table;
        const NativeFunctionRecord records[] = {Record("f", 0, {c.mask})};
        ASSERT_TRUE(table.RegisterFunctions(TextRef(""), records, 1));
        std::string accepted;
        for (const std::string& kind : kinds) {
            Arguments args(1);
            SetKind(args[0], kind);
            NativeCall frame = Frame(args.values, 1);
            const int32_t found = table.MatchExact(frame, TextRef("f"), NameHash(TextRef("f")));
            // The frame's record must be set exactly when the match gives 1. Any other answer must
            // be 0 and not -1, since the name "f" is there in each case.
            EXPECT_EQ(found == 1, frame.record != nullptr);
            if (found == 1)
                accepted += (accepted.empty() ? "" : " ") + kind;
            else
                EXPECT_EQ(found, 0) << kind;
        }
        EXPECT_EQ(accepted, c.accepted) << std::hex << c.mask;
    }
}

TEST_F(NativeFunctionTest, OverloadsAreTriedInRegistrationOrder) {
    const NativeFunctionRecord records[] = {Record("length", 0, {kScriptString}),
                                            Record("length", 0, {kScriptWString}),
                                            Record("length", 0, {kArgAny})};
    ASSERT_TRUE(table_.RegisterFunctions(TextRef(""), records, 3));
    const NativeModuleEntry& global = *table_.Entry(0);
    Arguments args(1);
    // A "str" fits both the first and the last record, and the earlier one must win. "num" fits
    // only the last.
    for (const auto& [kind, index] :
         std::vector<std::pair<std::string, int>>{{"str", 0}, {"wstr", 1}, {"num", 2}}) {
        SetKind(args[0], kind);
        NativeCall frame = Frame(args.values, 1);
        ASSERT_EQ(Exact(frame, "length"), 1);
        EXPECT_EQ(frame.record, &global.records[index]) << kind;
    }
}

TEST_F(NativeFunctionTest, OptionalParametersAndArgumentCounts) {
    const NativeFunctionRecord records[] = {
        Record("opt", 0, {kScriptString, kArgOptional | kScriptNumber}),
        Record("req", 0, {kScriptString, kScriptNumber}),
        Record("nine", 0, {2, 2, 2, 2, 2, 2, 2, 2})};
    ASSERT_TRUE(table_.RegisterFunctions(TextRef(""), records, 3));
    Arguments args(10);
    SetKind(args[0], "str");
    // One argument is enough for "opt" because its second mask is optional. The same argument
    // fails "req", whose second parameter is required, and leaves the record null.
    NativeCall shorter = Frame(args.values, 1);
    EXPECT_EQ(Exact(shorter, "opt"), 1);
    NativeCall required = Frame(args.values, 1);
    EXPECT_EQ(Exact(required, "req"), 0);
    EXPECT_EQ(required.record, nullptr);

    SetKind(args[1], "num");
    SetKind(args[2], "num");
    NativeCall longer = Frame(args.values, 3);
    EXPECT_EQ(Exact(longer, "opt"), 0);  // the list ends at the third position

    // Past the eighth argument nothing is checked.
    for (int i = 0; i < 8; ++i) SetKind(args[i], "num");
    // The ninth value is a text where the others are numbers. The call still matches, as there is
    // no ninth mask to hold it against.
    SetKind(args[8], "str");
    NativeCall nine = Frame(args.values, 9);
    EXPECT_EQ(Exact(nine, "nine"), 1);
}

TEST_F(NativeFunctionTest, CallKindsSelectRecordsAndNamesMustMatchWhole) {
    const NativeFunctionRecord records[] = {
        Record("pos", 'w', {kArgAny, kArgAny}), Record("wait", 'h', {kArgAny}),
        Record("make", 'c', {kArgAny}), Record("odd", 'q', {kArgAny})};
    ASSERT_TRUE(table_.RegisterFunctions(TextRef(""), records, 4));
    // The values are left empty on purpose: kArgAny accepts them, so only the call kind and the
    // name decide here.
    Arguments args(2);
    NativeCall call = Frame(args.values, 2);
    // A record of the wrong kind counts as missing (-1), not as one with unfitting arguments (0).
    EXPECT_EQ(Exact(call, "pos"), -1);
    NativeCall write = Frame(args.values, 2, kNativeLookupWrite);
    EXPECT_EQ(Exact(write, "pos"), 1);
    NativeCall plain = Frame(args.values, 1);
    EXPECT_EQ(Exact(plain, "wait"), -1);
    // A plain lookup finds constructors too, while the wait lookup below does not.
    EXPECT_EQ(Exact(plain, "make"), 1);
    EXPECT_EQ(Exact(plain, "odd"), -1);
    EXPECT_EQ(Exact(plain, "ma"), -1);
    NativeCall wait = Frame(args.values, 1, kNativeLookupWait);
    EXPECT_EQ(Exact(wait, "wait"), 1);
    EXPECT_EQ(Exact(wait, "make"), -1);
}

TEST_F(NativeFunctionTest, ConvertingMatchMarksAndConvertsClassArguments) {
    const NativeFunctionRecord records[] = {
        Record("open", 0, {kScriptNumber, uint32_t(kBoxType), kArgOptional | kBoxType})};
    ASSERT_TRUE(table_.RegisterFunctions(TextRef(""), records, 1));
    Arguments args(3);
    SetKind(args[0], "num");
    SetKind(args[1], "crate");
    SetKind(args[2], "crate");
    NativeCall frame = Frame(args.values, 3);
    // The exact match finds the name but gives 0, since a crate is not a box. Only the converting
    // match asks the class whether it can become one.
    EXPECT_EQ(Exact(frame, "open"), 0);
    ASSERT_EQ(Converting(frame, "open"), 1);
    // One bit for each argument by position: bits 1 and 2 mark the two crates, and bit 0 is clear
    // because the number already fits.
    EXPECT_EQ(frame.conversions, 0b110u);
    // Must follow a converting match, since it goes by the bits that match left in the frame.
    ConvertNativeArguments(frame);
    EXPECT_EQ(g_converted, 2);
    EXPECT_EQ(args[1].type, kBoxType);
    EXPECT_EQ(args[1].object, &g_box);

    // A class that cannot convert, or a plain value, is never converted.
    SetKind(args[1], "str");
    NativeCall plain = Frame(args.values, 2);
    EXPECT_EQ(Converting(plain, "open"), 0);
}

TEST_F(NativeFunctionTest, FindFunctionLowersTheNameAndResolveFallsBackToTheGlobalTable) {
    const NativeFunctionRecord global[] = {Record("Spawn", 0, {kArgAny})};
    const NativeFunctionRecord actors[] = {Record("Walk", 0, {kScriptNumber})};
    const NativeFunctionRecord doors[] = {Record("Walk", 0, {kScriptString})};
    // Registration order does not move the global table: it keeps index 0, although "actors" came
    // before it.
    ASSERT_TRUE(table_.RegisterFunctions(TextRef("actors"), actors, 1));
    ASSERT_TRUE(table_.RegisterFunctions(TextRef(""), global, 1));
    ASSERT_TRUE(table_.RegisterFunctions(TextRef("doors"), doors, 1));
    Arguments args(1);
    SetKind(args[0], "str");
    NativeCall frame = Frame(args.values, 1);
    frame.moduleIndex = 0;
    // FindFunction lowers the name itself, so "SPAWN" is found, while the record keeps the
    // declared spelling "Spawn".
    table_.FindFunction(frame, TextRef("SPAWN"));
    ASSERT_NE(frame.record, nullptr);
    EXPECT_STREQ(frame.record->name, "Spawn");
    table_.FindFunction(frame, TextRef("spawn"));
    EXPECT_NE(frame.record, nullptr);

    const int32_t modules[] = {table_.FindNativeModule(TextRef("actors")),
                               table_.FindNativeModule(TextRef("doors"))};
    // Both modules have "walk", but the one in "actors" takes a number and the argument is a text.
    // The search goes on to "doors" and stores that module's index in the frame.
    table_.Resolve(frame, modules, 2, TextRef("walk"), NameHash(TextRef("walk")));
    ASSERT_NE(frame.record, nullptr);
    EXPECT_EQ(frame.moduleIndex, modules[1]);
    EXPECT_EQ(frame.record, &table_.Entry(modules[1])->records[0]);
    // Neither listed module has "spawn", so the global table at index 0 is tried last.
    table_.Resolve(frame, modules, 2, TextRef("spawn"), NameHash(TextRef("spawn")));
    EXPECT_EQ(frame.moduleIndex, 0);
    EXPECT_NE(frame.record, nullptr);
    // With only "actors" listed nothing fits, and the record found earlier must be reset to null.
    table_.Resolve(frame, modules, 1, TextRef("walk"), NameHash(TextRef("walk")));
    EXPECT_EQ(frame.record, nullptr);
}

TEST_F(NativeFunctionTest, NotFoundTextsForEachCallForm) {
    // Declared with a null function: the lookup succeeds, but the text must say "not implemented",
    // and it uses the declared spelling "Hidden" rather than the caller's "HIDDEN".
    const NativeFunctionRecord declared[] = {Record("Hidden", 0, {kArgAny, kArgAny}, nullptr)};
    ASSERT_TRUE(table_.RegisterFunctions(TextRef(""), declared, 1));
    Arguments args(3);
    SetKind(args[0], "box");
    SetKind(args[1], "num");
    SetKind(args[2], "wstr");
    struct Case {
        int32_t lookup;
        int32_t count;
        const char* name;
        const char* text;
    };
    // In writes and removals the first argument is the object and is printed before the dot. With
    // three arguments a removal gives "Box.tag(num, wstr)", and with one it drops the brackets.
    const Case cases[] = {
        {kNativeLookupPlain, 3, "moveTo", "Function not found: moveTo(Box, num, wstr)"},
        {kNativeLookupPlain, 0, "moveTo", "Function not found: moveTo()"},
        {kNativeLookupWait, 1, "moveTo", "Function not found: moveTo(Box)"},
        {kNativeLookupRead, 1, "speed", "Function not found: speed(Box)"},
        {kNativeLookupWrite, 2, "speed", "Function not found: Box.speed = num"},
        {kNativeLookupRemove, 1, "tag", "Function not found: remove Box.tag"},
        {kNativeLookupRemove, 3, "tag", "Function not found: remove Box.tag(num, wstr)"},
        {kNativeLookupPlain, 2, "HIDDEN", "Function not implemented: Hidden(Box, num)"},
    };
    for (const Case& c : cases) {
        NativeCall frame = Frame(args.values, c.count, c.lookup);
        frame.moduleIndex = 0;
        frame.name = TextRef(c.name);
        table_.FindFunction(frame, frame.name);
        EXPECT_EQ(Str(frame.NotFoundText()), c.text);
    }
    EXPECT_EQ(Str(Frame(args.values, 2).ArgumentText(1)), "5");
    // Index 2 is outside a frame of two arguments, so the text is empty even though the array
    // behind it has a third value.
    EXPECT_EQ(Str(Frame(args.values, 2).ArgumentText(2)), "");
}

TEST_F(NativeFunctionTest, ResultsAreReservedForConstructorsAndWaitsAskedToReserve) {
    const NativeFunctionRecord records[] = {Record("make", 'c', {}), Record("plain", 0, {}),
                                            Record("hold", 'h', {})};
    ASSERT_TRUE(table_.RegisterFunctions(TextRef(""), records, 3));
    const NativeModuleEntry& global = *table_.Entry(0);
    struct Case {
        int index;
        int32_t options;
        bool reserved;
    };
    // The reserve option counts only for the constructor. The waiting record ignores it and needs
    // kNativeWaitCall instead.
    const Case cases[] = {{0, kNativeReserveResult, true},
                          {0, 0, false},
                          {1, kNativeReserveResult, false},
                          {2, kNativeWaitCall, true},
                          {2, kNativeReserveResult, false}};
    for (const Case& c : cases) {
        NativeCall frame;
        // Points at the table's copy and not at the local array, where the kinds are still
        // letters.
        frame.record = &global.records[c.index];
        frame.options = c.options;
        EXPECT_EQ(NativeResultReserved(frame), c.reserved) << c.index << " " << c.options;
    }
}

}  // namespace
