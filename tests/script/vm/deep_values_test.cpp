// Values nested as deep as a script can make them: a linked list built in a
// loop (list = &{.next = list, ...}) nests one level per element.
#include <gtest/gtest.h>

#include <string>

#include "runtime/base/text_builder.h"
#include "script/library/builtin_support.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_node.h"

using namespace runtime;
using namespace script;

namespace {

// A chain of length arrays {next: ..., v: i} (count 1 each), the last one
// empty, all in nodes.
ScriptValueNode* MakeChain(ScriptNodeList& nodes, int32_t length) {
    ScriptValueNode* head = nodes.NewNode();
    head->referenceCount = 1;
    head->type = kScriptArray;
    ScriptValueNode* at = head;
    for (int32_t i = 0; i < length; ++i) {
        ScriptValueNode* next = nodes.NewNode();
        next->referenceCount = 1;
        next->type = kScriptArray;
        ScriptValueNode* v = nodes.NewNode();
        v->referenceCount = 1;
        v->type = kScriptNumber;
        v->number = float(i);
        at->elements.Resize(2);
        at->elements[0].name = String::FromCString("next");
        at->elements[0].node = next;
        at->elements[1].name = String::FromCString("v");
        at->elements[1].node = v;
        at = next;
    }
    return head;
}

// Far deeper than the call stack would take one call per level.
constexpr int32_t kChainLength = 300000;

TEST(DeepValues, AVeryLongChainIsReleasedAndCopiedWhole) {
    ScriptNodeList nodes;
    ScriptValueNode* chain = MakeChain(nodes, kChainLength);
    ASSERT_EQ(nodes.Count(), 2 * kChainLength + 1);

    ScriptValueNode* copy = CopyValueNode(&nodes, chain);
    ASSERT_EQ(nodes.Count(), 4 * kChainLength + 2);
    int32_t length = 0;
    for (const ScriptValueNode *a = chain, *b = copy; a->elements.count > 0; ++length) {
        ASSERT_EQ(b->elements.count, 2);
        ASSERT_NE(b, a);
        ASSERT_NE(b->elements[1].node, a->elements[1].node);
        ASSERT_EQ(b->elements[1].node->number, a->elements[1].node->number);
        ASSERT_EQ(b->elements[0].name.View().length, 4);
        a = a->elements[0].node;
        b = b->elements[0].node;
    }
    EXPECT_EQ(length, kChainLength);
    EXPECT_EQ(chain->visitFlag, 0);

    chain->Release();
    EXPECT_EQ(nodes.Count(), 2 * kChainLength + 1);
    // Cleared in place, a node drops the chain it holds as well.
    copy->ClearContents();
    EXPECT_EQ(nodes.Count(), 1);
    copy->Release();
    EXPECT_TRUE(nodes.IsEmpty());
}

// The one-line dump of an array stops at kDumpTextMaxDepth levels, the
// arrays below written as {...}, also into a text that may grow.
TEST(DeepValues, ADumpOfAVeryLongChainIsCut) {
    ScriptNodeList nodes;
    ScriptValueNode* chain = MakeChain(nodes, kChainLength);
    ScriptElementSlot slot{String(), chain};
    ScriptValue value;
    value.BindVariable(&slot);
    TextBuilder out;
    ScriptValue::DumpInto(out, value);
    value.Clear();
    std::string deepest;
    for (int32_t i = 0; i < kDumpTextMaxDepth; ++i) deepest += "{next: ";
    deepest += "{...}, v: " + std::to_string(kDumpTextMaxDepth - 1) + "}";
    const std::string text(out.Text().data, size_t(out.Text().length));
    EXPECT_EQ(text.substr(0, deepest.size()), deepest);
    chain->Release();
    EXPECT_TRUE(nodes.IsEmpty());
}

}  // namespace
