/*
 * Checks the table of script object classes, from registration and lookup by type code to the
 * behaviour that values and nodes draw from it. The table is shared by the whole process, so the
 * fixture empties it and registers the core classes again both before and after a test. Tests then
 * add entries of their own and look at names, dump texts, reference counts, conversions and sizes
 * through ScriptValue and ScriptValueNode. A lookup returns the registered pointer itself, which
 * is why the added entries are static.
 */
#include "script/vm/script_object_class.h"

#include <gtest/gtest.h>

#include <string>

#include "script/vm/object_type_base.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_node.h"
#include "support/text_string.h"

using namespace script;

namespace {

using test_support::Str;

int g_destroyed = 0;
struct Door : obj_type::Base {
    ~Door() override { ++g_destroyed; }
};
const obj_type::TypeInfo kDoorType = {"door"};

class ScriptObjectClassTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearScriptObjectClasses();
        RegisterCoreScriptClasses();
    }
    void TearDown() override {
        ClearScriptObjectClasses();
        RegisterCoreScriptClasses();
    }
};

}  // namespace

TEST_F(ScriptObjectClassTest, TableIsIndexedByCodeShiftedDown) {
    const ScriptObjectClass* zero = ScriptObjectClass::Get(kScriptNumber);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(zero->name, nullptr);
    EXPECT_STREQ(ScriptObjectClass::Get(kScriptModuleType)->name, "script");
    EXPECT_STREQ(ScriptObjectClass::Get(kScriptCommandState)->name, "commandState");
    EXPECT_STREQ(ScriptObjectClass::Get(kScriptSlice)->name, "slice");
    EXPECT_STREQ(ScriptObjectClass::Get(kScriptObject)->name, "object");
    EXPECT_EQ(ScriptObjectClass::Get(0x250000), nullptr);  // nobody registered it
    EXPECT_EQ(ScriptObjectClass::Get(-1), nullptr);

    static const ScriptObjectClass first = {.typeCode = 0x110000, .name = "model"};
    static const ScriptObjectClass second = {.typeCode = 0x110000, .name = "model2"};
    RegisterScriptObjectClass(&first);
    RegisterScriptObjectClass(&second);
    // Registering a code again replaces the earlier entry instead of keeping the first.
    EXPECT_EQ(ScriptObjectClass::Get(0x110000), &second);
    EXPECT_EQ(ScriptObjectClass::Get(0x100000), nullptr);  // gap entries stay empty
}

TEST_F(ScriptObjectClassTest, TypeNamesAndTexts) {
    struct Case {
        int32_t code;
        const char* name;
        const char* text;
    };
    static const ScriptObjectClass unnamed = {.typeCode = 0x150000, .name = nullptr};
    static const ScriptObjectClass sound = {.typeCode = 0x190000, .name = "sound"};
    RegisterScriptObjectClass(&unnamed);
    RegisterScriptObjectClass(&sound);
    // TypeName leaves the name empty for object, sound and formula, while TypeText falls back on
    // the registered class name. A class with a null name and a code nobody registered both end as
    // "<?>".
    const Case cases[] = {
        {0, "<0>", "<0>"},
        {kScriptNumber, "num", "num"},
        {kScriptWString, "wstr", "wstr"},
        {kScriptFormula, "", "<?>"},
        {kScriptSlice, "slice", "slice"},
        {kScriptObject, "", "object"},
        {0x190000, "", "sound"},
        {0x150000, "", "<?>"},
        {0x990000, "", "<?>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Str(ScriptValue::TypeName(c.code)), c.name) << std::hex << c.code;
        EXPECT_EQ(Str(ScriptValue::TypeText(c.code)), c.text) << std::hex << c.code;
    }
}

TEST_F(ScriptObjectClassTest, ObjectClassCountsAndPrintsTheBase) {
    g_destroyed = 0;
    auto* door = new Door();
    ScriptValue value;
    value.SetObject(kScriptObject, door);
    EXPECT_EQ(Str(ScriptValue::DumpText(value)), "object");
    door->type = &kDoorType;
    // DumpText appends the name of the object's TypeInfo once there is one; with type still null
    // it printed the class name alone.
    EXPECT_EQ(Str(ScriptValue::DumpText(value)), "object door");
    value.Reserve();
    value.Reserve();
    // Two Reserve calls give exactly 2, so SetObject itself took no reference.
    EXPECT_EQ(door->referenceCount, 2);
    value.ReleaseContents();
    EXPECT_EQ(door->referenceCount, 1);
    EXPECT_EQ(g_destroyed, 0);
    // The door still has one reference left, and setting it again adds none, so a single drop
    // destroys it.
    value.SetObject(kScriptObject, door);
    value.ReleaseAll();  // drops the reference whatever the owned bit says
    EXPECT_EQ(g_destroyed, 1);
}

TEST_F(ScriptObjectClassTest, DefaultsForMissingFunctions) {
    static const ScriptObjectClass bare = {.typeCode = 0x1C0000, .name = "generator"};
    // Filled by position: the sixth entry gives the memory size, the eighth says which targets are
    // allowed, and the ninth converts by rewriting the type in place.
    static const ScriptObjectClass converting = {
        0x1D0000,
        "trigger",
        nullptr,
        nullptr,
        nullptr,
        [](void*) { return 64; },
        nullptr,
        [](int32_t target) { return target == 0x1C0000; },
        [](int32_t target, ScriptValue* v) { v->type = target; }};
    RegisterScriptObjectClass(&bare);
    RegisterScriptObjectClass(&converting);
    int object = 0;
    ScriptValue value;
    value.SetObject(0x1C0000, &object);
    EXPECT_EQ(Str(ScriptValue::DumpText(value)), "generator");
    value.Reserve();  // no add-reference function: nothing to count
    value.ReleaseContents();
    // The target comes first and the source second. The source class 0x1C0000 has no conversion
    // functions, so the answer is false and Convert leaves the value as it was.
    EXPECT_FALSE(ScriptObjectClass::CanConvert(0x1D0000, 0x1C0000));
    ScriptObjectClass::Convert(0x1D0000, &value);
    EXPECT_EQ(value.type, 0x1C0000);

    EXPECT_TRUE(ScriptObjectClass::CanConvert(0x1C0000, 0x1D0000));
    EXPECT_FALSE(ScriptObjectClass::CanConvert(0x1C0000, 0x990000));
    value.SetObject(0x1D0000, &object);
    ScriptObjectClass::Convert(0x1C0000, &value);
    EXPECT_EQ(value.type, 0x1C0000);
    EXPECT_EQ(ScriptValue::Truth(value), 1.0f);

    ScriptValueNode node;
    node.type = 0x1D0000;
    node.object = &object;
    EXPECT_EQ(node.ObjectMemorySize(), 64);
    node.type = 0x1C0000;
    EXPECT_EQ(node.ObjectMemorySize(), 0);  // no memory-size function
    // The node points at a local int it does not own, so the pointer is taken out before the node
    // goes away.
    node.object = nullptr;
}
