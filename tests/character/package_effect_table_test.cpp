// The effect table of a package, written as table text and compiled by the
// table compiler: dynamics with their flags and defaults, input bindings
// with plain and formula inputs against a key table whose actions stand
// for modifiers, and the inventory's options, items and stocks.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character/character_package.h"
#include "character/package_effect_table.h"
#include "compiled_table.h"
#include "shell/app/app_input.h"
#include "shell/input/key_table.h"
#include "shell/input/player_mode.h"
#include "support/python_reference.h"
#include "support/text_string.h"

using namespace character;
using test_support::Str;

namespace {

// A key table whose actions stand for modifier bits (1 << slot), which
// counts the questions, so that a test sees which statements ran.
class ModifierKeys : public KeyTable {
public:
    ModifierKeys() : KeyTable(&g_keyTableOwner) {
        const char* names[] = {"fire", "jump", "crouch", "walk"};
        for (int32_t i = 0; i < 4; ++i) slots[i + 2].name = String::FromCString(names[i]);
    }
    uint32_t ModifierMask(int32_t slot) const override {
        ++asked;
        return 1u << slot;
    }
    mutable int32_t asked = 0;
};

constexpr int32_t kFire = 2;
constexpr int32_t kJump = 3;
constexpr int32_t kCrouch = 4;
constexpr int32_t kWalk = 5;

// The package, its table read from text.
struct ReadPackage {
    CharacterPackage package;
    DataTable table;

    explicit ReadPackage(const std::string& text, KeyTable* keys = nullptr) {
        package.keyTable = keys;
        std::string output;
        EXPECT_TRUE(test_support::CompileTableText(text, table, &output)) << output;
        ReadPackageEffectTable(package, table.root);
    }
};

}  // namespace

TEST(PackageEffectTable, DynamicsKeysFlagsAndDefaults) {
    const struct {
        std::vector<const char*> lines;
        uint32_t flags;
        float bodyMass, jumpHeight, landDistance, gravity, vmax, airSpeed, ascend, descend;
    } cases[] = {
        // No section: flags 0 and every default.
        {{"[other]", "body_mass: 5"}, 0, 1.0f, 1.75f, 1.0f, 19.6f, 6.05f, 3.0f, 0.6f, 0.4f},
        {{"[Dynamics]", "body_mass: 5"}, 0, 1.0f, 1.75f, 1.0f, 19.6f, 6.05f, 3.0f, 0.6f, 0.4f},
        // A section aligns to the floor unless it says otherwise.
        {{"[dynamics]", "body_mass: 80"}, 8, 80.0f, 1.75f, 1.0f, 19.6f, 6.05f, 3.0f, 0.6f, 0.4f},
        {{"[dynamics]", "linked_contact: 1"}, 8, 1.0f, 1.75f, 1.0f, 19.6f, 6.05f, 3.0f, 0.6f, 0.4f},
        {{"[dynamics]", "linked_contact: 0"},
         10,
         1.0f,
         1.75f,
         1.0f,
         19.6f,
         6.05f,
         3.0f,
         0.6f,
         0.4f},
        {{"[dynamics]", "block_view: 1", "special_floor: 2", "align_floor: 0"},
         5,
         1.0f,
         1.75f,
         1.0f,
         19.6f,
         6.05f,
         3.0f,
         0.6f,
         0.4f},
        {{"[dynamics]", "block_view: 1", "block_view: 0"},
         8,
         1.0f,
         1.75f,
         1.0f,
         19.6f,
         6.05f,
         3.0f,
         0.6f,
         0.4f},
        {{"[dynamics]", "ballistic: g = 30 vmax = 9 other = 4"},
         8,
         1.0f,
         1.75f,
         1.0f,
         30.0f,
         9.0f,
         3.0f,
         0.6f,
         0.4f},
        {{"[dynamics]", "ballistic: air_speed = 2.5 g = 1 g = 2"},
         8,
         1.0f,
         1.75f,
         1.0f,
         2.0f,
         6.05f,
         2.5f,
         0.6f,
         0.4f},
        // The last of a key given twice; a key without a value says nothing.
        {{"[dynamics]", "jump_height: 2", "jump_height: 3.5 7", "land_distance: 0.5",
          "max_ascend: 0.25", "max_descend: 0.75", "body_mass:", "unknown: 4"},
         8,
         1.0f,
         3.5f,
         0.5f,
         19.6f,
         6.05f,
         3.0f,
         0.25f,
         0.75f},
        // Every dynamics row is read, in order.
        {{"[dynamics]", "align_floor: 0", "[input]", "[dynamics]", "body_mass: 2"},
         8,
         2.0f,
         1.75f,
         1.0f,
         19.6f,
         6.05f,
         3.0f,
         0.6f,
         0.4f},
    };
    for (const auto& c : cases) {
        std::string text;
        for (const char* line : c.lines) text += std::string(line) + "\r\n";
        SCOPED_TRACE(text);
        ReadPackage read(text);
        const CharacterDynamics& d = read.package.dynamics;
        EXPECT_EQ(d.flags, c.flags);
        EXPECT_EQ(d.bodyMass, c.bodyMass);
        EXPECT_EQ(d.jumpHeight, c.jumpHeight);
        EXPECT_EQ(d.landDistance, c.landDistance);
        EXPECT_EQ(d.gravity, c.gravity);
        EXPECT_EQ(d.maxBallisticSpeed, c.vmax);
        EXPECT_EQ(d.airSpeed, c.airSpeed);
        EXPECT_EQ(d.maxAscend, c.ascend);
        EXPECT_EQ(d.maxDescend, c.descend);
    }
}

TEST(PackageEffectTable, InputEntriesBecomeBindings) {
    ModifierKeys keys;
    const std::string text = test_support::TableLines({
        "[input]",
        "option: command = fire input = \"fire\"",
        // The last of command, shift and trigger decides kind and command.
        "option: shift = jump command = fire",
        "option: command = jump trigger = aim input = \"jump\"",
        // Modifiers add up until a key slot ends the formula.
        "option: command = sneak input = {+walk; crouch; +fire}",
        "option: command = duck input = {+walk; +crouch}",
        // Undefined names and other results are passed by.
        "option: command = hop input = {nothing; 3; \"jump\"; jump}",
        "option: command = talk input = \"unknown\"",
        "option: command = wave input = \"\"",
        // No command: dropped. Other names: ignored.
        "option: input = \"fire\"",
        "choice: command = never",
        "option: command = \"\" shift = \"\"",
    });
    ReadPackage read(text, &keys);
    const struct {
        const char* command;
        int32_t kind;
        int32_t keySlot;
        uint32_t mask;
    } expected[] = {
        {"fire", kBindingCommand, kFire, 0},
        {"fire", kBindingCommand, -1, 0},
        {"aim", kBindingTrigger, kJump, 0},
        {"sneak", kBindingCommand, kCrouch, 1u << kWalk},
        {"duck", kBindingCommand, -1, 1u << kWalk | 1u << kCrouch},
        {"hop", kBindingCommand, kJump, 0},
        {"talk", kBindingCommand, -1, 0},
        {"wave", kBindingCommand, -1, 0},
    };
    const TableNode& section = read.table.root.ChildAt(0);
    ASSERT_EQ(read.package.inputBindings.count, int32_t(std::size(expected)));
    for (int32_t i = 0; i < read.package.inputBindings.count; ++i) {
        const InputBinding& b = read.package.inputBindings[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(Str(b.command), expected[i].command);
        EXPECT_EQ(b.kind, expected[i].kind);
        EXPECT_EQ(b.keySlot, expected[i].keySlot);
        EXPECT_EQ(b.modifierMask, expected[i].mask);
        EXPECT_EQ(b.reserved, 0);
        EXPECT_EQ(b.defaultKeySlot, b.keySlot);
        EXPECT_EQ(b.defaultKind, b.kind);
        EXPECT_EQ(b.node, &section.ChildAt(i));
    }
    // "+fire" after the key slot was never evaluated.
    EXPECT_EQ(keys.asked, 3);
    EXPECT_EQ(read.package.dynamics.flags, 0u);

    // Without a key table the inputs give no slots and no modifiers.
    ReadPackage bare(text);
    ASSERT_EQ(bare.package.inputBindings.count, int32_t(std::size(expected)));
    for (const InputBinding& b : bare.package.inputBindings) {
        EXPECT_EQ(b.keySlot, -1);
        EXPECT_EQ(b.modifierMask, 0u);
    }
}

TEST(PackageEffectTable, ClassKeyTablesComeFromThePlayMode) {
    EXPECT_EQ(FindClassKeyTable(1), nullptr);
    PlayerMode& play = EnsurePlayerMode();
    auto* keys = new ModifierKeys;
    play.AddKeyTable(1, keys);
    EXPECT_EQ(FindClassKeyTable(1), keys);
    EXPECT_EQ(FindClassKeyTable(2), nullptr);
    EndAppInput();
    EXPECT_EQ(FindClassKeyTable(1), nullptr);
}

TEST(PackageEffectTable, InventoryOptionsItemsAndStocks) {
    const std::string text = test_support::TableLines({
        "[inventory]",
        "option: \"A\" id = \"B\" \"C\" \"D\"",
        // A first unnamed value is only the title.
        "option: pistol",
        "option: id = knife",
        "option: \"Rifle\" rifle rifle_ammo",
        ": \"C\" limit = 3 other = 4",
        ": \"E\" limit = 2",
        ": \"pistol\"",
        "option: \"Again\" C",
        "items: bullets = 50 grenades = infinite 7 flares = \"infinite\"",
        "[inventory]",
        ": \"C\" limit = 5",
    });
    ReadPackage read(text);
    ASSERT_NE(read.package.inventory, nullptr);
    const InventoryDefinition& inv = *read.package.inventory;

    std::vector<std::string> ids, titles;
    for (const String& s : inv.optionIds) ids.push_back(Str(s));
    for (const String& s : inv.optionTitles) titles.push_back(Str(s));
    EXPECT_EQ(ids, (std::vector<std::string>{"B", "", "knife", "rifle", "C"}));
    EXPECT_EQ(titles, (std::vector<std::string>{"A", "pistol", "knife", "Rifle", "Again"}));

    const struct {
        const char* name;
        float limit;
        int32_t option;
    } items[] = {
        {"C", 5.0f, 0},  {"D", 1.0f, 0},       {"rifle", 1.0f, 3}, {"rifle_ammo", 1.0f, 3},
        {"E", 2.0f, -1}, {"pistol", 1.0f, -1}, {"C", 1.0f, 4},
    };
    ASSERT_EQ(inv.itemNames.count, int32_t(std::size(items)));
    ASSERT_EQ(inv.itemLimits.count, inv.itemNames.count);
    ASSERT_EQ(inv.itemOptions.count, inv.itemNames.count);
    for (int32_t i = 0; i < inv.itemNames.count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Str(inv.itemNames[i]), items[i].name);
        EXPECT_EQ(inv.itemLimits[i], items[i].limit);
        EXPECT_EQ(inv.itemOptions[i], items[i].option);
    }
    // One hash per name, so lookups take the hashed road.
    EXPECT_EQ(inv.itemNames.hashedCount, inv.itemNames.count);
    EXPECT_EQ(inv.itemNames.Find(TextRef("rifle_ammo")), 3);

    std::vector<std::string> stocks;
    for (const String& s : inv.stockNames) stocks.push_back(Str(s));
    EXPECT_EQ(stocks, (std::vector<std::string>{"bullets", "grenades", "flares"}));
    ASSERT_EQ(inv.stockAmounts.count, 3);
    EXPECT_EQ(inv.stockAmounts[0], 50.0f);

    // "infinite" is the largest float32, bit for bit.
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    bool ok = false;
    const std::string reference = RunPython(
        "import numpy\nprint('%08x' % numpy.finfo(numpy.float32).max.view(numpy.uint32))\n", {},
        &ok);
    ASSERT_TRUE(ok);
    for (const int32_t i : {1, 2}) {
        uint32_t bits = 0;
        memcpy(&bits, &inv.stockAmounts[i], 4);
        char hex[16];
        snprintf(hex, sizeof hex, "%08x\n", bits);
        EXPECT_EQ(hex, reference) << i;
    }
}
