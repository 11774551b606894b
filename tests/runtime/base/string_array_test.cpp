/*
 * Exercises a growable array of strings and its variant that keeps a hash beside each name. The
 * hashed form may lag: names past the hashed count have no hash yet, and lookups over them compare
 * text until the hashes are updated. Hand-written cases fix the results at the edges, and a random
 * run then repeats the operations on a plain vector and compares both after each step.
 */
#include "runtime/base/string_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/name_hash.h"

using namespace runtime;

namespace {
String S(const char* text) {
    return String::FromCString(text);
}
}  // namespace

TEST(StringArray, AddFindAndRemove) {
    StringArray array;
    EXPECT_EQ(array.Grow(0), -1);
    EXPECT_EQ(array.count, 0);
    EXPECT_EQ(array.Add(S("a")), 0);
    EXPECT_EQ(array.Add(S("b")), 1);
    EXPECT_EQ(array.AddUnique(S("a")), 0);
    EXPECT_EQ(array.AddUnique(S("c")), 2);
    // Grow returns the index of the first new item, so items 3 and 4 are empty strings.
    EXPECT_EQ(array.Grow(2), 3);
    EXPECT_TRUE(array[4].IsEmpty());
    // The value copied is an item of the same array. Growing can move the storage, so the source
    // must outlast the move for items 5 and 6 to read "b".
    EXPECT_EQ(array.GrowWith(2, array[1]), 5);
    EXPECT_EQ(array.count, 7);
    EXPECT_TRUE(array[6].Equals(TextRef("b")));

    EXPECT_EQ(array.Find(TextRef("b")), 1);
    EXPECT_EQ(array.Find(TextRef("b"), 2), 5);
    EXPECT_EQ(array.Find(TextRef("b"), 7), -1);
    EXPECT_EQ(array.FindInRange(TextRef("c"), 0, 1), -1);
    // A range whose first index exceeds its last is empty.
    EXPECT_EQ(array.FindInRange(TextRef("c"), 3, 2), -1);
    EXPECT_EQ(array.IndexOf(S("")), 3);

    array.RemoveAt(0);
    EXPECT_EQ(array.count, 6);
    EXPECT_TRUE(array[0].Equals(TextRef("b")));
    EXPECT_TRUE(array[1].Equals(TextRef("c")));
    array.Clear();
    EXPECT_EQ(array.count, 0);
    EXPECT_EQ(array.data, nullptr);
}

TEST(HashedStringArray, LaggingHashesFallBackToLinearSearch) {
    HashedStringArray names;
    names.Add(S("alpha"));
    names.Add(S("beta"));
    names.UpdateHashes();
    EXPECT_EQ(names.hashedCount, 2);
    EXPECT_EQ(names.hashes[1], NameHash(TextRef("beta")));

    names.Add(S("gamma"));  // not hashed yet
    EXPECT_EQ(names.hashedCount, 2);
    EXPECT_EQ(names.Find(TextRef("gamma")), 2);
    EXPECT_EQ(names.Find(TextRef("alpha")), 0);
    EXPECT_EQ(names.Find(TextRef("beta"), 0, 1), 1);  // hashed range
    EXPECT_EQ(names.Find(TextRef("delta")), -1);

    names.UpdateHashes();
    EXPECT_EQ(names.hashedCount, 3);
    EXPECT_EQ(names.Find(TextRef("gamma")), 2);

    // Removal must take the hash out with the name. "beta" moves from index 1 to 0 and its hash
    // moves along, or later lookups would pair names with the wrong hashes.
    names.RemoveAt(0);
    EXPECT_EQ(names.hashedCount, 2);
    EXPECT_EQ(names.hashes[0], NameHash(TextRef("beta")));
    EXPECT_EQ(names.Find(TextRef("gamma")), 1);

    // A stale hash is repaired by a forced rehash.
    names.hashes[1] = 0;
    // Both entries count as hashed, so the search relies on the hashes and does not reach the text
    // of "gamma". Rehash(false) sees nothing lagging and leaves the 0 in place.
    EXPECT_EQ(names.Find(TextRef("gamma")), -1);
    names.Rehash(false);
    EXPECT_EQ(names.Find(TextRef("gamma")), -1);
    names.Rehash(true);
    EXPECT_EQ(names.Find(TextRef("gamma")), 1);

    names.Clear();
    EXPECT_EQ(names.hashes, nullptr);
    EXPECT_EQ(names.hashedCount, 0);
}

TEST(HashedStringArray, CollidingHashesCompareText) {
    HashedStringArray names;
    names.Add(S("abcde"));
    names.Add(S("ebcda"));
    names.UpdateHashes();
    // The checks below mean something only if the two names collide, so the test stops here
    // otherwise.
    ASSERT_EQ(names.hashes[0], names.hashes[1]);
    const uint32_t hash = NameHash(TextRef("ebcda"));
    EXPECT_EQ(names.FindHashed(TextRef("ebcda"), hash, 0, 1), 1);
    EXPECT_EQ(names.FindHashed(TextRef("abcde"), hash, 0, 1), 0);
    // Index 1 has the wanted hash but other text, and index 0 lies outside the range.
    EXPECT_EQ(names.FindHashed(TextRef("abcde"), hash, 1, 1), -1);
}

// Random additions (also of the array's own names, which move with the
// storage), removals, rehashes and range lookups against a vector of
// std::string; lookups must agree whether or not the hashes lag.
TEST(HashedStringArray, AgreesWithAVectorOfStrings) {
    std::mt19937 random(5);
    HashedStringArray names;
    std::vector<std::string> model;
    const auto name = [&] { return "n" + std::to_string(random() % 40); };
    for (int step = 0; step < 5000; ++step) {
        const int size = static_cast<int>(model.size());
        const int i = size > 0 ? static_cast<int>(random() % size) : 0;
        switch (random() % 8) {
            case 0: {
                const std::string text = name();
                ASSERT_EQ(names.Add(S(text.c_str())), size);
                model.push_back(text);
                break;
            }
            case 1:
                if (size == 0) break;
                ASSERT_EQ(names.Add(names[i]), size);
                model.push_back(model[i]);
                break;
            case 2: {
                if (size == 0) break;
                const int n = static_cast<int>(random() % 3) + 1;
                ASSERT_EQ(names.GrowWith(n, names[i]), size);
                model.insert(model.end(), n, model[i]);
                break;
            }
            case 3: {
                const std::string text = name();
                const auto at = std::find(model.begin(), model.end(), text);
                // std::find gives end() for a missing name, so the expected index is then the old
                // size, where the new name lands.
                ASSERT_EQ(names.AddUnique(S(text.c_str())), static_cast<int>(at - model.begin()));
                if (at == model.end()) model.push_back(text);
                break;
            }
            case 4:
            case 5:
                // On an empty array i is 0, so RemoveAt gets an index past the end and must change
                // nothing.
                names.RemoveAt(i);
                if (size > 0) model.erase(model.begin() + i);
                break;
            case 6:
                if (random() % 2) {
                    ASSERT_TRUE(names.UpdateHashes());
                } else {
                    ASSERT_TRUE(names.Rehash(random() % 2 == 0));
                }
                break;
            default:
                // About one step in 240 clears (1/8 times 1/30), which leaves time for the array
                // to grow in between.
                if (random() % 30 == 0) {
                    names.Clear();
                    model.clear();
                }
                break;
        }
        ASSERT_EQ(names.count, static_cast<int>(model.size()));
        ASSERT_LE(names.hashedCount, names.count);
        for (int k = 0; k < names.hashedCount; ++k)
            ASSERT_EQ(names.hashes[k], NameHash(names[k])) << "step " << step;
        const std::string key = name();
        // With three names, first runs from 0 to 3 and last from -1 to 2, so empty and reversed
        // ranges come up too.
        const int first = static_cast<int>(random() % (model.size() + 1));
        const int last = static_cast<int>(random() % (model.size() + 1)) - 1;
        int expected = -1;
        for (int k = first; k <= last && expected < 0; ++k)
            if (model[k] == key) expected = k;
        const TextRef view(key.c_str());
        ASSERT_EQ(names.Find(view, first, last), expected) << "step " << step;
        const auto at = std::find(model.begin(), model.end(), key);
        ASSERT_EQ(names.Find(view), at == model.end() ? -1 : static_cast<int>(at - model.begin()));
        for (int k = 0; k < names.count; ++k)
            ASSERT_EQ(std::string(names[k].Data() ? names[k].Data() : "", names[k].Length()),
                      model[k]);
    }
}
