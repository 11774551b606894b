// Character groups: the merge and remove cases as a table of scenarios
// (each a list of operations and the groups they leave), random runs
// against a Python model of the groups, and who counts as of the same
// party.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character/character.h"
#include "character_fixture.h"
#include "model/link/object_link.h"
#include "runtime/base/mt_random.h"
#include "support/python_reference.h"

using namespace character;

namespace {

// Characters named by letters: "AB" merges B into A's group, "-AB" has A
// remove B.
struct GroupScenario {
    const char* name;
    // Run in order on five fresh characters, A to E; a letter past E would index outside the
    // vector in Apply.
    std::vector<std::string> operations;
    // Every character's group as the letters of its members in order, "."
    // for none.
    std::vector<std::string> groups;
};

// The groups of n characters: each one's member letters, "." without one.
std::vector<std::string> Listing(const std::vector<Character*>& all) {
    // Reads the groups through each character's own pointer, not from a list of distinct groups,
    // so a group of two gives two entries. After "AB" the five characters give AB, AB, ., ., and a
    // member whose pointer was not updated shows as an entry that differs.
    std::vector<std::string> out;
    for (const Character* c : all) {
        const CharacterGroup* group = c->Group();
        if (group == nullptr) {
            out.push_back(".");
            continue;
        }
        std::string members;
        // Keeps the order of the group's own member list, so the expected strings check order as
        // well as membership. The letter comes from the position in all: index 2 gives C.
        for (const Character* m : group->members) {
            for (size_t k = 0; k < all.size(); ++k)
                if (all[k] == m) members += char('A' + k);
        }
        out.push_back(members);
    }
    return out;
}

// "DA" makes character 3 call MergeGroup with character 0; "-DB" makes character 3 call
// RemoveFromGroup with character 1. Nothing checks the text, so it must hold two letters, or three
// characters when it starts with a minus.
void Apply(const std::vector<Character*>& all, const std::string& op) {
    if (op[0] == '-')
        all[size_t(op[1] - 'A')]->RemoveFromGroup(all[size_t(op[2] - 'A')]);
    else
        all[size_t(op[0] - 'A')]->MergeGroup(all[size_t(op[1] - 'A')]);
}

TEST(CharacterGroup, MergeAndRemoveCases) {
    // With both sides grouped, the caller's list comes first and the other's is appended: "DA" on
    // AB and CD leaves CDAB. With only the other side grouped, the caller joins at the end of that
    // group: "CA" after "AB" leaves ABC, not CAB.
    const GroupScenario scenarios[] = {
        {"chain of merges", {"AB", "BC"}, {"ABC", "ABC", "ABC", ".", "."}},
        {"neither grouped", {"BA"}, {"BA", "BA", ".", ".", "."}},
        {"only this grouped", {"AB", "AC"}, {"ABC", "ABC", "ABC", ".", "."}},
        {"only other grouped", {"AB", "CA"}, {"ABC", "ABC", "ABC", ".", "."}},
        {"two groups", {"AB", "CD", "DA"}, {"CDAB", "CDAB", "CDAB", "CDAB", "."}},
        {"same group", {"AB", "BC", "CA"}, {"ABC", "ABC", "ABC", ".", "."}},
        {"removing one of two dissolves", {"AB", "-AB"}, {".", ".", ".", ".", "."}},
        {"removing self", {"AB", "BC", "-BB"}, {"AC", ".", "AC", ".", "."}},
        {"tail moves down", {"AB", "AC", "AD", "-DB"}, {"ACD", ".", "ACD", "ACD", "."}},
        {"not a member", {"AB", "CD", "-AC"}, {"AB", "AB", "CD", "CD", "."}},
        {"ungrouped remover", {"AB", "-EA"}, {"AB", "AB", ".", ".", "."}},
        {"self merge", {"AA"}, {".", ".", ".", ".", "."}},
    };
    for (const GroupScenario& s : scenarios) {
        // A new set per row keeps groups from carrying over into the next scenario.
        test_support::CharacterSet set;
        std::vector<Character*> all;
        for (int i = 0; i < 5; ++i) all.push_back(set.Add());
        for (const std::string& op : s.operations) Apply(all, op);
        EXPECT_EQ(Listing(all), s.groups) << s.name;
    }
}

// The groups after each operation of a random run, in Python: a list per
// group, appended and cut exactly as the merge and remove rules say.
const char* const kGroupModel = R"(
import sys
n = int(sys.argv[1])
group = [None] * n
out = []
for op in sys.argv[2:]:
    kind, a, b = op[0], int(op[1:].split(',')[0]), int(op.split(',')[1])
    if kind == 'm' and a != b:
        ga, gb = group[a], group[b]
        if ga is not None and ga is gb:
            pass
        elif ga is not None and gb is not None:
            ga.extend(gb)
            for m in gb:
                group[m] = ga
        elif ga is not None:
            ga.append(b); group[b] = ga
        elif gb is not None:
            gb.append(a); group[a] = gb
        else:
            g = [a, b]; group[a] = g; group[b] = g
    elif kind == 'r':
        g = group[a]
        if g is not None and b in g:
            group[b] = None
            g.remove(b)
            if len(g) == 1:
                group[g[0]] = None
    # The invariant: listed <=> pointing at the group, two or more members.
    for i in range(n):
        if group[i] is not None:
            assert i in group[i] and len(group[i]) >= 2
    out.append(' '.join(''.join(chr(65 + m) for m in g) if g else '.' for g in group))
    out.append(''.join('1' if i == j or (group[i] is not None and group[i] is group[j]) else '0'
                       for i in range(n) for j in range(n)))
print('\n'.join(out))
)";

// Each operation is applied to the characters and also noted as text. At the end of a run the
// whole list goes to Python once, and the two transcripts are compared as one string. Both write
// two lines per operation: the groups, then the party table.
TEST(CharacterGroup, RandomRunsFollowThePythonModel) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    MtRandom random;
    for (uint32_t run = 0; run < 4; ++run) {
        // Fixed seeds, 17 to 20, so a failing run repeats with the same operations.
        random.Seed(17 + run);
        const int n = 7;
        test_support::CharacterSet set;
        std::vector<Character*> all;
        for (int i = 0; i < n; ++i) all.push_back(set.Add());
        std::vector<std::string> operations;
        std::vector<std::string> got;
        for (int step = 0; step < 120; ++step) {
            // Only a draw of 0 removes, so about two operations in three merge. The two indexes
            // drawn next may be equal, which covers merging with oneself and leaving one's own
            // group.
            const bool merge = random.NextBelow(3) != 0;
            const int a = int(random.NextBelow(n));
            const int b = int(random.NextBelow(n));
            // Writes "m3,5" or "r3,5". The script takes the first letter as the kind and splits
            // the rest at the comma, so the two formats must change together.
            operations.push_back(std::string(merge ? "m" : "r") + std::to_string(a) + "," +
                                 std::to_string(b));
            if (merge)
                all[size_t(a)]->MergeGroup(all[size_t(b)]);
            else
                all[size_t(a)]->RemoveFromGroup(all[size_t(b)]);
            std::string line;
            for (const std::string& g : Listing(all)) line += (line.empty() ? "" : " ") + g;
            got.push_back(line);
            // One digit per pair, row by row: digit i * n + j says whether character i counts
            // model j as its party, 49 digits for seven characters. The diagonal is 1 even without
            // a group, as a character's own model counts.
            std::string party;
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    party += all[size_t(i)]->IsSameParty(set.models[size_t(j)]) ? '1' : '0';
            got.push_back(party);
        }
        std::vector<std::string> arguments = {std::to_string(n)};
        // The script reads the number of characters from its first argument and takes the rest as
        // operations.
        arguments.insert(arguments.end(), operations.begin(), operations.end());
        bool ok = false;
        const std::string expected = RunPython(kGroupModel, arguments, &ok);
        // Stops the test here, since without the model's output the comparison below would mean
        // nothing.
        ASSERT_TRUE(ok) << expected;
        std::string joined;
        // The last line gets a newline too, as Python's print ends its output with one.
        for (const std::string& line : got) joined += line + "\n";
        EXPECT_EQ(joined, expected) << "run " << run;
    }
}

// A link whose owner is a given model.
class OwnedLink : public ObjectLink {
public:
    explicit OwnedLink(const ModelInstance* owner) : owner_(owner) {}
    // Compares addresses only, so the owner is not read and need only be a distinct object.
    bool IsOwner(const ModelInstance* model) const override { return model == owner_; }

private:
    const ModelInstance* owner_;
};

TEST(CharacterGroup, SamePartyThroughOwnAndLinkedModels) {
    test_support::CharacterSet set;
    Character* a = set.Add();
    Character* b = set.Add();
    // These two belong to no character: carried can match only through the link, and stranger has
    // nothing to match through.
    ModelInstance carried;
    ModelInstance stranger;
    // A model that follows a's body, and one a's body follows.
    auto* link = new OwnedLink(&carried);
    ASSERT_TRUE(set.models[0]->insertedLinks.Add({link, {}, 3}) >= 0);
    // The reference is taken by hand, as the entry was put into the list directly;
    // ReleaseInsertedLinks at the end is its counterpart.
    link->AddReference();
    EXPECT_TRUE(a->IsSameParty(set.models[0]));
    EXPECT_TRUE(a->IsSameParty(&carried));
    EXPECT_FALSE(a->IsSameParty(&stranger));
    EXPECT_FALSE(a->IsSameParty(nullptr));
    // Two ungrouped characters are not of one party.
    EXPECT_FALSE(a->IsSameParty(set.models[1]));
    EXPECT_FALSE(b->IsSameParty(set.models[0]));
    a->MergeGroup(b);
    EXPECT_TRUE(a->IsSameParty(set.models[1]));
    EXPECT_TRUE(b->IsSameParty(set.models[0]));
    // A member may remove itself. This group had two, so it dissolves and a ends up without one as
    // well.
    b->RemoveFromGroup(b);
    EXPECT_FALSE(a->IsSameParty(set.models[1]));
    // Done by hand while carried still exists: locals are destroyed in reverse order, so carried
    // goes before set and its models, and the link holds its address.
    set.models[0]->ReleaseInsertedLinks();
}

}  // namespace
