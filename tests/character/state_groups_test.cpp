// State sets against Python's integers as 256-bit sets, and the sharing
// rules of the four group constructors as one table of calls on a list.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character/state_groups.h"
#include "support/python_reference.h"

using namespace character;

namespace {

// Pads each word to eight digits, highest word first, to match Python's %064x. Bit 32 alone gives
// a 1 and then eight zeros; unpadded it would end in 10, another number.
std::string Hex(const StateBits& bits) {
    std::string text;
    char word[16];
    for (int32_t i = kStateWords - 1; i >= 0; --i) {
        snprintf(word, sizeof word, "%08x", bits.words[i]);
        text += word;
    }
    return text;
}

StateBits BitsOf(std::initializer_list<int32_t> bits) {
    StateBits set;
    for (const int32_t bit : bits) set.Set(bit);
    return set;
}

// The list holds plain pointers. Freeing the groups in a destructor also covers a test that leaves
// early through a failed ASSERT.
struct OwnedGroups {
    StateGroupList list;
    ~OwnedGroups() { DeleteGroups(list); }
};

}  // namespace

TEST(StateBits, SetOperationsMatchIntegerBitArithmetic) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    // Bits 31 and 32 lie on either side of a word boundary, and 255 is the last bit. The third
    // pair is the second turned round, so IsSubsetOf gives both answers.
    const std::vector<std::pair<StateBits, StateBits>> pairs = {
        {BitsOf({}), BitsOf({})},
        {BitsOf({0, 31, 32, 255}), BitsOf({31, 32})},
        {BitsOf({31, 32}), BitsOf({0, 31, 32, 255})},
        {BitsOf({5, 64, 200}), BitsOf({6, 65, 201})},
        {StateBits::AllSet(), BitsOf({128})},
    };
    std::vector<std::string> arguments;
    std::string ours;
    for (const auto& [a, b] : pairs) {
        arguments.push_back(Hex(a));
        arguments.push_back(Hex(b));
        // Union and Remove change their own set, so each gets a copy and a stays whole for the
        // questions below. The second pair leaves {0, 255} as its rest and ends in 0 0 0.
        StateBits both = a;
        both.Union(b);
        StateBits rest = a;
        rest.Remove(b);
        ours += Hex(both) + " " + Hex(rest) + " " + std::to_string(a.IsSubsetOf(b)) + " " +
                std::to_string(a == b) + " " + std::to_string(a.IsEmpty()) + "\n";
    }
    // The arguments are one flat list, a then b; the slices pair them again. ~b is negative in
    // Python but a & ~b is not, so it prints as plain hex.
    const std::string script = R"(
import sys
args = [int(x, 16) for x in sys.argv[1:]]
for a, b in zip(args[0::2], args[1::2]):
    print('%064x %064x %d %d %d' % (a | b, a & ~b, (a & ~b) == 0, a == b, a == 0))
)";
    bool ok = false;
    EXPECT_EQ(ours, RunPython(script, arguments, &ok));
    EXPECT_TRUE(ok);

    // Bits outside the set are ignored.
    StateBits edge;
    edge.Set(-1);
    edge.Set(256);
    EXPECT_TRUE(edge.IsEmpty());
    EXPECT_FALSE(edge.Test(256));
    edge.Set(255);
    EXPECT_TRUE(edge.Test(255));
    edge.Clear(255);
    EXPECT_TRUE(edge.IsEmpty());
}

TEST(StateGroupList, ConstructorsShareGroupsByKeyAndSets) {
    OwnedGroups owned;
    StateGroupList& list = owned.list;
    // Indexed by the call's key, so a kNamed row must have key 0 or 1.
    int32_t counters[2] = {kFirstNamedState, kFirstNamedState};
    // Both arrays have the union {1, 2}, which is 6 in word 0; just the order differs. So calls 4,
    // 6 and 8 have equal bits and still must be three groups.
    const StateBits ab[] = {BitsOf({1}), BitsOf({2})};
    const StateBits ba[] = {BitsOf({2}), BitsOf({1})};
    enum Kind { kSet, kSets, kSetsReversed, kNamed, kNumber };
    // The rows run on one growing list, so a row's result depends on those above it.
    const struct {
        Kind kind;
        int32_t key;
        const char* name;
        uint32_t number;  // kSet, kNumber: word 0
        int32_t sameAs;   // index of the earlier call whose group is reused, -1 new
        const char* nameAfter;
        int32_t bit;  // kNamed: the bit it got
    } calls[] = {
        /* 0 */ {kNumber, 0, "idle", 0, -1, "idle", 0},
        // An anonymous set equal to a group of the same key is that group.
        /* 1 */ {kSet, 0, "", 0, 0, "idle", 0},
        /* 2 */ {kSet, 1, "", 0, -1, "", 0},
        // A reused group takes a given name.
        /* 3 */ {kNumber, 1, "rest", 0, 2, "rest", 0},
        /* 4 */ {kNumber, 0, "", 6, -1, "", 0},
        /* 5 */ {kSet, 0, "", 6, 4, "", 0},
        // Several sets: shared only nameless, with the same sets in order.
        /* 6 */ {kSets, 0, "", 0, -1, "", 0},
        /* 7 */ {kSets, 0, "", 0, 6, "", 0},
        /* 8 */ {kSetsReversed, 0, "", 0, -1, "", 0},
        /* 9 */ {kSets, 0, "either", 0, -1, "either", 0},
        /* 10 */ {kSets, 1, "", 0, -1, "", 0},
        // A plain set equal to a union is not the group of alternatives.
        /* 11 */ {kNumber, 0, "", 6, 4, "", 0},
        // Named states: one counter per mode, from bit 32; a name once.
        /* 12 */ {kNamed, 0, "run", 0, -1, "run", 32},
        /* 13 */ {kNamed, 0, "walk", 0, -1, "walk", 33},
        /* 14 */ {kNamed, 1, "run", 0, -1, "run", 32},
        /* 15 */ {kNamed, 0, "run", 0, 12, "run", 32},
        // A named state is not a group of sets of that name.
        /* 16 */ {kNamed, 0, "either", 0, -1, "either", 34},
    };
    // Takes a reused group again, so that made[i] stays the result of call i: made[3] and made[2]
    // are the same pointer.
    std::vector<StateGroup*> made;
    for (size_t i = 0; i < std::size(calls); ++i) {
        const auto& call = calls[i];
        StateGroup* group = nullptr;
        const TextRef name(call.name);
        switch (call.kind) {
            case kSet: {
                StateBits set;
                set.words[0] = call.number;
                group = GroupForSet(list, call.key, name, set);
                break;
            }
            case kSets:
                group = GroupForSets(list, call.key, name, ab, 2);
                break;
            case kSetsReversed:
                group = GroupForSets(list, call.key, name, ba, 2);
                break;
            case kNamed:
                // The counter goes by reference and moves on for a new name: calls 12 and 13 take
                // it from 32 to 34, call 15 leaves it there, and call 16 gets bit 34.
                group = NewNamedState(list, call.key, name, counters[call.key]);
                break;
            case kNumber:
                group = GroupForNumber(list, call.key, name, call.number);
                break;
        }
        ASSERT_NE(group, nullptr) << i;
        made.push_back(group);
        if (call.sameAs >= 0) {
            EXPECT_EQ(group, made[size_t(call.sameAs)]) << i;
        } else {
            // A new group goes to the end of the list. This would also hold if the last group were
            // reused by mistake; the final count of 11 rules that out.
            EXPECT_EQ(group, list[list.count - 1]) << i << ": not a new group";
        }
        EXPECT_EQ(group->key, call.key) << i;
        // An empty name leaves the group's name as it was, as in call 1.
        EXPECT_TRUE(group->name.Equals(TextRef(call.nameAfter))) << i;
        if (call.kind == kNamed) {
            EXPECT_EQ(Hex(group->bits), Hex(BitsOf({call.bit}))) << i;
        } else if (call.kind == kNumber) {
            EXPECT_EQ(group->bits.words[0], call.number) << i;
        }
        if (call.kind == kSets || call.kind == kSetsReversed) {
            ASSERT_EQ(group->alternatives.count, 2) << i;
            EXPECT_EQ(Hex(group->bits), Hex(BitsOf({1, 2}))) << i;
        }
    }
    EXPECT_EQ(list.count, 11);
    // Calls 9 and 16 both made a group named either under key 0; the lookup answers with the
    // earlier one.
    EXPECT_EQ(FindGroup(list, 0, TextRef("either")), made[9]);
    EXPECT_EQ(FindGroup(list, 1, TextRef("run")), made[14]);
    EXPECT_EQ(FindGroup(list, 1, TextRef("walk")), nullptr);
    EXPECT_GT(GroupsMemoryUse(list), 0);
}

TEST(StateGroupList, NamedStatesEndAtBit255PerMode) {
    OwnedGroups owned;
    StateGroupList& list = owned.list;
    int32_t counter = kFirstNamedState;
    int32_t other = kFirstNamedState;
    // Bits 32 to 255 leave room for 224 names: sN gets bit 31 + N, so s1 has 32 and s224 has 255.
    for (int32_t n = 1; n <= 224; ++n) {
        ASSERT_NE(NewNamedState(list, 3, TextRef(("s" + std::to_string(n)).c_str()), counter),
                  nullptr);
    }
    EXPECT_EQ(counter, kStateBitCount);
    EXPECT_TRUE(FindGroup(list, 3, TextRef("s224"))->bits.Test(255));
    // The 225th fails, a known name still answers, another mode goes on.
    EXPECT_EQ(NewNamedState(list, 3, TextRef("s225"), counter), nullptr);
    // The counter is already at its end here, so the name must be looked up before the room is
    // checked.
    EXPECT_EQ(NewNamedState(list, 3, TextRef("s7"), counter), FindGroup(list, 3, TextRef("s7")));
    StateGroup* first = NewNamedState(list, 4, TextRef("s225"), other);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->bits.Test(kFirstNamedState));
    // 224 groups of key 3 and one of key 4: the refused name and the repeated one added nothing.
    EXPECT_EQ(list.count, 225);
}

TEST(StateGroupList, CopiesKeepSetsAndDropNames) {
    OwnedGroups owned;
    StateGroupList& list = owned.list;
    const StateBits sets[] = {BitsOf({40}), BitsOf({41, 3})};
    StateGroup* group = GroupForSets(list, 2, TextRef("pair"), sets, 2);
    ASSERT_NE(group, nullptr);
    // Set to something other than 0, so that the 0 in the copy shows the field is not carried
    // over.
    group->buffer = 0.5f;
    StateGroup* copy = group->CopySets();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->key, 2);
    EXPECT_TRUE(copy->name.IsEmpty());
    EXPECT_EQ(copy->buffer, 0.0f);
    EXPECT_EQ(copy->bits, group->bits);
    ASSERT_EQ(copy->alternatives.count, 2);
    EXPECT_EQ(copy->alternatives[1], sets[1]);
    // The copy is not in the list, so owned does not free it.
    delete copy;
}
