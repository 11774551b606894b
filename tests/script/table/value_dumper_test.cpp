/*
 * Checks the text that ValueDumper writes for script values, tables and waiting modules, and reads
 * one such text back through ValueDump. Node graphs and tables are built by hand, or a script runs
 * until a native call makes it wait; the dumper then writes into a BlockArena, whose bytes are
 * copied to a std::string and compared. Script classes or table services are set up before the
 * values are made. Run hooks are installed before a script runs and taken out after its context is
 * gone.
 */
#include "script/table/value_dumper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/files/block_arena.h"
#include "script/compiler/module_compile.h"
#include "script/compiler/program_builder.h"
#include "script/table/table_node.h"
#include "script/table/value_dump.h"
#include "script/vm/native_call_hooks.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_context.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "script/vm/script_object_class.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_node.h"
#include "script/vm/script_value_services.h"
#include "support/script_compile.h"

using namespace runtime;
using namespace script;

namespace {

// Tests wire nodes by hand and set their reference counts directly, so a node looks shared or
// unshared to the dumper as the test wishes. Nodes come from Node(), which records them in made_
// so that TearDown can take apart any graph, shared nodes included.
class ValueDumperTest : public ::testing::Test {
protected:
    void SetUp() override { RegisterCoreScriptClasses(); }
    void TearDown() override {
        // The tests wire nodes into one another without counting: the
        // links go first, then each node once.
        for (ScriptValueNode* node : made_) {
            node->elements.clear();
            node->object = nullptr;
        }
        for (ScriptValueNode* node : made_) {
            // Whatever count a test left behind, a count of 1 makes this Release the last one.
            node->referenceCount = 1;
            node->Release();
        }
    }

    ScriptValueNode* Number(float n) {
        ScriptValueNode* node = Node(kScriptNumber);
        node->number = n;
        return node;
    }
    // The count of 1 marks the node as unshared: the dumper writes no address before it until a
    // test raises the count.
    ScriptValueNode* Node(int32_t type) {
        ScriptValueNode* node = nodes_.NewNode();
        node->type = type;
        node->referenceCount = 1;
        made_.push_back(node);
        return node;
    }
    // Does not raise the element's referenceCount. A test that adds one node twice must set the
    // count to 2 itself if the dump is to treat it as shared.
    void Add(ScriptValueNode* array, const char* name, ScriptValueNode* element) {
        const int i = array->elements.AddSlot();
        array->elements[i].name = String::FromCString(name);
        array->elements[i].node = element;
    }
    // Dumps the node as a script variable would hold it. The value is bound to a slot on this
    // stack frame, so it is cleared before the slot goes. A visit mark the dump leaves on a shared
    // node stays there for the next call.
    std::string Dump(ScriptValueNode* node) {
        ScriptElementSlot slot{String(), node};
        ScriptValue value;
        value.BindVariable(&slot);
        BlockArena arena;
        ValueDumper dumper(arena);
        dumper.Dump(value);
        value.Clear();
        // CopyTo takes no length, so the string must have the arena's full size first.
        std::string out(arena.Size(), '\0');
        arena.CopyTo(out.data());
        return out;
    }
    // Node addresses change from run to run, so expected texts get theirs from the same function.
    std::string Address(const void* node) {
        TextBuilder out;
        AppendNodeAddress(out, node);
        return std::string(out.Text().data, size_t(out.Text().length));
    }

    ScriptNodeList nodes_;
    std::vector<ScriptValueNode*> made_;
};

TEST_F(ValueDumperTest, ScalarsAndFlatArraysStayOnOneLine) {
    EXPECT_EQ(Dump(Number(2.5f)), "2.5");
    ScriptValueNode* point = Node(kScriptArray);
    Add(point, "x", Number(1.0f));
    Add(point, "y", Number(2.0f));
    Add(point, "", Number(3.0f));
    EXPECT_EQ(Dump(point), "array[3] {x: 1, y: 2, 3}");
    EXPECT_EQ(Dump(Node(kScriptArray)), "array[0]");
}

TEST_F(ValueDumperTest, NestedArraysGoOneElementPerLineIndented) {
    ScriptValueNode* inner = Node(kScriptArray);
    Add(inner, "", Number(7.0f));
    ScriptValueNode* outer = Node(kScriptArray);
    Add(outer, "list", inner);
    Add(outer, "n", Number(1.0f));
    // One nested element is enough to break the outer array into lines, two spaces per level, each
    // ending in CR LF. The inner array holds only a scalar and stays on its line.
    EXPECT_EQ(Dump(outer), "array[2]\r\n  list: array[1] {7}\r\n  n: 1\r\n");
}

TEST_F(ValueDumperTest, ASharedNodeIsWrittenInFullOnceThenByAddress) {
    ScriptValueNode* shared = Node(kScriptArray);
    Add(shared, "", Number(1.0f));
    // Add counted nothing, so the two uses are entered here; this count is what brings the address
    // into the dump.
    shared->referenceCount = 2;
    ScriptValueNode* holder = Node(kScriptArray);
    Add(holder, "a", shared);
    Add(holder, "b", shared);
    const std::string at = Address(shared);
    EXPECT_EQ(Dump(holder), "array[2]\r\n  a: " + at + " array[1] {1}\r\n  b: " + at + " ...\r\n");
    shared->referenceCount = 1;
}

// Texts shorter than 32 bytes are written again where their shared node
// recurs; a wide text counts its bytes, two per unit.
TEST_F(ValueDumperTest, ASharedShortTextIsWrittenAgainByItsByteLength) {
    struct Case {
        int32_t type;
        int32_t bytes;
        // What follows the address at the second place; null where the text is too long to repeat
        // and "..." is expected.
        const char* shown;
    };
    // 20 bytes of wide text are 10 units, hence ten letters. The last case tells bytes from units:
    // its 32 bytes are only 16 units, which would pass a limit of 32 if units were counted.
    const Case cases[] = {
        {kScriptString, 20, "\"aaaaaaaaaaaaaaaaaaaa\""},
        {kScriptWString, 20, "wstr \"aaaaaaaaaa\""},
        {kScriptWString, 30, "wstr \"aaaaaaaaaaaaaaa\""},
        {kScriptWString, 32, nullptr},
    };
    for (const Case& c : cases) {
        ScriptValueNode* text = Node(c.type);
        char* bytes = text->text.Allocate(c.bytes);
        ASSERT_NE(bytes, nullptr);
        for (int32_t i = 0; i < c.bytes; ++i) {
            // A wide unit is the byte 'a' followed by a zero byte, low byte first.
            bytes[i] = c.type == kScriptWString && i % 2 == 1 ? '\0' : 'a';
        }
        text->referenceCount = 2;
        ScriptValueNode* holder = Node(kScriptArray);
        Add(holder, "a", text);
        Add(holder, "b", text);
        const std::string at = Address(text);
        const std::string first = Dump(text);
        // The dump just made marked the shared text as visited. Without this reset the holder's
        // first element would already be written as a repeat.
        text->visitFlag = 0;
        const std::string again = c.shown != nullptr ? at + " " + c.shown : at + " ...";
        EXPECT_EQ(Dump(holder), "array[2]\r\n  a: " + first + "\r\n  b: " + again + "\r\n")
            << c.type << " " << c.bytes;
        text->referenceCount = 1;
    }
}

// A linked list a script builds ({.next = list, ...} in a loop) nests as
// deep as it is long: below the deepest level the pages show, an array is
// written as its count and "...".
TEST_F(ValueDumperTest, DeepNestingIsCutAtTheDeepestLevel) {
    // Uncut, two lines per level indented by two spaces per level would come to about 4 * (1 + ...
    // + 100000), or 20 billion bytes.
    constexpr int kLength = 100000;
    ScriptValueNode* head = Node(kScriptArray);
    ScriptValueNode* at = head;
    for (int i = 0; i < kLength; ++i) {
        ScriptValueNode* next = Node(kScriptArray);
        Add(at, "next", next);
        Add(at, "v", Number(1.0f));
        at = next;
    }
    const std::string text = Dump(head);
    const std::string deepest = std::string(2 * kDumpMaxLevel, ' ') + "next: array[2] ...\r\n";
    EXPECT_NE(text.find(deepest), std::string::npos);
    // No array at the deepest level may go on to child lines. Because find matches a prefix, lines
    // indented still further would be caught too.
    EXPECT_EQ(text.find(" next: array[2]\r\n" + std::string(2 * kDumpMaxLevel + 2, ' ')),
              std::string::npos);
    EXPECT_LT(text.size(), size_t(8) << 20);
}

// Puts the calling instance into a function wait, so the script stops at the hook call and stays
// there to be dumped.
int32_t Hold(NativeCall* call) {
    call->caller->flags |= kInstanceFunctionWait;
    return 0;
}

std::string ArenaText(const BlockArena& arena) {
    std::string out(arena.Size(), '\0');
    arena.CopyTo(out.data());
    return out;
}

TEST(ValueDumperPages, AWaitingInstanceWithItsVariablesWaitsAndPosition) {
    RegisterCoreScriptClasses();
    NativeModuleTable table;
    const NativeFunctionRecord records[] = {{Hold, 'h', "Hold", {kArgAny}}};
    ASSERT_TRUE(table.RegisterFunctions(TextRef(""), records, 1));
    NativeCallHooks hooks(table);
    InstallScriptRunHooks(&hooks);
    {
        // The inner block destroys the context, and the waiting instance with it, while the hooks
        // and their table still exist.
        ScriptContext context;
        // The third statement waits inside Hold, so r keeps its 0 and the addition is not reached;
        // the details page below relies on both values.
        ScriptModule* module = test_support::LoadTestModule(
            context, "var total = 4\nvar r = 0\nr = hook Hold(total)\nr = r + total\n",
            "pages.script", 0);
        ASSERT_NE(module, nullptr);
        module->RunTopLevel();
        const ProgramInstance* instance = module->instances.head;
        ASSERT_NE(instance, nullptr);

        TextBuilder address;
        AppendNodeAddress(address, instance);
        const std::string at(address.Text().data, size_t(address.Text().length));
        BlockArena overview;
        ValueDumper brief(overview);
        brief.DumpModuleOverview(*module);
        const std::string text = ArenaText(overview);
        EXPECT_NE(text.find("[pages.script: 0] " + at +
                            "\r\n  function wait\r\n  ....0050->   3    global r <- 02\r\n"),
                  std::string::npos)
            << text;
        // rfind from position 0 can match only at the start, so this means "begins with".
        EXPECT_EQ(text.rfind("pages.script ", 0), 0u) << text;
        // Seconds left show only with a time wait.
        {
            auto* held = const_cast<ProgramInstance*>(instance);
            // The instance reads time through a pointer. It is aimed at a local here and must be
            // put back before that local goes out of scope.
            const double* const clock = held->clock;
            const double now = 1.0;
            held->clock = &now;
            held->wakeTime = 5.0;
            // The first pass has a wake time but no flag, which shows that the flag decides. The
            // second expects 5.0 - 1.0 = 4.00s.
            for (const bool waits : {false, true}) {
                if (waits) held->flags |= kInstanceTimeWait;
                BlockArena arena;
                ValueDumper dumper(arena);
                dumper.DumpModuleOverview(*module);
                EXPECT_EQ(ArenaText(arena).find("time wait:  4.00s") != std::string::npos, waits);
            }
            held->flags &= ~kInstanceTimeWait;
            held->clock = clock;
        }

        BlockArena details;
        ValueDumper full(details);
        full.DumpModule(*module);
        const std::string page = ArenaText(details);
        EXPECT_NE(page.find("\r\n  total = 4\r\n  r = 0\r\n\r\n[pages.script: 0] "),
                  std::string::npos)
            << page;
    }
    InstallScriptRunHooks(nullptr);
}

TEST(ValueDumperTables, ShortNamedTablesOnOneLineOthersOneChildPerLine) {
    InstallTableValueServices();
    auto* table = new DataTable();
    table->AddRef();
    // Children move when their parent's list grows: all are added first.
    table->root.AppendChild(TextRef("door"));
    // The returned pointer is used at once and not kept, since a later append may move the child.
    table->root.AppendChild(TextRef(""))->value.SetNumber(2.0f);
    TableNode* door = &table->root.ChildAt(0);
    door->AppendChild(TextRef("open"));
    door->AppendChild(TextRef("name"));
    door->ChildAt(0).value.SetNumber(1.0f);
    door->ChildAt(1).value.SetString(TextRef("west"));
    const auto dump = [](TableNode* node) {
        ScriptValue value;
        value.type = kScriptTable;
        value.object = node;
        BlockArena arena;
        ValueDumper dumper(arena);
        dumper.Dump(value);
        // The value borrowed the node without adding a reference. Emptying it by hand keeps its
        // destructor from releasing one it never took.
        value.type = kScriptEmpty;
        value.object = nullptr;
        return ArenaText(arena);
    };
    EXPECT_EQ(dump(door), "table {open: 1, name: \"west\"}");
    // An unnamed child puts every child on a line of its own.
    EXPECT_EQ(dump(&table->root), "table[2]\r\n  door: table {open: 1, name: \"west\"}\r\n  2\r\n");
    table->Release();
    ResetScriptValueServices();
}

// A named sub-table has no text of its own in the one-line form ("{door,
// n: 2}"): a table holding one is written a child per line, and the dump
// reads back with the sub-table's values.
TEST(ValueDumperTables, NamedSubTablesAreWrittenInFullAndReadBack) {
    InstallTableValueServices();
    auto* table = new DataTable();
    table->AddRef();
    table->root.AppendChild(TextRef("door"));
    table->root.AppendChild(TextRef("n"))->value.SetNumber(2.0f);
    TableNode* door = &table->root.ChildAt(0);
    door->AppendChild(TextRef("open"));
    door->AppendChild(TextRef("name"));
    door->ChildAt(0).value.SetNumber(1.0f);
    door->ChildAt(1).value.SetString(TextRef("west"));
    ScriptValue value;
    value.type = kScriptTable;
    value.object = &table->root;
    BlockArena arena;
    ValueDumper dumper(arena);
    // Level 1 indents the children by four spaces, as they must be under a global whose own line
    // has two. That lets the text be pasted after "  t = " below and read as children of t.
    dumper.level = 1;
    dumper.Dump(value);
    value.type = kScriptEmpty;
    value.object = nullptr;
    const std::string text = ArenaText(arena);
    EXPECT_EQ(text, "table[2]\r\n    door: table {open: 1, name: \"west\"}\r\n    n: 2\r\n");

    ValueDump dump(String::FromCString(("main.script 1\r\n  t = " + text).c_str()));
    dump.Read();
    DumpModule* module = dump.FindModule(TextRef("main.script"));
    ASSERT_NE(module, nullptr);
    ASSERT_EQ(module->values.count, 1);
    const auto str = [](TextRef t) { return std::string(t.data, size_t(t.length)); };
    TableNode read;
    // Comparing the rebuilt tree, not just the text, shows that the sub-table's own values survive
    // the round trip.
    module->values[0]->ToTableNode(read);
    ASSERT_EQ(read.Count(), 2);
    EXPECT_EQ(str(read.NameAt(0).View()), "door");
    const TableNode& readDoor = read.ChildAt(0);
    ASSERT_EQ(readDoor.Count(), 2);
    EXPECT_EQ(str(readDoor.NameAt(1).View()), "name");
    EXPECT_EQ(readDoor.ChildAt(0).value.number, 1.0f);
    EXPECT_EQ(str(readDoor.ChildAt(1).value.text.View()), "west");
    EXPECT_EQ(read.ChildAt(1).value.number, 2.0f);
    table->Release();
    ResetScriptValueServices();
}

TEST(ValueDumperPages, OverviewThenDetailsWithSharedNodesOnceAndTheFlagsCleared) {
    RegisterCoreScriptClasses();
    NativeModuleTable table;
    const NativeFunctionRecord records[] = {{Hold, 'h', "Hold", {kArgAny}}};
    ASSERT_TRUE(table.RegisterFunctions(TextRef(""), records, 1));
    NativeCallHooks hooks(table);
    InstallScriptRunHooks(&hooks);
    {
        ScriptContext context;
        // a and b hold the same array, so the details must show it in full once and by address the
        // second time.
        ScriptModule* module = test_support::LoadTestModule(
            context, "var a = {1, 2}\nvar b = a\nvar r = hook Hold(a)\n", "pages.script", 0);
        ASSERT_NE(module, nullptr);
        module->RunTopLevel();
        ScriptContext* contexts[] = {&context};
        BlockArena arena;
        WriteOverview(arena, contexts, 1);
        const std::string text = ArenaText(arena);
        EXPECT_EQ(text.rfind("-----overview---------------------------------------------\r\n\r\n"
                             "pages.script ",
                             0),
                  0u)
            << text;
        const size_t details = text.find(
            "\r\n\r\n-----details----------------------------------------------\r\n\r\n"
            "pages.script ");
        ASSERT_NE(details, std::string::npos) << text;
        TextBuilder address;
        AppendNodeAddress(address, module->FindVariable(TextRef("a"))->node);
        const std::string at(address.Text().data, size_t(address.Text().length));
        // Searching from the start of the details keeps a match in the overview from counting.
        EXPECT_NE(
            text.find("  a = " + at + " array[2] {1, 2}\r\n  b = " + at + " ...\r\n", details),
            std::string::npos)
            << text;
        // The list has sentinel nodes at both ends, so the walk starts after head and stops at
        // tail. A mark left on a node would make a later dump write it as "..." from the start.
        for (ScriptValueNode* node = context.nodes.head.next; node != &context.nodes.tail;
             node = node->next) {
            EXPECT_EQ(node->visitFlag, 0);
        }
    }
    InstallScriptRunHooks(nullptr);
}

}  // namespace
