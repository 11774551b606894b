/*
 * Checks how script values take their type, compare, count as true, own what they refer to, print,
 * and turn into tables, and then tests element lists, node lists, numbered names and number
 * formatting by themselves. The fixture installs fake services before each of its tests, so
 * modules and tables are plain counters that a test can read. Its nodes come from the list nodes_,
 * and tests that build nodes end by checking that this list is empty, which shows a missing
 * release. Counts on nodes are set by hand, so each test must give back exactly the ones it made.
 */
#include "script/vm/script_value.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "script/table/table_node.h"
#include "script/vm/script_event.h"
#include "script/vm/script_object_class.h"
#include "script/vm/script_value_node.h"
#include "script/vm/script_value_services.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"
#include "support/text_string.h"

using namespace script;

namespace {

// An empty text may have no data, and a std::string must not be built from a null pointer, so ""
// stands in for it.
std::string Dump(const ScriptValue& value) {
    const String text = ScriptValue::DumpText(value);
    return std::string(text.Data() ? text.Data() : "", static_cast<size_t>(text.Length()));
}

using test_support::Str;

// Stand-ins for the modules and table trees that values refer to.
struct FakeModule {
    int references = 0;
    const char* name = "";
};
struct FakeTable {
    int references = 0;
    ScriptValue* value = nullptr;  // null: a table node
    std::vector<std::pair<const char*, FakeTable*>> children;
};

// Each service that looks inside its pointer casts it back to the fake type. A test that uses
// these services must therefore pass fakes, never real modules or tables.
ScriptValueServices Fakes() {
    ScriptValueServices s{};
    s.addRefModule = [](ScriptModule* m) { ++reinterpret_cast<FakeModule*>(m)->references; };
    s.releaseModule = [](ScriptModule* m) { --reinterpret_cast<FakeModule*>(m)->references; };
    s.moduleName = [](const ScriptModule* m) {
        return TextRef(reinterpret_cast<const FakeModule*>(m)->name);
    };
    // Only index 2 gives "spawn", so a dump with that name shows that the index stored in the
    // value reached the service.
    s.programName = [](const ScriptModule*, int32_t index) {
        return TextRef(index == 2 ? "spawn" : "other");
    };
    s.addRefTable = [](TableNode* t) { ++reinterpret_cast<FakeTable*>(t)->references; };
    s.releaseTable = [](TableNode* t) { --reinterpret_cast<FakeTable*>(t)->references; };
    s.tableValue = [](const TableNode* t) -> const ScriptValue* {
        return reinterpret_cast<const FakeTable*>(t)->value;
    };
    s.tableChildCount = [](const TableNode* t) {
        return static_cast<int32_t>(reinterpret_cast<const FakeTable*>(t)->children.size());
    };
    s.tableChild = [](const TableNode* t, int32_t i, TextRef* name) {
        const auto& child = reinterpret_cast<const FakeTable*>(t)->children[size_t(i)];
        *name = TextRef(child.first);
        return reinterpret_cast<const TableNode*>(child.second);
    };
    return s;
}

class ScriptValueTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallScriptValueServices(Fakes());
        RegisterCoreScriptClasses();
    }
    // Takes the fakes out again, so that tests outside this fixture do not run with them.
    void TearDown() override { ResetScriptValueServices(); }

    // A node holding a number, with count 1, for an element slot.
    ScriptValueNode* NumberNode(float n) {
        ScriptValueNode* node = nodes_.NewNode();
        node->type = kScriptNumber;
        node->number = n;
        node->referenceCount = 1;
        return node;
    }

    // An array node, with count 1, whose slot 0 ("self") holds itself.
    ScriptValueNode* SelfHoldingArray() {
        ScriptValueNode* array = nodes_.NewNode();
        array->type = kScriptArray;
        array->referenceCount = 1;
        const int k = array->elements.AddSlot();
        array->elements[k].name.AssignCString("self");
        array->elements[k].node = array;
        return array;
    }

    ScriptNodeList nodes_;
};

}  // namespace

// A missing event becomes 1, while a missing object of the plain kind becomes 0; neither keeps its
// object type.
TEST_F(ScriptValueTest, SetObjectWithoutAnObjectGivesANumber) {
    ScriptValue value;
    value.SetObject(kScriptObject, nullptr);
    EXPECT_EQ(value.type, kScriptNumber);
    EXPECT_EQ(value.number, 0.0f);
    value.SetObject(kScriptEvent, nullptr);
    EXPECT_EQ(value.type, kScriptNumber);
    EXPECT_EQ(value.number, 1.0f);
    FakeModule module;
    value.SetProgram(reinterpret_cast<ScriptModule*>(&module), 5);
    EXPECT_EQ(value.type, kScriptProgram);
    EXPECT_EQ(value.ProgramIndex(), 5);
    EXPECT_EQ(module.references, 0);  // a program value borrows its module
}

TEST_F(ScriptValueTest, WideTextsOfPrintableBytesBecomeStrings) {
    // Printable characters become one byte each. One character outside that range makes the whole
    // text binary, two bytes a character with the low byte first: a, tab, b gives six bytes.
    // U+0161 has the low byte 0x61, a printable "a", so that case fails if only low bytes are
    // tested. The lengths 6 and 2 are given because the zero bytes would end a C string.
    const struct {
        std::u16string text;
        int32_t type;
        std::string bytes;
    } cases[] = {
        {u"abc ~", kScriptString, "abc ~"},
        {u"", kScriptString, ""},
        {u"a\tb", kScriptBinary, std::string("a\0\t\0b\0", 6)},
        {u"\u00e9", kScriptBinary, std::string("\xe9\0", 2)},
        {u"\u0161", kScriptBinary, std::string("\x61\x01", 2)},
    };
    for (const auto& c : cases) {
        ScriptValue value;
        // Starts from another type, so that the result cannot be left over from an empty value.
        value.SetNumber(3.0f);
        value.SetWideText(WTextRef(c.text.data(), static_cast<int32_t>(c.text.size())));
        EXPECT_EQ(value.type, c.type) << c.bytes;
        EXPECT_EQ(std::string(value.text.Data() ? value.text.Data() : "",
                              static_cast<size_t>(value.text.Length())),
                  c.bytes);
        value.ReleaseContents();
    }
}

TEST_F(ScriptValueTest, EqualityByType) {
    ScriptValue a, b;
    EXPECT_TRUE(ScriptValue::Equals(a, b));
    a.SetNumber(2.5f);
    b.SetNumber(2.5f);
    EXPECT_TRUE(ScriptValue::Equals(a, b));
    // A number and the text that spells it are different: Equals converts nothing.
    b.SetString(TextRef("2.5"));
    EXPECT_FALSE(ScriptValue::Equals(a, b));
    a.SetString(TextRef("2.5"));
    EXPECT_TRUE(ScriptValue::Equals(a, b));
    a.SetWString(WTextRef(u"w"));
    b.SetWString(WTextRef(u"w"));
    EXPECT_TRUE(ScriptValue::Equals(a, b));
    // Same bytes, but binary values never compare equal.
    a.SetString(TextRef("ab"));
    // The type is set by hand after SetString, which leaves the bytes in place and changes only
    // how they are read.
    a.type = kScriptBinary;
    b.SetString(TextRef("ab"));
    b.type = kScriptBinary;
    EXPECT_FALSE(ScriptValue::Equals(a, b));
    // Vectors are not compared by their components here: even two with the same single number are
    // unequal.
    const float v[] = {1.0f};
    a.SetVector(1, v);
    b.SetVector(1, v);
    EXPECT_FALSE(ScriptValue::Equals(a, b));
    // Formulas compare by object: both null.
    a.SetString(TextRef("x + 1"));
    a.type = kScriptFormula;
    b.SetString(TextRef("y"));
    b.type = kScriptFormula;
    EXPECT_TRUE(ScriptValue::Equals(a, b));
}

// Truth gives a number: a number is returned as it is, so -3 stays -3, and the other kinds give 0
// or 1.
TEST_F(ScriptValueTest, TruthOfEachKind) {
    ScriptValue value;
    EXPECT_EQ(ScriptValue::Truth(value), 0.0f);
    value.SetNumber(-3.0f);
    EXPECT_EQ(ScriptValue::Truth(value), -3.0f);
    value.SetString(TextRef(""));
    EXPECT_EQ(ScriptValue::Truth(value), 0.0f);
    value.SetString(TextRef("x"));
    EXPECT_EQ(ScriptValue::Truth(value), 1.0f);
    value.MakeVector(0);
    EXPECT_EQ(ScriptValue::Truth(value), 1.0f);  // an empty vector is true

    // An array is false without elements, temporary or loaded from a variable.
    ScriptElementSlot slot{String(), nodes_.NewNode()};
    slot.node->type = kScriptArray;
    slot.node->referenceCount = 1;
    value.Clear();
    value.type = kScriptArray;
    EXPECT_EQ(ScriptValue::Truth(value), 0.0f);
    // The bound value reads its elements through the slot's node. The element added to the node
    // below therefore changes the truth from 0 to 1 without binding again.
    value.BindVariable(&slot);
    EXPECT_EQ(ScriptValue::Truth(value), 0.0f);
    const int i = slot.node->elements.AddSlot();
    slot.node->elements[i].node = NumberNode(1.0f);
    EXPECT_EQ(ScriptValue::Truth(value), 1.0f);
    // Lets go of the slot before its node is released, so the value does not go on referring to a
    // freed node.
    value.Clear();
    slot.node->Release();
    EXPECT_TRUE(nodes_.IsEmpty());
}

TEST_F(ScriptValueTest, SignalFormOfEventsAndClasses) {
    struct Case {
        uint32_t flags;
        int32_t type;
        float number;
    };
    const Case cases[] = {
        {0, kScriptNumber, 0.0f},
        {kEventSignalled, kScriptNumber, 1.0f},
        {kEventDiscarded, kScriptEmpty, 0.0f},
        {kEventSignalled | kEventDiscarded, kScriptEmpty, 0.0f},  // discarded wins
    };
    for (const Case& c : cases) {
        auto* event = new ScriptEvent();
        event->flags = c.flags;
        ScriptValue value;
        value.SetObject(kScriptEvent, event);
        value.Reserve();
        // One count is the test's own and one was taken by Reserve. ToSignal gives back the
        // second, and the Release below gives back the first.
        EXPECT_EQ(event->referenceCount, 2);
        value.ToSignal();
        EXPECT_EQ(value.type, c.type) << c.flags;
        EXPECT_EQ(value.number, c.number) << c.flags;
        // The owned reference went with the conversion.
        EXPECT_EQ(event->referenceCount, 1);
        event->Release();
    }

    // Static because the registration is given their addresses and nothing here takes it back;
    // locals on the stack would be gone after the test.
    static const ScriptObjectClass plain = {.typeCode = 0x2A0000, .name = "plain"};
    // A class with a truth function decides the result itself by writing into the value; one
    // without it, like plain, counts as 1.
    static const ScriptObjectClass judged = {.typeCode = 0x2B0000,
                                             .name = "judged",
                                             .truth = [](ScriptValue* v) { v->SetNumber(0.0f); }};
    RegisterScriptObjectClass(&plain);
    RegisterScriptObjectClass(&judged);
    int object = 0;
    ScriptValue value;
    value.SetObject(0x2A0000, &object);
    value.ToSignal();
    EXPECT_EQ(value.type, kScriptNumber);
    EXPECT_EQ(value.number, 1.0f);
    value.SetObject(0x2B0000, &object);
    value.ToSignal();
    EXPECT_EQ(value.number, 0.0f);

    value.SetString(TextRef(""));
    value.ToSignal();
    EXPECT_EQ(value.number, 0.0f);
    // An empty value stays empty and does not become the number 0, unlike the empty text above.
    value.Clear();
    value.ToSignal();
    EXPECT_EQ(value.type, kScriptEmpty);
}

TEST_F(ScriptValueTest, OwnedBitIsHonouredOnlyByReleaseContents) {
    FakeTable table;
    ScriptValue value;
    value.SetObject(kScriptTable, &table);
    value.Reserve();
    EXPECT_EQ(table.references, 1);
    // If the copy took over the owned bit, two values would each give back the single reference
    // that Reserve took.
    ScriptValue copy;
    copy.Assign(value);
    EXPECT_EQ(copy.flags, 0u);  // a copy does not own
    // Clear forgets the object and the bit but not the count, so 1 is left over here, and the next
    // Reserve brings it to 2.
    value.Clear();
    EXPECT_EQ(table.references, 1);  // Clear leaves the reference raised

    value.SetObject(kScriptTable, &table);
    value.Reserve();
    EXPECT_EQ(table.references, 2);
    value.ReleaseContents();
    EXPECT_EQ(table.references, 1);
    EXPECT_EQ(value.type, kScriptTable);  // the rest stays
    // The first release also dropped the owned bit, so a second one changes nothing.
    value.ReleaseContents();
    EXPECT_EQ(table.references, 1);

    // commandState values are never reserved by Reserve.
    int instance = 0;
    value.SetObject(kScriptCommandState, &instance);
    value.Reserve();
    EXPECT_EQ(value.flags & kValueOwned, 0u);
}

TEST_F(ScriptValueTest, NodesReleaseWhatTheyHold) {
    FakeModule module;
    ScriptValueNode* program = nodes_.NewNode();
    program->referenceCount = 1;
    program->type = kScriptProgram;
    program->object = &module;
    // A node counts the module it holds, unlike a program value, which only borrows it.
    program->AddRefObject();
    EXPECT_EQ(module.references, 1);
    const int arg = program->elements.AddSlot();
    program->elements[arg].name.AssignCString("speed");
    ScriptValueNode* number = NumberNode(3.0f);
    program->elements[arg].node = number;
    EXPECT_EQ(nodes_.Count(), 2);

    ScriptElementSlot slot{String(), program};
    // The lookup goes by name through the slot that holds the node, and gives the slot's own
    // address or null.
    EXPECT_EQ(ScriptValueNode::FindElement(&slot, TextRef("speed")), &program->elements[arg]);
    EXPECT_EQ(ScriptValueNode::FindElement(&slot, TextRef("size")), nullptr);

    program->SetType(kScriptNumber);  // another type: contents released
    EXPECT_EQ(module.references, 0);
    EXPECT_EQ(program->elements.count, 0);
    // Only the program node is left: changing the type also released the number node held as its
    // argument.
    EXPECT_EQ(nodes_.Count(), 1);
    program->ClearContents();  // nothing left to drop twice
    EXPECT_EQ(module.references, 0);
    program->Release();
    EXPECT_TRUE(nodes_.IsEmpty());
}

// Here the elements sit in the value itself and not in a variable's node, so ReleaseContents must
// give back the one count of each.
TEST_F(ScriptValueTest, TemporaryArraysReleaseTheirElementNodes) {
    ScriptValue value;
    value.type = kScriptArray;
    for (int i = 0; i < 3; ++i) {
        const int k = value.elements.AddSlot();
        value.elements[k].node = NumberNode(float(i));
    }
    EXPECT_EQ(Dump(value), "{0, 1, 2}");
    EXPECT_EQ(nodes_.Count(), 3);
    value.ReleaseContents();
    EXPECT_EQ(value.elements.count, 0);
    EXPECT_TRUE(nodes_.IsEmpty());
}

TEST_F(ScriptValueTest, DumpForms) {
    ScriptValue value;
    EXPECT_EQ(Dump(value), "<0>");
    value.SetNumber(-0.25f);
    EXPECT_EQ(Dump(value), "-0.25");
    value.SetString(TextRef("hi"));
    EXPECT_EQ(Dump(value), "\"hi\"");
    // A text this long is shown by its length only, so a dump stays short.
    const std::string long300(300, 'x');
    value.SetString(TextRef(long300.data(), 300));
    EXPECT_EQ(Dump(value), "str [300]");
    value.SetString(TextRef("\x01\xAB"));
    value.type = kScriptBinary;
    EXPECT_EQ(Dump(value), "0x01AB");
    const float v[] = {1.0f, 2.5f, -3.0f};
    value.SetVector(3, v);
    EXPECT_EQ(Dump(value), "(1, 2.5, -3)");
    // Wide texts that are not plain print as hex, low byte first: 61 00, 62 00, E9 00.
    value.SetWString(WTextRef(u"ab\u00e9"));  // 0xE9 does not survive narrowing and widening
    EXPECT_EQ(Dump(value), "wstr 61006200E900");
    value.SetWString(WTextRef(u"a\tb"));
    EXPECT_EQ(Dump(value), "wstr 610009006200");
    value.SetWString(WTextRef(u"Name"));
    EXPECT_EQ(Dump(value), "wstr \"Name\"");

    ScriptEvent event;
    // The event lives on the stack and Reserve is not called, so the value takes no count and must
    // not release it.
    value.SetObject(kScriptEvent, &event);
    EXPECT_EQ(Dump(value), "event: active");
    ScriptValueNode node;
    node.type = kScriptEvent;
    node.object = &event;
    event.name.AssignCString("opened");
    // The size includes the six letters of the name "opened".
    EXPECT_EQ(node.ObjectMemorySize(), int32_t(sizeof(ScriptEvent)) + 6);
    // The node took no count for the event, so its pointer is cleared before the node's end could
    // give one back.
    node.object = nullptr;
    event.flags = kEventDiscarded;
    EXPECT_EQ(Dump(value), "event: discarded");
    // With both flags set the dump shows the signalled state, while ToSignal lets the discarded
    // flag win.
    event.flags |= kEventSignalled;
    EXPECT_EQ(Dump(value), "event: signaled");

    FakeModule module{0, "enemy"};
    value.SetProgram(reinterpret_cast<ScriptModule*>(&module), 2);
    EXPECT_EQ(Dump(value), "program [enemy].spawn");
    const int k = value.elements.AddSlot();
    value.elements[k].name.AssignCString("hp");
    value.elements[k].node = NumberNode(10.0f);
    EXPECT_EQ(Dump(value), "program [enemy].spawn{hp: 10}");
    // Frees the number node that the argument slot holds; the value is then used again for another
    // type.
    value.ReleaseContents();

    value.SetObject(kScriptModuleType, &module);
    // The module's address is part of the dump, so the expected text is built at run time. The
    // cast to unsigned keeps only the low 32 bits of a 64-bit address.
    char expected[64];
    snprintf(expected, sizeof(expected), "script \"enemy\" %X",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(&module)));
    EXPECT_EQ(Dump(value), expected);
}

TEST_F(ScriptValueTest, DumpOfTables) {
    ScriptValue five, name;
    five.SetNumber(5.0f);
    name.SetString(TextRef("door"));
    FakeTable leafFive{0, &five, {}};
    FakeTable leafName{0, &name, {}};
    FakeTable sub{0, nullptr, {}};
    // A child without a name prints its position, so the second one becomes [1]. A child without a
    // value is a table of its own: only its name is printed, and it is not opened.
    FakeTable root{0, nullptr, {{"count", &leafFive}, {"", &leafName}, {"inner", &sub}}};
    ScriptValue value;
    value.SetObject(kScriptTable, &root);
    EXPECT_EQ(Dump(value), "table {count: 5, [1]: \"door\", inner}");
    value.SetObject(kScriptTable, &leafName);
    EXPECT_EQ(Dump(value), "table \"door\"");
}

TEST_F(ScriptValueTest, DumpStopsAtLoopsAndOverflow) {
    // An array node that holds itself as its own element.
    ScriptValueNode* array = SelfHoldingArray();
    const int k = 0;
    ScriptElementSlot slot{String(), array};
    ScriptValue value;
    value.BindVariable(&slot);
    EXPECT_EQ(Dump(value), "{self: ...}");
    // The flag marks nodes being printed. If it stayed set, the next dump would take the array for
    // a loop at once.
    EXPECT_EQ(array->visitFlag, 0);
    // The slot holds no count, so it is emptied by hand before the Release at the end; it stays in
    // the list and prints as <0> below.
    array->elements[k].node = nullptr;
    value.Clear();

    // A long array stops at the builder's end instead of overrunning it.
    for (int i = 0; i < 600; ++i) {
        const int n = array->elements.AddSlot();
        array->elements[n].node = NumberNode(1234.5f);
    }
    value.BindVariable(&slot);
    const std::string text = Dump(value);
    EXPECT_LT(text.size(), size_t(kTextBuilderLong));
    EXPECT_EQ(text.substr(0, 20), "{self: <0>, 1234.5, ");
    value.Clear();
    array->Release();
    EXPECT_TRUE(nodes_.IsEmpty());
}

// A program value read from a variable finds its bound arguments in the
// variable's node, where storing it moved them; a node among its own
// arguments prints as a loop.
TEST_F(ScriptValueTest, ProgramVariablesDumpTheirBoundArguments) {
    FakeModule module{0, "enemy"};
    ScriptValueNode* program = nodes_.NewNode();
    program->referenceCount = 1;
    program->type = kScriptProgram;
    program->object = &module;
    const int32_t index = 2;
    // The index is kept as raw bits in the node's number field. A plain assignment would store
    // 2.0f, whose bits are a different integer.
    memcpy(&program->number, &index, sizeof(index));
    const int hp = program->elements.AddSlot();
    program->elements[hp].name.AssignCString("hp");
    program->elements[hp].node = NumberNode(10.0f);
    ScriptElementSlot slot{String(), program};
    ScriptValue value;
    value.BindVariable(&slot);
    EXPECT_EQ(Dump(value), "program [enemy].spawn{hp: 10}");

    const int self = program->elements.AddSlot();
    program->elements[self].name.AssignCString("self");
    // Takes no count, like the slot of SelfHoldingArray, and is therefore set to null again before
    // the Release.
    program->elements[self].node = program;
    EXPECT_EQ(Dump(value), "program [enemy].spawn{hp: 10, self: ...}");
    EXPECT_EQ(program->visitFlag, 0);
    program->elements[self].node = nullptr;
    value.Clear();
    program->Release();
    EXPECT_TRUE(nodes_.IsEmpty());
}

TEST_F(ScriptValueTest, TableOfAValueStopsAtLoops) {
    // An array that holds itself and a number: the loop gives an empty child
    // instead of a table without end.
    ScriptValueNode* array = SelfHoldingArray();
    const int self = 0;
    array->elements[array->elements.AddSlot()].node = NumberNode(1234.5f);
    ScriptValue value;
    // A temporary array around the looping one, so the table gets one child "a", and the loop is
    // met a level further down.
    value.type = kScriptArray;
    const int a = value.elements.AddSlot();
    value.elements[a].name.AssignCString("a");
    value.elements[a].node = array;

    TableNode table;
    table.FromScriptValue(value);
    ASSERT_EQ(table.Count(), 1);
    EXPECT_EQ(std::string(table.NameAt(0).Data(), table.NameAt(0).Length()), "a");
    TableNode& inner = table.ChildAt(0);
    ASSERT_EQ(inner.Count(), 2);
    EXPECT_EQ(std::string(inner.NameAt(0).Data(), inner.NameAt(0).Length()), "self");
    EXPECT_EQ(inner.ChildAt(0).Count(), 0);
    EXPECT_EQ(inner.ChildAt(0).value.type, kScriptEmpty);
    EXPECT_EQ(inner.ChildAt(1).value.number, 1234.5f);
    EXPECT_EQ(array->visitFlag, 0);

    array->elements[self].node = nullptr;
    // The array's only count is given back by the Release below, so the value must no longer point
    // at it when it is cleared.
    value.elements[a].node = nullptr;
    value.Clear();
    array->Release();
    EXPECT_TRUE(nodes_.IsEmpty());
}

// A node whose own value is the array it is made from: the elements are
// read before the value is cleared. (A node's value does not hold its
// elements' nodes: the test lets them go.)
TEST_F(ScriptValueTest, TableOfTheNodesOwnValue) {
    // Keeps the nodes reachable after the table's value has been cleared, so they can be released
    // at the end.
    std::vector<ScriptValueNode*> held;
    TableNode table;
    table.value.type = kScriptArray;
    const char* names[] = {"x", "", "z"};
    for (int i = 0; i < 3; ++i) {
        const int k = table.value.elements.AddSlot();
        table.value.elements[k].name.AssignCString(names[i]);
        table.value.elements[k].node = NumberNode(float(i) + 0.5f);
        held.push_back(table.value.elements[k].node);
    }
    // The argument is the very value the call clears. Clearing it first would leave no elements to
    // read and no children.
    table.FromScriptValue(table.value);
    ASSERT_EQ(table.Count(), 3);
    EXPECT_EQ(table.value.type, kScriptEmpty);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(std::string(table.NameAt(i).Data() ? table.NameAt(i).Data() : "",
                              size_t(table.NameAt(i).Length())),
                  names[i]);
        EXPECT_EQ(table.ChildAt(i).value.number, float(i) + 0.5f);
    }

    // The value of a child: the children appended move it.
    ScriptValue& inner = table.ChildAt(1).value;
    inner.Clear();
    inner.type = kScriptArray;
    for (int i = 0; i < 6; ++i) {
        held.push_back(NumberNode(float(i)));
        inner.elements[inner.elements.AddSlot()].node = held.back();
    }
    table.FromScriptValue(table.ChildAt(1).value);
    // The six new children come after the three old ones and start at index 3. Only the table's
    // own value is cleared, so the child's value still has its six elements.
    ASSERT_EQ(table.Count(), 9);
    EXPECT_EQ(table.ChildAt(1).value.elements.count, 6);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(table.ChildAt(3 + i).value.number, float(i)) << i;
    // Goes before the nodes, since the child's value still points at some of them.
    table.Release();
    for (ScriptValueNode* node : held) node->Release();
    EXPECT_TRUE(nodes_.IsEmpty());
}

// The first run of hashes is replaced by the number, filled with zeros to the length of the run:
// "wave##" and 7 give "wave07". A longer number is not cut, as in "id1234", later runs stay as
// they are, and a name without hashes gets the number at its end.
TEST(NumberedName, PadsTheFirstRunOfHashes) {
    struct Case {
        const char* name;
        int32_t n;
        const char* result;
    };
    const Case cases[] = {
        {"x", 5, "x5"},      {"wave##", 7, "wave07"},
        {"a#b", 12, "a12b"}, {"id###", 1234, "id1234"},
        {"##", 0, "00"},     {"", 0, "0"},
        {"a#b#", 3, "a3b#"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Str(NumberedName(String::FromCString(c.name), c.n)), c.result) << c.name;
    }
}

TEST(FormatFloat, GivenCases) {
    EXPECT_EQ(Str(FormatFloat(2.5f)), "2.5");
    EXPECT_EQ(Str(FormatFloat(3.0f)), "3");
    EXPECT_EQ(Str(FormatFloat(-0.25f)), "-0.25");
    EXPECT_EQ(Str(FormatFloat(0.1f)), "0.1");
    EXPECT_EQ(Str(FormatFloat(0.0f)), "0");
}

// Python's '%.2f' with the zeros and the point cut is the reference, on
// float32 values of every magnitude, ties and subnormals included.
TEST(FormatFloat, MatchesPython) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    // 0.125 lies exactly between 0.12 and 0.13, so it shows how ties are rounded. A small negative
    // such as -0.004 becomes "-0", since Python keeps the sign.
    std::vector<uint32_t> bits = {0x00000000,
                                  0x80000000,
                                  0x00000001,
                                  0x7F7FFFFF,
                                  0xFF7FFFFF,
                                  0x7F800000,
                                  0xFF800000,
                                  0x3E000000 /* 0.125 */,
                                  0x3EC00000 /* 0.375 */,
                                  0xBF200000 /* -0.625 */,
                                  0x3C23D70A /* 0.01 */,
                                  0xBB83126F /* -0.004 */};
    // A fixed start gives the same 20000 patterns in each run. They are raw bits, so some may be
    // infinite or not a number.
    uint32_t state = 12345;
    for (int i = 0; i < 20000; ++i) {
        state = state * 1664525u + 1013904223u;
        bits.push_back(state);
    }
    // Values with a few binary places near every range of the integer part.
    for (int e = -8; e < 40; ++e) {
        // Only odd k, since an even one repeats a smaller k at a higher exponent. With 48
        // exponents and 8 factors this adds 384 values, 1 * 2^-3 = 0.125 among them.
        for (int k = 1; k < 16; k += 2)
            bits.push_back(std::bit_cast<uint32_t>(std::ldexp(float(k), e)));
    }
    std::string input;
    for (uint32_t b : bits) {
        char line[16];
        snprintf(line, sizeof(line), "%08x\n", b);
        input += line;
    }
    TempFolder folder;
    ASSERT_TRUE(folder.Write("floats.txt", input));
    // The hex digits have the high byte first, so the script turns the bytes round before it
    // unpacks them as little-endian. Zeros are cut before the point: 100.00 becomes "100." and
    // then "100", with the zeros before the point kept.
    const char* script = R"(
import struct, sys, math
for line in open(sys.argv[1]):
    x = struct.unpack('<f', bytes.fromhex(line.strip())[::-1])[0]
    if math.isnan(x):
        print('nan')
    else:
        print(('%.2f' % x).rstrip('0').rstrip('.'))
)";
    bool ok = false;
    const std::string output = RunPython(script, {folder / "floats.txt"}, &ok);
    ASSERT_TRUE(ok);
    size_t at = 0;
    int mismatches = 0;
    for (uint32_t b : bits) {
        const size_t end = output.find('\n', at);
        // The output has one line for each input in the same order, so a missing line must stop
        // the test before the pairs get out of step.
        ASSERT_NE(end, std::string::npos);
        const std::string expected = output.substr(at, end - at);
        at = end + 1;
        const std::string got = Str(FormatFloat(std::bit_cast<float>(b)));
        // Counts each mismatch but prints only the first five; the total is checked after the
        // loop.
        if (got != expected && ++mismatches <= 5) {
            ADD_FAILURE() << std::hex << b << ": " << got << " != " << expected;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(ScriptValueArray, SlotOperations) {
    ScriptValueArray list;
    EXPECT_EQ(list.AddSlot(), 0);
    list[0].name.AssignCString("b");
    // Gives the index of the first new slot. The two go in front, so "b" moves from 0 to 2.
    EXPECT_EQ(list.InsertSlots(0, 2), 0);
    EXPECT_EQ(list.count, 3);
    EXPECT_TRUE(list[0].name.IsEmpty());
    EXPECT_TRUE(list[2].name.Equals(TextRef("b")));
    // The index is found from the slot's address, not from its name or contents.
    EXPECT_EQ(list.IndexOf(&list[2]), 2);
    EXPECT_EQ(list.IndexOf(nullptr), -1);

    ScriptValueArray copy;
    ASSERT_TRUE(copy.CopyFrom(list));
    EXPECT_EQ(copy.count, 3);
    // The same data pointer shows that the copy shares the name's text instead of duplicating it.
    EXPECT_EQ(copy[2].name.Data(), list[2].name.Data());  // names shared

    ASSERT_TRUE(list.Resize(1));
    EXPECT_EQ(list.count, 1);
    // Growing after shrinking must give fresh slots with null nodes, not the contents that were
    // cut off.
    ASSERT_TRUE(list.Resize(4));
    EXPECT_EQ(list.count, 4);
    EXPECT_EQ(list[3].node, nullptr);
    ASSERT_TRUE(list.Resize(0));
    EXPECT_EQ(list.data, nullptr);
}

// Released nodes give their blocks back to their list, which makes the next
// nodes in them; a node still held when its list goes is freed by its last
// holder and touches nothing of the list.
TEST(ScriptNodeList, ReleasedBlocksAreReusedAndHeldNodesOutliveTheList) {
    ScriptValueNode* kept = nullptr;
    {
        ScriptNodeList list;
        ScriptValueNode* first = list.NewNode();
        ASSERT_NE(first, nullptr);
        first->referenceCount = 1;
        // Gives the block something to leave behind, so the checks on the second node show that
        // the block was reset.
        first->text = String::FromCString("gone");
        first->Release();
        EXPECT_TRUE(list.IsEmpty());
        EXPECT_EQ(list.spareCount, 1);
        ScriptValueNode* second = list.NewNode();
        EXPECT_EQ(second, first);  // the same block, made anew
        EXPECT_EQ(second->type, 0);
        EXPECT_TRUE(second->text.IsEmpty());
        EXPECT_EQ(second->list, &list);
        EXPECT_EQ(list.Count(), 1);
        // One count for the Release inside this block and one for kept, which holds the node past
        // the end of the list.
        second->referenceCount = 2;
        kept = second;
        second->Release();
        EXPECT_EQ(list.Count(), 1);
    }
    ASSERT_NE(kept, nullptr);
    // The list's end must cut these links; otherwise the last Release would try to unlink the node
    // from a list that is gone.
    EXPECT_EQ(kept->list, nullptr);
    EXPECT_EQ(kept->prev, nullptr);
    EXPECT_EQ(kept->next, nullptr);
    kept->Release();  // freed, under the sanitizers without a leak or a stray write
}
