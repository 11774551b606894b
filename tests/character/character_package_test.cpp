// The package record: what Init leaves, that the memory count reaches every
// member the package owns, and that Destroy gives every heap block back.

#include <functional>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "character/character_package.h"
#include "character/rules_link.h"
#include "runtime/base/mspace.h"
#include "runtime/base/thread_memory.h"

using namespace character;

namespace {

// A text in a counted block of its own, as the readers make them.
String Text(const char* text) {
    // The text view made below points into this local string, which dies on return, so the result
    // has to be a block of its own and not a view.
    const std::string copy(text);
    return String::FromRef(TextRef(copy.data(), int32_t(copy.size())));
}

// Grow makes room and gives the index of the first new slot, but the slot is raw until the
// placement new constructs a T in it. Use the returned reference before the same array grows
// again, since growing may move the elements.
template <typename T>
T& Append(baseArray<T>& array) {
    const int at = array.Grow(1);
    return *new (&array.data[at]) T();
}

// Adds 0, 1 and so on up to n - 1, so a count of 9 stores 0 to 8.
void AddFloats(baseArray<float>& array, int n) {
    for (int i = 0; i < n; ++i) array.Add(float(i));
}

// Something in each owned member (and each nested list), by member name.
struct Filler {
    // Shown when the count fails to rise, so that a failure tells which row caused it.
    const char* member;
    std::function<void(CharacterPackage&)> fill;
};

// The rows run in this order on one package and pile up: several of them append another animation
// instead of reusing the first. Each row must make the memory count larger, so a newly owned
// member needs a row here that puts something in it.
const Filler kFillers[] = {
    {"name", [](CharacterPackage& p) { p.name = Text("soldier with a long name"); }},
    {"script images", [](CharacterPackage& p) { p.scriptImages.Add(nullptr); }},
    {"events table names",
     [](CharacterPackage& p) { Append(p.eventsTableNames) = Text("script\\steps"); }},
    {"events tables", [](CharacterPackage& p) { Append(p.eventsTables).path = Text("script\\x"); }},
    {"joint masks",
     [](CharacterPackage& p) { p.jointMasks.Add(NewJointMask(Text("upper").View(), 40)); }},
    {"animation event texts",
     [](CharacterPackage& p) { Append(Append(p.animations).events).text = Text("footstep left"); }},
    {"animation range events",
     [](CharacterPackage& p) { Append(p.animations).rangeEvents.Add(1); }},
    {"animation turns",
     [](CharacterPackage& p) { AddFloats(Append(p.animations).directionTurns, 9); }},
    {"blend matrix",
     [](CharacterPackage& p) {
         // The matrix and its points are two separate blocks, both made by growing a null pointer.
         // The package takes them over with the assignment to blendMatrix, so Destroy has to free
         // the points as well as the matrix.
         BlendMatrix* m = nullptr;
         ResizeBlock(&m, sizeof(BlendMatrix));
         new (m) BlendMatrix();
         BlendPoint* points = nullptr;
         ResizeBlock(&points, 3 * sizeof(BlendPoint));
         m->points = points;
         // Has to agree with the three points allocated above.
         m->pointCount = 3;
         Append(p.animations).blendMatrix = m;
     }},
    {"timed event texts",
     [](CharacterPackage& p) {
         // The reference stays good because the later appends grow the event's own lists, not
         // timedEvents.
         TimedEvent& e = Append(p.timedEvents);
         Append(e.codeTexts) = Text("spawn dust");
         Append(e.extraTexts) = Text("left foot");
     }},
    {"range events",
     [](CharacterPackage& p) {
         RangeEvent& e = Append(p.rangeEvents);
         e.text = Text("swing");
         AddFloats(e.times, 4);
     }},
    {"phase alignments", [](CharacterPackage& p) { AddFloats(Append(p.phaseAlignments).to, 3); }},
    {"transform alignments", [](CharacterPackage& p) { Append(p.transformAlignments); }},
    {"link actions",
     [](CharacterPackage& p) {
         // Three levels deep: a state link holds an action, which holds the argument lists. The
         // count and Destroy must both walk all of them.
         LinkAction& a = Append(Append(p.stateLinks).actions);
         a.text = Text("reload_program");
         Append(a.argumentNames) = Text("count");
         // The temporary text lives until the end of this statement, so the view is valid
         // throughout the call.
         Append(a.argumentValues).value.SetString(Text("a text argument").View());
     }},
    {"appear entries", [](CharacterPackage& p) { Append(p.appearEntries).name = Text("spawn"); }},
    {"debug links", [](CharacterPackage& p) { p.debugLinks.Add(3); }},
    {"state groups",
     [](CharacterPackage& p) {
         // One full set and one empty set, and the count passed below must match this array.
         const StateBits sets[2] = {StateBits::AllSet(), StateBits()};
         GroupForSets(p.stateGroups, 1, "", sets, 2);
     }},
    {"mode lists",
     [](CharacterPackage& p) {
         StateMode& m = Append(p.modes);
         Append(m.attributes);
         Append(m.handlers).name = Text("on_hit");
         Append(m.hitReactions);
     }},
    {"controls",
     [](CharacterPackage& p) {
         ControlEntry& c = Append(p.controls);
         c.animations.Add(0);
         AddFloats(c.angles, 2);
         AddFloats(c.skews, 1);
     }},
    {"land controls",
     [](CharacterPackage& p) {
         LandControl& c = Append(p.landControls);
         c.name = Text("hard landing");
         Append(c.links);
     }},
    {"link names", [](CharacterPackage& p) { Append(p.linkNames) = Text("id1"); }},
    {"flag names", [](CharacterPackage& p) { Append(p.flagNames) = Text("armed"); }},
    {"actions", [](CharacterPackage& p) { Append(p.actions).filter = Text("enemy only"); }},
    {"input bindings", [](CharacterPackage& p) { Append(p.inputBindings).command = Text("fire"); }},
    {"weapons", [](CharacterPackage& p) { p.weapons.Add(nullptr); }},
    {"inventory",
     [](CharacterPackage& p) {
         // Held through a plain pointer, so both the object itself and the lists inside it must be
         // counted and freed.
         p.inventory = new InventoryDefinition();
         p.inventory->itemNames.Add(Text("pistol"));
         // Comes after the name is added so that the hashes cover it.
         p.inventory->itemNames.UpdateHashes();
         AddFloats(p.inventory->itemLimits, 1);
         p.inventory->itemOptions.Add(-1);
         Append(p.inventory->optionIds) = Text("sidearm");
         Append(p.inventory->optionTitles) = Text("Sidearm");
         Append(p.inventory->stockNames) = Text("bullets");
         p.inventory->stockAmounts.Add(kInfiniteStock);
     }},
    {"display title",
     [](CharacterPackage& p) { p.displayTitle = Text("Deck hand, second class"); }},
};

// Counts blocks, not bytes, on the current heap. Two readings can be compared only if everything
// made between them was given back.
size_t HeapBlocksInUse() {
    HeapStats stats{};
    MspaceStats(&stats, CurrentHeap());
    return stats.usedBlocks;
}

}  // namespace

// The fields are first set to other values, so the checks show that Init itself writes the
// defaults.
TEST(CharacterPackageTest, InitLeavesAnEmptyPackageWithDefaults) {
    CharacterPackage p;
    p.name = Text("old");
    p.eyeSphere = 4;
    p.dynamics.flags = 8;
    // The package's own address serves as a non-null pointer to compare with; nothing may read
    // through it.
    LoadedElement* element = reinterpret_cast<LoadedElement*>(&p);  // only kept
    p.Init(element);
    EXPECT_EQ(p.model, element);
    EXPECT_TRUE(p.name.IsEmpty());
    EXPECT_EQ(p.catalogIndex, -1);
    EXPECT_EQ(p.inventory, nullptr);
    EXPECT_EQ(p.stateTableForm, 0);
    for (int32_t index : {p.eyeSphere, p.secondSphere, p.highestSphereNumber, p.headJoint})
        EXPECT_EQ(index, -1);
    const CharacterDynamics& d = p.dynamics;
    // Paired by position with the list below, and the index printed on failure selects the field:
    // 4 is gravity, 19.6. Exact comparison works because the values are stored, not calculated.
    const float expected[] = {3.0f, 1.75f, 1.0f, 1.0f, 19.6f, 6.05f, 0.6f, 0.4f};
    const float got[] = {d.airSpeed, d.jumpHeight,        d.bodyMass,  d.landDistance,
                         d.gravity,  d.maxBallisticSpeed, d.maxAscend, d.maxDescend};
    EXPECT_EQ(d.flags, 0u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], expected[i]) << i;
}

TEST(CharacterPackageTest, EveryOwnedMemberIsCountedAndFreed) {
    {
        // First uses of texts and values set up blocks that stay.
        CharacterPackage warm;
        for (const Filler& filler : kFillers) filler.fill(warm);
        warm.ComputeMemoryUse();
    }
    // Read after the warm-up package has gone out of scope, so that its own members are not part
    // of the baseline.
    const size_t blocksBefore = HeapBlocksInUse();
    CharacterPackage p;
    p.Init(nullptr);
    int64_t last = p.ComputeMemoryUse();
    EXPECT_EQ(last, 0);
    for (const Filler& filler : kFillers) {
        filler.fill(p);
        const int64_t now = p.ComputeMemoryUse();
        // Strictly greater, because an equal count would mean that the member just filled was not
        // counted.
        EXPECT_GT(now, last) << filler.member;
        last = now;
    }
    // Called explicitly, so the checks below see what Destroy does before the destructor runs.
    p.Destroy();
    EXPECT_EQ(p.ComputeMemoryUse(), 0);
    EXPECT_EQ(p.inventory, nullptr);
    EXPECT_EQ(HeapBlocksInUse(), blocksBefore);
}

TEST(CharacterPackageTest, RulesStandInKnowsNoWeaponAndFakesReplaceIt) {
    struct Fake : RulesLink {
        const WeaponDefinition* LoadWeapon(TextRef name) override {
            // Knows a weapon by length alone: "pistol" has 6 characters and gets the fake's own
            // address, which is only tested for null.
            return name.length == 6 ? reinterpret_cast<const WeaponDefinition*>(this) : nullptr;
        }
    } fake;
    EXPECT_EQ(Rules().LoadWeapon("pistol"), nullptr);
    EXPECT_EQ(SetRulesLink(&fake), nullptr);
    EXPECT_NE(Rules().LoadWeapon("pistol"), nullptr);
    EXPECT_EQ(SetRulesLink(nullptr), &fake);
    EXPECT_EQ(Rules().LoadWeapon("pistol"), nullptr);
}
