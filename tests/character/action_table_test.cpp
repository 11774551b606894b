// The action table: rows with the defaults, the held model's slot pair from
// the named slot records, the target model found or added in the catalog,
// the alignment motions and their "move" words, and the "missing: " line of
// a model text that names no slot.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character/action_table.h"
#include "character/character_package.h"
#include "model/data/model_fixture.h"
#include "package_table_text.h"

using namespace character;

namespace {

// Passes pointer and length, so the text needs no terminator. A null Data() is swapped for an
// empty literal, because std::string must not be built from a null pointer.
std::string Text(const String& s) {
    return std::string(s.Data() != nullptr ? s.Data() : "", size_t(s.Length()));
}

// The model behind most rows. With subElements false the named slots stay in the description, so
// the second test shows that they are not enough by themselves for a lookup to succeed.
tools::ModelDesc Deckhand(bool subElements) {
    tools::ModelDesc m;
    tools::Transform root = tools::kIdentity;
    // Turns the X axis to (0, 1, 0) and the Y axis to (-1, 0, 0). Since the matrix is not
    // symmetric, swapped axes or a transposed copy would fail the rest check.
    root[0] = 0.0f, root[1] = 1.0f, root[3] = -1.0f, root[4] = 0.0f;  // a quarter turn
    root[9] = 0.5f, root[10] = -0.95f, root[11] = 0.25f;
    m.joints = {{"hips", -1, root}, {"spine", 0, tools::kIdentity}};
    if (subElements) m.subElements = {"deckhand_gear"};
    m.namedSlots = {{"ladder", 3, 4}, {"hook", -1, 2}};
    return m;
}

class ActionTableTest : public ModelFixture {
protected:
    // Installs the models before Init, which needs the catalog element. The crate has an empty
    // description, as it serves only as a target found by name.
    void Load(bool subElements) {
        Install({{"deckhand", Deckhand(subElements)}, {"crate", {}}});
        package_.Init(Element("deckhand"));
        ASSERT_NE(package_.model, nullptr);
    }
    // The text table is a local and ends with this call, so the tests look only at what the
    // package holds afterwards. The source number should come back in each action read.
    void Read(const std::vector<std::string>& lines, int32_t source = 0) {
        test_support::TextTable text(lines);
        package_.ReadActionTable(text.table, source);
    }
    // The package goes first, while the fixture that supplied its model is still set up.
    void TearDown() override {
        package_.Destroy();
        ModelFixture::TearDown();
    }

    CharacterPackage package_;
};

}  // namespace

TEST_F(ActionTableTest, RowsValuesAndDefaults) {
    Load(true);
    const int32_t crate = ElementIndex("crate");
    // Counted before reading, because a model added by the read should get this number as its
    // index.
    const int32_t elements = Catalog()->ElementCount();
    // Five bracketed headings make five actions, and the lines below a heading fill that action.
    // The colour key matches no field, and the log check at the end expects no line about it.
    Read({"[empty]", "[climb]", "model = \"ladder\"", "target = \"crate\"", "type = \"use\"",
          "area = \"deck\"", "filter = \"hands\"", "colour = \"red\"",
          "align_first: move = \"snap_target\" range = 0.3",
          "align_second: a = 2.5 final_pos = 1 move = \"turn\"", "[grab]", "target = \"barrel\"",
          "align_first: move = \"snap\" move = \"jump\"",
          "align_second: move = \"turn\" final_pos = 1", "[lost]", "model = \"hook\"", "[nowhere]",
          "model = \"rope\""},
         2);
    ASSERT_EQ(package_.actions.count, 5);
    for (const CharacterAction& a : package_.actions) {
        EXPECT_EQ(a.source, 2);
        EXPECT_EQ(a.word, 0);
        EXPECT_EQ(a.weight, 0.5f);
    }
    const CharacterAction& empty = package_.actions[0];
    EXPECT_EQ(Text(empty.name), "empty");
    for (const String* s : {&empty.model, &empty.type, &empty.area, &empty.filter})
        EXPECT_EQ(Text(*s), "");
    EXPECT_EQ(empty.slot[0], -1);
    EXPECT_EQ(empty.slot[1], -1);
    EXPECT_EQ(empty.targetModel, -1);
    for (const AlignMotion* m : {&empty.first, &empty.second}) {
        EXPECT_EQ(m->a, 0.0f);
        EXPECT_EQ(m->range, 1.0f);
        EXPECT_EQ(m->mode, kAlignNone);
    }

    const CharacterAction& climb = package_.actions[1];
    EXPECT_EQ(Text(climb.model), "ladder");
    EXPECT_EQ(climb.slot[0], 3);  // the record's last word
    EXPECT_EQ(climb.slot[1], 4);
    EXPECT_EQ(climb.targetModel, crate);
    EXPECT_EQ(Text(climb.type), "use");
    EXPECT_EQ(Text(climb.area), "deck");
    EXPECT_EQ(Text(climb.filter), "hands");
    EXPECT_EQ(climb.first.a, 0.0f);
    EXPECT_EQ(climb.first.range, 0.3f);
    // The row gives no value for a, so that keeps its default of 0 while range and mode change.
    EXPECT_EQ(climb.first.mode, kAlignSnapTarget);
    // "final_pos" then "turn": mode 4, the end transform stays the root's rest.
    EXPECT_EQ(climb.second.a, 2.5f);
    EXPECT_EQ(climb.second.mode, kAlignTurn);
    // In the order of Deckhand's root: X axis, Y axis, Z axis, translation. Entry 3 is therefore
    // the -1 of the turned Y axis.
    const float rest[12] = {0, 1, 0, -1, 0, 0, 0, 0, 1, 0.5f, -0.95f, 0.25f};
    const Transform34f& end = climb.second.end;
    const float got[12] = {end.axes.axisX.x,  end.axes.axisX.y,  end.axes.axisX.z,
                           end.axes.axisY.x,  end.axes.axisY.y,  end.axes.axisY.z,
                           end.axes.axisZ.x,  end.axes.axisZ.y,  end.axes.axisZ.z,
                           end.translation.x, end.translation.y, end.translation.z};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(got[i], rest[i]) << i;

    // A target the catalog lacks is added with nothing loaded.
    const CharacterAction& grab = package_.actions[2];
    // The new element is appended: its index equals the old count, and the count grows by one.
    EXPECT_EQ(grab.targetModel, elements);
    EXPECT_EQ(Catalog()->ElementCount(), elements + 1);
    const TextRef added = Catalog()->ElementName(grab.targetModel);
    EXPECT_EQ(std::string(added.data, size_t(added.length)), "barrel");
    EXPECT_EQ(grab.first.mode, kAlignSnap);  // "jump" leaves it
    // The later word decides the mode. Here final_pos follows turn and wins, while in climb turn
    // follows final_pos and wins.
    EXPECT_EQ(grab.second.mode, kAlignFinalPosition);
    EXPECT_EQ(grab.second.end.translation.y, -0.95f);

    // A record whose first index is -1 counts as missing, as does no record.
    EXPECT_EQ(package_.actions[3].slot[0], -1);
    // Although hook is reported as missing, its record was found, so the second index and the
    // model text are kept. For rope there is no record, and the text stays empty.
    EXPECT_EQ(package_.actions[3].slot[1], 2);
    EXPECT_EQ(Text(package_.actions[3].model), "hook");
    EXPECT_EQ(Text(package_.actions[4].model), "");
    EXPECT_EQ(log_.Texts(), (std::vector<std::string>{"missing: hook", "missing: rope"}));
}

TEST_F(ActionTableTest, AModelWithoutSubElementsNamesNoSlot) {
    Load(false);
    // The second name holds a printf conversion. It must reach the log unchanged, which shows that
    // the name is never used as a format string.
    Read({"[climb]", "model = \"ladder\"", "[again]", "model = \"100%s\""});
    ASSERT_EQ(package_.actions.count, 2);
    EXPECT_EQ(package_.actions[0].source, 0);
    // The ladder record that gave 3 and 4 in the other test is not used here: slot and model text
    // keep their defaults and the name is logged.
    EXPECT_EQ(package_.actions[0].slot[0], -1);
    EXPECT_EQ(Text(package_.actions[0].model), "");
    EXPECT_EQ(log_.Texts(), (std::vector<std::string>{"missing: ladder", "missing: 100%s"}));
}
