/*
 * Checks that view set-ups take script values by key, find other set-ups by name, and can be
 * listed through their aim and split links. Name lookups go through a finder held by the registry,
 * which the fixture points at a map filled by the tests and puts back afterwards. The listing test
 * sets the links directly, so it needs no lookup.
 */
#include "geometry/view_setup.h"

#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "script/table/table_node.h"
#include "support/line_recorder.h"

using namespace geometry;
using test_support::LogRecorder;

namespace {

// Set-ups by name, standing in for the effects registry.
std::map<std::string, ViewSetupEditor*>& Setups() {
    static std::map<std::string, ViewSetupEditor*> setups;
    return setups;
}

ViewSetupEditor* FindFake(TextRef name) {
    // The key is built from pointer and length, so no terminator is needed. Using find leaves the
    // map unchanged when a name is missing.
    const auto it = Setups().find(std::string(name.data, size_t(name.length)));
    return it == Setups().end() ? nullptr : it->second;
}

class ViewSetupTest : public ::testing::Test {
protected:
    void SetUp() override { previous_ = EffectEditorRegistry::SetViewSetupFinder(&FindFake); }
    void TearDown() override {
        // Also undoes a finder that a test replaced halfway, so the next test starts from the same
        // registry state.
        EffectEditorRegistry::SetViewSetupFinder(previous_);
        // The map outlives each test, but the editors it points to were locals of the test body
        // and are already gone here.
        Setups().clear();
    }

    static void BindNumber(ViewSetupEditor& e, const char* key, float v) {
        script::TableNode node;
        node.value.type = script::kScriptNumber;
        node.value.number = v;
        e.Bind(node, key);
    }
    static void BindText(ViewSetupEditor& e, const char* key, const char* text) {
        script::TableNode node;
        node.value.type = script::kScriptString;
        node.value.text = String::FromCString(text);
        e.Bind(node, key);
    }

    EffectEditorRegistry::ViewSetupFinder previous_ = nullptr;
};

TEST_F(ViewSetupTest, EveryKeyLandsInItsParameter) {
    struct Case {
        const char* key;
        // A pointer to member lets one loop bind a key and then inspect all the parameters in the
        // table.
        ViewParam ViewSetupEditor::*param;
    } const cases[] = {
        {"link.x", &ViewSetupEditor::linkX},
        {"link.y", &ViewSetupEditor::linkY},
        {"link.z", &ViewSetupEditor::linkZ},
        {"link_delay", &ViewSetupEditor::linkDelay},
        {"distance", &ViewSetupEditor::distance},
        {"direction_offset", &ViewSetupEditor::directionOffset},
        {"fov", &ViewSetupEditor::fov},
        {"angle_min", &ViewSetupEditor::angleMin},
        {"angle_max", &ViewSetupEditor::angleMax},
        {"split_distance_min", &ViewSetupEditor::splitDistanceMin},
        {"split_distance_max", &ViewSetupEditor::splitDistanceMax},
        {"dof_focal", &ViewSetupEditor::dofFocal},
        {"dof_sharp", &ViewSetupEditor::dofSharp},
        {"t_aim", &ViewSetupEditor::tAim},
    };
    // Steps of 1 from 0.25 give each key its own nonzero value, exact in float, so a cleared 0
    // cannot be mistaken for it.
    float v = 0.25f;
    for (const Case& c : cases) {
        ViewSetupEditor e;
        BindNumber(e, c.key, v);
        EXPECT_EQ((e.*c.param).state, 2) << c.key;
        EXPECT_EQ((e.*c.param).value, v) << c.key;
        int setCount = 0;
        // Counts over the whole table, so a key that also wrote to a second parameter would give
        // 2.
        for (const Case& other : cases) setCount += (e.*other.param).state != 0;
        EXPECT_EQ(setCount, 1) << c.key;
        // A text clears it again.
        BindText(e, c.key, "7");
        EXPECT_EQ((e.*c.param).state, 0) << c.key;
        EXPECT_EQ((e.*c.param).value, 0.0f) << c.key;
        v += 1.0f;
    }

    ViewSetupEditor e;
    // One editor is reused, so 0.5 after 1 shows that other numbers switch the flag off, and the
    // final 1 leaves it on for the text to clear.
    for (const float value : {1.0f, 0.5f, 2.0f, 1.0f}) {
        BindNumber(e, "top_down", value);
        EXPECT_EQ(e.topDown, value == 1.0f) << value;
    }
    BindText(e, "top_down", "1");
    EXPECT_EQ(e.topDown, 0);
    BindNumber(e, "unknown", 3.0f);
    BindText(e, "link", "head");
    // The length must be confirmed first, because the comparison reads four bytes.
    ASSERT_EQ(e.link.Length(), 4);
    EXPECT_EQ(std::memcmp(e.link.Data(), "head", 4), 0);
}

TEST_F(ViewSetupTest, AimAndSplitFindSetUpsByName) {
    ViewSetupEditor a, b;
    Setups()["near"] = &b;
    BindText(a, "aim", "near");
    BindText(a, "split", "missing");
    EXPECT_EQ(a.aim, &b);
    EXPECT_EQ(a.split, nullptr);
    // Without a registry nothing is found.
    EffectEditorRegistry::SetViewSetupFinder(nullptr);
    // aim still points to b here, so the null result shows that a failed lookup overwrites the old
    // link.
    BindText(a, "aim", "near");
    EXPECT_EQ(a.aim, nullptr);
}

TEST_F(ViewSetupTest, ListingIsDepthFirstAimThenSplitAndStopsAtCycles) {
    // The set-ups are numbered in the expected visiting order; going level by level would give 0,
    // 1, 4, 2, 3, 5 instead.
    ViewSetupEditor s[6];
    // 0 aims at 1 (which aims at 2 and splits to 3), 0 splits to 4 (which
    // splits to 5).
    s[0].aim = &s[1];
    s[1].aim = &s[2];
    s[1].split = &s[3];
    s[0].split = &s[4];
    s[4].split = &s[5];
    {
        LogRecorder log(LogRecorder::kErrorLines);
        ViewSetupList list;
        ListViewSetups(&s[0], list);
        ASSERT_EQ(list.count, 6);
        const int order[6] = {0, 1, 2, 3, 4, 5};
        for (int i = 0; i < 6; ++i) EXPECT_EQ(list[i], &s[order[i]]) << i;
        EXPECT_EQ(CountViewSetups(&s[1]), 3);
        EXPECT_EQ(CountViewSetups(nullptr), 0);
        EXPECT_TRUE(log.lines.empty());
    }
    // A set-up naming itself, and a longer cycle back to the root.
    s[2].aim = &s[2];
    // Two links now lead back to set-ups already listed, yet the count stays 6 and a single error
    // line is expected.
    s[5].split = &s[0];
    LogRecorder log(LogRecorder::kErrorLines);
    EXPECT_EQ(CountViewSetups(&s[0]), 6);
    EXPECT_EQ(log.lines.size(), 1u);
    ViewSetupEditor alone;
    alone.aim = &alone;
    alone.split = &alone;
    // Both links return to the root, which is still counted once.
    EXPECT_EQ(CountViewSetups(&alone), 1);
}

}  // namespace
