// The inventory at run time: items resolved against the package, one item
// per option (the earlier one goes as a pick-up) in a stable option order
// checked against Python's sorted, the current and melee weapons, upgrade
// levels, the script's programs, and the save record's round trip.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "character/character_package.h"
#include "character/inventory.h"
#include "inventory_rig.h"
#include "runtime/files/memory_stream.h"
#include "script/vm/script_module.h"
#include "state_machine_rig.h"
#include "support/python_reference.h"

using namespace character;
using test_support::InventoryRules;
using test_support::InventoryState;
using test_support::MachineRig;

namespace {

// Runs the character's inventory code on a rig and compares the list, the chosen weapons, the
// script's globals and the saved bytes with expected values. A test first tells the package which
// option a name has and the rules which names are weapons, then adds items to the state, and only
// then calls UpdateInventory. Dropped items show up as id queries in the rules. A save record
// holds ids and not names, so both sides of a round trip must list the names in the same order.
const std::vector<std::string> kTable = {"[mode]",      "[group]", "go:",       "[link.range]",
                                         "range: idle", "[link]",  "event: go", "continue: go"};

// The script never sets item and option itself, so got and opt show what those two held while
// acquire_inventory ran.
const char kInventoryScript[] =
    "var sets = 0\nvar acquired = 0\nvar got = \"\"\nvar opt = \"\"\nvar item = \"\"\nvar option = "
    "\"\"\n"
    "set_inventory:\n  sets = sets + 1\n  return\n"
    "acquire_inventory:\n  acquired = acquired + 1\n  got = item\n  opt = option\n  return\n";

// A rig whose character keeps an item list, with the package's inventory
// definition.
struct InventoryRig {
    explicit InventoryRig(const char* script = "") : rig(kTable, script) {
        Character& c = *rig.character;
        delete c.gameState;
        c.gameState = state = new InventoryState;
        rig.package.inventory = new InventoryDefinition;
    }
    // An item name of the package in that option (-1: none).
    void Define(const std::string& name, int32_t option) {
        InventoryDefinition& inventory = *rig.package.inventory;
        inventory.itemNames.Add(runtime::String::FromCString(name.c_str()));
        inventory.itemNames.UpdateHashes();
        // Names and options are parallel lists, so each name adds exactly one option, -1 included.
        inventory.itemOptions.Add(option);
        // Fills the ids up to the given index: option 2 on an empty list makes option0, option1
        // and option2, while -1 makes none.
        while (option >= inventory.optionIds.count) {
            const int32_t at = inventory.optionIds.Grow(1);
            new (&inventory.optionIds[at]) runtime::String(
                runtime::String::FromCString(("option" + std::to_string(at)).c_str()));
        }
    }
    std::vector<int32_t> Options() const {
        std::vector<int32_t> options;
        for (int32_t i = 0; i < state->items.Count(); ++i)
            options.push_back(state->items[i].option);
        return options;
    }
    std::string Global(const char* name) {
        const runtime::String text =
            rig.character->mainModule->GetGlobalString(runtime::TextRef(name));
        const runtime::TextRef view = text.View();
        return std::string(view.data != nullptr ? view.data : "", size_t(view.length));
    }

    // Declared before rig, so the rules are installed before the character is built and are taken
    // out only after it is gone.
    InventoryRules rules;
    MachineRig rig;
    InventoryState* state = nullptr;  // the character's
};

}  // namespace

// Each round builds a random list, lets UpdateInventory drop and sort, and has Python work out the
// same from a text form. For i0:2,i1:-1,i2:2,i3:0 the first goes because i2 has option 2 as well,
// and the rest come out as i1 i3 i2.
TEST(InventoryTest, OrderAndDuplicatesMatchPython) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    // Keeps the last item of every option but -1, then sorts stably.
    const char script[] = R"(
import sys
items = [(n, int(o)) for n, o in (p.split(':') for p in sys.argv[1].split(','))]
kept = []
for i, (name, option) in enumerate(items):
    if option != -1 and any(o == option for _, o in items[i + 1:]):
        continue
    kept.append((name, option))
print(' '.join(n for n, _ in sorted(kept, key=lambda item: item[1])))
)";
    std::mt19937 random(20261218);
    for (int32_t round = 0; round < 8; ++round) {
        InventoryRig inv;
        std::string argument;
        std::vector<std::string> expectedQueries;
        const int32_t n = 4 + int32_t(random() % 10);
        std::vector<int32_t> options;
        // Options run from -1 to 4 over 4 to 13 items, so repeats are common; -1 may repeat
        // without any item being dropped.
        for (int32_t i = 0; i < n; ++i) options.push_back(int32_t(random() % 6) - 1);
        for (int32_t i = 0; i < n; ++i) {
            const std::string name = "i" + std::to_string(i);
            inv.Define(name, options[size_t(i)]);
            inv.state->Add(name);
            if (!argument.empty()) argument += ",";
            argument += name + ":" + std::to_string(options[size_t(i)]);
        }
        inv.rig.character->UpdateInventory();
        bool ok = false;
        std::string expected = RunPython(script, {argument}, &ok);
        ASSERT_TRUE(ok);
        while (!expected.empty() && expected.back() == '\n') expected.pop_back();
        std::string got;
        for (const std::string& name : inv.state->Names()) got += (got.empty() ? "" : " ") + name;
        EXPECT_EQ(got, expected) << argument;
        // Every dropped item was offered as a pick-up.
        EXPECT_EQ(int32_t(inv.rules.itemIdQueries.size()), n - inv.state->items.Count());
    }
}

// Both names share option 2, so the later one stays in every row. The flags decide only whether
// the dropped one is offered, which the id queries show: one without flags, none with
// kItemNoPickUp or 0x100.
TEST(InventoryTest, DuplicateOptionDropsTheEarlierItemAsAPickUp) {
    struct Row {
        uint32_t flags;
        size_t pickUps;
    };
    for (const Row& row : {Row{0, 1}, Row{kItemNoPickUp, 0}, Row{0x100, 0}}) {
        InventoryRig inv;
        inv.Define("old", 2);
        inv.Define("new", 2);
        inv.rules.AddWeapon("old", kWeaponShell);
        inv.state->Add("old", 1.0f, row.flags);
        inv.state->Add("new");
        inv.rig.character->UpdateInventory();
        EXPECT_EQ(inv.state->Names(), std::vector<std::string>{"new"});
        EXPECT_EQ(inv.rules.itemIdQueries.size(), row.pickUps) << row.flags;
    }
}

// With current option -1 the rifle is taken and its option stored, although the pistol sorts ahead
// of it. A held option picks the item that has it. Option 4 has no item, so there is no current
// weapon and the 4 stays.
TEST(InventoryTest, WeaponsBindAndTheCurrentAndMeleeAreChosen) {
    struct Row {
        int32_t option;  // the current option before
        const char* current;
        int32_t optionAfter;
    };
    const Row rows[] = {{-1, "rifle", 1}, {0, "pistol", 0}, {1, "rifle", 1}, {4, "", 4}};
    for (const Row& row : rows) {
        InventoryRig inv;
        inv.Define("pistol", 0);
        inv.Define("rifle", 1);
        inv.Define("knife", 2);
        inv.Define("sword", 3);
        inv.rules.AddWeapon("pistol", kWeaponShell);
        inv.rules.AddWeapon("rifle", kWeaponShell);
        inv.rules.AddWeapon("knife", kWeaponMelee);
        inv.rules.AddWeapon("sword", kWeaponMelee);
        // The adding order matters: rifle comes before pistol and sword before knife, the reverse
        // of their options, so a choice made by sorted order would give other results.
        for (const char* name : {"sword", "rifle", "ammo", "knife", "pistol"}) inv.state->Add(name);
        Character& c = *inv.rig.character;
        c.state.weaponOption = row.option;
        c.UpdateInventory();
        // ammo was never defined, so it has option -1 and sorts to the front.
        EXPECT_EQ(inv.Options(), (std::vector<int32_t>{-1, 0, 1, 2, 3}));
        for (int32_t i = 0; i < inv.state->items.Count(); ++i) {
            const InventoryItem& item = inv.state->items[i];
            EXPECT_NE(item.flags & kItemResolved, 0u);
            const bool weapon = item.name.View().length != 4;  // all but "ammo"
            ASSERT_EQ(item.weaponState != nullptr, weapon) << i;
            if (weapon) {
                EXPECT_EQ(item.weaponState->definition->name.View().length,
                          item.name.View().length);
            }
        }
        const WeaponDefinition* current = c.GetCurrentWeapon();
        EXPECT_EQ(current != nullptr ? std::string(current->name.Data()) : std::string(),
                  row.current);
        EXPECT_EQ(c.state.weaponOption, row.optionAfter);
        ASSERT_NE(c.state.meleeItem, nullptr);
        EXPECT_EQ(std::string(c.state.meleeItem->definition->name.Data()), "sword");
    }
}

// Neither name is defined, so both have option -1 and stay in adding order: pistol at 0, knife at
// 1. Taking out index 1 first leaves the pistol's index as it was.
TEST(InventoryTest, RemovingTheCurrentAndMeleeItemsClearsThem) {
    InventoryRig inv;
    inv.rules.AddWeapon("pistol", kWeaponShell);
    inv.rules.AddWeapon("knife", kWeaponMelee);
    inv.state->Add("pistol", 1.0f, kItemNoPickUp);
    inv.state->Add("knife", 1.0f, kItemNoPickUp);
    Character& c = *inv.rig.character;
    c.UpdateInventory();
    ASSERT_NE(c.GetCurrentWeapon(), nullptr);
    ASSERT_NE(c.state.meleeItem, nullptr);
    c.RemoveItem(1);
    EXPECT_EQ(c.state.meleeItem, nullptr);
    c.RemoveItem(0);
    EXPECT_EQ(c.GetCurrentWeapon(), nullptr);
    EXPECT_EQ(inv.state->items.Count(), 0);
    // Out of range: nothing.
    c.RemoveItem(0);
    c.RemoveItem(-1);
}

// The count of gun_up gives the level, capped at the last one: with three levels, 7 gives level 2.
// Without the item the weapon stays at level 0.
TEST(InventoryTest, WeaponTakesTheLevelItsUpgradeItemCounts) {
    struct Row {
        float upgrades;  // 0: no upgrade item
        int32_t level;
    };
    for (const Row& row : {Row{0.0f, 0}, Row{1.0f, 1}, Row{2.0f, 2}, Row{7.0f, 2}}) {
        InventoryRig inv;
        WeaponDefinition* levels[3];
        for (int32_t i = 0; i < 3; ++i) {
            levels[i] =
                &inv.rules.AddWeapon(i == 0 ? "gun" : "gun" + std::to_string(i), kWeaponShell);
            levels[i]->upgradeItem = runtime::String::FromCString("gun_up");
        }
        for (WeaponDefinition* level : levels) {
            level->levels = levels;
            level->levelCount = 3;
        }
        inv.state->Add("gun");
        if (row.upgrades > 0.0f) inv.state->Add("gun_up", row.upgrades);
        Character& c = *inv.rig.character;
        c.UpdateInventory();
        EXPECT_EQ(c.GetCurrentWeapon(), levels[row.level]) << row.upgrades;
        // Re-levelled on every update.
        const int32_t up = inv.state->items.Find(runtime::TextRef("gun_up"));
        if (up >= 0) {
            // The item stays in the list with count 0, so the fall to level 0 comes from the count
            // and not from a removal.
            inv.state->items[up].count = 0.0f;
            c.UpdateInventory();
            EXPECT_EQ(c.GetCurrentWeapon(), levels[0]);
        }
    }
}

// The first update runs both programs and clears kItemAcquired. The second runs set_inventory
// again but not acquire_inventory, so sets goes to 2 while acquired stays 1.
TEST(InventoryTest, ScriptHearsOfTheInventoryAndOfNewItems) {
    InventoryRig inv(kInventoryScript);
    inv.Define("flare", 0);
    inv.state->Add("flare", 3.0f, kItemAcquired);
    Character& c = *inv.rig.character;
    c.UpdateInventory();
    EXPECT_EQ(c.mainModule->GetGlobalNumber(runtime::TextRef("sets")), 1.0f);
    EXPECT_EQ(c.mainModule->GetGlobalNumber(runtime::TextRef("acquired")), 1.0f);
    EXPECT_EQ(inv.Global("got"), "flare");
    EXPECT_EQ(inv.Global("opt"), "option0");
    EXPECT_EQ(inv.state->items[0].flags & kItemAcquired, 0u);
    c.UpdateInventory();
    EXPECT_EQ(c.mainModule->GetGlobalNumber(runtime::TextRef("sets")), 2.0f);
    EXPECT_EQ(c.mainModule->GetGlobalNumber(runtime::TextRef("acquired")), 1.0f);
}

// count carries each item's starting index, so the result shows the order of ties. Option -1 was
// at 1 and 4, 0 at 2 and 6, 1 at 5, and 2 at 0 and 3, which gives 1 4 2 6 5 0 3.
TEST(InventoryTest, ExchangeSortKeepsEqualItemsInOrder) {
    ItemList list;
    const int32_t options[] = {2, -1, 0, 2, -1, 1, 0};
    for (int32_t i = 0; i < 7; ++i) {
        const int32_t at = list.Append();
        list[at].option = options[i];
        list[at].count = float(i);
    }
    SortItemsByOption(list);
    std::vector<float> order;
    for (int32_t i = 0; i < list.Count(); ++i) order.push_back(list[i].count);
    EXPECT_EQ(order, (std::vector<float>{1, 4, 2, 6, 5, 0, 3}));
}

// ---------------------------------------------------------------------------
// Save and restore

namespace {

// Gives the ids pistol 0, ammo 1, medkit 2 and rifle 3, which the saved rows below rely on.
void Known(InventoryRules& rules) {
    for (const char* name : {"pistol", "ammo", "medkit", "rifle"}) rules.AddItemName(name);
}

}  // namespace

TEST(InventorySaveTest, RoundTripThroughTheStreamWriter) {
    InventoryRig from;
    Known(from.rules);
    from.rules.AddWeapon("pistol", kWeaponShell);
    from.state->Add("pistol", 1.0f);
    from.state->Add("ammo", 48.0f, 0x100);
    from.state->Add("medkit", 2.5f);
    from.state->Add("rifle", kInfiniteCount);
    from.state->health = 0.75f;
    from.state->words[0] = 0xdeadbeef;
    from.state->words[1] = 7;
    from.rig.character->UpdateInventory();
    InventorySaveRecord record;
    from.rig.character->SaveInventory(record);
    ASSERT_EQ(record.items.size(), 4u);
    runtime::MemoryStream out;
    ASSERT_TRUE(record.Write(out));
    // A count word, four items of 16 bytes, then 12 bytes for health and the two words: 80 in all.
    ASSERT_EQ(out.size, 4u + 4u * kSavedItemSize + 12u);

    if (PythonAvailable()) {
        bool ok = false;
        // The layout is little-endian without padding: per item a signed id, a float count, flags
        // and a signed last field. Flags print as hex, so the 0x100 given to ammo shows in 500,
        // beside the 400 that every item has after the update.
        const std::string decoded = RunPython(
            "import struct, sys\nb = bytes.fromhex(sys.argv[1])\n(n,) = struct.unpack_from('<I', "
            "b)\n"
            "items = [struct.unpack_from('<ifIi', b, 4 + 16 * i) for i in range(n)]\n"
            "h, w0, w1 = struct.unpack_from('<fII', b, 4 + 16 * n)\n"
            "print(' '.join('%d/%g/%x/%d' % it for it in items), h, hex(w0), w1)\n",
            {HexBytes(reinterpret_cast<const char*>(out.data), size_t(out.size))}, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(decoded,
                  "0/1/400/-1 1/48/500/-1 2/2.5/400/-1 3/3.40282e+38/400/-1 0.75 0xdeadbeef 7\n");
    }

    // Created only after the saving is done, because its rules replace those of from as the
    // installed link until the end of the scope.
    InventoryRig to;
    Known(to.rules);
    to.rules.AddWeapon("pistol", kWeaponShell);
    // Must not survive the restore: a kept rifle would stand at index 0, while the expected list
    // has it last with the saved count.
    to.state->Add("rifle", 5.0f);
    runtime::MemoryStream in(out.data, out.size);
    InventorySaveRecord read;
    ASSERT_TRUE(to.rig.character->RestoreInventory(in, read));
    EXPECT_EQ(in.position, out.size);
    EXPECT_EQ(to.state->Names(), (std::vector<std::string>{"pistol", "ammo", "medkit", "rifle"}));
    EXPECT_EQ(to.state->items[1].count, 48.0f);
    EXPECT_EQ(to.state->items[3].count, kInfiniteCount);
    EXPECT_EQ(to.state->items[1].flags & 0x100u, 0x100u);
    EXPECT_EQ(to.state->health, 0.75f);
    EXPECT_EQ(to.state->words[0], 0xdeadbeefu);
    EXPECT_EQ(to.state->words[1], 7u);
    // The restore itself has to bind the weapon, since UpdateInventory is not called on this rig
    // here.
    ASSERT_NE(to.rig.character->GetCurrentWeapon(), nullptr);
}

// Bad entries cost only themselves, but a count that the bytes can't satisfy leaves the list and
// the health as they were. Ids 9 and -5 name nothing, a NaN or negative count is dropped, and two
// ammo entries of 10 and 5 become one of 15.
TEST(InventorySaveTest, BadEntriesAreSkippedAndAShortRecordFailsWhole) {
    struct Row {
        const char* name;
        std::vector<SavedItem> items;
        uint32_t countWord;  // written as the count; 0: the items' number
        bool reads;
        std::vector<std::string> names;
        std::vector<float> counts;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // In 32 bits, 4 + 16 * 0xffffffff + 12 wraps to 0, so the last row would get past a size check
    // done in that width.
    const Row rows[] = {
        {"unknown id",
         {{0, 1.0f, 0, -1}, {9, 1.0f, 0, -1}, {-5, 1.0f, 0, -1}},
         0,
         true,
         {"pistol"},
         {1.0f}},
        {"bad counts",
         {{0, nan, 0, -1}, {1, -2.0f, 0, -1}, {2, 3.0f, 0, -1}},
         0,
         true,
         {"medkit"},
         {3.0f}},
        {"same item merges", {{1, 10.0f, 0, -1}, {1, 5.0f, 0, -1}}, 0, true, {"ammo"}, {15.0f}},
        {"count past the bytes", {{0, 1.0f, 0, -1}}, 2, false, {"old"}, {1.0f}},
        {"huge count", {{0, 1.0f, 0, -1}}, 0xffffffffu, false, {"old"}, {1.0f}},
    };
    for (const Row& row : rows) {
        InventoryRig inv;
        Known(inv.rules);
        inv.state->Add("old");
        runtime::MemoryStream out;
        InventorySaveRecord record;
        record.items = row.items;
        record.health = 0.5f;
        ASSERT_TRUE(record.Write(out));
        if (row.countWord != 0) {
            // The count is the first word of the record; changing it after the write makes it
            // disagree with the items that follow.
            memcpy(out.data, &row.countWord, 4);
        }
        runtime::MemoryStream in(out.data, out.size);
        InventorySaveRecord read;
        EXPECT_EQ(inv.rig.character->RestoreInventory(in, read), row.reads) << row.name;
        EXPECT_LE(in.position, out.size) << row.name;
        EXPECT_EQ(inv.state->Names(), row.names) << row.name;
        // Bounded by both lengths, so a list that is too short fails at the names above and is not
        // indexed past its end.
        for (size_t i = 0; i < row.counts.size() && i < size_t(inv.state->items.Count()); ++i)
            EXPECT_EQ(inv.state->items[int32_t(i)].count, row.counts[i]) << row.name;
        // 0.5 comes from the record and 1.0 is the state's starting health, so a failed read must
        // leave the old value in place.
        EXPECT_EQ(inv.state->health, row.reads ? 0.5f : 1.0f) << row.name;
    }
}
