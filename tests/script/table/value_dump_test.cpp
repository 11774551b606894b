#include "script/table/value_dump.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/mspace.h"
#include "script/table/table_node.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_node.h"
#include "script/vm/script_value_services.h"

using namespace runtime;
using namespace script;

namespace {

std::string Str(const String& s) {
    return std::string(s.Data() ? s.Data() : "", size_t(s.Length()));
}

String Text(const std::string& s) {
    return String(s.data(), int32_t(s.size()));
}

// "\n" in the literals below stands for the dump's CR LF.
std::string Lines(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

class ValueDumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ScriptValueServices services{};
        services.releaseTable = [](TableNode* node) { node->ReleaseOwner(); };
        InstallScriptValueServices(services);
    }
    void TearDown() override { ResetScriptValueServices(); }

    // Reads "main.script 1\n  v = " + text and returns the one global.
    DumpValue* ReadOne(ValueDump*& dump, const std::string& text) {
        dump = new ValueDump(Text(Lines("main.script 1\n  v = " + text + "\n")));
        dump->Read();
        DumpModule* module = dump->FindModule(TextRef("main.script"));
        if (module == nullptr || module->values.count != 1) return nullptr;
        return module->values[0];
    }
};

constexpr char kSample[] =
    "-----overview---------------------------------------------\n"
    "\n"
    "main.script 1A2B\n"
    "  count = 3.5\n"
    "  none = <0>\n"
    "  event = event: active\n"
    "  list = array [3] {x: 1, \"two\", 0x02}\n"
    "  empty = array [0]\n"
    "    notAChild: 1\n"
    "  deep = array [2]\n"
    "    first: #10 array [1] {7}\n"
    "    table [2]\n"
    "      a: 1\n"
    "      b: \"s\"\n"
    "  again = #10 ...\n"
    "  cfg = table {speed: 2, label: \"x\"}\n"
    "  prog = program [main].Run [1] {5}\n"
    "\n"
    "  [main: Run] #00ABCDEF\n"
    "  ignored = 5\n"
    "notes.txt 12\n"
    "  lost = 1\n"
    "side.script 3\n"
    "  v = 1\n";

}  // namespace

TEST_F(ValueDumpTest, ScalarsReadBackAsTheDumpWroteThem) {
    ScriptValue values[8];
    values[0].SetNumber(2.5f);
    values[1].SetNumber(-0.25f);
    values[2].SetString(TextRef("hello world"));
    const char binary[] = {'\x00', '\x7F', '\xFF'};
    values[3].SetString(TextRef(binary, 3));
    values[3].type = kScriptBinary;
    const float vector[] = {1.0f, 2.5f, -3.0f};
    values[4].SetVector(3, vector);
    values[5].SetWString(WTextRef(u"Ab-\xFF80"));
    values[6].SetWString(WTextRef(u"\x263A\x0001"));
    // values[7] stays empty.
    for (const ScriptValue& value : values) {
        const std::string text = Str(ScriptValue::DumpText(value));
        SCOPED_TRACE(text);
        ValueDump* dump = nullptr;
        DumpValue* read = ReadOne(dump, text);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->type, value.type);
        EXPECT_EQ(read->number, value.type == kScriptNumber ? value.number : 0.0f);
        EXPECT_EQ(Str(read->text), Str(value.text));
        delete dump;
    }
}

// Numbers past the float range (3 / 0 in a script) are written "inf",
// "-inf" and "nan"; they read back as numbers, alone and in vectors.
TEST_F(ValueDumpTest, InfinitiesAndNotANumberReadBackAsNumbers) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto same = [](float a, float b) { return std::isnan(a) ? std::isnan(b) : a == b; };
    for (const float number : {inf, -inf, nan}) {
        ScriptValue value;
        value.SetNumber(number);
        const std::string text = Str(ScriptValue::DumpText(value));
        SCOPED_TRACE(text);
        ValueDump* dump = nullptr;
        DumpValue* read = ReadOne(dump, text);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->type, kScriptNumber);
        EXPECT_TRUE(same(number, read->number)) << read->number;
        delete dump;
    }
    const float components[] = {1.0f, inf, -2.5f, nan, -inf};
    ScriptValue vector;
    vector.SetVector(5, components);
    const std::string text = Str(ScriptValue::DumpText(vector));
    ValueDump* dump = nullptr;
    DumpValue* read = ReadOne(dump, text);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->type, kScriptVector);
    ASSERT_EQ(read->text.Length(), int32_t(sizeof(components))) << text;
    for (int i = 0; i < 5; ++i) {
        float component;
        memcpy(&component, read->text.Data() + 4 * i, 4);
        EXPECT_TRUE(same(components[i], component)) << i << ": " << component;
    }
    delete dump;
}

TEST_F(ValueDumpTest, ArraysWrittenOnOneLineReadBackWithTheirNames) {
    ScriptNodeList context;
    ScriptValue array;
    array.type = kScriptArray;
    const char* names[] = {"x", "", "s"};
    for (int i = 0; i < 3; ++i) {
        const int slot = array.elements.AddSlot();
        array.elements[slot].name = String::FromCString(names[i]);
        ScriptValueNode* node = context.NewNode();
        node->referenceCount = 1;
        node->type = i == 2 ? kScriptString : kScriptNumber;
        node->number = i == 2 ? 0.0f : float(i + 1);
        if (i == 2) node->text = String::FromCString("three");
        array.elements[slot].node = node;
    }
    const std::string text = "array [3] " + Str(ScriptValue::DumpText(array));
    for (ScriptElementSlot& slot : array.elements) slot.node->Release();

    ValueDump* dump = nullptr;
    DumpValue* read = ReadOne(dump, text);
    ASSERT_NE(read, nullptr) << text;
    EXPECT_EQ(read->type, kScriptArray);
    ASSERT_EQ(read->children.count, 3) << text;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Str(read->names[i]), names[i]);
    EXPECT_EQ(read->children[1]->number, 2.0f);
    EXPECT_EQ(Str(read->children[2]->text), "three");
    delete dump;
}

TEST_F(ValueDumpTest, ModulesGlobalsAndNesting) {
    ValueDump dump(Text(Lines(kSample)));
    dump.Read();
    ASSERT_EQ(dump.ModuleCount(), 2);
    EXPECT_EQ(Str(dump.ModulePaths()[0]), "main.script");
    EXPECT_EQ(Str(dump.ModulePaths()[1]), "side.script");
    EXPECT_EQ(dump.FindModule(TextRef("notes.txt")), nullptr);
    DumpModule& main = dump.ModuleAt(0);
    EXPECT_EQ(main.flags, 0x1A2B);
    EXPECT_EQ(dump.ModuleAt(1).flags, 3);
    const char* expected[] = {"count", "none",  "event", "list", "empty",
                              "deep",  "again", "cfg",   "prog"};
    ASSERT_EQ(main.names.count, 9);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(Str(main.names[i]), expected[i]);
    EXPECT_EQ(main.names.Find(TextRef("ignored")), -1);

    EXPECT_EQ(main.values[0]->number, 3.5f);
    EXPECT_EQ(main.values[1]->type, 0);
    DumpValue* event = main.values[2];
    EXPECT_EQ(event->type, kDumpOther);
    EXPECT_EQ(Str(event->classWord), "event");
    EXPECT_EQ(Str(event->restText), "event: active");

    DumpValue* list = main.values[3];
    ASSERT_EQ(list->children.count, 3);
    EXPECT_EQ(Str(list->names[0]), "x");
    EXPECT_EQ(Str(list->children[1]->text), "two");
    EXPECT_EQ(Str(list->children[2]->text), std::string("\x02", 1));
    // A count of 0 reads no children, not even deeper lines.
    EXPECT_EQ(main.values[4]->type, kScriptArray);
    EXPECT_EQ(main.values[4]->children.count, 0);

    // Child lines end at the first line of another indentation.
    DumpValue* deep = main.values[5];
    ASSERT_EQ(deep->children.count, 2);
    EXPECT_EQ(Str(deep->names[0]), "first");
    EXPECT_EQ(Str(deep->names[1]), "");
    DumpValue* inner = deep->children[1];
    EXPECT_EQ(inner->type, kScriptTable);
    ASSERT_EQ(inner->children.count, 2);
    EXPECT_EQ(Str(inner->names[1]), "b");
    // The id written again with "..." is the same value.
    EXPECT_EQ(main.values[6], deep->children[0]);
    EXPECT_EQ(dump.FindId(0x10), deep->children[0]);
    EXPECT_EQ(deep->children[0]->children.count, 1);

    DumpValue* prog = main.values[8];
    EXPECT_EQ(prog->type, kScriptProgram);
    EXPECT_EQ(Str(prog->restText), "program [main].Run");
    ASSERT_EQ(prog->children.count, 1);
    EXPECT_EQ(prog->children[0]->number, 5.0f);
}

// A read while memory runs out may leave modules and globals out, but each
// one kept is found under its own path or name.
TEST_F(ValueDumpTest, ReadWithMemoryRunningOutKeepsPathsAndNamesInStep) {
    const String text = Text(Lines("a.script 1\n  x = 1\n  y = 2\nb.script 2\n  z = 3\n"));
    bool readWhole = false;
    for (int64_t after = 0; after < 300 && !readWhole; ++after) {
        SCOPED_TRACE(after);
        ValueDump dump(text);
        SetAllocFaultOnceAfter(after);
        dump.Read();
        readWhole = !AllocFaultHappened();
        SetAllocFaultAfter(-1);
        ASSERT_EQ(dump.ModulePaths().count, dump.ModuleCount());
        for (int32_t m = 0; m < dump.ModuleCount(); ++m) {
            DumpModule& module = dump.ModuleAt(m);
            EXPECT_EQ(dump.FindModule(dump.ModulePaths()[m].View()), &module);
            ASSERT_EQ(module.names.count, module.values.count);
            for (int32_t i = 0; i < module.values.count; ++i) {
                // A name whose text memory could not hold reads as empty.
                if (module.names[i].IsEmpty()) continue;
                EXPECT_EQ(module.names.Find(module.names[i].View()), i);
                EXPECT_EQ(module.values[i]->number, Str(module.names[i]) == "x"   ? 1.0f
                                                    : Str(module.names[i]) == "y" ? 2.0f
                                                                                  : 3.0f);
            }
        }
        if (readWhole) {
            EXPECT_EQ(dump.ModuleCount(), 2);
        }
    }
    EXPECT_TRUE(readWhole);
}

TEST_F(ValueDumpTest, MaterializedValuesShareNodesAndHoldTables) {
    ScriptNodeList context;
    {
        ValueDump dump(Text(Lines(kSample)));
        dump.Read();
        dump.Materialize(context);
        DumpModule& main = dump.ModuleAt(0);
        ScriptValueNode* event = main.values[2]->liveNode;
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(event->type, kScriptString);
        EXPECT_EQ(Str(event->text), "event: active");

        ScriptValueNode* deep = main.values[5]->liveNode;
        ScriptValueNode* again = main.values[6]->liveNode;
        ASSERT_EQ(deep->elements.count, 2);
        EXPECT_EQ(deep->elements[0].node, again);
        EXPECT_EQ(again->referenceCount, 2);
        EXPECT_EQ(Str(deep->elements[0].name), "first");

        ScriptValueNode* cfg = main.values[7]->liveNode;
        ASSERT_EQ(cfg->type, kScriptTable);
        const auto* root = static_cast<TableNode*>(cfg->object);
        ASSERT_NE(root, nullptr);
        ASSERT_EQ(root->Count(), 2);
        EXPECT_EQ(Str(root->NameAt(1)), "label");
        EXPECT_EQ(Str(root->ChildAt(1).value.text), "x");
        EXPECT_EQ(root->ChildAt(0).value.number, 2.0f);
        EXPECT_EQ(root->ChildAt(0).owner, root->owner);
        EXPECT_EQ(root->owner->useCount, 1);

        ScriptValueNode* prog = main.values[8]->liveNode;
        EXPECT_EQ(prog->type, kScriptArray);
        ASSERT_EQ(prog->elements.count, 1);
        EXPECT_EQ(prog->elements[0].node->number, 5.0f);
        EXPECT_GT(context.Count(), 10);
    }
    // The dump let go of every node it made.
    EXPECT_TRUE(context.IsEmpty());
}

// A value in short: containers in braces with "name:" before named
// children, numbers as %g, texts in quotes, binaries in hex, other values
// as "other:" and their first word; a shared value's id first.
std::string Shape(const DumpValue* value) {
    char number[32];
    std::string s;
    if (value->id != 0) {
        std::snprintf(number, sizeof number, "#%X ", unsigned(value->id));
        s = number;
    }
    if (value->children.count > 0 || value->type == kScriptArray || value->type == kScriptTable) {
        s += "{";
        for (int i = 0; i < value->children.count; ++i) {
            if (i > 0) s += " ";
            if (value->names[i].Length() > 0) s += Str(value->names[i]) + ":";
            s += Shape(value->children[i]);
        }
        return s + "}";
    }
    switch (value->type) {
        case kScriptNumber:
            std::snprintf(number, sizeof number, "%g", double(value->number));
            return s + number;
        case kScriptString:
            return s + "\"" + Str(value->text) + "\"";
        case kScriptBinary:
            for (char c : Str(value->text)) {
                std::snprintf(number, sizeof number, "%02x", unsigned(uint8_t(c)));
                s += number;
            }
            return s;
        case kDumpOther:
            return s + "other:" + Str(value->classWord);
        default:
            return s + "none";
    }
}

// The dump's token rules where they differ from table text; each case
// would read otherwise there. "\n" stands for CR LF.
TEST_F(ValueDumpTest, ValuesReadByTheDumpsTokenRules) {
    const struct {
        const char* text;  // after "  v = "
        const char* shape;
    } cases[] = {
        // Blanks are spaces and tabs alone: other control bytes, a CR alone
        // among them, go on a word.
        {"a\x01z\rc", "other:a\x01z\rc"},
        // "=", a double quote, "--", "..." and "<0>" inside go on a word; a
        // value's "--" is no comment, but "..." and "<0>" that begin one are
        // tokens (of no value).
        {"a=b\"c--d...e<0>", "other:a=b\"c--d...e<0>"},
        {"--x", "other:--x"},
        {"...x", "none"},
        {"<0>x", "none"},
        // A string runs over line breaks, and without its closing quote to
        // the end of the text.
        {"\"two\nlines\"", "\"two\r\nlines\""},
        {"\"open", "\"open\r\n\""},
        // An id runs over punctuation up to a blank: "#2A," is an id (the
        // "," read as a 0 digit) whose value is 5.
        {"array [1] {#2A, 5}", "{#2A0 5}"},
        // "--" that begins a line is a comment.
        {"array [2]\n    -- note\n    1\n    2", "{1 2}"},
        // The indentation of what follows a string counts from the string's
        // last line: the table holds no child line, "x" is the array's.
        {"array [3] {\"a\n        b\", table\n    x: 1", "{\"a\r\n        b\" {} x:1}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ValueDump* dump = nullptr;
        DumpValue* read = ReadOne(dump, c.text);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(Shape(read), c.shape);
        delete dump;
    }
    // A line's words are never hex: this is the header of a module.
    ValueDump dump(Text(Lines("0x1.script 1\n  v = 2\n")));
    dump.Read();
    ASSERT_NE(dump.FindModule(TextRef("0x1.script")), nullptr);
    EXPECT_EQ(dump.FindModule(TextRef("0x1.script"))->values.count, 1);
}

TEST_F(ValueDumpTest, ToTableNodeTurnsNestedValuesIntoATree) {
    ValueDump* dump = nullptr;
    DumpValue* read = ReadOne(dump, "array [3] {a: 1, b: array [0], c: table {d: event x}}");
    ASSERT_NE(read, nullptr);
    TableNode node;
    read->ToTableNode(node);
    ASSERT_EQ(node.Count(), 3);
    EXPECT_EQ(node.ChildAt(0).value.number, 1.0f);
    // A container without children is an empty table, never a dangling one.
    EXPECT_EQ(node.ChildAt(1).Type(), 0);
    EXPECT_EQ(node.ChildAt(1).Count(), 0);
    ASSERT_EQ(node.ChildAt(2).Count(), 1);
    EXPECT_EQ(node.ChildAt(2).ChildAt(0).Type(), kScriptString);
    EXPECT_EQ(Str(node.ChildAt(2).ChildAt(0).value.text), "event x");
    delete dump;
}

TEST_F(ValueDumpTest, SelfReferenceAndTruncatedTextStayBounded) {
    // A value that holds itself: the table form ends where it recurs.
    ValueDump* dump = nullptr;
    DumpValue* read = ReadOne(dump, "#1 array [1] {me: #1 ...}");
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(read->children.count, 1);
    EXPECT_EQ(read->children[0], read);
    TableNode node;
    read->ToTableNode(node);
    int32_t depth = 0;
    for (const TableNode* at = &node; at->Count() > 0; at = &at->ChildAt(0)) ++depth;
    EXPECT_EQ(depth, 1);
    {
        ScriptNodeList context;
        dump->Materialize(context);
        ASSERT_NE(read->liveNode, nullptr);
        EXPECT_EQ(read->liveNode->elements[0].node, read->liveNode);
        // The loop keeps its own reference; break it before the dump goes.
        read->liveNode->elements[0].node = nullptr;
        read->liveNode->referenceCount -= 1;
        delete dump;
        EXPECT_TRUE(context.IsEmpty());
    }

    // Values shared twice at every level would double the tree each level.
    std::string diamonds = "main.script 1\r\n";
    for (int i = 1; i <= 40; ++i) {
        diamonds += "  g" + std::to_string(i) + " = #" + std::to_string(i) + " table {a: #" +
                    std::to_string(i + 1) + " ..., b: #" + std::to_string(i + 1) + " ...}\r\n";
    }
    ValueDump shared(Text(diamonds));
    shared.Read();
    ASSERT_EQ(shared.ModuleCount(), 1);
    TableNode tree;
    shared.ModuleAt(0).values[0]->ToTableNode(tree);
    const auto count = [](const TableNode& top) {
        int64_t n = 0;
        std::vector<const TableNode*> pending{&top};
        while (!pending.empty()) {
            const TableNode* at = pending.back();
            pending.pop_back();
            ++n;
            for (int i = 0; i < at->Count(); ++i) pending.push_back(&at->ChildAt(i));
        }
        return n;
    };
    EXPECT_LE(count(tree), int64_t{kDumpTableNodeLimit} + 1);
    EXPECT_GT(count(tree), 1000);

    // Cut texts end what was open; noise and deep nesting read without harm.
    std::string text = Lines(kSample);
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        std::string cut = text.substr(0, random() % (text.size() + 1));
        for (int k = 0; k < 4 && !cut.empty(); ++k) {
            cut[random() % cut.size()] = "{}[]()#\":,\r\n .x0"[random() % 17];
        }
        ValueDump noisy(Text(cut));
        noisy.Read();
        ScriptNodeList context;
        noisy.Materialize(context);
    }
    std::string deep = "main.script 1\r\n  v = ";
    for (int i = 0; i < 5000; ++i) deep += "array {";
    ValueDump nested(Text(deep));
    nested.Read();
    ASSERT_EQ(nested.ModuleCount(), 1);
    ScriptNodeList context;
    nested.Materialize(context);
}

// Runs the reading and materializing of a long chain on a thread whose
// stack is far too small for one frame per link.
void* ReadChain(void* argument) {
    // Each global holds the next one by id: one chain as long as the text.
    constexpr int kCount = 20000;
    std::string text = "main.script 1\r\n";
    char line[96];
    for (int i = 1; i <= kCount; ++i) {
        snprintf(line, sizeof line, "  g%d = #%X array [1] {#%X ...}\r\n", i, i, i + 1);
        text += line;
    }
    auto* context = static_cast<ScriptNodeList*>(argument);
    ValueDump dump(Text(text));
    dump.Read();
    DumpValue* first = dump.ModuleAt(0).values[0];
    first->Materialize(*context);
    DumpValue* last = dump.FindId(kCount);
    const bool linked = dump.ModuleAt(0).values.count == kCount && last != nullptr &&
                        last->liveNode != nullptr &&
                        last->liveNode->elements[0].node == dump.FindId(kCount + 1)->liveNode &&
                        first->liveNode->elements[0].node == dump.FindId(2)->liveNode;
    return linked ? argument : nullptr;
}

TEST_F(ValueDumpTest, LongChainsOfSharedValuesNeedNoDeepStack) {
    ScriptNodeList context;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, ReadChain, &context), 0);
    pthread_attr_destroy(&attributes);
    void* result = nullptr;
    pthread_join(thread, &result);
    EXPECT_EQ(result, &context);
    EXPECT_TRUE(context.IsEmpty());
}
