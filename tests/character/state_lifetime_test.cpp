// What the compiled records of a state table hold outlives the formulas and
// the table tree they came from: every group they name is one of the
// package's, and code arguments are copies. Run under the address
// sanitizer, the walk after the tree is gone reads no freed block; the
// leak sanitizer checks that Destroy frees all of it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character/character_package.h"
#include "state_records.h"
#include "support/line_recorder.h"
#include "support/script_compile.h"

using namespace character;

namespace {

// Derived groups (unions, "+", "-") in every place that keeps a group.
const std::vector<std::string> kModeTable = {
    "[mode]",
    "[group]",
    "a:",
    "b:",
    "either: {a; b}",
    "[stand.appear]",
    "continue: {a + b}",
    "[link.range]",
    "range: {a + fw}",
    "range: -b",
    "[attr]",
    "reject: busy",
    "[link]",
    "event: {+a + b}",
    "continue: {+(a + lt); -(b + rt)}",
    "state: {a + b + fw}",
    "code: wave n = 2 who = \"captain\" when = {a + 1} where = (1, 2)",
    "[link]",
    "event: -either",
    "code: wave",
};
const std::vector<std::string> kStateTable = {
    "[walk.mode]",
    "[walk.group]",
    "a:",
    "b:",
    "[run.appear]",
    "continue: {walk.a + walk.b}",
    "state: {walk.a + walk.fw}",
    "[walk.attr]",
    "src: {a + b}",
    "filter: {-a + fw}",
    "[walk.link]",
    "link: {+a + b; -b + lt}",
    "filter: {a + fw; +b}",
    "continue: {+(a + b); -lt}",
    "accept: b 2",
};

void ExpectHeld(const CharacterPackage& package, const StateGroup* group) {
    if (group == nullptr) return;
    bool held = false;
    for (const StateGroup* own : package.stateGroups) held |= own == group;
    EXPECT_TRUE(held) << test_support::GroupText(group, 0);
    // Reading it: freed memory would show here under the sanitizer.
    EXPECT_LE(group->alternatives.count, 2);
    (void)group->bits.IsEmpty();
}

void ExpectLinkHeld(const CharacterPackage& package, const StateLink& link) {
    for (const StateGroup* group : {link.source, link.target, link.addGroup, link.removeGroup,
                                    link.replaceGroup, link.stateGroup, link.acceptedState})
        ExpectHeld(package, group);
}

}  // namespace

TEST(StateRecordLifetime, RecordsOutliveFormulasAndTheTree) {
    ScriptImage* image = test_support::CompileTestImage("wave:\n  return\n", "crew.script");
    ASSERT_NE(image, nullptr);
    for (const auto* lines : {&kModeTable, &kStateTable}) {
        CharacterPackage package;
        package.scriptImages.Add(image);
        test_support::LogRecorder log(test_support::LogRecorder::kErrorLines);
        std::string source;
        {
            std::string joined;
            for (const std::string& line : *lines) joined += line + "\r\n";
            auto* table = new DataTable();
            table->ParseText(String(joined.data(), int32_t(joined.size())));
            const baseArray<Path> folders;
            ReadStateTable(package, *table, TextRef("script\\chars\\crew.state.table"), folders);
            delete table;  // the tree and its texts go; the formula environment went before
        }
        EXPECT_TRUE(log.lines.empty()) << log.Text();
        const std::string records = test_support::RecordsText(package, 0);
        EXPECT_FALSE(records.empty());
        for (const StateMode& mode : package.modes)
            for (const StateAttribute& attribute : mode.attributes)
                ExpectHeld(package, attribute.filter);
        for (const StateLink& link : package.stateLinks) ExpectLinkHeld(package, link);
        for (const AppearEntry& entry : package.appearEntries) ExpectLinkHeld(package, entry.link);
        package.scriptImages.clear();
        package.Destroy();
        EXPECT_EQ(package.stateGroups.count, 0);
        EXPECT_EQ(package.stateLinks.count, 0);
    }
    image->Release();
}

// A code action's values are its own: a formula keeps its text, not the
// node it was read from.
TEST(StateRecordLifetime, CodeArgumentsAreCopies) {
    ScriptImage* image = test_support::CompileTestImage("wave:\n  return\n", "crew.script");
    ASSERT_NE(image, nullptr);
    CharacterPackage package;
    package.scriptImages.Add(image);
    {
        auto* table = new DataTable();
        const std::string text =
            "[mode]\r\n[link]\r\nevent: +fw\r\n"
            "code: wave n = 2 who = \"captain\" when = {a + 1}\r\n";
        table->ParseText(String(text.data(), int32_t(text.size())));
        const baseArray<Path> folders;
        ReadStateTable(package, *table, TextRef("script\\chars\\crew.state.table"), folders);
        delete table;
    }
    ASSERT_EQ(package.stateLinks.count, 1);
    ASSERT_EQ(package.stateLinks[0].actions.count, 1);
    const LinkAction& action = package.stateLinks[0].actions[0];
    ASSERT_EQ(action.argumentValues.count, 3);
    EXPECT_EQ(action.argumentValues[0].value.type, kScriptNumber);
    EXPECT_EQ(action.argumentValues[0].value.number, 2.0f);
    EXPECT_EQ(action.argumentValues[1].value.type, kScriptString);
    EXPECT_EQ(test_support::Str(action.argumentValues[1].value.text.View()), "captain");
    EXPECT_EQ(action.argumentValues[2].value.type, kScriptFormula);
    EXPECT_EQ(test_support::Str(action.argumentValues[2].value.text.View()), "a + 1");
    for (const LinkArgument& argument : action.argumentValues) {
        EXPECT_EQ(argument.value.object, nullptr);
        EXPECT_EQ(argument.value.variable, nullptr);
    }
    package.scriptImages.clear();
    package.Destroy();
    image->Release();
}
